#include "window_hooks.h"

#include <QMessageBox>

#include "platform/text.h"
#include "send_dlg.h"
#include "version.h"

void RunSettingsDialog(CSendDlg&) {}

void RunAboutBox(CSendDlg& window)
{
    QMessageBox::about(&window, QString::fromLatin1(LoadText(kTextProgramTitle)),
                       QStringLiteral("Quillet %1").arg(QLatin1String(kQuilletVersion)));
}
