#ifndef SIP_CALLS_SIP_TCP_CONNECTION_H
#define SIP_CALLS_SIP_TCP_CONNECTION_H

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "security/tls_connection.h"

// One TCP or TLS tunnel to a SIP peer, or one UDP destination to which a
// pending packet was sent (so that an error report for the destination can
// be mapped back to the packet). Records are kept newest first; lookups
// take the first match.
struct sip_tcp_connection {
    int id = 0;      // process-wide, from 1
    int is_tcp = 0;  // 0 for a UDP destination record
    str name;        // the LPCP tunnel name; "UDP-" and a number for UDP records
    str host;
    // TLS records: the name the server's certificate is checked against,
    // the host of the URI the opening request was routed by (or the address
    // when it had none).
    str server_name;
    int port = 0;
    int setup_cseq = 0;
    int is_tls = 0;
    // The TLS engine in client role; made only for records with is_tls 1.
    std::shared_ptr<tls_connection> tls;
    int packet_id = 0;  // the pending packet whose sending made the record
    // TLS records: pending packets whose messages joined the queue before
    // the handshake was done; they fail with `packet_id` when it does.
    std::vector<int> queued_packets;
    str rx_buffer;
    str tx_queue;
    size_t charged = 0;  // bytes charged to the stack's stream budget
    str local_port;  // empty until the daemon reports it
    timeout close_timer;
    int lifetime = 0;  // seconds; 0 until a registration sets it
    // Bit n: the registrar granted line n's REGISTER over this connection
    // last, so the line's binding names its local port and is reached
    // through it alone (sip_agent::set_tcp_lifetime).
    unsigned granted_lines = 0;
    int accepted = 0;  // 1 for a connection a peer opened to the phone
    // Stream records: the phone's address (the setting ip_adr) when the
    // connection was opened or accepted. Once the phone has another, the
    // connection is cut (sip_agent::close_streams_of_old_address).
    str opened_from;
    // TLS records: the Call-IDs of the calls whose INVITE crossed the
    // connection first, either way, newest last: the dialogs set up over it
    // (sip_agent::note_dialog). Their later requests may take it when they
    // are routed by the address of its server (a Record-Route written as an
    // address), though the server proved another name there. A Call-ID
    // stays as long as a call has it, so the list is bounded by the calls
    // the stack holds, and no number of later calls pushes a live one out.
    std::vector<str> dialogs;

    // What the record's buffers hold: bytes received and not yet taken as
    // messages, and bytes waiting to be sent.
    size_t buffered() const { return static_cast<size_t>(rx_buffer.length()) + static_cast<size_t>(tx_queue.length()); }

    void add_dialog(const str& call_id) {
        if (!call_id.is_empty() && !carries_dialog(call_id)) dialogs.push_back(call_id);
    }
    bool carries_dialog(const str& call_id) const {
        return std::any_of(dialogs.begin(), dialogs.end(), [&](const str& d) { return d.compare_sensitiv(call_id); });
    }
};

using list_sip_tcp_connection = generic_list<sip_tcp_connection>;

#endif
