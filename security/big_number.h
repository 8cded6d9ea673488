// Between the byte strings of the security layer and the big integers of
// libtommath (`mp_int`). Numbers as bytes are unsigned and big-endian;
// hexadecimal text is a `str` of the digits 0-9, A-F and a-f.
#ifndef SECURITY_BIG_NUMBER_H
#define SECURITY_BIG_NUMBER_H

#include <tommath.h>

#include "foundation/str.h"

// An `mp_int` that is initialised on construction and released (its digits
// wiped) on destruction. `ok()` is false when the initialisation failed.
class big_number {
public:
    big_number();
    ~big_number();
    big_number(const big_number&) = delete;
    big_number& operator=(const big_number&) = delete;

    mp_int* get() { return &value; }
    const mp_int* get() const { return &value; }
    bool ok() const { return initialised; }

private:
    mp_int value;
    bool initialised;
};

// base^exponent mod modulus as bytes of minimal length (a result of 0 is one
// zero byte). Each text is read in full, up to its first character that is
// not a hexadecimal digit; the empty string when the modulus is 0 or a step
// fails. Used for Diffie-Hellman in both TLS roles with private exponents of
// their full length.
str mp_exptmod_hex(const str& base, const str& exponent, const str& modulus);

// The number as big-endian bytes of minimal length ("0" is one zero byte).
str mp_hex_to_binary(const mp_int& number);
// The number as exactly `length` big-endian bytes, zeros in front; empty
// when it does not fit or is negative.
str mp_to_bytes(const mp_int& number, int length);
// The number as exactly `length` big-endian bytes, written in time that
// depends on `length` and on how many digits the number has room for, never
// on its value: no leading zeros are counted and every byte is written the
// same way. For results that must not tell their size (a decrypted block):
// grow the number first (mp_grow) to the digits `length` bytes take, plus
// one, so that its room does not follow its value either. Empty when the
// number is negative or does not fit.
str mp_to_bytes_constant_time(const mp_int& number, int length);
// Reads unsigned big-endian bytes into an initialised number; false on failure.
bool mp_from_bytes(mp_int& number, const str& bytes);
// Reads hexadecimal text (up to its first non-digit) into an initialised
// number; false on failure.
bool mp_from_hex(mp_int& number, const str& hex);

// Fills an initialised number with n random 32-bit words from the kernel's
// generator; 1 on success, 0 when a step fails.
int mp_random(mp_int& number, int n);

#endif
