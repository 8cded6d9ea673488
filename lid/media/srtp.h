// SRTP of the media channels: AES in counter mode without authentication
// tag. Each direction of a channel has an `srtp_ctx` whose ciphers hold the
// session material derived from the master key and salt that RTP RECV and
// RTP SEND carry (Key header: 16 bytes of key, 14 of salt).
//
// Wire format, which both ends of a call share: the keystream of a packet
// starts from the session salt with the 16-bit sequence number XORed into
// bytes 12 and 13 and the SSRC XORed into bytes 4 to 7 with its least
// significant byte at byte 4 (the reverse of the usual order); no roll-over
// counter is kept (it counts as 0), so a packet's keystream depends on that
// packet alone and losses or reordering affect nothing else. The payload is
// XORed with the keystream and keeps its length; nothing is appended or
// checked, so a wrong key gives wrong samples and no error.
#ifndef LID_MEDIA_SRTP_H
#define LID_MEDIA_SRTP_H

#include <cstdint>

#include "foundation/str.h"
#include "lid/media/aes.h"

struct srtp_ctx {
    uint32_t ssrc = 0;  // own SSRC of a send context; 0 for a receive context
    aes_ctx srtcp;
    aes_ctx srtp;
};

// One media channel's receive and send contexts.
struct srtp_session_ctx {
    srtp_ctx rx;
    srtp_ctx tx;
};

// Derives both ciphers of the context from the master key (its length / 4
// words) and the master salt, and keeps the SSRC.
void srtp_init(srtp_ctx& ctx, const str& master_key, const str& master_salt, unsigned long ssrc);
// Write the low 16 bits of the sequence number, or the context's own or a
// given SSRC, into the SRTP cipher's counter block (from the session salt).
void srtp_set_index(srtp_ctx& ctx, unsigned int sequence);
void srtp_set_local_ssrc(srtp_ctx& ctx);
void srtp_set_rem_ssrc(srtp_ctx& ctx, unsigned long ssrc);
// The counter block of a packet of that sequence number and SSRC.
void srtp_packet_counter(const srtp_ctx& ctx, unsigned int sequence, unsigned long ssrc, unsigned char* counter);

// Payload XOR the packet's keystream, under the context's own SSRC
// (encrypt) or the packet's (decrypt); out is as long as the payload.
void srtp_encrypt(srtp_ctx& ctx, const str& payload, str& out, unsigned int sequence);
void srtp_decrypt(srtp_ctx& ctx, const str& payload, str& out, unsigned int sequence, unsigned long ssrc);
// The same in place on n bytes.
void srtp_crypt(const srtp_ctx& ctx, unsigned char* bytes, int n, unsigned int sequence, unsigned long ssrc);

#endif
