#include "settings_dlg.h"
#include "signin_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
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
#include "mime/dkim_signer.h"
#include "net/mailbox_texts.h"
#include "ts_file_dialog.h"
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
// need; the dialog keeps within the screen (FitToScreen), and the page scrolls rather than push
// the dialog's buttons off a small screen.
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
        return {page.width() + verticalScrollBar()->sizeHint().width(), page.height()};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The page's rows changed (OAuth's shown, a long text wrapped): the dialog asks this
        // page's size anew, which a scroll area does not pass on by itself.
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

// A count that refuses what it cannot take. Qt's spin box drops a "-" typed before a number
// without a word, so "-5" became 5; here a sign or a number beyond the range stays as typed,
// and OK names it (RefuseNumbers).
class CCountSpin : public QSpinBox {
public:
    explicit CCountSpin(QWidget* parent) : QSpinBox(parent) {}
    // Text that is no value of the box.
    bool Refused() const { return !lineEdit()->hasAcceptableInput(); }
    QString Typed() const { return lineEdit()->text(); }

protected:
    QValidator::State validate(QString& text, int& pos) const override
    {
        const QValidator::State state = QSpinBox::validate(text, pos);
        static const QRegularExpression number(QStringLiteral("^\\s*[-+]?\\d*\\s*$"));
        return state == QValidator::Invalid && number.match(text).hasMatch() ? QValidator::Intermediate : state;
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        // Qt puts the last value back in place of such a text: the text stays for OK to refuse.
        const bool refused = Refused();
        const QString typed = Typed();
        QSpinBox::focusOutEvent(event);
        if (refused)
            lineEdit()->setText(typed);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        // Enter goes to the dialog's OK as it is, not as the value Qt would put back.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && Refused()) {
            event->ignore();
            return;
        }
        QSpinBox::keyPressEvent(event);
    }
};

// The settings' help: its text in a view that wraps and scrolls, as tall as the screen allows.
void ShowHelpBox(QWidget* parent, const QString& text)
{
    QDialog box(parent);
    box.setObjectName(QStringLiteral("settingsHelp"));
    box.setWindowTitle(FromStored(LoadText(kTextProgramTitle)));
    auto* view = new QPlainTextEdit(&box);
    view->setObjectName(QStringLiteral("helpText"));
    view->setReadOnly(true);
    view->setPlainText(text);
    view->setAccessibleName(DialogText(kTextSettingsHelp).remove(QLatin1Char('&')));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    buttons->button(QDialogButtonBox::Ok)->setText(DialogText(kTextSettingsOk));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(view, 1);
    layout->addWidget(buttons);
    const QFontMetrics metrics = view->fontMetrics();
    const int width = metrics.averageCharWidth() * 76;
    // The text's height at that width, or the screen's free height less a frame and the button.
    const QRect needed = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, text);
    QScreen* screen = parent ? parent->screen() : nullptr;
    const QSize room = screen ? screen->availableGeometry().size() : QSize(1280, 720);
    const int spare = metrics.lineSpacing() * 6 + buttons->sizeHint().height();
    box.resize(std::min(width + metrics.averageCharWidth() * 6, room.width() - metrics.lineSpacing() * 2),
               std::max(metrics.lineSpacing() * 8, std::min(needed.height() + spare, room.height() - spare)));
    box.exec();
}

QString FileError(int error, const std::string& path)
{
    QString text = FromStored(FileErrorText(error, "%1"));
    text.replace(QStringLiteral("%1"), PathToQt(path));
    return text;
}

} // namespace

CSettingsDlg::CSettingsDlg(const CConnectionSettings& settings, CMessageList& messageList, CSettingsStore& store,
                           int initialIndex, QWidget* parent)
    : QDialog(parent), settings(settings), messageList(messageList), store(store),
      openedServer(settings.smtpServer), openedUser(settings.userName)
{
    setWindowTitle(FromStored(LoadText(kTextSettingsCaption)));
    QLabel* listLabel = MakeFields();
    QDialogButtonBox* buttons = MakeButtons();
    MakeTabs();
    FillTabs();
    ChainTabs(buttons);
    AddSignInFields();
    AddDkimGroup();
    AddLimitsAndMailbox();
    LayOut(listLabel, buttons);
    ConnectFields();

    FillMessageList();
    list->setCurrentRow(initialIndex >= 0 && initialIndex < list->count() ? initialIndex : -1);
}

QLabel* CSettingsDlg::MakeFields()
{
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
    connections = new CCountSpin(this);
    connections->setObjectName(QStringLiteral("connections"));
    connections->setRange(1, kMaxConnections);
    connections->setValue(std::clamp(store.Read(kConnections), 1, kMaxConnections));
    return listLabel;
}

QDialogButtonBox* CSettingsDlg::MakeButtons()
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    buttons->button(QDialogButtonBox::Ok)->setText(DialogText(kTextSettingsOk));
    buttons->button(QDialogButtonBox::Cancel)->setText(DialogText(kTextSettingsCancel));
    buttons->button(QDialogButtonBox::Help)->setText(DialogText(kTextSettingsHelp));
    connect(buttons, &QDialogButtonBox::accepted, this, &CSettingsDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSettingsDlg::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, &CSettingsDlg::ShowHelp);
    return buttons;
}

void CSettingsDlg::MakeTabs()
{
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
}

void CSettingsDlg::FillTabs()
{
    QFormLayout* server = TabForm(Tab::Server);
    // A row that is a layout gets no buddy from addRow: each label is given its field.
    for (auto [id, edit, security, securityId, nameId] :
         {std::tuple{kTextSettingsSmtpServer, smtpServer, smtpSecurity, kTextSettingsSecurity, kTextSettingsSmtpSecurityName},
          std::tuple{kTextSettingsPopServer, popServer, popSecurity, kTextSettingsPopSecurity, kTextSettingsPopSecurityName}}) {
        auto* label = new QLabel(DialogText(id), this);
        label->setBuddy(edit);
        server->addRow(label, ServerRow(edit, security, securityId, nameId, this));
        if (edit == smtpServer) {
            // Beside the server it concerns, in words that wrap.
            passwordInClear = new QLabel(DialogText(kTextSettingsPasswordInClear), this);
            passwordInClear->setObjectName(QStringLiteral("passwordInClear"));
            passwordInClear->setWordWrap(true);
            passwordInClear->setTextFormat(Qt::PlainText);
            passwordInClear->hide();
            server->addRow(QString(), passwordInClear);
        }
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
}

void CSettingsDlg::ChainTabs(QDialogButtonBox* buttons)
{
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
}

void CSettingsDlg::AddSignInFields()
{
    signInFields = new CSignInFields(store, this);
    AddRow(Tab::SignIn, QString(), signInFields);
    connect(signInFields, &CSignInFields::SignInEnded, this, [this] {
        if (closing >= 0)
            QDialog::done(std::exchange(closing, -1));
    });
}

void CSettingsDlg::AddDkimGroup()
{
    // DKIM signing: its own labelled group, the key file with a Browse button beside it.
    auto* dkimGroup = new QGroupBox(DialogText(kTextSettingsDkimGroup), this);
    dkimGroup->setObjectName(QStringLiteral("dkimGroup"));
    auto* dkimForm = new QFormLayout(dkimGroup);
    dkimForm->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    auto dkimField = [&](const CTextSettingValue& value, const char* name, int label) {
        const std::string text = store.Read(value);
        auto* edit = new QLineEdit(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), dkimGroup);
        edit->setObjectName(QLatin1String(name));
        edit->setToolTip(DialogText(kTextSettingsDkimTip));
        edit->setAccessibleName(DialogText(label).remove(QLatin1Char(':')));
        return edit;
    };
    dkimDomain = dkimField(kDkimDomain, "dkimDomain", kTextSettingsDkimDomain);
    dkimSelector = dkimField(kDkimSelector, "dkimSelector", kTextSettingsDkimSelector);
    dkimKeyFile = dkimField(kDkimKeyFile, "dkimKeyFile", kTextSettingsDkimKeyFile);
    auto* dkimBrowse = new QPushButton(DialogText(kTextSettingsDkimBrowse), dkimGroup);
    dkimBrowse->setObjectName(QStringLiteral("dkimBrowse"));
    dkimBrowse->setAccessibleName(DialogText(kTextSettingsDkimBrowseName));
    dkimBrowse->setAutoDefault(false);
    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(dkimKeyFile, 1);
    keyRow->addWidget(dkimBrowse);
    dkimForm->addRow(DialogText(kTextSettingsDkimDomain), dkimDomain);
    dkimForm->addRow(DialogText(kTextSettingsDkimSelector), dkimSelector);
    auto* keyLabel = new QLabel(DialogText(kTextSettingsDkimKeyFile), dkimGroup);
    keyLabel->setBuddy(dkimKeyFile);
    dkimForm->addRow(keyLabel, keyRow);
    AddRow(Tab::Advanced, QString(), dkimGroup);
    connect(dkimBrowse, &QPushButton::clicked, this, &CSettingsDlg::BrowseDkimKey);
}

void CSettingsDlg::AddLimitsAndMailbox()
{
    // A provider's sending limits: 0 is none, shown in words.
    auto spinField = [&](const CSettingValue& value, const char* name, int label, int maximum, int tip) {
        auto* spin = new CCountSpin(this);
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
}

void CSettingsDlg::LayOut(QLabel* listLabel, QDialogButtonBox* buttons)
{
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(addButton);
    listButtons->addWidget(editButton);
    listButtons->addWidget(deleteButton);
    auto* listColumn = new QVBoxLayout;
    listColumn->addWidget(listLabel);
    listColumn->addWidget(list, 1);
    listColumn->addLayout(listButtons);
    auto* columns = new QHBoxLayout;
    columns->addLayout(listColumn, 2);
    columns->addSpacing(fontMetrics().averageCharWidth() * 2);
    columns->addWidget(tabs, 3);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addWidget(buttons);
}

void CSettingsDlg::ConnectFields()
{
    connect(addButton, &QPushButton::clicked, this, &CSettingsDlg::AddMessage);
    connect(editButton, &QPushButton::clicked, this, &CSettingsDlg::EditMessage);
    connect(deleteButton, &QPushButton::clicked, this, &CSettingsDlg::DeleteMessage);
    connect(list, &QListWidget::itemDoubleClicked, this, &CSettingsDlg::EditMessage);
    // What decides whether a password would cross the network unencrypted.
    for (QLineEdit* edit : {smtpServer, userName, password})
        connect(edit, &QLineEdit::textChanged, this, &CSettingsDlg::ShowPasswordInClear);
    connect(smtpSecurity, &QComboBox::currentIndexChanged, this, &CSettingsDlg::ShowPasswordInClear);
    connect(useMapi, &QCheckBox::toggled, this, &CSettingsDlg::ShowPasswordInClear);
    connect(signInFields, &CSignInFields::Changed, this, &CSettingsDlg::ShowPasswordInClear);
    ShowPasswordInClear();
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

void CSettingsDlg::ShowHelp() { ShowHelpBox(this, DialogText(kTextSettingsHelpText)); }

void CSettingsDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!fitted) {
        fitted = true;
        FitToScreen();
    }
}

bool CSettingsDlg::event(QEvent* event)
{
    // The layout has taken in what changed on a page by now: the dialog grows to it.
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest && fitted)
        FitToScreen();
    return handled;
}

void CSettingsDlg::FitToScreen()
{
    // Qt opens a window at most two thirds of the screen, where the pages would scroll with room
    // to spare: the dialog takes what its pages need, within the screen's free area.
    QScreen* shown = screen();
    if (!shown)
        return;
    const QRect room = shown->availableGeometry();
    const int lines = fontMetrics().lineSpacing();
    // The manager's frame: known once shown, else a title bar's worth.
    const QRect frame = isVisible() && frameGeometry() != geometry() ? frameGeometry() : geometry().adjusted(-2, -lines * 2, 2, 2);
    const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                           frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    const QSize most = room.size().shrunkBy(margins);
    const QSize wanted = sizeHint().expandedTo(minimumSizeHint()).boundedTo(most).expandedTo(size());
    if (wanted == size())
        return;
    resize(wanted);
    if (!isVisible())
        return;
    // Grown past the screen's edge: moved back onto it.
    QPoint at = pos();
    at.setX(std::max(room.left(), std::min(at.x(), room.right() + 1 - wanted.width() - margins.left() - margins.right())));
    at.setY(std::max(room.top(), std::min(at.y(), room.bottom() + 1 - wanted.height() - margins.top() - margins.bottom())));
    move(at);
}

void CSettingsDlg::ShowPasswordInClear()
{
    const bool secret = !userName->text().isEmpty() &&
                        (!password->text().isEmpty() || signInFields->HasPasswordCommand() || (kept && signInFields->Keyring()));
    const bool shown = !useMapi->isChecked() && !signInFields->OAuth() && secret &&
                       PasswordInClear(ServerSetting(smtpServer, smtpSecurity, static_cast<int>(ServerProtocol::Smtp)));
    passwordInClear->setVisible(shown);
}

void CSettingsDlg::SetPasswordKeyring(CPasswordKeyring access)
{
    keyring = std::move(access);
    kept = false;
    keptPassword.clear();
    // Only with the setting on: a dialog without it never wakes the keyring.
    if (!signInFields->Keyring() || !keyring.load || !settings.password.empty())
        return;
    std::string failure;
    bool found = false;
    if (!keyring.load(settings.smtpServer, settings.userName, keptPassword, found, failure)) {
        ShowKeptPassword(DialogText(kTextSettingsKeyringUnknown).arg(Breakable(FromStored(failure))));
        return;
    }
    kept = found;
    if (kept)
        ShowKeptPassword(DialogText(kTextSettingsKeyringKept));
    ShowPasswordInClear();
}

void CSettingsDlg::ShowKeptPassword(const QString& note)
{
    signInFields->SetKeyringNote(note);
    const QString placeholder = kept ? DialogText(kTextSettingsKeyringPlaceholder) : QString();
    password->setPlaceholderText(placeholder);
    passwordAgain->setPlaceholderText(placeholder);
}

void CSettingsDlg::BrowseDkimKey()
{
    CTSFileDialog dialog(true, QString(), dkimKeyFile->text().trimmed(),
                         CTSFileDialog::FileMustExist | CTSFileDialog::PathMustExist | CTSFileDialog::HideReadOnly,
                         DialogText(kTextSettingsDkimKeyFilter), this);
    if (dialog.DoModal() == QDialog::Accepted)
        dkimKeyFile->setText(QString::fromStdString(dialog.GetPathName()));
}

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

bool CSettingsDlg::FieldsAccepted()
{
    const QString required = FromStored(LoadText(kTextFieldRequired));
    if (smtpServer->text().isEmpty())
        return Refuse(smtpServer, required);
    if (popServer->text().isEmpty())
        return Refuse(popServer, required);
    // A password command or OAuth gives the secret, or the keyring keeps one: the list file needs none.
    const bool passwordOptional = signInFields->PasswordOptional() || (kept && signInFields->Keyring());
    if (password->text().isEmpty() && !passwordOptional)
        return Refuse(password, required);
    if (passwordAgain->text().isEmpty() && !passwordOptional)
        return Refuse(passwordAgain, required);
    if (passwordAgain->text() != password->text())
        return Refuse(passwordAgain, FromStored(LoadText(kTextPasswordsMustMatch)));
    if (userName->text().isEmpty())
        return Refuse(userName, required);
    // No token ever goes over a plain connection: said now, not first at Send.
    const std::string smtpSetting = ServerSetting(smtpServer, smtpSecurity, static_cast<int>(ServerProtocol::Smtp));
    if (signInFields->OAuth() && !useMapi->isChecked() &&
        ParseServerAddress(smtpSetting, ServerProtocol::Smtp).security == ServerSecurity::Plain)
        return Refuse(smtpServer, FromStored(FillText(kTextOAuthNeedsTls, smtpSetting)));
    if (!RefuseNumbers())
        return false;
    CSendingHours hours;
    std::string hoursFailure;
    if (!ParseSendingHours(ToStored(sendingHours->text()), hours, hoursFailure))
        return Refuse(sendingHours, FromStored(hoursFailure));
    if (const std::string mailbox = ToStored(bounceMailbox->text().trimmed()); !mailbox.empty()) {
        CBounceMailbox parsed;
        std::string mailboxFailure;
        if (!ParseBounceMailbox(mailbox, signInFields->OAuth(), parsed, mailboxFailure))
            return Refuse(bounceMailbox, FromStored(mailboxFailure));
    }
    return RefuseDkim();
}

void CSettingsDlg::WriteStore()
{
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
}

void CSettingsDlg::accept()
{
    if (!FieldsAccepted())
        return;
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

    const bool keyringTook = KeepInKeyring();
    const QString failures = SaveAll(keyringTook);
    WriteStore();
    // The settings still apply to this session; the user learns what did not reach the disk.
    if (!failures.isEmpty())
        ShowMessageBox(this, DialogText(kTextSettingsNotSaved) + QStringLiteral("\n\n") + failures);
    QDialog::accept();
}

bool CSettingsDlg::RefuseNumbers()
{
    // In control order: Connections on the Sending tab, then the limits and the retries.
    std::vector<QSpinBox*> fields{connections};
    for (const auto& [value, spin] : limitFields)
        fields.push_back(spin);
    for (QSpinBox* field : fields) {
        auto* count = static_cast<CCountSpin*>(field);
        if (count->Refused())
            return Refuse(field, DialogText(kTextSettingsNumberRefused)
                                     .arg(count->Typed().trimmed(), QString::number(field->minimum()),
                                          QString::number(field->maximum())));
    }
    return true;
}

bool CSettingsDlg::RefuseDkim()
{
    const std::string domain = dkimDomain->text().trimmed().toUtf8().toStdString();
    const std::string selector = dkimSelector->text().trimmed().toUtf8().toStdString();
    const std::string keyFile = dkimKeyFile->text().trimmed().toUtf8().toStdString();
    if (keyFile.empty())
        return true;   // no signature: the other two fields may hold anything
    const QString incomplete = FromStored(LoadText(kTextDkimIncomplete));
    if (domain.empty())
        return Refuse(dkimDomain, incomplete);
    if (selector.empty())
        return Refuse(dkimSelector, incomplete);
    // The key as a run will read it, so a key nobody can use is heard of now, not first at Send.
    std::string failure;
    if (!CDkimSigner::Load(domain, selector, keyFile, failure)) {
        QLineEdit* field = failure.find(keyFile) != std::string::npos ? dkimKeyFile
                           : failure.find(selector) != std::string::npos && failure.find(domain) == std::string::npos
                               ? dkimSelector
                               : dkimDomain;
        return Refuse(field, FromStored(failure));
    }
    return true;
}

bool CSettingsDlg::KeepInKeyring()
{
    if (!signInFields->Keyring())
        return false;
    const std::string typed = settings.password;
    // A password kept for another server or user follows the fields it was kept for.
    const bool moved = kept && (settings.smtpServer != openedServer || settings.userName != openedUser);
    const std::string toStore = !typed.empty() ? typed : moved ? keptPassword : std::string();
    if (toStore.empty())
        return kept || signInFields->PasswordOptional();
    std::string failure = "no keyring";
    // The keyring may ask the user on its own: meanwhile this dialog takes no input.
    setEnabled(false);
    const bool stored = keyring.store && keyring.store(settings.smtpServer, settings.userName, toStore, failure);
    setEnabled(true);
    if (stored)
        return true;
    // The password stays where it is safe, and the setting says where that is.
    signInFields->SetKeyring(false);
    kept = false;
    ShowMessageBox(this, DialogText(kTextSettingsKeyringNotKept).arg(FromStored(failure)));
    if (typed.empty())
        settings.password = toStore;
    return false;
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

QString CSettingsDlg::SaveAll(bool keyringTook)
{
    // SaveList does not say which message file failed, so each is saved first to find out.
    QStringList failures;
    int error = 0;
    for (int i = 0; i < messageList.GetSize(); ++i) {
        CMailMessage message = messageList.GetAt(i);
        if (!Save(message, SystemPlatform(), &error))
            failures << FileError(error, message.filePath);
    }
    // The list file goes without the password only once the keyring holds it.
    const std::string listPassword = keyringTook ? std::string() : settings.password;
    if (!SaveList(messageList, settings.smtpServer, settings.popServer, settings.userName, listPassword,
                  settings.useMapi, SystemPlatform(), &error))
        failures << FileError(error, messageList.listPath);
    return failures.join(u'\n');
}
