// SDP session descriptions (RFC 4566) as the call code uses them: the
// phone's own offer or answer, printed into INVITE bodies and their answers,
// and the other party's description, parsed from every SDP body received.
#ifndef SIP_MESSAGE_SDP_SESSION_H
#define SIP_MESSAGE_SDP_SESSION_H

#include <cstdint>
#include <map>

#include "foundation/list.h"
#include "foundation/str.h"

// One m= section.
class sdp_media {
public:
    // "a=rtpmap:" line whose payload type is `payload_type`: all text after
    // its ':' ("0 PCMU/8000"); empty when there is none.
    str rtpmap(const str& payload_type) const;
    // The value of "a=ptime:".
    str ptime() const;
    // The address of "a=x-private:" or "a=srcadr:" (the text between the
    // first and the second ':').
    str source_address() const;
    // The role of "a=setup:" (the text between the first and the second ':').
    str setup() const;
    // The value of "a=x-ssrc:".
    str ssrc() const;

    str media;       // "audio", "video", ...
    str port;        // as text
    str formats;     // blank-separated payload type numbers
    list_str attributes;  // each a= line after "a=", except the direction words
};

using list_sdp_media = generic_list<sdp_media>;

// The "a=rtpmap:" lines of one m= section by payload type, read in one pass:
// a look-up gives what sdp_media::rtpmap gives without walking the
// attributes again.
class sdp_rtpmap_index {
public:
    explicit sdp_rtpmap_index(const sdp_media& medium);
    // The rtpmap value ("0 PCMU/8000") of the first line for that payload
    // type; empty when there is none.
    str find(const str& payload_type) const;

private:
    std::map<str, str> values;
};

class sdp_session {
public:
    // The phone's own description: user "root", session name "call", one
    // random number as session id and version.
    sdp_session();
    // A session parsed from an SDP text.
    explicit sdp_session(const str& text);

    // Reads an SDP text into the session. Origin, session name, timing,
    // connection address and media are replaced; the key (with key_given),
    // and the direction when the text has no m= section, keep their earlier
    // values.
    void parse(const str& text);
    // The description in a fixed line order: v, o, s, c, t, then each m=
    // section with its k= and a= lines, then the audio direction.
    str print() const;

    str user;
    uint32_t session_id = 0;
    uint32_t session_version = 0;
    str origin_address;
    str timing;
    str key;  // key bytes, written as Base64 in k= lines
    // 1 once a parsed text had a k= line: the other party asks for SRTP,
    // even when `key` is empty because that line held no key it can use.
    int key_given = 0;
    str session_name;
    str connection_address;
    // "recvonly", "sendonly", "inactive", "sendrecv" or empty: the direction
    // of the audio stream.
    str direction;
    list_sdp_media media;
    // 1 until a text has been parsed into the session.
    int defaults_only = 1;
};

#endif
