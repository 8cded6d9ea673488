// The codecs the phone speaks and what a session description says of them:
// the fixed table of static payload types with their rtpmap names, the
// packet times each one takes, and the direction words of a media stream.
// Pure functions of their arguments.
#ifndef SIP_CALLS_SDP_CODECS_H
#define SIP_CALLS_SDP_CODECS_H

#include "foundation/str.h"

// "0 pcmu/8000", "9 g722/16000": the rtpmap value the phone writes for a
// payload type of the table; empty for any other type.
str codec_rtpmap(int payload_type);
// The lower-case rtpmap name ("pcmu"); empty outside the table.
str codec_rtpmap_name(int payload_type);
// The name the owner knows the codec by ("ulaw", "alaw", ...); empty
// outside the table.
str codec_common_name(int payload_type);
// The packet time in ms that the phone uses for a codec offered with that
// ptime; 0 when the pair is not supported.
int codec_packet_time(int payload_type, int offered_ptime);
// "inactive", "sendonly", "recvonly" (for 2 and 4) or "sendrecv".
str direction_text(int direction);
// The name of an SDP attribute line: the text before its first ':'.
str sdp_attribute_name(const str& attribute);
// The value of an SDP attribute line: the text after its first ':'.
str sdp_attribute_value(const str& attribute);

#endif
