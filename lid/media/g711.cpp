/*
 * Turns linear samples into mu-law codes: l2u computes a code, fill_linear2ulaw tabulates it for
 * every fourth value, and sample_to_ulaw only reads that table, which holds zeros until it has
 * been filled.
 */
#include "lid/media/g711.h"

unsigned char linear2ulaw[linear2ulaw_size];

namespace {

constexpr int bias = 132;
constexpr int clip = 32767;

// Position of the highest set bit of a byte (0 for 0 and 1).
struct exponent_table {
    unsigned char position[256];
    exponent_table() {
        position[0] = 0;
        for (int i = 1; i < 256; i++) {
            int p = 0;
            while ((i >> (p + 1)) != 0) p++;
            position[i] = static_cast<unsigned char>(p);
        }
    }
};

const exponent_table exponents;

}  // namespace

int l2u(int sample) {
    const int sign = (sample >> 8) & 0x80;
    int magnitude = sign ? -sample : sample;
    magnitude += bias;
    if (magnitude > clip) magnitude = clip;
    // The bias keeps a magnitude at 132 or more, so its top bit gives the segment: 1000 becomes
    // 1132, exponent 3, mantissa 1, code 0xCE.
    const int exponent = exponents.position[(magnitude >> 7) & 0xFF];
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return ~(sign | exponent << 4 | mantissa) & 0xFF;
}

void fill_linear2ulaw() {
    for (int i = -8192; i < 8192; i++) linear2ulaw[i + 8192] = static_cast<unsigned char>(l2u(4 * i));
}

unsigned char sample_to_ulaw(int sample) {
    int index = sample / 4 + 8192;
    // 32768 would give entry 16384, one past the end, hence the clamp.
    if (index < 0) index = 0;
    if (index >= linear2ulaw_size) index = linear2ulaw_size - 1;
    return linear2ulaw[index];
}
