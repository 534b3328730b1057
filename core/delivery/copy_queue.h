// delivery/copy_queue.h: a run's new copies, in their order.
//
// Each copy takes the next copySize recipients (one in a personalized run), read from the
// message's recipients as the copy is made: a table file is never held whole
// (recipient_stream.h). Copies left out by number (skip: taken in an earlier run) are passed
// over, and none comes after the limit. Addresses an earlier run settled (taken) stay out of the
// envelope; in a personalized run each recipient is followed by the Cc and Bcc addresses. A
// copy's text and attachment paths have its row filled in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery/copy_job.h"
#include "delivery/run_settings.h"
#include "message/mail_message.h"
#include "message/recipient_source.h"

class CCopyQueue {
public:
    CCopyQueue(const CMailMessage& message, const CRunSettings& settings);

    // Opens the message's recipients; `ccInEnvelope`: a personalized copy's envelope carries the
    // Cc and Bcc addresses (a mail system that composes copies itself takes them from the message).
    void Open(bool ccInEnvelope);
    bool Personalized() const { return personalized; }
    int CopySize() const { return copySize; }
    std::size_t Recipients() const { return recipients; }
    // How many copies the whole run has.
    int CopyCount() const { return static_cast<int>((recipients + copySize - 1) / copySize); }
    // The copies made so far that had someone to go to.
    int Made() const { return made; }

    // Passes over the copies left out, telling `passed` of each one's recipients; whether
    // another copy is due.
    bool NextDue(const std::function<void(std::size_t recipients)>& passed);
    // Makes the next copy into `job`: false with `failure` when its recipients cannot be read.
    // `settled` hears of each recipient an earlier run settled. An empty envelope: everybody had
    // the copy before.
    bool Take(CCopyJob& job, CFailure& failure, const std::function<void()>& settled);

private:
    // The next `n` recipients, from recipient `done` on.
    bool Fetch(std::size_t n, CFailure& failure);
    void MakeEnvelope(CCopyJob& job, std::size_t n, const std::function<void()>& settled);
    void FillCopy(CCopy& copy) const;

    const CMailMessage& message;
    const CRunSettings& settings;
    std::shared_ptr<CRecipientSource> source;
    std::size_t sourceAt = 0;             // the recipient the source gives next
    std::vector<CRecipient> batch;        // the recipients of the copy being made
    std::vector<std::string> extraRecipients;   // Cc and Bcc of a personalized run
    bool personalized = false;
    int copySize = 1;
    std::size_t recipients = 0;
    std::size_t done = 0;
    int made = 0;
};
