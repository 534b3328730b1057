// placeholder until the delivery loop lands
#include "transport/smtp_session.h"
int CSmtpSession::SendMessage(CMailMessage&, std::FILE*) { return 0; }
int CSmtpSession::PrepareMessage(CMailMessage&) { return 1; }
int CSmtpSession::Deliver(CMailMessage&, std::FILE*) { return 0; }
