// Keeping and putting back the media of a call around a refused re-INVITE.
#include "sip/calls/call_media.h"

call_media call_media::of(const sip_connection& call) {
    call_media m;
    m.remote_sdp = call.remote_sdp;
    m.local_sdp = call.local_sdp;
    m.remote_media = call.remote_media;
    m.codecs = call.codecs;
    m.payload_type = call.payload_type;
    m.dtmf_mode = call.dtmf_mode;
    m.dtmf_payload_type = call.dtmf_payload_type;
    m.packet_size = call.packet_size;
    m.remote_ptime = call.remote_ptime;
    m.offer_received = call.offer_received;
    m.peer_direction = call.peer_direction;
    m.media_direction = call.media_direction;
    m.srtp = call.srtp;
    m.peer_setup = call.peer_setup;
    m.ice_user = call.ice_user;
    m.ice_password = call.ice_password;
    return m;
}

void call_media::restore(sip_connection& call) const {
    call.remote_sdp = remote_sdp;
    call.local_sdp = local_sdp;
    call.remote_media = remote_media;
    call.codecs = codecs;
    call.payload_type = payload_type;
    call.dtmf_mode = dtmf_mode;
    call.dtmf_payload_type = dtmf_payload_type;
    call.packet_size = packet_size;
    call.remote_ptime = remote_ptime;
    call.offer_received = offer_received;
    call.peer_direction = peer_direction;
    call.media_direction = media_direction;
    call.srtp = srtp;
    call.peer_setup = peer_setup;
    call.ice_user = ice_user;
    call.ice_password = ice_password;
}
