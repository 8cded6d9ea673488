// Making an RSA key of our own and the PKCS #1 RSAPrivateKey form in which
// it is kept (the DER of "BEGIN RSA PRIVATE KEY" blocks), in both
// directions. The reader walks the DER by its lengths, so keys of any size
// are read; PKCS #8 "BEGIN PRIVATE KEY" wrappings of an RSA key too.
#ifndef SECURITY_RSA_KEY_CODING_H
#define SECURITY_RSA_KEY_CODING_H

#include "foundation/str.h"
#include "security/rsa.h"

// A new private key of `bits` bits (two primes of half the size, both with
// their top two bits set, so the modulus has exactly `bits` bits) with the
// public exponent 65537, from the kernel's random bytes. 1 on success, 0
// when a step fails.
int rsa_generate_key(int bits, rsa_key& key);

// The RSAPrivateKey DER of a key with CRT values; empty on failure.
str rsa_private_key_der(const rsa_key& key);

// Reads an RSAPrivateKey (or a PKCS #8 PrivateKeyInfo holding one) into
// `key`, which is built from e, p and q and must then have the modulus the
// DER states. `modulus` returns that modulus (big-endian, without a
// leading zero byte). False when the DER is not such a key.
bool rsa_private_key_from_der(const str& der, rsa_key& key, str& modulus);

#endif
