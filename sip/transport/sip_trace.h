// The SIP trace: a ring of the last 64 SIP messages a phone sent or
// received, each with its direction, the remote party and the local time,
// rendered one entry at a time as HTML for the web interface's trace page.
// Its texts together hold at most byte_limit bytes (a store_budget): 64
// messages as large as a stream allows would hold 4 MiB, while 64 of usual
// sizes stay far below the limit, bounded by the count.
#ifndef SIP_TRANSPORT_SIP_TRACE_H
#define SIP_TRANSPORT_SIP_TRACE_H

#include "foundation/store_budget.h"
#include "foundation/str.h"

// One slot of the ring.
struct trace_entry {
    int received = 0;  // 1 received, 0 sent
    str text;          // the whole message as it went over the wire
    str remote;        // transport, host and port joined by ':'
    str time;          // local time of the addition, with milliseconds
    size_t charged = 0;  // bytes charged to the ring's budget
};

class trace_ring {
public:
    static constexpr int slot_count = 64;
    static constexpr size_t byte_limit = 1024 * 1024;

    // Stores the message in the next slot; once the ring holds 64 entries,
    // or its texts would hold more than byte_limit, the oldest entries give
    // way (all of them for a text past the limit alone). The text is shared,
    // not copied.
    void add(const str& text, const str& remote, int received);
    // Entry n counted from the oldest as an HTML fragment; the empty text
    // when n is negative or not below the count.
    str html(int n) const;
    void clear();

    int count() const { return entries; }
    // What the entries hold against the ring's bounds.
    const store_budget& budget() const { return held; }
    // Entry n counted from the oldest; null when there is none.
    const trace_entry* entry(int n) const;

private:
    // Empties the oldest slot; false when the ring is empty.
    bool drop_oldest();

    trace_entry slots[slot_count];
    store_budget held;
    int write_index = 0;  // the slot the next addition overwrites
    int entries = 0;      // valid entries, 0 to 64
};

// The current phone's local date and time: "day/month/year hh:mm:ss", with
// ":" and three digits of milliseconds when with_milliseconds is non-zero.
// The first argument is not used.
str format_trace_time(int unused, int with_milliseconds);
// The same text for a given local time.
str format_trace_time_at(long long local_seconds, int milliseconds, int with_milliseconds);

// A message text for the trace page: line ends become "<br>\n" (a CR or LF
// takes one following CR or LF with it), NUL bytes are dropped, and every
// byte outside printable ASCII, the blank and "%&<>" included, becomes a
// decimal character reference.
str trace_escape(const str& text);
// The same with the given text for a line end, and NUL bytes written as
// "&#0;" when keep_nul is set (the UPnP trace writes its records so).
str trace_escape(const str& text, const char* line_break, bool keep_nul);

#endif
