// Cutting text messages out of a byte stream: a block of header lines ended
// by an empty line, then a body whose length the Content-Length header gives.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "foundation/debug_log.h"
#include "foundation/utils.h"

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const str content_length_name("Content-Length");
const str content_length_compact("l");

// The body length that a header block announces: -1 when it has no length
// header (or an empty one), -2 when the value is not a plain decimal number,
// -3 when it is a number too large for any buffer.
int64_t announced_length(const str& head) {
    const str content = head.get_record_content(content_length_name, content_length_compact, ':', str::lws);
    if (content.is_empty()) return -1;
    int64_t n = 0;
    for (int i = 0; i < content.length(); i++) {
        const char c = content[i];
        if (c < '0' || c > '9') return -2;
        n = n * 10 + (c - '0');
        if (n > INT_MAX) return -3;
    }
    return n;
}

framed_packet rejected(framing_status status) {
    framed_packet result;
    result.status = status;
    return result;
}

}  // namespace

int utils::skip_whitespace(const str& text) {
    int i = 0;
    while (i < text.length() && is_whitespace(text[i])) i++;
    return i;
}

int utils::find_header_end(const str& text, int from) {
    const int len = text.length();
    for (int p = std::max(from, skip_whitespace(text)); p < len; p++) {
        if (p + 4 <= len && text[p] == '\r' && text[p + 1] == '\n' && text[p + 2] == '\r' && text[p + 3] == '\n')
            return p + 4;
        if (p + 2 <= len && text[p] == text[p + 1] && (text[p] == '\r' || text[p] == '\n')) return p + 2;
    }
    return 0;
}

str utils::get_head(const str& text) {
    const int e = find_header_end(text);
    if (e == 0) return str();
    const int w = skip_whitespace(text);
    return text.substr(w, e - w);
}

str utils::get_body(const str& text) {
    const int e = find_header_end(text);
    if (e == 0) return str();
    return text.substr(e, -1);
}

framed_packet utils::frame_first_packet(const str& text, bool no_length_no_body, int max_size) {
    const bool bounded = max_size > 0;
    const int w = skip_whitespace(text);
    const str t = text.substr(w, -1);

    // Whitespace alone never becomes a message; too much of it is a flood.
    if (bounded && w > max_size) {
        debug_log(1, "Dropping stream: %d bytes of whitespace before a message\n", w);
        return rejected(framing_status::too_large);
    }

    const int e = find_header_end(t);
    if (e == 0) {
        // The end of the head is still to come, so the message will be
        // longer than what has arrived.
        if (bounded && t.length() >= max_size) {
            debug_log(1, "Dropping stream: message head longer than %d bytes\n", max_size);
            return rejected(framing_status::too_large);
        }
        return framed_packet();
    }

    if (bounded && e > max_size) {
        debug_log(1, "Dropping stream: message head longer than %d bytes\n", max_size);
        return rejected(framing_status::too_large);
    }

    const int64_t body = announced_length(t.substr(0, e));
    int64_t n;
    if (body == -2) {
        debug_log(1, "Dropping stream: malformed Content-Length\n");
        return rejected(framing_status::malformed);
    } else if (body == -3) {
        debug_log(1, "Dropping stream: Content-Length too large\n");
        return rejected(framing_status::too_large);
    } else if (body == -1) {
        n = no_length_no_body ? e : t.length();
    } else {
        n = e + body;
    }

    if (bounded && n > max_size) {
        debug_log(1, "Dropping stream: message of %lld bytes, more than %d\n", static_cast<long long>(n),
                  max_size);
        return rejected(framing_status::too_large);
    }
    if (n > t.length()) return framed_packet();

    framed_packet result;
    result.status = framing_status::complete;
    result.packet = t.substr(0, static_cast<int>(n));
    result.consumed = w + static_cast<int>(n);
    return result;
}

str utils::get_first_packet(const str& text, bool no_length_no_body, int max_size) {
    return frame_first_packet(text, no_length_no_body, max_size).packet;
}
