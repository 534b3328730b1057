// The POP3 login against a loopback server whose replies are the input (after a byte that picks
// the credentials, some of them holding a line break). Login and Quit run to the end; the
// results and every byte the client sent match a plain model of the dialogue: replies are lines,
// a reply beginning with "-ERR" or a hang-up refuses its step (a hang-up is fine after QUIT), a
// credential that does not fit on its line is never sent, and each command is sent only after
// the reply before it accepted the previous step.
//
// Reply size limit 64, so a line that is longer than 1024 bytes may fail as too long; where the
// receive sizes decide, the model makes no claim.
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "pop3/pop3_session.h"

namespace {

constexpr std::size_t kKeep = 64;
constexpr std::size_t kDrain = kKeep * 16;

struct CCredentials {
    std::string userName, password;
};
const CCredentials kCredentials[] = {
    {"user", "secret"},
    {"", ""},
    {"us\r\nDELE 1", "secret"},
    {"user", std::string("pw\0x", 4)},
    {"user", "pw\nQUIT"},
};

bool FitsOnOneLine(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

enum class CReply { Accepted, Refused, HungUp, Failed, Unknown };

// The next reply from `from`: what it does to its step, and where the following one starts.
CReply NextReply(std::string_view stream, std::size_t& from)
{
    if (from >= stream.size())
        return CReply::HungUp;
    const std::size_t lf = stream.find('\n', from);
    const std::size_t length = (lf == std::string_view::npos ? stream.size() : lf) - from;
    const bool refused = stream.substr(from, 4) == "-ERR";
    if (lf == std::string_view::npos) {
        // Read to the end: fails only once more than the drain limit came in.
        from = stream.size();
        return length > kDrain ? CReply::Failed : refused ? CReply::Refused : CReply::Accepted;
    }
    from = lf + 1;
    if (length >= kDrain + CSocketChannel::kReceiveStep)
        return CReply::Failed;
    if (length > kDrain)
        return CReply::Unknown;
    return refused ? CReply::Refused : CReply::Accepted;
}

struct CExpected {
    std::optional<int> login, quit;
    std::string sent;
};

CExpected Model(std::string_view stream, const CCredentials& credentials)
{
    CExpected expected;
    std::size_t from = 0;
    const std::pair<const char*, const std::string*> steps[] = {
        {nullptr, nullptr}, {"USER ", &credentials.userName}, {"PASS ", &credentials.password}};
    for (const auto& [command, value] : steps) {
        if (command) {
            if (!FitsOnOneLine(*value)) {
                expected.login = 0;
                return expected;
            }
            expected.sent += command + *value + "\r\n";
        }
        const CReply reply = NextReply(stream, from);
        if (reply == CReply::Unknown)
            return expected;   // login stays unknown
        if (reply != CReply::Accepted) {
            expected.login = 0;
            return expected;
        }
    }
    expected.login = 1;
    expected.sent += "QUIT\r\n";
    const CReply reply = NextReply(stream, from);
    if (reply != CReply::Unknown)
        expected.quit = reply == CReply::Accepted || reply == CReply::HungUp ? 1 : 0;
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static fuzz::CScriptedPeer peer;
    const CCredentials& credentials = kCredentials[data[0] % std::size(kCredentials)];
    const std::string_view stream = fuzz::Bytes(data + 1, size - 1);
    const CExpected expected = Model(stream, credentials);

    peer.Start(stream);
    int login = 0, quit = -1;
    {
        CPop3Session session("127.0.0.1", peer.Port(), credentials.userName, credentials.password);
        session.SetLimits(fuzz::ShortLimits(kKeep));
        login = session.Login();
        FUZZ_CHECK(session.LoggedIn() == (login != 0));
        if (login) {
            quit = session.Quit();
            FUZZ_CHECK(!session.LoggedIn());
        }
    }
    const std::string& sent = peer.Finish();
    if (expected.login) {
        FUZZ_CHECK(login == *expected.login);
        if (login && expected.quit)
            FUZZ_CHECK(quit == *expected.quit);
        FUZZ_CHECK(sent == expected.sent);
    }
    return 0;
}
