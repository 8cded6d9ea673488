// Pieces shared by the 64-byte-block digests (MD4, MD5, SHA-1): word loads
// and stores in either byte order, and the feeding of data into whole blocks
// with the final padding. Internal to the digest files.
#ifndef FOUNDATION_DIGEST_BLOCK_H
#define FOUNDATION_DIGEST_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/str.h"

namespace digest_block {

constexpr int block_size = 64;

inline const unsigned char* bytes_of(const str& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs `transform(const unsigned char*)` on a block given as text; a block
// shorter than 64 bytes is padded with zero bytes.
template <class Transform>
void transform_text(const str& block, Transform&& transform) {
    if (block.length() >= block_size) {
        transform(bytes_of(block));
        return;
    }
    unsigned char padded[block_size] = {};
    for (int k = 0; k < block.length(); k++) padded[k] = static_cast<unsigned char>(block[k]);
    transform(padded);
}

inline uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t load_be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void store_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The message length in bits as two words, low word first, and the bytes of
// the block not yet complete (their number is the bit count / 8 mod 64).
struct block_feed {
    uint32_t count[2] = {0, 0};
    unsigned char buffer[block_size] = {};

    int index() const { return static_cast<int>((count[0] >> 3) & (block_size - 1)); }

    // Feeds n bytes; `transform(const unsigned char*)` is run on every block
    // completed, taken straight from the data when a whole block lies there.
    template <class Transform>
    void update(const unsigned char* p, size_t n, Transform&& transform) {
        if (n == 0) return;
        size_t index_now = static_cast<size_t>(index());
        const uint64_t bits = static_cast<uint64_t>(n) << 3;
        const uint32_t low = count[0] + static_cast<uint32_t>(bits);
        if (low < count[0]) count[1]++;
        count[0] = low;
        count[1] += static_cast<uint32_t>(bits >> 32);

        size_t i = 0;
        if (index_now > 0) {
            const size_t room = block_size - index_now;
            if (n < room) {
                std::memcpy(buffer + index_now, p, n);
                return;
            }
            std::memcpy(buffer + index_now, p, room);
            transform(static_cast<const unsigned char*>(buffer));
            i = room;
            index_now = 0;
        }
        for (; i + block_size <= n; i += block_size) transform(p + i);
        if (i < n) std::memcpy(buffer, p + i, n - i);
    }

    // Pads the message (0x80, zeros up to 56 mod 64, then the 8 length bytes
    // in the digest's byte order) and runs the last one or two blocks.
    // Works on copies: the object itself is left as it was.
    template <class Transform>
    void finish(bool big_endian_length, Transform&& transform) const {
        unsigned char tail[2 * block_size] = {};
        const int used = index();
        std::memcpy(tail, buffer, static_cast<size_t>(used));
        tail[used] = 0x80;
        const int total = used < 56 ? block_size : 2 * block_size;
        if (big_endian_length) {
            store_be32(tail + total - 8, count[1]);
            store_be32(tail + total - 4, count[0]);
        } else {
            store_le32(tail + total - 8, count[0]);
            store_le32(tail + total - 4, count[1]);
        }
        for (int i = 0; i < total; i += block_size) transform(static_cast<const unsigned char*>(tail + i));
    }
};

}  // namespace digest_block

#endif
