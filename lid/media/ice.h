// ICE connectivity checks on a media channel's RTP socket: STUN Binding
// requests (the classic layout, no username, password or integrity) sent
// once to every candidate of an RTP SEND, their answers matched by
// transaction id, and answers to the Binding requests that reach the RTP
// port. An answer goes to the request's source address only: an address
// named inside the request is never a target, so the port cannot be used to
// send datagrams to third parties.
#ifndef LID_MEDIA_ICE_H
#define LID_MEDIA_ICE_H

#include "foundation/str.h"

struct ice_contact {
    unsigned char transaction_id[16] = {};
    str host;
    int port = 0;
};

constexpr int ice_max_candidates = 5;

struct ice_contact_container {
    int count = 0;
    // A successful check moves the channel's destination while set. Nothing
    // sets it: media follows the far end by symmetric RTP instead, so that
    // an answer (which carries no integrity) cannot move the media.
    int result_pending = 0;
    ice_contact candidates[ice_max_candidates];
};

// Reads "host:port host:port ..." (at most 5, separated by single blanks)
// as the channel's candidates with new transaction ids (16 bytes from the
// kernel's random source, the only thing an answer is matched by) and sends
// each one Binding request of 28 bytes from the channel's RTP socket.
void inca_start_ice(int channel, const str& candidates);
// One STUN message received on the channel's RTP socket from the source:
// an answer with a known transaction id is a successful check; a
// well-formed request is answered to its source (nothing for one that asks
// for another address or port, carries an attribute the daemon does not
// know, or whose length field does not match).
void drux_on_stun_available(int channel, ice_contact* candidates, int count, const unsigned char* bytes, int length,
                            const str& source_host, int source_port);
// The check of that candidate succeeded: while a result is pending the
// candidate becomes the channel's destination.
void drux_aud_ice_result(int channel, const str& host, int port);

#endif
