// A whole SMTP session against a loopback server whose replies are the input (after a byte that
// picks the credentials and the kind of run): Connect with its authentication exchanges (the
// CRAM-MD5 challenge and the LOGIN prompts are decoded from the server's bytes), SendMessage
// with three recipients in copies of two, or personalized, with or without an attachment, then
// Quit. Whatever the server says:
// - the session ends and hangs up (the loopback server waits for that);
// - a failure leaves its reason in errorText;
// - the client's bytes are CR LF lines without NUL, opened by EHLO, with no line of a
//   credential's own and nothing after QUIT;
// - the temporary file of the attachment parts is gone.
#include <cstdint>

#include "fuzz_support.h"
#include "smtp/smtp_lanes.h"

namespace {

struct CCredentials {
    std::string userName, password;
};
const CCredentials kCredentials[] = {
    {"user", "secret"},
    {"", ""},
    {"us\r\nINJECTED", "secret"},
    {"user", std::string("pw\0INJECTED", 11)},
    {"user", "pw\nINJECTED"},
    {"Username:", "Password:"},
    {"user", std::string(100, 'k')},   // an HMAC key longer than a block is hashed first
};

CMailMessage Message(bool personalized, bool attachment)
{
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Fuzz \xE9";
    m.cc = "cc@example.com";
    m.body = "Hello NAME\r\n.\r\n\xE9 and a long line " + std::string(80, 'x') + "\r\n";
    for (const char* address : {"r0@x.test", "r1@x.test", "r2@x.test"}) {
        m.recipientAddresses.push_back(address);
        m.recipientNames.push_back("R");
    }
    if (personalized)
        m.recipientTable.rows = {{"NAME", "email"}, {"Zoe", "r0@x.test"}, {"Yan", "r1@x.test"}, {"", "r2@x.test"}};
    if (attachment) {
        static const std::string path = [] {
            std::string p = fuzz::ScratchPath("attachment.txt");
            fuzz::WriteFile(p, "attached \x01\x02\xff bytes\r\n");
            return p;
        }();
        m.attachments.push_back(path);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static fuzz::CScriptedPeer peer;
    const CCredentials& credentials = kCredentials[(data[0] & 7) % std::size(kCredentials)];
    // The session makes its temporary files (CPlatform::TempFolder) in a folder of their own.
    static const std::string tempFolder = [] {
        std::string folder = fuzz::ScratchPath("tmp");
        std::filesystem::create_directory(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);
        return folder;
    }();
    const bool personalized = data[0] & 8;
    const bool attachment = data[0] & 16;

    peer.Start(fuzz::Bytes(data + 1, size - 1));
    {
        CSilentUserInterface ui;
        CSmtpLanes session(ui);
        session.SetLimits(fuzz::ShortLimits(512));
        session.ParseServerSpec("127.0.0.1:" + std::to_string(peer.Port()) + ":2", 25);
        session.SetCredentials(credentials.userName, credentials.password);
        const int connected = session.Connect();
        FUZZ_CHECK(connected == session.First().Connected());
        FUZZ_CHECK(connected || !session.GetErrorText().empty());
        if (connected) {
            CMailMessage message = Message(personalized, attachment);
            if (!session.SendMessage(message, nullptr))
                FUZZ_CHECK(!session.GetErrorText().empty());
            session.Quit();
        }
        FUZZ_CHECK(session.First().Connected() == 0);
    }
    fuzz::CheckClientLines(peer.Finish());
    FUZZ_CHECK(std::filesystem::is_empty(tempFolder));
    return 0;
}
