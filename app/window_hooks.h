// app/window_hooks.h: the dialogs the main window opens, kept apart so the window does not
// depend on how each dialog is built.
#pragma once

class CSendDlg;

// Runs the settings dialog over the window's list and settings; on OK applies the new
// connection settings to the sessions.
void RunSettingsDialog(CSendDlg& window);
void RunAboutBox(CSendDlg& window);
// Shows the copies of a collected preview run in the preview dialog.
struct CPreviewRun;
void ShowPreview(CSendDlg& window, CPreviewRun& run);
