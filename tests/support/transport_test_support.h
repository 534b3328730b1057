// transport_test_support.h: a fixed platform, short socket limits and a recording progress
// display for the session tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/user_interface.h"
#include "storage/settings_store.h"
#include "delivery/progress.h"
#include "smtp/smtp_lanes.h"

using namespace std::chrono_literals;

class CFixedPlatform : public CPlatform {
public:
    std::time_t Now() const override { return 1700000000; }
    std::string LocalHostName() const override { return hostName; }
    std::string TempFolder() const override { return tempFolder; }
    std::vector<std::string> MimeTypeFiles() const override { return mimeTypeFiles; }
    std::string LocalDateText(std::time_t) const override { return "11/14/23"; }
    std::string LocalTimeText(std::time_t) const override { return "22:13:20"; }

    std::string hostName = "client.test";
    std::string tempFolder = "/tmp";
    std::vector<std::string> mimeTypeFiles;
};

inline CTransportLimits ShortLimits()
{
    CTransportLimits limits;
    limits.connectWait = 2s;
    limits.replyWait = 2s;
    limits.dataEndWait = 2s;
    limits.sendWait = 2s;
    limits.slice = 10ms;
    return limits;
}

// For every wait that is meant to end with an answer. A real server (Postfix, Dovecot, aiosmtpd)
// may take seconds on a busy machine (Postfix syncs each message to its queue before it answers
// the end of data), and even the scripted server's thread may wait its turn for a while; only a
// wait that is meant to run out is short.
inline CTransportLimits PatientLimits()
{
    CTransportLimits limits;
    limits.connectWait = limits.replyWait = limits.dataEndWait = limits.sendWait = 60s;
    return limits;
}

// Records every value; sets the cancel flag (as the dialog's Cancel does) on the given call.
class CRecordingProgress : public CProgress {
public:
    void SetProgress(std::uint64_t value) override
    {
        values.push_back(value);
        if (cancelAfter && values.size() == cancelAfter) {
            *cancelFlag = 1;
            *ownerSlot = nullptr;
        }
    }
    void Close() override { ++closed; }

    CProgressFactory Factory()
    {
        return [this](CProgress** slot, std::uint64_t t, int* flag, int id) -> CProgress* {
            ownerSlot = slot;
            total = t;
            cancelFlag = flag;
            textId = id;
            ++created;
            return this;
        };
    }

    std::vector<std::uint64_t> values;
    std::size_t cancelAfter = 0;
    std::uint64_t total = 0;
    int textId = 0;
    int created = 0;
    int closed = 0;
    int* cancelFlag = nullptr;
    CProgress** ownerSlot = nullptr;
};

// A session aimed at a loopback port with short waits, on its own loop or the one given, and
// the settings of the runs it sends.
struct CSessionRig {
    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CFixedPlatform platform;
    CRecordingProgress progress;
    CSmtpLanes session;
    CRunSettings run;   // a copy size of 0 stands for the server setting's

    explicit CSessionRig(int port, const std::string& host = "127.0.0.1", CPollLoop* loop = nullptr)
        : session(ui, platform, progress.Factory(), loop)
    {
        session.ParseServerSpec(host + ":" + std::to_string(port), 25);
        session.SetLimits(ShortLimits());
        run.copySize = 0;
    }

    CRunSettings Run() const
    {
        CRunSettings settings = run;
        if (settings.copySize == 0)
            settings.copySize = session.CopySize();
        return settings;
    }
    int Connect() { return session.Connect(run.connections); }
    int Send(CMailMessage& message, std::FILE* log) { return session.SendMessage(message, log, Run()); }
    int Deliver(CMailMessage& message, std::FILE* log) { return session.Deliver(message, log, Run()); }
};

// A log file in memory.
class CLog {
public:
    CLog() : file(open_memstream(&buffer, &size)) {}
    ~CLog()
    {
        if (file)
            std::fclose(file);
        std::free(buffer);
    }
    std::FILE* File() { return file; }
    std::string Text()
    {
        std::fflush(file);
        return std::string(buffer, size);
    }

private:
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file;
};
