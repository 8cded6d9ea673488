// Random bytes from the kernel's generator.
#include "foundation/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "foundation/debug_log.h"

namespace {

// Returns true only once all n bytes are written. After false the buffer may be partly filled, so
// the callers below drop it and return an empty string or leave the generators unseeded.
bool fill_random(unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        // getrandom may deliver fewer bytes than asked for, so each round requests only the
        // remainder and writes it behind what is already there.
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            debug_log(0, "No random bytes from the kernel (errno %d)\n", errno);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

str random_bytes(int n) {
    if (n <= 0) return str();
    std::string out(static_cast<size_t>(n), '\0');
    if (!fill_random(reinterpret_cast<unsigned char*>(&out[0]), out.size())) return str();
    return str(out.data(), n);
}

str random_hex_words(int n) {
    if (n <= 0) return str();
    return random_bytes(4 * n);
}

str random_hex_digits(unsigned n) {
    std::string out;
    out.reserve(n);
    // Nibbles 1 to 14 drawn without bias: a random nibble outside the range
    // is drawn again.
    unsigned char pool[64];
    // Starting with the pool marked as used up makes the first pass fill it before a byte is read.
    size_t used = sizeof pool;
    int high = -1;
    while (out.size() < n) {
        if (used == sizeof pool) {
            if (!fill_random(pool, sizeof pool)) return str();
            used = 0;
        }
        const unsigned char byte = pool[used++];
        // Halves pair up across byte borders: 0x3f gives 3 and drops 15, then 0xa2 completes the
        // byte 0x3a and leaves 2 waiting as the next high half.
        for (const int nibble : {byte >> 4, byte & 15}) {
            if (nibble == 0 || nibble == 15 || out.size() == n) continue;
            if (high < 0) {
                high = nibble;
            } else {
                out += static_cast<char>(high << 4 | nibble);
                high = -1;
            }
        }
    }
    return str(out.data(), static_cast<int>(out.size()));
}

void seed_c_generators() {
    unsigned char bytes[4];
    if (!fill_random(bytes, sizeof bytes)) return;
    const unsigned seed = static_cast<unsigned>(bytes[0]) << 24 | static_cast<unsigned>(bytes[1]) << 16 |
                          static_cast<unsigned>(bytes[2]) << 8 | bytes[3];
    srand(seed);
    srandom(seed);
}
