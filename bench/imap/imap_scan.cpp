// imap_scan: what a bounce scan does with an IMAP mailbox, through the IMAP session: every new
// message read with BODY.PEEK[] in windows of UIDs, line by line through the delivery report
// parser; the reports moved to the folder after each window, the scan's memory saved around the
// move; a second run reads only what came since. Prints one line: "read N reports R moved M
// seconds S peak-kib K cpu C" (C: the scan's own processor seconds, user and system; the rest of
// the wall time is the server's).
//
//   imap_scan PORT USER PASSWORD MEMORYFILE [WINDOW]     (SSL_CERT_FILE names the test authority)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bounces/delivery_report.h"
#include "imap/imap_session.h"
#include "imap/mailbox_memory.h"

namespace {

class CReportSink : public CImapMessageSink {
public:
    void Begin(std::uint64_t) override { parser = CDeliveryReportParser(); }
    void Line(std::string_view line) override { parser.Feed(line); }
    void End(std::uint32_t uid) override
    {
        ++read;
        const CDeliveryReport report = parser.Finish();
        if (uid != 0 && report.Recognised())
            reports.push_back(uid);
    }
    CDeliveryReportParser parser;
    std::size_t read = 0;
    std::vector<std::uint32_t> reports;
};

int Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        return Fail("usage: imap_scan PORT USER PASSWORD MEMORYFILE [WINDOW]");
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t window = argc > 5 ? static_cast<std::uint32_t>(std::atoi(argv[5])) : 1000;
    CImapLogin login;
    login.host = "127.0.0.1";
    login.port = std::atoi(argv[1]);
    login.user = argv[2];
    login.secret = argv[3];
    CImapSession session;
    if (!session.Login(login))
        return Fail(session.Failure().text);
    CMailboxMemory memory;
    std::string failure;
    if (!memory.Load(argv[4], failure))
        return Fail(failure);
    const std::string name = CMailboxMemory::MailboxName("imaps", login.user, login.host, login.port);
    CImapFolderStatus status;
    if (!session.Select("INBOX", status))
        return Fail(session.Failure().text);
    CMailboxMark mark = memory.Mark(name, "INBOX", status.uidValidity);
    CReportSink sink;
    std::size_t reports = 0, moved = 0;
    std::uint32_t first = 0, end = 0;
    while (NextUidWindow(mark.lastUid, status.uidNext, window, first, end)) {
        sink.reports.clear();
        if (!session.Fetch(first, end, sink))
            return Fail(session.Failure().text);
        reports += sink.reports.size();
        if (!sink.reports.empty()) {
            mark.moving = sink.reports;
            memory.SetMark(name, "INBOX", mark);
            if (!memory.Save(failure))
                return Fail(failure);
            ImapMoveWay way = ImapMoveWay::Moved;
            if (!session.Move(sink.reports, "Quillet Processed", way))
                return Fail(session.Failure().text);
            moved += sink.reports.size();
            mark.moving.clear();
        }
        mark.lastUid = end;
        memory.SetMark(name, "INBOX", mark);
        if (!memory.Save(failure))
            return Fail(failure);
    }
    session.Logout();
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("read %zu reports %zu moved %zu seconds %.2f peak-kib %ld cpu %.2f\n", sink.read, reports, moved, seconds,
                usage.ru_maxrss, cpu);
    return 0;
}
