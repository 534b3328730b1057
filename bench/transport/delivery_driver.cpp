// delivery_driver: one send run through the core against an SMTP server, timed, for the
// end-to-end throughput script (throughput.sh). Not a test.
//
//   delivery_driver HOST:PORT MODE RECIPIENTS [ATTACHMENT]
//
// MODE "personalized": a recipient table, one copy per recipient with its own To line and body
// fields. MODE "batch": a plain list, copies of 25 recipients. Prints one line:
//   mode=... recipients=N copies=C seconds=S copies_per_second=R bytes_per_copy=B
// where bytes_per_copy is the DATA section of one copy as sent (header block and text).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "message/mail_message.h"
#include "platform/user_interface.h"
#include "smtp/smtp_lanes.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT personalized|batch RECIPIENTS [ATTACHMENT]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const std::string mode = argv[2];
    const int recipients = std::atoi(argv[3]);
    const bool personalized = mode == "personalized";

    CMailMessage message;
    message.from = "Bench Sender <sender@bench.test>";
    message.subject = "Throughput run";
    message.body = personalized ? "Dear NAME,\r\n\r\n" : "Dear member,\r\n\r\n";
    for (int line = 0; line < 12; ++line)
        message.body += "This line of the newsletter is here to give the copy a realistic size. " +
                        std::to_string(line) + "\r\n";
    message.body += ".\r\nRegards\r\n";
    if (argc > 4)
        message.attachments.push_back(argv[4]);
    if (personalized)
        message.recipientTable.rows.push_back({"EMAIL", "NAME"});
    for (int i = 0; i < recipients; ++i) {
        std::string address = "user" + std::to_string(i) + "@sink.bench.test";
        message.recipientAddresses.push_back(address);
        message.recipientNames.push_back("User " + std::to_string(i));
        if (personalized)
            message.recipientTable.rows.push_back({address, "User " + std::to_string(i)});
    }

    CSilentUserInterface ui;
    CSmtpLanes session(ui);
    session.ParseServerSpec(server, 25);
    if (!session.Connect()) {
        std::fprintf(stderr, "connect: %s\n", session.GetErrorText().c_str());
        return 1;
    }
    std::FILE* log = std::tmpfile();
    auto start = std::chrono::steady_clock::now();
    int sent = session.SendMessage(message, log);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    session.Quit();
    if (!sent) {
        std::fprintf(stderr, "send: %s\n", session.GetErrorText().c_str());
        return 1;
    }
    const int copySize = personalized ? 1 : session.CopySize();
    const int copies = (recipients + copySize - 1) / copySize;
    std::printf("mode=%s recipients=%d copies=%d seconds=%.3f copies_per_second=%.0f bytes_per_copy=%zu\n",
                mode.c_str(), recipients, copies, seconds, copies / seconds,
                message.headerText.size() + message.body.size());
    std::fclose(log);
    return 0;
}
