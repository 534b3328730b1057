#include "journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app_texts.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"

namespace {

constexpr int kJournalVersion = 1;

// Bytes as characters and back, each byte one character: any path or reply survives exactly.
QString Text(const std::string& bytes) { return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())); }
std::string Bytes(const QJsonValue& value) { return value.toString().toLatin1().toStdString(); }

std::string Line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

constexpr bool NeedsNoEscape(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// `bytes` as a JSON string, each byte one character (as Text() makes it): the copy lines are
// written for every copy, so they are built by hand rather than through a document.
void AppendJson(std::string& out, std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Addresses and replies are mostly plain: their runs of bytes that need no escape go in whole.
    while (!bytes.empty()) {
        std::size_t plain = 0;
        while (plain < bytes.size() && NeedsNoEscape(static_cast<unsigned char>(bytes[plain])))
            ++plain;
        out.append(bytes.data(), plain);
        bytes.remove_prefix(plain);
        if (bytes.empty())
            break;
        const char c = bytes.front();
        bytes.remove_prefix(1);
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    out += '"';
}

std::string Now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString(); }

// OpenSSL's SHA-256 uses the processor's SHA instructions: a large recipient file is hashed at every
// run, and Qt's portable one took a fifth of a short run's time. The direct form, not EVP: fetching
// a digest through the providers costs a short run more than hashing its files.
std::string Sha256(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    SHA256_CTX context;
    SHA256_Init(&context);
    std::vector<char> buffer(1 << 16);
    bool good = true;
    for (ssize_t n; good && (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
        if (n > 0)
            SHA256_Update(&context, buffer.data(), static_cast<std::size_t>(n));
        else
            good = errno == EINTR;
    }
    ::close(fd);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    if (!good)
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

const char* StateName(CJournalCopy::State state)
{
    switch (state) {
    case CJournalCopy::State::Handing: return "handing";
    case CJournalCopy::State::Delivered: return "delivered";
    case CJournalCopy::State::Discarded: return "discarded";
    case CJournalCopy::State::Failed: return "failed";
    case CJournalCopy::State::Abandoned: return "abandoned";
    }
    return "?";
}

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

// The process named in a lock file, when it is still running.
pid_t LiveLocker(const std::string& lockPath)
{
    const CFileContent lock = ReadWholeFile(lockPath);
    if (lock.error)
        return 0;
    const pid_t pid = static_cast<pid_t>(std::atol(lock.content.c_str()));
    if (pid <= 0 || pid == getpid())
        return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

}  // namespace

std::string JournalFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::string(state) + "/quillet";
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.local/state/quillet" : std::string();
}

std::vector<CJournalSource> Fingerprint(const CMailMessage& message, const std::string& recipientsFile)
{
    std::vector<std::string> files{message.filePath};
    if (!recipientsFile.empty())
        files.push_back(recipientsFile);
    // A personalized run's attachment paths may name table columns: every row's own file counts.
    std::set<std::string> attachments;
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (!recipients->Personalized() || message.attachments.empty()) {
        attachments.insert(message.attachments.begin(), message.attachments.end());
    } else {
        // Read as the run reads them: a table is never held whole. One that cannot be read
        // fingerprints the rows read, and the run itself meets the failure.
        CRecipient recipient;
        std::string failure;
        bool read = recipients->Seek(0, failure);
        while (read && recipients->Next(recipient, failure)) {
            for (const std::string& attachment : message.attachments) {
                std::string path = attachment;
                SubstituteFields(recipients->Header(), &recipient.row, path);
                attachments.insert(std::move(path));
            }
        }
    }
    files.insert(files.end(), attachments.begin(), attachments.end());
    std::vector<CJournalSource> sources;
    for (const std::string& file : files)
        sources.push_back({file, Sha256(file)});
    return sources;
}

bool ReadJournal(const std::string& path, CJournalContent& content, std::string& failure)
{
    content = CJournalContent();
    const CFileContent file = ReadWholeFile(path);
    if (file.error) {
        failure = FileErrorText(file.error, path);
        return false;
    }
    std::string text = file.content;
    // Room is taken ahead and left as zeros: after a crash the lines end where the zeros begin,
    // and a line cut by the crash, followed by zeros, was never finished and counts for nothing.
    const std::size_t zeros = text.find('\0');
    const std::size_t lastEnd = text.rfind('\n', zeros == std::string::npos ? std::string::npos : zeros);
    const std::size_t whole = lastEnd == std::string::npos ? 0 : lastEnd + 1;
    if (zeros != std::string::npos && text.find_first_not_of('\0', zeros) == std::string::npos) {
        text.resize(whole);
    } else if (!text.empty() && text.back() != '\n') {
        failure = FillText(kTextJournalTruncated, path);
        return false;
    }
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ++lineNumber;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray::fromRawData(text.data() + start, static_cast<qsizetype>(end - start)), &error);
        start = end + 1;
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            failure = FillText(kTextJournalNotJson, path, std::to_string(lineNumber));
            return false;
        }
        const QJsonObject line = document.object();
        if (lineNumber == 1) {
            if (line.value("program").toString() != "quillet" || line.value("journal").toInt() != kJournalVersion) {
                failure = FillText(kTextJournalForeign, path);
                return false;
            }
            CJournalHeader& header = content.header;
            header.listPath = Bytes(line.value("list"));
            header.messageName = Bytes(line.value("message"));
            header.recipients = Bytes(line.value("recipients"));
            header.recipientsFile = Bytes(line.value("recipientsFile"));
            header.copySize = line.value("copySize").toInt();
            for (const QJsonValue& source : line.value("sources").toArray())
                header.sources.push_back({Bytes(source.toObject().value("file")), Bytes(source.toObject().value("sha256"))});
            continue;
        }
        if (line.contains("end")) {
            content.ended = true;
            content.outcome = Bytes(line.value("end"));
            continue;
        }
        if (line.contains("resumed")) {
            content.ended = false;
            continue;
        }
        const int number = line.value("copy").toInt();
        if (number <= 0)
            continue;
        CJournalCopy& copy = content.copies[number];
        const std::string state = Bytes(line.value("state"));
        // A resumed copy goes only to those it had not reached: what reached the others stays.
        CJournalCopy last = std::move(copy);
        copy = CJournalCopy();
        copy.earlier = std::move(last.earlier);
        if (last.state != CJournalCopy::State::Handing)
            copy.earlier.push_back(std::move(last));
        for (auto s : {CJournalCopy::State::Handing, CJournalCopy::State::Delivered, CJournalCopy::State::Discarded,
                       CJournalCopy::State::Failed, CJournalCopy::State::Abandoned})
            if (state == StateName(s))
                copy.state = s;
        copy.fateUnknown = line.value("unknown").toBool();
        for (const QJsonValue& recipient : line.value("recipients").toArray()) {
            const QJsonArray pair = recipient.toArray();
            copy.recipients.emplace_back(Bytes(pair.at(0)), Bytes(pair.at(1)));
        }
    }
    if (lineNumber == 0) {
        failure = FillText(kTextJournalForeign, path);
        return false;
    }
    if (const pid_t pid = LiveLocker(path + ".lock")) {
        failure = FillText(kTextJournalLocked, path, std::to_string(pid));
        return false;
    }
    return true;
}

std::string LatestJournal(const std::string& folder, const std::string& listPath, const std::string& messageName)
{
    QDir dir(QString::fromLocal8Bit(folder.c_str()));
    // Names begin with the time they were made: the last in name order is the latest.
    QStringList names = dir.entryList({"*.journal"}, QDir::Files, QDir::Name | QDir::Reversed);
    for (const QString& name : names) {
        const std::string path = folder + "/" + name.toLocal8Bit().toStdString();
        QFile file(QString::fromLocal8Bit(path.c_str()));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject header = QJsonDocument::fromJson(file.readLine()).object();
        if (Bytes(header.value("list")) == listPath && Bytes(header.value("message")) == messageName)
            return path;
    }
    return "";
}

CJournal::~CJournal() { Close(); }

void CJournal::Close()
{
    StopSyncing();
    Unmap();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (locked)
        ::unlink((path + ".lock").c_str());
    locked = false;
}

bool CJournal::Lock(std::string& failure)
{
    const std::string lockPath = path + ".lock";
    if (const pid_t pid = LiveLocker(lockPath)) {
        failure = FillText(kTextJournalLocked, path, std::to_string(pid));
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    CFileDescriptor lock(::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const int error = lock.IsOpen() ? WriteAll(lock.Get(), pid) : errno;
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    locked = true;
    return true;
}

bool CJournal::Create(const std::string& folder, const CJournalHeader& header, std::string& failure)
{
    if (folder.empty() || !QDir().mkpath(QString::fromLocal8Bit(folder.c_str()))) {
        failure = FillText(kTextJournalNotWritten, folder.empty() ? std::string("$HOME") : folder,
                             std::strerror(errno ? errno : ENOENT));
        return false;
    }
    const std::string stamp =
        QDateTime::currentDateTimeUtc().toString("yyyyMMdd'T'HHmmss'Z'").toStdString() + "-" + std::to_string(getpid());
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
    if (!Lock(failure))
        return false;
    StartSyncing();
    QJsonArray sources;
    for (const CJournalSource& source : header.sources)
        sources.append(QJsonObject{{"file", Text(source.path)}, {"sha256", Text(source.sha256)}});
    QJsonObject line{{"program", "quillet"},       {"journal", kJournalVersion},
                     {"started", Text(Now())},     {"list", Text(header.listPath)},
                     {"message", Text(header.messageName)}, {"recipients", Text(header.recipients)},
                     {"copySize", header.copySize}, {"sources", sources}};
    if (!header.recipientsFile.empty())
        line.insert("recipientsFile", Text(header.recipientsFile));
    return Write(Line(line), failure);
}

bool CJournal::Resume(const std::string& journal, std::string& failure)
{
    path = journal;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        failure = FileErrorText(errno, path);
        return false;
    }
    // Taken before the file is touched: a run still writing it keeps what it wrote.
    if (!Lock(failure))
        return false;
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
    return Write(Line(QJsonObject{{"resumed", Text(Now())}}), failure);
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
    ++handed;
    line.assign("{\"copy\":").append(std::to_string(job.number)).append(",\"state\":\"handing\"}\n");
    return Write(line, failure);
}

bool CJournal::CopyEnded(const CCopyJob& job, std::string& failure)
{
    const CCopyOutcome& outcome = job.outcome;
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
    for (std::size_t i = 0; i < job.envelope.size(); ++i) {
        const std::string_view reply = i < outcome.replies.size() ? std::string_view(outcome.replies[i]) : "";
        line += i ? ",[" : "[";
        AppendJson(line, job.envelope[i]);
        line += ',';
        AppendJson(line, reply);
        line += ']';
        if (groupStart && !reply.empty() && reply[0] != '2')
            refused.push_back(recipient);
        groupStart = i >= job.endsRecipient.size() || job.endsRecipient[i];
        if (groupStart)
            ++recipient;
    }
    line += ']';
    if (!outcome.dataReply.empty()) {
        line += ",\"data\":";
        AppendJson(line, outcome.dataReply);
    }
    if (outcome.fateUnknown)
        line += ",\"unknown\":true";
    line += "}\n";
    return Write(line, failure);
}

bool CJournal::End(const std::string& outcome, const std::string& text, std::string& failure)
{
    const bool written = Write(Line(QJsonObject{{"end", Text(outcome)}, {"text", Text(text)}}), failure);
    StopSyncing();
    Unmap();
    // The room taken ahead goes: the file ends with its last line.
    const bool synced = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
    if (written && !synced)
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
    Close();
    return written && synced;
}

std::string WriteRefusedList(const CJournal& journal, const CMailMessage& message, std::string& failure)
{
    if (journal.Refused().empty())
        return "";
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const bool personalized = recipients->Personalized();
    const std::string& delimiter = recipients->Delimiter();
    auto row = [&](std::string& content, const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i)
            content += (i ? delimiter : std::string()) + cells[i];
        content += "\r\n";
    };
    std::string content;
    if (personalized) {
        content = "Delimiter=" + (delimiter == "\t" ? std::string("\\t") : delimiter) + "\r\n";
        row(content, recipients->Header());
    }
    // The refused are read again from the recipients in their order (a table is not held), then
    // listed in the order they were refused.
    std::map<std::size_t, std::string> lines;
    for (std::size_t index : journal.Refused())
        lines.emplace(index, std::string());
    CRecipient recipient;
    std::string readFailure;
    for (auto& [index, line] : lines) {
        if (!recipients->Seek(index, readFailure) || !recipients->Next(recipient, readFailure)) {
            if (!readFailure.empty()) {
                failure = readFailure;
                return "";
            }
            break;
        }
        if (personalized)
            row(line, recipient.row);
        else
            line = recipient.address + "\r\n";
    }
    for (std::size_t index : journal.Refused())
        content += lines[index];
    std::string path = journal.Path();
    path = path.substr(0, path.size() - std::string(".journal").size()) + (personalized ? ".refused.csv" : ".refused.txt");
    CFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const int error = file.IsOpen() ? WriteAll(file.Get(), content) : errno;
    if (error != 0) {
        failure = FileErrorText(error, path);
        return "";
    }
    return path;
}
