#ifndef SIP_AGENT_SIP_H
#define SIP_AGENT_SIP_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "sip/agent/dirty_host.h"
#include "sip/agent/received_packet.h"
#include "sip/agent/registration.h"
#include "sip/message/sip_packet.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/sip_trace.h"

// A message that reached `sip::receive`, as it was handed in.
struct received_message {
    sip_packet message;
    str transport;
    str host;
    int port = 0;
};

using list_received_message = generic_list<received_message>;

// The SIP user agent of one phone.
class sip {
public:
    static constexpr int line_count = 7;

    // Hands one printed message to the owner for transmission: context,
    // pending packet id (0 outside any transaction), text, transport word,
    // destination host and port.
    typedef void (*send_function)(void* context, int packet_id, const str& text, const str& transport,
                                  const str& host, int port);

    // The owner's event sink: context, event word, subject (a call id, or a
    // line number in decimal), and the arguments a1 to a7 of the event.
    typedef void (*event_function)(void* context, const str& word, const str& subject, const str& a1,
                                   const str& a2, const str& a3, const str& a4, const str& a5, const str& a6,
                                   const str& a7);

    sip() = default;
    sip(const sip&) = delete;
    sip& operator=(const sip&) = delete;

    void set_send_callback(send_function fn, void* context) {
        send_callback = fn;
        send_context = context;
    }

    void set_event_callback(event_function fn, void* context) {
        event_callback = fn;
        event_context = context;
    }
    // Reports an event to the owner (nothing without a sink); arguments
    // not given are empty.
    void emit(const str& word, const str& subject, const str& a1);

    // Finds the STUN server for line 0 to 6 (sip/agent/stun_server.cpp):
    // the setting stun_server, looked up when it is a name, else the SRV
    // records of _stun._udp. and the host of the identity's user_host. The
    // result is the event "STUN_SERVER" with the line and host ":" port;
    // lookups that must wait for DNS call this again with the same line.
    void resolve_stun_server(int line);
    static void resolve_stun_server_callback(void* agent, void* line);

    // The command entry of the stack; words it does not know are ignored.
    void command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                 const str& a6);

    // The phone's own addresses, from the settings of the current phone (all
    // empty without one): the setting ip_adr, with ':' and the SIP port to
    // announce (network_id_port when use_nw_port is on and that port is not
    // 0, else 5060); the public address ip_adr2 (with ':' and sip_port2)
    // when NAT traversal found one, else the local address; and the setting
    // user_transport of identity line + 1 (empty outside lines 0 to 6).
    str local_address(int with_port) const;
    str contact_address(int with_port) const;
    str line_transport(int line) const;

    // Settings read at each use: sip_retry_t1 in ms (500 below 1),
    // max_forwards (70 when not positive), dirty_host_ttl in seconds.
    int t1() const;
    int max_forwards() const;
    int dirty_host_ttl() const;

    // A message as received. Until the full intake exists, a response is
    // matched to its pending request (check_received_packet) and every
    // message is kept in `received_log` for its handler. Local answers of the
    // transport come with an empty transport and host and port 0.
    void receive(const sip_packet& message, const str& transport, const str& host, int port);

    // ---- transaction bookkeeping ---------------------------------------
    pending_packet* find_pending(int id);
    // The retransmission filter. Returns 1 for a repetition of a message
    // received in the last 64 x T1 ms (over UDP, a repeated request gets our
    // pending answer to it again, a repeated final answer to our INVITE our
    // ACK again). Otherwise the message is remembered and 0 returned; a
    // response (or ACK) is matched to the pending message it answers, which
    // is marked answered and stops retransmitting, and `out` receives a copy
    // of that message as it was given, with the route plan of its
    // destination. A PRACK stops the retransmission of the reliable
    // provisional answers of its Call-ID.
    int check_received_packet(const sip_packet& message, const str& transport, sip_packet& out);
    static void remove_received_packet(void* agent, void* id);
    // The delivery of pending packet `id` failed: its destination is marked
    // unreachable and the next route candidate is tried at once.
    void destination_failed(int id);
    // No destination is left for pending packet `id`: an unanswered request
    // gets its local failure answer through receive; the record goes.
    void pending_packet_timeout(int id);
    void pending_packet_remove(int id);
    static void pending_packet_remove_callback(void* agent, void* id);
    void add_dirty_host(const str& transport, const str& host, int port);
    void remove_dirty_host(const str& transport, const str& host, int port);
    bool is_dirty_host(const str& transport, const str& host, int port) const;
    static void dirty_host_timeout(void* agent, void* id);

    // ---- transport (sip/transport) -----------------------------------
    // The retransmission step of pending packet `id` (timer callback form:
    // the sip object and the id as a pointer-sized integer).
    static void retransmit_timer(void* agent, void* id);
    // A copy of the message with its interface placeholders resolved for a
    // destination host; tcp is 1 for TCP and TLS.
    sip_packet resolve_placeholders(const sip_packet& message, int tcp, const str& host) const;
    // Answers a request locally with "302 ENUM Redirection" to the URI.
    void enum_redirect(const sip_packet& request, const str& uri);
    // Sends printed text through the owner's callback.
    void send_text(int packet_id, const str& text, const str& transport, const str& host, int port);

    registration registrations[line_count];

    // The SIP trace of the phone: the last 64 messages sent and received
    // (sip/transport/sip_trace.cpp). trace_html gives entry n counted from
    // the oldest, the empty text past the newest.
    void trace_add(const str& text, const str& remote, int received);
    str trace_html(int n) const;
    void clear_trace();
    trace_ring trace;

    event_function event_callback = nullptr;
    void* event_context = nullptr;
    send_function send_callback = nullptr;
    void* send_context = nullptr;
    list_pending_packet pending_packets;  // newest first
    list_dirty_host dirty_hosts;          // newest first
    list_received_packet received_packets;  // oldest first
    // What receive was handed, oldest first, at most max_received records.
    list_received_message received_log;
    static constexpr int max_received = 64;
};

// Timer and resolver callbacks carry ids as pointer-sized integers.
inline void* id_pointer(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
inline int pointer_id(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

#endif
