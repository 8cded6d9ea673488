// The codec table and the packet times of each codec.
#include "sip/calls/sdp_codecs.h"

namespace {

struct codec_entry {
    int payload_type;
    const char* rtpmap_name;
    const char* common_name;
};

// Searched from the top.
const codec_entry codec_table[] = {
    {0, "pcmu", "ulaw"}, {8, "pcma", "alaw"}, {18, "g729", "g729"},
    {3, "gsm", "gsm"},   {9, "g722", "g722"}, {4, "g723", "g723"},
};

const codec_entry* find_codec(int payload_type) {
    for (const codec_entry& e : codec_table)
        if (e.payload_type == payload_type) return &e;
    return nullptr;
}

struct packet_time_entry {
    int payload_type;
    int offered;
    int used;
};

// The offered ptime a codec accepts and the packet time the phone then
// sends; every pair not listed is refused.
const packet_time_entry packet_times[] = {
    {0, 10, 20}, {0, 20, 20}, {0, 30, 20}, {0, 40, 40}, {0, 60, 60},
    {8, 10, 20}, {8, 20, 20}, {8, 30, 20}, {8, 40, 40}, {8, 60, 60},
    {3, 10, 10}, {3, 20, 20}, {3, 40, 40},
    {4, 30, 30}, {4, 60, 60},
    {9, 20, 20},
    {18, 20, 20}, {18, 40, 40}, {18, 60, 60},
};

int first_colon(const str& text) {
    for (int i = 0; i < text.length(); i++)
        if (text[i] == ':') return i;
    return -1;
}

}  // namespace

str codec_rtpmap(int payload_type) {
    const codec_entry* e = find_codec(payload_type);
    if (!e) return str();
    // G.722 is announced with its sampling rate, not its RTP clock rate.
    return str(payload_type, 0) + " " + e->rtpmap_name + (payload_type == 9 ? "/16000" : "/8000");
}

str codec_rtpmap_name(int payload_type) {
    const codec_entry* e = find_codec(payload_type);
    return e ? str(e->rtpmap_name) : str();
}

str codec_common_name(int payload_type) {
    const codec_entry* e = find_codec(payload_type);
    return e ? str(e->common_name) : str();
}

int codec_packet_time(int payload_type, int offered_ptime) {
    if (offered_ptime > 60 || payload_type > 18) return 0;
    for (const packet_time_entry& e : packet_times)
        if (e.payload_type == payload_type && e.offered == offered_ptime) return e.used;
    return 0;
}

str direction_text(int direction) {
    switch (direction) {
        case 0: return str("inactive");
        case 1: return str("sendonly");
        case 2:
        case 4: return str("recvonly");
        default: return str("sendrecv");
    }
}

str sdp_attribute_name(const str& attribute) {
    const int colon = first_colon(attribute);
    return colon < 0 ? attribute : attribute.substr(0, colon);
}

str sdp_attribute_value(const str& attribute) {
    const int colon = first_colon(attribute);
    return colon < 0 ? str() : attribute.substr(colon + 1, -1);
}
