#ifndef SIP_AGENT_DIRTY_HOST_H
#define SIP_AGENT_DIRTY_HOST_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

// A destination that failed recently; routing and retransmission skip it
// until its mark timer removes it (the setting dirty_host_ttl, in seconds).
struct dirty_host {
    int id = 0;
    str transport;
    str host;
    int port = 0;
    timeout mark_timer;
};

using list_dirty_host = generic_list<dirty_host>;

#endif
