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
// tab's last field in the Tab order.
#pragma once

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
class QListWidget;
class QPushButton;
class QSpinBox;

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

private:
    void FillMessageList();
    bool Refuse(QWidget* control, const QString& text);
    // The server setting: the field's text, with the chosen security's scheme unless the text
    // names one itself.
    static std::string ServerSetting(QLineEdit* edit, QComboBox* security, int protocol);
    QString SaveAll();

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
};
