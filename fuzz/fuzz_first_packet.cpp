// Message framing on arbitrary receive buffers: the message found must be a
// piece of the buffer within the size bound, and a stream reader must cut the
// same messages whether the stream arrives whole or in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/utils.h"
#include "fuzz/fuzz_check.h"

namespace {

// Reports the line of a broken invariant and stops.
struct stream_result {
    std::vector<str> messages;
    framing_status dropped = framing_status::complete;
    str rest;
};

// Feeds the pieces one after the other, cutting every complete message.
stream_result read_stream(const std::vector<str>& pieces, bool no_length_no_body, int max_size) {
    stream_result r;
    str buffer;
    for (const str& piece : pieces) {
        buffer += piece;
        for (;;) {
            const framed_packet f = utils::frame_first_packet(buffer, no_length_no_body, max_size);
            if (f.status == framing_status::incomplete) break;
            if (f.status != framing_status::complete) {
                r.dropped = f.status;
                return r;
            }
            check(f.consumed > 0 && f.consumed <= buffer.length());
            r.messages.push_back(f.packet);
            buffer = buffer.substr(f.consumed, -1);
        }
    }
    r.rest = buffer;
    return r;
}

bool same_bytes(const str& a, const str& b) { return a.compare_sensitiv(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int bounds[] = {0, 16, 64, 256, 4096};
    const bool no_length_no_body = data[0] & 1;
    const int max_size = bounds[(data[0] >> 1) % 5];
    const size_t split = data[1];
    const str text(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));

    // One message: a piece of the buffer after its whitespace.
    const framed_packet f = utils::frame_first_packet(text, no_length_no_body, max_size);
    const int w = utils::skip_whitespace(text);
    if (f.status == framing_status::complete) {
        check(!f.packet.is_empty());
        check(f.consumed == w + f.packet.length());
        check(f.consumed <= text.length());
        check(max_size == 0 || f.packet.length() <= max_size);
        check(same_bytes(f.packet, text.substr(w, f.packet.length())));
        const int e = utils::find_header_end(text);
        check(e > w && e - w <= f.packet.length());
        check(same_bytes(utils::get_head(text), text.substr(w, e - w)));
        check(same_bytes(utils::get_first_packet(text, no_length_no_body, max_size), f.packet));
    } else {
        check(f.packet.is_empty() && f.consumed == 0);
    }
    utils::get_body(text);

    // LPCP framing does not depend on how the stream is cut into pieces.
    if (no_length_no_body) {
        const stream_result whole = read_stream({text}, true, max_size);
        const int cut = static_cast<int>(split * static_cast<size_t>(text.length()) / 255);
        const stream_result pieces = read_stream({text.substr(0, cut), text.substr(cut, -1)}, true, max_size);
        check(whole.dropped == pieces.dropped);
        check(whole.messages.size() == pieces.messages.size());
        for (size_t i = 0; i < whole.messages.size(); i++) check(same_bytes(whole.messages[i], pieces.messages[i]));
        if (whole.dropped == framing_status::complete) check(same_bytes(whole.rest, pieces.rest));
    }
    return 0;
}
