// AES (16-byte blocks, keys of 4 to 8 words) for the media channels' SRTP:
// the key schedule, the block cipher and its inverse, and the counter-mode
// keystream that SRTP uses. `init_boxes` builds the substitution boxes and
// the round tables once at start, before any context is made; every other
// function expects them.
//
// Where the processor has AES instructions the rounds run on them; the
// tables serve otherwise. Both give the same bytes.
//
// A context holds the cipher key, its expanded round keys and the session
// material that SRTP derives from a master key (lid/media/srtp.h). No
// operation fails: a key shorter than 4 bytes is completed with zero bytes
// to one word, a key longer than 32 bytes is cut to 8 words.
#ifndef LID_MEDIA_AES_H
#define LID_MEDIA_AES_H

#include <cstdint>

#include "foundation/str.h"

struct aes_ctx {
    int Nb = 4;   // block size in 32-bit words
    int Nk = 4;   // key size in 32-bit words
    int Nr = 10;  // rounds, Nk + 6
    // Packet counter of the index functions; set to 9159 by srtp_init.
    int next_index = 0;
    str key;
    // Nb x (Nr + 1) round-key words, big-endian within a word, and the same
    // as bytes in order for the processor's AES instructions.
    uint32_t round_keys[4 * 15] = {};
    alignas(16) unsigned char round_key_bytes[16 * 15] = {};
    // The counter block of the keystream.
    unsigned char counter[16] = {};
    unsigned char session_key[16] = {};
    unsigned char session_auth_key[20] = {};
    // The derived salt in its first 14 bytes; bytes 14 and 15 are 0.
    unsigned char session_salt[16] = {};
};

void init_boxes();
// Whether the rounds may run on the processor's AES instructions (when it
// has them; allowed at start). Both ways give the same bytes.
void aes_allow_instructions(bool allowed);
bool aes_uses_instructions();

// Stores the key and expands it with the standard key schedule; Nk = nk
// (kept within 1 to 8), Nr = Nk + 6.
void aes_init(aes_ctx& ctx, const str& key, int nk);
// One block encryption of 16 bytes (in and out may be the same).
void aes_encrypt(const aes_ctx& ctx, const unsigned char* in, unsigned char* out);
// The same for the first 16 bytes of a str (missing bytes count as 0).
str aes_encrypt(const aes_ctx& ctx, const str& in);
// One block decryption, the inverse of aes_encrypt.
void aes_decrypt(const aes_ctx& ctx, const unsigned char* in, unsigned char* out);

// Length bytes of keystream from the context's counter block: the block
// encrypted, then the block plus 1 (as one 128-bit big-endian number), and
// so on. The context's counter is not changed.
void aes_encrypt_block(const aes_ctx& ctx, str& out, int length);
// Out = in XOR the keystream that starts `offset` bytes into the keystream of
// the given counter block; n bytes. In and out may be the same.
void aes_ctr_xor(const aes_ctx& ctx, const unsigned char* counter, long offset, const unsigned char* in,
                 unsigned char* out, int n);

// Session material of SRTP (labels 0, 2, 1) and of SRTCP (labels 3, 5, 4)
// from the master key that the context holds and the master salt (14
// bytes; a shorter salt is completed with zeros). Afterwards the context
// encrypts with the session key and its counter block is the session salt.
void aes_128_prf_rtp(aes_ctx& ctx, const str& master_salt);
void aes_128_prf_rtcp(aes_ctx& ctx, const str& master_salt);

#endif
