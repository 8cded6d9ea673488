// An INVITE that opens a new call. The phone takes no incoming calls yet:
// the call is named, its dialog recorded so that the ACK and a CANCEL find
// it, and it is refused as temporarily unavailable.
#include "sip/agent/sip.h"

void sip::receive_invite(sip_connection& call) {
    const sip_packet& invite = call.last_received;
    if (call.call_id.is_empty()) {
        call.name = str(--incoming_call_counter, 0);
        call.call_id = invite.call_id;
        call.remote_address = invite.from;
        call.local_address = invite.to;
        if (call.local_address.tag.is_empty()) {
            call.local_address.tag = make_tag();
            call.local_address.update_text();
        }
        call.called_uri = invite.uri;
        if (!invite.contact.empty()) call.remote_target = *invite.contact.begin();
    }
    call.invite_via = invite.via;
    reject_call(call, str("480 Temporarily Unavailable"));
    finish_connection(call);
}
