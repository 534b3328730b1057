/*
 * Signs outgoing copies with DKIM using relaxed/relaxed canonicalization and SHA-256, with an RSA
 * or Ed25519 key. Load checks the d= and s= names, reads the key file under ownership and
 * permission rules, and prepares an OpenSSL signing context that every signature copies. Signing
 * takes two steps: BodyHash streams the body through CRelaxedBody into SHA-256, then
 * SignWithBodyHash canonicalizes the chosen header fields and signs them with the new field
 * carrying an empty b=. PublicRecord and PublishedKeyMatches relate the key to its DNS record.
 */
#include "mime/dkim_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "codec/base64.h"
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipients.h"

namespace {

// A PEM key is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxKeyFileSize = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 6376 3.5: d= and s= are DNS names (labels of letters, digits and hyphens, none starting or
// ending with a hyphen); anything else would also let the setting write into the field.
bool IsDnsName(std::string_view name)
{
    // Applies the DNS limits of 253 bytes per name and 63 per label. The loop runs one past the
    // end so the last label is tested like each dotted one, and name[i - label] is that label's
    // first byte. For example, "a-.b" fails at the dot. "a..b" and a final dot fail on label == 0,
    // which is tested first, so name[i - 1] is never read at i == 0.
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
        ++label;
    }
    return true;
}

std::string Base64(const unsigned char* bytes, std::size_t size)
{
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// A password-protected key would have OpenSSL ask on the terminal: an unattended run must fail
// instead of waiting.
int NoPassword(char*, int, int, void*) { return -1; }

struct CHeaderField {
    std::string_view name;
    std::string_view text;   // the whole field, folds and final CR LF included
};

// The fields of a header block ended by its empty line, in order.
std::vector<CHeaderField> SplitFields(std::string_view header)
{
    // The views point into header, which must outlive the result. A line without a colon is
    // skipped, and a block with no empty line ends at its last byte.
    std::vector<CHeaderField> fields;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find("\r\n", at);
        if (end == at)
            break;   // the empty line
        end = end == std::string_view::npos ? header.size() : end + 2;
        // Continuation lines start with a blank.
        while (end < header.size() && IsBlank(header[end])) {
            const std::size_t next = header.find("\r\n", end);
            end = next == std::string_view::npos ? header.size() : next + 2;
        }
        const std::string_view text = header.substr(at, end - at);
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = text.substr(0, colon);
            while (!name.empty() && IsBlank(name.back()))
                name.remove_suffix(1);
            fields.push_back({name, text});
        }
        at = end;
    }
    return fields;
}

// The signature of `data` by the key of `prepared` (a context made ready for it), in base64;
// empty when OpenSSL fails.
std::string SignData(const EVP_MD_CTX* prepared, const EVP_MD* sha256, CDkimSigner::Algorithm algorithm,
                     std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const unsigned char* input = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t inputSize = data.size();
    // RFC 8463 3: Ed25519 signs the SHA-256 hash of the canonical header, not the header itself.
    if (algorithm == CDkimSigner::Algorithm::Ed25519) {
        if (!EVP_Digest(data.data(), data.size(), digest, &digestSize, sha256, nullptr))
            return {};
        input = digest;
        inputSize = digestSize;
    }
    // A copy of the prepared context: setting one up looks the algorithms up again each time.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // EVP_DigestSign runs twice: first with no buffer to learn the signature size, then to write
    // the signature.
    std::size_t size = 0;
    if (!context || EVP_MD_CTX_copy_ex(context.get(), prepared) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, input, inputSize) != 1)
        return {};
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, input, inputSize) != 1)
        return {};
    return Base64(signature.data(), size);
}

// The domain of the From value's address, in lower case; empty when it has none.
std::string FromDomain(const std::string& from)
{
    // ParseAddress works on a copy, so from is unchanged. The domain comes from whatever address
    // it leaves, and an address without "@" gives an empty domain.
    std::string entry = from;
    std::string address;
    (void)ParseAddress(entry, address);
    const std::size_t at = address.rfind('@');
    return at == std::string::npos ? std::string() : ToLowerAscii(std::string_view(address).substr(at + 1));
}

}  // namespace

// Runs for each byte that goes into a line. It first writes any held empty lines, since they
// turned out not to be trailing. It then writes a single space for a run of blanks held before
// this byte. Blanks are written only ahead of content, so blanks at a line's end vanish.
void CRelaxedBody::Content(char c)
{
    if (!lineHasContent) {
        for (; emptyLines > 0; --emptyLines)
            buffer += "\r\n";
        lineHasContent = true;
    }
    if (blank) {
        buffer.push_back(' ');
        blank = false;
    }
    buffer.push_back(c);
}

// State lasts across calls, so a CR LF pair or a run of blanks may be split between pieces. That
// state is a CR awaiting its LF, a pending blank, whether the line has content, and the count of
// held empty lines. Each call passes its output to out in one call. For example, "a  b \r\n\r\n"
// gives "a b\r\n" and holds one empty line, which Finish drops unless content follows.
void CRelaxedBody::Add(std::string_view piece)
{
    buffer.clear();
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        // Most bytes are neither blanks nor line ends: a run of them goes over whole.
        if (!carriageReturn && c != '\r' && !IsBlank(c) && lineHasContent && !blank) {
            // The fast path needs a line that already has content and nothing pending, so held
            // empty lines and blanks always go through Content first.
            std::size_t end = i + 1;
            for (;;) {
                while (end < piece.size() && piece[end] != '\r' && !IsBlank(piece[end]))
                    ++end;
                // So does one space between two such bytes, as between most words of a text.
                if (end + 1 < piece.size() && piece[end] == ' ' && piece[end + 1] != '\r' && !IsBlank(piece[end + 1])) {
                    end += 2;
                    continue;
                }
                break;
            }
            buffer.append(piece.data() + i, end - i);
            i = end - 1;
            continue;
        }
        // A CR LF pair ends the line. It is written only after content; otherwise it counts as a
        // held empty line. A CR followed by any other byte is content, and so is a lone LF.
        if (carriageReturn) {
            carriageReturn = false;
            if (c == '\n') {
                if (lineHasContent)
                    buffer += "\r\n";
                else
                    ++emptyLines;
                lineHasContent = false;
                blank = false;
                continue;
            }
            Content('\r');
        }
        if (c == '\r')
            carriageReturn = true;
        else if (IsBlank(c))
            blank = true;
        else
            Content(c);
    }
    if (!buffer.empty())
        out(buffer);
}

// Ends the body. A CR left at the very end becomes content, and a last line without CR LF gets
// one. Held empty lines are dropped, so an empty body gives no bytes. The state is reset
// afterwards.
void CRelaxedBody::Finish()
{
    buffer.clear();
    if (carriageReturn) {
        carriageReturn = false;
        Content('\r');
    }
    if (lineHasContent)
        buffer += "\r\n";
    lineHasContent = false;
    blank = false;
    emptyLines = 0;
    if (!buffer.empty())
        out(buffer);
}

// For example, "Subject : Hi  there \r\n" becomes "subject:Hi there\r\n". The name is lower-cased
// and trimmed at its end, fold CR LFs are removed, and each run of blanks becomes one. A field
// without a colon gives its whole text, lower-cased, plus a colon.
std::string RelaxedHeaderField(std::string_view field)
{
    if (field.size() >= 2 && field.substr(field.size() - 2) == "\r\n")
        field.remove_suffix(2);
    const std::size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && IsBlank(name.back()))
        name.remove_suffix(1);
    std::string out = ToLowerAscii(name);
    out.push_back(':');
    if (colon == std::string_view::npos)
        return out + "\r\n";
    // Unfolded, every run of blanks one blank, none at either end of the value.
    bool blank = false;
    bool started = false;
    for (std::size_t i = colon + 1; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '\r' && i + 1 < field.size() && field[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        if (blank && started)
            out.push_back(' ');
        blank = false;
        started = true;
        out.push_back(c);
    }
    return out + "\r\n";
}

namespace {

// The PEM text of the key file `path`, which must be a regular file of its user's alone: false
// with `failure` saying why not.
bool ReadKeyFile(const std::string& keyPath, std::string& pem, std::string& failure)
{
    // Non-blocking: a FIFO named as the key must not hold the run; it is refused below.
    CFileDescriptor fd(open(keyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status{};
    // fstat runs on the open descriptor, so the checks below apply to the very file that is read.
    if (!fd.IsOpen() || fstat(fd.Get(), &status) != 0) {
        failure = FillText(kTextDkimKeyUnreadable, keyPath, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        failure = FillText(kTextDkimKeyUnreadable, keyPath, S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a file");
        return false;
    }
    // The key file must belong to the effective user and have no group or other permission bits.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || status.st_uid != geteuid()) {
        failure = FillText(kTextDkimKeyOpen, keyPath);
        return false;
    }
    if (status.st_size > kMaxKeyFileSize) {
        failure = FillText(kTextDkimKeyNotKey, keyPath);
        return false;
    }
    // The loop retries on EINTR, stops at end of file, and keeps only the bytes read if the file
    // shrank after fstat.
    pem.assign(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < pem.size()) {
        const ssize_t n = read(fd.Get(), pem.data() + got, pem.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = FillText(kTextDkimKeyUnreadable, keyPath, std::strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    pem.resize(got);
    return true;
}

}  // namespace

std::unique_ptr<CDkimSigner> CDkimSigner::Load(const std::string& domain, const std::string& selector,
                                               const std::string& keyPath, std::string& failure)
{
    // The domain and selector are checked before the key file is touched, because both are written
    // into every signature field.
    if (!IsDnsName(domain)) {
        failure = FillText(kTextDkimBadDomain, domain);
        return nullptr;
    }
    if (!IsDnsName(selector)) {
        failure = FillText(kTextDkimBadSelector, selector);
        return nullptr;
    }
    std::string pem;
    if (!ReadKeyFile(keyPath, pem, failure))
        return nullptr;

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // NoPassword makes an encrypted key fail to parse instead of prompting.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr;
    // The PEM copy is wiped right after parsing, whether or not the parse worked.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        failure = FillText(kTextDkimKeyNotKey, keyPath);
        return nullptr;
    }
    std::unique_ptr<CDkimSigner> signer(new CDkimSigner());
    // The key is handed to the signer at once, so the signer's destructor frees it on each failure
    // return below.
    signer->key = key;
    if (EVP_PKEY_is_a(key, "RSA")) {
        // RFC 8301 3.2: verifiers refuse keys below 1024 bits.
        if (const int bits = EVP_PKEY_get_bits(key); bits < 1024) {
            failure = FillText(kTextDkimKeyShort, keyPath, std::to_string(bits));
            return nullptr;
        }
        signer->algorithm = Algorithm::Rsa;
    } else if (EVP_PKEY_is_a(key, "ED25519")) {
        signer->algorithm = Algorithm::Ed25519;
    } else {
        failure = FillText(kTextDkimKeyNotKey, keyPath);
        return nullptr;
    }
    signer->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    signer->prepared = EVP_MD_CTX_new();
    // RSA signs with SHA-256 set here. Ed25519 takes no digest here because SignData hashes for
    // it.
    if (!signer->sha256 || !signer->prepared ||
        EVP_DigestSignInit_ex(signer->prepared, nullptr, signer->algorithm == Algorithm::Rsa ? "SHA256" : nullptr,
                              nullptr, nullptr, key, nullptr) != 1) {
        failure = FillText(kTextDkimKeyNotKey, keyPath);
        return nullptr;
    }
    // The domain is lower-cased because Signs compares it with a lower-cased From domain. The
    // selector is kept as given.
    signer->domain = ToLowerAscii(domain);
    signer->selector = selector;
    return signer;
}

CDkimSigner::~CDkimSigner()
{
    EVP_MD_CTX_free(prepared);
    EVP_MD_free(sha256);
    EVP_PKEY_free(key);
}

// True when the From domain is d= or a subdomain of it. With d= "example.org", "mail.example.org"
// matches because a dot precedes the suffix. "badexample.org" does not match, and a From without a
// domain never matches.
bool CDkimSigner::Signs(const std::string& from) const
{
    const std::string fromDomain = FromDomain(from);
    return fromDomain == domain ||
           (fromDomain.size() > domain.size() && fromDomain.compare(fromDomain.size() - domain.size(), domain.size(), domain) == 0 &&
            fromDomain[fromDomain.size() - domain.size() - 1] == '.');
}

std::string CDkimSigner::Notice(const std::string& from) const
{
    if (Signs(from))
        return {};
    const std::string fromDomain = FromDomain(from);
    return FillText(kTextDkimUnsigned, fromDomain.empty() ? from : fromDomain, domain);
}

namespace {

// The key's public half as DKIM publishes it; empty when OpenSSL cannot give it.
std::string PublicBytes(EVP_PKEY* key, CDkimSigner::Algorithm algorithm, bool bareRsa)
{
    // Ed25519 gives its 32 raw bytes. RSA gives DER, either SubjectPublicKeyInfo or, with bareRsa,
    // the bare PKCS#1 RSAPublicKey.
    if (algorithm == CDkimSigner::Algorithm::Ed25519) {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1)
            return {};
        raw.resize(size);
        return raw;
    }
    unsigned char* der = nullptr;
    const int size = bareRsa ? i2d_PublicKey(key, &der) : i2d_PUBKEY(key, &der);
    if (size <= 0)
        return {};
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

std::string CDkimSigner::PublicRecord() const
{
    const std::string bytes = PublicBytes(key, algorithm, false);
    return std::string("v=DKIM1; k=") + (algorithm == Algorithm::Rsa ? "rsa" : "ed25519") + "; p=" +
           Base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// publicKey is compared byte for byte with the binary key, not with base64 text. For RSA both DER
// forms match, so a record holding a bare RSA key is also accepted.
bool CDkimSigner::PublishedKeyMatches(const std::string& keyType, const std::string& publicKey) const
{
    if (keyType != (algorithm == Algorithm::Rsa ? "rsa" : "ed25519") || publicKey.empty())
        return false;
    if (publicKey == PublicBytes(key, algorithm, false))
        return true;
    return algorithm == Algorithm::Rsa && publicKey == PublicBytes(key, algorithm, true);
}

// The callback returns true with the next chunk, and an empty chunk ends the body. A false return
// stops hashing, and its text goes into failure. Add consumes each chunk at once, so a chunk only
// needs to stay valid until the next call.
std::string CDkimSigner::BodyHash(const std::function<bool(std::string_view&, std::string&)>& body,
                                  std::string& failure) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), sha256, nullptr) != 1) {
        failure = FillText(kTextDkimSignFailed, "SHA-256");
        return {};
    }
    CRelaxedBody canonical([&](std::string_view bytes) { EVP_DigestUpdate(hash.get(), bytes.data(), bytes.size()); });
    for (;;) {
        std::string_view chunk;
        std::string unread;
        if (!body(chunk, unread)) {
            failure = FillText(kTextDkimSignFailed, unread);
            return {};
        }
        if (chunk.empty())
            break;
        canonical.Add(chunk);
    }
    canonical.Finish();
    unsigned char bodyHash[EVP_MAX_MD_SIZE];
    unsigned int bodyHashSize = 0;
    EVP_DigestFinal_ex(hash.get(), bodyHash, &bodyHashSize);
    return Base64(bodyHash, bodyHashSize);
}

std::string CDkimSigner::Sign(std::string_view header,
                              const std::function<bool(std::string_view&, std::string&)>& body,
                              std::string& failure) const
{
    const std::string bodyHash = BodyHash(body, failure);
    return bodyHash.empty() ? std::string() : SignWithBodyHash(header, bodyHash, failure);
}

// The first call fills bodyHash, and later calls reuse it without calling body. If hashing fails,
// bodyHash stays empty and the next call tries again.
std::string CDkimSigner::SignSharedBody(std::string_view header,
                                        const std::function<bool(std::string_view&, std::string&)>& body,
                                        std::string& bodyHash, std::string& failure) const
{
    if (bodyHash.empty())
        bodyHash = BodyHash(body, failure);
    return bodyHash.empty() ? std::string() : SignWithBodyHash(header, bodyHash, failure);
}

std::string CDkimSigner::SignWithBodyHash(std::string_view header, const std::string& bodyHash,
                                          std::string& failure) const
{
    // RFC 6376 5.4.2: several instances of a field are signed from the last one up.
    const std::vector<CHeaderField> fields = SplitFields(header);
    std::string names;
    std::string signedData;
    // h= lists the names in kDkimSignedFields order, with one entry per instance found, starting
    // from the last instance. A name missing from the header is not listed.
    for (const char* wanted : kDkimSignedFields) {
        for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
            if (!EqualsNoCase(field->name, wanted))
                continue;
            if (!names.empty())
                names.push_back(':');
            names += wanted;
            signedData += RelaxedHeaderField(field->text);
        }
    }

    std::string field = "DKIM-Signature: v=1; a=";
    field += algorithm == Algorithm::Rsa ? "rsa-sha256" : "ed25519-sha256";
    field += "; c=relaxed/relaxed; d=" + domain + "; s=" + selector + ";\r\n\th=";
    // The list folded at a colon before a line would pass 78 columns.
    std::size_t column = 3;
    std::size_t start = 0;
    // column counts "\th=" as 3, and each piece is a name with its colon. A piece that would pass
    // 76 starts a new line "\t " at column 2. A piece that opens a line (column not above 3) is
    // never moved, so no line is left without a name.
    while (start < names.size()) {
        std::size_t end = names.find(':', start);
        end = end == std::string::npos ? names.size() : end + 1;
        if (column + (end - start) > 76 && column > 3) {
            field += "\r\n\t ";
            column = 2;
        }
        field.append(names, start, end - start);
        column += end - start;
        start = end;
    }
    field += ";\r\n\tbh=" + bodyHash + ";\r\n\tb=";
    // RFC 6376 3.7: the field itself is signed last, with an empty b= and no final CR LF.
    std::string own = RelaxedHeaderField(field);
    own.resize(own.size() - 2);
    signedData += own;
    const std::string signature = SignData(prepared, sha256, algorithm, signedData);
    if (signature.empty()) {
        failure = FillText(kTextDkimSignFailed, "OpenSSL");
        return {};
    }
    // The base64 signature is folded into 72-character pieces, each after the first on a
    // continuation line.
    for (std::size_t at = 0; at < signature.size(); at += 72) {
        if (at > 0)
            field += "\r\n\t ";
        field.append(signature, at, 72);
    }
    return field + "\r\n";
}
