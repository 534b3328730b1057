// delivery/carrier.h: what carries a send run's copies away. Where the run is put together
// (app/) it picks one: an SMTP session (smtp_session.h) or the local mail system
// (mapi_delivery.h). A preview folder (preview_folder.h) is a destination the caller runs itself.
//
// SendMessage builds the message's header block (PrepareMessage) and delivers every copy as the
// run's settings say; Quit ends the carrier's side of the run (QUIT, or logging off the mail
// system). Both return 1 on success; Failure() keeps the last failure, its text as shown.
#pragma once

#include <cstdio>

#include "message/mail_message.h"
#include "delivery/delivery_run.h"
#include "net/failure.h"

class CCarrier {
public:
    virtual ~CCarrier() = default;
    virtual int SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings) = 0;
    virtual int Quit() = 0;
    virtual const CFailure& Failure() const = 0;
};
