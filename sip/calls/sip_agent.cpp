#include "sip/calls/sip_agent.h"

#include <cstdlib>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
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

void sip_agent::init() {
    set_send_callback(&sip_agent::send_packet, this);
    nat_mode = 2;
}

void sip_agent::on_lpcp(const str& message) {
    const str line = message.get_line(0, false);
    if (line.get_field(0, ' ') == "TEST" && line.get_field(1, ' ') == "SIPSEND") {
        if (!test_hooks_enabled()) {
            debug_log(1, "TEST SIPSEND refused: test hooks are off\n");
            return;
        }
        sip_send_test_request(*this, utils::get_body(message));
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
    if (host == "127.0.0.1" || host == "255.255.255.255" || host == "0.0.0.0") {
        str h(host);
        debug_log(1, "Did not send packet to %s\n", h.c_str());
        return;
    }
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
