#ifndef SIP_AGENT_DIRTY_HOST_H
#define SIP_AGENT_DIRTY_HOST_H

#include <cstdint>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

// A destination that failed recently; routing and retransmission skip it
// for the setting dirty_host_ttl, in seconds. The mark counts until its
// time, on the clock, has passed: its timer only takes the record away, and
// may run late, after timers that fell due before it (a busy phone, a
// clock that moved on), which must not find the mark still standing.
struct dirty_host {
    int id = 0;
    str transport;
    str host;
    int port = 0;
    int64_t until_ms = 0;  // clock_now_ms() at which the mark ends
    timeout mark_timer;
};

using list_dirty_host = generic_list<dirty_host>;

// A destination whose failure is being handled now: unreachable for the
// whole move to the next route candidate, whatever its mark's time, so that
// no candidate naming it again is tried in that move.
struct failing_destination {
    str transport;
    str host;
    int port = 0;
};

#endif
