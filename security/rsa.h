// RSA on libtommath numbers: the private key of the HTTPS server built from
// its primes, the raw private and public operations, and the PKCS #1
// version 1.5 forms that TLS and certificate checks need (encryption padded
// to the modulus length, premaster decryption that does not tell which check
// failed, and signature verification over the whole block).
//
// Byte strings at the interfaces are unsigned big-endian numbers.
#ifndef SECURITY_RSA_H
#define SECURITY_RSA_H

#include <tommath.h>

#include "foundation/str.h"
#include "security/rsa_blinding.h"

// The RSA key record. qP and pQ are the CRT coefficients already multiplied
// by their primes (x ≡ a·qP + b·pQ mod N recombines a = x mod p and
// b = x mod q); they are not the qInv of PKCS #1. Copies are deep; the
// numbers are wiped when the record dies. The record also keeps the blinding
// pair of its private operations (a copy makes its own), so a key is used
// from one thread at a time.
struct rsa_key {
    // 2: private key with CRT values; 0: private key without them; 1: public key.
    int type = 1;
    mp_int e, d, N, qP, pQ, dP, dQ, p, q;
    mutable rsa_blinding blinding;

    rsa_key();
    ~rsa_key();
    rsa_key(const rsa_key& other);
    rsa_key& operator=(const rsa_key& other);
};

// Builds a private key with CRT values (type 2) from the public exponent and
// two primes given as hexadecimal text, read up to the first character that
// is not a hexadecimal digit; d is e's inverse modulo (p − 1)(q − 1).
// 1 on success. 0 when a step fails (above all when e has no inverse, or a
// number is below 2): the key's numbers are then zero and its type is left
// as it was.
int rsa_key_from_primes(const char* e_hex, const char* p_hex, const char* q_hex, rsa_key& key);

// y := x^e mod N (`which` non-zero) or the private operation (which 0; CRT
// for type 2, x^d mod N for type 0). Every private operation is blinded
// with the key's blinding pair, and fails when the key has no public
// exponent or no random bytes could be drawn for a new pair. The output is y
// of minimal length; `output_length` gives the capacity and returns the count
// written. 0 for a private operation with a public key, an input above N (N
// itself is accepted) or too little capacity.
int rsa_exptmod(const unsigned char* input, int input_length, unsigned char* output, int& output_length, int which,
                const rsa_key& key);

// The private and public operations on a byte string of at most 4096
// bytes; the output has minimal length (a decrypted PKCS #1 block loses its
// leading zero byte). The empty string on every failure, without a log line.
str rsa_private_raw(const str& input, const rsa_key& key);
str rsa_public_raw(const str& input, const rsa_key& key);

// The private operation whose result is written as exactly as many bytes as
// the modulus has, in time that does not depend on its value (the minimal
// form above counts its leading zero bytes). Empty on the failures of
// rsa_private_raw.
str rsa_private_padded(const str& input, const rsa_key& key);

// PKCS #1 v1.5 encryption (block type 2) of `message` under the public key
// (modulus bytes, a leading zero byte allowed, and exponent bytes): the
// padding holds random non-zero bytes, and the result is always exactly as
// long as the modulus. Empty when the message is longer than the modulus
// length − 11 or the key is unusable.
str rsa_pkcs1_encrypt(const str& modulus, const str& exponent, const str& message);

// The `length` message bytes of a PKCS #1 v1.5 block type 2 encrypted under
// the private key, whose first bytes must equal `version` (a TLS premaster
// secret begins with the version of the ClientHello; empty: no check). When
// the block is not well formed (wrong length, block type, padding or
// separator) or the version differs, the result is `length` random bytes
// instead,
// and neither the result nor the time taken tells which check failed: the
// TLS server goes on with it as its premaster secret (RFC 5246, 7.4.7.1).
// Empty only when no random bytes could be drawn.
str rsa_pkcs1_decrypt_premaster(const rsa_key& key, const str& encrypted, int length, const str& version = str());

// True when `signature` is a PKCS #1 v1.5 signature (block type 1) under the
// public key whose whole decoded block equals 0x00 0x01, 0xFF bytes (at
// least 8), 0x00 and `digest_info` (the DER DigestInfo with the hash).
bool rsa_pkcs1_verify(const str& modulus, const str& exponent, const str& signature, const str& digest_info);

#endif
