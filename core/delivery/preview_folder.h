// delivery/preview_folder.h: a delivery run's destination that sends nothing. Every copy is
// written into a folder, as 0001.eml, 0002.eml, ...: its DATA section as a server receives it
// (CR LF line ends, not dot-stuffed, without the end-of-data line), with 0001.rcpt beside it:
// the envelope sender on the first line, then each recipient, one a line (LF line ends).
#pragma once

#include <string>
#include <vector>

#include "delivery/delivery_run.h"

class CPreviewFolder : public CDestination {
public:
    explicit CPreviewFolder(std::string folder);

    // Makes `folder` when it does not exist yet; refuses one that holds anything, so a preview
    // never mixes with older files. Empty, or the text saying why not.
    static std::string Prepare(const std::string& folder);

    bool StartCopy(CDeliveryRun& run) override;
    bool AddRecipient(CDeliveryRun& run, const std::string& address) override;
    bool DiscardCopy(CDeliveryRun& run) override;
    End EndCopy(CDeliveryRun& run, const CCopy& copy) override;

    int Copies() const { return copies; }

private:
    std::string CopyPath(const char* extension) const;

    std::string folder;
    std::string sender;
    std::vector<std::string> envelope;
    int copies = 0;
};
