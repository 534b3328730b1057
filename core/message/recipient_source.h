// message/recipient_source.h: the recipients of a send run in their order, one at a time, whether
// the run holds them (recipientAddresses, recipientNames, recipientTable) or reads them from
// their file as it goes (a recipient table of any length: recipients/recipient_stream.h).
// Recipient i of a personalized run carries data row i+1 of its table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct CRecipient {
    std::string address;
    std::string name;                // the display name that stood with the address ("" when none)
    std::vector<std::string> row;    // its table row's fields; empty when the run is not personalized
};

class CRecipientSource {
public:
    virtual ~CRecipientSource() = default;

    virtual std::size_t Count() const = 0;
    // A table gives the recipients: one personalized copy each.
    virtual bool Personalized() const = 0;
    // The table's column names and separator (empty when not personalized).
    virtual const std::vector<std::string>& Header() const = 0;
    virtual const std::string& Delimiter() const = 0;
    // Recipient 0 (an empty one when there is none), known without reading.
    virtual const CRecipient& First() const = 0;

    // Next gives recipient `index` and those after it. False with `failure` when they can no
    // longer be had (a read error, or a file that changed since it was counted).
    virtual bool Seek(std::size_t index, std::string& failure) = 0;
    // The next recipient into `recipient`; false with `failure` as for Seek, or with `failure`
    // empty past the last one.
    virtual bool Next(CRecipient& recipient, std::string& failure) = 0;
};
