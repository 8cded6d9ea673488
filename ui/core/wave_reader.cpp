// Reading the sample data of a RIFF/WAVE body.
#include "ui/core/wave_reader.h"

#include <cstdint>
#include <string>

#include "foundation/debug_log.h"

namespace {

// The little-endian 32-bit number at `at` (bytes past the end read as 0).
uint32_t little32(const str& body, int64_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(body.at(static_cast<int>(at + i)));
    return v;
}

unsigned little16(const str& body, int64_t at) {
    return static_cast<unsigned char>(body.at(static_cast<int>(at))) |
           static_cast<unsigned>(static_cast<unsigned char>(body.at(static_cast<int>(at + 1)))) << 8;
}

bool tag_at(const str& body, int at, const char* tag) {
    for (int i = 0; i < 4; i++)
        if (body.at(at + i) != tag[i]) return false;
    return true;
}

// A format other than the daemon's is played as it stands; the log says so.
void note_format(const str& body, int64_t at, uint32_t length) {
    if (length < 16) return;
    const unsigned format = little16(body, at);
    const unsigned channels = little16(body, at + 2);
    const uint32_t rate = little32(body, at + 4);
    const unsigned bits = little16(body, at + 14);
    if (format == 1 && channels == 1 && rate == 8000 && bits == 16) return;
    debug_log(3, "Ringer: WAVE format %u, %u channels, %u Hz, %u bits is played as 16-bit samples at 8000 Hz\n",
              format, channels, static_cast<unsigned>(rate), bits);
}

}  // namespace

str wav_samples(const str& body) {
    if (!tag_at(body, 0, "RIFF") || !tag_at(body, 8, "WAVE")) return str();
    const int64_t size = body.length();
    int64_t data_start = -1;
    int64_t data_length = 0;
    bool format_seen = false;
    if (size >= 20) {
        // Offsets are 64-bit: a chunk length near 4 GB must not wrap around.
        for (int64_t at = 12; at + 8 <= size && (data_start < 0 || !format_seen);) {
            const uint32_t length = little32(body, at + 4);
            if (tag_at(body, static_cast<int>(at), "fmt ")) {
                format_seen = true;
                note_format(body, at + 8, length);
            } else if (tag_at(body, static_cast<int>(at), "data")) {
                data_start = at + 8;
                data_length = length;
            }
            at += 8 + static_cast<int64_t>(length);
        }
    }
    if (data_start < 0 || data_length < 1) return str();
    // The length named by the file is cut to the bytes that arrived, so a
    // sender cannot make the phone allocate and store more than it sent.
    if (data_length > size - data_start) data_length = size - data_start;
    if (data_length < 1) return str();
    const int64_t pairs = (data_length + 1) / 2;
    std::string out(static_cast<size_t>(pairs * 2), '\0');
    for (int64_t i = 0; i < pairs; i++) {
        out[static_cast<size_t>(2 * i)] = body.at(static_cast<int>(data_start + 2 * i + 1));
        out[static_cast<size_t>(2 * i + 1)] = body.at(static_cast<int>(data_start + 2 * i));
    }
    return str(out.data(), static_cast<int>(out.size()));
}
