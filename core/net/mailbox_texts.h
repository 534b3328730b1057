// net/mailbox_texts.h: the numbers of the IMAP mailbox's texts (the session, the bounce mailbox
// setting, the scan's memory of a mailbox). They join the string table the first time one is
// asked for, so a language library may replace them.
#pragma once

#include <string>

constexpr int kTextImapUnreachable = 5700;      // %1 server, %2 cause
constexpr int kTextImapLoginRefused = 5701;     // %1 server, %2 user, %3 the server's words
constexpr int kTextMailboxTokenRefused = 5702;  // %1 server, %2 user, %3 the server's words
constexpr int kTextMailboxTokenScope = 5703;    // %1 user, %2 server, %3 scope
constexpr int kTextImapLost = 5705;             // %1 server
constexpr int kTextImapTimedOut = 5706;         // %1 server, %2 seconds
constexpr int kTextImapCancelled = 5707;
constexpr int kTextImapRefused = 5708;          // %1 server, %2 command, %3 the server's words
constexpr int kTextImapGarbled = 5709;          // %1 server, %2 what
constexpr int kTextImapNoFolder = 5710;         // %1 folder, %2 server, %3 the server's words
constexpr int kTextImapCreateFailed = 5711;     // %1 folder, %2 server, %3 the server's words
constexpr int kTextImapBye = 5712;              // %1 server, %2 the server's words
constexpr int kTextImapNoUidValidity = 5713;    // %1 server, %2 folder
constexpr int kTextMailboxOAuthNeedsTls = 5714; // %1 setting
constexpr int kTextImapSetup = 5715;            // %1 what failed
constexpr int kTextMailboxSchemes = 5716;       // the schemes a bounce mailbox may name
constexpr int kTextMailboxMemoryUnreadable = 5720; // %1 file, %2 why
constexpr int kTextMailboxMemoryNotWritten = 5721; // %1 file, %2 why
constexpr int kTextMailboxMemoryNoPath = 5722;
constexpr int kTextPopNoOAuth = 5741;
// The settings dialog's fields.
constexpr int kTextBounceMailboxLabel = 5750;
constexpr int kTextBounceMailboxUserLabel = 5751;
constexpr int kTextBounceFolderLabel = 5752;
constexpr int kTextBounceMailboxTip = 5753;           // %1 server

// Text `id` with %1 to %4 filled in, as FillText does.
std::string MailboxText(int id, const std::string& first = {}, const std::string& second = {},
                        const std::string& third = {}, const std::string& fourth = {});
