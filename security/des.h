// DES (FIPS 46-3) and Triple DES in encrypt-decrypt-encrypt form with three
// keys, on 8-byte blocks held in `str` values, and `des_cbc`, the chaining
// context of the TLS record layer's DES cipher suites.
//
// Block functions take bytes 0 to 7 of their input (missing bytes count as 0)
// and set bytes 0 to 7 of their output, which grows to 8 bytes when shorter;
// bytes after the eighth are left as they were. The context does no padding:
// the caller cuts its data into blocks and adds and removes padding itself.
#ifndef SECURITY_DES_H
#define SECURITY_DES_H

#include <cstdint>

#include "foundation/str.h"

// The 16 round keys of one DES key, each as eight 6-bit S-box inputs.
struct des_schedule {
    uint8_t round[16][8];
};

struct des_cbc {
    int cipher = 0;        // the number given at start; not read again
    int block_length = 0;  // 8 after a successful start
    str iv;                // the IV given at start, then the last ciphertext block
    des_schedule encrypt_keys{};
    des_schedule decrypt_keys{};
    des_schedule encrypt3_keys[3]{};  // K1 encrypt, K2 decrypt, K3 encrypt
    des_schedule decrypt3_keys[3]{};  // K3 decrypt, K2 encrypt, K1 decrypt
};

// 1 when rounds is 0 or 16 and the key length is 8: the DES schedules then
// hold the key's first 8 bytes (parity bits ignored). Otherwise 0 and the
// context is not written.
int des_init(const str& key, int key_length, int rounds, des_cbc& context);
// The same for Triple DES with a key length of 24: K1, K2 and K3 are the
// key's bytes 0 to 7, 8 to 15 and 16 to 23.
int des3_init(const str& key, int key_length, int rounds, des_cbc& context);

void des_encrypt(const str& input, str& output, const des_cbc& context);
void des_decrypt(const str& input, str& output, const des_cbc& context);
// E(K3, D(K2, E(K1, x))) and its inverse D(K1, E(K2, D(K3, y))).
void des3_encrypt(const str& input, str& output, const des_cbc& context);
void des3_decrypt(const str& input, str& output, const des_cbc& context);

// Key setup (des3_init when triple is non-zero, else des_init); on success
// the block length becomes 8 and the cipher number and IV are kept. 0 and
// an unchanged context when the key setup fails.
int des_cbc_start(int cipher, const str& iv, const str& key, int key_length, int rounds, des_cbc& context,
                  int triple);
// One block each; the IV moves on to the ciphertext block. Always 1.
int des_cbc_encrypt(const str& plaintext, str& ciphertext, des_cbc& context, int triple);
int des_cbc_decrypt(const str& ciphertext, str& plaintext, des_cbc& context, int triple);

// Key size checks: 0 below 8 (24 for Triple DES), else the size becomes
// exactly 8 (24) and the result is 1.
int des_keysize(int& size);
int des3_keysize(int& size);

// Known-answer tests: 20 DES rows in both directions; the Triple DES test
// runs them first and then checks that decryption undoes encryption.
int des_self_test();
int des3_self_test();

#endif
