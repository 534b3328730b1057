// received_mail.h: reading back what the test SMTP server (tests/servers/smtp_server.py) stored,
// message n as NNNN.eml with its envelope in NNNN.json, through Python's email package
// (tests/servers/check_message.py). The server renames each file into place whole, the envelope
// last, so a message has arrived once its NNNN.json exists; names beginning with a dot are files
// still being written, never a delivery.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "support/await.h"
#include "support/test_files.h"
#include "support/child_server.h"

// Reads `messagePath` with check_message.py into `out`; empty on success, else the report.
inline std::string CheckMessage(const std::string& messagePath, const std::string& out)
{
    std::string report;
    int status = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/check_message.py' '" +
                                messagePath + "' '" + out + "' 2>&1",
                            &report);
    return status == 0 ? "" : "check_message: " + report;
}

// The server's folder, and the parts of the message last checked.
class CReceivedMail {
public:
    CReceivedMail(std::string folder, std::string scratch) : folder(std::move(folder)), scratch(std::move(scratch)) {}

    std::string Envelope(int n) const { return ReadFile(folder + "/" + Name(n) + ".json"); }
    // Whether message `n` is there, or arrives within kAwaitLimit: a relaying server stores it a
    // moment after its answer to the client.
    bool Arrived(int n) const
    {
        return Await([&] { return std::filesystem::exists(folder + "/" + Name(n) + ".json"); });
    }
    // Splits message `n` (from 1) into the parts Part() reads; empty on success, else the report.
    std::string Check(int n)
    {
        out = scratch + "/check-" + Name(n);
        return CheckMessage(folder + "/" + Name(n) + ".eml", out);
    }
    std::string Part(const std::string& file) const { return ReadFile(out + "/" + file); }

private:
    static std::string Name(int n)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%04d", n);
        return name;
    }

    std::string folder;
    std::string scratch;
    std::string out;
};

// 70000 bytes of every value: an attachment that needs many base64 lines.
inline std::string PhotoBytes()
{
    std::string photo;
    for (int i = 0; i < 70000; ++i)
        photo += static_cast<char>((i * 131 + i / 256) & 0xFF);
    return photo;
}

// What every copy of a personalized run with the photo and one voucher per recipient carries,
// once checked: the 8-bit text type, both attachments with their names, the subject and To.
inline void ExpectPersonalizedCopy(const CReceivedMail& received, const std::string& address, const std::string& code,
                                   const std::string& voucher, const std::string& photo)
{
    EXPECT_EQ(received.Part("text.type"), "text/plain; charset=iso-8859-1");
    EXPECT_EQ(received.Part("attachment-1"), photo);
    EXPECT_EQ(received.Part("attachment-1.name"), "photo.bin");
    EXPECT_EQ(received.Part("attachment-2"), voucher);
    EXPECT_EQ(received.Part("attachment-2.name"), code + ".txt");
    std::string headers = received.Part("headers");
    EXPECT_NE(headers.find("Subject: Caf\xc3\xa9 news\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("To: " + address + "\n"), std::string::npos) << headers;
}

// A table of `rows` recipients r00@x.test ... with the names N00 ...: a personalized run of many copies.
inline std::string ManyMembers(int rows)
{
    std::string table = "Delimiter=,\r\nEMAIL,NAME\r\n";
    for (int i = 0; i < rows; ++i) {
        char row[40];
        std::snprintf(row, sizeof row, "r%02d@x.test,N%02d\r\n", i, i);
        table += row;
    }
    return table;
}

// Copies 1 to `count` as stored by the server, each a text beginning "Dear NAME,": every recipient of
// ManyMembers got one copy, with its own name in it, and none got two.
inline void ExpectEveryMemberOnce(CReceivedMail& received, int count, const std::function<bool(int)>& arrived)
{
    std::set<std::string> seen;
    for (int n = 1; n <= count; ++n) {
        ASSERT_TRUE(arrived(n)) << "copy " << n << " never arrived";
        const std::string envelope = received.Envelope(n);
        const std::size_t at = envelope.find("\"to\": [\"r");
        ASSERT_NE(at, std::string::npos) << envelope;
        const std::string number = envelope.substr(at + 9, 2);
        EXPECT_TRUE(seen.insert(number).second) << "r" << number << " twice";
        ASSERT_EQ(received.Check(n), "");
        EXPECT_EQ(received.Part("text").rfind("Dear N" + number + ",\r\n", 0), 0u) << envelope;
    }
    EXPECT_EQ(static_cast<int>(seen.size()), count);
}

// How many copies each address of `domain` got, by the envelopes the server stored in `folder`.
inline std::map<std::string, int> DeliveriesPerAddress(const std::string& folder, const std::string& domain)
{
    std::map<std::string, int> count;
    std::string escaped;
    for (char c : domain)
        escaped += c == '.' ? std::string("\\.") : std::string(1, c);
    const std::regex address("\"([^\"@]+@" + escaped + ")\"");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.' || entry.path().extension() != ".json")
            continue;
        const std::string envelope = ReadFile(entry.path().string());
        const std::size_t at = envelope.find("\"to\"");
        if (at == std::string::npos) {
            ADD_FAILURE() << entry.path() << " is no envelope: \"" << envelope << "\"";
            continue;
        }
        const std::string to = envelope.substr(at);
        for (auto it = std::sregex_iterator(to.begin(), to.end(), address); it != std::sregex_iterator(); ++it)
            ++count[(*it)[1]];
    }
    return count;
}

