/*
 * Packs a 16-bit sample into one byte of sign, 3-bit segment and 4-bit step, and unpacks it again.
 * Both encoders get the segment from segment_of. The decoders return the middle of the step, so a
 * round trip comes near the sample without always matching it.
 */
#include "board/board_g711.h"

namespace board_detail {

namespace {

// The segment of a magnitude: the number of times it can be halved above
// the first segment's end, at most 7.
int segment_of(int magnitude, int first_end) {
    int segment = 0;
    for (int end = first_end; segment < 7 && magnitude > end; end = end * 2 + 1) segment++;
    return segment;
}

}  // namespace

uint8_t ulaw_encode(int16_t sample) {
    constexpr int bias = 0x84;
    int magnitude = sample < 0 ? -static_cast<int>(sample) : sample;
    const int sign = sample < 0 ? 0x80 : 0;
    // Clipped so that adding the bias gives at most 32767; beyond that the step would wrap to 0. A
    // sample of 1000 becomes 1132, segment 3, step 1, code 0xCE, and decodes to 988.
    if (magnitude > 32635) magnitude = 32635;
    magnitude += bias;
    const int segment = segment_of(magnitude >> 8, 0);
    const int step = (magnitude >> (segment + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | segment << 4 | step));
}

int16_t ulaw_decode(uint8_t code) {
    const int inverted = ~code & 0xFF;
    const int segment = (inverted >> 4) & 7;
    const int magnitude = (((inverted & 0x0F) << 3) + 0x84) << segment;
    return static_cast<int16_t>((inverted & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

uint8_t alaw_encode(int16_t sample) {
    // Maps -1 to 0 and -32768 to 32767, so both signs share one range.
    int magnitude = sample < 0 ? -(static_cast<int>(sample) + 1) : sample;
    const int sign = sample < 0 ? 0x00 : 0x80;
    magnitude >>= 3;  // 13-bit magnitude
    const int segment = segment_of(magnitude >> 4, 1);
    const int step = segment == 0 ? (magnitude >> 1) & 0x0F : (magnitude >> segment) & 0x0F;
    return static_cast<uint8_t>((sign | segment << 4 | step) ^ 0x55);
}

int16_t alaw_decode(uint8_t code) {
    const int value = code ^ 0x55;
    const int segment = (value >> 4) & 7;
    int magnitude = ((value & 0x0F) << 4) + 8;
    if (segment > 0) magnitude = (magnitude + 0x100) << (segment - 1);
    return static_cast<int16_t>((value & 0x80) ? magnitude : -magnitude);
}

}  // namespace board_detail
