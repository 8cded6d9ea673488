#ifndef WEB_DIGEST_NONCES_H
#define WEB_DIGEST_NONCES_H

#include <cstdint>

#include "foundation/str.h"

// The nonces of the web server's Digest challenges. Only a nonce that the
// server issued, not older than `lifetime_seconds`, is taken, and each
// nonce count is taken once: counts may arrive out of order (a browser's
// parallel requests) within a window of `count_window` below the highest
// count taken, and a count seen before, or below the window, is a replay.
//
// The ring holds `ring_size` nonces; one source address holds at most
// `per_source` of them, so a client that asks for challenge after challenge
// pushes out only its own nonces and never those of every other client.
// When the ring is full the oldest nonce goes (the source's own oldest once
// the source holds its share).
class digest_nonces {
public:
    static constexpr int ring_size = 64;
    static constexpr int per_source = 16;
    static constexpr int count_window = 32;
    static constexpr int64_t lifetime_seconds = 300;

    // A new nonce of 32 random hex digits, issued now to that source (an
    // address; empty when unknown). Empty, and nothing issued, when the
    // kernel gives no random bytes.
    str issue(const str& source = str());
    // True when the nonce is one of ours, still good, and the count (the
    // request's "nc", hexadecimal; empty without qop, which allows one use)
    // was not taken for it before and lies within the window; the count is
    // then remembered.
    bool take(const str& nonce, const str& count);
    void clear();

private:
    struct entry {
        str nonce;
        str source;
        int64_t issued = 0;
        uint64_t order = 0;       // issue order: the smallest is the oldest
        uint32_t top_count = 0;   // the highest count taken
        uint32_t seen = 0;        // bit i: count top_count - i was taken
        bool used = false;
    };
    entry& slot_for(const str& source);

    entry ring[ring_size];
    uint64_t issued_count = 0;
};

#endif
