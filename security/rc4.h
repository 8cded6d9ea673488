// The RC4 stream cipher of the TLS cipher suites with RC4. A context is keyed
// once and then encrypts or decrypts any number of byte strings as one
// continuous key stream; encryption and decryption are the same call.
#ifndef SECURITY_RC4_H
#define SECURITY_RC4_H

#include "foundation/str.h"

struct rc4_state {
    int x = 0;
    int y = 0;
    int permutation[256] = {};
};

// Keys the context with any key length from 0 bytes on; an empty key keys
// it as one zero byte does.
void rc4_setup(rc4_state& context, const str& key);
// The input XOR the next input-length bytes of the key stream; the context
// moves on, so consecutive calls continue one stream.
str rc4_crypt(rc4_state& context, const str& input);

#endif
