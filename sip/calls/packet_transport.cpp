// The sending half of the SIP stack's binding to the daemon's tunnels: a UDP
// message leaves as a datagram on the tunnel "SIP"; a TCP message on a
// tunnel to its peer, opened on first use with "TUNNEL TCP RSETUP" and
// queued until the daemon reports the tunnel's local port; a TLS message
// the same way, through the record's TLS engine in client role, whose
// handshake starts with the first flush and whose server must prove the
// name the request was routed by (the record keeps it beside the address).
// Each record of
// `tcp_connections` ends with its close timer (60 s idle, or the lifetime a
// registration gives it). Queues, receive buffers and the number of records
// are bounded, so a peer cannot make the phone hold any amount of them.
#include <algorithm>
#include <limits>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/utils.h"
#include "security/trusted_certificates.h"
#include "sip/calls/sip_agent.h"
#include "sip/agent/dates.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"
#include "sip/message/via_value.h"

namespace {

// Record ids and tunnel numbers, shared by every phone of the process.
int next_connection_id = 1;
int next_tunnel_number = 0;

// The phone's own address as its settings hold it now.
str own_address() {
    const settings_store* settings = current_settings();
    return settings ? settings->get(setting_id::ip_adr) : str();
}

}  // namespace

bool sip_agent::refused_host(const str& host) {
    if (host == "127.0.0.1" || host == "255.255.255.255" || host == "0.0.0.0") {
        str h(host);
        debug_log(1, "Did not send packet to %s\n", h.c_str());
        return true;
    }
    return false;
}

sip_tcp_connection& sip_agent::add_record(sip_tcp_connection& record) {
    // The phone's own records are bounded by kind, and the oldest of a kind
    // gives way only to a new one of the same kind: UDP destinations (made
    // for every datagram kept for retransmission, so any host that draws
    // answers to many ports makes them) never push out a connection.
    // Connections of peers have their own bound (accept_tunnel). A
    // connection a live call was set up over never gives way: its requests
    // routed by the address could not go another way. Such connections are
    // bounded by the calls, far below the bound, so another record gives
    // way; were there none, the records grow by what the calls hold.
    for (;;) {
        int same_kind = 0;
        auto oldest = tcp_connections.end();
        for (auto it = tcp_connections.begin(); it != tcp_connections.end(); ++it) {
            if (it->accepted || (it->is_tcp != 0) != (record.is_tcp != 0)) continue;
            same_kind++;
            if (!carries_live_dialog(*it)) oldest = it;
        }
        if (same_kind < max_tcp_records || oldest == tcp_connections.end()) break;
        str name(oldest->name);
        static log_throttle closing;
        closing.write(2, "Too many SIP tunnels, closing %s\n", name.c_str());
        drop_record(oldest, oldest->is_tcp);
    }
    record.id = next_connection_id++;
    return push_record(record);
}

sip_tcp_connection& sip_agent::push_record(const sip_tcp_connection& record) {
    sip_tcp_connection& added = *tcp_connections.push_front(record);
    added.charged = 0;
    stream_held.add(0);
    charge_buffers(added);
    return added;
}

void sip_agent::charge_buffers(sip_tcp_connection& record) {
    const size_t now = record.buffered();
    stream_held.resize(record.charged, now);
    record.charged = now;
    // Records are counted by kind where they are made (add_record,
    // accept_tunnel); the budget bounds their bytes alone.
    const store_limits limits{std::numeric_limits<size_t>::max(), max_stream_buffer_bytes};
    const int keep = record.id;
    if (!settle(stream_held, limits, [this, keep] { return push_out_stream(keep); })) {
        str n(record.name);
        static log_throttle past_budget;
        past_budget.write(
            1, "SIP tunnel %s: %zu bytes buffered, streams hold %zu past their budget with nothing to close\n",
            n.c_str(), now, stream_held.bytes());
    }
}

bool sip_agent::push_out_stream(int keep) {
    // The list runs newest first: on a tie, the older record goes.
    auto victim = tcp_connections.end();
    for (auto it = tcp_connections.begin(); it != tcp_connections.end(); ++it) {
        if (it->id == keep || it->charged == 0 || carries_live_dialog(*it) || carries_registration(*it)) continue;
        if (victim == tcp_connections.end() || it->charged >= victim->charged) victim = it;
    }
    if (victim == tcp_connections.end()) return false;
    str n(victim->name), h(victim->host);
    static log_throttle closing;
    closing.write(2, "SIP tunnels hold %zu bytes, their budget is %zu: closing %s to %s:%d, which holds %zu\n",
                  stream_held.bytes(), max_stream_buffer_bytes, n.c_str(), h.c_str(), victim->port, victim->charged);
    drop_record(victim, 1);
    return true;
}

bool sip_agent::carries_registration(const sip_tcp_connection& record) const {
    if (record.accepted || !record.is_tcp) return false;
    for (const registration& r : registrations)
        if (!r.register_destination.is_empty() && r.register_destination == record.host &&
            r.destination_call_id == r.register_call_id)
            return true;
    return false;
}

void sip_agent::accept_tunnel(const str& name, const str& remote) {
    int accepted = 0;
    for (const sip_tcp_connection& c : tcp_connections) accepted += c.accepted;
    if (accepted >= max_accepted_records) {
        str n(name), r(remote);
        debug_log(2, "SIP tunnel %s from %s: %d connections of peers open already, closing it\n", n.c_str(),
                  r.c_str(), max_accepted_records);
        lpcp_request("TUNNEL TCP CLOSE").header("Name", name).header("Content-Length", 0).send();
        return;
    }
    sip_tcp_connection record;
    record.is_tcp = 1;
    record.accepted = 1;
    record.name = name;
    record.host = remote.get_field(0, ':');
    record.port = remote.get_field(1, ':').value();
    record.local_port = str(sip_port(), 0);
    record.opened_from = own_address();
    record.id = next_connection_id++;
    keep_open(push_record(record));
}

void sip_agent::close_streams_of_old_address() {
    const str address = own_address();
    // The requests bound to a closed tunnel that had no answer yet: queued
    // on it, or sent on it. The daemon may have cut the tunnel before it
    // told the new address, and a request sent in between opened a tunnel
    // from the old one.
    std::vector<int> stranded;
    for (auto it = tcp_connections.begin(); it != tcp_connections.end();) {
        auto next = it;
        ++next;
        if (it->is_tcp && it->opened_from != address) {
            str n(it->name), h(it->host), from(it->opened_from), now(address);
            debug_log(2, "SIP tunnel %s to %s:%d was opened from %s, the phone's address is %s now: closing it\n",
                      n.c_str(), h.c_str(), it->port, from.c_str(), now.c_str());
            for (const pending_packet& p : pending_packets)
                if (p.is_request() && !p.answered && bound_to(p.id, *it) &&
                    std::find(stranded.begin(), stranded.end(), p.id) == stranded.end())
                    stranded.push_back(p.id);
            drop_record(it, 1);
        }
        it = next;
    }
    // Each fails to its owner at once, which sends anew from the new
    // address: its text names the old one (Via, Contact), so no other
    // tunnel carries it. Its server did nothing wrong and is not marked
    // unreachable.
    for (const int id : stranded) destination_failed(id, false);
}

void sip_agent::drop_record(list_sip_tcp_connection::iterator position, int close) {
    if (close && position->tls) {
        // A TLS tunnel ends with our close_notify.
        position->tls->close();
        const str records = position->tls->take_output();
        if (!records.is_empty()) lpcp_request("TUNNEL TCP PDU").header("Name", position->name).body(records).send();
    }
    if (close) lpcp_request("TUNNEL TCP CLOSE").header("Name", position->name).header("Content-Length", 0).send();
    stream_held.release(position->charged);
    tcp_connections.erase(position);
}

bool sip_agent::trust_outdated(const sip_tcp_connection& record) {
    if (!record.is_tls || !record.tls || !record.tls->established()) return false;
    const bool unchecked = !record.tls->peer_verified() && !trusted_certificates.empty();
    if (!unchecked && record.tls->trust_generation() == trusted_list_generation()) return false;
    str h(record.host), n(record.name), s(record.server_name);
    debug_log(2,
              "SIP TLS tunnel %s to %s (%s:%d) was not checked against the trusted certificates as they are now, "
              "closing it\n",
              n.c_str(), s.c_str(), h.c_str(), record.port);
    return true;
}

bool sip_agent::has_call(const str& call_id) const {
    for (const sip_connection& call : connections)
        if (call.call_id.compare_sensitiv(call_id)) return true;
    return false;
}

void sip_agent::note_dialog(sip_tcp_connection& record, const str& call_id) {
    if (call_id.is_empty() || record.carries_dialog(call_id)) return;
    // Calls that ended give way first, on every connection, so that only a
    // live call keeps its Call-ID anywhere.
    forget_ended_dialogs();
    for (const sip_tcp_connection& other : tcp_connections) {
        if (&other == &record || !other.carries_dialog(call_id)) continue;
        str n(record.name), o(other.name), id(call_id);
        debug_log(2, "SIP TLS tunnel %s: INVITE of Call-ID %s, whose dialog was set up over tunnel %s, not taken as one of its dialogs\n",
                  n.c_str(), id.c_str(), o.c_str());
        return;
    }
    record.add_dialog(call_id);
}

void sip_agent::forget_ended_dialogs() {
    for (sip_tcp_connection& c : tcp_connections) {
        std::vector<str>& ids = c.dialogs;
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const str& id) { return !has_call(id); }), ids.end());
    }
}

bool sip_agent::carries_live_dialog(const sip_tcp_connection& record) const {
    return std::any_of(record.dialogs.begin(), record.dialogs.end(), [&](const str& id) { return has_call(id); });
}

void sip_agent::keep_open(sip_tcp_connection& record) {
    if (record.lifetime == 0 && !record.is_tls)
        record.close_timer.callback(tcp_lifetime * 1000, &sip_agent::close_tcp, this, id_pointer(record.id));
}

void sip_agent::send_packet(void* context, int packet_id, const str& text, const str& transport, const str& host,
                            int port) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    if (refused_host(host)) return;
    agent.open_tunnels();
    const str word = transport.to_lower();
    if (word == "udp") {
        agent.send_datagram(packet_id, text, host, port);
        return;
    }
    // Stream records are matched on their transport too, so that a message
    // meant for TLS never leaves on a plain connection.
    if (word == "tcp") {
        agent.send_stream(packet_id, text, host, port, 0, str());
        return;
    }
    if (word == "tls") {
        // The server must prove the name the request was routed by; a
        // message without one (a response, a route plan that names no
        // server) goes where its address leads.
        const pending_packet* p = packet_id != 0 ? agent.find_pending(packet_id) : nullptr;
        agent.send_stream(packet_id, text, host, port, 1, p ? p->server_name() : str());
        return;
    }
    str t(transport);
    debug_log(1, "Transport layer %s not supported\n", t.c_str());
    if (packet_id != 0) agent.destination_failed(packet_id);
}

void sip_agent::send_datagram(int packet_id, const str& text, const str& host, int port) {
    const bool sent =
        lpcp_request("TUNNEL UDP PDU").header("Name", str("SIP")).header("Remote", host + ":" + str(port, 0)).body(text).send();
    if (!sent) {
        if (packet_id != 0) destination_failed(packet_id);
        return;
    }
    if (packet_id == 0) return;
    // Remember the destination for error reports about it.
    for (sip_tcp_connection& c : tcp_connections) {
        if (c.is_tcp || c.host != host || c.port != port) continue;
        if (c.lifetime == 0) c.close_timer.callback(tcp_lifetime * 1000, &sip_agent::close_tcp, this, id_pointer(c.id));
        return;
    }
    sip_tcp_connection record;
    record.name = str("UDP-") + str(next_tunnel_number++, 0);
    record.host = host;
    record.port = port;
    record.packet_id = packet_id;
    sip_tcp_connection& added = add_record(record);
    added.close_timer.callback(tcp_lifetime * 1000, &sip_agent::close_tcp, this, id_pointer(added.id));
}

void sip_agent::write_stream(sip_tcp_connection& record, const str& text) {
    str body = text;
    if (record.is_tls) {
        record.tls->send(text);
        body = record.tls->take_output();
        if (body.is_empty()) return;  // held until the handshake is done
    }
    lpcp_request("TUNNEL TCP PDU").header("Name", record.name).body(body).send();
}

namespace {

// Whether a stream record leads to host:port over plain TCP (tls 0) or TLS
// (tls 1): records are matched on their transport too, so that a message
// meant for TLS never leaves on a plain connection.
bool leads_to(const sip_tcp_connection& c, int tls, const str& host, int port) {
    return c.is_tcp && c.is_tls == tls && c.host == host && c.port == port;
}

// The Call-ID of a pending request that belongs to a dialog (its To
// carries a tag); empty otherwise.
str dialog_of(const pending_packet* p) {
    return p && p->is_request() && !p->mark.to_tag().is_empty() ? p->call_id : str();
}

}  // namespace

bool sip_agent::has_stream(void* context, const str& transport, const str& host, int port) {
    const sip_agent& agent = *static_cast<sip_agent*>(context);
    const int tls = transport == "tls" ? 1 : 0;
    for (const sip_tcp_connection& c : agent.tcp_connections)
        if (leads_to(c, tls, host, port)) return true;
    return false;
}

void sip_agent::send_stream(int packet_id, const str& text, const str& host, int port, int tls,
                            const str& server_name) {
    const pending_packet* const p = packet_id != 0 ? find_pending(packet_id) : nullptr;
    const str method = text.get_field(0, ' ');
    for (auto it = tcp_connections.begin(); it != tcp_connections.end(); ++it) {
        sip_tcp_connection& c = *it;
        if (!leads_to(c, tls, host, port)) continue;
        // A connection whose server proved one name does not carry requests
        // routed by another, though both lead to the same address. A request
        // routed by the address itself (a Record-Route or Contact written as
        // an address) takes, besides one opened for the address, the
        // connection its dialog was set up over: through a proxy that
        // records its address, the dialog's ACK and BYE go back the way its
        // INVITE came, to the server that proved its name for that INVITE.
        // Any other connection to the address proved only a name that the
        // request was never routed by.
        const bool by_this_address = server_name == host && utils::is_dotted_quad(server_name);
        if (!server_name.is_empty() && c.server_name != server_name &&
            !(by_this_address && c.carries_dialog(dialog_of(p))))
            continue;
        // One checked against a trusted list that has changed since, or not
        // checked at all while certificates are trusted now, is closed; the
        // message opens a connection that is checked.
        if (trust_outdated(c)) {
            drop_record(it, 1);
            break;
        }
        if (c.tx_queue.length() + text.length() > max_stream_bytes) {
            str h(host);
            static log_throttle dropped[record_owners];
            dropped[by_owner(p ? p->owner : record_owner::stranger)].write(
                1, "SIP tunnel to %s:%d: send queue full, message dropped\n", h.c_str(), port);
            if (packet_id != 0) destination_failed(packet_id);
            return;
        }
        if (c.is_tls && p && method == "INVITE") note_dialog(c, p->call_id);
        // Until the tunnel is up, and over TLS until the handshake is done,
        // messages wait in the bounded queue.
        if (c.local_port.is_empty() || (c.is_tls && !c.tls->established())) {
            c.tx_queue += text;
            if (packet_id != 0 && c.is_tls) c.queued_packets.push_back(packet_id);
            charge_buffers(c);
            return;
        }
        if (method == "REGISTER" || method == "SUBSCRIBE") {
            c.tx_queue += text;
            flush_tcp_queue(it);
            return;
        }
        write_stream(c, text);
        keep_open(c);
        return;
    }
    sip_tcp_connection record;
    record.is_tcp = 1;
    record.is_tls = tls;
    record.name = str("SIP-") + str(next_tunnel_number++, 0) + " 1";
    record.host = host;
    record.port = port;
    record.packet_id = packet_id;
    record.tx_queue = text;
    record.opened_from = own_address();
    phone* const owner = (current_phone == list_phonep::iterator() || !*current_phone) ? nullptr : *current_phone;
    if (tls) {
        // A peer may open the handshake itself on this connection: the
        // phone then answers as a server with its web server's identity.
        record.tls = owner ? std::make_shared<tls_connection>(
                                 1, std::make_shared<const tls_identity>(owner->web.https_identity()))
                           : std::make_shared<tls_connection>(1);
        record.server_name = server_name.is_empty() ? host : server_name;
        record.tls->server_name = record.server_name;
        if (owner) record.tls->allow_weak_suites = owner->settings.is_true_setting(setting_id::tls_weak_suites);
        if (p && method == "INVITE") note_dialog(record, p->call_id);
    }
    sip_tcp_connection& added = add_record(record);
    keep_open(added);
    if (!owner) return;
    const str cseq = owner->next_cseq();
    added.setup_cseq = cseq.value();
    lpcp_request setup("TUNNEL TCP RSETUP");
    setup.header("Name", added.name).header("Content-Length", 0).header("Remote", host + ":" + str(port, 0));
    owner->send_lpcp(setup.text(cseq));
}

namespace {

// The first Contact's URI on the tunnel's local port, with the transport
// of the top Via when the URI names none.
void rewrite_contact(sip_packet& message, int local_port) {
    if (message.contact.empty()) return;
    sip_address first = *message.contact.begin();
    str scheme, user, host, port, params, headers;
    parse_url(first.uri, scheme, user, host, port, params, headers);
    via_parts top;
    if (get_param(params, str("transport"), ';').is_empty() && !message.via.empty() &&
        split_via(*message.via.begin(), top))
        params = str("transport=") + top.transport.to_lower() + ";" + params;
    first.uri = scheme + ":" + host + ":" + str(local_port, 0) + ";" + params;
    first.update_text();
    message.contact.pop_front();
    message.contact.push_front(first);
}

// The sent-by of a request's top Via, which is the phone's own, on the
// tunnel's local port. A response's Via is the peer's and stays as the
// request had it.
void rewrite_via(sip_packet& message, int local_port) {
    via_parts top;
    if (!message.is_request || message.via.empty() || !split_via(*message.via.begin(), top)) return;
    *message.via.begin() = top.protocol + " " + top.host + ":" + str(local_port, 0) + ";" + top.params;
}

}  // namespace

void sip_agent::flush_tcp_queue(list_sip_tcp_connection::iterator position) {
    sip_tcp_connection& c = *position;
    const int local_port = c.local_port.value();
    str outgoing;
    for (;;) {
        const framed_packet cut = utils::frame_first_packet(c.tx_queue, true, max_stream_bytes);
        if (cut.status != framing_status::complete) break;
        c.tx_queue = c.tx_queue.substr(cut.consumed, -1);
        sip_packet message(cut.packet);
        write_contact(message, local_port);
        rewrite_via(message, local_port);
        outgoing += message.print();
    }
    c.tx_queue = str();
    charge_buffers(c);
    if (outgoing.is_empty()) return;
    trace_add(outgoing, str("tcp:") + c.host + ":" + str(c.port, 0), 0);
    write_stream(c, outgoing);
    keep_open(c);
}

int sip_agent::line_of_contact(const sip_packet& message) const {
    if (message.contact.empty()) return -1;
    str scheme, user, host, port, params, headers;
    parse_url(message.contact.begin()->uri, scheme, user, host, port, params, headers);
    const str line_id = get_param(params, str("line"), ';');
    for (int line = 0; !line_id.is_empty() && line < line_count; line++)
        if (registrations[line].line_id == line_id) return line;
    return -1;
}

void sip_agent::write_contact(sip_packet& message, int local_port) {
    const int line = message.is_request && message.method == "REGISTER" ? line_of_contact(message) : -1;
    if (line < 0) {
        rewrite_contact(message, local_port);
        return;
    }
    std::vector<stream_binding>& made = stream_bindings[line];
    const auto same_call = [&](const stream_binding& b) { return b.call_id.compare_sensitiv(message.call_id); };
    const auto found = std::find_if(made.begin(), made.end(), same_call);
    if (message.expires != "0") {
        rewrite_contact(message, local_port);
        if (found != made.end()) made.erase(found);
        made.insert(made.begin(), stream_binding{message.call_id, message.contact.begin()->uri});
        if (made.size() > max_stream_bindings) made.pop_back();
        return;
    }
    // A removal names the binding as it was made: one made over a stream
    // (under the removal's Call-ID) with that stream's port, whatever
    // connection the removal takes; any other (made over UDP) as the line's
    // REGISTER wrote it, which is what the removal carries.
    if (found == made.end()) return;
    sip_address& first = *message.contact.begin();
    first.uri = found->uri;
    first.update_text();
}

void sip_agent::close_tcp(void* context, void* id) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    const int wanted = pointer_id(id);
    for (auto it = agent.tcp_connections.begin(); it != agent.tcp_connections.end(); ++it) {
        if (it->id != wanted) continue;
        agent.drop_record(it, it->is_tcp);
        return;
    }
}

void sip_agent::set_tcp_lifetime(void* context, const str& transport, const str& host, int port, int seconds,
                                 int line) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    for (sip_tcp_connection& c : agent.tcp_connections) {
        if (c.host != host || c.port != port) continue;
        if (!((c.is_tcp && !c.is_tls && transport == "tcp") || (!c.is_tcp && transport == "udp"))) continue;
        c.lifetime = seconds;
        c.close_timer.callback(peer_seconds_ms(seconds), &sip_agent::close_tcp, &agent, id_pointer(c.id));
        // The line's binding names this connection now, no other.
        if (c.is_tcp && line >= 0 && line < line_count) {
            const unsigned bit = 1u << line;
            for (sip_tcp_connection& other : agent.tcp_connections) other.granted_lines &= ~bit;
            c.granted_lines |= bit;
        }
        return;
    }
}

void sip_agent::send_sipm(const str& text, const str& host, int port) {
    if (refused_host(host)) return;
    open_tunnels();
    lpcp_request("TUNNEL UDP PDU").header("Name", str("SIPM")).header("Remote", host + ":" + str(port, 0)).body(text).send();
}

void sip_agent::send_stunrtp(const str& text, const str& host, int port) {
    lpcp_request("TUNNEL UDP PDU")
        .header("Name", str("STUNRTP"))
        .header("Remote", host + ":" + str(port, 0))
        .body(text)
        .send();
}

str sip_agent::trace_html(int n) const { return sip::trace_html(n); }

void sip_agent::clear_trace() { sip::clear_trace(); }
