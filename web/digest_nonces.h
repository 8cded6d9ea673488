#ifndef WEB_DIGEST_NONCES_H
#define WEB_DIGEST_NONCES_H

#include <cstdint>

#include "foundation/str.h"

// The nonces of the web server's Digest challenges. Only a nonce that the
// server issued, not older than `lifetime_seconds`, is taken, and each use
// must count up: a request whose nonce count is not above the last one
// accepted for that nonce is a replay. The oldest nonce goes when the ring
// is full.
class digest_nonces {
public:
    static constexpr int ring_size = 16;
    static constexpr int64_t lifetime_seconds = 300;

    // A new nonce of 32 random hex digits, issued now.
    str issue();
    // True when the nonce is one of ours, still good, and the count (the
    // request's "nc", hexadecimal; empty without qop, which allows one use)
    // is above every count taken for it before; the count is then
    // remembered.
    bool take(const str& nonce, const str& count);
    void clear();

private:
    struct entry {
        str nonce;
        int64_t issued = 0;
        uint32_t last_count = 0;
        bool used = false;
    };
    entry ring[ring_size];
    int next = 0;
};

#endif
