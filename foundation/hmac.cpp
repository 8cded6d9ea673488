/*
 * Computes keyed digests over MD5 and SHA-1 and stretches a secret into longer output by chaining
 * them. One template does the padding and both digest passes; a second takes the finished MAC as
 * its parameter, so the public functions just pick digest and block size.
 */
#include "foundation/hmac.h"

#include "foundation/md5.h"
#include "foundation/sha1.h"

namespace {

constexpr int hmac_block = 64;

// H(pad(key, 0x36) | data), then H(pad(key, 0x5c) | inner), with H a digest
// of two pieces taken one after the other.
template <str (*H)(const str&, const str&)>
str hmac(const str& key, const str& data) {
    // The loop below relies on at() giving 0 past the end of a shorter key, which is the zero
    // padding.
    const str short_key = key.length() > hmac_block ? H(key, str()) : key;
    char inner_pad[hmac_block];
    char outer_pad[hmac_block];
    for (int k = 0; k < hmac_block; k++) {
        const char b = short_key.at(k);
        inner_pad[k] = static_cast<char>(b ^ 0x36);
        outer_pad[k] = static_cast<char>(b ^ 0x5c);
    }
    const str inner = H(str(inner_pad, hmac_block), data);
    return H(str(outer_pad, hmac_block), inner);
}

template <str (*mac)(const str&, const str&)>
str p_hash(const str& secret, const str& seed, int length, int block) {
    str output;
    // With 16-byte blocks a length of 40 gives 2 blocks, so 32 bytes.
    const int blocks = length > 0 ? length / block : 0;
    if (blocks == 0) return output;
    output.touch(blocks * block);
    str a = mac(secret, seed);
    for (int k = 0; k < blocks; k++) {
        output += mac(secret, a + seed);
        if (k + 1 < blocks) a = mac(secret, a);  // A(k + 2) only when another block follows
    }
    return output;
}

}  // namespace

str hmac_md5(const str& key, const str& data) { return hmac<auth_md5_bin>(key, data); }

str hmac_sha(const str& key, const str& data) { return hmac<auth_sha1>(key, data); }

str tls_p_md5(const str& secret, const str& seed, int length) { return p_hash<hmac_md5>(secret, seed, length, 16); }

str tls_p_sha1(const str& secret, const str& seed, int length) { return p_hash<hmac_sha>(secret, seed, length, 20); }
