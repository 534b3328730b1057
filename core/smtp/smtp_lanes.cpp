#include "smtp/smtp_lanes.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"
#include "recipients/recipients.h"
#include "storage/settings_store.h"

CSmtpLanes::CSmtpLanes(CUserInterface& ui, const CPlatform& platform, CProgressFactory progress, CPollLoop* loop)
    : ui(ui), platform(platform), progressFactory(std::move(progress)), first(ui, platform, loop)
{
}

CSmtpLanes::~CSmtpLanes()
{
    if (first.Connected() || !others.empty())
        Quit();
}

void CSmtpLanes::ParseServerSpec(const std::string& setting, int port)
{
    first.ParseServerSpec(setting, port);
    serverSpec = setting;
    defaultPort = port;
    specSet = true;
}

void CSmtpLanes::SetCredentials(std::string user, std::string password)
{
    userName = user;
    secret = password;
    first.SetCredentials(std::move(user), std::move(password));
}

void CSmtpLanes::SetSignIn(int value)
{
    signIn = value;
    first.SetSignIn(value);
}

void CSmtpLanes::SetLimits(const CTransportLimits& limits)
{
    first.SetLimits(limits);
    for (auto& other : others)
        other->SetLimits(limits);
}

CRunSettings CSmtpLanes::RunDefaults() const
{
    CRunSettings settings;
    settings.copySize = first.CopySize();
    return settings;
}

std::unique_ptr<CSmtpSession> CSmtpLanes::NewSession()
{
    auto session = std::make_unique<CSmtpSession>(ui, platform, &first.Loop());
    if (specSet)
        session->ParseServerSpec(serverSpec, defaultPort);
    session->SetCredentials(userName, secret);
    session->SetSignIn(signIn);
    session->SetSideBySide(true);
    session->SetLimits(first.Channel().Limits());
    return session;
}

void CSmtpLanes::StartOthers(int connections)
{
    const int wanted = std::clamp(connections, 1, kMaxConnections) - 1;
    // One that failed beside a first connection that was refused too gets another try with it.
    for (auto& other : others)
        if (!other->Connected() && other->Resting())
            other->BeginConnect();
    while (static_cast<int>(others.size()) < wanted) {
        others.push_back(NewSession());
        others.back()->BeginConnect();
    }
}

void CSmtpLanes::DropOthers()
{
    for (auto& other : others)
        other->Drop();
    others.clear();
}

int CSmtpLanes::Connect(int connections, const std::function<bool()>& cancelled)
{
    first.SetSideBySide(connections > 1);
    if (first.Resting())
        first.BeginConnect();
    // The run's other connections open alongside this one, not one round of dialogue after it.
    if (connections > 1)
        StartOthers(connections);
    if (cancelled)
        first.Loop().RunUntil([&] { return first.Resting() || cancelled(); });
    if (cancelled && !first.Resting() && cancelled()) {
        // A server that never greets is not waited for a moment longer, nor are the others.
        DropOthers();
        first.GiveUp(CFailure::Final(LoadText(kTextTransmissionCanceled)));
        return 0;
    }
    const int connected = first.AwaitOpen();
    // A run that cannot start keeps no connection open, and waits for none still opening.
    if (!connected)
        Quit();
    return connected;
}

int CSmtpLanes::SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings)
{
    if (!first.Connected()) {
        first.SetFailure(CFailure::Final("Must be connected"));
        return 0;
    }
    if (!PrepareMessage(message, platform))
        return 0;
    return Deliver(message, logFile, settings) ? 1 : 0;
}

int CSmtpLanes::Deliver(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings)
{
    first.AwaitOpen();   // a connect dialogue under way ends first
    if (const std::string line = first.ConnectionLogLine(); logFile && !line.empty())
        std::fwrite(line.data(), 1, line.size(), logFile);
    CRunSettings run = settings;
    if (!run.loop)
        run.loop = &first.Loop();
    if (first.Connected()) {
        StartOthers(run.connections);
        AwaitOthers();
    }
    std::string fromEntry = message.from, fromAddress;
    ParseAddress(fromEntry, fromAddress);
    if (!message.envelopeSender.empty())
        fromAddress = message.envelopeSender;   // VERP: the bounce names the copy
    first.SetEnvelopeSender(fromAddress);
    std::vector<CLane*> lanes{&first};
    for (auto& other : others) {
        if (other->Connected() || !other->Resting()) {
            other->SetEnvelopeSender(fromAddress);
            lanes.push_back(other.get());
        }
    }
    std::string errorText;
    CDeliveryRun delivery(message, std::move(run), errorText, logFile, ui, platform, progressFactory);
    const int result = delivery.Run(lanes, [this] { return first.Loop().RunSlice(); });
    // The session's own failure stands when it came last.
    if (first.GetErrorText() != errorText)
        first.SetFailure(delivery.Failure());
    return result;
}

int CSmtpLanes::Quit()
{
    // The others say QUIT alongside the first, and their answers count for nothing; one still
    // opening is not waited for.
    for (auto& other : others) {
        if (other->Connected() && other->Resting())
            other->BeginQuit();
        else
            other->Drop();
    }
    const int result = first.Quit();
    AwaitOthers();
    DropOthers();
    return result;
}

void CSmtpLanes::AwaitOthers()
{
    first.Loop().RunUntil([this] {
        return std::all_of(others.begin(), others.end(), [](const auto& other) { return other->Resting(); });
    });
}
