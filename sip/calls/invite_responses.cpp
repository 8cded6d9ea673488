// Provisional and success answers to the phone's requests in a call, and the
// route set of a dialog. The answers to an outgoing INVITE are not acted on
// yet: the phone places no calls of its own.
#include "sip/agent/sip.h"

void sip::response_100(sip_connection&) {}
void sip::response_180(sip_connection&) {}
void sip::response_181(sip_connection&) {}
void sip::response_182(sip_connection&) {}
void sip::response_183(sip_connection&) {}
void sip::response_ok_invite(sip_connection&) {}
void sip::response_202(sip_connection&) {}

void sip::set_route(sip_connection& call, int from_request, int final) {
    if (call.route_set_fixed) return;
    const sip_packet& message = call.last_received;
    // A request's Record-Route list is the route set as it stands; an
    // answer's is read from the far end.
    call.route_set.clear();
    for (const sip_address& entry : message.record_route) {
        if (from_request)
            call.route_set.push_back(entry);
        else
            call.route_set.push_front(entry);
    }
    call.route_set_active = call.route_set.empty() ? 0 : 1;
    if (!call.route_set.empty() && !message.contact.empty()) call.remote_target = *message.contact.begin();
    if (final) call.route_set_fixed = 1;
}

void sip::apply_route(sip_connection& call, sip_packet& packet) {
    if (!call.route_set_active) return;
    packet.route = call.route_set;
    packet.hop_by_request_uri = 0;
}
