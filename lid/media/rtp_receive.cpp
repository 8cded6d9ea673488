/*
 * Sorts each datagram of a media channel into STUN, telephone events or voice, and hands the voice
 * to the DSP. inca_on_rtp_available checks the header lengths, asks accept_stream about the SSRC,
 * then decrypts and cuts the payload; multiple_packets_to_dsp wraps a piece in a DSP frame and
 * inca_send_audio writes it. The lock, the destination and the GSM decoder are kept per channel
 * between packets, and the timer callbacks open the lock again. The length checks must come before
 * accept_stream, so that a malformed packet can neither take the lock nor move the destination.
 */
#include "lid/media/rtp_receive.h"

#include <gsm.h>

#include <algorithm>
#include <vector>

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/device_handles.h"
#include "lid/media/dsp.h"
#include "lid/media/dtmf.h"
#include "lid/media/g711.h"
#include "lid/media/ice.h"
#include "lid/media/srtp.h"

namespace {

constexpr int max_voice_frame = 256;
constexpr int stun_header = 20;
constexpr int least_rtp_packet = 13;
// After this long without a packet of the accepted stream another may
// take the channel.
constexpr int ssrc_hold_ms = 300;

constexpr int gsm_frame = 33;
constexpr int gsm_wav49_block = 65;
// GSM payloads are cut to four frames, WAV49 ones to two blocks.
constexpr int gsm_payload_limit = 132;
constexpr int gsm_block_limit = 2;
constexpr int mulaw_piece = 160;
constexpr int mulaw_piece_limit = 4;

// The casts widen a byte before it is shifted: it would otherwise be promoted to int, where 0x80
// << 24 does not fit.
unsigned long read32(const unsigned char* p) {
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | p[3];
}

// Names the same types as dsp_code_of_payload_type, so a new codec has to be added to both.
bool has_dsp_code(int t) { return t == 0 || t == 3 || t == 4 || t == 8 || t == 9 || t == 18; }

void dropped(int channel) { rtp_malformed[channel]++; }

// A frame of the given code and length: the 12-byte header, then the
// payload and zero bytes to a multiple of 4.
str voice_frame(int channel, const str& payload, unsigned long timestamp, int code) {
    const int n = payload.length();
    const int padding = (4 - n % 4) % 4;
    str frame;
    frame += static_cast<char>(0x84);
    frame += static_cast<char>(channel);
    frame += static_cast<char>(padding * 32);
    // Byte 3 counts the 16-bit words after the first 4 bytes: 160 bytes of payload need no padding
    // and give (160 + 8) / 2 = 84. payload_length in the send path undoes this sum.
    frame += static_cast<char>(((n + 8 + padding) / 2) & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((timestamp >> shift) & 0xFF);
    frame += static_cast<char>(0);
    frame += static_cast<char>(code);
    frame += static_cast<char>(0);
    frame += static_cast<char>(0);
    frame += payload;
    if (padding) frame += str('\0', padding);
    return frame;
}

// Cuts the payload into whole pieces of the given length; piece k goes to
// the DSP with timestamp ts + k * step.
void write_pieces(int channel, const str& payload, int piece, unsigned long ts, unsigned long step, int type,
                  int limit = 1 << 30) {
    // A remainder shorter than a piece is discarded: 50 bytes in pieces of 20 give two, stamped ts
    // and ts + step, and the last 10 bytes are not played.
    const int count = std::min(payload.length() / piece, limit);
    for (int k = 0; k < count; k++)
        multiple_packets_to_dsp(channel, payload.substr(k * piece, piece), ts + step * static_cast<unsigned long>(k), type);
}

// GSM 06.10 to mu-law: 33-byte frames, or the 65-byte two-frame blocks.
// Empty when the payload holds no whole frame or block.
str gsm_to_mulaw(int channel, const str& payload) {
    gsm_state* decoder = gsm_decoder(channel);
    if (!decoder) return str();
    const str data = payload.substr(0, std::min(payload.length(), gsm_payload_limit));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    str out;
    gsm_signal samples[160];
    const auto append = [&]() {
        for (gsm_signal s : samples) out += static_cast<char>(sample_to_ulaw(s));
    };
    if (data.length() % gsm_frame == 0) {
        for (int f = 0; f < data.length() / gsm_frame; f++) {
            // gsm_decode leaves the samples alone when it rejects a frame, so clearing them first
            // turns a bad frame into silence of the right length.
            std::fill(std::begin(samples), std::end(samples), 0);
            gsm_decode(decoder, const_cast<gsm_byte*>(bytes + gsm_frame * f), samples);
            append();
        }
        return out;
    }
    const int blocks = std::min(data.length() / gsm_wav49_block, gsm_block_limit);
    int wav49 = 1;
    // The channel's decoder lives on between packets, so the option is switched off again below;
    // otherwise the next plain 33-byte frames would be read as WAV49.
    gsm_option(decoder, GSM_OPT_WAV49, &wav49);
    for (int b = 0; b < blocks; b++) {
        const unsigned char* block = bytes + gsm_wav49_block * b;
        // The halves take 33 and 32 bytes and must be decoded in this order, because the second
        // needs bits left over from the first.
        for (int half = 0; half < 2; half++) {
            std::fill(std::begin(samples), std::end(samples), 0);
            gsm_decode(decoder, const_cast<gsm_byte*>(block + gsm_frame * half), samples);
            append();
        }
    }
    wav49 = 0;
    gsm_option(decoder, GSM_OPT_WAV49, &wav49);
    return out;
}

// The SSRC lock: true when the packet belongs to the accepted stream (or
// takes the channel over); then the timer that frees the lock restarts.
bool accept_stream(int c, uint32_t ssrc, const str& source_host, int source_port) {
    if (ssrc == ssrc_val[c]) {
        if (change_ssrc[c] && ssrc == 0) change_ssrc[c] = 0;
    } else {
        // Another SSRC is refused until a timer callback has set change_ssrc; the newcomer then
        // clears the flag again.
        if (!change_ssrc[c]) return false;
        ssrc_val[c] = ssrc;
        change_ssrc[c] = 0;
    }
    if (inca_sym_rtp[c]) {
        rtp_dest_adr[c] = source_host;
        rtp_dest_port[c] = source_port;
    }
    // A refused packet has already returned, so it does not put off the release. The callbacks are
    // given no arguments, hence one per channel.
    ssrc_timer[c].callback(ssrc_hold_ms, c == 0 ? change_ssrc_callback0 : change_ssrc_callback1, nullptr, nullptr);
    return true;
}

}  // namespace

int dsp_code_of_payload_type(int payload_type, int payload_length) {
    switch (payload_type) {
        case 0:
        // GSM shares the mu-law code because gsm_to_mulaw has already decoded it.
        case 3: return 3;
        case 4: return payload_length % 20 == 0 ? 6 : 7;
        case 8: return 2;
        case 9: return 12;
        case 18: return 4;
        default: return -1;
    }
}

void multiple_packets_to_dsp(int channel, const str& payload, unsigned long timestamp, int payload_type) {
    const int code = dsp_code_of_payload_type(payload_type, payload.length());
    if (code < 0) return;
    inca_send_audio(channel, voice_frame(channel, payload, timestamp, code));
}

str swap_pairs(const str& payload) {
    str out;
    const int n = payload.length();
    for (int i = 0; i + 1 < n; i += 2) {
        out += payload[i + 1];
        out += payload[i];
    }
    // The bytes 1 2 3 become 2 1 0 3, so an odd payload grows by one byte.
    if (n % 2) {
        out += static_cast<char>(0);
        out += payload[n - 1];
    }
    return out;
}

void change_ssrc_callback0(void*, void*) { change_ssrc[0] = 1; }
void change_ssrc_callback1(void*, void*) { change_ssrc[1] = 1; }

void inca_on_rtp_available(int c, udp&, const str& packet, const str& source_host, int source_port) {
    if (c < 0 || c > 1) return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(packet.data());
    const int L = packet.length();
    // RTP version 2 starts with a byte of 0x80 or more, so the two kinds cannot be confused. STUN
    // is handled before the mode check and thus also works on a channel that is not in RTP mode.
    if (L >= stun_header && (bytes[0] == 0 || bytes[0] == 1) && bytes[1] == 1) {
        const ice_contact_container& ice = ice_candidates[c];
        drux_on_stun_available(c, ice_candidates[c].candidates, ice.count, bytes, L, source_host, source_port);
        return;
    }
    if (L < least_rtp_packet || (bytes[0] & 0xC0) != 0x80) return;
    if (inca_mode[c] < 2) return;

    // Lengths first: CSRC list, extension and padding must lie within the
    // packet.
    int H = 12 + 4 * (bytes[0] & 15);
    if (H > L) return dropped(c);
    if (bytes[0] & 0x10) {
        if (H + 4 > L) return dropped(c);
        // The extension's own 4 bytes must be present before its length, in 32-bit words, is read.
        // With two CSRCs H is 20, and an extension of one word moves it to 28.
        H += 4 + 4 * (bytes[H + 2] << 8 | bytes[H + 3]);
        if (H > L) return dropped(c);
    }
    int end = L;
    if (bytes[0] & 0x20) {
        const int padding = bytes[L - 1];
        // The padding count includes its own byte, so 0 is invalid. Padding that fills the whole
        // rest is accepted here and leaves an empty payload.
        if (padding == 0 || padding > L - H) return dropped(c);
        end -= padding;
    }

    if (!accept_stream(c, static_cast<uint32_t>(read32(bytes + 8)), source_host, source_port)) return;

    const int T = bytes[1] & 127;
    // A telephone event type that collides with a voice type is treated as voice.
    if (T == dtmf_payload[c] && !has_dsp_code(T) && dtmf.outband) {
        dtmf_receive_event(bytes + H, end - H);
        return;
    }
    if (!has_dsp_code(T)) return;

    const unsigned long TS = read32(bytes + 4);
    const unsigned sequence = static_cast<unsigned>(bytes[2] << 8 | bytes[3]);
    str payload = packet.substr(H, end - H);
    // GSM is taken as it arrives, matching the send path, which does not encrypt it either.
    if (do_srtp_rx[c] && T != 3) {
        str clear;
        srtp_decrypt(srtp_session[c].rx, payload, clear, sequence, read32(bytes + 8));
        payload = clear;
    }
    const int n = payload.length();
    switch (T) {
        case 18:
            if (n < 20) return dropped(c);
            write_pieces(c, swap_pairs(payload), 20, TS, 160, 18);
            return;
        case 0:
        case 8:
            if (dsp_state.encoder_frames[c] == 2) {
                const int N = n / 80;
                if (N == 0) return dropped(c);
                // Up to three blocks of 80 samples go as one frame: 240 bytes plus the 12-byte
                // header stay below max_voice_frame. From 320 bytes on the payload is cut into
                // pieces of 160.
                const int piece = N < 4 ? 80 * N : 160;
                write_pieces(c, payload, piece, TS, static_cast<unsigned long>(piece), T);
                return;
            }
            break;
        case 3: {
            const str mulaw = gsm_to_mulaw(c, payload);
            if (mulaw.is_empty()) return dropped(c);
            write_pieces(c, mulaw, mulaw_piece, TS, mulaw_piece, 3, mulaw_piece_limit);
            return;
        }
        case 4: {
            // Multiples of 24 are tried first, so 120 bytes are five frames of 24, not six of 20.
            // An empty payload also selects 24 and is dropped by the next line.
            const int size = n % 24 == 0 ? 24 : 20;
            if (n < size) return dropped(c);
            write_pieces(c, payload, size, TS, 240, 4);
            return;
        }
        default: break;
    }
    // G.722 arrives here, as does G.711 when the encoder setting is not 2; the payload goes out
    // whole, so above 240 bytes inca_send_audio discards it.
    if (n == 0) return dropped(c);
    multiple_packets_to_dsp(c, payload, TS, T);
}

void inca_send_audio(int channel, const str& frame) {
    if (channel < 0 || channel > 1 || frame.length() >= max_voice_frame || dsp_state.channels == 0) return;
    std::vector<unsigned char> bytes(frame.data(), frame.data() + frame.length());
    voice_frame_record record {bytes.data(), bytes.data(), static_cast<unsigned long>(bytes.size()), 0, 0};
    board_ioctl(channel == 0 ? fd_inca_rtp0 : fd_inca_rtp1, voice_request_write, &record);
}
