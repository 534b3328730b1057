// run_rig.h: a send run over scripted connections on a clock the test moves, for the tests of
// sending limits and retries. Every wait of the run goes through the rig's hook, which moves the
// clock to the moment waited for at once: a day of limits runs in milliseconds.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "delivery/sending_limits.h"
#include "support/scripted_server.h"
#include "support/smtp_dialogue.h"
#include "support/transport_test_support.h"

// Local time is UTC; the clock stands where the test puts it, or runs with the system's (-1).
class CClockPlatform : public CFixedPlatform {
public:
    std::time_t Now() const override { return static_cast<std::time_t>(NowMilliseconds() / 1000); }
    std::int64_t NowMilliseconds() const override
    {
        const std::int64_t at = clock;
        return at >= 0 ? at : SystemPlatform().NowMilliseconds();
    }
    std::tm LocalTime(std::time_t when) const override
    {
        std::tm local{};
        gmtime_r(&when, &local);
        return local;
    }
    std::time_t FromLocalTime(std::tm local) const override { return timegm(&local); }
    std::string LocalTimeText(std::time_t when) const override
    {
        const std::tm local = LocalTime(when);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        return text;
    }

    std::atomic<std::int64_t> clock{-1};
};

// 2026-12-14 at hh:mm:ss UTC, in milliseconds.
inline std::int64_t At(int hour, int minute, int second = 0, int day = 14)
{
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&local)) * 1000;
}

// A server taking `connections` connections on one port, each opened as `opening` says (EHLO
// refused and HELO accepted unless told), then answered line by line by `policy` (shared by all; the default answer when it
// returns ""). Every command and end of data is noted with its reply: "MAIL 250", "RCPT r1@x.test
// 452", "DATA 354", "END 250"; a reply of "421" closes the connection after it is sent, and
// CScript::kHangUp closes it instead of a reply ("END x").
class CPolicyServer {
public:
    // `line`: a command line, or "END" for a DATA section; `count` how many such lines came before.
    using Policy = std::function<std::string(const std::string& line, int count)>;
    // A policy's answer that sends nothing: the reply never comes.
    static inline const std::string kSilent = "<silent>";

    CPolicyServer(int connections, Policy policy, const CScript& opening = Opening()) : policy(std::move(policy))
    {
        for (int i = 0; i < connections; ++i) {
            CScript script = opening;
            auto connection = std::make_shared<CConnection>();
            script.Serve([this, connection](const std::string& line) { return Answer(line, *connection); });
            servers.push_back(servers.empty() ? std::make_unique<CScriptedServer>(script)
                                              : std::make_unique<CScriptedServer>(script, *servers.front()));
        }
    }

    int Port() const { return servers.front()->Port(); }
    std::vector<std::string> Notes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return notes;
    }
    // How many connections sent a command after their opening.
    int Served()
    {
        std::lock_guard<std::mutex> guard(lock);
        return served;
    }
    int Count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(lock);
        return counts[line];
    }

private:
    struct CConnection {
        bool served = false;
        bool closing = false;
    };

    std::string Answer(const std::string& received, CConnection& connection)
    {
        if (!std::exchange(connection.served, true)) {
            std::lock_guard<std::mutex> guard(lock);
            ++served;
        }
        bool& closing = connection.closing;
        if (closing)
            return CScript::kHangUp;
        std::string line = received;
        if (line.find("\r\n.\r\n") != std::string::npos || line == ".\r\n")
            line = "END";
        else if (line.rfind("RCPT TO: <", 0) == 0)
            line = "RCPT " + line.substr(10, line.size() - 11);
        else if (line.rfind("MAIL", 0) == 0)
            line = "MAIL";
        int count;
        {
            std::lock_guard<std::mutex> guard(lock);
            count = counts[line]++;
        }
        std::string reply = policy ? policy(line, count) : std::string();
        if (reply == kSilent || reply == CScript::kHangUp) {
            std::lock_guard<std::mutex> guard(lock);
            notes.push_back(line + (reply == kSilent ? " -" : " x"));
            return reply == kSilent ? std::string() : reply;
        }
        if (reply.empty())
            reply = line == "DATA" ? "354 go" : line == "END" ? "250 queued" : "250 ok";
        closing = reply.rfind("421", 0) == 0;
        std::lock_guard<std::mutex> guard(lock);
        notes.push_back(line + " " + reply.substr(0, 3));
        return reply + "\r\n";
    }

    Policy policy;
    std::mutex lock;
    std::vector<std::string> notes;
    std::map<std::string, int> counts;
    int served = 0;
    std::vector<std::unique_ptr<CScriptedServer>> servers;
};

// Records the progress display's wait texts; `onWaiting` runs on each.
class CWaitingProgress : public CRecordingProgress {
public:
    void SetWaiting(const std::string& text) override
    {
        waiting.push_back(text);
        if (onWaiting)
            onWaiting(text);
    }
    std::vector<std::string> waiting;
    std::function<void(const std::string&)> onWaiting;
};

// Notes when each copy is handed over, by the run's clock.
class CHandOverRecord : public CRunRecord {
public:
    explicit CHandOverRecord(const CPlatform& platform) : platform(platform) {}
    bool CopyHanding(const CCopyJob& job, std::string&) override
    {
        handed.push_back({job.number, platform.NowMilliseconds()});
        return true;
    }
    bool CopyEnded(const CCopyJob&, std::string&) override { return true; }

    struct CHanded {
        int number;
        std::int64_t at;
    };
    std::vector<CHanded> handed;

private:
    const CPlatform& platform;
};

// One run from Connect to Quit over `connections` connections to `server`, every wait moving the
// clock (unless `realClock`) and noted as its length.
struct CClockRun {
    CSilentUserInterface ui;
    CClockPlatform platform;
    CWaitingProgress progress;
    CSmtpLanes session;
    CRunSettings run;
    CHandOverRecord handOvers{platform};
    std::vector<std::int64_t> waits;
    // Runs inside each wait before the clock moves; false ends it as Cancel would.
    std::function<bool()> duringWait;
    CLog log;
    int result = -1;

    explicit CClockRun(int port, std::int64_t start, bool realClock = false)
        : session(ui, platform, progress.Factory())
    {
        platform.clock = realClock ? -1 : start;
        session.ParseServerSpec("127.0.0.1:" + std::to_string(port), 25);
        session.SetLimits(PatientLimits());
        run.copySize = 1;
        run.record = &handOvers;
        if (!realClock)
            run.waitUntil = [this](std::int64_t until) {
                waits.push_back(until - platform.NowMilliseconds());
                if (duringWait && !duringWait())
                    return false;
                platform.clock = until;
                return true;
            };
    }

    void Deliver(int recipients)
    {
        ASSERT_EQ(session.Connect(run.connections), 1) << session.GetErrorText();
        CMailMessage m = MessageWithHeader("", recipients);
        result = session.SendMessage(m, log.File(), run);
        session.Quit();
    }
};
