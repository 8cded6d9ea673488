#include "sip/calls/sip_agent.h"

#include <cstdlib>
#include <vector>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

void sip_agent::init() {
    set_send_callback(&sip_agent::send_packet, this);
    set_event_callback(&sip_agent::on_event, this);
    set_tcp_lifetime_callback(&sip_agent::set_tcp_lifetime, this);
    set_stream_open_callback(&sip_agent::has_stream, this);
    nat_mode = 2;
    stun_reset();
    upnp_open_tunnel();
    settings_store* settings = current_settings();
    if (!settings) return;
    static const int identity[] = {setting_id::user_realname, setting_id::user_name, setting_id::user_host,
                                   setting_id::user_q,        setting_id::user_pass, setting_id::user_hash,
                                   setting_id::user_outbound};
    for (const int id : identity) settings->add_array_observer(id, &sip_agent::on_identity_changed, this, nullptr);
    settings->add_array_observer(setting_id::user_mailbox, &sip_agent::on_mailbox_changed, this, nullptr);
    settings->add_observer(setting_id::ip_adr, &sip_agent::on_address_changed, this, nullptr);
    settings->add_observer(setting_id::ip_adr2, &sip_agent::reregister_all, this, nullptr);
    static const int nat[] = {setting_id::nat_detection, setting_id::use_mapped, setting_id::rtp_port_start,
                              setting_id::rtp_port_end};
    for (const int id : nat) settings->add_observer(id, &sip_agent::reregister_all, this, nullptr);
    stun_server_setting = settings->get(setting_id::stun_server);
    settings->add_observer(setting_id::stun_server, &sip_agent::on_stun_server_setting, this, nullptr);
}

int sip_agent::sip_port() {
    if (current_phone != list_phonep::iterator() && *current_phone) {
        const settings_store& settings = (*current_phone)->settings;
        const int configured = settings.get(setting_id::network_id_port).value();
        if (settings.is_true_setting(setting_id::use_nw_port) && configured > 0) local_sip_port = configured;
    }
    return local_sip_port;
}

void sip_agent::open_tunnels() {
    if (tunnels_open) return;
    const int port = sip_port();
    lpcp_request("TUNNEL UDP SETUP").header("Name", str("SIP")).header("Port", port).send();
    lpcp_request("TUNNEL UDP SETUP").header("Name", str("SIPM")).header("Port", port + 1).send();
    lpcp_request("TUNNEL TCP RSETUP").header("Name", str("SIP")).header("Port", port).send();
    tunnels_open = 1;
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

void sip_agent::on_stun_server(const str& server, stun_source source) {
    settings_store* settings = current_settings();
    // A configured server is the one used: a registrar's suggestion does
    // not stand in for it while its name is still being looked up.
    if (source == stun_source::registrar && settings && !settings->get(setting_id::stun_server).is_empty()) {
        str s(server);
        debug_log(4, "STUN: server %s of the registrar not taken, a server is configured", s.c_str());
        return;
    }
    str s(server);
    const bool configured = source == stun_source::configured || source == stun_source::checked;
    bool moved = false;
    if (stun_server.is_empty()) {
        debug_log(4, "Found STUN server %s", s.c_str());
        stun_server = server;
    } else if (configured && stun_server != server) {
        // The configured name now leads elsewhere: the server it names
        // today is asked from now on, not the address it had.
        str old(stun_server);
        debug_log(4, "STUN: configured server moved from %s to %s", old.c_str(), s.c_str());
        stun_server = server;
        moved = true;
    }
    if (source == stun_source::checked) {
        // The binding is refreshed at the new address now, with the
        // retries of a refresh; detection under way takes it at its next
        // pass. An unchanged server changes nothing.
        if (moved && nat_mode == 5) {
            stun_retries = 0;
            stun_timer.call<sip_agent, &sip_agent::stun_refresh>(0, this);
        }
        return;
    }
    if (!settings) return;
    if (uses_stun(settings->get(setting_id::nat_detection))) {
        debug_log(5, "Starting STUN determination");
        stun_timer.call<sip_agent, &sip_agent::stun_start>(1000, this);
    }
}

void sip_agent::on_stun_server_setting(int, const str& value, void* context, void*) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    // Loading the settings reports each once more: an unchanged server
    // keeps what was found for it.
    if (value == agent.stun_server_setting) return;
    agent.stun_server_setting = value;
    agent.stop_stun_searches();
    agent.stun_server = str();
    settings_store* settings = current_settings();
    if (!settings) return;
    const str detection = settings->get(setting_id::nat_detection);
    // Detection starts again with the new server, as a change of
    // nat_detection to "stunclient" starts it; with "auto" the new server
    // is looked for and detection follows when it is found.
    if (detection == "stunclient")
        reregister_all(setting_id::nat_detection, detection, context, nullptr);
    else if (detection == "auto")
        agent.resolve_stun_server(0);
}

void sip_agent::on_identity_changed(int id, int index, const str& value, void* context, void*) {
    sip_agent* agent = static_cast<sip_agent*>(context);
    agent->open_tunnels();
    if (index < 1 || index > line_count) return;
    const registration& r = agent->registrations[index - 1];
    // The settings that end loading all report themselves once more: those
    // the line already registered with change nothing.
    const identity_values& v = r.registered_with;
    const str* kept = id == setting_id::user_realname ? &v.realname
                      : id == setting_id::user_name   ? &v.user_name
                      : id == setting_id::user_host   ? &v.user_host
                      : id == setting_id::user_q      ? &v.user_q
                      : id == setting_id::user_pass   ? &v.user_pass
                      : id == setting_id::user_hash   ? &v.user_hash
                      : id == setting_id::user_outbound ? &v.user_outbound
                                                        : nullptr;
    if (kept && *kept == value) return;
    reregister_all(setting_id::ip_adr, str(), context, nullptr);
}

void sip_agent::on_address_changed(int id, const str& value, void* context, void* argument) {
    static_cast<sip_agent*>(context)->close_streams_of_old_address();
    reregister_all(id, value, context, argument);
}

void sip_agent::reregister_all(int id, const str& value, void* context, void*) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    settings_store* settings = current_settings();
    if (!settings) return;
    // The phone listens for SIP from the first settings it is given on,
    // whatever finds its public address (if anything) and before any
    // registration: a phone called by address needs nothing else.
    agent.open_tunnels();
    if (id == setting_id::use_mapped) agent.use_mapped = is_true(value) ? 1 : 0;
    if (id == setting_id::use_mapped || id == setting_id::nat_detection) {
        const str& detection = settings->get(setting_id::nat_detection);
        // Without STUN no search for its server goes on, nor comes back.
        if (!uses_stun(detection)) agent.stop_stun_searches();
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
