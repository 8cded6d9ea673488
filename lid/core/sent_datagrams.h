// What a UDP tunnel keeps of the datagrams it sent, so that an ICMP error
// about one of them can be told from one about bytes the tunnel never sent.
// An ICMP error quotes the failed datagram's headers, and a host's (its
// port unreachable) the start of its payload too: up to 520 bytes behind a
// 576-byte message, all of a short one. A router's may quote the headers
// alone. Anyone on the way, or anyone who can guess the ports, can make an
// ICMP error that names a destination. Only one who saw a datagram can
// quote what its sender made unguessable in it, but not every datagram's
// first bytes are its sender's: an answer to a request starts with what the
// request's sender wrote (for SIP, the status line and the Via list), and
// whoever sent the request can quote them. So the tunnel judges only
// whether a quote is the start of a datagram it sent there; which of its
// messages the quote stands for, if any, is the application's to tell from
// the bytes it is passed (icmp_reports.h).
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
    // the tunnel never sent them there, or a NAT on the path that reads SIP
    // rewrote them. Reported as quoting the headers alone.
    foreign,
    // No payload quoted, too little of it to stand for the datagram (it
    // matches one sent there so far as it goes), all of a datagram shorter
    // than `vouching_bytes` (anyone can guess a keep-alive), or a
    // destination with nothing kept: the report counts as one that quotes
    // the headers alone.
    headers,
    // The payload quoted is the start of a datagram sent there, its first
    // `vouching_bytes` at least: enough to hold, in a request of the phone,
    // what it made unguessable, but in an answer only what the request's
    // sender wrote.
    datagram,
};

class sent_datagrams {
public:
    // Destinations kept, datagrams kept for each, and the bytes kept of
    // each datagram: also the least a quote of a longer datagram must hold
    // to count as one of it. A request of the phone holds near its start
    // the branch of its top Via, which the phone made unguessable; an
    // answer of the phone starts with the status line and the Vias of the
    // request it answers, which that request's sender chose.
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
