/*
 * Sets up the ciphers of a media channel and XORs payloads with an AES counter keystream, so
 * encrypting and decrypting are the same operation. srtp_init must run first; after that
 * srtp_crypt builds a counter block of its own for each packet and leaves the context unchanged,
 * which is why packets can be handled in any order.
 */
#include "lid/media/srtp.h"

#include <cstring>
#include <vector>

namespace {

// Index functions start from this packet number.
constexpr int first_index = 9159;

// Starts from the salt and not from the old counter, so a second call replaces the number instead
// of mixing both. 0x1234 puts 0x12 into byte 12 and 0x34 into byte 13.
void put_sequence(unsigned char* counter, const unsigned char* salt, unsigned int sequence) {
    counter[12] = salt[12] ^ static_cast<unsigned char>(sequence >> 8);
    counter[13] = salt[13] ^ static_cast<unsigned char>(sequence);
}

// The SSRC goes in least significant byte first.
void put_ssrc(unsigned char* counter, const unsigned char* salt, unsigned long ssrc) {
    for (int i = 0; i < 4; i++) counter[4 + i] = salt[4 + i] ^ static_cast<unsigned char>(ssrc >> (8 * i));
}

str crypted(const srtp_ctx& ctx, const str& payload, unsigned int sequence, unsigned long ssrc) {
    if (payload.is_empty()) return str();
    std::vector<unsigned char> bytes(payload.data(), payload.data() + payload.length());
    srtp_crypt(ctx, bytes.data(), payload.length(), sequence, ssrc);
    return str(reinterpret_cast<const char*>(bytes.data()), payload.length());
}

}  // namespace

void srtp_init(srtp_ctx& ctx, const str& master_key, const str& master_salt, unsigned long ssrc) {
    ctx.ssrc = static_cast<uint32_t>(ssrc);
    ctx.srtp.next_index = first_index;
    ctx.srtcp.next_index = first_index;
    // The key is loaded before the derivation, which is given only the salt and the cipher. A
    // 16-byte key counts as 4 words.
    aes_init(ctx.srtp, master_key, master_key.length() / 4);
    aes_128_prf_rtp(ctx.srtp, master_salt);
    aes_init(ctx.srtcp, master_key, master_key.length() / 4);
    aes_128_prf_rtcp(ctx.srtcp, master_salt);
}

void srtp_set_index(srtp_ctx& ctx, unsigned int sequence) {
    put_sequence(ctx.srtp.counter, ctx.srtp.session_salt, sequence);
}

void srtp_set_local_ssrc(srtp_ctx& ctx) { put_ssrc(ctx.srtp.counter, ctx.srtp.session_salt, ctx.ssrc); }

void srtp_set_rem_ssrc(srtp_ctx& ctx, unsigned long ssrc) { put_ssrc(ctx.srtp.counter, ctx.srtp.session_salt, ssrc); }

void srtp_packet_counter(const srtp_ctx& ctx, unsigned int sequence, unsigned long ssrc, unsigned char* counter) {
    // Supplies the bytes that the sequence number and SSRC leave untouched; counter must have room
    // for 16.
    std::memcpy(counter, ctx.srtp.session_salt, 16);
    put_sequence(counter, ctx.srtp.session_salt, sequence);
    put_ssrc(counter, ctx.srtp.session_salt, ssrc);
}

void srtp_crypt(const srtp_ctx& ctx, unsigned char* bytes, int n, unsigned int sequence, unsigned long ssrc) {
    unsigned char counter[16];
    srtp_packet_counter(ctx, sequence, ssrc, counter);
    // Source and destination are the same buffer, so the payload is replaced in place.
    aes_ctr_xor(ctx.srtp, counter, 0, bytes, bytes, n);
}

void srtp_encrypt(srtp_ctx& ctx, const str& payload, str& out, unsigned int sequence) {
    out = crypted(ctx, payload, sequence, ctx.ssrc);
}

void srtp_decrypt(srtp_ctx& ctx, const str& payload, str& out, unsigned int sequence, unsigned long ssrc) {
    out = crypted(ctx, payload, sequence, ssrc);
}
