// The ACK of a 2xx to an INVITE of the phone's, sent again for each
// repetition of that 2xx. A peer that does not get the ACK repeats its 2xx
// and ends the call when its repetitions run out (RFC 3261, section
// 13.3.1.4). The ACK of a 2xx is a transaction of its own, with a branch of
// its own: nothing of the 2xx's transaction leads to it, so the call keeps
// it (sip_connection::last_ack) for as long as it stands. A late 2xx to an
// older INVITE of the call is acknowledged too, with an ACK of its own, when
// it comes from where that INVITE's own 2xx came from (the call keeps that
// host for its last few INVITEs): the kept ACK stays the newest INVITE's,
// whose 2xx may still come again.
#include <algorithm>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/sip.h"
#include "sip/transport/packet_output.h"
#include "sip/transport/send_path.h"

namespace {

// Sends a pending ACK again: its text over UDP, the request anew over a
// stream; one still waiting for a destination goes once it has one.
void send_ack_again(sip& agent, pending_packet& p) {
    if (p.host.is_empty()) return;
    if (p.transport == "udp")
        agent.resend_pending(p);
    else
        send_a_packet(agent, p);
}

// The ACK of a 2xx to an older INVITE of the call than the one whose ACK it
// keeps: the one sent for that 2xx while its record stands, so that a peer
// repeating it gets the same request and the phone keeps no more records
// than one for each such INVITE; else a new one, the kept ACK with that
// CSeq and a branch of its own. It ranks with the call's records, below the
// phone's own exchanges, and replaces nothing the call keeps.
void acknowledge_older_success(sip& agent, const sip_connection& call, const sip_packet& response) {
    const unsigned number = response.cseq.uvalue();
    for (pending_packet* p : agent.pending_with_call(call.call_id)) {
        const pending_mark& sent = p->mark;
        if (!sent.is_request() || sent.cseq_method() != "ACK" || sent.cseq().uvalue() != number ||
            sent.from_tag() != response.from.tag || sent.to_tag() != response.to.tag)
            continue;
        send_ack_again(agent, *p);
        return;
    }
    sip_packet ack = call.last_ack.get().ack;
    ack.cseq = str(static_cast<int>(number), 0);
    ack.branch = new_branch();
    ack.drawn_by_peer = 1;
    send_packet(agent, ack);
}

}  // namespace

bool sip::acknowledge_repeated_success(const sip_packet& response) {
    if (response.is_request || response.status < 200 || response.status > 299 || response.cseq_method != "INVITE" ||
        response.is_local_answer())
        return false;
    for (sip_connection& call : connections) {
        if (call.finished || !call.last_ack.made() || call.call_id != response.call_id ||
            call.local_address.tag != response.from.tag || call.remote_address.tag != response.to.tag)
            continue;
        const success_ack& kept = call.last_ack.get();
        // The 2xx of an INVITE newer than the one the call acknowledged
        // last is its answer, not a repetition.
        const unsigned number = response.cseq.uvalue();
        if (number > kept.ack.cseq.uvalue() || kept.ack.to.tag != response.to.tag) return false;
        // Each 2xx is judged by where its own INVITE's answer came from:
        // the first INVITE's may have come through a proxy, a re-INVITE's
        // straight from the far end.
        const bool older = number < kept.ack.cseq.uvalue();
        const str* answer_host = &kept.answer_host;
        if (older) {
            answer_host = nullptr;
            for (const success_ack::older_answer& a : kept.older)
                if (a.cseq == number && !a.host.is_empty()) answer_host = &a.host;
        }
        if (!answer_host || response.source_host != *answer_host) {
            // A host that learnt the dialog (the dialog package tells it)
            // draws nothing, nor a 2xx to an INVITE whose answer the call
            // no longer keeps (or that was never answered with a 2xx).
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
        // The ACKs of older INVITEs keep a time of their own, so that their
        // 2xx, late or forged, never hold back the kept ACK.
        const int64_t since = clock_now_ms() - (older ? kept.older_sent_ms : kept.sent_ms);
        if (since >= 0 && since < std::min(t1(), 500) / 2) {
            static log_throttle hurried;
            hurried.write(3, "Repeated 2xx of call %s sooner than a far end repeats: dropped\n", name.c_str());
            return true;
        }
        if (older) {
            call.last_ack.edit().older_sent_ms = clock_now_ms();
            debug_log(4, "Late 2xx to CSeq %u of call %s: its own ACK\n", number, name.c_str());
            acknowledge_older_success(*this, call, response);
            return true;
        }
        call.last_ack.edit().sent_ms = clock_now_ms();
        debug_log(4, "Repeated 2xx of call %s: its ACK again\n", name.c_str());
        send_success_ack_again(call);
        return true;
    }
    return false;
}

void sip::send_success_ack_again(sip_connection& call) {
    const success_ack& kept = call.last_ack.get();
    if (pending_packet* p = find_pending(kept.packet_id)) {
        send_ack_again(*this, *p);
        return;
    }
    // Its record ended (it lasts a minute, a call longer): the same
    // request anew, whose record serves the repetitions that follow.
    const sip_packet ack = kept.ack;
    const int id = send_packet(*this, ack);
    call.last_ack.edit().packet_id = id;
}
