// A SIP message on its way out, request or response alike, as the user agent
// keeps it in its list `pending_packets` from the moment it is handed to
// send_packet until its lifetime ends: the message as given and as sent, the
// destination in use, the route candidates still to try, the UDP
// retransmission state and the local failure answer used when no
// destination is left. Records end in the order they were made, by one
// timer of the user agent, so a record holds no lifetime timer of its own;
// one of the phone's own requests whose transaction is still open stays
// past its lifetime, until its transaction ends it.
#ifndef SIP_TRANSPORT_PENDING_PACKET_H
#define SIP_TRANSPORT_PENDING_PACKET_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/list.h"
#include "foundation/out_of_line.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/message/sip_packet.h"
#include "sip/transport/pending_mark.h"
#include "sip/transport/record_order.h"
#include "sip/transport/record_owner.h"

// What a pending packet keeps only for a request, made when its routing or
// its sending first writes to it: a response, which most records of a
// flood are, holds none of it.
struct pending_request {
    // The request as the caller handed it in.
    std::shared_ptr<const sip_packet> given;
    // The host of the URI it was routed by (outbound proxy, Route or
    // Request-URI), as it stood before NAPTR, SRV and address lookups: the
    // name a TLS server's certificate must carry (RFC 5922, section 7). A
    // request sent on a route plan takes the name the plan carries (that of
    // the request it follows), if any.
    str server_name;
    // The hosts it was sent to, blank-separated, the first one first (a
    // move to the route's next candidate adds one). An answer counts as the
    // request's only from one of them.
    str sent_to;
    // While it waits for a lookup: runs shortly before the end of its
    // lifetime, so that a request the DNS servers keep waiting gets its
    // timed-out answer instead of going without any.
    timeout lookup_deadline;
};

class pending_packet {
public:
    void set_failure(int code, const str& reason) {
        failure_code = code;
        failure_reason = reason;
    }

    int id = 0;
    int answered = 0;  // 1 once a response of status 100 or above arrived (see finally_answered)
    str last_text;     // the text of the last send over UDP
    // The completed message that is printed and sent. A response sent over
    // UDP to its last destination keeps none (null): only `last_text`,
    // which its repetitions resend.
    std::unique_ptr<sip_packet> sent;
    // What comparisons read of the sent message, taken when it is set.
    pending_mark mark;
    str host;
    int port = 0;
    int retransmit = 0;  // 1: retransmitted over UDP until answered
    str transport;       // "udp", "tcp" or "tls"
    // Route candidates still to try, the head first: blank-separated words,
    // the first naming the kind ("udp", "tcp", "tls", "url", "a", "srv",
    // "enum").
    list_str candidates;
    timeout retransmit_timer;
    int factor = 1;  // retransmission back-off, a multiple of T1
    // The back-off at which retransmission to a destination ends; a
    // destination reported failed is given it at once.
    static constexpr int last_factor = 64;
    // The longest interval between two sends of a request (RFC 3261's
    // T2): one that had a provisional answer is sent again that often.
    static constexpr int t2_ms = 4000;
    // A request: the end of its transaction at its current destination,
    // 64 x T1 after the first send there, over any transport (on the clock
    // of clock_now); 0 before that send. One other than INVITE that had a
    // provisional answer and none final by then fails as timed out (408);
    // one without any answer moves on to its next route candidate or fails.
    int64_t transaction_end_ms = 0;
    int failure_code = 404;
    int64_t expires_ms = 0;  // end of its lifetime, on the clock of clock_now
    str failure_reason;  // empty: "Not Found"
    // Candidates expanded so far (URL, address, SRV and ENUM steps); routing
    // gives up past max_expansions, so answers that lead back to themselves
    // end in the local failure answer.
    int expansions = 0;
    // DNS questions asked for this message, by the walks of its lookups
    // whose end it took. An answer that leaves nothing in the cache (every
    // record refused) resumes the routing, which asks again; a walk asks at
    // most what is left of max_lookups, and once nothing is left the
    // message fails instead.
    int lookups = 0;
    // A lookup of its routing met DNS servers that failed to answer (no
    // answer, SERVFAIL, REFUSED): a request whose candidates then run out
    // may well have a destination, and fails as timed out, not as one
    // without a destination.
    bool server_failed = false;
    // A request that took a final answer: a challenge (401, 407) that
    // comes for it after that draws nothing more.
    bool finally_answered = false;
    // Set when the record is made, from what the phone sends
    // (sip::owner_of_sent). Once kept, only the user agent changes it, as
    // it moves the record to the order of its new owner.
    record_owner owner = record_owner::stranger;
    // The Call-ID under which the user agent's lookup holds it; for a
    // text-only response a piece of `last_text`.
    str call_id;
    size_t charged = 0;  // bytes charged to the list's budget (pending_records::charge)
    // Its key in the user agent's quote index while filed there (quote_index).
    size_t quote_key = 0;
    bool quote_filed = false;
    // Its place in the order of its owner's records (a stranger's or a
    // user's call's; the phone's own are in none), which the user agent
    // keeps.
    order_link<pending_packet> rank_link;
    // Requests only; see pending_request.
    out_of_line<pending_request> request;

    bool is_request() const { return sent && sent->is_request; }
    // A request sent and still waiting for what ends its transaction: not
    // an ACK (which has none), not one finally answered, not an INVITE
    // that a provisional answer handed over to its call. Its owner is told
    // how it ends (its final answer or a local failure answer), never left
    // without a word.
    bool awaits_transaction_end() const {
        return retransmit && is_request() && transaction_end_ms != 0 && !finally_answered &&
               !(answered && mark.cseq_method() == "INVITE");
    }
    // The request as the caller handed it in; none for a response, which
    // nothing asks for again.
    const sip_packet* given() const { return request.get().given.get(); }
    // For a request: the name its TLS server must carry (see
    // pending_request); empty for responses.
    const str& server_name() const { return request.get().server_name; }
    // Whether the request went to `source` (a host as a datagram or a
    // connection names it).
    bool went_to(const str& source) const {
        if (source.is_empty()) return false;
        const str& sent_to = request.get().sent_to;
        for (int i = 0;; i++) {
            const str host = sent_to.get_field(i, ' ');
            if (host.is_empty()) return false;
            if (host == source) return true;
        }
    }
    // Adds the current destination to `sent_to`; true when it was not there.
    bool note_destination() {
        if (host.is_empty() || went_to(host)) return false;
        str& sent_to = request.edit().sent_to;
        sent_to = sent_to.is_empty() ? host : sent_to + " " + host;
        return true;
    }
};

using list_pending_packet = generic_list<pending_packet>;

// The id of the next pending packet, shared by every phone of the process.
extern int next_pending_id;

// Expansions of route candidates allowed per message.
constexpr int max_expansions = 32;

// DNS questions allowed per message, whatever the aliases its names lead
// through.
constexpr int max_lookups = 32;

// Lifetime of a pending packet in milliseconds. A request of the phone's
// own that still awaits the end of its transaction then stays until it
// (pending_packet::awaits_transaction_end).
constexpr int pending_lifetime_ms = 60000;

#endif
