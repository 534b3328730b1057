#include "settings_dlg.h"
#include "signin_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>
#include <utility>

#include "dialog_texts.h"
#include "stored_text.h"
#include "message_box.h"
#include "imap/bounce_mailbox.h"
#include "message_sheet.h"
#include "net/mailbox_texts.h"
#include "platform/file_error.h"
#include "platform/text.h"
#include "storage/list_file.h"
#include "storage/message_file.h"
#include "storage/settings_store.h"
#include "delivery/sending_limits.h"
#include "net/server_address.h"

namespace {

QPushButton* MakeButton(int textId, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(DialogText(textId), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

QLineEdit* MakeEdit(const std::string& text, const char* name, QWidget* parent)
{
    auto* edit = new QLineEdit(FromStored(text), parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 30);
    return edit;
}

// The server's field shows the setting without its scheme; the choice beside it shows the scheme.
QComboBox* MakeSecurity(const std::string& setting, ServerProtocol protocol, const char* name, QLineEdit* edit,
                        QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (int id : {kTextSettingsSecurityNone, kTextSettingsSecurityStartTls, kTextSettingsSecurityTls})
        box->addItem(DialogText(id));
    ServerSecurity security;
    edit->setText(FromStored(SplitScheme(setting, protocol, security)));
    box->setCurrentIndex(static_cast<int>(security));
    return box;
}

// The field and the choice of its security on one row; `labelId` gives the choice's label (each
// its own mnemonic).
QHBoxLayout* ServerRow(QLineEdit* edit, QComboBox* security, int labelId, int nameId, QWidget* parent)
{
    auto* row = new QHBoxLayout;
    row->addWidget(edit, 1);
    auto* label = new QLabel(DialogText(labelId), parent);
    label->setBuddy(security);
    // Both choices read "Security:"; a screen reader says which server's it is.
    label->setAccessibleName(DialogText(nameId));
    security->setAccessibleName(DialogText(nameId));
    row->addWidget(label);
    row->addWidget(security);
    return row;
}

QCheckBox* MakeCheckBox(int textId, int checked, const char* name, QWidget* parent)
{
    auto* box = new QCheckBox(DialogText(textId), parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(checked != 0);
    return box;
}

// A tab's page: as wide as its fields need, so nothing scrolls sideways, and as tall as they
// need up to a point, beyond which it scrolls rather than push the dialog's buttons off a small
// screen.
class CPageScroll : public QScrollArea {
public:
    QSize minimumSizeHint() const override
    {
        return {widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width(),
                fontMetrics().lineSpacing() * 6};
    }
    QSize sizeHint() const override
    {
        const QSize page = widget()->sizeHint();
        return {page.width() + verticalScrollBar()->sizeHint().width(),
                std::min(page.height(), fontMetrics().lineSpacing() * 24)};
    }
};

QString FileError(int error, const std::string& path)
{
    QString text = FromStored(FileErrorText(error, "%1"));
    text.replace(QStringLiteral("%1"), PathToQt(path));
    return text;
}

} // namespace

CSettingsDlg::CSettingsDlg(const CConnectionSettings& settings, CMessageList& messageList, CSettingsStore& store,
                           int initialIndex, QWidget* parent)
    : QDialog(parent), settings(settings), messageList(messageList), store(store)
{
    setWindowTitle(FromStored(LoadText(kTextSettingsCaption)));

    // Created in tab order: the message list and its buttons, the fields, the check boxes.
    auto* listLabel = new QLabel(DialogText(kTextSettingsMessageList), this);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("messageList"));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSortingEnabled(false);
    list->setMinimumWidth(list->fontMetrics().averageCharWidth() * 26);
    listLabel->setBuddy(list);
    // A list view's name does not come from its label.
    list->setAccessibleName(listLabel->text().remove(QLatin1Char('&')).remove(QLatin1Char(':')));
    addButton = MakeButton(kTextSettingsAdd, "addMessage", this);
    editButton = MakeButton(kTextSettingsEdit, "editMessage", this);
    deleteButton = MakeButton(kTextSettingsDelete, "deleteMessage", this);

    smtpServer = MakeEdit(settings.smtpServer, "smtpServer", this);
    smtpSecurity = MakeSecurity(settings.smtpServer, ServerProtocol::Smtp, "smtpSecurity", smtpServer, this);
    popServer = MakeEdit(settings.popServer, "popServer", this);
    popSecurity = MakeSecurity(settings.popServer, ServerProtocol::Pop3, "popSecurity", popServer, this);
    userName = MakeEdit(settings.userName, "userName", this);
    password = MakeEdit(settings.password, "password", this);
    password->setEchoMode(QLineEdit::Password);
    passwordAgain = MakeEdit(settings.password, "passwordAgain", this);
    passwordAgain->setEchoMode(QLineEdit::Password);
    useMapi = MakeCheckBox(kTextSettingsUseMapi, settings.useMapi, "useMapi", this);
    checkPop = MakeCheckBox(kTextSettingsCheckPop, settings.checkPop, "checkPop", this);
    discardDuplicates =
        MakeCheckBox(kTextSettingsDiscardDuplicates, settings.discardDuplicates, "discardDuplicates", this);
    modernHeaders = MakeCheckBox(kTextSettingsModernHeaders, settings.modernHeaders, "modernHeaders", this);
    modernHeaders->setToolTip(DialogText(kTextSettingsModernHeadersTip));
    connections = new QSpinBox(this);
    connections->setObjectName(QStringLiteral("connections"));
    connections->setRange(1, kMaxConnections);
    connections->setValue(std::clamp(store.Read(kConnections), 1, kMaxConnections));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    buttons->button(QDialogButtonBox::Ok)->setText(DialogText(kTextSettingsOk));
    buttons->button(QDialogButtonBox::Cancel)->setText(DialogText(kTextSettingsCancel));
    buttons->button(QDialogButtonBox::Help)->setText(DialogText(kTextSettingsHelp));
    connect(buttons, &QDialogButtonBox::accepted, this, &CSettingsDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSettingsDlg::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, &CSettingsDlg::ShowHelp);

    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(addButton);
    listButtons->addWidget(editButton);
    listButtons->addWidget(deleteButton);
    auto* listColumn = new QVBoxLayout;
    listColumn->addWidget(listLabel);
    listColumn->addWidget(list, 1);
    listColumn->addLayout(listButtons);

    // The fields in tabs, each page a form that scrolls when it outgrows the screen; rows are
    // added in the order the eye and the Tab key meet them.
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("settingsTabs"));
    tabs->setUsesScrollButtons(false);   // every tab's title in sight
    for (int id : {kTextSettingsTabServer, kTextSettingsTabSignIn, kTextSettingsTabSending, kTextSettingsTabAdvanced}) {
        auto* page = new QWidget;
        auto* form = new QFormLayout(page);
        form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
        auto* scroll = new CPageScroll;
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(page);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setFocusPolicy(Qt::NoFocus);   // a page, not a control
        tabs->addTab(scroll, DialogText(id));
        forms.push_back(form);
    }
    QFormLayout* server = TabForm(Tab::Server);
    // A row that is a layout gets no buddy from addRow: each label is given its field.
    for (auto [id, edit, security, securityId, nameId] :
         {std::tuple{kTextSettingsSmtpServer, smtpServer, smtpSecurity, kTextSettingsSecurity, kTextSettingsSmtpSecurityName},
          std::tuple{kTextSettingsPopServer, popServer, popSecurity, kTextSettingsPopSecurity, kTextSettingsPopSecurityName}}) {
        auto* label = new QLabel(DialogText(id), this);
        label->setBuddy(edit);
        server->addRow(label, ServerRow(edit, security, securityId, nameId, this));
    }
    server->addRow(useMapi);
    QFormLayout* signIn = TabForm(Tab::SignIn);
    signIn->addRow(DialogText(kTextSettingsUserName), userName);
    signIn->addRow(DialogText(kTextSettingsPassword), password);
    signIn->addRow(DialogText(kTextSettingsPasswordAgain), passwordAgain);
    signIn->addRow(checkPop);
    QFormLayout* sending = TabForm(Tab::Sending);
    sending->addRow(DialogText(kTextSettingsConnections), connections);
    sending->addRow(discardDuplicates);
    TabForm(Tab::Advanced)->addRow(modernHeaders);

    // Tab follows the eye: the list and its buttons, the tabs, each page's fields top to bottom,
    // then the dialog's buttons (Tab skips the fields of the pages not shown).
    QWidget* chain[] = {list,      addButton, editButton,    deleteButton,      tabs,
                        smtpServer, smtpSecurity, popServer, popSecurity,       useMapi,
                        userName,  password,  passwordAgain, checkPop,          connections,
                        discardDuplicates, modernHeaders, buttons->button(QDialogButtonBox::Ok),
                        buttons->button(QDialogButtonBox::Cancel), buttons->button(QDialogButtonBox::Help)};
    for (std::size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);
    lastFields = {useMapi, checkPop, discardDuplicates, modernHeaders};

    signInFields = new CSignInFields(store, this);
    AddRow(Tab::SignIn, QString(), signInFields);
    connect(signInFields, &CSignInFields::SignInEnded, this, [this] {
        if (closing >= 0)
            QDialog::done(std::exchange(closing, -1));
    });
    // DKIM signing.
    auto dkimField = [&](const CTextSettingValue& value, const char* name, int label) {
        const std::string text = store.Read(value);
        auto* edit = new QLineEdit(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), this);
        edit->setObjectName(QLatin1String(name));
        edit->setToolTip(DialogText(kTextSettingsDkimTip));
        AddRow(Tab::Advanced, DialogText(label), edit);
        return edit;
    };
    dkimDomain = dkimField(kDkimDomain, "dkimDomain", kTextSettingsDkimDomain);
    dkimSelector = dkimField(kDkimSelector, "dkimSelector", kTextSettingsDkimSelector);
    dkimKeyFile = dkimField(kDkimKeyFile, "dkimKeyFile", kTextSettingsDkimKeyFile);
    // A provider's sending limits: 0 is none, shown in words.
    auto spinField = [&](const CSettingValue& value, const char* name, int label, int maximum, int tip) {
        auto* spin = new QSpinBox(this);
        spin->setObjectName(QLatin1String(name));
        spin->setRange(0, maximum);
        spin->setValue(std::clamp(store.Read(value), 0, maximum));
        spin->setToolTip(DialogText(tip));
        spin->setAccessibleName(DialogText(label).remove(QLatin1Char(':')));
        AddRow(Tab::Sending, DialogText(label), spin);
        limitFields.emplace_back(&value, spin);
        return spin;
    };
    constexpr int kMostCopies = 9'999'999;
    for (auto [value, name, label] :
         {std::tuple{&kCopiesPerMinute, "copiesPerMinute", kTextSettingsCopiesPerMinute},
          std::tuple{&kCopiesPerHour, "copiesPerHour", kTextSettingsCopiesPerHour},
          std::tuple{&kCopiesPerDay, "copiesPerDay", kTextSettingsCopiesPerDay},
          std::tuple{&kRecipientsPerDay, "recipientsPerDay", kTextSettingsRecipientsPerDay}})
        spinField(*value, name, label, kMostCopies, kTextSettingsLimitsTip)->setSpecialValueText(DialogText(kTextSettingsNoLimit));
    sendingHours = MakeEdit(store.Read(kSendingHours), "sendingHours", this);
    sendingHours->setPlaceholderText(DialogText(kTextSettingsAnyTime));
    sendingHours->setToolTip(DialogText(kTextSettingsHoursTip));
    sendingHours->setAccessibleName(DialogText(kTextSettingsSendingHours).remove(QLatin1Char(':')));
    AddRow(Tab::Sending, DialogText(kTextSettingsSendingHours), sendingHours);
    // Where the bounce scan reads (imap/bounce_mailbox.h).
    auto mailboxField = [&](const CTextSettingValue& value, const char* name, int label, const char* placeholder) {
        QLineEdit* edit = MakeEdit(store.Read(value), name, this);
        edit->setPlaceholderText(QString::fromLatin1(placeholder));
        edit->setToolTip(FromStored(MailboxText(kTextBounceMailboxTip)));
        AddRow(Tab::Server, FromStored(MailboxText(label)), edit);
        return edit;
    };
    bounceMailbox = mailboxField(kBounceMailbox, "bounceMailbox", kTextBounceMailboxLabel, "imaps://mail.example.org");
    bounceMailboxUser = mailboxField(kBounceMailboxUser, "bounceMailboxUser", kTextBounceMailboxUserLabel, "");
    bounceFolder = mailboxField(kBounceFolder, "bounceFolder", kTextBounceFolderLabel, kDefaultBounceFolder);
    signInFields->SetMailbox(!bounceMailbox->text().trimmed().isEmpty());
    connect(bounceMailbox, &QLineEdit::textChanged, this,
            [this](const QString& text) { signInFields->SetMailbox(!text.trimmed().isEmpty()); });
    spinField(kRetries, "retries", kTextSettingsRetries, 10, kTextSettingsRetriesTip);

    auto* columns = new QHBoxLayout;
    columns->addLayout(listColumn, 2);
    columns->addSpacing(fontMetrics().averageCharWidth() * 2);
    columns->addWidget(tabs, 3);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addWidget(buttons);

    connect(addButton, &QPushButton::clicked, this, &CSettingsDlg::AddMessage);
    connect(editButton, &QPushButton::clicked, this, &CSettingsDlg::EditMessage);
    connect(deleteButton, &QPushButton::clicked, this, &CSettingsDlg::DeleteMessage);
    connect(list, &QListWidget::itemDoubleClicked, this, &CSettingsDlg::EditMessage);

    FillMessageList();
    list->setCurrentRow(initialIndex >= 0 && initialIndex < list->count() ? initialIndex : -1);
}

void CSettingsDlg::FillMessageList()
{
    const int selected = list->currentRow();
    list->clear();
    for (int i = 0; i < messageList.GetSize(); ++i)
        list->addItem(FromStored(DisplayName(messageList.GetAt(i).filePath)));
    if (selected >= 0 && selected < list->count())
        list->setCurrentRow(selected);
}

void CSettingsDlg::AddMessage()
{
    CMessageSheet sheet(CMailMessage(), this);
    if (sheet.Run() != QDialog::Accepted)
        return;
    CMailMessage message;
    sheet.ApplyTo(message);
    messageList.Add(message);
    FillMessageList();
}

void CSettingsDlg::EditMessage()
{
    const int row = list->currentRow();
    if (row < 0 || row >= messageList.GetSize())
        return;
    CMailMessage message = messageList.GetAt(row);
    CMessageSheet sheet(message, this);
    if (sheet.Run() != QDialog::Accepted)
        return;
    sheet.ApplyTo(message);
    messageList.SetAt(row, message);
    FillMessageList();
}

void CSettingsDlg::DeleteMessage()
{
    const int row = list->currentRow();
    if (row < 0 || row >= messageList.GetSize())
        return;
    messageList.RemoveAt(row);
    delete list->takeItem(row);
    list->setCurrentRow(row < list->count() ? row : list->count() - 1);
}

void CSettingsDlg::ShowHelp() { ShowMessageBox(this, DialogText(kTextSettingsHelpText), QMessageBox::Information); }

std::string CSettingsDlg::UserName() const { return ToStored(OneLine(userName->text())); }

QFormLayout* CSettingsDlg::TabForm(Tab tab) const { return forms.at(static_cast<std::size_t>(tab)); }

void CSettingsDlg::AddRow(Tab tab, const QString& label, QWidget* field)
{
    if (label.isEmpty())
        TabForm(tab)->addRow(field);
    else
        TabForm(tab)->addRow(label, field);
    // A group of fields joins the order with each field of its own, in the order they were made.
    QList<QWidget*> stops;
    if (field->focusPolicy() & Qt::TabFocus)
        stops << field;
    for (QWidget* child : field->findChildren<QWidget*>())
        if (child->focusPolicy() & Qt::TabFocus)
            stops << child;
    QWidget*& last = lastFields.at(static_cast<std::size_t>(tab));
    for (QWidget* stop : stops) {
        setTabOrder(last, stop);
        last = stop;
    }
    tabs->widget(static_cast<int>(tab))->updateGeometry();
}

bool CSettingsDlg::Refuse(QWidget* control, const QString& text)
{
    // The field refused is shown: its tab comes to the front.
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->isAncestorOf(control))
            tabs->setCurrentIndex(i);
    ShowMessageBox(this, text);
    control->setFocus(Qt::OtherFocusReason);
    return false;
}

std::string CSettingsDlg::ServerSetting(QLineEdit* edit, QComboBox* security, int protocol)
{
    std::string text = ToStored(OneLine(edit->text()));
    const auto serverProtocol = static_cast<ServerProtocol>(protocol);
    ServerSecurity written;
    // A scheme typed into the field wins; None adds none, so older list files stay as they were.
    if (SplitScheme(text, serverProtocol, written) == text && security->currentIndex() > 0)
        text = SchemeName(serverProtocol, static_cast<ServerSecurity>(security->currentIndex())) + "://" + text;
    return text;
}

void CSettingsDlg::accept()
{
    const QString required = FromStored(LoadText(kTextFieldRequired));
    if (smtpServer->text().isEmpty())
        return (void)Refuse(smtpServer, required);
    if (popServer->text().isEmpty())
        return (void)Refuse(popServer, required);
    // A password command or OAuth gives the secret: the list file needs none.
    const bool passwordOptional = signInFields->PasswordOptional();
    if (password->text().isEmpty() && !passwordOptional)
        return (void)Refuse(password, required);
    if (passwordAgain->text().isEmpty() && !passwordOptional)
        return (void)Refuse(passwordAgain, required);
    if (passwordAgain->text() != password->text())
        return (void)Refuse(passwordAgain, FromStored(LoadText(kTextPasswordsMustMatch)));
    if (userName->text().isEmpty())
        return (void)Refuse(userName, required);
    CSendingHours hours;
    std::string hoursFailure;
    if (!ParseSendingHours(ToStored(sendingHours->text()), hours, hoursFailure))
        return (void)Refuse(sendingHours, FromStored(hoursFailure));
    if (const std::string mailbox = ToStored(bounceMailbox->text().trimmed()); !mailbox.empty()) {
        CBounceMailbox parsed;
        std::string mailboxFailure;
        if (!ParseBounceMailbox(mailbox, signInFields->OAuth(), parsed, mailboxFailure))
            return (void)Refuse(bounceMailbox, FromStored(mailboxFailure));
    }

    CConnectionSettings taken;
    taken.smtpServer = ServerSetting(smtpServer, smtpSecurity, static_cast<int>(ServerProtocol::Smtp));
    taken.popServer = ServerSetting(popServer, popSecurity, static_cast<int>(ServerProtocol::Pop3));
    taken.userName = ToStored(OneLine(userName->text()));
    taken.password = ToStored(OneLine(password->text()));
    taken.useMapi = useMapi->isChecked() ? 1 : 0;
    taken.checkPop = checkPop->isChecked() ? 1 : 0;
    taken.discardDuplicates = discardDuplicates->isChecked() ? 1 : 0;
    taken.modernHeaders = modernHeaders->isChecked() ? 1 : 0;
    settings = taken;

    const QString failures = SaveAll();
    store.Write(kDiscardDuplicates, settings.discardDuplicates);
    store.Write(kModernHeaders, settings.modernHeaders);
    store.Write(kConnections, connections->value());
    for (auto [value, edit] : {std::pair{kDkimDomain, dkimDomain}, std::pair{kDkimSelector, dkimSelector},
                               std::pair{kDkimKeyFile, dkimKeyFile}})
        store.Write(value, edit->text().trimmed().toUtf8().toStdString());
    signInFields->Save(store);
    // A value left as it was is not written: a settings file without these lines stays so.
    for (auto [value, spin] : limitFields)
        if (store.Read(*value) != spin->value())
            store.Write(*value, spin->value());
    if (const std::string hoursText = ToStored(sendingHours->text().trimmed()); store.Read(kSendingHours) != hoursText)
        store.Write(kSendingHours, hoursText);
    for (auto [value, edit] : {std::pair{&kBounceMailbox, bounceMailbox}, std::pair{&kBounceMailboxUser, bounceMailboxUser},
                               std::pair{&kBounceFolder, bounceFolder}})
        if (const std::string text = ToStored(edit->text().trimmed()); store.Read(*value) != text)
            store.Write(*value, text);
    // The settings still apply to this session; the user learns what did not reach the disk.
    if (!failures.isEmpty())
        ShowMessageBox(this, DialogText(kTextSettingsNotSaved) + QStringLiteral("\n\n") + failures);
    QDialog::accept();
}

void CSettingsDlg::done(int result)
{
    if (signInFields->SigningIn()) {
        closing = result;
        signInFields->CancelSignIn();
        return;
    }
    QDialog::done(result);
}

QString CSettingsDlg::SaveAll()
{
    // SaveList does not say which message file failed, so each is saved first to find out.
    QStringList failures;
    int error = 0;
    for (int i = 0; i < messageList.GetSize(); ++i) {
        CMailMessage message = messageList.GetAt(i);
        if (!Save(message, SystemPlatform(), &error))
            failures << FileError(error, message.filePath);
    }
    // With the keyring, the caller keeps the password there; the list file's field stays empty.
    const std::string listPassword = signInFields->Keyring() ? std::string() : settings.password;
    if (!SaveList(messageList, settings.smtpServer, settings.popServer, settings.userName, listPassword,
                  settings.useMapi, SystemPlatform(), &error))
        failures << FileError(error, messageList.listPath);
    return failures.join(u'\n');
}
