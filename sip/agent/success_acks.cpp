// The ACK of a 2xx to an INVITE of the phone's, sent again for each
// repetition of that 2xx. A peer that does not get the ACK repeats its 2xx
// and ends the call when its repetitions run out (RFC 3261, section
// 13.3.1.4). The ACK of a 2xx is a transaction of its own, with a branch of
// its own: nothing of the 2xx's transaction leads to it, so the call keeps
// it (sip_connection::last_ack) for as long as it stands.
#include <algorithm>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/sip.h"
#include "sip/transport/packet_output.h"
#include "sip/transport/send_path.h"

bool sip::acknowledge_repeated_success(const sip_packet& response) {
    if (response.is_request || response.status < 200 || response.status > 299 || response.cseq_method != "INVITE" ||
        response.is_local_answer())
        return false;
    for (sip_connection& call : connections) {
        if (call.finished || !call.last_ack.made() || call.call_id != response.call_id ||
            call.local_address.tag != response.from.tag || call.remote_address.tag != response.to.tag)
            continue;
        const success_ack& kept = call.last_ack.get();
        // The 2xx of an INVITE the call has not acknowledged yet is its
        // answer, not a repetition.
        if (kept.ack.cseq.uvalue() != response.cseq.uvalue() || kept.ack.to.tag != response.to.tag) return false;
        if (response.source_host != kept.answer_host) {
            // A host that learnt the dialog (the dialog package tells it)
            // draws nothing.
            static log_throttle foreign;
            str name(call.name), source(response.source_host);
            foreign.write(3, "Repeated 2xx of call %s from %s, where its answer did not come from: dropped\n",
                          name.c_str(), source.c_str());
            return true;
        }
        str name(call.name);
        // A far end repeats its 2xx T1, 2 T1, 4 T1 ... apart (at most T2,
        // T1 its own, 500 ms unless set): repetitions that come faster are
        // not its timer, and the ACK, which goes where the far end's Contact
        // says, is not sent for each of them. A clock set back counts as
        // time enough.
        const int64_t since = clock_now_ms() - kept.sent_ms;
        if (since >= 0 && since < std::min(t1(), 500) / 2) {
            static log_throttle hurried;
            hurried.write(3, "Repeated 2xx of call %s sooner than a far end repeats: dropped\n", name.c_str());
            return true;
        }
        debug_log(4, "Repeated 2xx of call %s: its ACK again\n", name.c_str());
        send_success_ack_again(call);
        return true;
    }
    return false;
}

void sip::send_success_ack_again(sip_connection& call) {
    call.last_ack.edit().sent_ms = clock_now_ms();
    const success_ack& kept = call.last_ack.get();
    if (pending_packet* p = find_pending(kept.packet_id)) {
        // Still on its way to a destination (a lookup): it goes once there.
        if (p->host.is_empty()) return;
        if (p->transport == "udp")
            resend_pending(*p);
        else
            send_a_packet(*this, *p);
        return;
    }
    // Its record ended (it lasts a minute, a call longer): the same
    // request anew, whose record serves the repetitions that follow.
    const sip_packet ack = kept.ack;
    const int id = send_packet(*this, ack);
    call.last_ack.edit().packet_id = id;
}
