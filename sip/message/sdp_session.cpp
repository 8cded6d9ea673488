// SDP parse and print.
#include "sip/message/sdp_session.h"

#include <cstdlib>

#include "foundation/text_writer.h"
#include "foundation/utils.h"

namespace {

const str separators(" \t\r\n");

// Position of byte c in text from position `from` on; -1 when absent.
int find_byte(const str& text, char c, int from) {
    const char* p = text.data();
    for (int i = from; i < text.length(); i++)
        if (p[i] == c) return i;
    return -1;
}

// The name of an attribute line: the text before its first ':'.
str attribute_name(const str& attribute) {
    const int colon = find_byte(attribute, ':', 0);
    return colon < 0 ? attribute : attribute.substr(0, colon);
}

// The text after the first ':'; empty without one.
str after_first_colon(const str& text) {
    const int colon = find_byte(text, ':', 0);
    return colon < 0 ? str() : text.substr(colon + 1, -1);
}

// The text between the first and the second ':' (to the end when there is
// no second one); empty without a first one.
str between_colons(const str& text) {
    const int first = find_byte(text, ':', 0);
    if (first < 0) return str();
    const int second = find_byte(text, ':', first + 1);
    return second < 0 ? text.substr(first + 1, -1) : text.substr(first + 1, second - first - 1);
}

// The first attribute named `name` (case ignored), or null.
const str* find_attribute(const list_str& attributes, const char* name) {
    for (const str& a : attributes)
        if (attribute_name(a) == name) return &a;
    return nullptr;
}

bool is_direction(const str& text) {
    return text == "recvonly" || text == "sendonly" || text == "inactive" || text == "sendrecv";
}

// Lower-case letter of a line name, so that names compare ignoring case as
// record names do.
char line_letter(const str& line) {
    const char c = line.at(0);
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_media_line(const str& line) { return line.at(0) == 'm' && line.at(1) == '='; }

// Base64 of the key on one line: the encoder breaks long output into lines,
// which would end the k= line early.
str key_text(const str& key) {
    const str encoded = utils::base64_encode(key);
    if (find_byte(encoded, '\r', 0) < 0 && find_byte(encoded, '\n', 0) < 0) return encoded;
    text_writer out;
    for (int i = 0; i < encoded.length(); i++)
        if (encoded[i] != '\r' && encoded[i] != '\n') out.put(encoded[i]);
    return out.result();
}

// The key of a k= line ("k=base64:" and the key in Base64): its bytes, or
// empty when the line holds none (another method, a value that is not
// plain Base64). Bytes outside the alphabet are not passed over: a key
// read with a piece missing or shifted would give a stream of noise.
str key_of_line(const str& line) {
    const str value = after_first_colon(line).strip_whitespace(separators);
    if (attribute_name(line.substr(2, -1)) != "base64") return str();
    int end = value.length();
    for (int padding = 0; padding < 2 && end > 0 && value[end - 1] == '='; padding++) end--;
    for (int i = 0; i < end; i++) {
        const char c = value[i];
        const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (!digit) return str();
    }
    return utils::base64_decode(value);
}

}  // namespace

// ---- sdp_media ---------------------------------------------------------------

namespace {

// The value of an rtpmap attribute line ("0 PCMU/8000"); false for any other
// attribute.
bool rtpmap_value(const str& attribute, str& value) {
    if (attribute_name(attribute) != "rtpmap") return false;
    value = after_first_colon(attribute);
    return true;
}

}  // namespace

str sdp_media::rtpmap(const str& payload_type) const {
    str value;
    for (const str& a : attributes)
        if (rtpmap_value(a, value) && value.get_field(0, ' ') == payload_type) return value;
    return str();
}

str sdp_media::ptime() const {
    const str* a = find_attribute(attributes, "ptime");
    return a ? after_first_colon(*a) : str();
}

str sdp_media::source_address() const {
    for (const str& a : attributes) {
        const str name = attribute_name(a);
        if (name == "x-private" || name == "srcadr") return between_colons(a);
    }
    return str();
}

str sdp_media::setup() const {
    const str* a = find_attribute(attributes, "setup");
    return a ? between_colons(*a) : str();
}

str sdp_media::ssrc() const {
    const str* a = find_attribute(attributes, "x-ssrc");
    return a ? after_first_colon(*a) : str();
}

// ---- sdp_rtpmap_index --------------------------------------------------------

sdp_rtpmap_index::sdp_rtpmap_index(const sdp_media& medium) {
    str value;
    // emplace keeps the first line of a payload type, as rtpmap() finds it.
    for (const str& a : medium.attributes)
        if (rtpmap_value(a, value)) values.emplace(value.get_field(0, ' '), value);
}

str sdp_rtpmap_index::find(const str& payload_type) const {
    const auto it = values.find(payload_type);
    return it == values.end() ? str() : it->second;
}

// ---- sdp_session -------------------------------------------------------------

sdp_session::sdp_session() : user("root"), session_name("call") {
    session_id = static_cast<uint32_t>(random());
    session_version = session_id;
}

sdp_session::sdp_session(const str& text) : sdp_session() { parse(text); }

void sdp_session::parse(const str& text) {
    defaults_only = 0;

    const str origin = text.get_record_content("o", '=', str::lws);
    user = origin.get_field(0, ' ');
    session_id = origin.get_field(1, ' ').uvalue();
    session_version = origin.get_field(2, ' ').uvalue();
    origin_address = origin.get_field(5, ' ');

    session_name = text.get_record_content("s", '=', str::lws);
    timing = text.get_record_content("t", '=', str::lws);
    media.clear();
    connection_address = text.get_record_content("c", '=', str::lws).get_field(2, ' ');

    str rest(text);
    str line = rest.cut_line(false);
    // Session-level lines are passed over.
    while (!line.is_empty() || !rest.is_empty()) {
        if (is_media_line(line)) break;
        line = rest.cut_line(false);
    }
    while (is_media_line(line)) {
        sdp_media section;
        const str m = line.substr(2, -1);
        section.media = m.get_field(0, separators);
        section.port = m.get_field(1, separators);
        section.formats = m.get_rest(3, separators).strip_whitespace(separators);
        const bool audio = section.media == "audio";
        bool direction_set = false;

        for (;;) {
            line = rest.cut_line(false);
            if (line.is_empty() && rest.is_empty()) break;
            if (is_media_line(line)) break;
            if (line.length() < 2 || line[1] != '=') continue;
            const char letter = line_letter(line);
            if (letter == 'a') {
                const str attribute = line.substr(2, -1);
                if (is_direction(attribute)) {
                    if (audio) {
                        direction = attribute;
                        direction_set = true;
                    }
                } else {
                    section.attributes.push_back(attribute);
                }
            } else if (letter == 'k') {
                key = key_of_line(line);
                key_given = 1;
            }
        }
        // Only the audio section carries the direction that the call code
        // reads; sections of other media leave it alone.
        if (audio && !direction_set) direction = str();
        media.push_back(section);
    }
}

str sdp_session::print() const {
    text_writer out;
    auto put = [&out](const str& s) {
        if (!s.is_empty()) out.put(s.data(), s.length());
    };
    out.put("v=0\r\no=");
    put(user);
    out.put(' ');
    put(str(session_id, 0));
    out.put(' ');
    put(str(session_version, 0));
    out.put(" IN IP4 ");
    put(origin_address);
    out.put("\r\ns=");
    put(session_name);
    out.put("\r\nc=IN IP4 ");
    put(connection_address);
    out.put("\r\nt=");
    put(timing);
    out.put("\r\n");
    const str key_base64 = key.is_empty() ? str() : key_text(key);
    for (const sdp_media& m : media) {
        out.put("m=");
        put(m.media);
        out.put(' ');
        put(m.port);
        out.put(" RTP/AVP ");
        if (m.formats.is_empty())
            out.put('0');
        else
            put(m.formats);
        out.put("\r\n");
        if (!key.is_empty()) {
            out.put("k=base64:");
            put(key_base64);
            out.put("\r\n");
        }
        for (const str& a : m.attributes) {
            out.put("a=");
            put(a);
            out.put("\r\n");
        }
    }
    if (!direction.is_empty()) {
        out.put("a=");
        put(direction);
        out.put("\r\n");
    }
    return out.result();
}
