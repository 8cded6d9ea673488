/*
 * Turns the DSP's coded frames into RTP packets, or answers them with synthesizer samples,
 * depending on the channel's mode. inca_on_dsp_available reads a frame and inca_on_audio_available
 * picks the branch; send_as_rtp builds the header and passes the payload to gather or send_rtp,
 * which both end in rtp_send_packet. The sequence number and the half-gathered packet are kept per
 * channel between frames. The number has to be advanced before the header is built, and only for
 * the frame that opens a packet.
 */
#include "lid/media/rtp_send.h"

#include <gsm.h>

#include <vector>

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dsp.h"
#include "lid/media/dtmf.h"
#include "lid/media/g711.h"
#include "lid/media/rtp_receive.h"
#include "lid/media/srtp.h"
#include "lid/media/synthesizer.h"

// Zero means that the next frame opens a new packet; send_as_rtp and gather both rely on this.
int rtp_packet_frames[2] = {0, 0};
unsigned synth_timestamp = 0;

namespace {

constexpr int frame_header = 12;
constexpr int rtp_header = 12;
constexpr int mulaw_code = 3;
constexpr int gsm_block = 160;
constexpr int gsm_frame = 33;
// Frames with a shorter payload are not sent.
constexpr int least_payload = 10;

// The packet being gathered on each channel, and whether its payload is
// encrypted when it goes.
str rtp_packets[2];
// Set by the first frame, so a change of do_srtp_tx in the middle of a packet takes effect with
// the next one.
bool gathered_encrypted[2] = {false, false};

// The µ-law bytes of the DSP expanded for the GSM coder.
struct ulaw_table {
    short value[256];
    // Filled once, so that gsm_of needs just one lookup per sample. The largest magnitude, ((8 *
    // 15 + 128) << 7) - 128 = 31616, fits a short.
    ulaw_table() {
        for (int u = 0; u < 256; u++) {
            const int x = u ^ 0xFF;
            const int e = (x / 16) & 7;
            const int m = x & 15;
            const int magnitude = ((8 * m + 128) << e) - 128;
            value[u] = static_cast<short>((x & 0x80) ? magnitude : -magnitude);
        }
    }
};
const ulaw_table ulaw2linear;

// Payload bytes of a DSP frame: 2 x byte 3 - 8 - the padding of byte 2.
int payload_length(const str& frame) {
    // The casts keep bytes above 127 from turning negative where char is signed. A word count of
    // 84 without padding gives 160; a count below 4 gives a negative length, which the callers
    // reject.
    const int words = static_cast<unsigned char>(frame.at(3));
    const int padding = (static_cast<unsigned char>(frame.at(2)) / 32) & 3;
    return 2 * words - 8 - padding;
}

// Samples that a frame of this codec and payload length stands for; -1 for
// a codec the synthesizer does not answer.
int samples_of(int code, int n) {
    switch (code) {
        case 2:
        case 3:
        case 12: return n;
        case 4: return 8 * n;
        case 6:
        // G.723.1 frames of 20 and of 24 bytes both last 240 samples: (20 + 4) / 8 and (24 + 4) /
        // 8 are both 3.
        case 7: return ((n + 4) / 8) * 80;
        default: return -1;
    }
}

void answer_with_synthesizer(int channel, const str& frame) {
    const int samples = samples_of(static_cast<unsigned char>(frame.at(9)) & 15, payload_length(frame));
    // A multiple of 80 is also a multiple of 4, so the answer needs no padding and byte 2 can stay
    // 0.
    if (samples < 0 || samples % 80 != 0) return;
    str out;
    out += static_cast<char>(0x84);
    out += static_cast<char>(channel);
    out += static_cast<char>(0);
    // The same word count as in voice_frame: 160 samples give 84.
    out += static_cast<char>(samples / 2 + 4);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(synth_timestamp >> shift);
    out += static_cast<char>(0);
    out += static_cast<char>(mulaw_code);
    out += static_cast<char>(0);
    out += static_cast<char>(0);
    for (int i = 0; i < samples; i++) out += static_cast<char>(sample_to_ulaw(synth.GetNextSample()));
    synth_timestamp += static_cast<unsigned>(samples);
    inca_send_audio(channel, out);
}

str rtp_header_of(int channel, int payload_type, unsigned long timestamp) {
    str header;
    // Version 2 with no padding, extension or CSRC list, which fixes the header at 12 bytes. The
    // mask in the next line leaves the marker bit clear.
    header += static_cast<char>(0x80);
    header += static_cast<char>(payload_type & 127);
    header += static_cast<char>((rtp_seq[channel] >> 8) & 0xFF);
    header += static_cast<char>(rtp_seq[channel] & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((timestamp >> shift) & 0xFF);
    const str& ssrc = ssrc_out[channel];
    for (int i = 0; i < 4; i++) header += i < ssrc.length() ? ssrc[i] : '\0';
    return header;
}

// Fills a short SSRC with zero bytes just as rtp_header_of does. The two must agree, because the
// receiver derives the keystream from the SSRC in the header.
unsigned long ssrc_number(int channel) {
    unsigned long v = 0;
    const str& ssrc = ssrc_out[channel];
    for (int i = 0; i < 4; i++) v = v << 8 | (i < ssrc.length() ? static_cast<unsigned char>(ssrc[i]) : 0u);
    return v;
}

// The packet with its payload (after the 12-byte header) encrypted under
// its own sequence number and the channel's SSRC.
str encrypted(int channel, const str& packet) {
    if (packet.length() <= rtp_header) return packet;
    std::vector<unsigned char> bytes(packet.data(), packet.data() + packet.length());
    // The number is taken from the packet, not from rtp_seq, so the keystream matches the header
    // that is sent.
    const unsigned sequence = static_cast<unsigned>(bytes[2] << 8 | bytes[3]);
    srtp_crypt(srtp_session[channel].tx, bytes.data() + rtp_header, packet.length() - rtp_header, sequence,
               ssrc_number(channel));
    return str(reinterpret_cast<const char*>(bytes.data()), packet.length());
}

// GSM of the whole 160-sample blocks of a mu-law payload, 33 bytes each.
str gsm_of(int channel, const str& payload) {
    gsm_state* encoder = gsm_encoder(channel);
    str out;
    if (!encoder) return out;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    // Samples after the last whole block are not coded: 240 bytes give one GSM frame of 33 bytes.
    for (int b = 0; b + gsm_block <= payload.length(); b += gsm_block) {
        gsm_signal samples[gsm_block];
        for (int i = 0; i < gsm_block; i++) samples[i] = ulaw2linear.value[bytes[b + i]];
        gsm_byte coded[gsm_frame];
        gsm_encode(encoder, samples, coded);
        out.append(reinterpret_cast<const char*>(coded), gsm_frame);
    }
    return out;
}

void send_rtp(int channel, udp& socket, const str& header, const str& payload, bool encrypt) {
    const str packet = header + payload;
    rtp_send_packet(channel, socket, encrypt ? encrypted(channel, packet) : packet);
}

// Gathers the frame's payload into the channel's packet; the packet goes
// when it holds multiple_packets frames.
void gather(int channel, udp& socket, const str& header, const str& payload, bool encrypt) {
    int& f = rtp_packet_frames[channel];
    if (f == 0) {
        rtp_packets[channel] = header + payload;
        gathered_encrypted[channel] = encrypt;
    } else {
        // The header of a later frame is ignored, so the packet keeps the timestamp and sequence
        // number of its first frame.
        rtp_packets[channel] += payload;
    }
    // With multiple_packets at 3, f goes from 0 to 1 to 2 and the third frame sends the packet.
    // With 1 or less the first frame sends it at once.
    if (f < multiple_packets - 1) {
        f++;
        return;
    }
    f = 0;
    const str& packet = rtp_packets[channel];
    rtp_send_packet(channel, socket, gathered_encrypted[channel] ? encrypted(channel, packet) : packet);
}

void send_as_rtp(int c, udp& socket, const str& frame) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(frame.data());
    const int code = bytes[9] & 15;
    int T = payload_type_of_dsp_code(code);
    // Leaving here, before rtp_seq is touched, means that a frame without a payload type makes no
    // gap in the numbering.
    if (T < 0) return;
    const bool event = dtmf.event_active != 0;
    if (event) T = dtmf_payload[c];
    if (event) {
        // A half-gathered packet has used up a number without being sent. The event abandons that
        // packet and takes over its number, so the receiver sees no loss.
        if (multiple_packets < 2 || rtp_packet_frames[c] == 0) rtp_seq[c]++;
        else rtp_packet_frames[c] = 0;
    } else if (rtp_packet_frames[c] == 0) {
        rtp_seq[c]++;
    }
    unsigned long timestamp = static_cast<unsigned long>(bytes[4]) << 24 | static_cast<unsigned long>(bytes[5]) << 16 |
                              static_cast<unsigned long>(bytes[6]) << 8 | bytes[7];
    // Subtracting the duration keeps the timestamp at the start of the event while the DSP clock
    // runs on: clock 8000 at duration 800 gives 7200. The mask handles a wrap below zero where
    // long has 64 bits.
    if (event) timestamp = (timestamp - dtmf.event_duration) & 0xFFFFFFFFul;
    const str header = rtp_header_of(c, T, timestamp);
    if (event) {
        dtmf_send_event(c, socket, header);
        return;
    }
    const int n = payload_length(frame);
    // The length comes from the frame's own header, so it is compared with the bytes really
    // present before substr uses it.
    if (n < least_payload || n > frame.length() - frame_header) return;
    const str payload = frame.substr(frame_header, n);
    const bool encrypt = do_srtp_tx[c] != 0;
    // G.729 goes to the wire in swapped byte order. The GSM branch passes false because the
    // receive path does not decrypt type 3.
    if (code == 4) gather(c, socket, header, swap_pairs(payload), encrypt);
    else if (gsm_codec_set && code == 3) gather(c, socket, header, gsm_of(c, payload), false);
    else if ((code == 3 || code == 2) && !gsm_codec_set && dsp_state.encoder_frames[c] == 2)
        gather(c, socket, header, payload, encrypt);
    else if (code == 6 && multiple_packets > 0) gather(c, socket, header, payload, encrypt);
    else send_rtp(c, socket, header, payload, encrypt);
}

}  // namespace

int payload_type_of_dsp_code(int code) {
    switch (code) {
        case 2: return 8;
        case 3: return gsm_codec_set ? 3 : 0;
        case 4: return 18;
        // Both G.723.1 rates share one payload type; the receiver tells them apart by the frame
        // length.
        case 6:
        case 7: return 4;
        case 12: return 9;
        default: return -1;
    }
}

void rtp_send_packet(int channel, udp& socket, const str& packet) {
    // The destination is set again for each packet, because symmetric RTP can move it between two
    // packets. If that fails the packet is dropped silently.
    if (socket.set_destination(rtp_dest_port[channel], rtp_dest_adr[channel])) socket.send_pdu(packet);
}

int inca_on_dsp_available(int channel, int fd) {
    unsigned char frame[dsp_frame_capacity];
    voice_frame_record record {frame, frame, 0, dsp_frame_capacity, 1};
    if (board_ioctl(fd, voice_request_read, &record) != 0) return 0;
    // The length is checked against the buffer before the frame is copied out of it.
    if (record.length == 0 || record.length > dsp_frame_capacity) return 0;
    inca_on_audio_available(channel, str(reinterpret_cast<const char*>(frame), static_cast<int>(record.length)));
    return static_cast<int>(record.length);
}

void inca_on_audio_available(int channel, const str& frame) {
    if (channel < 0 || channel > 1) return;
    inca_on_audio_available(channel, rtp_port[channel], frame);
}

void inca_on_audio_available(int channel, udp& socket, const str& frame) {
    // At least 12 bytes are required because both branches read header bytes without a further
    // check.
    if (channel < 0 || channel > 1 || frame.length() < frame_header) return;
    if (inca_mode[channel] == 2) {
        // Without a destination the frame is discarded; the synthesizer does not step in.
        if (!rtp_dest_adr[channel].is_empty()) send_as_rtp(channel, socket, frame);
    } else if (global_audio_mode != audio_none) {
        answer_with_synthesizer(channel, frame);
    }
}
