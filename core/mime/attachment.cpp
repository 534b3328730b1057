#include "mime/attachment.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "mime/header_words.h"
#include "codec/triplet.h"
#include "platform/bytes.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr char kDefaultContentType[] = "application/octet-stream";

// ---- content types -------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The type of the first line of `content` that lists `extension`; false when none does.
bool FindTypeFor(std::string_view content, std::string_view extension, std::string_view& type)
{
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string_view::npos)
            end = content.size();
        std::string_view line = content.substr(pos, end - pos);
        pos = end + 1;

        std::size_t i = 0;
        auto nextToken = [&]() -> std::string_view {
            while (i < line.size() && IsBlank(line[i]))
                ++i;
            std::size_t start = i;
            while (i < line.size() && !IsBlank(line[i]))
                ++i;
            return line.substr(start, i - start);
        };
        std::string_view lineType = nextToken();
        if (lineType.empty() || lineType.front() == '#')
            continue;
        for (std::string_view token = nextToken(); !token.empty() && token.front() != '#'; token = nextToken())
            if (EqualsNoCase(token, extension)) {
                type = lineType;
                return true;
            }
    }
    return false;
}

// ---- base64 --------------------------------------------------------------------------------

constexpr std::size_t kLineBytes = 57;                    // RFC 2045: 76 characters a line
constexpr std::size_t kLineChars = 76;
constexpr std::size_t kLinesPerBlock = 2048;
constexpr std::size_t kInputBlock = kLineBytes * kLinesPerBlock;
constexpr std::size_t kOutputBlock = (kLineChars + 2) * kLinesPerBlock;

// Two alphabet characters for every 12-bit value, so three bytes take two table look-ups.
struct CPairTable {
    std::array<char, 2 * 4096> pairs;
    explicit CPairTable(const CAlphabet& alphabet)
    {
        for (int v = 0; v < 4096; ++v) {
            pairs[2 * v] = alphabet[v >> 6];
            pairs[2 * v + 1] = alphabet[v & 63];
        }
    }
};

// Encodes `count` bytes (the last block of the file may be short) into `out`, one line of
// kLineChars per 57 bytes, each line ending in CRLF. Returns the number of characters written.
std::size_t EncodeBlock(const unsigned char* in, std::size_t count, char* out, const CPairTable& table,
                        const CAlphabet& alphabet)
{
    const char* pairs = table.pairs.data();
    char* o = out;
    std::size_t fullLines = count / kLineBytes;
    for (std::size_t line = 0; line < fullLines; ++line) {
        for (std::size_t g = 0; g < kLineBytes; g += 3, in += 3, o += 4) {
            const unsigned v = (unsigned(in[0]) << 16) | (unsigned(in[1]) << 8) | in[2];
            std::memcpy(o, pairs + 2 * (v >> 12), 2);
            std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
        }
        *o++ = '\r';
        *o++ = '\n';
    }
    std::size_t rest = count % kLineBytes;
    if (rest > 0) {
        for (; rest >= 3; rest -= 3, in += 3, o += 4)
            EncodeTriplet(in, o, alphabet, 3);
        if (rest > 0) {
            EncodeTriplet(in, o, alphabet, static_cast<int>(rest));
            o[3] = '=';
            if (rest == 1)
                o[2] = '=';
            o += 4;
        }
        *o++ = '\r';
        *o++ = '\n';
    }
    return static_cast<std::size_t>(o - out);
}

// Fills `buffer` completely unless the file ends first, so only the file's last line is short.
// Returns the bytes read, or -1 on a read error.
long ReadFull(int fd, unsigned char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

// The file name as it may stand inside a quoted header parameter.
std::string HeaderFileName(const std::string& path)
{
    std::string name = FileNamePart(path);
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\')
            c = '_';
    }
    return name;
}

// The part's header lines up to its empty line. An 8-bit name cannot stand in a header as it
// is: the description and name= carry it as encoded words (name= for readers that know no
// other), filename* as an RFC 2231 value.
std::string PartHeader(const std::string& name, const std::string& contentType)
{
    if (!HasEightBit(name))
        return "\r\nContent-Description: \"" + name + "\"\r\nContent-Type: " + contentType + ";\r\n      name=\"" +
               name + "\"\r\nContent-Transfer-Encoding: base64" +
               "\r\nContent-Disposition: attachment;\r\n      filename=\"" + name + "\"\r\n\r\n";
    const char* charset = CharsetOf(name);
    return "\r\nContent-Description: " + EncodeWords("\"" + name + "\"", charset, kNameWordLimit) +
           "\r\nContent-Type: " + contentType + ";\r\n      name=\"" + EncodeWords(name, charset, kNameWordLimit) +
           "\"\r\nContent-Transfer-Encoding: base64" + "\r\nContent-Disposition: attachment;\r\n      filename*=" +
           ExtendedParameterValue(name) + "\r\n\r\n";
}

} // namespace

std::string LookupContentType(const std::string& fileName, const CPlatform& platform)
{
    const std::string name = FileNamePart(fileName);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return kDefaultContentType;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.empty())
        return kDefaultContentType;

    // The last file that names the extension decides, so read from the last file backwards.
    const std::vector<std::string> files = platform.MimeTypeFiles();
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        const CFileContent types = ReadWholeFile(*file);
        if (types.error)
            continue;
        std::string_view type;
        if (!FindTypeFor(types.content, extension, type))
            continue;
        if (type.size() > kMaxContentTypeLength || StartsWithNoCase(type, "text"))
            return kDefaultContentType;
        return std::string(type);
    }
    return kDefaultContentType;
}

namespace {

// The attachment's file: `path` when it names one, else the one the user chooses instead (written
// back to `path`); false when there is none.
bool FindSourceFile(std::string& path, CUserInterface& ui)
{
    CFileStatus status = GetFileStatus(path);
    if (status.exists && !status.isFolder)
        return true;
    std::string chosen = path;
    if (!ui.ChooseExistingFile(chosen, LoadText(kTextAllFilesFilter)))
        return false;
    status = GetFileStatus(chosen);
    if (!status.exists || status.isFolder)
        return false;
    path = chosen;
    return true;
}

// `path` opened for reading; closed when it cannot be read or is the output file itself:
// appending a file to itself would never reach its end, and "afresh" would wipe it.
CFileDescriptor OpenSource(const std::string& path, const std::string& outputPath)
{
    CFileDescriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.IsOpen())
        return source;
    struct stat sourceStat{};
    if (::fstat(source.Get(), &sourceStat) != 0 || S_ISDIR(sourceStat.st_mode))
        return {};
    struct stat outputStat{};
    if (::stat(outputPath.c_str(), &outputStat) == 0 && outputStat.st_dev == sourceStat.st_dev &&
        outputStat.st_ino == sourceStat.st_ino)
        return {};
    ::posix_fadvise(source.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return source;
}

// Opens the output afresh or to append to, and tells its size before (where a failure cuts it
// back to): 0, or the errno value of the failure.
int OpenOutput(const std::string& outputPath, int append, CFileDescriptor& output, off_t& sizeBefore)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    output = CFileDescriptor(::open(outputPath.c_str(), flags, 0666));
    if (!output.IsOpen())
        return errno;
    sizeBefore = 0;
    if (append) {
        struct stat outputStat{};
        if (::fstat(output.Get(), &outputStat) != 0)
            return errno;
        sizeBefore = outputStat.st_size;
    }
    return 0;
}

// Streams `source` to `output` as base64 lines: 0, -1 when reading failed or no memory was
// left, or the errno value of a failed write.
int WriteEncoded(int source, int output)
{
    std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kInputBlock]);
    std::unique_ptr<char[]> encoded(new (std::nothrow) char[kOutputBlock]);
    if (!input || !encoded)
        return -1;
    static const CAlphabet alphabet = BuildAlphabet(kBase64DecodeTable);
    static const CPairTable pairTable(alphabet);
    for (;;) {
        const long count = ReadFull(source, input.get(), kInputBlock);
        if (count < 0)
            return -1;
        if (count == 0)
            return 0;
        const std::size_t size =
            EncodeBlock(input.get(), static_cast<std::size_t>(count), encoded.get(), pairTable, alphabet);
        if (const int error = WriteAll(output, std::string_view(encoded.get(), size)))
            return error;
        if (static_cast<std::size_t>(count) < kInputBlock)
            return 0;
    }
}

} // namespace

int WriteAttachmentPart(std::string& path, const std::string& outputPath, const std::string& boundary,
                        int encoding, int append, std::FILE* logFile, CUserInterface& ui,
                        const CPlatform& platform, int* outputError, const std::string& shownName)
{
    if (outputError)
        *outputError = 0;
    if (encoding != kEncodingBase64 || !FindSourceFile(path, ui))
        return 0;
    const CFileDescriptor source = OpenSource(path, outputPath);
    if (!source.IsOpen())
        return 0;
    CFileDescriptor output;
    off_t sizeBefore = 0;
    auto fail = [&](int error) {
        if (outputError && error >= 0)
            *outputError = error ? error : EIO;
        // Cut the unfinished part off again; a pipe or device cannot be cut, and says 0 anyway.
        if (output.IsOpen()) {
            (void)::ftruncate(output.Get(), sizeBefore);
            output.Close();
        } else {
            (void)::truncate(outputPath.c_str(), sizeBefore);
        }
        return 0;
    };
    if (const int error = OpenOutput(outputPath, append, output, sizeBefore)) {
        if (outputError)
            *outputError = error;
        return 0;
    }

    const std::string name = HeaderFileName(shownName.empty() || FileNamePart(shownName).empty() ? path : shownName);
    if (const int error = WriteAll(output.Get(), PartHeader(name, LookupContentType(name, platform))))
        return fail(error);
    if (const int error = WriteEncoded(source.Get(), output.Get()))
        return fail(error);
    if (const int error = WriteAll(output.Get(), "\r\n--" + boundary))
        return fail(error);
    // A network file system may report a lost write only here.
    if (const int error = output.Close())
        return fail(error);

    if (logFile) {
        std::fputs(LoadText(kTextLogAttachmentAdded).c_str(), logFile);
        std::fputs(path.c_str(), logFile);
    }
    return 1;
}
