// The phone's UDP messages that an ICMP error report may fail, filed by the
// start of their datagrams. The daemon passes on the payload bytes a report
// quotes when they are the start of a datagram it sent to that destination
// (lid/core/icmp_reports.h); this index tells which pending message, if
// any, the quote stands for, at a cost that does not depend on how many
// messages are pending.
//
// A quote stands for a message when it holds the part of its datagram that
// no one but the phone and its destination could have written out: a
// request's start up to the end of its top Via's branch, which the phone
// made unguessable. An answer starts with what the request's sender wrote
// (the status line and its Vias), so its first 256 bytes are only what
// tells one answer from another; a quote that several pending messages
// share stands for none of them, so a host that draws many answers alike
// cannot fail them all with one report.
//
// Only messages the phone sends again by itself are filed (its requests over
// UDP, its answers to INVITEs): a final answer to another request is sent
// again only when that request comes again, so failing it changes nothing.
// A message leaves the index when it is answered (or acknowledged), when
// its record ends, and when its next datagram differs.
#ifndef SIP_TRANSPORT_QUOTE_INDEX_H
#define SIP_TRANSPORT_QUOTE_INDEX_H

#include <cstddef>
#include <unordered_map>

#include "foundation/str.h"

class pending_packet;

// How much of an answer's datagram a quote must hold to stand for it, at
// least: no less than the daemon vouches for.
constexpr int answer_standing_bytes = 256;

// The length of the start of a datagram of the phone that stands for its
// message: a request's up to the end of its top Via's branch value, an
// answer's first answer_standing_bytes. -1 when the text holds no such
// start: an answer shorter than that, a request whose top Via has no branch
// or whose branch value runs to the end of the text (a quote that stops
// there may be of a longer value). The same rule reads the phone's
// datagrams as it files them and the quotes as they come.
int standing_length(const str& text);
// The same, but a branch value that runs to the end of the text ends there,
// with `open` set.
int standing_length(const str& text, bool& open);

// What a quote stands for among the filed messages.
struct quote_finding {
    enum class kind {
        none,    // no filed message: it is about one that is over
        one,     // the message `id`
        shared,  // several filed messages start alike: it stands for none
        short_of_it,  // it does not reach far enough to tell (see standing_length)
    };
    kind what = kind::none;
    int id = 0;
};

class quote_index {
public:
    // Files the record under its destination and the start of `last_text`,
    // when it is a message the phone repeats by itself over UDP and that
    // start can stand for it; it leaves the place it had before.
    void enter(pending_packet& record);
    // Takes the record out, if filed.
    void leave(pending_packet& record);
    // What the quote of a datagram sent to host:port stands for. For `one`
    // the caller still compares the record's text with the quote.
    quote_finding find(const str& host, int port, const str& quote) const;
    // Keys filed now (for tests).
    size_t size() const { return entries.size(); }

private:
    // The messages filed under one key: their number and their ids XORed,
    // which is the id when there is one. Adding and removing cost the same
    // whatever the number.
    struct entry {
        int count = 0;
        int ids = 0;
    };
    std::unordered_map<size_t, entry> entries;
};

#endif
