// ui/signin_fields.h: the settings dialog's sign-in block: the method (password or OAuth 2.0),
// the provider with its issuer, client ID, client secret and scope (Microsoft 365 and Google
// fill in issuer and scope), a "Sign in…" button that hands the fields to the caller's hook and
// shows who signed in, the keyring check box and the password command. While a sign-in is under
// way its status says so and "Cancel sign-in" ends it.
//
// It reads the per-user settings it is made with and writes them back in Save; it keeps no
// secret of its own (the client secret is a setting, as providers give desktop apps one openly).
#pragma once

#include <functional>
#include <string>

#include <QGroupBox>

class CSettingsStore;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

struct CSignInRequest {
    std::string issuer, client, secret, scope;
};

class CSignInFields : public QGroupBox {
    Q_OBJECT
public:
    // `signIn` runs the browser's flow for the fields' values; true with `who` signed in, false
    // with `failure`. It lets window events run while it waits, and gives up as soon as
    // `cancelled` says so. Unset, the button is hidden.
    using SignInHook = std::function<bool(const CSignInRequest& request, const std::function<bool()>& cancelled,
                                          std::string& who, std::string& failure)>;

    CSignInFields(CSettingsStore& store, QWidget* parent = nullptr);
    void SetSignInHook(SignInHook hook);

    void Save(CSettingsStore& store) const;
    bool OAuth() const;
    bool Keyring() const;
    // A password command or OAuth: the password fields may stay empty.
    bool PasswordOptional() const;
    bool HasPasswordCommand() const;
    // Ticks or clears the keyring's check box (OK clears it when the keyring refused the password).
    void SetKeyring(bool on);
    // What the keyring said, under its check box; empty hides it.
    void SetKeyringNote(const QString& note);
    void SignIn();
    // Whether a bounce mailbox is set: the Microsoft 365 preset's scope then covers IMAP and POP.
    void SetMailbox(bool set);
    // A sign-in is under way; CancelSignIn asks it to end (SignInEnded follows).
    bool SigningIn() const { return signingIn; }
    void CancelSignIn();

signals:
    void SignInEnded();

signals:
    // The method, the password command or the keyring's check box changed.
    void Changed();

private:
    // The OAuth rows (shown with Sign-in 1), the password command and the keyring, in a column.
    void LayOut();
    void ApplyPreset(int index);
    void ShowMethod();

    QComboBox* method;
    QComboBox* provider;
    QLineEdit* issuer;
    QLineEdit* client;
    QLineEdit* secret;
    QLineEdit* scope;
    QPushButton* signInButton;
    QPushButton* cancelButton;   // shown while a sign-in is under way
    QLabel* signInStatus;
    QCheckBox* keyring;
    QLabel* keyringNote;
    QLineEdit* command;
    QWidget* oauthRows;
    SignInHook hook;
    bool mailbox = false;
    bool signingIn = false;
    bool cancelRequested = false;
};
