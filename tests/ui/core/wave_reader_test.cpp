// The samples of RIFF/WAVE bodies: chunk walk, byte order, bounds.
#include <string>

#include "gtest/gtest.h"
#include "ui/core/wave_reader.h"

namespace {

// Lowest byte first, as RIFF stores its numbers: 0x7ffffff0 becomes f0 ff ff 7f.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// The length is given apart from the data so that a header can claim more than the chunk carries;
// the overload below states the true size.
std::string chunk(const std::string& id, const std::string& data, uint32_t length) { return id + le32(length) + data; }
std::string chunk(const std::string& id, const std::string& data) {
    return chunk(id, data, static_cast<uint32_t>(data.size()));
}

// A format chunk: tag, channels, rate, bits.
std::string fmt(int tag, int channels, uint32_t rate, int bits) {
    std::string d;
    // The two-byte fields are written as a low byte and a zero, so tag, channels and bits must
    // stay small. For 8000 Hz, mono and 16 bits, the derived fields are 16000 bytes a second and 2
    // bytes a frame.
    d += static_cast<char>(tag) + std::string(1, 0);
    d += static_cast<char>(channels) + std::string(1, 0);
    d += le32(rate) + le32(rate * channels * bits / 8);
    d += static_cast<char>(channels * bits / 8) + std::string(1, 0);
    d += static_cast<char>(bits) + std::string(1, 0);
    return chunk("fmt ", d);
}

std::string riff(const std::string& chunks, const char* kind = "WAVE") {
    // The 4 counts the letters of the kind, which belong to the RIFF length; the first 8 bytes do
    // not.
    return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + kind + chunks;
}

std::string samples(const std::string& body) {
    // Both conversions pass the length, because samples and headers contain zero bytes that would
    // end a C string. An empty result may have no data pointer, and std::string must not be built
    // from null.
    const str out = wav_samples(str(body.data(), static_cast<int>(body.size())));
    return std::string(out.data() ? out.data() : "", static_cast<size_t>(out.length()));
}

// The reader looks for the data chunk and swaps each pair of bytes, whatever the format chunk
// says. An odd end is filled up first: 01 02 03 counts as 01 02 03 00 and gives 02 01 00 03. The
// junk length 0xfffffff8 plus its 8 header bytes is exactly 2^32, which is 0 in 32 bits; a walk
// adding them that way would stay on the same chunk forever.
TEST(WaveReader, ChunksFormatsAndBounds) {
    const std::string pcm = fmt(1, 1, 8000, 16);
    const std::string four("\x01\x02\x03\x04", 4);
    const std::string swapped("\x02\x01\x04\x03", 4);
    struct row {
        const char* what;
        std::string body;
        std::string expected;
    } rows[] = {
        {"16-bit samples become big-endian", riff(pcm + chunk("data", four)), swapped},
        {"chunks before the data are stepped over", riff(chunk("LIST", "abcdef") + pcm + chunk("data", four)), swapped},
        {"an odd chunk length takes no pad byte", riff(chunk("junk", "abc") + chunk("data", four)), swapped},
        {"no format chunk is needed", riff(chunk("data", four)), swapped},
        {"other formats are taken as 16-bit samples", riff(fmt(1, 2, 44100, 8) + chunk("data", four)), swapped},
        {"a-law too", riff(fmt(6, 1, 8000, 8) + chunk("data", four)), swapped},
        {"an odd data length pads the last sample with 0", riff(chunk("data", "\x01\x02\x03")),
         std::string("\x02\x01\x00\x03", 4)},
        {"a data length past the body is cut to what arrived",
         riff(pcm + chunk("data", four, 0x7fffffffu)), swapped},
        {"a chunk length of nearly 4 GB ends the walk", riff(chunk("junk", "ab", 0xfffffff8u) + chunk("data", four)),
         ""},
        {"data length 0", riff(pcm + chunk("data", "")), ""},
        {"no data chunk", riff(pcm), ""},
        {"not WAVE", riff(pcm + chunk("data", four), "AVI "), ""},
        {"not RIFF", "RIFX" + riff(pcm + chunk("data", four)).substr(4), ""},
        {"shorter than a chunk header", std::string("RIFF\x04\x00\x00\x00WAVEdat", 15), ""},
        {"empty body", "", ""},
        {"a header cut inside the data chunk's length", riff("data\x10\x00", "WAVE"), ""},
    };
    for (const row& r : rows) EXPECT_EQ(samples(r.body), r.expected) << r.what;
}

// The size of the result has to follow from the bytes that arrived, not from the length in the
// header, or a short file could demand 2 GB of memory.
TEST(WaveReader, TheResultIsNeverLongerThanTheBody) {
    // A file that names 2 GB of data but carries 1000 bytes.
    const std::string body = riff(chunk("data", std::string(1000, 'x'), 0x7ffffff0u));
    EXPECT_EQ(samples(body).size(), 1000u);
}

}  // namespace
