// The whole bounce chain with real parts: a personalized run through a private Postfix that
// delivers locally, to a table of which some addresses do not exist; Postfix's own delivery status
// notifications in the sender's Maildir; `quillet --bounces` over POP3S from Dovecot; and the next
// run to the same table skipping exactly those addresses. Beside them in the mailbox, reports that
// answer no run: Postfix's bounces of a person's own mail (to an address no run sent to, and from
// another From to one a run did) and a forged report mailed in; they and the mailbox's other
// messages are compared byte for byte before and after, and nothing they name is listed. The same
// chain with the mailbox read over IMAP: a real unsubscribe request mailed back from a copy's own
// link beside the bounces, the processed messages moved to the bounce folder (or, on a server that
// moves nothing, copied there), every other message left as it was, flags included.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include "support/await.h"
#include "support/desktop_session.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

std::multiset<std::string> Messages(const std::string& maildir)
{
    std::multiset<std::string> all;
    for (const char* sub : {"/new", "/cur"})
        for (const auto& entry : fs::directory_iterator(maildir + sub))
            all.insert(ReadFile(entry.path().string()));
    return all;
}

std::size_t Count(const std::string& maildir) { return Messages(maildir).size(); }

// The unsubscribe token of the copy in `maildir`, from its List-Unsubscribe field as Python's
// email package reads it.
std::string CopyToken(const std::string& maildir)
{
    std::string token;
    EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import email, glob, re, sys; "
                         "m = email.message_from_binary_file(open(glob.glob(sys.argv[1] + \"/new/*\")[0], \"rb\")); "
                         "print(re.search(\"subject=unsubscribe%20([^>]*)>\", str(m[\"List-Unsubscribe\"])).group(1), end=\"\")' '" +
                             maildir + "'",
                         &token),
              0)
        << token;
    return token;
}

class BounceChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.Path();
        std::string output;
        ASSERT_EQ(RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/tls_certs.py' '" + dir +
                                 "/certs' 2>&1",
                             &output),
                  0)
            << output;
        fs::permissions(servers.Path(), fs::perms(0755));
        mailbox = servers.Path() + "/mail/sender";
        WriteFile(dir + "/welcome.msg", "From: Club <sender@quillet.test>\r\nTo: \r\nSubject: Welcome\r\n"
                                        "List-Unsubscribe: <mailto:sender@quillet.test>\r\n\r\n"
                                        "Hello FirstName,\r\nsee you in City.\r\n");
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nFirstName;E-Mail;City\r\nAnn;ann@quillet.test;Rome\r\n"
                                        "Nemo;nobody1@quillet.test;Atlantis\r\nBob;bob@quillet.test;Oslo\r\n"
                                        "Nix;Nobody2@Quillet.test;Nowhere\r\n");
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/club.log", "");
    }

    // Starts Postfix and the mailbox (`options`: local_postfix.py's, beyond the mailboxes and the
    // certificate), writes the list file, and puts a few ordinary messages in the mailbox: one
    // that looks like a bounce, one read and flagged.
    void Start(std::vector<std::string> options = {})
    {
        options.insert(options.end(), {"--folder", servers.Path(), "--mailbox", "sender", "--password", "s3cret",
                                       "--others", "ann,bob", "--tls-cert", dir + "/certs/server.pem", "--tls-key",
                                       dir + "/certs/server.key"});
        postfix = std::make_unique<CChildServer>("local_postfix.py", options);
        ASSERT_NE(postfix->Port(), 0) << postfix->Failure();
        const std::string pop3s = ReadFile(servers.Path() + "/pop3s.port");
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(postfix->Port()) + "\r\npop3s://localhost:" +
                                         pop3s + "\r\nsender\r\ns3cret\r\n" + dir + "/welcome.msg");
        const uid_t nobody = ::getpwnam("nobody")->pw_uid;
        const char* ordinary[] = {"new/100.M1P1.ordinary", "From: ann@quillet.test\nSubject: Lunch\n\nFriday?\n",
                                  "new/101.M1P1.ordinary",
                                  "From: bob@quillet.test\nSubject: Re: Welcome\n\nFinal-Recipient: rfc822; bob@quillet.test\n"
                                  "Action: failed\nStatus: 5.1.1\n",
                                  "new/102.M1P1.ordinary", "From: x@quillet.test\nSubject: Dots\n\n.\n..\n.x\n",
                                  "cur/103.M1P1.ordinary:2,FS", "From: y@quillet.test\nSubject: Keep\n\nRead and flagged.\n"};
        for (int i = 0; i < 8; i += 2) {
            const std::string path = mailbox + "/" + ordinary[i];
            WriteFile(path, ordinary[i + 1]);
            (void)!::chown(path.c_str(), nobody, static_cast<gid_t>(-1));
        }
    }

    void TearDown() override
    {
        postfix.reset();
        if (HasFailure())
            for (const char* name : {"postfix.log", "dovecot.log"})
                if (fs::exists(servers.Path() + "/" + name))
                    std::cerr << "--- " << name << "\n" << ReadFile(servers.Path() + "/" + name);
    }

    // The program's status; its standard output in `output`, and its standard error too unless
    // `errors` takes that.
    int Quillet(const std::string& arguments, std::string& output, std::string* errors = nullptr)
    {
        const int status =
            RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                           "/config' XDG_STATE_HOME='" + dir + "/state' SSL_CERT_FILE='" + dir + "/certs/ca.pem' '" QUILLET_BINARY
                           "' " + arguments + (errors ? " 2>'" + dir + "/errors'" : " 2>&1"),
                       &output);
        if (errors)
            *errors = ReadFile(dir + "/errors");
        return status;
    }

    // Hands `message` to Postfix as a mail program other than this one would.
    void Submit(const std::string& name, const std::string& message, const std::string& to)
    {
        WriteFile(dir + "/" + name, message);
        std::string output;
        ASSERT_EQ(RunCommand("/usr/bin/python3 -c 'import smtplib, sys; s = smtplib.SMTP(\"127.0.0.1\", " +
                                 std::to_string(postfix->Port()) + "); s.sendmail(\"sender@quillet.test\", [sys.argv[2]], "
                                 "open(sys.argv[1], \"rb\").read()); s.quit()' '" + dir + "/" + name + "' '" + to + "' 2>&1",
                             &output),
                  0)
            << output;
    }

    CScratchFolder scratch;
    CScratchFolder servers;
    std::string dir;
    std::string mailbox;
    std::unique_ptr<CChildServer> postfix;
    // The whole chain with `settings`, under which each notification names its run.
    void Chain(const std::string& settings);
    void SubmitOthers();
    // The chain over IMAP, on a server that hides `hidden` capabilities; `taken` the summary's
    // line for what left the inbox.
    void ImapChain(const std::vector<std::string>& hidden, const std::string& taken);
    // The chain signed in with OAuth, the mailbox `scheme` (a port name of imap_server.py's);
    // `taken` the summary's line for what left the inbox.
    void OAuthChain(const std::string& scheme, const std::string& taken);
};

// Reports of a person's own mail, sent as from the same mailbox: one for an address no run sent
// to, one from another From to an address a run did send to; and a forged one.
void BounceChain::SubmitOthers()
{
    const std::size_t before = Count(mailbox);
    Submit("personal.eml", "From: Sender <sender@quillet.test>\r\nTo: nobody3@quillet.test\r\nSubject: Hi\r\n\r\nHello\r\n",
           "nobody3@quillet.test");
    Submit("home.eml", "From: Sender at home <sender.home@quillet.test>\r\nTo: nobody1@quillet.test\r\nSubject: Hi\r\n\r\n"
                       "Hello\r\n", "nobody1@quillet.test");
    Submit("forged.eml",
           "From: MAILER-DAEMON@mx.quillet.test\r\nTo: sender@quillet.test\r\nSubject: Undelivered Mail\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"F\"\r\n\r\n--F\r\n"
           "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.quillet.test\r\n\r\n"
           "Final-Recipient: rfc822; victim@quillet.test\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n--F\r\n"
           "Content-Type: text/rfc822-headers\r\n\r\nFrom: Club <sender@quillet.test>\r\nSubject: Welcome\r\n\r\n--F--\r\n",
           "sender@quillet.test");
    ASSERT_TRUE(Await([&] { return Count(mailbox) == before + 3; }));
}

void BounceChain::Chain(const std::string& settings)
{
    Start();
    WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\n" + settings);
    SubmitOthers();
    const std::multiset<std::string> ordinary = Messages(mailbox);
    std::string output;
    ASSERT_EQ(Quillet("club.lst ./members.csv welcome", output), 0) << output;
    // Two copies delivered, two notifications back to the sender.
    ASSERT_TRUE(Await([&] {
        return Count(servers.Path() + "/mail/ann") == 1 && Count(servers.Path() + "/mail/bob") == 1 &&
               Count(mailbox) == ordinary.size() + 2;
    }));
    const std::string journal = fs::directory_iterator(dir + "/state/quillet")->path().filename().string();

    ASSERT_EQ(Quillet("--bounces club.lst --dry-run", output), 0) << output;
    EXPECT_NE(output.find("Bounces recognised: 2 hard, 0 soft."), std::string::npos) << output;
    // Postfix sends the two notifications in either order.
    const std::regex wouldAdd("Would add (nobody1@quillet\\.test|Nobody2@Quillet\\.test) \\(bounce 5\\.1\\.1\\): the report "
                              "answers run " + std::regex_replace(journal, std::regex("\\."), "\\.") + "\\.\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), wouldAdd), std::sregex_iterator()), 2) << output;
    EXPECT_FALSE(fs::exists(dir + "/.local/share/quillet/do-not-send.txt"));
    EXPECT_EQ(Count(mailbox), ordinary.size() + 2);

    ASSERT_EQ(Quillet("--bounces club.lst", output), 0) << output;
    EXPECT_EQ(output, "Messages read: 9. Bounces recognised: 2 hard, 0 soft. Unsubscribes: 0.\n"
                      "Addresses added to the do-not-send list: 2. Not ours, left as they were: 3. Other messages left alone: 4.\n"
                      "Messages deleted: 2.\n"
                      "Run " + journal + ": 2 hard, 0 soft.\n");
    const std::string list = ReadFile(dir + "/.local/share/quillet/do-not-send.txt");
    const std::regex line("(nobody1@quillet\\.test|Nobody2@Quillet\\.test)\tbounce 5\\.1\\.1\t\\d{4}-\\d\\d-\\d\\d\n");
    std::set<std::string> listed;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), line); it != std::sregex_iterator(); ++it)
        listed.insert((*it)[1].str());
    EXPECT_EQ(listed.size(), 2u) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    EXPECT_EQ(Messages(mailbox), ordinary);

    ASSERT_EQ(Quillet("club.lst ./members.csv welcome", output), 0) << output;
    EXPECT_EQ(output, "2 recipient(s) on the do-not-send list were skipped.\n");
    ASSERT_TRUE(Await([&] { return Count(servers.Path() + "/mail/ann") == 2 && Count(servers.Path() + "/mail/bob") == 2; }));
    const std::string log = ReadFile(dir + "/club.log");
    EXPECT_NE(log.find("Skipped nobody1@quillet.test: on the do-not-send list\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Skipped Nobody2@Quillet.test: on the do-not-send list\r\n"), std::string::npos) << log;
    // Bob's second copy is his own: his row, not the skipped one before it.
    bool own = false;
    for (const std::string& message : Messages(servers.Path() + "/mail/bob"))
        own = own || message.find("Hello Bob,\r\nsee you in Oslo.") != std::string::npos ||
              message.find("Hello Bob,\nsee you in Oslo.") != std::string::npos;
    EXPECT_TRUE(own);
}

void BounceChain::ImapChain(const std::vector<std::string>& hidden, const std::string& taken)
{
    std::vector<std::string> options{"--imap"};
    for (const std::string& capability : hidden)
        options.insert(options.end(), {"--hide", capability});
    Start(options);
    const std::string ports = ReadFile(servers.Path() + "/ports");
    const std::string imaps = ports.substr(6, ports.find('\n') - 6);
    WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\nBounce%20mailbox=imaps://localhost:" + imaps + "\n");
    SubmitOthers();
    // Taken before the run: its bounces may be in before it ends.
    auto others = MaildirMessages(mailbox);
    const std::size_t before = others.size();
    std::string output;
    ASSERT_EQ(Quillet("club.lst ./members.csv welcome", output), 0) << output;
    ASSERT_TRUE(Await([&] {
        return Count(servers.Path() + "/mail/ann") == 1 && Count(servers.Path() + "/mail/bob") == 1 && Count(mailbox) == before + 2;
    }));
    const std::string journal = fs::directory_iterator(dir + "/state/quillet")->path().filename().string();
    // Ann asks by her copy's own link; someone else sends Bob's request with a MAC of their own.
    std::string forged = CopyToken(servers.Path() + "/mail/bob");
    ASSERT_GT(forged.size(), 16u);
    forged.replace(forged.size() - 16, 16, "ABCDEFGHIJKLMNOP");
    Submit("leave.eml", "From: Ann <ann@quillet.test>\r\nTo: sender@quillet.test\r\nSubject: unsubscribe " +
                            CopyToken(servers.Path() + "/mail/ann") + "\r\n\r\n\r\n", "sender@quillet.test");
    Submit("forged-leave.eml", "From: Mallory <m@quillet.test>\r\nTo: sender@quillet.test\r\nSubject: Re: unsubscribe " +
                                   forged + "\r\n\r\n\r\n", "sender@quillet.test");
    ASSERT_TRUE(Await([&] { return Count(mailbox) == before + 4; }));
    const auto inbox = MaildirMessages(mailbox);

    ASSERT_EQ(Quillet("--bounces club.lst --dry-run", output), 0) << output;
    EXPECT_NE(output.find("Would add ann@quillet.test (unsubscribed): the unsubscribe request answers run " + journal + ".\n"),
              std::string::npos) << output;
    EXPECT_EQ(MaildirMessages(mailbox), inbox);
    EXPECT_FALSE(fs::exists(dir + "/state/quillet/mailboxes.json"));

    ASSERT_EQ(Quillet("--bounces club.lst", output), 0) << output;
    EXPECT_EQ(output, "Messages read: 11. Bounces recognised: 2 hard, 0 soft. Unsubscribes: 1.\n"
                      "Addresses added to the do-not-send list: 3. Not ours, left as they were: 4. Other messages left alone: 4.\n" +
                          taken + "\nRun " + journal + ": 2 hard, 0 soft.\n");
    const std::string list = ReadFile(dir + "/.local/share/quillet/do-not-send.txt");
    const std::regex lines("(nobody1@quillet\\.test|Nobody2@Quillet\\.test)\tbounce 5\\.1\\.1\t\\d{4}-\\d\\d-\\d\\d\n"
                           "(nobody1@quillet\\.test|Nobody2@Quillet\\.test)\tbounce 5\\.1\\.1\t\\d{4}-\\d\\d-\\d\\d\n"
                           "ann@quillet\\.test\tunsubscribed\t\\d{4}-\\d\\d-\\d\\d\n");
    EXPECT_TRUE(std::regex_match(list, lines)) << list;
    // The notifications and Ann's request are in the folder; the inbox keeps everything else as it
    // was, flags included (all of it where the server moves nothing).
    std::multimap<std::string, std::string> left, processed;
    for (const auto& message : inbox) {
        const auto other = others.find(message.first);
        const bool ours = other == others.end() && message.first.find("Mallory") == std::string::npos;
        if (other != others.end())
            others.erase(other);
        (ours ? processed : left).insert(message);
    }
    ASSERT_EQ(processed.size(), 3u);
    EXPECT_EQ(MaildirMessages(mailbox), hidden.size() == 2 ? inbox : left);
    EXPECT_EQ(MaildirMessages(mailbox + "/.Quillet Processed"), processed);

    // Nothing new: nothing read, nothing moved or copied again.
    ASSERT_EQ(Quillet("--bounces club.lst", output), 0) << output;
    EXPECT_EQ(output.substr(0, output.find('\n')), "Messages read: 0. Bounces recognised: 0 hard, 0 soft. Unsubscribes: 0.");
    EXPECT_EQ(MaildirMessages(mailbox + "/.Quillet Processed"), processed);
    EXPECT_EQ(ReadFile(dir + "/.local/share/quillet/do-not-send.txt"), list);

    ASSERT_EQ(Quillet("club.lst ./members.csv welcome", output), 0) << output;
    EXPECT_EQ(output, "3 recipient(s) on the do-not-send list were skipped.\n");
    ASSERT_TRUE(Await([&] { return Count(servers.Path() + "/mail/bob") == 2; }));
    EXPECT_EQ(Count(servers.Path() + "/mail/ann"), 1u);
}

// A token whose scope lacks the mailbox's changes nothing and says to sign in again, naming the
// mailbox; signed in again with that scope, the scan takes the run's bounces.
void BounceChain::OAuthChain(const std::string& scheme, const std::string& taken)
{
    Start({"--imap", "--oauth", "--scope", "mailbox"});
    std::map<std::string, std::string> ports;
    std::istringstream lines(ReadFile(servers.Path() + "/ports"));
    for (std::string name, value; lines >> name >> value;)
        ports[name] = value;
    const std::string issuer = ports["issuer"];
    const std::string config = dir + "/config/Tavrix Software Inc./Quillet.conf";
    // The run goes to Postfix, which asks for no sign-in.
    WriteFile(config, "[Settings]\n");
    const std::multiset<std::string> ordinary = Messages(mailbox);
    std::string output;
    ASSERT_EQ(Quillet("club.lst ./members.csv welcome", output), 0) << output;
    ASSERT_TRUE(Await([&] { return Count(mailbox) == ordinary.size() + 2; }));
    const std::string journal = fs::directory_iterator(dir + "/state/quillet")->path().filename().string();
    const auto inbox = MaildirMessages(mailbox);

    const std::string server = "localhost:" + ports[scheme];
    WriteFile(config, "[Settings]\nSign-in=1\nOAuth%20issuer=" + issuer +
                          "\nOAuth%20client=quillet-test\nOAuth%20scope=smtp mailbox\nBounce%20mailbox=" + scheme + "://" +
                          server + "\n");
    WriteFile(dir + "/browser.sh", "#!/bin/sh\ncurl -sL --cacert '" + dir + "/certs/ca.pem' \"$1\" >/dev/null\n");
    fs::permissions(dir + "/browser.sh", fs::perms::owner_all);
    const auto scope = [&](const std::string& value) {
        EXPECT_EQ(RunCommand("curl -sf -X POST --cacert '" + dir + "/certs/ca.pem' '" + issuer + "/test/scope?value=" + value + "'"), 0);
    };
    const auto desktop = [&](const std::string& script) {
        RunDesktop(dir,
                   "env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir + "/config' XDG_STATE_HOME='" + dir +
                       "/state' SSL_CERT_FILE='" + dir + "/certs/ca.pem' LSAN_OPTIONS='suppressions=" QUILLET_TEST_DATA
                       "/app/qt_network.supp'",
                   QUILLET_BINARY, script);
    };

    scope("smtp");
    desktop(DesktopStep("signin", "--sign-in club.lst", "BROWSER=./browser.sh") + DesktopStep("narrow", "--bounces club.lst"));
    ASSERT_EQ(ReadFile(dir + "/signin.status"), "0\n") << ReadFile(dir + "/signin.err");
    EXPECT_EQ(ReadFile(dir + "/narrow.status"), "2\n");
    // Dovecot's words: IMAP's NO says less than POP3's challenge does.
    const std::string refused = ReadFile(dir + "/narrow.err");
    EXPECT_TRUE(std::regex_match(refused, std::regex("quillet: The mailbox " + server +
                                                     " did not accept the sign-in of sender \\((invalid_token|Authentication "
                                                     "failed\\.)\\): sign in again \\(Settings, or quillet --sign-in LISTFILE\\)\n")))
        << refused;
    EXPECT_EQ(MaildirMessages(mailbox), inbox);
    EXPECT_FALSE(fs::exists(dir + "/.local/share/quillet/do-not-send.txt"));
    EXPECT_FALSE(fs::exists(dir + "/state/quillet/mailboxes.json"));

    scope("smtp%20mailbox");
    desktop(DesktopStep("signin", "--sign-in club.lst", "BROWSER=./browser.sh") + DesktopStep("scan", "--bounces club.lst"));
    ASSERT_EQ(ReadFile(dir + "/signin.status"), "0\n") << ReadFile(dir + "/signin.err");
    EXPECT_EQ(ReadFile(dir + "/scan.status"), "0\n") << ReadFile(dir + "/scan.err");
    EXPECT_EQ(ReadFile(dir + "/scan.out"), "Messages read: 6. Bounces recognised: 2 hard, 0 soft. Unsubscribes: 0.\n"
                                           "Addresses added to the do-not-send list: 2. Not ours, left as they were: 0. "
                                           "Other messages left alone: 4.\n" +
                                               taken + "\nRun " + journal + ": 2 hard, 0 soft.\n");
    const std::string list = ReadFile(dir + "/.local/share/quillet/do-not-send.txt");
    EXPECT_NE(list.find("nobody1@quillet.test\tbounce 5.1.1\t"), std::string::npos) << list;
    EXPECT_NE(list.find("Nobody2@Quillet.test\tbounce 5.1.1\t"), std::string::npos) << list;
    EXPECT_EQ(Messages(mailbox), ordinary);
    if (scheme == "imaps")
        EXPECT_EQ(Count(mailbox + "/.Quillet Processed"), 2u);
    // Signed in with the token, over TLS.
    const std::string login = (scheme == "imaps" ? "imap" : "pop3") + std::string("-login: Info: Login: user=<sender>, method=OAUTHBEARER");
    ASSERT_TRUE(Await([&] { return ReadFile(servers.Path() + "/dovecot.log").find(login) != std::string::npos; }));
    const std::string log = ReadFile(servers.Path() + "/dovecot.log");
    const std::size_t at = log.find(login);
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(", TLS"), std::string::npos) << log;
}

TEST_F(BounceChain, SignedInWithOAuthOverImap) { OAuthChain("imaps", "Messages moved to \"Quillet Processed\": 2."); }

TEST_F(BounceChain, SignedInWithOAuthOverPop3) { OAuthChain("pop3s", "Messages deleted: 2."); }

TEST_F(BounceChain, OverImapTheProcessedMessagesMoveAndNothingElseChanges)
{
    ImapChain({}, "Messages moved to \"Quillet Processed\": 3.");
}

TEST_F(BounceChain, OverImapWithoutMoveOrUidplusTheyAreCopiedAndLeft)
{
    ImapChain({"MOVE", "UIDPLUS"}, "Messages copied to \"Quillet Processed\" and left in the inbox, as the server moves none: 3.");
}

// Matched through the Message-ID the returned headers quote.
TEST_F(BounceChain, RealBouncesLandOnTheListAndTheNextRunSkipsThem) { Chain("Modern%20headers=1\n"); }

// Matched through the VERP address the notification came back to: the copies carry no Message-ID.
TEST_F(BounceChain, MatchedThroughVerpWithoutMessageIds) { Chain("VERP=1\n"); }

// With the specified defaults the copies carry no tag: matched by the recipient a run handed a
// copy and the From address the notification returns.
TEST_F(BounceChain, MatchedByRecipientAndFromWithoutTags) { Chain(""); }

} // namespace
