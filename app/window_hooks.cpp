#include "window_hooks.h"

#include <QComboBox>

#include "about_dlg.h"
#include "send_dlg.h"
#include "settings_dlg.h"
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
    values.discardDuplicates = context.smtpSession.discardDuplicates;

    CSettingsDlg dialog(values, context.messageList, window.settingsStore, window.messageCombo->currentIndex(),
                        &window);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const CConnectionSettings& chosen = dialog.Settings();
    context.smtpServer = chosen.smtpServer;
    context.popServer = chosen.popServer;
    context.userName = chosen.userName;
    context.password = chosen.password;
    context.useMapi = chosen.useMapi;
    context.alwaysCheckPop = chosen.checkPop;
    context.smtpSession.discardDuplicates = chosen.discardDuplicates;
    context.ApplyConnectionSettings();
}

void RunAboutBox(CSendDlg& window)
{
    CAboutDlg dialog(QString::fromLatin1(kQuilletVersion), &window, window.windowIcon());
    dialog.exec();
}
