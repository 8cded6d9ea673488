// One call, or more exactly one dialog, of the SIP user agent: the addresses
// and identifiers of the dialog, the last message received in it, the INVITE
// the phone sent, the sequence counters, the route set, the session timer,
// both session descriptions with the media addresses, and the flags that the
// command, request and response handlers share.
//
// The user agent keeps its calls by value in `sip::connections`, newest
// first. A call is made as a temporary with the defaults below and copied to
// the front of the list; the copy keeps the id. Timers name a call only by
// its id, so a callback whose call is gone finds nothing and does nothing.
// The owner knows a call only by its call id text (`name`).
#ifndef SIP_CALLS_SIP_CONNECTION_H
#define SIP_CALLS_SIP_CONNECTION_H

#include <cstdint>

#include "foundation/list.h"
#include "foundation/out_of_line.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/message/sdp_session.h"
#include "sip/message/sip_address.h"
#include "sip/message/sip_packet.h"

// Dialog states of a call, as the dialog event package names them.
enum dialog_state_value { dialog_trying = 1, dialog_proceeding = 2, dialog_early = 3, dialog_confirmed = 4, dialog_terminated = 5 };

// The REFER outside a call that made the record: its answer may go out only
// after other requests of the dialog came, so it keeps its own Via values,
// where the answer goes and its CSeq. The status line last reported to the
// party that asked is what the report that ends its subscription tells,
// when the subscription runs out before the call has its final answer.
struct outside_refer {
    list_str via;
    reply_route reply;
    int cseq = 0;
    str last_report;
};

// The ACK of the last 2xx to an INVITE of the call that the phone
// acknowledged, kept while the call stands: a peer whose ACK got lost
// repeats its 2xx, and each repetition from the host that 2xx came from
// draws this ACK again (sip::acknowledge_repeated_success).
struct success_ack {
    // As handed to send_packet, its branch drawn beforehand, so that every
    // send of it is the same request.
    sip_packet ack;
    // The pending packet that carries it (it may have ended since).
    int packet_id = 0;
    // Where the 2xx came from, as the transport saw it.
    str answer_host;
    // The same for the INVITEs of the call acknowledged before it, newest
    // first, a few of them: a 2xx to an older INVITE draws its ACK only from
    // where that INVITE's own 2xx came from (its answer may have come
    // through a proxy, a later one straight from the far end). A 2xx to an
    // INVITE older than those draws nothing.
    struct older_answer {
        unsigned cseq = 0;  // 0: none
        str host;
    };
    static constexpr int older_answers_kept = 4;
    older_answer older[older_answers_kept];
    // When it was last sent (clock_now_ms): a far end repeats its 2xx T1 and
    // more apart, and what comes faster draws nothing.
    int64_t sent_ms = 0;
    // The same for the ACKs of late 2xx to older INVITEs of the call, which
    // keep a time of their own: they never hold back the kept ACK.
    int64_t older_sent_ms = 0;
};

class sip_connection {
public:
    // The defaults; the id is the next value of the process-wide call
    // counter and the SSRC a fresh random value.
    sip_connection();

    uint32_t id;
    int line = -1;             // identity 0 to 6; -1 none
    sip_packet last_received;  // the message being dispatched; empty otherwise
    str called_uri;            // Request-URI of the received INVITE
    sip_address remote_target; // its URI is the Request-URI of our requests
    sip_packet own_invite;     // the last INVITE we sent
    str call_id;               // the Call-ID header of the dialog
    sip_address local_address;   // carries the local tag
    sip_address remote_address;  // carries the remote tag
    // The Via values of the last received request and of the received
    // INVITE, each with where the answers to that request go (its source).
    // An answer takes both (address_answer).
    list_str request_via;
    reply_route request_reply;
    list_str invite_via;
    reply_route invite_reply;
    // Made by a REFER outside a call, which the record is for; none else.
    out_of_line<outside_refer> refer;
    int remote_cseq = 0;       // CSeq of the last received request (unsigned order)
    int local_cseq = 0;        // CSeq of our last request
    int invite_cseq = 0;       // CSeq of the last received INVITE
    int rseq = 0;              // RSeq of our last reliable provisional answer
    // RSeq of the last reliable provisional answer of the peer's that was
    // acknowledged with PRACK in this dialog; 0 before the first.
    uint32_t peer_rseq = 0;
    str refer_to;
    str referred_by;
    // A REFER of the peer's was taken in this dialog and its transfer is
    // under way: until its last report (a terminated NOTIFY, at the latest
    // when transfer_timer runs out) or the end of the replacement call, a
    // further REFER in any dialog of the call is answered 491 and starts
    // nothing. The reports go in this dialog.
    int transfer_under_way = 0;
    // The call's requests are the other party's doing, not the user's: a
    // call placed because a REFER asked for it (until it is answered), a
    // dialog forked by an extra 2xx that is ended at once. See
    // sip_packet::drawn_by_peer.
    int drawn_by_peer = 0;
    str extra_headers;         // header lines for the next INVITE
    list_str diversion;
    int outgoing = 0;
    int error_info_followed = 0;
    int invite_open = 0;
    int no_session = 0;
    int peer_100rel = 0;
    int peer_moh_stream = 0;
    int supported_examined = 0;
    int answered = 0;
    int final_response = 0;
    int cancelled = 0;
    int report_closed = 1;
    int auto_answer = 0;
    int conference = 0;
    int dialog_state = dialog_trying;
    str name;                  // the call id by which the owner knows the call
    str remote_media;          // "ip:port"; "0.0.0.0:0" for none
    str codecs;                // payload types offered, blank-separated
    int payload_type = 0;
    int dtmf_mode = 1;         // 0 in-band, 1 telephone events, 2 none
    int dtmf_payload_type = 0;
    int applied_payload_type = 0;
    str applied_remote_media;
    sdp_session remote_sdp;
    uint32_t ssrc;
    int packet_size = 0;
    str remote_ptime;
    int offer_received = 0;
    int peer_direction = 0;
    int media_direction = 3;   // 0 inactive, 1 sendonly, 2 recvonly, 3 sendrecv, 4 music on hold
    int peer_setup = 2;        // 0 passive, 1 active, 2 actpass, 3 other
    str moh_call_id;
    str local_media;           // "ip:port" where we receive RTP
    str public_media;
    sdp_session local_sdp;
    int no_media = 0;
    int srtp = 0;
    int session_interval = 0;  // seconds while we refresh; 0 otherwise
    int min_se = 0;
    timeout call_timer;        // sip::connection_timeout (the sip, the id)
    // An incoming call: the address its INVITE came from, and the timer that
    // refuses it unanswered at the ringing time (sip::unanswered_call_timeout).
    str source_host;
    size_t invite_bytes = 0;   // the length of that INVITE, which the call's fields hold on to
    // The key of that INVITE's transaction (transaction_mark::key), by which
    // its repetitions are known; 0 for a call that received none.
    size_t invite_key = 0;
    // The last provisional answer (180, 183) given to that INVITE as it was
    // handed to send_packet: a repetition of the INVITE gets it again, from
    // the call, whatever the stores of transactions were made to forget.
    // Its pieces share the call's buffers (Via list, Record-Route). Made with
    // the first such answer: a call that never rang holds none.
    out_of_line<sip_packet> last_provisional;
    timeout ringing_timer;
    int finished = 0;
    int timer_required = 0;
    str session_expires;
    list_sip_address route_set;
    int route_set_active = 0;
    int route_set_fixed = 0;
    list_sip_address record_route;
    str rtp_rx_stat;
    str rtp_tx_stat;
    // Outgoing calls: redirections followed and 422 retries made, each
    // bounded (max_redirections, max_session_retries); the ICE user and
    // password of the call's SDP, drawn once per call.
    int redirections = 0;
    int session_retries = 0;
    str ice_user;
    str ice_password;
    // While transfer_under_way: the end of the implicit subscription of the
    // REFER this dialog took, refer_subscription_seconds after it. Then the
    // peer gets the last NOTIFY ("terminated;reason=timeout") and the
    // transfer is given up, so that it no longer holds later REFERs off.
    // Made with the first REFER the dialog takes. The record of a REFER
    // outside a call runs the same subscription from its 202; its end
    // tells the asker the call's last status and the call goes on.
    out_of_line<timeout> transfer_timer;
    // A call we placed: the host the first 2xx to its INVITE came from as the
    // transport saw it, the next hop that INVITE went to. One of the hosts
    // a REFER in the call is taken from.
    str answer_host;
    // The host the dialog's last request of the phone's went to, where
    // routing led it (the remote target or the route set's first hop, a
    // name looked up): another host a REFER in the call is taken from.
    str request_host;
    // The host that `own_invite` went to, as its record named it when an
    // answer came from there: answers to that INVITE are taken only from
    // it, also once the record is gone (it lasts a minute, a call may ring
    // for longer).
    str invite_host;
    // Made with the first 2xx the call acknowledged.
    out_of_line<success_ack> last_ack;
};

using list_sip_connection = generic_list<sip_connection>;

// Gives an answer of the call the Via list of the request it answers and,
// beside it, where that request came from: the received INVITE's (invite
// true) or the last received request's.
void address_answer(sip_packet& answer, const sip_connection& call, bool invite);

// A call follows at most that many 3xx answers and Error-Info addresses, and
// retries its INVITE after 422 at most that many times.
constexpr int max_redirections = 5;
constexpr int max_session_retries = 5;

// How long the implicit subscription of a REFER the phone took lasts.
constexpr int refer_subscription_seconds = 60;

// The id the next call will take (process-wide, from 1).
extern uint32_t next_call_id;

#endif
