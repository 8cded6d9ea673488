// What an INVITE's offer changes in a call: both descriptions, the media
// address and codecs taken from the offer, and the negotiation's flags and
// ICE credentials. Kept before a re-INVITE's offer is taken, and put back
// when the re-INVITE is refused, so that the established call goes on with
// the media it had.
#ifndef SIP_CALLS_CALL_MEDIA_H
#define SIP_CALLS_CALL_MEDIA_H

#include "foundation/str.h"
#include "sip/calls/sip_connection.h"
#include "sip/message/sdp_session.h"

struct call_media {
    sdp_session remote_sdp;
    sdp_session local_sdp;
    str remote_media;
    str codecs;
    int payload_type = 0;
    int dtmf_mode = 0;
    int dtmf_payload_type = 0;
    int packet_size = 0;
    str remote_ptime;
    int offer_received = 0;
    int peer_direction = 0;
    int media_direction = 0;
    int srtp = 0;
    int peer_setup = 0;
    str ice_user;
    str ice_password;

    static call_media of(const sip_connection& call);
    void restore(sip_connection& call) const;
};

// An SRTP call whose peer gave no key that can protect a stream (none, or
// one too short): its media stays off.
bool srtp_key_unusable(const sip_connection& call);

#endif
