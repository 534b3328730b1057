/*
 * Runs DNS queries without blocking through c-ares, driven by a CPollLoop that Open joins. Query
 * puts a query in `waiting`, or straight into `ready` with a failure when there is no channel or
 * the name is invalid; the timer client's Serve lets c-ares handle time-outs, delivers `ready`
 * answers through Finish and has Launch send waiting queries up to kInFlight at once. c-ares
 * reports its sockets through SocketState, which keeps one CSocketClient per socket whose
 * readiness calls Process. Answer turns each reply into a CDnsAnswer, or, when only CNAMEs came
 * back, FollowCnames queues the query again under the chain's end. Run turns the loop until
 * nothing is waiting, ready or in flight, or until it is canceled.
 */
#include "check/dns_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "net/poll_loop.h"
#include "platform/bytes.h"

// Held by a unique_ptr except between Send and Answer, when c-ares holds it as a raw pointer.
struct CDnsResolver::CQuery {
    CDnsResolver* owner = nullptr;
    std::string name;        // asked now: the original name, or where its CNAMEs led
    DnsType type = DnsType::A;
    // Starts with the asked name; each CNAME hop adds its target, which catches loops and bounds
    // the chain.
    std::set<std::string> seen;   // the names of the chain so far, in lower case
    std::function<void(const CDnsAnswer&)> done;
};

// One of c-ares's sockets, watched by the loop while c-ares wants it.
class CDnsResolver::CSocketClient : public CPollClient {
public:
    CSocketClient(CDnsResolver& owner, int fd) : owner(owner), fd(fd) {}
    int Descriptor() const override { return fd; }
    Wait Waiting() const override
    {
        Wait wait;
        wait.events = events;
        return wait;
    }
    void Serve(short revents) override
    {
        // POLLERR and POLLHUP count as readable so that c-ares reads the socket and meets the
        // error itself.
        const bool readable = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (revents & POLLOUT) != 0;
        if (readable || writable)
            owner.Process(readable ? fd : -1, writable ? fd : -1);
    }

    // Set by SocketState from what c-ares wants to wait for on this socket.
    short events = 0;

private:
    CDnsResolver& owner;
    int fd;
};

// c-ares's time-outs, and the queries waiting for their turn.
class CDnsResolver::CTimerClient : public CPollClient {
public:
    explicit CTimerClient(CDnsResolver& owner) : owner(owner) {}
    int Descriptor() const override { return -1; }
    Wait Waiting() const override
    {
        Wait wait;
        // Wakes at once when answers wait for delivery or a waiting query may be sent.
        wait.now = !owner.ready.empty() || (!owner.waiting.empty() && owner.inFlight < kInFlight);
        if (owner.inFlight > 0) {
            timeval tv{};
            if (const timeval* left = ares_timeout(owner.channel, nullptr, &tv)) {
                // Microseconds are rounded up so that the loop does not wake before c-ares's
                // time-out: 0 s and 1500 µs give 2 ms.
                const auto ms = std::chrono::milliseconds(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000);
                wait.deadline = Clock::now() + ms;
            }
        }
        return wait;
    }
    void Serve(short) override
    {
        // With no socket, c-ares only handles time-outs, which may add answers to `ready` or close
        // sockets; no socket's Serve runs now, so the closed clients can be freed.
        owner.Process(-1, -1);
        owner.closed.clear();
        // A callback in Finish may call Query, adding to `ready` or `waiting`; the loop picks up
        // the new ready ones and Launch then sends the waiting ones.
        while (!owner.ready.empty()) {
            auto [query, answer] = std::move(owner.ready.front());
            owner.ready.pop_front();
            owner.Finish(std::move(query), answer);
        }
        owner.Launch();
    }

private:
    CDnsResolver& owner;
};

namespace {

int AresType(DnsType type)
{
    switch (type) {
    case DnsType::A: return ns_t_a;
    case DnsType::Aaaa: return ns_t_aaaa;
    case DnsType::Mx: return ns_t_mx;
    case DnsType::Txt: return ns_t_txt;
    }
    return ns_t_a;
}

// A name as the chain compares it: lower case, no final dot.
std::string Canonical(std::string_view name)
{
    // "Example.COM." becomes "example.com", so that names from the query and from the answer
    // compare equal.
    std::string text = ToLowerAscii(name);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// The CNAME records of an answer's answer section, owner to target, names in lower case.
bool AnswerCnames(const unsigned char* buffer, int length, std::map<std::string, std::string>& cnames)
{
    // Walks the message by hand: a fixed header whose bytes 4–7 count questions and answers, the
    // questions, then each record's name, fixed part (type in bytes 0–1, data length in 8–9) and
    // data; false on anything cut short.
    if (length < NS_HFIXEDSZ)
        return false;
    const int questions = (buffer[4] << 8) | buffer[5];
    const int answers = (buffer[6] << 8) | buffer[7];
    const unsigned char* at = buffer + NS_HFIXEDSZ;
    const unsigned char* end = buffer + length;
    auto name = [&](std::string& out) {
        char* expanded = nullptr;
        long used = 0;
        if (ares_expand_name(at, buffer, length, &expanded, &used) != ARES_SUCCESS)
            return false;
        out = Canonical(expanded);
        ares_free_string(expanded);
        at += used;
        return at <= end;
    };
    std::string owner, target;
    for (int i = 0; i < questions; ++i) {
        if (!name(owner) || end - at < NS_QFIXEDSZ)
            return false;
        at += NS_QFIXEDSZ;
    }
    for (int i = 0; i < answers; ++i) {
        if (!name(owner) || end - at < NS_RRFIXEDSZ)
            return false;
        const int type = (at[0] << 8) | at[1];
        const int size = (at[8] << 8) | at[9];
        at += NS_RRFIXEDSZ;
        if (end - at < size)
            return false;
        // The next record is found from the data length, not from where the CNAME target's name
        // reading stopped.
        const unsigned char* next = at + size;
        if (type == ns_t_cname) {
            if (!name(target))
                return false;
            // A later CNAME from the same owner replaces the earlier one.
            cnames[owner] = target;
        }
        at = next;
    }
    return true;
}

// ares_library_init runs once per process, whichever resolver opens first.
std::once_flag aresReady;

} // namespace

const char* DnsTypeName(DnsType type)
{
    switch (type) {
    case DnsType::A: return "A";
    case DnsType::Aaaa: return "AAAA";
    case DnsType::Mx: return "MX";
    case DnsType::Txt: return "TXT";
    }
    return "?";
}

bool ValidDnsName(const std::string& name)
{
    std::string_view rest = name;
    if (!rest.empty() && rest.back() == '.')
        rest.remove_suffix(1);
    // Without the final dot, the name is 1 to 253 characters long, and each label 1 to 63; ".com"
    // and "a..b" fail on an empty label.
    if (rest.empty() || rest.size() > 253)
        return false;
    std::size_t label = 0;
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        // c-ares reads '\' as an escape; a blank, a control byte or a quote has no place in a name.
        if (byte <= ' ' || byte == 0x7F || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' ||
            c == '$' || ++label > 63)
            return false;
    }
    return label > 0;   // "a.." ends in an empty label
}

CDnsResolver::CDnsResolver() = default;

// Queued queries are dropped first, then ares_destroy ends those in flight with ARES_EDESTRUCTION,
// which Answer frees without a callback; the clients leave the loop after that.
CDnsResolver::~CDnsResolver()
{
    if (channel) {
        // Answers that come now go nowhere: every query's owner is going too.
        waiting.clear();
        ready.clear();
        ares_destroy(channel);
    }
    if (loop) {
        for (auto& [fd, client] : sockets)
            loop->Remove(client.get());
        loop->Remove(timer.get());
    }
}

bool CDnsResolver::Open(CPollLoop& pollLoop, const std::string& server, std::chrono::milliseconds timeout,
                        std::string& failure)
{
    std::call_once(aresReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    // The time-out is in milliseconds (ARES_OPT_TIMEOUTMS), and each query gets a single try.
    options.timeout = static_cast<int>(timeout.count());
    options.tries = 1;
    options.sock_state_cb = &CDnsResolver::SocketState;
    options.sock_state_cb_data = this;
    // EDNS0: a long SPF or DKIM record comes in one UDP answer instead of a second query over TCP.
    // NOCHECKRESP: a SERVFAIL or REFUSED comes back as itself, not as "no server answered".
    options.flags = ARES_FLAG_EDNS | ARES_FLAG_NOCHECKRESP;
    options.ednspsz = 1232;
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ;
    if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
        failure = ares_strerror(status);
        channel = nullptr;
        return false;
    }
    // With no server given, c-ares keeps its own configuration.
    if (!server.empty()) {
        // HOST@PORT (unbound's way of writing it) into c-ares's HOST:PORT, with brackets for IPv6.
        const std::size_t at = server.rfind('@');
        std::string host = server.substr(0, at);
        const std::string port = at == std::string::npos ? "53" : server.substr(at + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        unsigned char address[16];
        const bool v4 = inet_pton(AF_INET, host.c_str(), address) == 1;
        const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), address) == 1;
        const bool portOk = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                            std::stoi(port) > 0 && std::stoi(port) < 65536;
        const std::string csv = (v6 ? "[" + host + "]" : host) + ":" + port;
        if ((!v4 && !v6) || !portOk || ares_set_servers_ports_csv(channel, csv.c_str()) != ARES_SUCCESS) {
            // On a bad server the channel is destroyed, so later queries answer "no resolver".
            failure = server;
            ares_destroy(channel);
            channel = nullptr;
            return false;
        }
    }
    // `loop` and the timer are set only on success; the destructor and Run go by `loop`.
    loop = &pollLoop;
    timer = std::make_unique<CTimerClient>(*this);
    loop->Add(timer.get());
    return true;
}

// Called by c-ares; neither readable nor writable means it is closing the socket.
void CDnsResolver::SocketState(void* data, int fd, int readable, int writable)
{
    auto* self = static_cast<CDnsResolver*>(data);
    auto found = self->sockets.find(fd);
    if (!readable && !writable) {
        if (found != self->sockets.end()) {
            self->loop->Remove(found->second.get());
            // Its Serve may be what closed it: freed once c-ares is done.
            self->closed.push_back(std::move(found->second));
            self->sockets.erase(found);
        }
        return;
    }
    if (found == self->sockets.end()) {
        // A socket c-ares has not named before gets a new client in the loop; after that only its
        // events change.
        found = self->sockets.emplace(fd, std::make_unique<CSocketClient>(*self, fd)).first;
        self->loop->Add(found->second.get());
    }
    found->second->events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
}

// Every query counts in `asked`; one that cannot be sent fails through `ready`, so `done` is
// called later from the loop, not from within Query.
void CDnsResolver::Query(const std::string& name, DnsType type, std::function<void(const CDnsAnswer&)> done)
{
    auto query = std::make_unique<CQuery>();
    query->owner = this;
    query->name = name;
    query->type = type;
    query->seen.insert(Canonical(name));
    query->done = std::move(done);
    ++asked;
    if (!channel || !ValidDnsName(name)) {
        CDnsAnswer answer;
        answer.outcome = DnsOutcome::Failed;
        answer.why = channel ? "not a DNS name" : "no resolver";
        ready.emplace_back(std::move(query), answer);
        return;
    }
    waiting.push_back(std::move(query));
}

void CDnsResolver::Send(std::unique_ptr<CQuery> query)
{
    ++inFlight;
    // Ownership passes to c-ares with the raw pointer; Answer takes it back.
    CQuery* raw = query.release();
    // The answer may come at once (a name c-ares refuses): it finds the count already raised.
    ares_query(channel, raw->name.c_str(), ns_c_in, AresType(raw->type), &CDnsResolver::Answer, raw);
}

void CDnsResolver::Launch()
{
    // At most kInFlight queries are out at once; the rest wait for Answer to lower the count.
    while (!waiting.empty() && inFlight < kInFlight) {
        std::unique_ptr<CQuery> query = std::move(waiting.front());
        waiting.pop_front();
        Send(std::move(query));
    }
}

void CDnsResolver::Process(int readFd, int writeFd)
{
    // -1 becomes ARES_SOCKET_BAD, which tells c-ares that the socket in that direction is not
    // ready.
    ares_process_fd(channel, readFd < 0 ? ARES_SOCKET_BAD : readFd, writeFd < 0 ? ARES_SOCKET_BAD : writeFd);
}

namespace {

// The answer a failed query's status gives.
CDnsAnswer StatusAnswer(int status)
{
    CDnsAnswer answer;
    // SERVFAIL, REFUSED and other errors only set `why`, leaving the outcome as CDnsAnswer's
    // default; success leaves it for ParseRecords.
    switch (status) {
    case ARES_SUCCESS: break;
    case ARES_ENODATA: answer.outcome = DnsOutcome::NoRecords; break;
    case ARES_ENOTFOUND: answer.outcome = DnsOutcome::NoDomain; break;
    case ARES_ETIMEOUT: answer.outcome = DnsOutcome::TimedOut; break;
    case ARES_ECONNREFUSED: answer.outcome = DnsOutcome::Unreachable; break;
    case ARES_ESERVFAIL: answer.why = "SERVFAIL"; break;
    case ARES_EREFUSED: answer.why = "REFUSED"; break;
    default: answer.why = ares_strerror(status); break;
    }
    return answer;
}

int ParseTxt(const unsigned char* buffer, int length, CDnsAnswer& answer)
{
    ares_txt_ext* records = nullptr;
    const int parsed = ares_parse_txt_reply_ext(buffer, length, &records);
    for (const ares_txt_ext* r = records; parsed == ARES_SUCCESS && r; r = r->next) {
        // A record's strings are joined into one text: record_start marks a new record, and the
        // empty test gives the first string somewhere to go.
        if (r->record_start || answer.texts.empty())
            answer.texts.emplace_back();
        answer.texts.back().append(reinterpret_cast<const char*>(r->txt), r->length);
    }
    if (records)
        ares_free_data(records);
    return parsed;
}

int ParseMx(const unsigned char* buffer, int length, CDnsAnswer& answer)
{
    ares_mx_reply* records = nullptr;
    const int parsed = ares_parse_mx_reply(buffer, length, &records);
    for (const ares_mx_reply* r = records; parsed == ARES_SUCCESS && r; r = r->next)
        answer.exchanges.push_back({r->priority, Canonical(r->host ? r->host : "")});
    if (records)
        ares_free_data(records);
    return parsed;
}

int ParseAddresses(DnsType type, const unsigned char* buffer, int length, CDnsAnswer& answer)
{
    hostent* host = nullptr;
    ares_addrttl v4[8];
    ares_addr6ttl v6[8];
    // count goes in as the room in the arrays and comes back as the addresses read; only that
    // number is kept, so at most 8.
    int count = 8;
    int parsed = type == DnsType::A ? ares_parse_a_reply(buffer, length, &host, v4, &count)
                                    : ares_parse_aaaa_reply(buffer, length, &host, v6, &count);
    if (host)
        ares_free_hostent(host);
    answer.addresses = parsed == ARES_SUCCESS ? static_cast<std::size_t>(count) : 0;
    if (parsed == ARES_SUCCESS && count == 0)
        parsed = ARES_ENODATA;
    return parsed;
}

// The records of `type` in a successful answer into `answer`; ARES_ENODATA when it holds none
// (an answer of other records only, as a CNAME the server did not chase).
int ParseRecords(DnsType type, const unsigned char* buffer, int length, CDnsAnswer& answer)
{
    // Found is set first; if parsing fails, Answer resets the answer.
    answer.outcome = DnsOutcome::Found;
    int parsed = ARES_SUCCESS;
    switch (type) {
    case DnsType::Txt: parsed = ParseTxt(buffer, length, answer); break;
    case DnsType::Mx: parsed = ParseMx(buffer, length, answer); break;
    case DnsType::A:
    case DnsType::Aaaa: parsed = ParseAddresses(type, buffer, length, answer); break;
    }
    if (parsed == ARES_SUCCESS && answer.texts.empty() && answer.exchanges.empty() &&
        (type == DnsType::Txt || type == DnsType::Mx))
        parsed = ARES_ENODATA;
    return parsed;
}

} // namespace

void CDnsResolver::Answer(void* data, int status, int, unsigned char* buffer, int length)
{
    // Taking the pointer back here frees the query on every path that does not pass it on.
    std::unique_ptr<CQuery> query(static_cast<CQuery*>(data));
    CDnsResolver& self = *query->owner;
    --self.inFlight;
    // Cancelled or torn down: nobody waits for it any more.
    if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION)
        return;
    CDnsAnswer answer = StatusAnswer(status);
    if (status != ARES_SUCCESS) {
        self.ready.emplace_back(std::move(query), answer);
        return;
    }
    const int parsed = ParseRecords(query->type, buffer, length, answer);
    if (parsed == ARES_SUCCESS) {
        self.ready.emplace_back(std::move(query), answer);
        return;
    }
    // Drops anything ParseRecords half filled in.
    answer = CDnsAnswer();
    answer.outcome = DnsOutcome::NoRecords;
    std::map<std::string, std::string> cnames;
    // A reply with no records of the type and readable CNAMEs goes on to the chain; without CNAMEs
    // it is NoRecords, and a parse error is Failed with its reason.
    if (parsed != ARES_ENODATA || !AnswerCnames(buffer, length, cnames)) {
        if (parsed != ARES_ENODATA) {
            answer.outcome = DnsOutcome::Failed;
            answer.why = ares_strerror(parsed);
        }
        self.ready.emplace_back(std::move(query), answer);
        return;
    }
    self.FollowCnames(std::move(query), cnames, answer);
}

void CDnsResolver::FollowCnames(std::unique_ptr<CQuery> query, const std::map<std::string, std::string>& cnames,
                                CDnsAnswer& answer)
{
    // Only a CNAME came back (a server that does not chase it): follow the chain by hand.
    std::string name = Canonical(query->name);
    bool moved = false;
    // Follows the chain as far as this reply goes: asked a.example with a→b and b→c, the name ends
    // as c, and seen is {a, b, c}.
    for (auto next = cnames.find(name); next != cnames.end(); next = cnames.find(name)) {
        name = next->second;
        moved = true;
        const bool loop = !query->seen.insert(name).second;
        // A name seen before, or more names than kMaxCnames, ends the query as Failed.
        if (loop || static_cast<int>(query->seen.size()) > kMaxCnames) {
            answer.outcome = DnsOutcome::Failed;
            answer.why = loop ? "CNAME loop at " + name : "CNAME chain longer than " + std::to_string(kMaxCnames);
            ready.emplace_back(std::move(query), answer);
            return;
        }
    }
    // No CNAME starts at the asked name, so the NoRecords answer stands.
    if (!moved) {
        ready.emplace_back(std::move(query), answer);
        return;
    }
    // The query is asked again under the chain's end, keeping `seen` and `done`, so the next reply
    // continues the chain.
    query->name = name;
    waiting.push_back(std::move(query));
}

void CDnsResolver::Finish(std::unique_ptr<CQuery> query, const CDnsAnswer& answer)
{
    ++answered;
    // The callback may call Query for further lookups.
    if (query->done)
        query->done(answer);
}

bool CDnsResolver::Run(const std::function<bool()>& canceled)
{
    // Without a loop, nothing can be sent or delivered.
    if (!loop)
        return !canceled();
    const bool done = loop->RunUntil([&] {
        return (waiting.empty() && ready.empty() && inFlight == 0) || (canceled && canceled());
    });
    if (done && waiting.empty() && ready.empty() && inFlight == 0)
        return true;
    // Canceled or stopped early: queued queries are dropped and ares_cancel ends those in flight
    // with ARES_ECANCELLED, which Answer frees without a callback.
    waiting.clear();
    ready.clear();
    if (channel)
        ares_cancel(channel);
    // No socket's Serve is running now, so closed clients can be freed.
    closed.clear();
    return false;
}
