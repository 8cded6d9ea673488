// The receiving half of the SIP stack's binding to the daemon: datagrams on
// the SIP, SIPM, UPNP and STUNRTP tunnels, ICMP reports for UDP
// destinations, stream data, accept and close reports of TCP tunnels, the
// replies to the phone's "TUNNEL TCP RSETUP" requests, and the two test
// entries of the system tests.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/utils.h"
#include "sip/calls/sip_agent.h"
#include "sip/message/url_text.h"
#include "sip/transport/test_send.h"
#include "ui/core/display_bitmap.h"

namespace {

bool test_hooks_enabled() {
    const char* value = getenv("VANT710_TEST_HOOKS");
    return value && value[0] == '1' && value[1] == 0;
}

str header_of(const str& message, const char* name) {
    return utils::get_head(message).get_record_content(str(name), ':', str::lws);
}

// A STUN Binding Response or Shared Secret Response starts 0x01 0x01 or
// 0x01 0x02; SIP text never does.
bool looks_like_stun(const str& body) {
    return body.length() >= 2 && body[0] == 0x01 && (body[1] == 0x01 || body[1] == 0x02);
}

// The number after "UPNP" in a tunnel name of the UPnP client; -1 for other
// names.
int upnp_connection(const str& name) {
    const str word = name.get_field(0, ' ');
    const str number = word.substr(4, -1);
    if (word.length() > 4 && word.substr(0, 4) == "UPNP" && number.is_number() && number.length() <= 9)
        return number.value();
    return -1;
}

}  // namespace

void sip_agent::on_lpcp(const str& message) {
    const str line = message.get_line(0, false);
    const str w0 = line.get_field(0, ' ');
    const str w1 = line.get_field(1, ' ');
    const str w2 = line.get_field(2, ' ');
    if (w0 == "TUNNEL" && w1 == "UDP" && w2 == "PDU") {
        const str body = utils::get_body(message);
        if (body.is_empty()) return;
        const str name = header_of(message, "Name");
        const str from = header_of(message, "Host");
        const str host = from.get_field(0, ':');
        const int port = from.get_field(1, ':').value();
        if (name == "SIP") {
            if (looks_like_stun(body))
                stun_receive(body, host, port);
            else
                receive_packet(body, str("udp"), host, port);
        } else if (name == "SIPM") {
            stun_receive_measure(body, host, port);
        } else if (name == "STUNRTP") {
            if (looks_like_stun(body)) stun_receive_rtp(body, host, port);
        } else if (name == "UPNP") {
            upnp_receive_ssdp(body, host);
        }
    } else if (w0 == "TUNNEL" && w1 == "UDP" && w2 == "ICMP") {
        receive_icmp(header_of(message, "Remote"), header_of(message, "Quoted"),
                     utils::base64_decode(header_of(message, "Quote")));
    } else if (w0 == "TUNNEL" && w1 == "TCP") {
        receive_tcp(w2, message);
    } else if (w0 == "LPCP/1.1") {
        receive_reply(w1, header_of(message, "CSeq").value(), header_of(message, "Local-Port"));
    } else if (w0 == "TEST") {
        receive_test(w1, message);
    }
}

void sip_agent::receive_icmp(const str& remote, const str& quoted, const str& quote) {
    // The daemon could not deliver a datagram to this destination. The ids
    // are taken first, as a failure may send to the next destination and
    // so add records and pending packets.
    const str host = remote.get_field(0, ':');
    const int port = remote.get_field(1, ':').value();
    std::vector<int> failed;
    // The daemon vouches that the quote is the start of a datagram sent
    // there: it fails the one message filed under that start, whose own
    // datagram it reproduces (quote_index), and nothing else. A quote that
    // reproduces no filed message is about one that is over; one that
    // several share stands for none of them.
    bool as_headers = quoted != "datagram" || quote.is_empty();
    if (!as_headers) {
        const quote_finding found = pending.find_quoted(host, port, quote);
        str h(host);
        switch (found.what) {
        case quote_finding::kind::one: {
            const pending_packet* p = find_pending(found.id);
            if (p && p->last_text.substr(0, quote.length()).compare_sensitiv(quote)) failed.push_back(found.id);
            break;
        }
        case quote_finding::kind::shared: {
            // A host that drew many answers alike can send such reports as
            // fast as it likes.
            static log_throttle shared_quote;
            shared_quote.write(3, "ICMP report for %s:%d quotes the start of several pending messages: it fails none\n",
                               h.c_str(), port);
            break;
        }
        case quote_finding::kind::short_of_it:
            as_headers = true;
            break;
        case quote_finding::kind::none:
            break;
        }
    }
    if (as_headers) {
        // The headers alone, too little of a message's datagram to tell, or
        // a daemon that does not say: anyone who can guess the ports could
        // have made it, so it fails no more than the packet that made the
        // destination's record (the records are bounded in number).
        for (const sip_tcp_connection& c : tcp_connections)
            if (!c.is_tcp && c.host == host && c.port == port && c.packet_id != 0) failed.push_back(c.packet_id);
    }
    for (const int packet_id : failed) {
        // Only a packet bound there now fails: a late report, for a
        // datagram sent before the packet moved on, must not fail the
        // destination it has now. A request already answered reached its
        // destination; the report is about one of its repetitions.
        const pending_packet* p = find_pending(packet_id);
        if (!p || p->answered || p->transport != "udp" || p->host != host || p->port != port) continue;
        // An answer the phone sends again only when its request comes again
        // (to a request other than INVITE) loses nothing by a failure.
        const bool request = p->mark.is_request();
        if (!request && !p->retransmit) continue;
        // An answer's failure is the answer's alone: a stranger may draw
        // one to any address with a request of its own, so it leaves the
        // mark that turns the phone's own messages away from there as it
        // was, neither set nor extended.
        destination_failed(packet_id, request);
    }
}

list_sip_tcp_connection::iterator sip_agent::find_tunnel(const str& name) {
    for (auto it = tcp_connections.begin(); it != tcp_connections.end(); ++it)
        if (it->is_tcp && it->name == name) return it;
    return tcp_connections.end();
}

void sip_agent::receive_tcp(const str& subcommand, const str& message) {
    const str name = header_of(message, "Name");
    const int upnp = upnp_connection(name);
    if (upnp >= 0) {
        if (subcommand == "PDU")
            upnp_receive_tcp(utils::get_body(message), upnp);
        else if (subcommand == "CLOSE")
            upnp_tcp_closed(upnp);
        else if (subcommand == "CONN_REFUSED")
            upnp_tcp_refused(upnp);
        return;
    }
    if (subcommand == "PDU") {
        const auto position = find_tunnel(name);
        if (position == tcp_connections.end()) return;
        receive_stream(position, utils::get_body(message));
    } else if (subcommand == "ACCEPT") {
        if (name.get_field(0, ' ') != "SIP") return;
        accept_tunnel(name, header_of(message, "Remote"));
    } else if (subcommand == "CLOSE") {
        if (name.substr(0, 3) != "SIP") return;
        const auto position = find_tunnel(name);
        if (position == tcp_connections.end()) return;
        // The bindings granted over it name a port nothing listens on any
        // more: their lines register again over a new connection. A
        // connection the phone closes itself draws nothing here.
        const unsigned granted = position->granted_lines;
        drop_record(position, 0);
        for (int line = 0; line < line_count; line++)
            if (granted & (1u << line)) registration_connection_closed(line);
    } else if (subcommand == "CONN_REFUSED") {
        // The connection failed after the daemon accepted the set-up: the
        // destination fails as with a refused set-up, and the record goes.
        const auto position = find_tunnel(name);
        if (position == tcp_connections.end()) return;
        const int packet_id = bound_to(position->packet_id, *position) ? position->packet_id : 0;
        drop_record(position, 0);
        if (packet_id != 0) destination_failed(packet_id);
    }
}

bool sip_agent::bound_to(int packet_id, const sip_tcp_connection& c) {
    // A request may have given up on a connection (its transaction's time
    // ran out while the daemon still connected) and moved on to another
    // destination, or ended: the connection's fate is no longer its own.
    const pending_packet* p = packet_id != 0 ? find_pending(packet_id) : nullptr;
    return p && p->transport == (c.is_tls ? "tls" : "tcp") && p->host == c.host && p->port == c.port;
}

bool sip_agent::open_tls(list_sip_tcp_connection::iterator position, const str& bytes, str& plaintext) {
    sip_tcp_connection& c = *position;
    tls_connection& engine = *c.tls;
    const bool was_established = engine.established();
    engine.receive(bytes);
    plaintext = engine.take_received();
    const str answer = engine.take_output();
    if (!answer.is_empty()) lpcp_request("TUNNEL TCP PDU").header("Name", c.name).body(answer).send();
    const bool ended = engine.failed() || engine.closed();
    // Bytes on a connection whose check no longer stands close it (the
    // function says so in the log), as a failure does.
    if (!ended && !trust_outdated(c)) {
        // What queued during the handshake leaves now.
        if (!was_established && engine.established()) {
            c.queued_packets.clear();
            if (!c.tx_queue.is_empty()) flush_tcp_queue(position);
        }
        return true;
    }
    str h(c.host), n(c.name), s(c.server_name);
    if (engine.failed())
        debug_log(1, "SIP TLS tunnel %s to %s (%s:%d) failed (alert %d sent, %d received), closing it\n", n.c_str(),
                  s.c_str(), h.c_str(), c.port, engine.alert_sent(), engine.alert_received());
    else if (engine.closed())
        debug_log(2, "SIP TLS tunnel %s to %s (%s:%d) closed by the peer\n", n.c_str(), s.c_str(), h.c_str(), c.port);
    // A handshake that never completed fails the packets whose messages
    // waited for it, as a refused connection does.
    // Only a packet still bound for this destination fails here.
    std::vector<int> failed;
    if (!was_established) {
        for (const int packet_id : c.queued_packets)
            if (bound_to(packet_id, c)) failed.push_back(packet_id);
        if (bound_to(c.packet_id, c)) failed.insert(failed.begin(), c.packet_id);
    }
    drop_record(position, 1);
    for (const int packet_id : failed) destination_failed(packet_id);
    return false;
}

void sip_agent::receive_stream(list_sip_tcp_connection::iterator position, const str& bytes) {
    sip_tcp_connection& c = *position;
    const str host = c.host;
    const int port = c.port;
    const str name = c.name;
    const str transport = c.is_tls ? "tls" : "tcp";
    if (c.is_tls) {
        str plaintext;
        if (!open_tls(position, bytes, plaintext)) return;
        c.rx_buffer += plaintext;
    } else {
        c.rx_buffer += bytes;
    }
    // Other records give way should the streams now hold past their budget.
    charge_buffers(c);
    bool took_message = false;
    for (;;) {
        const framed_packet cut = utils::frame_first_packet(c.rx_buffer, true, max_stream_bytes);
        if (cut.status == framing_status::incomplete) {
            // A header block that has not ended within the bound never will.
            if (c.rx_buffer.length() > max_stream_bytes) break;
            // Complete messages and keep-alives (blank lines) keep the
            // tunnel open; bytes of a message that never ends do not.
            if (took_message || c.rx_buffer.strip_whitespace(str::lws).is_empty()) keep_open(c);
            // The rest of a message is kept in a buffer of its own size: as a
            // piece of what the daemon sent it would hold on to all of it.
            if (!c.rx_buffer.is_empty()) c.rx_buffer = c.rx_buffer.exact_copy();
            charge_buffers(c);
            return;
        }
        if (cut.status != framing_status::complete) break;
        c.rx_buffer = c.rx_buffer.substr(cut.consumed, -1);
        took_message = true;
        const str invite_call_id =
            c.is_tls && cut.packet.get_field(0, ' ') == "INVITE" ? sip_packet(cut.packet).call_id : str();
        receive_packet(cut.packet, transport, host, port);
        // The handling may have closed the tunnel.
        const auto again = find_tunnel(name);
        if (again == tcp_connections.end()) return;
        position = again;
        // A call the peer set up over this connection: the phone's own
        // requests in it may go back this way. An INVITE that made no call
        // (refused, or of no line) set up no dialog.
        if (!invite_call_id.is_empty() && has_call(invite_call_id)) note_dialog(*position, invite_call_id);
    }
    str h(host), n(name);
    debug_log(1, "SIP tunnel %s from %s:%d: message beyond %d bytes or unreadable, closing it\n", n.c_str(), h.c_str(),
              port, max_stream_bytes);
    const auto again = find_tunnel(name);
    if (again != tcp_connections.end()) drop_record(again, 1);
}

void sip_agent::receive_reply(const str& status, int cseq, const str& local_port) {
    for (auto it = tcp_connections.begin(); it != tcp_connections.end();) {
        if (it->setup_cseq != cseq || cseq == 0) {
            ++it;
            continue;
        }
        if (status != "200") {
            const int packet_id = bound_to(it->packet_id, *it) ? it->packet_id : 0;
            drop_record(it, 0);
            if (packet_id != 0) destination_failed(packet_id);
            return;
        }
        if (it->packet_id != 0 && !bound_to(it->packet_id, *it)) {
            // Up only after the request that opened it gave up on it: what
            // waits in its queue would reach a server the request has left
            // (or after its owner was told it failed).
            str n(it->name);
            debug_log(2, "SIP tunnel %s came up after its request gave up on it: closed\n", n.c_str());
            drop_record(it, 1);
            return;
        }
        if (!local_port.is_empty()) {
            it->local_port = local_port;
            flush_tcp_queue(it);
        }
        ++it;
    }
}

void sip_agent::receive_test(const str& word, const str& message) {
    if (!test_hooks_enabled()) {
        str w(word);
        debug_log(1, "TEST %s refused: test hooks are off\n", w.c_str());
        return;
    }
    if (word == "SIPSEND") {
        sip_send_test_request(*this, utils::get_body(message));
    } else if (word == "CLOCK") {
        // Moves the phone's clock forward, so that a system test sees the
        // schedules of minutes and hours now.
        const str skip = header_of(message, "Skip");
        if (!skip.is_number() || skip.length() > 9 || skip.value() <= 0) {
            debug_log(1, "TEST CLOCK: unusable Skip header\n");
            return;
        }
        debug_log(5, "TEST CLOCK: the clock moves %d ms forward\n", skip.value());
        clock_skip(skip.value());
    } else if (word == "BITMAP") {
        // The picture that the web will show of the display, logged in
        // Base64 so that a test can set it beside the board's own.
        phone* p = current_phone_or_null();
        if (p) {
            str encoded = utils::base64_encode(display_bitmap(p->gui));
            debug_log(1, "TEST BITMAP: %s\n", encoded.c_str());
        }
    } else if (word == "COMMAND") {
        // A command of the user interface: the header "Word" and the
        // arguments "A1" to "A6", each %XX-escaped so that one can hold
        // line ends.
        const str command_word = header_of(message, "Word");
        static const char* const names[6] = {"A1", "A2", "A3", "A4", "A5", "A6"};
        str args[6];
        for (int i = 0; i < 6; i++) args[i] = url_unescape(header_of(message, names[i]));
        str w(command_word), first(args[0]);
        debug_log(5, "TEST COMMAND: %s %s\n", w.c_str(), first.c_str());
        command(command_word, args[0], args[1], args[2], args[3], args[4], args[5]);
    }
}
