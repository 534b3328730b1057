// smtp/smtp_lanes.h: a send run over SMTP: the run's connections to one server, and the run
// carried over them.
//
// Connect opens the first connection and, for a run over several (1 to kMaxConnections), the
// others alongside it, each connecting and authenticating as the first does (smtp_session.h).
// The first one decides: when it cannot be opened, the others are dropped at once and Connect
// fails with its reason. SendMessage builds the header block (PrepareMessage) and delivers every
// copy as a CDeliveryRun (delivery_run.h) whose lanes are the sessions, each carrying one copy at
// a time (run_lanes.h), over those that opened. Quit says QUIT on every open connection alongside the first one's and drops any
// still opening; only the first one's answer counts.
//
// The settings (server, login, limits) are the first connection's, and the others' copies of
// them. Failure() is the first connection's last failure, or how the run over them ended.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery/carrier.h"
#include "delivery/delivery_run.h"
#include "delivery/progress.h"
#include "smtp/smtp_session.h"

class CSmtpLanes : public CCarrier {
public:
    // As CSmtpSession's; `progress` makes a run's progress display (none: the run shows none).
    explicit CSmtpLanes(CUserInterface& ui, const CPlatform& platform = SystemPlatform(), CProgressFactory progress = {},
                        CPollLoop* loop = nullptr);
    CSmtpLanes(const CSmtpLanes&) = delete;
    CSmtpLanes& operator=(const CSmtpLanes&) = delete;
    ~CSmtpLanes() override;

    // The settings of every connection (smtp_session.h).
    void ParseServerSpec(const std::string& setting, int defaultPort);
    void SetCredentials(std::string user, std::string secret);
    void SetSignIn(int value);
    void SetLimits(const CTransportLimits& limits);

    // The first connection, which Connect's result and the opening's progress are about.
    CSmtpSession& First() { return first; }
    const CSmtpSession& First() const { return first; }
    int SignIn() const { return first.SignIn(); }
    const std::string& TokenStatus() const { return first.TokenStatus(); }
    const std::string& Host() const { return first.Host(); }
    int Port() const { return first.Port(); }
    int CopySize() const { return first.CopySize(); }
    SmtpState State() const { return first.State(); }
    bool Resting() const { return first.Resting(); }
    bool SecureConnectionFailed() const { return first.SecureConnectionFailed(); }
    CPollLoop& Loop() { return first.Loop(); }
    // A run's settings as the server setting makes them, the rest at their defaults.
    CRunSettings RunDefaults() const;

    // Opens the first connection, and with `connections` above 1 starts the others alongside.
    // `cancelled`, when given, is asked between the slices of the wait: once it says so, every
    // connection is dropped as it stands and Connect fails with the Cancel text.
    int Connect(int connections = 1, const std::function<bool()>& cancelled = {});
    // Builds the header block and delivers every copy over the connections.
    int SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings) override;
    int SendMessage(CMailMessage& message, std::FILE* logFile) { return SendMessage(message, logFile, RunDefaults()); }
    // SendMessage without the header block, for a message that has it already.
    int Deliver(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings);
    int Deliver(CMailMessage& message, std::FILE* logFile) { return Deliver(message, logFile, RunDefaults()); }
    int Quit() override;
    const CFailure& Failure() const override { return first.Failure(); }
    std::string GetErrorText() const { return first.GetErrorText(); }

private:
    // Starts connecting the others that are missing or failed, up to `connections` in all,
    // without waiting.
    void StartOthers(int connections);
    // Lets every other connection's opening end: a server that takes fewer connections than
    // asked for gets as many as it takes.
    void AwaitOthers();
    void DropOthers();
    std::unique_ptr<CSmtpSession> NewSession();

    CUserInterface& ui;
    const CPlatform& platform;
    CProgressFactory progressFactory;
    CSmtpSession first;
    std::vector<std::unique_ptr<CSmtpSession>> others;
    // What the others are set up with.
    std::string serverSpec;
    int defaultPort = 25;
    bool specSet = false;
    std::string userName, secret;
    int signIn = 0;
};
