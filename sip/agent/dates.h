// Times that peers send: Expires values as a number of seconds or as an
// RFC 1123 date, and the bound that every such time gets before it arms a
// timer. (The SIP trace's time stamp is format_trace_time of the trace.)
#ifndef SIP_AGENT_DATES_H
#define SIP_AGENT_DATES_H

#include "foundation/str.h"
#include "foundation/timeout.h"

// Seconds from now: the value of a number, or the time to a date such as
// "Thu, 01 Dec 2011 16:00:00 GMT" read as local time (negative once it has
// passed); 0 for a text that is neither.
int parse_date(const str& text);

// The longest time from a peer that becomes a timer, in seconds.
constexpr long long max_peer_seconds = 2000000;
// The longest session interval, in seconds: the longest a timer holds.
constexpr int max_session_seconds = longest_timer_seconds;
// Seconds from a peer as timer milliseconds: clamped to 0 to
// max_peer_seconds first, so that no product overflows.
int peer_seconds_ms(long long seconds);

#endif
