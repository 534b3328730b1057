// delivery/copy_job.h: one copy of a send run as it travels, and what became of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "net/failure.h"

// The RCPT command for `address`, as sent and as logged, whatever carries the copy.
std::string RcptLine(std::string_view address);

// The one rule for a copy whose fate is unknown (its end of data went out and no answer came, or
// a crash cut its record short): the server may have taken it, so neither a retry within its run
// nor a resumed run sends it again, unless the user asked for that (--resend-unknown).
inline bool MaySendAgain(bool fateUnknown, bool resendUnknown) { return !fateUnknown || resendUnknown; }

// One copy: where its recipients start in the run, the table row it is personalized for (-1
// when it is not) and that recipient with its row, and its body and attachment paths with the
// row filled in.
struct CCopy {
    std::size_t first = 0;
    int row = -1;
    CRecipient recipient;
    std::string text;
    std::vector<std::string> attachments;
};

// What became of a copy, as far as the server said.
struct CCopyOutcome {
    enum class End {
        Delivered,   // the end of data was accepted
        Discarded,   // no recipient was accepted: nothing was sent for it
        Failed,      // a refusal or a lost connection: the run ends
        Abandoned,   // cut off before its end of data (Cancel, or parts that could not be read)
    };
    End end = End::Delivered;
    std::vector<COutcome> recipients;   // each RCPT's, in envelope order (Empty when no reply came)
    // The end of data's: its reply, or of unknown fate when it went out and no reply came back;
    // Empty when it never went out.
    COutcome data;
    CFailure failure;                   // the copy's last refusal or failure
    CFailure finalRefusal;              // the last recipient refused for good (5xx), when retries are on
};

// One copy of a run as it travels: the copy, its envelope (each recipient followed, in a
// personalized run, by the Cc and Bcc addresses), and for a lane its log lines and outcome.
struct CCopyJob {
    int number = 0;                      // the copy's place in the run, from 1, whatever is left out
    CCopy copy;
    std::vector<std::string> envelope;
    std::vector<bool> endsRecipient;     // envelope entries after which one of the run's recipients is done
    std::size_t lane = 0;
    int attempt = 0;                     // 0 the first time the copy goes, then one more for each retry
    std::string log;                     // written when the copy ends
    CCopyOutcome outcome;
};
