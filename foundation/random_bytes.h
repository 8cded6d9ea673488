// Random bytes for everything a guess must not reach, in both programs: TLS
// randoms, session ids, premaster secrets, PKCS #1 padding, Diffie-Hellman
// private values, media keys, and every identifier that makes an answer from
// the network acceptable (transaction ids, branches, query ids). Every byte
// comes from the kernel's generator (getrandom), never from rand(), and
// nothing received from the network seeds it.
#ifndef FOUNDATION_RANDOM_BYTES_H
#define FOUNDATION_RANDOM_BYTES_H

#include "foundation/str.h"

// n random bytes; empty for n <= 0. Every function here returns the empty
// string, with a log line, should the kernel refuse (it does not once the
// system has started): callers never go on with predictable bytes.
str random_bytes(int n);
// 4 · n random bytes (n 32-bit words); empty when n is 0 or less.
str random_hex_words(int n);
// n random bytes none of which has a zero nibble: both nibbles of every byte
// lie between 1 and 14 (so no byte is 0, as PKCS #1 padding needs).
str random_hex_digits(unsigned n);

// Seeds the C library's generators (rand() and random()) once at a
// program's start from the kernel, so that two starts of one board draw
// differently. They serve only what a guess harms nobody with (RTP SSRCs, SDP
// session ids, SRV weights, the UPnP port choice); nothing the network sends
// seeds them.
void seed_c_generators();

#endif
