// The calls of the user agent: their defaults, the lookup by call id, the
// orderly end of a call (finished now, removed by its timer on the next pass
// of the main loop) and the REBOOT command, which waits for the last call.
#include "sip/calls/sip_connection.h"

#include <cstdlib>

#include "app/phone.h"
#include "sip/agent/sip.h"

uint32_t next_call_id = 1;

sip_connection::sip_connection() : id(next_call_id++), ssrc(static_cast<uint32_t>(random())) {}

void address_answer(sip_packet& answer, const sip_connection& call, bool invite) {
    answer.via = invite ? call.invite_via : call.request_via;
    answer.reply = invite ? call.invite_reply : call.request_reply;
}

list_sip_connection::iterator sip::find_connection(const str& name) {
    for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->name == name) return it;
    return connections.end();
}

list_sip_connection::iterator sip::find_connection_by_id(uint32_t id) {
    for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->id == id) return it;
    return connections.end();
}

void sip::finish_connection(sip_connection& call) {
    // While an INVITE transaction is open the media is left as it is.
    if (!call.invite_open) {
        apply_media(call, 0);
        rtp_receive_event(call, 0);
    }
    call.finished = 1;
    remember_ended_invite(call);
    call.call_timer.callback(0, &sip::connection_timeout, this, id_pointer(static_cast<int>(call.id)));
}

void sip::remove_connection(list_sip_connection::iterator position) {
    rtp_receive_event(*position, 0);
    connections.erase(position);
    if (reboot_deferred && connections.empty()) {
        emit(str("REBOOT"), str());
        reboot_deferred = 0;
    }
}

void sip::reboot(const str& delay) {
    if (!connections.empty()) {
        reboot_deferred = 1;
        return;
    }
    if (current_phone != list_phonep::iterator() && *current_phone) (*current_phone)->schedule_quit(delay.value());
}
