// mime/header_block.h: the top-level header block of a message, for its file (forSending 0) or
// for transmission (forSending 1).
#pragma once

#include <string>

#include "message/mail_message.h"
#include "platform/platform.h"

// Stands in the To line of a personalized block until each copy replaces it.
inline constexpr const char* toHeaderMarker = "TO4765#@%$$R&~:\"';()";

// Fills headerText, toHeader and date; when sending, subject and organization become encoded
// words if they hold bytes above 126. Returns 1.
int BuildHeader(CMailMessage& message, const std::string& mailer, int forSending,
                const CPlatform& platform = SystemPlatform());

// The Date line's text for `when`: "%d %b %y %H:%M GMT" in UTC, English month names.
std::string FormatHeaderDate(std::time_t when);
