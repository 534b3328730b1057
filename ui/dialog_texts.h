// ui/dialog_texts.h: the numbered label texts of the settings dialog (4100-4199), the message
// editor (4200-4299) and the preview (4400-4499). They live in the program's string table, so a
// language library can replace them like every other text; RegisterUiTexts (ui_texts.h) puts them
// there at start-up.
#pragma once

#include <QString>

enum : int {
    kTextSettingsMessageList = 4100,
    kTextSettingsAdd = 4101,
    kTextSettingsEdit = 4102,
    kTextSettingsDelete = 4103,
    kTextSettingsSmtpServer = 4104,
    kTextSettingsPopServer = 4105,
    kTextSettingsUserName = 4106,
    kTextSettingsPassword = 4107,
    kTextSettingsPasswordAgain = 4108,
    kTextSettingsUseMapi = 4109,
    kTextSettingsCheckPop = 4110,
    kTextSettingsDiscardDuplicates = 4111,
    kTextSettingsOk = 4112,
    kTextSettingsCancel = 4113,
    kTextSettingsHelp = 4114,
    kTextSettingsHelpText = 4115,
    kTextSettingsNotSaved = 4116,
    kTextSettingsSecurity = 4118,
    kTextSettingsSecurityNone = 4119,
    kTextSettingsSecurityStartTls = 4120,
    kTextSettingsSecurityTls = 4121,
    kTextSettingsPopSecurity = 4122,
    kTextSettingsModernHeaders = 4150,
    kTextSettingsModernHeadersTip = 4151,
    kTextSettingsConnections = 4130,
    // DKIM signing, one group of the settings.
    kTextSettingsDkimGroup = 4160,
    kTextSettingsDkimDomain = 4161,
    kTextSettingsDkimSelector = 4162,
    kTextSettingsDkimKeyFile = 4163,
    kTextSettingsDkimTip = 4164,
    kTextSettingsTabServer = 4131,
    kTextSettingsTabSignIn = 4132,
    kTextSettingsTabSending = 4133,
    kTextSettingsTabAdvanced = 4134,
    // Names a screen reader speaks for controls whose label says too little.
    kTextSettingsSmtpSecurityName = 4135,
    kTextSettingsPopSecurityName = 4136,
    // A provider's sending limits and the retries, on the Sending tab.
    kTextSettingsCopiesPerMinute = 4627,
    kTextSettingsCopiesPerHour = 4628,
    kTextSettingsCopiesPerDay = 4629,
    kTextSettingsRecipientsPerDay = 4630,
    kTextSettingsSendingHours = 4631,
    kTextSettingsRetries = 4632,
    kTextSettingsNoLimit = 4633,
    kTextSettingsAnyTime = 4634,
    kTextSettingsLimitsTip = 4635,
    kTextSettingsHoursTip = 4636,
    kTextSettingsRetriesTip = 4637,

    kTextSheetMessagePage = 4200,
    kTextSheetBodyPage = 4201,
    kTextSheetAttachmentPage = 4202,
    kTextSheetFrom = 4203,
    kTextSheetOrganization = 4204,
    kTextSheetSubject = 4205,
    kTextSheetCc = 4206,
    kTextSheetBcc = 4207,
    kTextSheetReplyTo = 4208,
    kTextSheetReturnReceipt = 4209,
    kTextSheetReadReceipt = 4210,
    kTextSheetUrgent = 4211,
    kTextSheetBody = 4212,
    kTextSheetLoadFromFile = 4213,
    kTextSheetFileName = 4214,
    kTextSheetBrowse = 4215,
    kTextSheetAttachedFiles = 4216,
    kTextSheetAddAttachment = 4217,
    kTextSheetDeleteAttachment = 4218,
    kTextSheetCustomHeaders = 4219,
    kTextSheetOk = 4220,
    kTextSheetCancel = 4221,
    kTextSheetLineBreakInPath = 4223,
    kTextSheetFormat = 4230,
    kTextSheetFormatPlain = 4231,
    kTextSheetFormatMarkdown = 4232,
    kTextSheetFormatHtml = 4233,
    kTextSheetUnsubscribe = 4234,
    kTextSheetUnsubscribeTip = 4235,
    kTextSheetUnsubscribeBad = 4236,
    kTextSheetBrowseName = 4224,

    // The settings' checks and notes, and the editor's unsubscribe check on a value of several links.
    kTextSettingsPasswordInClear = 5410,
    kTextSettingsKeyringKept = 5411,
    kTextSettingsKeyringNotKept = 5412,
    kTextSettingsKeyringUnknown = 5413,
    kTextSettingsKeyringPlaceholder = 5414,
    kTextSettingsDkimBrowse = 5415,
    kTextSettingsDkimBrowseName = 5416,
    kTextSettingsNumberRefused = 5417,
    kTextSheetUnsubscribeBadPart = 5418,
    kTextSettingsDkimKeyFilter = 5419,

    kTextPreviewTitle = 4400,
    kTextPreviewPosition = 4401,
    kTextPreviewRecipients = 4402,
    kTextPreviewTo = 4403,
    kTextPreviewSubject = 4404,
    kTextPreviewText = 4405,
    kTextPreviewAttachments = 4406,
    kTextPreviewPrevious = 4407,
    kTextPreviewNext = 4408,
    kTextPreviewClose = 4409,
    kTextPreviewTestCopy = 4410,
    kTextPreviewPlainPart = 4411,
};

void AddDialogTexts();

// The text of `id` from the string table, as stored text (ui/stored_text.h).
QString DialogText(int id);

// `text` for a label that wraps: a long run without blanks (a URL) may break after its '/', '?',
// '&' or '=' too, so it never makes the label wider than its page.
QString Breakable(const QString& text);
