// ui/settings_dlg.h: the settings dialog: the message list of the list file (added, edited and
// deleted at once, in the caller's CMessageList) and the connection settings.
//
// The dialog never touches the caller's sessions. OK checks the fields, writes the list file
// and every message file, stores "Discard duplicates", "Modern headers", "Connections", the
// sign-in and the DKIM settings and closes; the caller then reads Settings() back and applies it.
// Cancel writes nothing, but Add, Edit and Delete have already changed the list in memory: the
// caller takes them back.
//
// The fields stand in tabs (Server, Sign-in, Sending, Advanced), each page a form that scrolls
// when it outgrows the screen; a new field goes in with AddRow, which also puts it after the
// tab's last field in the Tab order. The dialog opens as large as its pages need, up to the
// screen, and grows when a page does (choosing OAuth shows its fields); no page ever scrolls
// sideways.
//
// With "Keep the password in the desktop keyring", OK puts a typed password into the keyring
// first (SetPasswordKeyring) and writes the list file without it only once the keyring took it;
// when it did not, the list file keeps the password, the setting stays off and a box says why.
// A password the keyring keeps already stands for the password fields, which may stay empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "message/mail_message.h"

class CSettingsStore;
class CSignInFields;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QTabWidget;
class QLineEdit;
class QDialogButtonBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

// The desktop keyring's password of (SMTP server setting, user), as the caller reaches it.
struct CPasswordKeyring {
    // True with `found` (and `password` when found); false with `failure` when it cannot be asked.
    std::function<bool(const std::string& server, const std::string& user, std::string& password, bool& found,
                       std::string& failure)>
        load;
    std::function<bool(const std::string& server, const std::string& user, const std::string& password,
                       std::string& failure)>
        store;
};

struct CConnectionSettings {
    std::string smtpServer;   // [scheme://]host[:port[:copy size]]
    std::string popServer;
    std::string userName;
    std::string password;
    int useMapi = 0;
    int checkPop = 0;            // "Force POP check"
    int discardDuplicates = 1;   // the SMTP session's flag, stored as "Discard duplicates"
    int modernHeaders = 0;       // stored as "Modern headers"; read again by every run
};

class CSettingsDlg : public QDialog {
    Q_OBJECT
public:
    // `initialIndex` is the row to select, -1 for none.
    CSettingsDlg(const CConnectionSettings& settings, CMessageList& messageList, CSettingsStore& store,
                 int initialIndex, QWidget* parent = nullptr);

    // The values as confirmed by OK (before OK, those the dialog was opened with).
    const CConnectionSettings& Settings() const { return settings; }
    // The sign-in block, for the caller's "Sign in…" hook.
    CSignInFields* SignInFields() const { return signInFields; }
    // The user name as it stands in the dialog, before OK: the one "Sign in…" signs in.
    std::string UserName() const;
    // Where the password goes with the keyring setting; asked at once whether it keeps one.
    void SetPasswordKeyring(CPasswordKeyring keyring);

    void accept() override;
    // OK, Cancel or the close box while a sign-in is under way end the sign-in first; the dialog
    // closes once it is over, so nothing of it outlives the dialog.
    void done(int result) override;

    // The tabs of the fields, in their order; each page is a form that new rows are added to.
    enum class Tab { Server, SignIn, Sending, Advanced };
    QFormLayout* TabForm(Tab tab) const;
    // A row at the end of `tab`: `label` (empty: the field spans the row) and `field`.
    void AddRow(Tab tab, const QString& label, QWidget* field);

    void AddMessage();
    void EditMessage();
    void DeleteMessage();
    void ShowHelp();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The constructor's steps, in the order the fields are made (the order Tab meets them): the
    // message list, its buttons and the connection fields (returning the list's label); the
    // dialog's buttons; the tab pages and their first fields; the tab chain; the sign-in block,
    // the DKIM group, the limits and the bounce mailbox; the layout; the fields' signals.
    QLabel* MakeFields();
    QDialogButtonBox* MakeButtons();
    void MakeTabs();
    void FillTabs();
    void ChainTabs(QDialogButtonBox* buttons);
    void AddSignInFields();
    void AddDkimGroup();
    void AddLimitsAndMailbox();
    void LayOut(QLabel* listLabel, QDialogButtonBox* buttons);
    void ConnectFields();
    // OK's checks of the fields, each refused on the field at fault; then the values the
    // settings store keeps, written.
    bool FieldsAccepted();
    void WriteStore();
    // As large as the pages need, within the screen's free area; never smaller than now.
    void FitToScreen();
    // The note under the SMTP server: shown while a password would cross the network unencrypted.
    void ShowPasswordInClear();
    // The keyring's answer about a kept password, under the keyring's check box and in the
    // password fields.
    void ShowKeptPassword(const QString& note);
    // The first number field holding text that is no number of its range; refused as OK does.
    bool RefuseNumbers();
    // Whether the DKIM fields can sign; refused on the field at fault.
    bool RefuseDkim();
    // The keyring first: true when the list file may go without the password.
    bool KeepInKeyring();
    void BrowseDkimKey();
    void FillMessageList();
    bool Refuse(QWidget* control, const QString& text);
    // The server setting: the field's text, with the chosen security's scheme unless the text
    // names one itself.
    static std::string ServerSetting(QLineEdit* edit, QComboBox* security, int protocol);
    // `keyringTook`: the list file goes without the password.
    QString SaveAll(bool keyringTook);

    CConnectionSettings settings;
    CSignInFields* signInFields = nullptr;
    int closing = -1;   // the result the dialog closes with once the sign-in under way ends
    CMessageList& messageList;
    CSettingsStore& store;

    QTabWidget* tabs;
    std::vector<QFormLayout*> forms;   // by Tab
    std::vector<QWidget*> lastFields;  // by Tab: where Tab leaves the page
    QListWidget* list;
    QPushButton* addButton;
    QPushButton* editButton;
    QPushButton* deleteButton;
    QLineEdit* smtpServer;
    QComboBox* smtpSecurity;   // the scheme of the server setting, offered as a choice
    QLineEdit* popServer;
    QComboBox* popSecurity;
    QLineEdit* userName;
    QLineEdit* password;
    QLineEdit* passwordAgain;
    QCheckBox* useMapi;
    QCheckBox* checkPop;
    QCheckBox* discardDuplicates;
    QCheckBox* modernHeaders;
    QSpinBox* connections;   // "Connections", kept in the store like "Discard duplicates"
    QLabel* passwordInClear;
    // DKIM signing: texts kept in the store, read again by every run.
    QLineEdit* dkimDomain;
    QLineEdit* dkimSelector;
    QLineEdit* dkimKeyFile;
    // A provider's sending limits and the retries, kept in the store and read again by every run.
    std::vector<std::pair<const struct CSettingValue*, QSpinBox*>> limitFields;
    QLineEdit* sendingHours;
    QLineEdit* bounceMailbox;
    QLineEdit* bounceMailboxUser;
    QLineEdit* bounceFolder;
    CPasswordKeyring keyring;
    bool kept = false;            // the keyring keeps a password for the opened server and user
    std::string openedServer, openedUser;
    std::string keptPassword;
    bool fitted = false;
};
