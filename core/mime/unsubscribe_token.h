// mime/unsubscribe_token.h: the signed token a personalized copy's mailto unsubscribe link
// carries, and the reading of it back from the Subject of the reply it brings.
//
// A token is "q-TAG-N-MAC": TAG the run's tag (its journal's name, which may itself hold "-"), N
// the copy's number as the journal counts it (from 1), MAC the first 16 characters of the RFC
// 4648 base32 (upper case, no padding) of HMAC-SHA256 over "TAG-N" with the user's unsubscribe
// key. Only the holder of the key can make a token, so nobody can unsubscribe anybody else by
// writing one; a token is checked in constant time.
//
// The key is 32 random bytes, raw, in $XDG_DATA_HOME/quillet/unsubscribe.key (normally
// ~/.local/share/quillet/), readable by its owner only. It is made on first use (written whole
// under another name, then linked into place, so a second program making one at the same moment
// ends up with the same key), and a key file others may read or change is refused: with it they
// could forge requests.
#pragma once

#include <string>
#include <string_view>

class CUnsubscribeKey {
public:
    static constexpr std::size_t kSize = 32;

    // Where the key lives; empty when neither XDG_DATA_HOME nor HOME says.
    static std::string DefaultPath();
    // Reads the key at `path`; with `create`, makes it when there is none. False with `failure`
    // naming the file.
    bool Load(const std::string& path, bool create, std::string& failure);
    // The key itself, for tests that must make a token of their own; empty until loaded.
    const std::string& Bytes() const { return key; }
    void SetBytes(std::string bytes) { key = std::move(bytes); }

private:
    std::string key;
};

// "q-TAG-N-MAC" for copy `number` of the run `tag`.
std::string UnsubscribeToken(const CUnsubscribeKey& key, std::string_view tag, int number);
// Whether `token` is one `key` made: then `tag` and `number` say which copy it names.
bool CheckUnsubscribeToken(const CUnsubscribeKey& key, std::string_view token, std::string& tag, int& number);
// The token of a Subject that asks to unsubscribe: "unsubscribe q-…" after any "Re:", "Fwd:" or
// "Fw:" (any letter case, blanks between), ending the Subject or followed by a blank. False when
// the Subject asks nothing of the kind; the token is not checked here.
bool UnsubscribeTokenInSubject(std::string_view subject, std::string& token);
// Every mailto link of the List-Unsubscribe field of the header block `header` made to carry
// `token` (MailtoWithToken); the field's other links, and every other field, stay as they are.
void SignUnsubscribeLinks(std::string& header, std::string_view token);
// A mailto link carrying the request with `token`: "mailto:ADDRESS?subject=unsubscribe%20TOKEN"
// (a subject the link had is replaced, its other fields kept). Any other link is returned as it is.
std::string MailtoWithToken(std::string_view link, std::string_view token);
