#include "sip/calls/sip_agent.h"

#include <cstdlib>
#include <vector>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "sip/transport/test_send.h"

namespace {

// Record ids and tunnel numbers, shared by every phone of the process.
int next_connection_id = 1;
int next_tunnel_number = 0;

bool test_hooks_enabled() {
    const char* value = getenv("VANT710_TEST_HOOKS");
    return value && value[0] == '1' && value[1] == 0;
}

}  // namespace

namespace {

str header_of(const str& message, const char* name) {
    return utils::get_head(message).get_record_content(str(name), ':', str::lws);
}

// A STUN Binding Response or Shared Secret Response starts 0x01 0x01 or
// 0x01 0x02; SIP text never does.
bool looks_like_stun(const str& body) {
    return body.length() >= 2 && body[0] == 0x01 && (body[1] == 0x01 || body[1] == 0x02);
}

bool refused_host(const str& host) {
    if (host == "127.0.0.1" || host == "255.255.255.255" || host == "0.0.0.0") {
        str h(host);
        debug_log(1, "Did not send packet to %s\n", h.c_str());
        return true;
    }
    return false;
}

}  // namespace

void sip_agent::init() {
    set_send_callback(&sip_agent::send_packet, this);
    set_event_callback(&sip_agent::on_event, this);
    nat_mode = 2;
    stun_reset();
    upnp_open_tunnel();
    settings_store* settings = current_settings();
    if (!settings) return;
    static const int observed[] = {setting_id::ip_adr,        setting_id::ip_adr2,        setting_id::nat_detection,
                                   setting_id::use_mapped,    setting_id::rtp_port_start, setting_id::rtp_port_end};
    for (const int id : observed) settings->add_observer(id, &sip_agent::reregister_all, this, nullptr);
}

// A SIP message that arrived over UDP: traced as received and handed to the
// stack; a message without its required parts is dropped here.
void sip_agent::receive_datagram(const str& text, const str& host, int port) {
    const sip_packet message(text);
    trace_add(text, str("udp:") + host + ":" + str(port, 0), 1);
    if (message.malformed) {
        str from = host;
        debug_log(3, "Dropped a malformed SIP message from %s:%d\n", from.c_str(), port);
        return;
    }
    receive(message, str("udp"), host, port);
}

void sip_agent::on_lpcp(const str& message) {
    const str line = message.get_line(0, false);
    if (line.get_field(0, ' ') == "TUNNEL" && line.get_field(1, ' ') == "UDP" && line.get_field(2, ' ') == "PDU") {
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
                receive_datagram(body, host, port);
        } else if (name == "SIPM") {
            stun_receive_measure(body, host, port);
        } else if (name == "STUNRTP") {
            if (looks_like_stun(body)) stun_receive_rtp(body, host, port);
        } else if (name == "UPNP") {
            upnp_receive_ssdp(body);
        }
        return;
    }
    const str subcommand = line.get_field(2, ' ');
    if (line.get_field(0, ' ') == "TUNNEL" && line.get_field(1, ' ') == "TCP" &&
        (subcommand == "PDU" || subcommand == "CLOSE" || subcommand == "CONN_REFUSED")) {
        // The UPnP client's tunnels are named "UPNP" and a number.
        const str name = header_of(message, "Name").get_field(0, ' ');
        const str number = name.substr(4, -1);
        if (name.length() > 4 && name.substr(0, 4) == "UPNP" && number.is_number() && number.length() <= 9) {
            if (subcommand == "PDU")
                upnp_receive_tcp(utils::get_body(message), number.value());
            else if (subcommand == "CLOSE")
                upnp_tcp_closed(number.value());
            else
                upnp_tcp_refused(number.value());
            return;
        }
    }
    if (line.get_field(0, ' ') == "TUNNEL" && line.get_field(1, ' ') == "UDP" && line.get_field(2, ' ') == "ICMP") {
        // The daemon could not deliver a datagram to this destination: the
        // packet that made its record fails. The ids are taken first, as a
        // failure may send to the next destination and so add records.
        const str remote = header_of(message, "Remote");
        const str host = remote.get_field(0, ':');
        const int port = remote.get_field(1, ':').value();
        std::vector<int> failed;
        for (const sip_tcp_connection& c : tcp_connections)
            if (!c.is_tcp && c.host == host && c.port == port && c.packet_id != 0) failed.push_back(c.packet_id);
        for (const int packet_id : failed) {
            // A late report, for a datagram sent before the packet moved on,
            // must not fail the destination it has now.
            const pending_packet* p = find_pending(packet_id);
            if (p && p->transport == "udp" && p->host == host && p->port == port) destination_failed(packet_id);
        }
        return;
    }
    if (line.get_field(0, ' ') == "TEST" && line.get_field(1, ' ') == "SIPSEND") {
        if (!test_hooks_enabled()) {
            debug_log(1, "TEST SIPSEND refused: test hooks are off\n");
            return;
        }
        sip_send_test_request(*this, utils::get_body(message));
    }
    if (line.get_field(0, ' ') == "TEST" && line.get_field(1, ' ') == "CLOCK") {
        if (!test_hooks_enabled()) {
            debug_log(1, "TEST CLOCK refused: test hooks are off\n");
            return;
        }
        // Moves the phone's clock forward, so that a system test sees the
        // schedules of minutes and hours (the UPnP check and renewal) now.
        const str skip = header_of(message, "Skip");
        if (!skip.is_number() || skip.length() > 9 || skip.value() <= 0) {
            debug_log(1, "TEST CLOCK: unusable Skip header\n");
            return;
        }
        debug_log(5, "TEST CLOCK: the clock moves %d ms forward\n", skip.value());
        clock_skip(skip.value());
    }
}

int sip_agent::command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                       const str& a6) {
    sip::command(word, a1, a2, a3, a4, a5, a6);
    return 1;
}

int sip_agent::sip_port() {
    if (current_phone != list_phonep::iterator() && *current_phone) {
        const settings_store& settings = (*current_phone)->settings;
        const int configured = settings.get(setting_id::network_id_port).value();
        if (settings.is_true_setting(setting_id::use_nw_port) && configured > 0) sip_port_number = configured;
    }
    return sip_port_number;
}

void sip_agent::open_tunnels() {
    if (tunnels_open) return;
    const int port = sip_port();
    lpcp_request("TUNNEL UDP SETUP").header("Name", str("SIP")).header("Port", port).send();
    lpcp_request("TUNNEL UDP SETUP").header("Name", str("SIPM")).header("Port", port + 1).send();
    lpcp_request("TUNNEL TCP RSETUP").header("Name", str("SIP")).header("Port", port).send();
    tunnels_open = 1;
}

void sip_agent::send_packet(void* context, int packet_id, const str& text, const str& transport, const str& host,
                            int port) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    if (refused_host(host)) return;
    agent.open_tunnels();
    if (transport == "udp") {
        const bool sent = lpcp_request("TUNNEL UDP PDU")
                              .header("Name", str("SIP"))
                              .header("Remote", host + ":" + str(port, 0))
                              .body(text)
                              .send();
        if (!sent) {
            if (packet_id != 0) agent.destination_failed(packet_id);
            return;
        }
        if (packet_id == 0) return;
        // Remember the destination for error reports about it.
        const int keep_ms = agent.tcp_lifetime * 1000;
        for (sip_tcp_connection& c : agent.tcp_connections) {
            if (c.is_tcp || c.host != host || c.port != port) continue;
            if (c.lifetime == 0) c.close_timer.callback(keep_ms, &sip_agent::close_tcp, &agent, id_pointer(c.id));
            return;
        }
        sip_tcp_connection record;
        record.id = next_connection_id++;
        record.name = str("UDP-") + str(next_tunnel_number++, 0);
        record.host = host;
        record.port = port;
        record.packet_id = packet_id;
        sip_tcp_connection& added = *agent.tcp_connections.push_front(record);
        added.close_timer.callback(keep_ms, &sip_agent::close_tcp, &agent, id_pointer(added.id));
        return;
    }
    // The stream tunnels of the stack are not built yet: a TCP or TLS
    // destination fails like one the agent does not serve.
    str t(transport);
    debug_log(1, "Transport layer %s not supported\n", t.c_str());
    if (packet_id != 0) agent.destination_failed(packet_id);
}

void sip_agent::close_tcp(void* context, void* id) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    const int wanted = pointer_id(id);
    for (auto it = agent.tcp_connections.begin(); it != agent.tcp_connections.end(); ++it) {
        if (it->id != wanted) continue;
        if (it->is_tcp)
            lpcp_request("TUNNEL TCP CLOSE").header("Name", it->name).header("Content-Length", 0).send();
        agent.tcp_connections.erase(it);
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

void sip_agent::set_public_address(const str& address, const str& port) {
    settings_store* settings = current_settings();
    if (!settings) return;
    // Both settings are the agent's own (not writable from outside): the
    // write is forced. Held-off observers run once after both are stored.
    const bool was_on = settings->notifying();
    settings->enable_notify(false);
    settings->set(setting_id::ip_adr2, address, true);
    settings->set(setting_id::sip_port2, port, true);
    if (was_on) settings->enable_notify(true);
}

void sip_agent::on_stun_server(const str& server) {
    settings_store* settings = current_settings();
    if (stun_server.is_empty()) {
        str s(server);
        debug_log(4, "Found STUN server %s", s.c_str());
        stun_server = server;
    }
    if (!settings) return;
    const str& detection = settings->get(setting_id::nat_detection);
    if (detection == "auto" || detection == "stunclient") {
        debug_log(5, "Starting STUN determination");
        stun_timer.call<sip_agent, &sip_agent::stun_start>(1000, this);
    }
}

void sip_agent::on_event(void* context, const str& word, const str&, const str& a1, const str&, const str&,
                         const str&, const str&, const str&, const str&) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    if (word == "STUN_SERVER" || word == "STUN_SERVER2") agent.on_stun_server(a1);
}

void sip_agent::reregister_all(int id, const str& value, void* context, void*) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    settings_store* settings = current_settings();
    if (!settings) return;
    // The SIP tunnels are opened by the first packet that needs them (and
    // below, when detection starts), not by the replay of the settings at
    // the end of their load.
    if (id == setting_id::use_mapped) agent.use_mapped = is_true(value) ? 1 : 0;
    if (id == setting_id::use_mapped || id == setting_id::nat_detection) {
        const str& detection = settings->get(setting_id::nat_detection);
        const int upnp_state = agent.upnp.state;
        if (detection == "auto" || detection == "upnp") {
            if (upnp_state != upnp_client::no_gateway && upnp_state != upnp_client::checking_address &&
                upnp_state != upnp_client::idle) {
                if (upnp_state == upnp_client::tunnel_open) agent.upnp_start();
                return;
            }
        }
        if (detection == "stunclient") {
            agent.stun_reset();
            agent.nat_mode = 1;
            agent.open_tunnels();
            if (agent.stun_server.is_empty()) agent.resolve_stun_server(0);
            debug_log(5, "Starting STUN determination from reregister_all:");
            agent.stun_timer.call<sip_agent, &sip_agent::stun_start>(1000, &agent);
            agent.upnp.search_timer.clear();
        }
        return;
    }
    if (id == setting_id::rtp_port_start || id == setting_id::rtp_port_end) {
        if (value.is_empty()) return;
        const int v = value.value();
        if (v < 1 || v > 65534 || !value.is_number()) {
            str text(value);
            debug_log(1, "Could not set RTP start port %s", text.c_str());
            return;
        }
        if (id == setting_id::rtp_port_start) {
            agent.rtp_port_start = v;
            if (agent.next_rtp_port < v) agent.next_rtp_port = v;
        } else {
            agent.rtp_port_end = v;
            if (!(agent.next_rtp_port < v)) agent.next_rtp_port = agent.rtp_port_start;
        }
        return;
    }
    agent.command(str("REREGISTER"), str(), str(), str(), str(), str(), str());
}

void sip_agent::allocate_rtp(const str& kind, const str& a1, const str& a2, const str& a3, const str& a4,
                             const str& a5, const str& a6, const str& a7) {
    // One command waits at a time: an earlier one still waiting for its
    // public port goes on without it rather than being lost.
    if (!deferred_command[0].is_empty()) {
        debug_log(2, "Allocate RTP: a waiting command goes on without a public port\n");
        rtp_timer.clear();
        rtp_allocated(0);
    }
    next_rtp_port += 2;
    // With UPnP the calls take turns on the two mapped pairs.
    if (nat_mode == 6) {
        if (upnp.pairs[1].rtp.internal_port < next_rtp_port) next_rtp_port = upnp.pairs[0].rtp.internal_port;
    } else if (next_rtp_port >= rtp_port_end) {
        next_rtp_port = rtp_port_start;
    }
    const std::array<str, 8> command_words = {kind, a1, a2, a3, a4, a5, a6, a7};
    if (nat_mode == 5) {
        lpcp_request("TUNNEL UDP SETUP").header("Name", str("STUNRTP")).header("Port", next_rtp_port).send();
        deferred_command = command_words;
        stun_allocate_rtp();
        return;
    }
    const int public_port = nat_mode == 6 ? upnp_public_port(next_rtp_port) : next_rtp_port;
    run_allocated(command_words, next_rtp_port, public_port);
}

void sip_agent::rtp_allocated(int public_port) {
    lpcp_request("TUNNEL UDP CLOSE").header("Name", str("STUNRTP")).send();
    rtp_port_mapping mapping;
    mapping.call_id = deferred_command[1];
    mapping.local_rtp_port = next_rtp_port;
    mapping.public_rtp_port = public_port;
    rtp_mappings.push_back(mapping);
    // Entries leave when their call's media stops; a bound keeps calls
    // whose end was never reported from piling up.
    while (rtp_mappings.size() > max_rtp_mappings) rtp_mappings.pop_front();
    const std::array<str, 8> waiting = deferred_command;
    deferred_command = std::array<str, 8>();
    run_allocated(waiting, next_rtp_port, public_port);
}

void sip_agent::run_allocated(const std::array<str, 8>& c, int local_port, int public_port) {
    const str l(local_port, 0);
    const str g(public_port, 0);
    const str& kind = c[0];
    if (kind == "DIAL") {
        sip::command(str("DIAL"), c[1], c[2], l + ":" + g, c[3], c[4], c[5]);
    } else if (kind == "GUI") {
        sip::command(str("RTP"), c[1], l, g, str(), str(), str());
        if (current_phone != list_phonep::iterator() && *current_phone) (*current_phone)->gui.on_stack_command(c[2], c[3]);
    } else if (kind == "STACK") {
        sip::command(str("RTP"), c[1], l, g, str(), str(), str());
        sip::command(c[2], c[3], c[4], c[5], c[6], c[7], str());
    } else {
        str k(kind);
        debug_log(0, "Allocate RTP: Command %s ignored", k.c_str());
    }
}
