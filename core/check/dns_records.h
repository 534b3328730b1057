// check/dns_records.h: reading the TXT records the check looks at: SPF (RFC 7208), DMARC
// (RFC 7489) and DKIM keys (RFC 6376 3.6.1). Pure functions of the record's text (its strings
// already joined); the DNS is the caller's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Why a record cannot be used, with the part of it at fault.
enum class RecordFault {
    None,
    UnknownTerm,    // a mechanism or tag this kind of record does not have
    Repeated,       // a modifier or tag given twice
    BadNetwork,     // ip4:/ip6: not an address and prefix length
    BadDomain,      // a domain-spec that is no domain name
    BadValue,       // a tag's value out of its range (p=, sp=, pct=, k=, base64)
    NotFirst,       // v= missing or not the first tag
    Missing,        // a required tag is absent (DMARC p=, DKIM p=)
};

struct CSpfRecord {
    RecordFault fault = RecordFault::None;
    std::string faultyPart;               // the term at fault
    std::vector<std::string> includes;    // include: targets, in order
    std::string redirect;                 // redirect= target when it applies (no "all"), else empty
    int lookups = 0;   // terms of this record that cost a DNS lookup (RFC 7208 4.6.4), redirect included
};

// The texts among a name's TXT records that are SPF records ("v=spf1", any letter case, then a
// blank or the end).
std::vector<std::string> SpfRecords(const std::vector<std::string>& texts);
CSpfRecord ParseSpf(std::string_view record);
// Whether a domain-spec holds a macro (%{…}), so it names no domain before a message comes.
bool HasSpfMacro(std::string_view domainSpec);

struct CDmarcRecord {
    RecordFault fault = RecordFault::None;
    std::string faultyPart;
    std::string policy;   // p=: none, quarantine or reject
};

// The texts that begin with "v=DMARC1" (RFC 7489 6.6.3: other records there are ignored).
std::vector<std::string> DmarcRecords(const std::vector<std::string>& texts);
CDmarcRecord ParseDmarc(std::string_view record);

struct CDkimKeyRecord {
    RecordFault fault = RecordFault::None;
    std::string faultyPart;
    std::string keyType = "rsa";   // k=
    std::string publicKey;         // p= decoded; empty: revoked (RFC 6376 3.6.1)
};

CDkimKeyRecord ParseDkimKey(std::string_view record);
