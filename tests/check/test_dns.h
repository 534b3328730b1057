// test_dns.h: the DNS the check's tests ask: a real unbound (tests/servers/local_dns.py) on a
// private port, serving zones of the tests' own, with DKIM keys made by openssl as users make them.
//
//   good.test        SPF through an include (its record split into two strings), DMARC p=reject,
//                    an RSA key at rsa._domainkey and an Ed25519 key at ed._domainkey, an MX
//   mail.good.test   an SPF record, no DMARC of its own: its organizational domain's applies
//   otherkey.test    SPF and DMARC right, but rsa._domainkey publishes another key
//   eleven.test      SPF needing 11 lookups through two levels of include
//   broken.test, dup.test, long.test   an SPF record that cannot be read, two, one of 700 bytes
//   nodmarc.test     SPF, but DMARC neither for it nor its organizational domain
//   nullmx.test (null MX), implicit.test (an address, no MX), nomail.test (neither),
//   cname.test (MX through two CNAMEs), loop1.test (a CNAME loop), gmail.com and
//   xn--bcher-kva.test (bücher.test) with an MX
//   slow.test        queries dropped: a time-out; refused.test: REFUSED
//   Any other name does not exist.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

class CTestDns {
public:
    CTestDns()
    {
        keys = folder.Path() + "/keys";
        std::filesystem::create_directories(keys);
        const std::string rsa = MakeKey("rsa.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        const std::string ed = MakeKey("ed.pem", "-algorithm ed25519");
        const std::string other = MakeKey("other.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        // RFC 8463: an Ed25519 record holds the bare 32 bytes, the end of the DER form.
        const std::string edRaw = Output("openssl pkey -in " + keys + "/ed.pem -pubout -outform DER | tail -c 32 | base64 -w0");
        std::string long700 = "v=spf1";
        for (int i = 0; i < 40; ++i)
            long700 += " ip4:198.51.100." + std::to_string(i);
        long700 += " -all";
        const std::string zone =
            Data("good.test. TXT \"v=spf1 \" \"include:_spf.good.test -all\"") +
            Data("_spf.good.test. TXT \"v=spf1 ip4:192.0.2.0/24 -all\"") +
            Data("_dmarc.good.test. TXT \"v=DMARC1; p=reject; rua=mailto:dmarc@good.test\"") +
            Data("rsa._domainkey.good.test. TXT " + Strings("v=DKIM1; k=rsa; p=" + rsa)) +
            Data("ed._domainkey.good.test. TXT " + Strings("v=DKIM1; k=ed25519; p=" + edRaw)) +
            Data("good.test. MX 10 mx.good.test.") + Data("mx.good.test. A 192.0.2.25") +
            Data("mail.good.test. TXT \"v=spf1 mx -all\"") + Data("mail.good.test. MX 10 mx.good.test.") +
            Data("otherkey.test. TXT \"v=spf1 -all\"") + Data("_dmarc.otherkey.test. TXT \"v=DMARC1; p=none\"") +
            Data("rsa._domainkey.otherkey.test. TXT " + Strings("v=DKIM1; k=rsa; p=" + other)) +
            Data("eleven.test. TXT \"v=spf1 include:a.eleven.test include:b.eleven.test -all\"") +
            Data("a.eleven.test. TXT \"v=spf1 a mx ptr exists:x.eleven.test -all\"") +
            Data("b.eleven.test. TXT \"v=spf1 a:x.test a:y.test mx:z.test include:c.eleven.test -all\"") +
            Data("c.eleven.test. TXT \"v=spf1 a -all\"") + Data("_dmarc.eleven.test. TXT \"v=DMARC1; p=none\"") +
            Data("broken.test. TXT \"v=spf1 ip4:300.1.1.1 -all\"") +
            Data("dup.test. TXT \"v=spf1 -all\"") + Data("dup.test. TXT \"v=spf1 ~all\"") +
            Data("long.test. TXT " + Strings(long700)) + Data("_dmarc.long.test. TXT \"v=DMARC1; p=none\"") +
            Data("nodmarc.test. TXT \"v=spf1 mx -all\"") + Data("sub.nodmarc.test. TXT \"v=spf1 -all\"") +
            Data("nullmx.test. MX 0 .") + Data("implicit.test. A 192.0.2.7") +
            Data("nomail.test. TXT \"nothing here\"") +
            Data("cname.test. CNAME c2.test.") + Data("c2.test. CNAME good.test.") +
            Data("loop1.test. CNAME loop2.test.") + Data("loop2.test. CNAME loop1.test.") +
            Data("gmail.com. MX 5 gmail-smtp-in.l.google.com.") + Data("xn--bcher-kva.test. MX 10 mx.good.test.") +
            "  local-zone: \"slow.test.\" deny\n  local-zone: \"refused.test.\" refuse\n";
        WriteFile(folder.Path() + "/zone.conf", zone);
        server = std::make_unique<CChildServer>(
            "local_dns.py", std::vector<std::string>{"--folder", folder.Path() + "/unbound", "--zone", folder.Path() + "/zone.conf"});
    }

    bool Started() const { return server->Port() != 0; }
    std::string Failure() const { return server->Failure(); }
    // What QUILLET_DNS takes.
    std::string Server() const { return "127.0.0.1@" + std::to_string(server->Port()); }
    std::string Key(const std::string& name) const { return keys + "/" + name; }

private:
    static std::string Output(const std::string& command)
    {
        std::string out;
        EXPECT_EQ(RunCommand(command, &out), 0) << command;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    // A private key file (mode 600) and its public half in base64, as a DKIM record's p=.
    std::string MakeKey(const std::string& name, const std::string& options)
    {
        const std::string path = keys + "/" + name;
        Output("openssl genpkey " + options + " -out " + path + " 2>/dev/null && chmod 600 " + path);
        return Output("openssl pkey -in " + path + " -pubout -outform DER | base64 -w0");
    }
    static std::string Data(const std::string& record) { return "  local-data: '" + record + "'\n"; }
    // A TXT value as strings of at most 255 bytes, the way long records are published.
    static std::string Strings(const std::string& text)
    {
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += 255)
            out += (at ? " \"" : "\"") + text.substr(at, 255) + "\"";
        return out;
    }

    CScratchFolder folder;
    std::string keys;
    std::unique_ptr<CChildServer> server;
};
