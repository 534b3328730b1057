// localmail/mapi_delivery.h: a send run over the local mail system (Simple MAPI, mapi_mailer.h):
// the same run as over SMTP (copies, pauses, progress, Cancel, the log), each copy one
// submission to the mail system.
//
// The carrier owns its mailer: Quit logs it off and lets it go, and so does the destructor of a
// carrier that was never quit. SendMessage clears an earlier run's failure first, since no
// connection step precedes this path to do so.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/user_interface.h"
#include "delivery/carrier.h"
#include "net/poll_loop.h"
#include "delivery/progress.h"

class CMapiMailer;

class CMailSystemCarrier : public CCarrier {
public:
    // `mailer` is loaded, never null (and, as the caller chooses, logged on); the rest as for an
    // SMTP session.
    CMailSystemCarrier(std::unique_ptr<CMapiMailer> mailer, CUserInterface& ui,
                       const CPlatform& platform = SystemPlatform(), CProgressFactory progress = {});
    ~CMailSystemCarrier() override;
    CMailSystemCarrier(const CMailSystemCarrier&) = delete;
    CMailSystemCarrier& operator=(const CMailSystemCarrier&) = delete;

    int SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings) override;
    // Logs the mailer off and lets it go; 1.
    int Quit() override;
    const CFailure& Failure() const override { return failure; }
    const std::string& GetErrorText() const { return errorText; }
    // Null once quit.
    CMapiMailer* Mailer() const { return mailer.get(); }

private:
    std::unique_ptr<CMapiMailer> mailer;
    CUserInterface& ui;
    const CPlatform& platform;
    CProgressFactory progressFactory;
    CPollLoop loop;   // pauses run here, so the window's events keep running
    std::string errorText;
    CFailure failure;
};
