// Writing a journal (journal.h): lines through a shared mapping of the file's end, a thread that
// syncs them, the lock held while a run writes, and each copy's outcome as a line.
#include "delivery/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "delivery/journal_lines.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// The journal's window (the part of the file mapped, where lines go) and the steps its room is
// taken in: the first, and the largest, at which taking room stops doubling.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kWindow = 1024 * 1024;
constexpr std::size_t kFirstStep = 16 * 1024;
constexpr std::size_t kLargestStep = 4 * 1024 * 1024;

// Where the last whole line ends. After a crash the lines may be followed by one cut short and by
// the zeros of the room taken ahead; no line holds a zero byte. Read from the end, in chunks, so
// a long journal is not read whole.
std::size_t LinesEnd(int fd, int& error)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = errno;
        return 0;
    }
    std::vector<char> chunk(64 * 1024);
    bool zeros = true;
    std::size_t end = static_cast<std::size_t>(status.st_size);
    while (end > 0) {
        const std::size_t start = end > chunk.size() ? end - chunk.size() : 0;
        std::size_t got = 0;
        while (got < end - start) {
            const ssize_t n = ::pread(fd, chunk.data() + got, end - start - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                return 0;
            }
            got += static_cast<std::size_t>(n);
        }
        for (std::size_t i = end - start; i > 0; --i) {
            if (zeros && chunk[i - 1] == '\0')
                continue;
            zeros = false;
            if (chunk[i - 1] == '\n')
                return start + i;
        }
        end = start;
    }
    return 0;
}

// Data went out for the copy, or a server accepted one of its recipients.
bool MayHaveReached(const CCopyOutcome& outcome)
{
    if (outcome.end == CCopyOutcome::End::Delivered || outcome.end == CCopyOutcome::End::Abandoned ||
        !outcome.data.Empty())
        return true;
    return std::any_of(outcome.recipients.begin(), outcome.recipients.end(),
                       [](const COutcome& recipient) { return recipient.accepted; });
}

// An outcome as the journal stores it: the server's reply as it came. A destination that gives
// none (the local mail system) is stored in the form of a reply of its class, as journals always
// held it: a resume reads a recipient's outcome from the reply's code.
void AppendReply(std::string& out, const COutcome& outcome)
{
    if (outcome.code != 0 || outcome.temporary || outcome.Empty()) {
        AppendJson(out, outcome.text);
        return;
    }
    std::string reply = outcome.accepted ? "250 " : "550 ";
    AppendJson(out, reply.append(outcome.text));
}

// The journal's first line: its run's header, started at `started`.
std::string HeaderLine(const CJournalHeader& header, const std::string& started)
{
    // The keys in name order, as the first versions wrote them.
    std::string first = "{\"copySize\":" + std::to_string(header.copySize);
    if (!header.from.empty()) {
        first += ",\"from\":";
        AppendJson(first, header.from);
    }
    first += ",\"journal\":" + std::to_string(kJournalVersion) + ",\"list\":";
    AppendJson(first, header.listPath);
    first += ",\"message\":";
    AppendJson(first, header.messageName);
    first += ",\"program\":\"quillet\",\"recipients\":";
    AppendJson(first, header.recipients);
    if (!header.recipientsFile.empty()) {
        first += ",\"recipientsFile\":";
        AppendJson(first, header.recipientsFile);
    }
    if (!header.server.empty()) {
        first += ",\"server\":";
        AppendJson(first, header.server);
    }
    first += ",\"sources\":[";
    for (std::size_t i = 0; i < header.sources.size(); ++i) {
        first += i ? ",{\"file\":" : "{\"file\":";
        AppendJson(first, header.sources[i].path);
        first += ",\"sha256\":";
        AppendJson(first, header.sources[i].sha256);
        first += '}';
    }
    first += "],\"started\":";
    AppendJson(first, started);
    first += "}\n";
    return first;
}

}  // namespace

CJournal::~CJournal() { Close(); }

void CJournal::Close()
{
    StopSyncing();
    Unmap();
    // Closing the last descriptor of the file drops the lock.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string CJournal::Now() const
{
    const std::time_t now = platform.Now();
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

bool CJournal::OpenLocked(const std::string& journal, std::string& failure)
{
    path = journal;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        failure = FileErrorText(errno, path);
        return false;
    }
    // Taken before the file is touched: a run still writing it keeps what it wrote. A lock file
    // that older versions left beside it says nothing.
    const int error = TakeLock(fd, LOCK_EX);
    if (error != 0) {
        failure = error == EWOULDBLOCK ? FillText(kTextJournalLocked, path, Locker(fd))
                                       : FillText(kTextJournalNotWritten, path, std::strerror(error));
        Close();
        return false;
    }
    return true;
}

bool CJournal::Create(const std::string& folder, const CJournalHeader& header, std::string& failure)
{
    const int madeError = folder.empty() ? ENOENT : MakeFolders(folder);
    if (madeError != 0) {
        failure = FillText(kTextJournalNotWritten, folder.empty() ? std::string("$HOME") : folder,
                           std::strerror(madeError));
        return false;
    }
    const std::string started = Now();
    std::string stamp;
    for (char c : started)
        if (c != '-' && c != ':')
            stamp += c;
    stamp += "-" + std::to_string(getpid());
    // Two runs of one process within a second get names of their own.
    for (int n = 0; fd < 0 && n < 1000; ++n) {
        path = folder + "/" + stamp + (n ? "-" + std::to_string(n) : std::string()) + ".journal";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
        return false;
    }
    if (const int error = TakeLock(fd, LOCK_EX)) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        Close();
        return false;
    }
    StartSyncing();
    return Write(HeaderLine(header, started), failure);
}

bool CJournal::Open(const std::string& journal, CJournalContent& content, std::string& failure)
{
    content = CJournalContent();
    if (!OpenLocked(journal, failure))
        return false;
    if (!ReadJournalLines(fd, path, content, failure)) {
        Close();
        return false;
    }
    return true;
}

bool CJournal::Resume(const std::string& journal, std::string& failure)
{
    if (fd < 0 || journal != path) {
        Close();
        if (!OpenLocked(journal, failure))
            return false;
    }
    // Lines go on after the last whole one; what a crash left after it (a line cut short, the
    // room taken ahead) goes, and room is taken again as lines come.
    int error = 0;
    length = LinesEnd(fd, error);
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(length)) != 0)
        error = errno;
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    allocated = length;
    StartSyncing();
    std::string resumed = "{\"resumed\":";
    AppendJson(resumed, Now());
    resumed += "}\n";
    return Write(resumed, failure);
}

bool CJournal::Write(const std::string& line, std::string& failure)
{
    const int error = fd < 0 ? EBADF : syncError.load();
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    // One byte more than the line is always free: a line a crash cuts short is followed by a zero.
    const std::size_t needed = length + line.size() + 1;
    if (needed > allocated && !Reserve(needed, failure))
        return false;
    if ((!window || needed > windowStart + windowSize) && !Map(needed, failure))
        return false;
    std::memcpy(window + (length - windowStart), line.data(), line.size());
    length += line.size();
    unsynced = true;
    return true;
}

bool CJournal::Reserve(std::size_t needed, std::string& failure)
{
    // The file grows in steps taken ahead of the lines, doubling up to a bound: taking the room
    // is where a full disk shows, before the copy that would not fit.
    std::size_t size = allocated + std::clamp(allocated, kFirstStep, kLargestStep);
    size = (std::max(size, needed) + kPage - 1) / kPage * kPage;
    const int error = ::posix_fallocate(fd, static_cast<off_t>(allocated), static_cast<off_t>(size - allocated));
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    allocated = size;
    return true;
}

bool CJournal::Map(std::size_t needed, std::string& failure)
{
    // A line is a copy into memory the kernel shares with the file: written when it is copied,
    // without a system call. Only the file's end is mapped, in a window that moves on as lines
    // fill it, so a long run's journal never piles up in the run's memory. The window may reach
    // past the file's end; no line goes beyond the room taken.
    const std::size_t start = length / kPage * kPage;
    const std::size_t size = std::max(kWindow, (needed - start + kPage - 1) / kPage * kPage);
    void* moved = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    if (moved == MAP_FAILED) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
        return false;
    }
    // The old window's lines stay in the page cache as they were: reaching the disk is the
    // syncer's fdatasync, which covers the whole file, mapped or not.
    Unmap();
    window = static_cast<char*>(moved);
    windowStart = start;
    windowSize = size;
    return true;
}

void CJournal::Unmap()
{
    if (window)
        ::munmap(window, windowSize);
    window = nullptr;
    windowStart = windowSize = 0;
}

void CJournal::StartSyncing()
{
    // Lines reach the disk within a second of being written, however quiet the run is, and the
    // run itself never waits for the disk.
    syncer = std::thread([this] {
        std::unique_lock<std::mutex> guard(syncLock);
        while (!syncStop.wait_for(guard, std::chrono::seconds(1), [this] { return stopSyncing; })) {
            if (unsynced.exchange(false) && ::fdatasync(fd) != 0 && syncError.load() == 0)
                syncError = errno;
        }
    });
}

void CJournal::StopSyncing()
{
    if (!syncer.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(syncLock);
        stopSyncing = true;
    }
    syncStop.notify_all();
    syncer.join();
}

bool CJournal::CopyHanding(const CCopyJob& job, std::string& failure)
{
    const std::int64_t at = platform.NowMilliseconds();
    line.assign("{\"copy\":");
    AppendNumber(line, job.number);
    line.append(",\"state\":\"handing\",\"at\":");
    AppendNumber(line, at);
    line.append(",\"rcpt\":");
    AppendNumber(line, static_cast<std::int64_t>(job.envelope.size()));
    line.append("}\n");
    if (!Write(line, failure))
        return false;
    // Counting skips journals by their modification time, which a write through the mapping may
    // leave behind (tmpfs never moves it, other file systems at the first write after a sync): it
    // is kept within kTouchEvery of the last hand-over, by the journal's own clock.
    if (at < touched || at >= touched + kTouchEvery)
        Touch(at);
    return true;
}

void CJournal::Touch(std::int64_t at)
{
    touched = at;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000}};
    // A time that cannot be set leaves the journal read anyway, only later: nothing to fail for.
    ::futimens(fd, times);
}

bool CJournal::CopyEnded(const CCopyJob& job, std::string& failure)
{
    const CCopyOutcome& outcome = job.outcome;
    if (MayHaveReached(outcome))
        ++handed;
    CJournalCopy::State state = CJournalCopy::State::Delivered;
    switch (outcome.end) {
    case CCopyOutcome::End::Delivered: state = CJournalCopy::State::Delivered; break;
    case CCopyOutcome::End::Discarded: state = CJournalCopy::State::Discarded; break;
    case CCopyOutcome::End::Failed: state = CJournalCopy::State::Failed; break;
    case CCopyOutcome::End::Abandoned: state = CJournalCopy::State::Abandoned; break;
    }
    line.assign("{\"copy\":").append(std::to_string(job.number)).append(",\"state\":\"");
    line.append(StateName(state)).append("\",\"recipients\":[");
    // The run's own recipients start each group of the envelope; a personalized copy's Cc and
    // Bcc addresses follow its recipient.
    std::size_t recipient = job.copy.first;
    bool groupStart = true;
    static const COutcome kNoReply;
    for (std::size_t i = 0; i < job.envelope.size(); ++i) {
        const COutcome& reply = i < outcome.recipients.size() ? outcome.recipients[i] : kNoReply;
        line += i ? ",[" : "[";
        AppendJson(line, job.envelope[i]);
        line += ',';
        AppendReply(line, reply);
        line += ']';
        if (groupStart && job.attempt > 0) {
            // A retry settles what an earlier attempt left: a recipient it delivers to is no longer
            // refused, and one refused again is listed once.
            const auto listed = std::find(refused.begin(), refused.end(), recipient);
            if (listed != refused.end())
                refused.erase(listed);
        }
        if (groupStart && !reply.Empty() && !reply.accepted)
            refused.push_back(recipient);
        groupStart = i >= job.endsRecipient.size() || job.endsRecipient[i];
        if (groupStart)
            ++recipient;
    }
    line += ']';
    if (!outcome.data.Empty() && !outcome.data.fateUnknown) {
        line += ",\"data\":";
        AppendReply(line, outcome.data);
    }
    if (outcome.data.fateUnknown) {
        line += ",\"unknown\":true";
        unknown.insert(job.number);
    } else {
        unknown.erase(job.number);
    }
    line += "}\n";
    return Write(line, failure);
}

bool CJournal::End(const std::string& outcome, const std::string& text, std::string& failure)
{
    std::string last = "{\"end\":";
    AppendJson(last, outcome);
    last += ",\"text\":";
    AppendJson(last, text);
    last += "}\n";
    const bool written = Write(last, failure);
    StopSyncing();
    Unmap();
    // The room taken ahead goes: the file ends with its last line.
    const bool synced = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
    if (written && !synced)
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
    // Truncating set the modification time by the system's clock: back to the journal's own.
    if (fd >= 0 && touched != INT64_MIN)
        Touch(platform.NowMilliseconds());
    Close();
    return written && synced;
}
