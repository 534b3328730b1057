// check/dns_resolver.h: DNS queries for the check before sending, through c-ares on the program's
// poll loop, so the window keeps repainting and its Cancel keeps working while answers come.
//
// The system's resolver configuration (/etc/resolv.conf) is used unless a server is named
// ("HOST@PORT", as QUILLET_DNS gives it; "[::1]@5353" for IPv6). Queries are sent without waiting
// for one another, up to kInFlight outstanding at once (a burst of thousands over UDP would
// overflow the server's receive buffer and lose most of them); each gets one try of `timeout`.
// A CNAME answered without the data asked for is followed, up to kMaxCnames names; a loop or a
// longer chain is a failure of that query.
//
// Outcomes: Found (records of the type asked), NoRecords (the name exists, without such records),
// NoDomain (NXDOMAIN), and the ones that say nothing about the name: Failed (SERVFAIL, REFUSED, a
// malformed answer, a CNAME loop), TimedOut, Unreachable (no server could be contacted).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CPollLoop;

enum class DnsType { A, Aaaa, Mx, Txt };
enum class DnsOutcome { Found, NoRecords, NoDomain, Failed, TimedOut, Unreachable };

struct CMxRecord {
    int preference = 0;
    std::string exchange;   // "" for the root: with preference 0, a null MX (RFC 7505)
};

struct CDnsAnswer {
    DnsOutcome outcome = DnsOutcome::Failed;
    // TXT: each record's strings joined (RFC 7208 3.3, RFC 6376 3.6.2.2), in the answer's order.
    std::vector<std::string> texts;
    std::vector<CMxRecord> exchanges;   // MX
    std::size_t addresses = 0;          // A or AAAA
    std::string why;                    // for Failed: the resolver's or the loop's words
};

// "MX", "TXT", …: how a finding names what was asked.
const char* DnsTypeName(DnsType type);
// Whether an outcome says something about the name (found, no records, no such domain).
inline bool Conclusive(DnsOutcome outcome)
{
    return outcome == DnsOutcome::Found || outcome == DnsOutcome::NoRecords || outcome == DnsOutcome::NoDomain;
}

class CDnsResolver {
public:
    static constexpr std::size_t kInFlight = 128;
    static constexpr int kMaxCnames = 8;
    static constexpr std::chrono::milliseconds kTimeout{5000};

    CDnsResolver();
    ~CDnsResolver();
    CDnsResolver(const CDnsResolver&) = delete;
    CDnsResolver& operator=(const CDnsResolver&) = delete;

    // Sets up the resolver on `loop` (which must outlive it): the system's configuration when
    // `server` is empty, else that one server. False with `failure` when it cannot be set up.
    bool Open(CPollLoop& loop, const std::string& server, std::chrono::milliseconds timeout, std::string& failure);

    // Asks for `name`'s records of `type`; `done` gets the answer from inside Run (and may ask
    // again). A name that is not a DNS name gets Failed at once, from inside Run too.
    void Query(const std::string& name, DnsType type, std::function<void(const CDnsAnswer&)> done);

    // Runs the loop until every query, including those asked from answers, is answered. False
    // when `canceled` held first: the queries left are dropped without their answers.
    bool Run(const std::function<bool()>& canceled);

    std::size_t Answered() const { return answered; }
    std::size_t Asked() const { return asked; }

private:
    struct CQuery;
    class CSocketClient;
    class CTimerClient;
    static void SocketState(void* data, int fd, int readable, int writable);
    static void Answer(void* data, int status, int timeouts, unsigned char* buffer, int length);
    // An answer of a CNAME chain alone: the query again for the name it ends at, or its failure.
    void FollowCnames(std::unique_ptr<CQuery> query, const std::map<std::string, std::string>& cnames,
                      CDnsAnswer& answer);
    // Sends queued queries while fewer than kInFlight are out.
    void Launch();
    void Send(std::unique_ptr<CQuery> query);
    void Finish(std::unique_ptr<CQuery> query, const CDnsAnswer& answer);
    // c-ares's work after poll said `fd` is ready (-1: only its time-outs).
    void Process(int readFd, int writeFd);

    struct ares_channeldata* channel = nullptr;
    CPollLoop* loop = nullptr;
    std::unique_ptr<CTimerClient> timer;
    std::map<int, std::unique_ptr<CSocketClient>> sockets;
    std::vector<std::unique_ptr<CSocketClient>> closed;   // freed outside c-ares's calls
    std::deque<std::unique_ptr<CQuery>> waiting;
    std::deque<std::pair<std::unique_ptr<CQuery>, CDnsAnswer>> ready;   // answered without a query
    std::size_t inFlight = 0;
    std::size_t asked = 0;
    std::size_t answered = 0;
};

// Whether `name` is a DNS name a query can carry: labels of 1 to 63 bytes, 253 in all, without
// blanks, control bytes or any of the bytes c-ares reads specially.
bool ValidDnsName(const std::string& name);
