// app/app_texts.h: the numbers of the main window's and the progress dialog's own texts.
// RegisterAppTexts() adds them to the string table, where a language library may replace them;
// the program calls it through RegisterTexts (register_texts.h) at start-up.
#pragma once

constexpr int kTextToLabel = 4001;
constexpr int kTextSelectMessageLabel = 4002;
constexpr int kTextSettingsButton = 4003;
constexpr int kTextSendButton = 4004;
constexpr int kTextDoneButton = 4005;
constexpr int kTextPreviewButton = 4006;
constexpr int kTextProgressCaption = 4010;
constexpr int kTextCancelButton = 4011;
constexpr int kTextNoMailSystem = 4020;
constexpr int kTextNoDisplay = 4021;
constexpr int kTextUsage = 4022;
constexpr int kTextAttachmentSkipped = 4023;
constexpr int kTextPreviewWritten = 4025;
// The command line's help.
constexpr int kTextCommandLineAbout = 4012;
constexpr int kTextOptionHelp = 4013;
constexpr int kTextOptionVersion = 4014;
constexpr int kTextOptionPreview = 4015;
constexpr int kTextArgumentList = 4016;
constexpr int kTextArgumentRecipients = 4017;
constexpr int kTextArgumentMessage = 4018;
constexpr int kTextHelpMore = 4019;
// The journal, resumed runs, refused recipients, test copies and the options for them.
constexpr int kTextJournalUnknownFate = 4506;
constexpr int kTextJournalNothingLeft = 4507;
constexpr int kTextRefusedListWritten = 4508;
constexpr int kTextOptionLimit = 4509;
constexpr int kTextOptionTestTo = 4510;
constexpr int kTextOptionResume = 4511;
constexpr int kTextOptionResendUnknown = 4512;
constexpr int kTextBadLimit = 4514;
constexpr int kTextJournalResumeHint = 4515;
constexpr int kTextResumeOffer = 4516;
constexpr int kTextTestCopyAddress = 4517;
constexpr int kTextNoWindowModule = 4026;
// The question Send asks when the last run of the same message and recipients ended early.
constexpr int kTextResumeButton = 4518;
constexpr int kTextResumeButtonOne = 4519;
constexpr int kTextSendAgainButton = 4520;
constexpr int kTextResumeImpossible = 4521;
// The progress of a run, and its end after Cancel.
constexpr int kTextProgressCopy = 4522;
constexpr int kTextFinishingCopy = 4523;
constexpr int kTextCanceledSummary = 4524;
// What the progress window says while a run opens its connection: %1 the server ("host:port").
constexpr int kTextGettingPassword = 5310;
constexpr int kTextConnectingTo = 5311;
constexpr int kTextAwaitingGreeting = 5312;
constexpr int kTextSigningInTo = 5313;
// A cancelled run that left no copy to resume: %1 the copies accepted.
constexpr int kTextCanceledNoneLeft = 5314;

// The do-not-send list in the window, and a failed bounce scan.
constexpr int kTextDoNotSendButton = 5430;
constexpr int kTextListAdd = 5431;
constexpr int kTextListAddPrompt = 5432;
constexpr int kTextListRemoveAsk = 5433;

void RegisterAppTexts();
