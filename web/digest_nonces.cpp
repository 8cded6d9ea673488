#include "web/digest_nonces.h"

#include "foundation/clock.h"
#include "foundation/constant_time.h"
#include "foundation/utils.h"
#include "security/random_bytes.h"

str digest_nonces::issue() {
    entry& e = ring[next];
    next = (next + 1) % ring_size;
    e.nonce = utils::bin2hex(random_bytes(16), false);
    e.issued = clock_now().seconds;
    e.last_count = 0;
    e.used = false;
    return e.nonce;
}

bool digest_nonces::take(const str& nonce, const str& count) {
    if (nonce.is_empty()) return false;
    const int64_t now = clock_now().seconds;
    for (entry& e : ring) {
        if (e.nonce.is_empty() || !constant_time_equal(e.nonce, nonce)) continue;
        if (now - e.issued > lifetime_seconds || now < e.issued) return false;
        if (count.is_empty()) {
            if (e.used) return false;
        } else {
            if (count.length() > 8) return false;
            for (int i = 0; i < count.length(); i++)
                if (!str::one_of(count[i], str("0123456789abcdefABCDEF"))) return false;
            const uint32_t n = utils::hex2int(count);
            if (n <= e.last_count) return false;
            e.last_count = n;
        }
        e.used = true;
        return true;
    }
    return false;
}

void digest_nonces::clear() {
    for (entry& e : ring) e = entry();
    next = 0;
}
