// Keeping and putting back the media of a call around a refused re-INVITE;
// whether an SRTP call's media can go at all.
#include "sip/calls/call_media.h"

#include "foundation/srtp_key_text.h"

namespace {

// The kept fields bear the call's names: one copy serves both ways.
template <class From, class To>
void copy_media(const From& from, To& to) {
    to.remote_sdp = from.remote_sdp;
    to.local_sdp = from.local_sdp;
    to.remote_media = from.remote_media;
    to.codecs = from.codecs;
    to.payload_type = from.payload_type;
    to.dtmf_mode = from.dtmf_mode;
    to.dtmf_payload_type = from.dtmf_payload_type;
    to.packet_size = from.packet_size;
    to.remote_ptime = from.remote_ptime;
    to.offer_received = from.offer_received;
    to.peer_direction = from.peer_direction;
    to.media_direction = from.media_direction;
    to.srtp = from.srtp;
    to.peer_setup = from.peer_setup;
    to.ice_user = from.ice_user;
    to.ice_password = from.ice_password;
}

}  // namespace

call_media call_media::of(const sip_connection& call) {
    call_media m;
    copy_media(call, m);
    return m;
}

void call_media::restore(sip_connection& call) const { copy_media(*this, call); }

bool srtp_key_unusable(const sip_connection& call) {
    return call.srtp && srtp_key_text(call.remote_sdp.key).is_empty();
}
