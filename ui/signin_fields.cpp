/*
 * Builds a group box where the user picks password or OAuth sign-in, loads every field from the
 * settings store and writes them back in Save. Choosing provider 0 or 1 fills the issuer and scope
 * from a preset table, and the mailbox flag set by SetMailbox picks the wider scope for preset 0.
 * The Sign in button appears only after SetSignInHook installs a hook. SignIn then runs that hook
 * while window events keep flowing, and CancelSignIn, reached from those events, sets the flag the
 * hook polls. Changed fires when the method, the password command or the keyring box changes, and
 * SignInEnded fires after every sign-in attempt.
 */
#include "signin_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialog_texts.h"
#include "platform/text.h"
#include "storage/settings_store.h"
#include "stored_text.h"

namespace {

// An issuer and scope pair that ApplyPreset copies into the fields; the position in kPresets is
// the provider box index.
struct CPreset {
    const char* issuer;
    const char* scope;
};
// Index 0 and 1 of the provider box; 2 is a custom issuer.
constexpr CPreset kPresets[] = {
    {"https://login.microsoftonline.com/common/v2.0", "https://outlook.office.com/SMTP.Send offline_access"},
    {"https://accounts.google.com", "https://mail.google.com/"},
};
// Microsoft 365 with a bounce mailbox to read; Google's scope covers all of it.
constexpr const char* kMicrosoftMailboxScope =
    "https://outlook.office.com/SMTP.Send https://outlook.office.com/IMAP.AccessAsUser.All "
    "https://outlook.office.com/POP.AccessAsUser.All offline_access";

// A line edit showing the stored bytes decoded by FromStored, named for lookup and parented so Qt
// deletes it with the box.
QLineEdit* Edit(const std::string& value, const char* name, QWidget* parent)
{
    auto* edit = new QLineEdit(FromStored(value), parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

}  // namespace

CSignInFields::CSignInFields(CSettingsStore& store, QWidget* parent) : QGroupBox(DialogText(kTextSignInGroup), parent)
{
    setObjectName(QStringLiteral("signInFields"));
    method = new QComboBox(this);
    method->setObjectName(QStringLiteral("signInMethod"));
    method->addItems({DialogText(kTextSignInPassword), DialogText(kTextSignInOAuth)});
    // Any stored value other than 1 (missing, 0 or out of range) selects the password method.
    method->setCurrentIndex(store.Read(kSignIn) == 1 ? 1 : 0);
    provider = new QComboBox(this);
    provider->setObjectName(QStringLiteral("oauthProvider"));
    provider->addItems({DialogText(kTextSignInMicrosoft), DialogText(kTextSignInGoogle), DialogText(kTextSignInCustom)});
    issuer = Edit(store.Read(kOAuthIssuer), "oauthIssuer", this);
    client = Edit(store.Read(kOAuthClient), "oauthClient", this);
    secret = Edit(store.Read(kOAuthSecret), "oauthSecret", this);
    secret->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    scope = Edit(store.Read(kOAuthScope), "oauthScope", this);
    // Provider starts as custom and switches to a preset only when the stored issuer matches that
    // preset's issuer exactly; the scope is not compared, so an edited scope still shows the
    // preset.
    provider->setCurrentIndex(2);
    for (int i = 0; i < 2; ++i)
        if (issuer->text() == QLatin1String(kPresets[i].issuer))
            provider->setCurrentIndex(i);
    signInButton = new QPushButton(DialogText(kTextSignInButton), this);
    signInButton->setObjectName(QStringLiteral("signInButton"));
    // Hidden until SetSignInHook installs a non-empty hook.
    signInButton->setVisible(false);
    cancelButton = new QPushButton(DialogText(kTextSignInCancel), this);
    cancelButton->setObjectName(QStringLiteral("signInCancel"));
    cancelButton->setVisible(false);
    signInStatus = new QLabel(DialogText(kTextSignInNotYet), this);
    signInStatus->setObjectName(QStringLiteral("signInStatus"));
    // A failure names addresses and URLs: it wraps, and never widens the page.
    signInStatus->setWordWrap(true);
    // Plain text, so characters in a failure message that look like markup are shown as they are.
    signInStatus->setTextFormat(Qt::PlainText);
    // Made in the order the eye meets them, which the Tab key follows: the command, then the keyring.
    command = Edit(store.Read(kPasswordCommand), "passwordCommand", this);
    command->setPlaceholderText(QStringLiteral("pass show mail/work"));
    keyring = new QCheckBox(DialogText(kTextSignInKeyring), this);
    keyring->setObjectName(QStringLiteral("keyring"));
    keyring->setChecked(store.Read(kKeyring) == 1);
    keyringNote = new QLabel(this);
    keyringNote->setObjectName(QStringLiteral("keyringNote"));
    keyringNote->setWordWrap(true);
    keyringNote->setTextFormat(Qt::PlainText);
    // Stays hidden until SetKeyringNote receives non-empty text.
    keyringNote->hide();

    // Must run after every widget above exists, since it places them, and before ShowMethod, which
    // uses the oauthRows it creates.
    LayOut();
    connect(method, &QComboBox::currentIndexChanged, this, &CSignInFields::ShowMethod);
    // activated fires only on a user choice, so setting the index in the constructor does not
    // overwrite the stored issuer and scope; picking the same preset again refills them.
    connect(provider, &QComboBox::activated, this, &CSignInFields::ApplyPreset);
    connect(signInButton, &QPushButton::clicked, this, &CSignInFields::SignIn);
    // A method change reports Changed through ShowMethod; these two report it directly.
    connect(command, &QLineEdit::textChanged, this, &CSignInFields::Changed);
    connect(keyring, &QCheckBox::toggled, this, &CSignInFields::Changed);
    connect(cancelButton, &QPushButton::clicked, this, &CSignInFields::CancelSignIn);
    ShowMethod();
}

void CSignInFields::LayOut()
{
    // One widget holding every OAuth row, so ShowMethod can hide or show them all together.
    oauthRows = new QWidget(this);
    auto* oauthForm = new QFormLayout(oauthRows);
    oauthForm->setContentsMargins(0, 0, 0, 0);
    oauthForm->addRow(DialogText(kTextSignInProvider), provider);
    oauthForm->addRow(DialogText(kTextSignInIssuer), issuer);
    oauthForm->addRow(DialogText(kTextSignInClient), client);
    oauthForm->addRow(DialogText(kTextSignInSecret), secret);
    oauthForm->addRow(DialogText(kTextSignInScope), scope);
    auto* signInRow = new QHBoxLayout;
    signInRow->addWidget(signInButton);
    signInRow->addWidget(cancelButton);
    // Stretch 1 gives the status label the width left over by the two buttons.
    signInRow->addWidget(signInStatus, 1);
    oauthForm->addRow(signInRow);

    auto* form = new QFormLayout;
    form->addRow(DialogText(kTextSignInMethod), method);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(oauthRows);
    auto* commandForm = new QFormLayout;
    commandForm->addRow(DialogText(kTextSignInCommand), command);
    layout->addLayout(commandForm);
    layout->addWidget(keyring);
    layout->addWidget(keyringNote);
}

void CSignInFields::SetSignInHook(SignInHook signIn)
{
    hook = std::move(signIn);
    // An empty std::function converts to false, so clearing the hook hides the button again.
    signInButton->setVisible(static_cast<bool>(hook));
}

void CSignInFields::ApplyPreset(int index)
{
    // Index 2 (custom) and -1 leave the issuer and scope as typed.
    if (index < 0 || index > 1)
        return;
    issuer->setText(QLatin1String(kPresets[index].issuer));
    // Only preset 0 with a mailbox set takes the wider scope; preset 1 always gets its own scope.
    scope->setText(QLatin1String(index == 0 && mailbox ? kMicrosoftMailboxScope : kPresets[index].scope));
}

void CSignInFields::SetMailbox(bool set)
{
    mailbox = set;
    // Only the preset's own scope follows; one the user wrote stays as written.
    const QString narrow = QLatin1String(kPresets[0].scope);
    const QString wide = QLatin1String(kMicrosoftMailboxScope);
    // For example, with set true and the scope still equal to preset 0's narrow scope, it becomes
    // the wide one; a second SetMailbox(true) finds the wide text and changes nothing.
    if (scope->text() == (set ? narrow : wide))
        scope->setText(set ? wide : narrow);
}

void CSignInFields::ShowMethod()
{
    oauthRows->setVisible(OAuth());
    // Under OAuth, Keyring() also answers false whatever the box shows.
    keyring->setEnabled(!OAuth());   // OAuth keeps its refresh token in the keyring regardless
    // Also emitted once from the constructor, so the first state is reported like every later
    // change.
    emit Changed();
}

bool CSignInFields::OAuth() const { return method->currentIndex() == 1; }
bool CSignInFields::Keyring() const { return !OAuth() && keyring->isChecked(); }
bool CSignInFields::PasswordOptional() const { return OAuth() || HasPasswordCommand(); }
// A command of only whitespace counts as none.
bool CSignInFields::HasPasswordCommand() const { return !command->text().trimmed().isEmpty(); }
void CSignInFields::SetKeyring(bool on) { keyring->setChecked(on); }

void CSignInFields::SetKeyringNote(const QString& note)
{
    keyringNote->setText(note);
    keyringNote->setVisible(!note.isEmpty());
}

void CSignInFields::SignIn()
{
    // The hook runs the event loop, so SignIn can be reached again before it returns; such a call
    // returns at once.
    if (!hook || signingIn)
        return;
    std::string who, failure;
    // Issuer, client and scope are trimmed, and the secret is passed as typed, matching what Save
    // stores.
    const CSignInRequest request{ToStored(issuer->text().trimmed()), ToStored(client->text().trimmed()),
                                 ToStored(secret->text()), ToStored(scope->text().trimmed())};
    // The hook waits for the browser (minutes, maybe) while the window's events run: the wait is
    // shown, and has a Cancel of its own.
    signingIn = true;
    // Cleared for each run, so a cancel from the previous sign-in cannot end this one.
    cancelRequested = false;
    signInButton->setEnabled(false);
    cancelButton->setEnabled(true);
    cancelButton->setVisible(true);
    signInStatus->setText(Breakable(FromStored(FillText(kTextSignInWaiting, request.issuer))));
    // The hook polls this lambda; CancelSignIn, run from the event loop during the wait, sets
    // cancelRequested.
    const bool signedIn = hook(request, [this] { return cancelRequested; }, who, failure);
    signingIn = false;
    cancelButton->setVisible(false);
    signInButton->setEnabled(true);
    // Success wins even if a cancel came late; otherwise a cancel shows the canceled text, and
    // only then the hook's failure text.
    signInStatus->setText(Breakable(FromStored(signedIn           ? FillText(kTextOAuthSignedIn, who)
                                               : cancelRequested ? LoadText(kTextSignInCanceled)
                                                                 : failure)));
    // Sent after the buttons and status are restored, whether the attempt succeeded, was cancelled
    // or failed.
    emit SignInEnded();
}

void CSignInFields::CancelSignIn()
{
    // Outside a sign-in there is nothing to end, and the flag is left alone.
    if (!signingIn)
        return;
    cancelRequested = true;
    // Disabled so the click shows the cancel was taken while the hook winds down.
    cancelButton->setEnabled(false);
}

void CSignInFields::Save(CSettingsStore& store) const
{
    // A value left at its default is not written: a settings file without these lines stays so.
    if (store.Read(kSignIn) != (OAuth() ? 1 : 0))
        store.Write(kSignIn, OAuth() ? 1 : 0);
    if (store.Read(kKeyring) != (keyring->isChecked() ? 1 : 0))
        store.Write(kKeyring, keyring->isChecked() ? 1 : 0);
    // The text fields are written on every save. Issuer, client and scope are trimmed as in
    // SignIn; the secret and the command are stored as typed.
    store.Write(kOAuthIssuer, ToStored(issuer->text().trimmed()));
    store.Write(kOAuthClient, ToStored(client->text().trimmed()));
    store.Write(kOAuthSecret, ToStored(secret->text()));
    store.Write(kOAuthScope, ToStored(scope->text().trimmed()));
    store.Write(kPasswordCommand, ToStored(command->text()));
}
