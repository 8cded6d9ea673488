// Identifiers made from the clock and from the kernel's random source.
#include <cstring>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/random_bytes.h"
#include "foundation/utils.h"

namespace {

const char hex_alphabet[] = "0123456789abcdef";
const char id_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// `digits` lower-case hexadecimal digits of the value, most significant first.
void append_hex(str& out, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; i--) out += hex_alphabet[value >> (4 * i) & 0xf];
}

}  // namespace

str utils::time_id() {
    const clock_time now = clock_now();
    str out;
    append_hex(out, static_cast<uint32_t>(now.seconds), 8);
    append_hex(out, static_cast<uint32_t>(now.microseconds / 16), 4);
    return out;
}

str utils::time_hex() {
    str out;
    append_hex(out, static_cast<uint32_t>(clock_now().seconds), 8);
    return out;
}

str utils::getdate(bool hundredths) {
    const clock_time now = clock_now();
    const time_t seconds = static_cast<time_t>(now.seconds);
    struct tm utc;
    if (!gmtime_r(&seconds, &utc)) return str();
    char text[32];
    const size_t n = strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    str out(text, static_cast<int>(n));
    if (hundredths) out += str(static_cast<int>(now.microseconds / 10000), 2);
    return out;
}

str utils::random_text(int n, const char* alphabet) {
    const int size = static_cast<int>(strlen(alphabet));
    if (size == 0 || size > 256) return str();
    // A byte at or past the last whole multiple of the alphabet's size is
    // drawn again, so that every character is as likely as any other.
    const int limit = 256 - 256 % size;
    str out;
    while (out.length() < n) {
        const str pool = random_bytes(n);
        if (pool.is_empty()) return str();
        for (int i = 0; i < pool.length() && out.length() < n; i++) {
            const int byte = static_cast<unsigned char>(pool.at(i));
            if (byte < limit) out += alphabet[byte % size];
        }
    }
    return out;
}

str utils::random_string(int n) { return random_text(n, id_alphabet); }

str utils::random_hex() {
    const str pool = random_bytes(16);
    str out;
    for (int i = 0; i < pool.length(); i++) {
        const unsigned char byte = static_cast<unsigned char>(pool.at(i));
        out += hex_alphabet[byte >> 4];
        out += hex_alphabet[byte & 15];
    }
    return out;
}
