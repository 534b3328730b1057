// recipients/skip_recipients.h: taking the recipients a run must not send to out of it (the
// do-not-send list), before anything is composed.
//
// The run that follows never learns they were there: a batch goes without them, copies are
// numbered over the rest, and in a personalized run every remaining recipient keeps its own row,
// since the row goes with the recipient it was read with. A recipient table read as the run goes
// stays unread: a source in front of it passes over the skipped ones by their place, found in one
// reading pass, so memory grows with the skipped recipients only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"

// Takes every recipient of `message` for which `skip` is true out of it, their addresses into
// `skipped` in recipient order; in a personalized run, the Cc and Bcc entries too (they go with
// every copy), after them. False with `failure` when the recipients could not be read (the
// message is left as it was then).
bool SkipRecipients(CMailMessage& message, const std::function<bool(std::string_view address)>& skip,
                    std::vector<std::string>& skipped, std::string& failure);
