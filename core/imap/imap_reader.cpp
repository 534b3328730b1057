/*
 * Reads IMAP server output as it arrives and cuts it into whole responses. Feed runs a three-state
 * machine. In Line it gathers bytes up to each '\n' and calls LineEnded. If the line ends by
 * announcing a literal, LineEnded switches to Literal, where bytes are appended to the response,
 * or to Body, where they go to the body handlers and are dropped. Otherwise it hands the whole
 * response to ParseImapResponse and onResponse. `line` and `segment`, the response so far and
 * where its latest line starts, are shared by all of these steps.
 */
#include "imap/imap_reader.h"

#include <algorithm>

#include "codec/base64.h"
#include "platform/bytes.h"
#include "platform/charset.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The literal that `segment` (one line, its end taken off) announces at its end: "{N}" or, from
// a client, "{N+}". False when it announces none; `valid` false when it looks like one but its
// size is no number a literal may have.
bool LiteralAtEnd(std::string_view segment, std::uint64_t& size, bool& valid)
{
    valid = true;
    if (segment.empty() || segment.back() != '}')
        return false;
    const std::size_t open = segment.rfind('{');
    if (open == std::string_view::npos)
        return false;
    // The text between the braces: "{12+}" gives "12+", then "12".
    std::string_view digits = segment.substr(open + 1, segment.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    // "{" and "}" around anything but digits are text, not a literal.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit))
        return false;
    // More than 10 digits counts as no valid size, which also keeps stoull far from overflow; 10
    // digits fit easily in 64 bits.
    if (digits.size() > 10) {
        valid = false;
        return false;
    }
    size = std::stoull(std::string(digits));
    return true;
}

// "* N FETCH ": the response is an untagged FETCH.
bool FetchHead(std::string_view line)
{
    // At least one digit must follow "* ": "* 3 FETCH (" passes, "* FETCH (" does not.
    if (line.compare(0, 2, "* ") != 0)
        return false;
    std::size_t at = 2;
    while (at < line.size() && IsDigit(line[at]))
        ++at;
    return at > 2 && StartsWithNoCase(line.substr(at), " FETCH ");
}

// Whether `before` (a FETCH response up to a literal, blanks taken off) ends in a message item
// whose data the literal is: "BODY[]", "BODY[HEADER.FIELDS (SUBJECT)]", "BODY[]<0>".
bool BodyItemAtEnd(std::string_view before)
{
    if (before.size() >= 3 && before.substr(before.size() - 3) == "<0>")
        before.remove_suffix(3);
    if (before.empty() || before.back() != ']')
        return false;
    const std::size_t open = before.rfind('[');
    // Room is needed for "BODY" and the blank or "(" before the "[": in "* 1 FETCH (UID 4 BODY[]"
    // the four characters before "[" are "BODY", with a blank before them.
    if (open == std::string_view::npos || open < 5)
        return false;
    return EqualsNoCase(before.substr(open - 4, 4), "BODY") && (before[open - 5] == ' ' || before[open - 5] == '(');
}

// The tokens of a response, read from its text.
class CTokens {
public:
    explicit CTokens(std::string_view text) : text(text) {}

    // A CRLF counts as the end, so a response's own line end is never read as a token.
    bool AtEnd() { return at >= text.size() || text.compare(at, 2, "\r\n") == 0; }
    bool Peek(char c) const { return at < text.size() && text[at] == c; }
    bool Take(char c)
    {
        if (!Peek(c))
            return false;
        ++at;
        return true;
    }
    void SkipSpaces()
    {
        while (at < text.size() && text[at] == ' ')
            ++at;
    }
    // An atom, with what brackets hold inside it kept whole ("BODY[HEADER.FIELDS (TO)]<0>").
    std::string_view Atom()
    {
        // brackets counts open "[", so a blank or "(" inside them stays in the atom; a "]" with
        // none open ends it, and CR or LF always ends it.
        const std::size_t from = at;
        int brackets = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '[')
                ++brackets;
            else if (c == ']' && brackets > 0)
                --brackets;
            else if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == '\r' ||
                                       c == '\n' || c == ']'))
                break;
            else if (c == '\r' || c == '\n')
                break;
            ++at;
        }
        return text.substr(from, at - from);
    }
    // A string (quoted or literal), an atom, or a parenthesized list, whole. False at garbage.
    bool Value(std::string& value)
    {
        value.clear();
        // Quoted: a backslash keeps the next character as it is; a line end inside the quotes
        // makes the value garbage.
        if (Take('"')) {
            while (at < text.size() && text[at] != '"') {
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                if (text[at] == '\r' || text[at] == '\n')
                    return false;
                value += text[at++];
            }
            return Take('"');
        }
        if (Peek('{')) {
            // A literal needs CRLF right after its "}", and its size must fit in what text holds
            // after that; the value is those bytes, taken without looking inside.
            const std::size_t close = text.find('}', at);
            if (close == std::string_view::npos || text.compare(close + 1, 2, "\r\n") != 0)
                return false;
            std::uint64_t size = 0;
            bool valid = true;
            // The compare above proves close + 3 lies within text, so this subtraction cannot
            // wrap.
            if (!LiteralAtEnd(text.substr(at, close + 1 - at), size, valid) || size > text.size() - close - 3)
                return false;
            value.assign(text.substr(close + 3, size));
            at = close + 3 + size;
            return true;
        }
        if (Take('(')) {
            // A list comes back rebuilt, with a blank only between items that are not "(": "( A
            // (B) )" becomes "(A(B))". Inner "(" and ")" only change depth; other items come from
            // Value itself.
            std::string item;
            std::size_t depth = 1;
            value = "(";
            while (depth > 0) {
                SkipSpaces();
                if (at >= text.size())
                    return false;
                if (Take(')')) {
                    --depth;
                    value += ')';
                    continue;
                }
                if (Take('(')) {
                    ++depth;
                    value += '(';
                    continue;
                }
                if (!Value(item))
                    return false;
                if (value.back() != '(')
                    value += ' ';
                value += item;
            }
            return true;
        }
        const std::string_view atom = Atom();
        if (atom.empty())
            return false;
        value.assign(atom);
        return true;
    }
    std::string_view Rest() const { return at < text.size() ? text.substr(at) : std::string_view(); }

private:
    std::string_view text;
    std::size_t at = 0;
};

bool Number(std::string_view text, std::uint64_t& number)
{
    // At most 19 digits, so the value stays below 2^64 and stoull cannot overflow.
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), IsDigit))
        return false;
    number = std::stoull(std::string(text));
    return true;
}

// "[CODE argument] text" of a status response.
void StatusText(CTokens& tokens, CImapResponse& response)
{
    // "[UIDNEXT 42] Predicted" gives code "UIDNEXT", codeArgument "42" and text "Predicted";
    // without a "]" the whole rest is text.
    tokens.SkipSpaces();
    std::string_view rest = tokens.Rest();
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close != std::string_view::npos) {
            std::string_view inside = rest.substr(1, close - 1);
            const std::size_t space = inside.find(' ');
            // When there is no blank, space is npos, so the whole inside becomes the code and no
            // argument is set.
            response.code = Upper(inside.substr(0, space));
            if (space != std::string_view::npos)
                response.codeArgument.assign(inside.substr(space + 1));
            rest.remove_prefix(close + 1);
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
        }
    }
    response.text.assign(rest);
}

// The attributes of an untagged FETCH: "(UID 4 FLAGS (\Seen) BODY[] {0}\r\n)".
bool FetchAttributes(CTokens& tokens, CImapResponse& response)
{
    tokens.SkipSpaces();
    if (!tokens.Take('('))
        return false;
    std::string value;
    for (;;) {
        tokens.SkipSpaces();
        // Returns at the closing ")"; anything after it is not looked at.
        if (tokens.Take(')'))
            return true;
        // Names are upper-cased. FLAGS is read as a list of atoms, every other item through Value,
        // and only UID is kept; a body's "{0}\r\n" reads as an empty literal.
        const std::string name = Upper(tokens.Atom());
        if (name.empty())
            return false;
        tokens.SkipSpaces();
        if (name == "FLAGS") {
            if (!tokens.Take('('))
                return false;
            for (;;) {
                tokens.SkipSpaces();
                if (tokens.Take(')'))
                    break;
                const std::string_view flag = tokens.Atom();
                if (flag.empty())
                    return false;
                response.flags.emplace_back(flag);
            }
            continue;
        }
        if (!tokens.Value(value))
            return false;
        if (name == "UID") {
            std::uint64_t uid = 0;
            // A UID must be 1 to 2^32 - 1; anything else makes the FETCH unreadable.
            if (!Number(value, uid) || uid == 0 || uid > 0xFFFFFFFFu)
                return false;
            response.uid = static_cast<std::uint32_t>(uid);
        }
    }
}

} // namespace

bool CImapResponse::HasFlag(std::string_view flag) const
{
    // Flags compare without regard to case.
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return EqualsNoCase(f, flag); });
}

bool ParseImapResponse(std::string_view text, CImapResponse& response)
{
    // Cleared first, so no field of a previous response leaks into this one.
    response = {};
    CTokens tokens(text);
    if (tokens.Take('+')) {
        response.kind = CImapResponse::Kind::Continuation;
        tokens.SkipSpaces();
        response.text.assign(tokens.Rest());
        DropLineEnd(response.text);
        return true;
    }
    // The first atom is "*" for an untagged response; anything else is a tag.
    std::string_view first = tokens.Atom();
    if (first.empty())
        return false;
    if (first == "*") {
        response.kind = CImapResponse::Kind::Untagged;
    } else {
        response.kind = CImapResponse::Kind::Tagged;
        response.tag.assign(first);
    }
    if (!tokens.Take(' '))
        return false;
    std::string_view word = tokens.Atom();
    // Only untagged responses may carry a number before their word: "* 12 EXISTS" gives number 12
    // and word "EXISTS".
    if (response.kind == CImapResponse::Kind::Untagged && Number(word, response.number)) {
        response.numbered = true;
        if (!tokens.Take(' '))
            return false;
        word = tokens.Atom();
    }
    if (word.empty())
        return false;
    response.word = Upper(word);
    // A tagged response must be a status one; "A1 FETCH ..." is rejected.
    if (response.kind == CImapResponse::Kind::Tagged && !response.Status())
        return false;
    bool ok = true;
    if (response.Status()) {
        StatusText(tokens, response);
    } else if (response.word == "FETCH" && response.numbered) {
        ok = FetchAttributes(tokens, response);
    } else {
        tokens.SkipSpaces();
        response.text.assign(tokens.Rest());
    }
    DropLineEnd(response.text);
    return ok;
}

void CImapReader::Reset()
{
    // Returns the reader to its starting state, the broken flag included, while the handlers stay
    // set.
    state = State::Line;
    line.clear();
    segment = 0;
    remaining = 0;
    bodyInResponse = false;
    broken = false;
    why.clear();
}

bool CImapReader::Fail(std::string reason)
{
    // broken is sticky: Feed stops at once and keeps returning false until Reset.
    broken = true;
    why = std::move(reason);
    line.clear();
    return false;
}

bool CImapReader::Feed(std::string_view bytes)
{
    while (!broken && !bytes.empty()) {
        // Body bytes go straight to onBodyBytes and are never stored. Once the last one is in,
        // line reading resumes, with segment past the "{0}\r\n" already in line.
        if (state == State::Body) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
            if (onBodyBytes && take > 0)
                onBodyBytes(bytes.substr(0, take));
            bytes.remove_prefix(take);
            remaining -= take;
            if (remaining == 0) {
                if (onBodyEnd)
                    onBodyEnd();
                state = State::Line;
                segment = line.size();
            }
            continue;
        }
        // Literal bytes join line unseen, so a '\n' inside them never ends a line.
        if (state == State::Literal) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
            line.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            remaining -= take;
            if (remaining == 0) {
                state = State::Line;
                segment = line.size();
            }
            continue;
        }
        // Takes bytes up to and including the next '\n', or all of them when none has come yet, so
        // a line may arrive over several receives.
        const std::size_t end = bytes.find('\n');
        const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        // The bound counts everything in line, kept literals included: with 1048570 bytes held, 10
        // more fail.
        if (line.size() + take > kMaxResponse)
            return Fail("a response longer than " + std::to_string(kMaxResponse) + " bytes");
        line.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // Only a complete line is examined; LineEnded may switch state for the bytes still left in
        // this receive.
        if (end != std::string_view::npos && !LineEnded())
            return false;
    }
    return !broken;
}

bool CImapReader::LineEnded()
{
    // current is the latest line alone, without its LF or any CR before it.
    std::string_view current(line);
    current.remove_prefix(segment);
    current.remove_suffix(1);
    if (!current.empty() && current.back() == '\r')
        current.remove_suffix(1);
    std::uint64_t size = 0;
    bool valid = true;
    if (LiteralAtEnd(current, size, valid)) {
        // A body comes only as an item of an untagged FETCH, "BODY[...]" before it.
        std::string_view before = current.substr(0, current.rfind('{'));
        while (!before.empty() && before.back() == ' ')
            before.remove_suffix(1);
        // FetchHead checks the start of the whole response, not just this line.
        const bool body = FetchHead(line) && BodyItemAtEnd(before);
        if (body) {
            // The response keeps an empty literal where the body was.
            line.resize(segment + (current.rfind('{')));
            line += "{0}\r\n";
            segment = line.size();
            bodyInResponse = true;
            remaining = size;
            if (onBodyStart)
                onBodyStart(size);
            // An empty body ends at once, and the reader stays in Line state.
            if (remaining == 0) {
                if (onBodyEnd)
                    onBodyEnd();
                return true;
            }
            state = State::Body;
            return true;
        }
        // Any other literal is kept inline, within kMaxLiteral and, together with the response so
        // far, within kMaxResponse.
        if (size > kMaxLiteral || line.size() + size > kMaxResponse)
            return Fail("a literal of " + std::to_string(size) + " bytes");
        remaining = size;
        segment = line.size();
        // A zero-size literal has nothing to wait for, so the next line follows straight away.
        if (remaining > 0)
            state = State::Literal;
        return true;
    }
    // Braces holding more than 10 digits: the size is unknown, so nothing after it can be framed.
    if (!valid)
        return Fail("a literal without a size");
    CImapResponse response;
    const bool parsed = ParseImapResponse(line, response);
    // A body was already handed on for this response, so it cannot simply be skipped.
    if (!parsed && bodyInResponse)
        return Fail("a message's FETCH response that does not end as it should");
    response.body = bodyInResponse;
    // Per-response state is cleared before onResponse runs, so the next bytes begin a new
    // response.
    bodyInResponse = false;
    line.clear();
    segment = 0;
    if (!parsed) {
        // Nothing to act on; a response the reader cannot read is skipped, as RFC 9051 7 allows
        // of data it does not know.
        response = {};
        // An unreadable response still reaches onResponse, as an untagged one with word "?" and
        // nothing else set.
        response.word = "?";
    }
    if (onResponse)
        onResponse(response);
    return true;
}

std::string ImapMailboxName(std::string_view name)
{
    // Stored text is brought to UTF-8 first; pending collects the UTF-16 units of a run of
    // non-printable characters, and flush writes them as one "&...-" group.
    const std::string utf8 = ToUtf8(name);
    std::string out;
    std::u16string pending;   // characters waiting for their "&...-"
    auto flush = [&] {
        if (pending.empty())
            return;
        std::string bytes;
        // Each UTF-16 unit becomes two bytes, high byte first: "é" (U+00E9) gives bytes 00 E9 and
        // the group "&AOk-".
        for (char16_t unit : pending)
            bytes += {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
        // RFC 3501 5.1.3: modified base64, "," in place of "/" and no padding.
        std::string encoded = Base64EncodeUnpadded(bytes);
        std::replace(encoded.begin(), encoded.end(), '/', ',');
        out += '&' + encoded + '-';
        pending.clear();
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        // Printable ASCII stands for itself, except "&", which is written "&-"; any such character
        // also closes a pending group.
        if (lead >= 0x20 && lead < 0x7F) {
            flush();
            out += lead == '&' ? std::string("&-") : std::string(1, static_cast<char>(lead));
            ++i;
            continue;
        }
        // The sequence length is clipped to the bytes left, and the lead byte's payload is masked
        // with 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4. Control bytes are single units and go
        // into a group too.
        const std::size_t length = std::min(Utf8SequenceLength(lead), utf8.size() - i);
        std::uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += length;
        // Code points above U+FFFF become a surrogate pair: U+1F600 gives 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            pending += static_cast<char16_t>(0xD800 + (code >> 10));
            pending += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            pending += static_cast<char16_t>(code);
        }
    }
    flush();
    // Printable '"' and '\\' pass through unchanged above, so they are escaped here inside the
    // quotes.
    std::string quoted = "\"";
    for (char c : out) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string ImapUidSet(std::vector<std::uint32_t> uids)
{
    // Sorting and removing duplicates lets runs be found: {12, 5, 3, 6, 7, 8, 9, 5} gives
    // "3,5:9,12", and no UIDs give an empty string.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string out;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        // Sorted and unique, so 0xFFFFFFFF can only come last, and uids[j] + 1 is never compared
        // after it wraps.
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!out.empty())
            out += ',';
        out += std::to_string(uids[i]);
        if (j > i)
            out += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return out;
}
