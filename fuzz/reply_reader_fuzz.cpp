// The reply reader on any byte stream, handed to a channel with no connection through Unread,
// so every Receive gives the next 1024 bytes of the input and then fails. The input is a size
// limit, a shape and the stream. Replies are read one after the other and compared with a plain
// model of the stream: each ends at the first line feed (POP3), or at the first line whose code
// is not followed by "-" (SMTP); it is cut to the limit; it fails once more than 16 times the
// limit has been received without its end; bytes after an end are the next reply's. Then the
// same stream goes through ReadSmtpReply with every step.
#include <cstdint>
#include <optional>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/text.h"
#include "net/reply_reader.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Index of the line feed that ends the reply starting at `from`, if the stream holds it.
std::optional<std::size_t> ReplyEnd(std::string_view stream, std::size_t from, ReplyShape shape)
{
    std::size_t lineStart = from;
    for (;;) {
        const std::size_t lf = stream.find('\n', lineStart);
        if (lf == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = stream.substr(lineStart, lf - lineStart);
        const bool continuation = shape == ReplyShape::Smtp && line.size() >= 4 && IsDigit(line[0]) &&
                                  IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
        if (!continuation)
            return lf;
        lineStart = lf + 1;
    }
}

// The replies the model expects, in order; nullopt for the read that must fail.
std::vector<std::optional<std::string>> ModelReplies(std::string_view stream, ReplyShape shape, std::size_t keep)
{
    const std::size_t drainLimit = keep * 16;
    std::vector<std::optional<std::string>> replies;
    std::size_t from = 0;
    while (from < stream.size()) {
        const auto end = ReplyEnd(stream, from, shape);
        // The reader checks the limit after each 1024-byte receive that did not hold the end.
        if (!end || (*end - from) / CSocketChannel::kReceiveStep * CSocketChannel::kReceiveStep > drainLimit)
            break;
        const std::size_t length = *end - from + 1;
        replies.emplace_back(std::string(stream.substr(from, std::min(length, keep))));
        from = *end + 1;
    }
    replies.emplace_back(std::nullopt);
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::size_t keep = provider.ConsumeIntegralInRange<std::size_t>(1, 256);
    const ReplyShape shape = provider.ConsumeBool() ? ReplyShape::Smtp : ReplyShape::Line;
    const std::string stream = provider.ConsumeRemainingBytesAsString();
    const auto expected = ModelReplies(stream, shape, keep);
    const CTransportLimits limits = fuzz::ShortLimits(keep);

    CSocketChannel channel(nullptr, limits);
    channel.Unread(stream);
    for (const auto& model : expected) {
        std::string reply = "left over";
        const long n = ReadWholeReply(channel, shape, std::chrono::milliseconds(0), reply);
        if (!model) {
            FUZZ_CHECK(n == -1);
            break;
        }
        FUZZ_CHECK(n == static_cast<long>(reply.size()));
        FUZZ_CHECK(reply == *model);
    }

    if (shape != ReplyShape::Smtp)
        return 0;
    CSocketChannel smtp(nullptr, limits);
    smtp.Unread(stream);
    const std::string receiveFailure = LoadText(kTextAuthNotCompleted);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const int step = static_cast<int>(i % 6);
        std::string lastReply = "earlier", errorText;
        const int result = ReadSmtpReply(smtp, step, lastReply, errorText, std::chrono::milliseconds(0));
        if (!expected[i]) {
            FUZZ_CHECK(result == 0 && errorText == receiveFailure && lastReply == "earlier");
            break;
        }
        FUZZ_CHECK(lastReply == *expected[i]);
        const int code = ReplyCode(lastReply);
        FUZZ_CHECK(result == (code == kReplySteps[step].code ? 1 : 0));
        if (!result)
            FUZZ_CHECK(errorText == std::to_string(code) + ":" + LoadText(kReplySteps[step].textId));
    }
    return 0;
}
