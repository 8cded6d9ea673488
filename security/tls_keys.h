// Key derivation of TLS 1.0 (RFC 2246): the pseudo-random function, the
// master secret, the key block with its split into the write secrets of
// both directions, and the verify data of the Finished messages.
#ifndef SECURITY_TLS_KEYS_H
#define SECURITY_TLS_KEYS_H

#include "foundation/str.h"
#include "security/tls_suites.h"

// PRF(secret, label, seed), `length` bytes: P_MD5 over the first half of
// the secret XOR P_SHA-1 over the second half (the halves share the middle
// byte when the length is odd).
str tls_prf(const str& secret, const char* label, const str& seed, int length);

// The 48-byte master secret of a premaster secret and the two randoms.
str tls_master_secret(const str& premaster, const str& client_random, const str& server_random);

// The write secrets of one direction.
struct tls_write_keys {
    str mac_secret;
    str key;
    str iv;
};

// The key block of the suite cut into the client's and the server's write
// secrets (MAC secrets, then keys, then IVs).
void tls_key_expansion(const tls_suite& suite, const str& master, const str& client_random, const str& server_random,
                       tls_write_keys& client, tls_write_keys& server);

// The 12 bytes of verify data of the client's (`client` true) or the
// server's Finished over the handshake messages so far.
str tls_finished_verify_data(const str& master, bool client, const str& handshake_messages);

#endif
