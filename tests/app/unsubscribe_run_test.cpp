// The built program, unattended, sending to a real SMTP server with a mailto unsubscribe link: in
// a personalized run every copy's link carries its own signed request (the run's tag, the copy's
// number, a MAC the key file's key makes, read back with Python's email package); a batch copy,
// going to many, carries the bare link; and the key is made once, owner-only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "mime/unsubscribe_token.h"
#include "support/received_mail.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

const char kMessage[] = "Date: 12 Dec 26 09:00 GMT\r\nFrom: Club <club@quillet.test>\r\nTo: \r\nSubject: News\r\n"
                        "MIME-Version: 1.0\r\n"
                        "List-Unsubscribe: <https://quillet.test/leave?n=Number>, <mailto:leave@quillet.test>\r\n"
                        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                        "\r\n\r\n\r\nHello FirstName.\r\n";

class UnsubscribeRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.Path();
        fs::copy_file(std::string(QUILLET_TEST_DATA) + "/../examples/members.csv", dir + "/members.csv");
        WriteFile(dir + "/news.msg", kMessage);
        ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(smtp.Port()) + "\r\n\r\nmailer\r\ns3cret\r\nnews.msg");
    }

    void Send(const std::string& recipients)
    {
        std::string errors;
        ASSERT_EQ(RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_DATA_HOME='" + dir +
                                 "/data' XDG_STATE_HOME='" + dir + "/state' XDG_CONFIG_HOME='" + dir + "/config' '" QUILLET_BINARY
                                 "' club.lst '" + recipients + "' news 2>&1 >/dev/null",
                             &errors),
                  0)
            << errors;
    }

    // The List-Unsubscribe field of message `n` as Python's email package reads it.
    std::string Field(int n)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.eml", n);
        std::string value;
        EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import email, sys; "
                             "print(email.message_from_binary_file(open(sys.argv[1], \"rb\"))[\"List-Unsubscribe\"], end=\"\")' '" +
                                 received.Path() + "/" + name + "'",
                             &value),
                  0);
        return value;
    }

    CScratchFolder scratch;
    CScratchFolder received;
    CChildServer smtp{"smtp_server.py", {"--folder", received.Path(), "--user", "mailer", "--password", "s3cret"}};
    std::string dir;
};

TEST_F(UnsubscribeRun, EachPersonalizedCopyCarriesItsOwnSignedRequest)
{
    Send("./members.csv");
    CReceivedMail mail(received.Path(), dir);
    const std::string keyPath = dir + "/data/quillet/unsubscribe.key";
    struct stat info {};
    ASSERT_EQ(::stat(keyPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    CUnsubscribeKey key;
    std::string failure;
    ASSERT_TRUE(key.Load(keyPath, false, failure)) << failure;
    std::string tag;
    for (const auto& entry : fs::directory_iterator(dir + "/state/quillet"))
        if (entry.path().extension() == ".journal")
            tag = entry.path().stem().string();
    ASSERT_FALSE(tag.empty());

    const char* recipients[] = {"ada@example.test", "alan@example.test", "grace@example.test"};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(mail.Arrived(n));
        EXPECT_NE(mail.Envelope(n).find(recipients[n - 1]), std::string::npos);
        const std::string field = Field(n);
        const std::string prefix = "<mailto:leave@quillet.test?subject=unsubscribe%20";
        const std::size_t at = field.find(prefix);
        ASSERT_NE(at, std::string::npos) << field;
        const std::string token = field.substr(at + prefix.size(), field.find('>', at) - at - prefix.size());
        std::string named;
        int number = 0;
        EXPECT_TRUE(CheckUnsubscribeToken(key, token, named, number)) << token;
        EXPECT_EQ(named, tag);
        EXPECT_EQ(number, n);
        EXPECT_EQ(field.find("https://quillet.test/leave?n="), 1u) << field;
    }
}

TEST_F(UnsubscribeRun, ABatchCopyCarriesTheBareLink)
{
    Send("ada@example.test, alan@example.test");
    CReceivedMail mail(received.Path(), dir);
    ASSERT_TRUE(mail.Arrived(1));
    EXPECT_EQ(Field(1), "<https://quillet.test/leave?n=Number>, <mailto:leave@quillet.test>");
    // Nothing to sign: no key is made for it.
    EXPECT_FALSE(fs::exists(dir + "/data/quillet/unsubscribe.key"));
}

} // namespace
