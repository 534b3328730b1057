// mime/dkim_signer.h: DKIM signatures (RFC 6376) of composed copies, relaxed/relaxed, with
// rsa-sha256 or ed25519-sha256 (RFC 8463) as the key file's key says. OpenSSL 3 makes the
// signature; the canonicalization and the header field are built here.
//
// A copy is signed when its From address's domain is the signing domain or under it; the
// fields signed are those of kDkimSignedFields that the copy holds, every instance of each.
// Errors (Load): the key file is missing, unreadable, not a regular file, readable or writable by
// anyone but its owner, or holds no RSA (1024 bits or more) or Ed25519 private key; the domain or
// selector is not a DNS name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "message/copy_signer.h"

// The fields a signature covers when the copy holds them (RFC 6376 5.4.1, RFC 8058 4).
inline constexpr const char* kDkimSignedFields[] = {
    "From",         "To",       "Cc",           "Subject",          "Date",
    "Message-ID",   "MIME-Version", "Content-Type", "Reply-To", "List-Unsubscribe",
    "List-Unsubscribe-Post"};

// Relaxed body canonicalization (RFC 6376 3.4.4) of a body given in pieces of any size: blanks
// within a line become one, blanks at a line's end and empty lines at the body's end go, and a
// body that is not empty ends in CR LF. A line ends at CR LF only.
class CRelaxedBody {
public:
    // `out` receives the canonical bytes as they become known.
    explicit CRelaxedBody(std::function<void(std::string_view)> out) : out(std::move(out)) {}
    void Add(std::string_view piece);
    void Finish();

private:
    void Content(char c);
    std::function<void(std::string_view)> out;
    std::string buffer;
    std::size_t emptyLines = 0;
    bool lineHasContent = false;
    bool blank = false;
    bool carriageReturn = false;
};

// Relaxed header canonicalization (RFC 6376 3.4.2) of one field, its folds included, with or
// without its final CR LF: "name:value" CR LF, the name in lower case.
std::string RelaxedHeaderField(std::string_view field);

class CDkimSigner : public CCopySigner {
public:
    enum class Algorithm { Rsa, Ed25519 };

    // The signer of `domain` with `selector` and the private key in the PEM file `keyPath`;
    // null with `failure` (naming the file or value) when one of them is unusable.
    static std::unique_ptr<CDkimSigner> Load(const std::string& domain, const std::string& selector,
                                             const std::string& keyPath, std::string& failure);
    ~CDkimSigner() override;

    Algorithm KeyAlgorithm() const { return algorithm; }
    bool Signs(const std::string& from) const override;
    std::string Sign(std::string_view header, const std::function<bool(std::string_view&, std::string&)>& body,
                     std::string& failure) const override;
    // Keeps the body hash (bh=) for the copies after the first.
    std::string SignSharedBody(std::string_view header,
                               const std::function<bool(std::string_view&, std::string&)>& body,
                               std::string& bodyHash, std::string& failure) const override;
    std::string Notice(const std::string& from) const override;

    // The TXT record that publishes the key's public half at SELECTOR._domainkey.DOMAIN:
    // "v=DKIM1; k=rsa; p=…" (SubjectPublicKeyInfo) or "v=DKIM1; k=ed25519; p=…" (RFC 8463: the
    // raw 32 bytes).
    std::string PublicRecord() const;
    // Whether a record's decoded p= of kind k= is this key's public half: for RSA as a
    // SubjectPublicKeyInfo or as the bare RSAPublicKey that RFC 6376 3.6.1 names.
    bool PublishedKeyMatches(const std::string& keyType, const std::string& publicKey) const;
    const std::string& Domain() const { return domain; }
    const std::string& Selector() const { return selector; }

private:
    CDkimSigner() = default;
    // The body's hash in base64, empty with `failure` when the body cannot be read.
    std::string BodyHash(const std::function<bool(std::string_view&, std::string&)>& body, std::string& failure) const;
    std::string SignWithBodyHash(std::string_view header, const std::string& bodyHash, std::string& failure) const;
    std::string domain;     // in lower case
    std::string selector;
    Algorithm algorithm = Algorithm::Rsa;
    struct evp_pkey_st* key = nullptr;
    struct evp_md_st* sha256 = nullptr;          // fetched once: a fetch per copy costs locks
    struct evp_md_ctx_st* prepared = nullptr;    // set up to sign with the key, copied per copy
};
