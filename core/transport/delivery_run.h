// transport/delivery_run.h: one send run, whatever carries its copies.
//
// The run owns everything but the protocol: the batches of copySize recipients (one in a
// personalized run), each copy's text and attachment paths filled in from the table, the
// attachment parts encoded once or per copy, the pauses, the progress (10240 units a recipient,
// one an attachment byte), Cancel, the log lines and byte counts, and the failure text.
//
// It drives a destination: the SMTP session, the local mail system, or a preview folder. For a
// copy the run starts it, adds its recipients one by one (learning which were accepted), then
// either discards it (no one accepted) or ends it, and the destination hands the copy over in
// its own way. Any step can end the run; the text saying why is the session's errorText.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "mime/copy_composer.h"
#include "platform/platform.h"
#include "platform/user_interface.h"
#include "transport/progress.h"

class CDeliveryRun;

// One copy: where its recipients start in the run, the table row it is personalized for (-1
// when it is not), and its body and attachment paths with the row filled in.
struct CCopy {
    std::size_t first = 0;
    int row = -1;
    std::string text;
    std::vector<std::string> attachments;
};

class CDestination {
public:
    enum class End { Delivered, Failed, Abandoned };

    virtual ~CDestination() = default;
    // A mail system that composes copies itself gets their text and paths; the others get the
    // encoded attachment parts and take a personalized run's Cc and Bcc into every envelope.
    virtual bool ComposesCopies() const { return false; }
    // False ends the run.
    virtual bool StartCopy(CDeliveryRun& run) = 0;
    // Whether the recipient was accepted; a refusal is that recipient's outcome alone.
    virtual bool AddRecipient(CDeliveryRun& run, const std::string& address) = 0;
    // No recipient was accepted. False ends the run.
    virtual bool DiscardCopy(CDeliveryRun& run) = 0;
    // Hands the copy over. Abandoned: it was cut off (Cancel while its data went out, or its
    // parts could not be read), and nobody got it.
    virtual End EndCopy(CDeliveryRun& run, const CCopy& copy) = 0;
};

struct CRunSettings {
    int copySize = 25;
    int discardDuplicates = 1;
    int pauseEvery = 0;
    int pauseMillis = 0;
    std::function<void(int millis)> pause;
};

class CDeliveryRun {
public:
    CDeliveryRun(CMailMessage& message, CDestination& destination, CRunSettings settings, std::string& errorText,
                 std::FILE* logFile, CUserInterface& ui, const CPlatform& platform, CProgressFactory progressFactory);

    // Delivers every copy; 1 when all went well.
    int Run();

    // For destinations.
    CMailMessage& Message() { return message; }
    std::string& ErrorText() { return errorText; }
    void Log(std::string_view text);
    void CountCommand(std::uint64_t bytes) { commandBytes += bytes; }
    void CountData(std::uint64_t bytes) { dataBytes += bytes; }
    void Advance(std::uint64_t units);
    bool Cancelled() const { return cancelFlag != 0; }
    int CopySize() const { return runCopySize; }
    // Streams the copy's attachment parts through `write` while `sending`, advancing the
    // progress; `write` returning false stops the stream and clears `sending`. True when the copy
    // must be abandoned: Cancel during the stream, or parts that could not be had (errorText says
    // which).
    bool StreamParts(const CCopy& copy, bool& sending, const std::function<bool(std::string_view)>& write);

private:
    void Prepare();
    // One copy from start to end; false when the run stops after it.
    bool DeliverCopy();
    void Finish();
    void LogCopyStarted();
    void LogRunEnded();

    CMailMessage& message;
    CDestination& destination;
    const CRunSettings settings;
    std::string& errorText;
    std::FILE* logFile;
    const CPlatform& platform;
    const CProgressFactory progressFactory;
    CAttachmentParts parts;

    bool personalized = false;
    int runCopySize = 1;
    std::size_t recipients = 0;
    std::vector<std::string> extraRecipients;   // Cc and Bcc of a personalized run
    std::uint64_t sharedPartsSize = 0;          // parts encoded once for every copy

    int cancelFlag = 0;
    CProgress* progress = nullptr;
    std::uint64_t progressValue = 0;
    std::size_t done = 0;
    int copies = 0;
    bool failed = false;
    std::uint64_t commandBytes = 0;
    std::uint64_t dataBytes = 0;
};
