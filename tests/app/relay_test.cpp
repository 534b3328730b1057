// A run too large for one desktop handed to a real mail transfer agent: a private Postfix on
// loopback (tests/servers/submission_server.py --relay) relays everything to a sink. A
// personalized run of a few thousand copies goes into Postfix's queue over SMTP, and another
// through Postfix's own sendmail via the local mail system path; every copy reaches the sink
// exactly once.
#include <gtest/gtest.h>

#include <map>

#include "postfix_relay.h"
#include "support/received_mail.h"

namespace {

constexpr int kCopies = 1500;   // per path

TEST(PostfixRelay, EveryCopyOfALargeRunArrivesOnce)
{
    CPostfixRelay relay;
    ASSERT_NE(relay.Port(), 0) << relay.Failure();
    const std::string mail = relay.Mail();

    CScratchFolder scratch;
    const std::string dir = scratch.Path();
    WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\n\r\n\r\n"
                                 "Dear member Number,\r\nthe club meets on Friday.\r\n");
    for (const char* path : {"smtp", "sendmail"}) {
        std::string table = "Delimiter=,\r\nEmail,Number\r\n";
        for (int i = 1; i <= kCopies; ++i)
            table += std::string(path) + std::to_string(i) + "@relay.test," + std::to_string(i) + "\r\n";
        WriteFile(dir + "/" + path + ".csv", table);
    }
    WriteFile(dir + "/smtp.lst", "0\r\n127.0.0.1:" + std::to_string(relay.Port()) + "\r\n127.0.0.1\r\nclub\r\nx\r\n" +
                                     dir + "/news.msg");
    WriteFile(dir + "/sendmail.lst", "1\r\n127.0.0.1\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/news.msg");

    const std::string environment = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin:/usr/sbin HOME='" + dir +
                                    "' XDG_CONFIG_HOME='" + dir + "/config' QUILLET_SENDMAIL='/usr/sbin/sendmail -C " +
                                    relay.ConfigFolder() + "' '" QUILLET_BINARY "' ";
    for (const char* path : {"smtp", "sendmail"}) {
        SCOPED_TRACE(path);
        std::string output;
        const int status =
            RunCommand(environment + path + ".lst ./" + path + ".csv news 2>&1", &output);
        ASSERT_EQ(status, 0) << output;
    }

    relay.AwaitCopies(2 * kCopies);
    const std::map<std::string, int> deliveries = DeliveriesPerAddress(mail, "relay.test");
    EXPECT_EQ(deliveries.size(), 2u * kCopies);
    for (const auto& [address, times] : deliveries)
        EXPECT_EQ(times, 1) << address;
    // Each copy is its recipient's own.
    const std::string some = ReadFile(mail + "/0001.eml");
    EXPECT_NE(some.find("Dear member "), std::string::npos) << some;
}

}  // namespace
