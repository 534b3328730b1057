/*
 * Opens the dialogs the main window offers: connection settings, the preview of a run's copies,
 * and the about box. The settings dialog edits a copy of the window context's connection values.
 * The context takes them over only on OK, and then ApplyConnectionSettings runs. The message list
 * is edited in place, so Cancel restores a snapshot of it. The preview dialog asks for each copy's
 * page by index as it is shown, and each page is converted from the stored text of the run.
 */
#include "window_hooks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>

#include "about_dlg.h"
#include "check_dlg.h"
#include "stored_text.h"
#include "platform/files.h"
#include "platform/text.h"
#include "preview_dlg.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "signin/token_keeper.h"
#include "signin_fields.h"
#include "version.h"

void RunSettingsDialog(CSendDlg& window)
{
    CSendContext& context = *window.context;
    CConnectionSettings values;
    values.smtpServer = context.smtpServer;
    values.popServer = context.popServer;
    values.userName = context.userName;
    values.password = context.password;
    values.useMapi = context.useMapi;
    values.checkPop = context.alwaysCheckPop;
    values.discardDuplicates = context.discardDuplicates;
    values.modernHeaders = window.settingsStore.Read(kModernHeaders);

    // Add, Edit and Delete change the list at once; Cancel, which closes without saving, takes
    // them back, so that the next OK cannot write a list file without definitions the user kept.
    const CMessageList opened = context.messageList;
    CSettingsDlg dialog(values, context.messageList, window.settingsStore, window.messageCombo->currentIndex(),
                        &window);
    // The user signed in is the one in the dialog now: a name typed before "Sign in…" and kept
    // by OK is the one the runs look the tokens up for.
    dialog.SignInFields()->SetSignInHook([&dialog](const CSignInRequest& request, const std::function<bool()>& cancelled,
                                                   std::string& who, std::string& failure) {
        // The name is read when the user presses the button, not when the dialog opened, so an
        // unsaved edit is the one signed in; `who` reports it back.
        const std::string user = dialog.UserName();
        who = user;
        // A module that cannot load leaves `failure` set and the hook returns false without any
        // request; false picks the browser flow, with no text to tell and no URL opener.
        const CSignInApi* api = SignInApi(failure);
        return api && api->signIn({request.issuer, request.client, request.secret, request.scope}, user,
                                  *api->makeKeeper(), false, [](const std::string&) {}, failure, {}, cancelled);
    });
    QCheckBox* checkFirst = AddCheckSetting(dialog, window.settingsStore);
    if (dialog.exec() != QDialog::Accepted) {
        context.messageList = opened;
        return;
    }
    SaveCheckSetting(*checkFirst, window.settingsStore);
    const CConnectionSettings& chosen = dialog.Settings();
    // A keyring failure only warns: the settings below are still applied, password included.
    if (dialog.SignInFields()->Keyring() && !chosen.password.empty()) {
        std::string failure;
        const CSignInApi* api = SignInApi(failure);
        if (!api || !api->makeKeeper()->StorePassword(PasswordKey(chosen.smtpServer, chosen.userName), chosen.password, failure))
            QMessageBox::warning(&window, QString::fromLatin1(LoadText(kTextProgramTitle)), QString::fromStdString(failure));
    }
    context.smtpServer = chosen.smtpServer;
    context.popServer = chosen.popServer;
    context.userName = chosen.userName;
    context.password = chosen.password;
    context.useMapi = chosen.useMapi;
    context.alwaysCheckPop = chosen.checkPop;
    context.discardDuplicates = chosen.discardDuplicates;
    // Called after every field is assigned, so it sees the whole new set at once.
    context.ApplyConnectionSettings();
}

void ShowPreview(CSendDlg& window, CPreviewRun& run)
{
    // Pages are built on demand and capture `run` by reference, which stays valid because exec
    // below blocks until the dialog closes.
    auto page = [&run](int index) {
        const CPreviewedText described = CSendContext::DescribeCopy(run, index);
        CPreviewPage shown;
        QStringList recipients;
        for (const std::string& address : described.recipients)
            recipients << FromStored(address);
        shown.recipients = recipients.join(QStringLiteral(", "));
        shown.to = FromStored(described.to);
        shown.subject = FromStored(run.subject);
        shown.text = LinesFromStored(described.text);
        for (const std::string& path : described.attachments)
            shown.attachments << FromStored(FileNamePart(path));
        // The HTML and image ids are taken as UTF-8 as they are, unlike the fields above, which go
        // through FromStored.
        shown.html = QString::fromStdString(described.html);   // UTF-8 throughout
        for (const auto& [id, bytes] : described.images)
            shown.images.insert(QString::fromStdString(id), QByteArray::fromStdString(bytes));
        return shown;
    };
    CPreviewDlg dialog(run.copies, page, &window, [&window] { window.SendTestCopy(); });
    dialog.exec();
}

void RunAboutBox(CSendDlg& window)
{
    CAboutDlg dialog(QString::fromLatin1(kQuilletVersion), &window, window.windowIcon());
    dialog.exec();
}
