// What a UDP tunnel keeps of the datagrams it sent, so that an ICMP error
// about one of them can be told from one about bytes the tunnel never sent.
// An ICMP error quotes the failed datagram's headers, and a host's (its
// port unreachable) the start of its payload too: up to 520 bytes behind a
// 576-byte message, all of a short one. A router's may quote the headers
// alone. Anyone on the way, or anyone who can guess the ports, can make an
// ICMP error that names a destination; only one who saw the datagram can
// quote its payload. So a quote that differs from every datagram the
// tunnel sent there lately is no report about them.
//
// Kept per destination (dotted address and port): the start of the last
// few distinct datagrams sent there, newest first, for the destinations
// sent to last; a repetition of a datagram kept moves it up rather than
// taking another place. The bounds hold whatever the application sends:
// a tunnel that answers many hosts pushes out the ones it sent to longest
// ago, whose reports then count as quoting the headers alone, as a report
// about a destination the tunnel never sent to does.
#ifndef LID_CORE_SENT_DATAGRAMS_H
#define LID_CORE_SENT_DATAGRAMS_H

#include <vector>

#include "foundation/str.h"

// What a quote in an ICMP error says of the datagram it is about, from
// nothing to the most.
enum class quote_verdict {
    // Payload bytes that no datagram kept for that destination starts with:
    // the tunnel never sent them there.
    foreign,
    // No payload quoted, too little of it to stand for the datagram (it
    // matches one sent there so far as it goes), all of a datagram shorter
    // than `vouching_bytes` (anyone can guess a keep-alive), or a
    // destination with nothing kept: the report counts as one that quotes
    // the headers alone.
    headers,
    // The payload quoted is the start of a datagram sent there, long enough
    // to stand for it: its first `vouching_bytes` at least.
    datagram,
};

class sent_datagrams {
public:
    // Destinations kept, datagrams kept for each, and the bytes kept of
    // each datagram: also the least a quote of a longer datagram must hold
    // to stand for it. A payload this long holds what its sender made
    // unguessable for each message (for SIP, the branch of the top Via and
    // the tags), behind whatever start every message of its kind shares.
    static constexpr int max_destinations = 32;
    static constexpr int per_destination = 4;
    static constexpr int vouching_bytes = 256;

    // A datagram of `length` bytes, starting with `data`, left for the
    // dotted address and port.
    void note(const str& address, int port, const str& data);
    void note(const str& address, int port, const unsigned char* data, int length);

    // What a quote says: `length` the datagram's payload length as its
    // quoted UDP header gives it, `quoted` the payload bytes the ICMP
    // message carries (no more than `length`).
    quote_verdict judge(const str& address, int port, int length, const str& quoted) const;

    // Destinations kept now.
    int destinations() const { return static_cast<int>(kept.size()); }

private:
    struct datagram {
        int length = 0;
        str start;  // its first min(length, vouching_bytes) bytes
    };
    struct destination {
        str address;
        int port = 0;
        std::vector<datagram> datagrams;  // newest first
    };
    std::vector<destination> kept;  // the one sent to last first
};

#endif
