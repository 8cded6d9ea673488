// The UPnP client of the SIP agent. It searches the local network for an
// Internet gateway by SSDP on the UPNP tunnel and takes the answer of the
// phone's own gateway only, fetches its device description and posts SOAP
// requests to its WAN connection service, each HTTP request on a TCP tunnel
// of its own and to the gateway's address only. The state machine asks for
// the external address, maps the SIP port and two RTP/RTCP port pairs,
// publishes the external address and SIP port, keeps the chosen external
// ports in the settings for the next start, checks the external address
// every 5 minutes and renews the mappings every hour.
#include <cstdlib>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "sip/calls/sip_agent.h"
#include "sip/transport/sip_trace.h"
#include "sip/transport/upnp_messages.h"

namespace {

constexpr int search_start_ms = 500;
// Each pass, the last one included, is given this long to be answered.
constexpr int search_pass_ms = 1000;
constexpr int search_pass_count = 6;
constexpr int check_interval_ms = 300 * 1000;
constexpr int renewal_interval_ms = 3600 * 1000;
constexpr int lowest_random_port = 10000;
constexpr int random_port_span = 55536;  // 10000 to 65535

str setting_value(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id) : str();
}

// printf arguments for a str.
int log_length(const str& s) { return s.length(); }
const char* log_text(const str& s) { return s.data() ? s.data() : ""; }

str tcp_tunnel_name(int connection) { return str("UPNP") + str(connection, 0) + " 1"; }

// The router the phone's packets leave through: the gateway setting, which
// holds the router DHCP gave or the one configured. A port mapping works on
// that router only. Empty when the phone has none.
str phone_gateway() {
    const str gateway = setting_value(setting_id::gateway).strip_whitespace(str::lws);
    return gateway == "0.0.0.0" ? str() : gateway;
}

int random_sip_port() { return rand() % random_port_span + lowest_random_port; }
int random_rtp_port() { return (rand() % random_port_span & ~1) + lowest_random_port; }

// A port kept in a setting: its value when it is a decimal number that can
// be a port, else 0 (and a log line for a value that is there but unusable).
int port_setting(int id) {
    const str value = setting_value(id).strip_whitespace(str::lws);
    if (value.is_empty()) return 0;
    if (value.is_number() && value.length() <= 5) {
        const int port = value.value();
        if (port >= 1 && port <= 65535) return port;
    }
    debug_log(2, "UPnP: Ignoring the port %.*s of the settings\n", log_length(value), log_text(value));
    return 0;
}

// The external SIP port to ask for: the one of the last start, else random.
int upnp_sip_port() {
    const int port = port_setting(setting_id::upnp_sip);
    return port ? port : random_sip_port();
}

// The external RTP port of pair i to ask for: the one of the last start made
// even, else an even random one. Its RTCP port is the next one.
int upnp_rtp_port(int i) {
    const int port = port_setting(i == 0 ? setting_id::upnp_rtp0 : setting_id::upnp_rtp1) & ~1;
    return port >= 2 ? port : random_rtp_port();
}

// "s" and the mapping's number (0 SIP, then RTP and RTCP of each pair), then
// the phone's tag.
str mapping_label(const sip_agent& agent, int number) { return str("s") + str(number, 0) + agent.upnp.mapping_label; }

void post_add_mapping(sip_agent& agent, int internal_port, int external_port, int number) {
    agent.upnp_soap_post(str("AddPortMapping"),
                         upnp_add_mapping_body(internal_port, external_port, setting_value(setting_id::ip_adr),
                                               mapping_label(agent, number), agent.upnp.ip_connection));
}

void post_sip_mapping(sip_agent& agent) {
    post_add_mapping(agent, agent.sip_port(), agent.upnp.external_sip_port, 0);
}

void post_rtp_mapping(sip_agent& agent) {
    const int i = agent.upnp.pair_index;
    const upnp_port& rtp = agent.upnp.pairs[i].rtp;
    post_add_mapping(agent, rtp.internal_port, rtp.external_port, 2 * i + 1);
}

void post_rtcp_mapping(sip_agent& agent) {
    const int i = agent.upnp.pair_index;
    const upnp_port& rtcp = agent.upnp.pairs[i].rtcp;
    post_add_mapping(agent, rtcp.internal_port, rtcp.external_port, 2 * i + 2);
}

// The current pair asks again with a new even external RTP port.
void new_rtp_port(sip_agent& agent) {
    const int i = agent.upnp.pair_index;
    agent.upnp.pairs[i].rtp.external_port = random_rtp_port();
    agent.upnp.pairs[i].rtp.internal_port = agent.rtp_port_start + 2 * i;
}

// The UPnP trace keeps its newest records.
void append_trace(sip_agent& agent, const str& record) {
    while (agent.upnp_trace.size() >= sip_agent::max_upnp_trace) agent.upnp_trace.pop_front();
    agent.upnp_trace.push_back(record);
}

// Counts a refusal of the mapping being asked for. True when it may be
// asked again; after the last retry the gateway is given up.
bool may_retry(sip_agent& agent, const char* mapping) {
    if (agent.upnp.refusals < upnp_client::max_refusals) {
        agent.upnp.refusals++;
        return true;
    }
    str note("Gateway refused the ");
    note += mapping;
    note += " mapping ";
    note += str(upnp_client::max_refusals + 1, 0);
    note += " times, giving up";
    debug_log(1, "UPnP: %s\n", note.c_str());
    append_trace(agent, str("<p>Client</p>\n<pre>") + trace_escape(note, "\n", true) + "</pre>");
    agent.upnp_unavailable();
    return false;
}

void publish(sip_agent& agent) {
    agent.set_public_address(agent.upnp.external_address, str(agent.upnp.external_sip_port, 0));
}

void reregister(sip_agent& agent) { agent.command(str("REREGISTER"), str(), str(), str(), str(), str(), str()); }

// Both pairs are mapped: the external address and ports go into use.
void finish_setup(sip_agent& agent) {
    upnp_client& u = agent.upnp;
    agent.open_tunnels();
    if (u.external_address.is_empty()) {
        agent.upnp_unavailable();
        return;
    }
    publish(agent);
    reregister(agent);
    agent.nat_mode = 6;
    str address = u.external_address;
    debug_log(1, "UPnP: SIP port mapped to %s:%d", address.c_str(), u.external_sip_port);
    settings_store* settings = current_settings();
    if (settings) settings->set(setting_id::upnp_sip, str(u.external_sip_port, 0), false);
    for (int i = 0; i < 2; i++) {
        const upnp_port_pair& p = u.pairs[i];
        debug_log(1, "UPnP: RTP/RTCP ports %d port mapped to %s:%d/%d (local %d/%d)", i, address.c_str(),
                  p.rtp.external_port, p.rtcp.external_port, p.rtp.internal_port, p.rtcp.internal_port);
        if (settings)
            settings->set(i == 0 ? setting_id::upnp_rtp0 : setting_id::upnp_rtp1, str(p.rtp.external_port, 0), false);
    }
    u.pair_index = 0;
    agent.upnp_close_tunnel();
    debug_log(2, "UPnP Setup done.");
    u.check_timer.call<sip_agent, &sip_agent::upnp_check_address>(check_interval_ms, &agent);
    u.renewal_timer.call<sip_agent, &sip_agent::upnp_renew_mappings>(renewal_interval_ms, &agent);
}

}  // namespace

// ---- trace ----------------------------------------------------------------------

void sip_agent::upnp_trace_add(const str& text, int tcp, int received) {
    str record(received ? "<p>Received " : "<p>Sent ");
    record += tcp ? "TCP</p>\n" : "UDP</p>\n";
    record += "<pre>";
    record += trace_escape(text, "\n", true);
    record += "</pre>";
    append_trace(*this, record);
}

str sip_agent::upnp_trace_html() const {
    str out;
    bool first = true;
    for (const str& record : upnp_trace) {
        if (!first) out += "<hr>\n";
        out += record;
        first = false;
    }
    return out;
}

// ---- discovery --------------------------------------------------------------------

void sip_agent::upnp_open_tunnel() {
    lpcp_request("TUNNEL UDP SETUP")
        .header("Name", str("UPNP"))
        .header("Content-Length", 0)
        .header("Port", 1901)
        .send();
    upnp.udp_open = true;
    upnp.state = upnp_client::tunnel_open;
    upnp.connection_number = 0;
}

void sip_agent::upnp_close_tunnel() {
    if (!upnp.udp_open) return;
    lpcp_request("TUNNEL UDP CLOSE").header("Name", str("UPNP")).header("Content-Length", 0).send();
    upnp.udp_open = false;
}

void sip_agent::upnp_start() {
    if (upnp.state != upnp_client::tunnel_open) return;
    debug_log(5, "Starting UPnP search");
    upnp.search_passes = 0;
    upnp.state = upnp_client::searching;
    upnp.search_timer.call<sip_agent, &sip_agent::upnp_search>(search_start_ms, this);
}

void sip_agent::upnp_search() {
    // The last pass has had its time to be answered.
    if (upnp.search_passes >= search_pass_count) {
        debug_log(2, "UPnP: No answer, giving up.");
        upnp_unavailable();
        return;
    }
    for (int i = 0; i < upnp_search_target_count; i++) {
        const str datagram = upnp_search_request(i);
        lpcp_request("TUNNEL UDP PDU").header("Name", str("UPNP")).header("Remote", str(upnp_ssdp_remote)).body(datagram).send();
        upnp_trace_add(datagram, 0, 0);
    }
    upnp.search_passes++;
    upnp.search_timer.call<sip_agent, &sip_agent::upnp_search>(search_pass_ms, this);
}

void sip_agent::upnp_receive_ssdp(const str& data, const str& source) {
    upnp_trace_add(data, 0, 1);
    if (upnp.state == upnp_client::no_gateway) return;
    // Only the first usable answer counts.
    if (!upnp.location.is_empty()) return;
    // Nor does one that no search of ours asked for: UPnP is not the chosen
    // detection, or its search was called off.
    if (upnp.state != upnp_client::searching || !upnp.search_timer.armed()) {
        debug_log(5, "UPnP: Ignoring an SSDP answer outside a search\n");
        return;
    }
    // The search goes to every host of the LAN, but only the phone's own
    // router can map its ports: any other host that answers would be taken
    // for the way out and told where to send calls. Its source address as
    // the daemon received the datagram decides, never a text in it.
    const str gateway = phone_gateway();
    if (gateway.is_empty()) {
        debug_log(2, "UPnP: Ignoring the answer of %.*s: the phone has no gateway\n", log_length(source),
                  log_text(source));
        return;
    }
    if (!source.compare_sensitiv(gateway)) {
        debug_log(2, "UPnP: Ignoring the answer of %.*s: not the gateway %.*s\n", log_length(source),
                  log_text(source), log_length(gateway), log_text(gateway));
        return;
    }
    const upnp_ssdp_answer answer = upnp_read_ssdp_answer(data);
    if (answer.verdict != upnp_ssdp_verdict::usable) return;
    // The gateway's answer may only point at the gateway itself, as its
    // address written the same way: a datagram's source is easily forged, and
    // a location on another host, or a name that resolves anywhere, would
    // send the phone there. Any port of the gateway is fine, as its server
    // picks its own. The search goes on for an answer that does.
    if (!upnp_names_host(answer.host_port, source)) {
        debug_log(2, "UPnP: Ignoring the answer of %.*s: its location %.*s names another host\n",
                  log_length(source), log_text(source), log_length(answer.location), log_text(answer.location));
        return;
    }
    upnp.gateway_host = source;
    upnp.location = answer.location;
    upnp.search_timer.clear();
    upnp.mapping_label = upnp_mapping_label(setting_value(setting_id::mac));
    upnp.state = upnp_client::describing;
    upnp_http_send(answer.host_port, upnp_description_request(answer.host_port, answer.path),
                   ++upnp.connection_number);
}

void sip_agent::upnp_http_send(const str& host_port, const str& request, int connection) {
    const str name = tcp_tunnel_name(connection);
    upnp.receive_buffer.clear();
    upnp.tcp_open = true;
    upnp.answer_timer.call<sip_agent, &sip_agent::upnp_answer_overdue>(upnp_client::answer_wait_ms, this);
    lpcp_request("TUNNEL TCP RSETUP").header("Name", name).header("Content-Length", 0).header("Remote", host_port).send();
    lpcp_request("TUNNEL TCP PDU").header("Name", name).body(request).send();
    upnp_trace_add(request, 1, 0);
}

void sip_agent::upnp_receive_tcp(const str& data, int connection) {
    if (connection != upnp.connection_number || connection == 0) return;
    upnp_trace_add(data, 1, 1);
    if (upnp.state == upnp_client::no_gateway) return;
    str answer;
    switch (upnp.receive_buffer.receive(data, answer)) {
    case upnp_http_state::incomplete:
        return;
    case upnp_http_state::too_large:
        // An answer this long is no answer of a gateway: give it up.
        upnp_close_tcp(connection);
        upnp_unavailable();
        return;
    case upnp_http_state::complete:
        upnp_close_tcp(connection);
        upnp_process(answer);
        return;
    }
}

void sip_agent::upnp_tcp_closed(int connection) {
    if (connection != upnp.connection_number || connection == 0) return;
    const bool waiting = upnp.tcp_open;
    upnp_close_tcp(connection);
    const str rest = upnp.receive_buffer.take_all();
    if (upnp.state == upnp_client::no_gateway) return;
    if (!rest.is_empty()) {
        upnp_process(rest);
    } else if (waiting) {
        // The gateway went away without answering: nothing else would
        // move the client on.
        debug_log(2, "UPnP: The connection to the gateway ended without an answer\n");
        upnp_unavailable();
    }
}

void sip_agent::upnp_tcp_refused(int connection) {
    if (connection != upnp.connection_number || connection == 0 || !upnp.tcp_open) return;
    upnp.tcp_open = false;  // the daemon has dropped the tunnel
    upnp.answer_timer.clear();
    upnp.receive_buffer.clear();
    debug_log(2, "UPnP: No connection to the gateway\n");
    if (upnp.state != upnp_client::no_gateway) upnp_unavailable();
}

// The exchange ends as if the gateway had closed the connection: what has
// arrived is taken as the answer, and without anything UPnP gives up.
void sip_agent::upnp_answer_overdue() {
    if (!upnp.tcp_open) return;
    debug_log(2, "UPnP: No complete answer from the gateway in %d s\n", upnp_client::answer_wait_ms / 1000);
    upnp_tcp_closed(upnp.connection_number);
}

void sip_agent::upnp_close_tcp(int connection) {
    if (connection != upnp.connection_number || !upnp.tcp_open) return;
    upnp.tcp_open = false;
    upnp.answer_timer.clear();
    lpcp_request("TUNNEL TCP CLOSE").header("Name", tcp_tunnel_name(connection)).header("Content-Length", 0).send();
}

void sip_agent::upnp_unavailable() {
    upnp.state = upnp_client::no_gateway;
    debug_log(1, "UPnP: No UPnP available");
    if (setting_value(setting_id::nat_detection) == "auto") {
        debug_log(5, "Starting STUN determination");
        nat_mode = 1;
        stun_timer.call<sip_agent, &sip_agent::stun_start>(1000, this);
    } else {
        nat_mode = 4;
        open_tunnels();
        set_public_address(str(), str());
        command(str("REREGISTER"), str(), str(), str(), str(), str(), str());
    }
    upnp_close_tunnel();
}

void sip_agent::upnp_parse_description(const str& body) {
    const upnp_description description = ::upnp_parse_description(body);
    if (!description.is_xml) {
        upnp_unavailable();
        return;
    }
    if (!description.url_base.is_empty()) {
        str host_port;
        str path;
        upnp_split_url(description.url_base, host_port, path);
        if (upnp_names_host(host_port, upnp.gateway_host))
            upnp.location = description.url_base;
        else
            debug_log(2, "UPnP: Ignoring the URLBase %.*s: it names another host than the gateway %.*s\n",
                      log_length(description.url_base), log_text(description.url_base),
                      log_length(upnp.gateway_host), log_text(upnp.gateway_host));
    }
    upnp.control_url = description.control_url;
    upnp.ip_connection = description.ip_connection;
}

void sip_agent::upnp_soap_post(const str& action, const str& body) {
    const upnp_soap_request request =
        upnp_make_soap_request(action, body, upnp.control_url, upnp.location, upnp.ip_connection);
    if (request.host_port.is_empty()) {
        // The gateway named no place this request can go to.
        upnp_unavailable();
        return;
    }
    if (!upnp_names_host(request.host_port, upnp.gateway_host)) {
        debug_log(2, "UPnP: Refusing the control URL %.*s: it names another host than the gateway %.*s\n",
                  log_length(upnp.control_url), log_text(upnp.control_url), log_length(upnp.gateway_host),
                  log_text(upnp.gateway_host));
        upnp_unavailable();
        return;
    }
    upnp_http_send(request.host_port, request.request, ++upnp.connection_number);
}

void sip_agent::upnp_parse_external_ip(int, const str& body) {
    const upnp_soap_answer answer = upnp_parse_soap_answer(body);
    if (!answer.is_xml) {
        upnp_unavailable();
        return;
    }
    if (upnp.state != upnp_client::asking_address && upnp.state != upnp_client::checking_address) {
        if (upnp.state == upnp_client::mapping_sip)
            debug_log(5, "UPnP: Mapped external SIP port %d to internal port", upnp.external_sip_port);
        return;
    }
    // Only a usable IPv4 address comes out of the answer.
    if (!answer.external_address.is_empty()) {
        upnp.external_address = answer.external_address;
        str address = upnp.external_address;
        debug_log(5, "UPnP: Found mapped address %s", address.c_str());
        return;
    }
    debug_log(5, "UPnP: Could not find IP address\n%.*s\n", log_length(body), log_text(body));
    upnp_unavailable();
}

// ---- port mappings ----------------------------------------------------------------

void sip_agent::upnp_process(const str& answer) {
    // An answer whose status line cannot be read is taken as a refusal.
    const int status = upnp_http_status(answer);
    const bool accepted = status != 0 && status < 300;
    const str body = utils::get_body(answer);
    upnp_client& u = upnp;
    switch (u.state) {
    case upnp_client::no_gateway:
        debug_log(4, "UPnP is state unavailable");
        return;
    case upnp_client::describing:
        upnp_parse_description(body);
        if (u.state == upnp_client::no_gateway) return;
        if (u.control_url.is_empty()) {
            debug_log(0, "UPnP failed, could not find Control URL");
            upnp_unavailable();
            return;
        }
        u.state = upnp_client::asking_address;
        upnp_soap_post(str("GetExternalIPAddress"), upnp_external_ip_body(u.ip_connection));
        return;
    case upnp_client::asking_address:
        upnp_parse_external_ip(status, body);
        u.external_sip_port = upnp_sip_port();
        if (u.state != upnp_client::asking_address) return;
        u.state = upnp_client::mapping_sip;
        u.refusals = 0;
        post_sip_mapping(*this);
        return;
    case upnp_client::mapping_sip:
        if (accepted) {
            upnp_parse_external_ip(status, body);
            u.refusals = 0;
            u.pair_index = 0;
            u.pairs[0].rtp.external_port = upnp_rtp_port(0);
            u.pairs[0].rtp.internal_port = rtp_port_start;
            u.state = upnp_client::mapping_rtp;
            post_rtp_mapping(*this);
            return;
        }
        if (!may_retry(*this, "SIP")) return;
        u.external_sip_port = random_sip_port();
        u.state = upnp_client::mapping_sip;
        post_sip_mapping(*this);
        return;
    case upnp_client::mapping_rtp:
        if (accepted) {
            upnp_parse_external_ip(status, body);
            upnp_port_pair& pair = u.pairs[u.pair_index];
            pair.rtcp.external_port = pair.rtp.external_port + 1;
            pair.rtcp.internal_port = pair.rtp.internal_port + 1;
            u.state = upnp_client::mapping_rtcp;
            post_rtcp_mapping(*this);
            return;
        }
        if (!may_retry(*this, "RTP")) return;
        new_rtp_port(*this);
        u.state = upnp_client::mapping_rtp;
        post_rtp_mapping(*this);
        return;
    case upnp_client::mapping_rtcp:
        if (!accepted) {
            if (!may_retry(*this, "RTCP")) return;
            u.state = upnp_client::removing_rtp;
            upnp_soap_post(str("DeletePortMapping"),
                           upnp_delete_mapping_body(u.pairs[u.pair_index].rtp.external_port, u.ip_connection));
            return;
        }
        upnp_parse_external_ip(status, body);
        u.refusals = 0;
        if (++u.pair_index == 1) {
            u.pairs[1].rtp.external_port = upnp_rtp_port(1);
            u.pairs[1].rtp.internal_port = rtp_port_start + 2;
            u.state = upnp_client::mapping_rtp;
            post_rtp_mapping(*this);
            return;
        }
        u.state = upnp_client::mapping_rtcp;
        finish_setup(*this);
        return;
    case upnp_client::removing_rtp:
        new_rtp_port(*this);
        u.state = upnp_client::mapping_rtp;
        post_rtp_mapping(*this);
        return;
    case upnp_client::checking_address: {
        const str before = u.external_address;
        upnp_parse_external_ip(status, body);
        u.state = upnp_client::idle;
        if (!(u.external_address == before)) {
            str from = before;
            str to = u.external_address;
            debug_log(7, "Changing IP address from %s to %s", from.c_str(), to.c_str());
            open_tunnels();
            publish(*this);
            reregister(*this);
        }
        u.check_timer.call<sip_agent, &sip_agent::upnp_check_address>(check_interval_ms, this);
        return;
    }
    case upnp_client::idle:
        debug_log(4, "UPnP is state idle");
        return;
    default:
        debug_log(0, "UPnP: Undefined state");
        return;
    }
}

int sip_agent::upnp_public_port(int local_port) const {
    for (const upnp_port_pair& pair : upnp.pairs)
        if (pair.rtp.internal_port == local_port) return pair.rtp.external_port;
    return local_port;
}

void sip_agent::upnp_check_address() {
    upnp.state = upnp_client::checking_address;
    upnp_soap_post(str("GetExternalIPAddress"), upnp_external_ip_body(upnp.ip_connection));
}

void sip_agent::upnp_renew_mappings() {
    upnp.state = upnp_client::mapping_sip;
    upnp.refusals = 0;
    post_sip_mapping(*this);
}
