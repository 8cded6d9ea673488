// SipHash-2-4 (Aumasson and Bernstein) over a text in lower case, and the
// process's key.
#include "foundation/text_hash.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/random_bytes.h"

namespace {

// `bits` must lie between 1 and 63, as a shift by 64 is undefined.
uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate(v1, 13);
        v1 ^= v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate(v1, 17);
        v1 ^= v2;
        v2 = rotate(v2, 32);
    }

    // Mixes one 8-byte word into the state. The word enters `v3` before the two rounds and `v0`
    // after them; changing this order gives a different hash.
    void block(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

uint64_t little_endian(const unsigned char* p) {
    uint64_t x = 0;
    // Reads from the last byte down, so p[0] ends up lowest whatever the byte order of the
    // machine: 01 02 followed by zeros gives 0x0201.
    for (int i = 7; i >= 0; i--) x = (x << 8) | p[i];
    return x;
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// The process's key; zeros (an unkeyed hash, with a log line) should the
// kernel refuse random bytes.
const unsigned char* process_key() {
    // Built on the first call and then kept. The key must not change while the process runs, or
    // hashes already stored would no longer match new ones.
    static const struct key_bytes {
        unsigned char bytes[16] = {};
        key_bytes() {
            const str drawn = random_bytes(sizeof bytes);
            if (drawn.length() == static_cast<int>(sizeof bytes))
                std::memcpy(bytes, drawn.data(), sizeof bytes);
            else
                debug_log(0, "text_hash: no random key, lookups are not keyed\n");
        }
    } key;
    return key.bytes;
}

}  // namespace

uint64_t text_hash(const str& text, const unsigned char key[16]) {
    const uint64_t k0 = little_endian(key);
    const uint64_t k1 = little_endian(key + 8);
    sip_state s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                k1 ^ 0x7465646279746573ULL};
    const int n = text.length();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char word[8];
    int i = 0;
    // Takes the full 8-byte words. A text of 19 bytes gives two blocks here and leaves 3 bytes for
    // the last one.
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; k++) word[k] = lower(p[i + k]);
        s.block(little_endian(word));
    }
    // The last block: the bytes left and the length in its top byte.
    std::memset(word, 0, sizeof word);
    for (int k = 0; i + k < n; k++) word[k] = lower(p[i + k]);
    // At most 7 bytes are left over, so this byte is free for the length, kept modulo 256.
    word[7] = static_cast<unsigned char>(n);
    s.block(little_endian(word));
    s.v2 ^= 0xff;
    for (int r = 0; r < 4; r++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The key is drawn anew in each process, so these values are of use only inside the running one.
size_t text_hash(const str& text) { return static_cast<size_t>(text_hash(text, process_key())); }
