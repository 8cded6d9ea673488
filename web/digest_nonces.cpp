/*
 * Issues random nonces into a fixed ring and later decides whether a request may use one of them.
 * issue overwrites the slot that slot_for picks, which is how old nonces make room; take finds the
 * nonce, checks its age and marks its count in a bit mask. Nothing here takes a lock, so calls on
 * one object must not overlap.
 */
#include "web/digest_nonces.h"

#include "foundation/clock.h"
#include "foundation/constant_time.h"
#include "foundation/utils.h"
#include "foundation/random_bytes.h"

static_assert(digest_nonces::count_window <= 32, "the window is one 32-bit mask");

namespace {

// A count as a request carries it: one to eight hex digits, not zero.
bool parse_count(const str& count, uint32_t& n) {
    if (count.is_empty() || count.length() > 8) return false;
    for (int i = 0; i < count.length(); i++)
        if (!str::one_of(count[i], str("0123456789abcdefABCDEF"))) return false;
    n = utils::hex2int(count);
    return n != 0;
}

}  // namespace

digest_nonces::entry& digest_nonces::slot_for(const str& source) {
    entry* free_slot = nullptr;
    entry* oldest = nullptr;
    entry* own_oldest = nullptr;
    int own = 0;
    for (entry& e : ring) {
        if (e.nonce.is_empty()) {
            if (!free_slot) free_slot = &e;
            continue;
        }
        if (!oldest || e.order < oldest->order) oldest = &e;
        if (e.source.compare_sensitiv(source)) {
            own++;
            if (!own_oldest || e.order < own_oldest->order) own_oldest = &e;
        }
    }
    // A source at its share gives up its own oldest nonce even while other slots are free. On the
    // next line oldest is set whenever free_slot is null, since every entry then holds a nonce.
    if (own >= per_source) return *own_oldest;
    return free_slot ? *free_slot : *oldest;
}

str digest_nonces::issue(const str& source) {
    // Drawn before a slot is chosen, so a failure pushes out no nonce.
    const str drawn = random_bytes(16);
    if (drawn.is_empty()) return str();
    entry& e = slot_for(source);
    e = entry();
    e.nonce = utils::bin2hex(drawn, false);
    e.source = source;
    e.issued = clock_now().seconds;
    e.order = ++issued_count;
    return e.nonce;
}

bool digest_nonces::take(const str& nonce, const str& count) {
    if (nonce.is_empty()) return false;
    const int64_t now = clock_now().seconds;
    for (entry& e : ring) {
        if (e.nonce.is_empty() || !constant_time_equal(e.nonce, nonce)) continue;
        // The second test refuses a nonce whose issue time lies ahead because the clock was set
        // back.
        if (now - e.issued > lifetime_seconds || now < e.issued) return false;
        if (count.is_empty()) {
            if (e.used) return false;
            e.used = true;
            return true;
        }
        uint32_t n = 0;
        if (!parse_count(count, n)) return false;
        if (n > e.top_count) {
            // With top_count 5 and seen 1, count 7 shifts by 2 and sets bit 0, giving binary 101.
            // Count 6 then has below 1, finds bit 1 clear and is taken; a second 6 is refused.
            const uint32_t shift = n - e.top_count;
            // Shifting a 32-bit value by 32 or more is undefined in C++, hence the explicit 0.
            e.seen = shift >= 32 ? 0 : e.seen << shift;
            e.seen |= 1;
            e.top_count = n;
        } else {
            const uint32_t below = e.top_count - n;
            if (below >= static_cast<uint32_t>(count_window)) return false;
            const uint32_t bit = 1u << below;
            if (e.seen & bit) return false;
            e.seen |= bit;
        }
        e.used = true;
        return true;
    }
    return false;
}

void digest_nonces::clear() {
    for (entry& e : ring) e = entry();
    issued_count = 0;
}
