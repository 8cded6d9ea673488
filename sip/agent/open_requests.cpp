#include "sip/agent/open_requests.h"

#include <algorithm>
#include <limits>

#include "foundation/clock.h"
#include "sip/agent/sip.h"

namespace {

// Past the end of a transaction: its time-out answer, or the pass that
// drops a record kept until then, has come.
constexpr int64_t margin_ms = 2000;

}  // namespace

int open_request_wait_ms(sip& agent, const str& call_id, const char* method) {
    if (call_id.is_empty()) return 0;
    const int64_t now = clock_now_ms();
    int64_t last_end = -1;
    for (const pending_packet* p : agent.pending_with_call(call_id)) {
        if (!p->mark.is_request() || !p->retransmit || p->finally_answered || p->mark.cseq_method() != method)
            continue;
        // Before its first send the lookup of its route holds it at most
        // its lifetime.
        const int64_t end = p->transaction_end_ms != 0 ? p->transaction_end_ms : p->expires_ms;
        last_end = std::max(last_end, std::max(end, now));
    }
    if (last_end < 0) return 0;
    const int64_t wait = last_end - now + margin_ms;
    return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}
