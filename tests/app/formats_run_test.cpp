// The built program, unattended, previewing a personalized Markdown newsletter with an inline
// image, an attachment and a one-click unsubscribe line: what Python's email package and
// html.parser read of each copy, and what SpamAssassin (local rules) scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>

#include "support/loopback.h"
#include "support/received_mail.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

const char kNewsletter[] =
    "Date: 12 Dec 26 09:00 GMT\r\n"
    "From: Quillet Demo <demo@quillet.test>\r\n"
    "To: \r\n"
    "Subject: Club news\r\n"
    "Priority: normal\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-type: Multipart/Mixed; boundary=\"=====Message-Boundary-324967====\"\r\n"
    "Content-Type: text/markdown\r\n"
    "List-Unsubscribe: <https://quillet.test/leave?n=Number>, <mailto:leave@quillet.test?subject=Number>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "X-dazed: 1\r\n"
    "X-mailer: \r\n"
    "\r\n"
    "brochure.pdf\r\n"
    "\r\n"
    "![Club logo](img/logo.png)\r\n"
    "\r\n"
    "# Winter news for FirstName\r\n"
    "\r\n"
    "Salutation FirstName, the meeting in **City** is on the 19th.\r\n"
    "\r\n"
    "| Member | Number |\r\n"
    "|--------|-------:|\r\n"
    "| FirstName LastName | Number |\r\n"
    "\r\n"
    "Details at https://quillet.test/winter and in the brochure attached.\r\n"
    "\r\n"
    "[Leave the list](https://quillet.test/leave?n=Number)\r\n"
    "\r\n"
    ".signed off\r\n";

// The tests SpamAssassin (local rules only) finds in `message`, as its report names them.
std::string SpamReport(const std::string& message, const std::string& home)
{
    std::string report;
    RunCommand("HOME='" + home + "' spamassassin -t -L < '" + message + "' 2>/dev/null", &report);
    const std::size_t at = report.find("tests=");
    return at == std::string::npos ? "no X-Spam-Status in: " + report.substr(0, 400)
                                   : report.substr(at, report.find("autolearn=", at) - at);
}

class FormatsRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.Path();
        for (const char* file : {"members.csv", "brochure.pdf", "quillet.lst"})
            fs::copy_file(std::string(QUILLET_TEST_DATA) + "/../examples/" + file, dir + "/" + file);
        WriteFile(dir + "/quillet.lst", ReadFile(dir + "/quillet.lst") + "\r\nnewsletter.msg");
        WriteFile(dir + "/newsletter.msg", kNewsletter);
        fs::create_directory(dir + "/img");
        logo = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(5000, '\x42');
        WriteFile(dir + "/img/logo.png", logo);
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\nModern%20headers=1\n");
    }

    // Previews the newsletter to the members into ./copies; the exit status, standard error in `errors`.
    int Preview(std::string& errors)
    {
        return RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                              "/config' '" QUILLET_BINARY "' --preview copies quillet.lst ./members.csv newsletter "
                              "2>&1 >/dev/null",
                          &errors);
    }

    // Sends the newsletter to the members through the local mail system, whose sendmail is the
    // capture script writing into ./captured; the exit status, standard error in `errors`.
    int SendThroughMailSystem(std::string& errors)
    {
        fs::create_directory(dir + "/captured");
        WriteFile(dir + "/mapi.lst", "1\r\n\r\n\r\n\r\n\r\nnewsletter.msg");
        return RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                              "/config' QUILLET_SENDMAIL='" QUILLET_TEST_DATA "/mapi/capture_sendmail.sh " + dir +
                              "/captured' '" QUILLET_BINARY "' mapi.lst ./members.csv newsletter 2>&1 >/dev/null",
                          &errors);
    }

    // Checks copy `n` (from 1) of `folder` with check_formatted.py; empty on success, else its report.
    std::string Check(int n, const std::string& folder = "")
    {
        return CheckFile((folder.empty() ? dir + "/copies" : folder) + "/000" + std::to_string(n) + ".eml",
                         "check-" + std::to_string(n));
    }
    // The same for the message file `file`, read into ./`name`.
    std::string CheckFile(const std::string& file, const std::string& name)
    {
        out = dir + "/" + name;
        std::string report;
        const int status = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) +
                                          "/servers/check_formatted.py' '" + file + "' '" + out + "' 2>&1",
                                      &report);
        return status == 0 ? "" : report;
    }
    std::string Part(const std::string& name) const { return ReadFile(out + "/" + name); }

    CScratchFolder scratch;
    std::string dir;
    std::string out;
    std::string logo;
};

TEST_F(FormatsRun, PersonalizedMarkdownNewsletter)
{
    std::string errors;
    ASSERT_EQ(Preview(errors), 0) << errors;
    const char* numbers[] = {"1815", "1912", "1906"};
    const char* names[] = {"Ada Lovelace", "Alan Turing", "Grace Hopper"};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Check(n), "");
        EXPECT_EQ(Part("structure"), "multipart/mixed\n"
                                     "  multipart/related\n"
                                     "    multipart/alternative\n"
                                     "      text/plain\n"
                                     "      text/html\n"
                                     "    image/png\n"
                                     "  application/pdf\n");
        const std::string headers = Part("headers");
        EXPECT_EQ(headers.find("text/markdown"), std::string::npos);
        EXPECT_NE(headers.find(std::string("List-Unsubscribe: <https://quillet.test/leave?n=") + numbers[n - 1] +
                               ">, <mailto:leave@quillet.test?subject=" + numbers[n - 1] + ">\n"),
                  std::string::npos)
            << headers;
        EXPECT_NE(headers.find("List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"), std::string::npos);
        // The plain part is the Markdown filled in; the HTML part renders it, with the table, the
        // autolink and the image pointing at its part.
        EXPECT_NE(Part("plain").find(std::string("| ") + names[n - 1] + " | " + numbers[n - 1] + " |"), std::string::npos);
        const std::string tags = Part("html-tags");
        EXPECT_NE(tags.find("table\n"), std::string::npos);
        EXPECT_NE(tags.find("strong\n"), std::string::npos);
        EXPECT_EQ(Part("links"), std::string("https://quillet.test/winter\nhttps://quillet.test/leave?n=") +
                                     numbers[n - 1] + "\n");
        const std::string image = Part("images");
        ASSERT_TRUE(image.starts_with("cid:")) << image;
        EXPECT_EQ(ReadFile(out + "/cid-" + image.substr(4, image.size() - 5)), logo);
        EXPECT_EQ(Part("attachment-1"), ReadFile(dir + "/brochure.pdf"));
        // Nothing that marks a copy as a badly made HTML message.
        const std::string spam = SpamReport(dir + "/copies/000" + std::to_string(n) + ".eml", dir);
        for (const char* rule : {"MIME_HTML_ONLY", "HTML_MIME_NO_HTML_TAG", "MPART_ALT_DIFF", "MIME_QP_LONG_LINE"})
            EXPECT_EQ(spam.find(rule), std::string::npos) << rule << " in " << spam;
    }
}

// An HTML definition: the plain part is what a reader of the HTML sees, links kept as text, and
// SpamAssassin finds the two parts alike.
TEST_F(FormatsRun, HtmlNewsletterHasAMatchingPlainPart)
{
    std::string message = kNewsletter;
    message.replace(message.find("text/markdown"), 13, "text/html");
    message.replace(message.find("![Club"), std::string::npos,
                    "<html><head><title>News</title><style>p{color:red}</style></head><body>\r\n"
                    "<p><img src=\"img/logo.png\" alt=\"Club logo\"></p>\r\n<h1>Winter news for FirstName</h1>\r\n"
                    "<p>Salutation FirstName, the meeting in <b>City</b> is on the 19th.</p>\r\n"
                    "<p>Details <a href=\"https://quillet.test/winter?n=Number\">on our site</a>.</p>\r\n"
                    "</body></html>\r\n");
    WriteFile(dir + "/newsletter.msg", message);
    std::string errors;
    ASSERT_EQ(Preview(errors), 0) << errors;
    ASSERT_EQ(Check(1), "");
    std::string plain = Part("plain");
    plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());
    EXPECT_EQ(plain, "Club logo\n\nWinter news for Ada\n\nDear Ada, the meeting in London is on the 19th.\n\n"
                             "Details on our site (https://quillet.test/winter?n=1815).\n");
    EXPECT_EQ(Part("links"), "https://quillet.test/winter?n=1815\n");
    const std::string spam = SpamReport(dir + "/copies/0001.eml", dir);
    for (const char* rule : {"MIME_HTML_ONLY", "HTML_MIME_NO_HTML_TAG", "MPART_ALT_DIFF", "MIME_QP_LONG_LINE"})
        EXPECT_EQ(spam.find(rule), std::string::npos) << rule << " in " << spam;
}

// The same newsletter sent to a real SMTP server: every copy arrives whole, a body line that
// begins with "." included (the wire's dot-stuffing meets the quoted-printable parts).
TEST_F(FormatsRun, SentNewsletterArrivesWhole)
{
    CScratchFolder received;
    CChildServer smtp{"smtp_server.py", {"--folder", received.Path(), "--user", "mailer", "--password", "s3cret"}};
    ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
    WriteFile(dir + "/quillet.lst",
              "0\r\n127.0.0.1:" + std::to_string(smtp.Port()) + "\r\n\r\nmailer\r\ns3cret\r\nnewsletter.msg");
    std::string errors;
    ASSERT_EQ(RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                             "/config' '" QUILLET_BINARY "' quillet.lst ./members.csv newsletter 2>&1 >/dev/null",
                         &errors),
              0)
        << errors;
    CReceivedMail mail(received.Path(), dir);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(mail.Arrived(n));
        ASSERT_EQ(Check(n, received.Path()), "");
        EXPECT_TRUE(Part("structure").starts_with("multipart/mixed\n  multipart/related\n")) << Part("structure");
        EXPECT_NE(Part("plain").find("\n.signed off"), std::string::npos) << Part("plain");
        EXPECT_NE(Part("html").find("<p>.signed off</p>"), std::string::npos);
        EXPECT_EQ(ReadFile(out + "/cid-" + Part("images").substr(4, Part("images").size() - 5)), logo);
    }
}

// Through the local mail system each copy is the one the SMTP path sends: the same parts in the
// same order, the image and the attachment inside, and the declaring line nowhere.
TEST_F(FormatsRun, MailSystemCopiesAreTheComposedCopies)
{
    std::string errors;
    ASSERT_EQ(Preview(errors), 0) << errors;
    ASSERT_EQ(SendThroughMailSystem(errors), 0) << errors;
    ASSERT_EQ(CountFiles(dir + "/captured", ".eml"), 3);
    const char* addresses[] = {"ada@example.test", "alan@example.test", "grace@example.test"};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Check(n), "");
        const std::string previewed = out;
        const std::string captured = dir + "/captured/" + std::to_string(n);
        ASSERT_EQ(CheckFile(captured + ".eml", "mapi-" + std::to_string(n)), "");
        EXPECT_NE(ReadFile(captured + ".args").find(addresses[n - 1]), std::string::npos) << ReadFile(captured + ".args");
        EXPECT_EQ(ReadFile(captured + ".eml").find("markdown"), std::string::npos);
        for (const char* part : {"structure", "plain", "html", "images", "links", "attachment-1"})
            EXPECT_EQ(Part(part), ReadFile(previewed + "/" + part)) << part;
        const std::string image = Part("images");
        EXPECT_EQ(ReadFile(out + "/cid-" + image.substr(4, image.size() - 5)), logo);
    }
    // Without attachments the alternative parts are the message's content.
    std::string bare = kNewsletter;
    bare.erase(bare.find("brochure.pdf"), 12);
    WriteFile(dir + "/newsletter.msg", bare);
    fs::remove_all(dir + "/captured");
    ASSERT_EQ(SendThroughMailSystem(errors), 0) << errors;
    ASSERT_EQ(CheckFile(dir + "/captured/1.eml", "mapi-plain"), "");
    EXPECT_EQ(Part("structure"), "multipart/related\n  multipart/alternative\n    text/plain\n    text/html\n  image/png\n");
}

// An image that is not there, or a file that is no image (a private key named by a message from
// someone else), ends the run before any copy is written or handed over and before any
// connection, naming the file: through a preview, the local mail system and an SMTP server that
// is not even there (a run that connected would say so).
TEST_F(FormatsRun, ImagesThatCannotTravelSendNothing)
{
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string why;
    } cases[] = {
        {"missing", [&] { fs::remove(dir + "/img/logo.png"); }, " was not found."},
        {"not an image", [&] { WriteFile(dir + "/img/logo.png", key); },
         " is not a PNG, JPEG, GIF, WebP or SVG image, and only images travel inside a message"},
    };
    WriteFile(dir + "/smtp.lst", "0\r\n127.0.0.1:" + std::to_string(ClosedPort()) + "\r\n\r\n\r\n\r\nnewsletter.msg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        fs::remove_all(dir + "/copies");
        fs::remove_all(dir + "/captured");
        std::string errors;
        EXPECT_EQ(Preview(errors), 2);
        EXPECT_NE(errors.find(dir + "/img/logo.png"), std::string::npos) << errors;
        EXPECT_TRUE(!fs::exists(dir + "/copies") || CountFiles(dir + "/copies", ".eml") == 0);
        EXPECT_EQ(SendThroughMailSystem(errors), 2);
        EXPECT_NE(errors.find(dir + "/img/logo.png"), std::string::npos) << errors;
        EXPECT_EQ(CountFiles(dir + "/captured", ".eml"), 0);
        EXPECT_EQ(RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                                 "/config' '" QUILLET_BINARY "' smtp.lst ./members.csv newsletter 2>&1 >/dev/null",
                             &errors),
                  2);
        EXPECT_EQ(errors, "quillet: " + dir + "/img/logo.png" + c.why + "\n");
    }
}

}  // namespace
