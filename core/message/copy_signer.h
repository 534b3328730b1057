// message/copy_signer.h: signs a copy once its bytes are complete, before any destination gets
// it. The record holds one for a run (CMailMessage::signer); mime/dkim_signer.h is the signer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class CCopySigner {
public:
    virtual ~CCopySigner() = default;

    // Whether copies from `from` (the From value as typed) are signed at all.
    virtual bool Signs(const std::string& from) const = 0;
    // The field that goes first in the copy's header block, ended by CR LF. `header` is the
    // block ended by its empty line; `body` gives the body's bytes chunk by chunk, false with
    // `failure` when they cannot be read, an empty chunk at the end. Empty with `failure` when
    // the copy cannot be signed.
    virtual std::string Sign(std::string_view header, const std::function<bool(std::string_view&, std::string&)>& body,
                             std::string& failure) const = 0;
    // The same for a copy whose body is every copy's of the run: `bodyHash` is empty and
    // receives what later copies need, or holds what an earlier copy left and the body is not
    // read again. A signer that keeps nothing signs as Sign does.
    virtual std::string SignSharedBody(std::string_view header,
                                       const std::function<bool(std::string_view&, std::string&)>& body,
                                       std::string& bodyHash, std::string& failure) const
    {
        (void)bodyHash;
        return Sign(header, body, failure);
    }
    // A line for the run's log when the run's copies go unsigned (empty when they are signed).
    virtual std::string Notice(const std::string& from) const = 0;
};
