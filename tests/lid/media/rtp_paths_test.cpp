// The media paths of a channel on the simulated board: RTP packets received
// and the DSP frames they become (cuts of G.711, GSM frames and blocks,
// G.723.1 and G.729, malformed lengths dropped and counted, the SSRC lock
// and symmetric RTP, telephone events to the tone generator); DSP frames
// and the RTP packets they become (header, gathering, GSM, G.729 order,
// SRTP, telephone events with their three end packets); STUN on the RTP
// port.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gsm.h>

#include <cmath>

#include <string>
#include <vector>

#include "audio_fixture.h"
#include "foundation/clock.h"
#include "lid/media/aes.h"
#include "lid/media/ice.h"
#include "lid/media/rtp_receive.h"
#include "lid/media/rtp_send.h"
#include "lid/media/srtp.h"
#include "support/timers.h"

namespace {

using bytes_t = std::vector<unsigned char>;

// The length is passed explicitly, so zero bytes inside a packet or frame do not end the string.
str as_str(const bytes_t& b) { return str(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())); }
bytes_t as_bytes(const str& s) { return s.is_empty() ? bytes_t() : bytes_t(s.data(), s.data() + s.length()); }

// The bytes are widened before the shift: an unsigned char promotes to int, and 0x80 << 24 would
// not fit in a 32-bit int.
unsigned long be32(const unsigned char* p) {
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | p[3];
}

// An RTP packet: version 2, the payload type, sequence, timestamp, SSRC.
bytes_t rtp(int type, unsigned sequence, unsigned long ts, unsigned long ssrc, const bytes_t& payload) {
    // 0x80 is version 2 with the padding, extension and CSRC bits clear; tests that need those
    // bits overwrite byte 0 afterwards. A type below 128 leaves the marker bit clear.
    bytes_t p = {0x80, static_cast<unsigned char>(type), static_cast<unsigned char>(sequence >> 8),
                 static_cast<unsigned char>(sequence)};
    // Network order, high byte first; the casts keep 32 bits even where unsigned long is wider.
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<unsigned char>(ssrc >> s));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Consecutive values, wrapping after 255, so a payload cut at the wrong offset compares unequal.
// From start 1, byte 160 is 161 and byte 255 is 0.
bytes_t filled(size_t n, unsigned char start = 1) {
    bytes_t b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(start + i);
    return b;
}

// A DSP frame of the codec with the payload and timestamp.
str dsp_frame(int code, const bytes_t& payload, unsigned long ts) {
    const int n = static_cast<int>(payload.size());
    // Payloads are padded to a multiple of four. For 33 bytes the padding is 3, so byte 2 becomes
    // 96 (3 in its top bits) and byte 3 becomes (33 + 8 + 3) / 2 = 22, the length in 16-bit words
    // without the first four bytes.
    const int padding = (4 - n % 4) % 4;
    bytes_t f = {0x84, 0, static_cast<unsigned char>(padding * 32), static_cast<unsigned char>((n + 8 + padding) / 2)};
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<unsigned char>(ts >> s));
    f.insert(f.end(), {0, static_cast<unsigned char>(code), 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), static_cast<size_t>(padding), 0);
    return as_str(f);
}

// A frame written to the DSP: its timestamp, codec code and payload.
struct dsp_written {
    unsigned long ts;
    // Byte 9 of the frame. It is the DSP's own numbering, not the RTP payload type: type 0 arrives
    // here as 3 and type 8 as 2.
    int code;
    bytes_t payload;
};

// Runs channel 0 between two observable ends. Packets go straight into the receive handler and
// come out as the board's written frames; DSP frames go into the audio handler and come out as
// datagrams on a loopback UDP socket, the peer.
class rtp_paths_test : public audio_fixture {
protected:
    void SetUp() override {
        audio_fixture::SetUp();
        ASSERT_TRUE(initialise_inca());
        init_boxes();
        // With the clock stopped, the 300 ms and 30 ms limits depend on the tests' explicit
        // advances and not on how long a test takes to run.
        clock_stop(1700000000, 0);
        timeout::disarm_all();
        // The channel state is global and outlives a test, so both channels are put back to known
        // values here.
        for (int c = 0; c < 2; c++) {
            inca_mode[c] = 2;
            ssrc_val[c] = 0;
            change_ssrc[c] = 1;
            inca_sym_rtp[c] = 0;
            do_srtp_rx[c] = do_srtp_tx[c] = 0;
            rtp_dest_adr[c] = str();
            rtp_dest_port[c] = 0;
            rtp_malformed[c] = 0;
            // The number is raised before it is sent: the first packet of a test carries sequence
            // 1.
            rtp_seq[c] = 0;
            rtp_packet_frames[c] = 0;
            // These four bytes go out in this order, so the header reads 0x0A0B0C0D. None of them
            // is zero, which a plain string literal needs here.
            ssrc_out[c] = str("\x0A\x0B\x0C\x0D");
            ice_candidates[c] = ice_contact_container{};
        }
        multiple_packets = 1;
        gsm_codec_set = 0;
        inca_set_channels(1);
        // Reading the written frames also removes them, so this call discards what the set-up
        // itself wrote.
        board_voice_written_frames(0);

        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        // The port is left at zero, so the kernel picks a free one; getsockname then reads back
        // which it was.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr*>(&a), &n);
        peer_port = ntohs(a.sin_port);
        ASSERT_TRUE(rtp_port[0].set_port(0));
    }
    void TearDown() override {
        close(peer);
        for (int c = 0; c < 2; c++) {
            rtp_port[c].close();
            inca_mode[c] = 0;
        }
        multiple_packets = 1;
        gsm_codec_set = 0;
        timeout::disarm_all();
        // The clock must run again before the next test, since stopping it affects the whole
        // process.
        clock_run();
        audio_fixture::TearDown();
    }

    // Calls the handler directly with a claimed source, so a test can pretend to be another host
    // without owning its address. Nothing passes through a socket on the way in.
    void receive(const bytes_t& packet, const char* host = "127.0.0.1", int port = 5004) {
        inca_on_rtp_available(0, rtp_port[0], as_str(packet), str(host), port);
    }

    // Takes the frames written since the last call and leaves none behind, so a test that sends
    // several packets can check them one at a time.
    static std::vector<dsp_written> written() {
        std::vector<dsp_written> out;
        for (const str& f : board_voice_written_frames(0)) {
            const bytes_t b = as_bytes(f);
            // Undoes the length sum of dsp_frame: a byte 3 of 84 without padding gives 168 - 8 =
            // 160, and 22 with 3 bytes of padding gives 44 - 8 - 3 = 33.
            const int n = 2 * b[3] - 8 - ((b[2] >> 5) & 3);
            out.push_back({be32(&b[4]), b[9], bytes_t(b.begin() + 12, b.begin() + 12 + n)});
        }
        return out;
    }

    // Until this is called the destination is empty and audio frames produce no packets.
    void send_to_peer() {
        rtp_dest_adr[0] = str("127.0.0.1");
        rtp_dest_port[0] = peer_port;
    }

    // Every datagram the peer has got.
    std::vector<bytes_t> packets() {
        std::vector<bytes_t> out;
        pollfd p = {peer, POLLIN, 0};
        // Reading ends after 50 ms of real time without a datagram, so a check that nothing was
        // sent costs that wait. Each recv takes one datagram, which keeps the packet boundaries.
        while (poll(&p, 1, 50) == 1) {
            unsigned char buffer[2048];
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n < 0) break;
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }

    int peer = -1;
    int peer_port = 0;
};

TEST_F(rtp_paths_test, g711_payloads_are_cut_into_dsp_frames) {
    struct row {
        int type;
        size_t payload;
        // Expected frame sizes. 240 bytes stay whole, 320 split into two of 160, and 400 also give
        // two of 160 with the last 80 bytes dropped; 70 bytes give no frame.
        std::vector<size_t> frames;
    } rows[] = {
        {0, 160, {160}}, {0, 240, {240}}, {0, 320, {160, 160}}, {0, 400, {160, 160}},
        {8, 160, {160}}, {0, 70, {}},     {8, 80, {80}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.payload));
        receive(rtp(r.type, 1, 8000, 0x55, filled(r.payload)));
        const std::vector<dsp_written> got = written();
        // Fatal on purpose: the loop below indexes the expected sizes by the number of frames
        // received.
        ASSERT_EQ(got.size(), r.frames.size());
        const bytes_t sent = filled(r.payload);
        unsigned long ts = 8000;
        size_t at = 0;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].payload.size(), r.frames[i]);
            EXPECT_EQ(got[i].ts, ts);
            EXPECT_EQ(got[i].code, r.type == 0 ? 3 : 2);
            EXPECT_EQ(got[i].payload,
                      bytes_t(sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + r.frames[i])));
            // G.711 has one byte per sample, so the timestamp moves by the byte count: the two
            // halves of a 320-byte payload carry 8000 and 8160.
            ts += r.frames[i];
            at += r.frames[i];
        }
    }
    // The counter stands at one after all rows, so the 80 bytes left over from the 400-byte
    // payload are not counted as malformed.
    EXPECT_EQ(rtp_malformed[0], 1) << "the 70-byte payload";
}

TEST_F(rtp_paths_test, gsm_frames_and_two_frame_blocks_become_mulaw) {
    // Real GSM frames of a tone, coded here.
    gsm coder = gsm_create();
    bytes_t frames, blocks;
    gsm_signal samples[160];
    for (int f = 0; f < 5; f++) {
        // 1 kHz at 8000 samples a second is 8 samples a period. The phase runs on across frames
        // through 160 * f + i, so there is no click at a frame boundary.
        for (int i = 0; i < 160; i++) samples[i] = static_cast<gsm_signal>(8000 * std::sin(2 * M_PI * 1000 * (160 * f + i) / 8000.0));
        gsm_byte out[33];
        gsm_encode(coder, samples, out);
        frames.insert(frames.end(), out, out + 33);
    }
    int one = 1;
    // From here the coder packs frames in pairs of 65 bytes, the first taking 33 and the second
    // 32; four frames make 130 bytes.
    gsm_option(coder, GSM_OPT_WAV49, &one);
    for (int f = 0; f < 4; f++) {
        gsm_byte out[33];
        // The samples of the last frame are coded again each time. They hold exactly 20 periods,
        // so the repeats still join into an unbroken tone.
        gsm_encode(coder, samples, out);
        blocks.insert(blocks.end(), out, out + (f % 2 == 0 ? 33 : 32));
    }
    gsm_destroy(coder);
    ASSERT_EQ(blocks.size(), 130u);

    struct row {
        bytes_t payload;
        // Expected DSP frames. The five frames of 165 bytes yield four, the most one packet gives
        // here, and 20 bytes, less than one GSM frame, yield none.
        size_t frames;
    } rows[] = {
        {bytes_t(frames.begin(), frames.begin() + 33), 1}, {bytes_t(frames.begin(), frames.begin() + 99), 3},
        {bytes_t(frames.begin(), frames.end()), 4},        {bytes_t(blocks.begin(), blocks.begin() + 65), 2},
        {blocks, 4},                                       {filled(20), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.payload.size());
        receive(rtp(3, 1, 1000, 0x55, r.payload));
        const std::vector<dsp_written> got = written();
        ASSERT_EQ(got.size(), r.frames);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].code, 3);
            EXPECT_EQ(got[i].payload.size(), 160u);
            // The timestamp counts samples, not coded bytes: 33 bytes of GSM are 160 samples, so
            // three frames carry 1000, 1160 and 1320.
            EXPECT_EQ(got[i].ts, 1000 + 160 * i);
        }
        if (!got.empty()) {
            // A tone, not silence: mu-law bytes far from the zero codes.
            int loud = 0;
            // Mu-law bytes are stored inverted, so quiet samples lie near 0x7F once the sign is
            // masked off. Below 0x60 means a magnitude of about 380 or more on the 16-bit scale.
            for (unsigned char u : got.back().payload) loud += (u & 0x7F) < 0x60;
            EXPECT_GT(loud, 40);
        }
    }
}

TEST_F(rtp_paths_test, g723_and_g729_frames_and_the_checked_lengths) {
    // 48 bytes are two G.723.1 frames of 24, 30 ms each, hence the second timestamp of 240. The 40
    // bytes further down are two of 20, which take another DSP code.
    receive(rtp(4, 1, 0, 0x55, filled(48)));
    std::vector<dsp_written> got = written();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 7);
    EXPECT_EQ(got[1].ts, 240u);
    receive(rtp(4, 2, 0, 0x55, filled(40)));
    got = written();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 6);

    // 20 bytes of G.729 and two extra. The bytes of each 16-bit word change places, so 11 22
    // becomes 22 11; the comparison covers the first four bytes.
    receive(rtp(18, 3, 0, 0x55, {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 99, 98}));
    got = written();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 4);
    EXPECT_EQ(bytes_t(got[0].payload.begin(), got[0].payload.begin() + 4), (bytes_t{0x22, 0x11, 0x44, 0x33}));

    // G.722 of 320 bytes makes a frame of 332 bytes, which is not written.
    receive(rtp(9, 4, 0, 0x55, filled(320)));
    EXPECT_TRUE(written().empty());

    // CSRCs and an extension: the payload starts after them.
    bytes_t p = rtp(0, 5, 0, 0x55, {});
    p[0] = 0x92;  // two CSRCs, extension
    p.insert(p.end(), 8, 0xEE);
    // The extension's length field counts 32-bit words after its own four-byte header, here 1. The
    // voice therefore starts at 12 + 8 + 4 + 4 = 28.
    p.insert(p.end(), {0xBE, 0xDE, 0, 1, 0xEE, 0xEE, 0xEE, 0xEE});
    const bytes_t voice = filled(160, 7);
    p.insert(p.end(), voice.begin(), voice.end());
    receive(p);
    got = written();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, voice);

    // Lengths that run past the packet are dropped and counted: a CSRC list,
    // an extension, padding longer than the payload, a zero padding count.
    const long before = rtp_malformed[0];
    bytes_t csrc = rtp(0, 6, 0, 0x55, filled(4));
    // Announces five CSRCs, 20 bytes, where 4 follow the header.
    csrc[0] = 0x85;
    // The length 0x4000 is in words, so it claims 65536 bytes where 2 follow. That product is 0 in
    // 16 bits, so a check done in 16-bit arithmetic would miss it.
    bytes_t extension = rtp(0, 7, 0, 0x55, {0, 0, 0x40, 0, 1, 2});
    extension[0] = 0x90;
    bytes_t padding = rtp(0, 8, 0, 0x55, filled(80));
    padding[0] = 0xA0;
    // The last byte of a padded packet is the padding count; 200 exceeds the 80 bytes present. The
    // count includes itself, which is why zero is invalid too.
    padding.back() = 200;
    bytes_t zero_padding = rtp(0, 9, 0, 0x55, filled(80));
    zero_padding[0] = 0xA0;
    zero_padding.back() = 0;
    for (const bytes_t& bad : {csrc, extension, padding, zero_padding}) receive(bad);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(rtp_malformed[0] - before, 4);

    // Valid padding is not payload.
    bytes_t padded = rtp(0, 10, 0, 0x55, filled(164));
    padded[0] = 0xA0;
    // 164 bytes less a padding of 4 leave one full 160-byte frame.
    padded.back() = 4;
    receive(padded);
    got = written();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 160u);

    // Too short, no RTP version, channel not in RTP mode.
    receive(bytes_t(rtp(0, 11, 0, 0x55, {})));
    bytes_t old_version = rtp(0, 12, 0, 0x55, filled(160));
    // The top two bits now read 1, not version 2.
    old_version[0] = 0x40;
    receive(old_version);
    inca_mode[0] = 1;
    receive(rtp(0, 13, 0, 0x55, filled(160)));
    EXPECT_TRUE(written().empty());
}

// The lock is measured from the last accepted packet, not the first. 0xAAAA is heard at 0 and 200
// ms; 0xBBBB is refused at 0 and at 450, only 250 ms after that, and accepted at 510, after 310 ms
// of silence.
TEST_F(rtp_paths_test, the_ssrc_lock_holds_300_ms_and_symmetric_rtp_follows_the_stream) {
    inca_sym_rtp[0] = 1;
    receive(rtp(0, 1, 0, 0xAAAA, filled(160)), "127.0.0.1", 7000);
    EXPECT_EQ(ssrc_val[0], 0xAAAAu);
    EXPECT_EQ(std::string(rtp_dest_adr[0].data(), 9), "127.0.0.1");
    EXPECT_EQ(rtp_dest_port[0], 7000);
    receive(rtp(0, 1, 0, 0xBBBB, filled(160)), "127.0.0.2", 7002);
    EXPECT_EQ(rtp_dest_port[0], 7000) << "another stream is ignored";
    test_support::advance_timers(200);
    receive(rtp(0, 2, 160, 0xAAAA, filled(160)), "127.0.0.1", 7004);
    EXPECT_EQ(rtp_dest_port[0], 7004) << "a new source of the accepted stream moves the destination";
    test_support::advance_timers(250);
    receive(rtp(0, 2, 0, 0xBBBB, filled(160)), "127.0.0.2", 7002);
    EXPECT_EQ(ssrc_val[0], 0xAAAAu) << "still within 300 ms of the last packet";
    // Two frames for four packets: the refused stream's voice is dropped as well, not just its
    // address.
    EXPECT_EQ(written().size(), 2u);
    test_support::advance_timers(60);
    receive(rtp(0, 3, 0, 0xBBBB, filled(160)), "127.0.0.2", 7002);
    EXPECT_EQ(ssrc_val[0], 0xBBBBu);
    EXPECT_EQ(rtp_dest_port[0], 7002);
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(rtp_paths_test, received_events_play_on_the_tone_generator_for_30_ms) {
    const size_t lines = voice_line_count();
    // An event payload is the event number, a byte with the end bit and volume, and a 16-bit
    // duration, here 160. It drives the tone generator and is not written as voice.
    receive(rtp(101, 1, 0, 0x55, {5, 10, 0, 160}));
    EXPECT_EQ(board_voice().tone_on, true);
    EXPECT_EQ(board_voice().tone_code, 5);
    EXPECT_TRUE(written().empty());
    test_support::advance_timers(20);
    receive(rtp(101, 2, 0, 0x55, {5, 10, 1, 64}));
    // 40 ms after the first packet but 20 ms after the second, so the tone is still on; the next
    // 15 ms take it to 35 and past the limit.
    test_support::advance_timers(20);
    EXPECT_TRUE(board_voice().tone_on) << "each packet restarts the 30 ms";
    test_support::advance_timers(15);
    EXPECT_FALSE(board_voice().tone_on);
    receive(rtp(101, 3, 0, 0x55, {5, 10, 0, 0}));
    receive(rtp(101, 3, 0, 0x55, {5, 10}));
    EXPECT_FALSE(board_voice().tone_on) << "duration 0 and short events are dropped";
    EXPECT_GT(voice_line_count(), lines);
}

TEST_F(rtp_paths_test, frames_become_packets_with_sequence_timestamp_and_ssrc) {
    send_to_peer();
    // A different start value for each payload shows up frames sent twice or out of order.
    for (int i = 0; i < 3; i++) inca_on_audio_available(0, dsp_frame(3, filled(160, static_cast<unsigned char>(i)), 1000 + 160 * i));
    std::vector<bytes_t> got = packets();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(got[i].size(), 172u);
        EXPECT_EQ(got[i][0], 0x80);
        EXPECT_EQ(got[i][1], 0) << "payload type 0, no marker";
        EXPECT_EQ(got[i][2] << 8 | got[i][3], i + 1);
        EXPECT_EQ(be32(&got[i][4]), 1000u + 160 * i);
        EXPECT_EQ(be32(&got[i][8]), 0x0A0B0C0Du);
        EXPECT_EQ(bytes_t(got[i].begin() + 12, got[i].end()), filled(160, static_cast<unsigned char>(i)));
    }

    // Three frames to a packet: the first frame's header, +1 per packet.
    multiple_packets = 3;
    for (int i = 0; i < 6; i++) inca_on_audio_available(0, dsp_frame(2, filled(160), 5000 + 160 * i));
    got = packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 12u + 480);
    EXPECT_EQ(got[0][1], 8);
    EXPECT_EQ(got[0][3], 4);
    EXPECT_EQ(got[1][3], 5);
    // The second packet takes the timestamp of its own first frame, the fourth written: 5000 + 3 *
    // 160 = 5480.
    EXPECT_EQ(be32(&got[1][4]), 5480u);

    // G.722 is always a packet of its own; G.729 goes out swapped.
    inca_on_audio_available(0, dsp_frame(12, filled(160), 0));
    multiple_packets = 1;
    inca_on_audio_available(0, dsp_frame(4, {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0));
    got = packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][1], 9);
    EXPECT_EQ(got[0].size(), 172u);
    EXPECT_EQ(got[1][1], 18);
    EXPECT_EQ(bytes_t(got[1].begin() + 12, got[1].begin() + 16), (bytes_t{0x22, 0x11, 0x44, 0x33}));

    // G.723.1's 30 ms frames: the timestamp steps by 240.
    inca_on_audio_available(0, dsp_frame(7, filled(24), 9000));
    inca_on_audio_available(0, dsp_frame(7, filled(24), 9240));
    got = packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][1], 4);
    EXPECT_EQ(got[0].size(), 12u + 24);
    EXPECT_EQ(be32(&got[1][4]) - be32(&got[0][4]), 240u);
    EXPECT_EQ((got[1][2] << 8 | got[1][3]) - (got[0][2] << 8 | got[0][3]), 1);

    // Too short a payload, and no destination: nothing.
    inca_on_audio_available(0, dsp_frame(3, filled(8), 0));
    rtp_dest_adr[0] = str();
    inca_on_audio_available(0, dsp_frame(3, filled(160), 0));
    EXPECT_TRUE(packets().empty());
}

TEST_F(rtp_paths_test, gsm_is_coded_from_the_mulaw_frames) {
    send_to_peer();
    gsm_codec_set = 1;
    // The coder takes whole blocks of 160 samples: these frames hold one, one with 80 left over,
    // and none.
    for (size_t n : {160u, 240u, 80u}) inca_on_audio_available(0, dsp_frame(3, filled(n), 0));
    const std::vector<bytes_t> got = packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][1], 3);
    EXPECT_EQ(got[0].size(), 12u + 33);
    EXPECT_EQ(got[0][12] >> 4, 0xD) << "a GSM frame's signature";
    EXPECT_EQ(got[1].size(), 12u + 33) << "the last 80 bytes are not coded";
    EXPECT_EQ(got[2].size(), 12u) << "less than one block: an empty payload";

    // A 1 kHz tone in mu-law comes out as GSM that decodes to that tone.
    const auto mulaw = [](int s) {
        const int sign = s < 0 ? 0x80 : 0;
        int m = std::min((s < 0 ? -s : s) + 0x84, 32635 + 0x84);
        int e = 7;
        for (int mask = 0x4000; (m & mask) == 0 && e > 0; mask >>= 1) e--;
        return static_cast<unsigned char>(~(sign | e << 4 | ((m >> (e + 3)) & 0x0F)));
    };
    for (int f = 0; f < 10; f++) {
        bytes_t frame(160);
        for (int i = 0; i < 160; i++) frame[i] = mulaw(static_cast<int>(16384 * std::sin(2 * M_PI * 1000 * (160 * f + i) / 8000.0)));
        inca_on_audio_available(0, dsp_frame(3, frame, 160 * f));
    }
    const std::vector<bytes_t> coded = packets();
    ASSERT_EQ(coded.size(), 10u);
    // One decoder takes the packets in order, because GSM carries its filter state from frame to
    // frame.
    gsm decoder = gsm_create();
    std::vector<double> samples;
    for (const bytes_t& p : coded) {
        gsm_signal out[160];
        gsm_decode(decoder, const_cast<gsm_byte*>(p.data() + 12), out);
        samples.insert(samples.end(), out, out + 160);
    }
    gsm_destroy(decoder);
    // Correlates the samples with a cosine and a sine and scales to the amplitude. The first 800
    // samples are left out while coder and decoder settle. The remaining 800 hold whole periods of
    // both 1000 Hz (100) and 440 Hz (44), so the tone does not leak into the second reading.
    const auto amplitude = [&](double hz) {
        double re = 0, im = 0;
        for (size_t i = 800; i < samples.size(); i++) {
            re += samples[i] * std::cos(2 * M_PI * hz * static_cast<double>(i) / 8000);
            im += samples[i] * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000);
        }
        return 2 * std::sqrt(re * re + im * im) / static_cast<double>(samples.size() - 800);
    };
    EXPECT_GT(amplitude(1000), 4000);
    EXPECT_LT(amplitude(440), amplitude(1000) / 10);
}

TEST_F(rtp_paths_test, srtp_encrypts_the_gathered_payload_as_one_piece) {
    send_to_peer();
    const str key("0123456789abcdef"), salt("ABCDEFGHIJKLMN");
    // The SSRC must equal ssrc_out from SetUp, since the receiver below takes it from the packet
    // header.
    srtp_init(srtp_session[0].tx, key, salt, 0x0A0B0C0D);
    do_srtp_tx[0] = 1;
    multiple_packets = 2;
    inca_on_audio_available(0, dsp_frame(3, filled(160, 1), 0));
    inca_on_audio_available(0, dsp_frame(3, filled(160, 50), 160));
    const std::vector<bytes_t> got = packets();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 332u);
    srtp_ctx rx;
    srtp_init(rx, key, salt, 0);
    bytes_t payload(got[0].begin() + 12, got[0].end());
    // One call over all 320 bytes: the second frame must continue the keystream of the first. Had
    // each frame been encrypted on its own from the start of the keystream, the second half would
    // not match.
    srtp_crypt(rx, payload.data(), 320, got[0][2] << 8 | got[0][3], be32(&got[0][8]));
    bytes_t want = filled(160, 1);
    const bytes_t second = filled(160, 50);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(payload, want);

    // And received: decrypted under the packet's own SSRC.
    srtp_init(srtp_session[0].rx, key, salt, 0);
    do_srtp_rx[0] = 1;
    bytes_t sealed = filled(160, 9);
    // Counter mode encrypts and decrypts by the same operation, so the sending context can seal a
    // test packet. The sequence 3 and SSRC 0x77 must be those of the header below, as they select
    // the keystream.
    srtp_crypt(srtp_session[0].tx, sealed.data(), 160, 3, 0x77);
    receive(rtp(0, 3, 0, 0x77, sealed));
    const std::vector<dsp_written> heard = written();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].payload, filled(160, 9));
}

TEST_F(rtp_paths_test, a_held_key_sends_events_then_three_end_packets) {
    send_to_peer();
    dtmf.outband = 1;
    unsigned long ts = 4000;
    inca_on_audio_available(0, dsp_frame(3, filled(160), ts));
    inca_ob_dtmf(true, '#');
    // One event packet per DSP frame while the key is down; the frame's voice is replaced. The
    // first of these frames, at 4160, gives the event its timestamp.
    for (int i = 0; i < 5; i++) inca_on_audio_available(0, dsp_frame(3, filled(160), ts += 160));
    inca_ob_dtmf(false, '#');
    inca_on_audio_available(0, dsp_frame(3, filled(160), ts += 160));
    inca_on_audio_available(0, dsp_frame(3, filled(160), ts += 160));
    const std::vector<bytes_t> got = packets();
    ASSERT_EQ(got.size(), 1u + 5 + 3 + 1);
    const unsigned long first = be32(&got[1][4]);
    EXPECT_EQ(first, 4160u);
    for (int i = 1; i <= 8; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].size(), 16u);
        EXPECT_EQ(got[i][1], 101);
        EXPECT_EQ(be32(&got[i][4]), first) << "every packet of the event carries its first timestamp";
        EXPECT_EQ(got[i][12], 11);
        const int duration = got[i][14] << 8 | got[i][15];
        // The duration grows by 160 a frame, 160 to 800, and the frame after the release makes it
        // 960, repeated in the three end packets.
        EXPECT_EQ(duration, 160 * std::min(i, 6));
        // 0x8A is the volume 10 with the end bit 0x80 set.
        EXPECT_EQ(got[i][13], i <= 5 ? 10 : 0x8A);
    }
    // Whole packets are compared, so the end packets share even their sequence number. Voice
    // therefore resumes one above it and not three.
    EXPECT_EQ(got[6], got[7]);
    EXPECT_EQ(got[7], got[8]);
    EXPECT_EQ(got[9].size(), 172u) << "voice resumes";
    EXPECT_EQ(got[9][2] << 8 | got[9][3], (got[8][2] << 8 | got[8][3]) + 1);

    // A key released before the next frame sends no event (that frame
    // goes nowhere); a key that is not a DTMF key starts nothing.
    inca_ob_dtmf(true, '5');
    inca_ob_dtmf(false, '5');
    inca_on_audio_available(0, dsp_frame(3, filled(160), ts += 160));
    EXPECT_TRUE(packets().empty());
    inca_ob_dtmf(true, 'a');
    inca_on_audio_available(0, dsp_frame(3, filled(160), ts += 160));
    const std::vector<bytes_t> after = packets();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0][1], 0);
}

TEST_F(rtp_paths_test, stun_requests_are_answered_to_their_source_only) {
    const auto request = [](const bytes_t& attributes) {
        // A binding request: type 1, the length of the attributes without the 20-byte header, then
        // 16 fixed transaction bytes that the answer must echo.
        bytes_t r = {0, 1, static_cast<unsigned char>(attributes.size() >> 8), static_cast<unsigned char>(attributes.size())};
        for (int i = 0; i < 16; i++) r.push_back(static_cast<unsigned char>(0x40 + i));
        r.insert(r.end(), attributes.begin(), attributes.end());
        return r;
    };
    const bytes_t plain = request({});
    receive(plain, "127.0.0.1", peer_port);
    std::vector<bytes_t> got = packets();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 32u);
    EXPECT_EQ(got[0][0] << 8 | got[0][1], 0x0101);
    EXPECT_EQ(bytes_t(got[0].begin() + 4, got[0].begin() + 20), bytes_t(plain.begin() + 4, plain.begin() + 20));
    // The single attribute is MAPPED-ADDRESS, 4 bytes of header and 8 of value, holding the source
    // the packet came from. With the 20-byte header that makes 32 bytes.
    EXPECT_EQ(bytes_t(got[0].begin() + 20, got[0].end()),
              (bytes_t{0, 1, 0, 8, 0, 1, static_cast<unsigned char>(peer_port >> 8), static_cast<unsigned char>(peer_port), 127, 0, 0, 1}));

    // RESPONSE-ADDRESS elsewhere: the answer still goes to the source.
    receive(request({0, 2, 0, 8, 0, 1, 0x1B, 0x58, 10, 9, 9, 9}), "127.0.0.1", peer_port);
    EXPECT_EQ(packets().size(), 1u);
    // Not answered: another address or port asked for, an unknown mandatory
    // attribute, a wrong length field.
    receive(request({0, 3, 0, 4, 0, 0, 0, 4}), "127.0.0.1", peer_port);
    receive(request({0, 3, 0, 4, 0, 0, 0, 2}), "127.0.0.1", peer_port);
    receive(request({0, 6, 0, 4, 'u', 's', 'e', 'r'}), "127.0.0.1", peer_port);
    bytes_t wrong = request({0, 3, 0, 4, 0, 0, 0, 0});
    // The header now claims 12 bytes of attributes where 8 follow.
    wrong[3] = 12;
    receive(wrong, "127.0.0.1", peer_port);
    EXPECT_TRUE(packets().empty());
    receive(request({0, 3, 0, 4, 0, 0, 0, 0}), "127.0.0.1", peer_port);
    EXPECT_EQ(packets().size(), 1u);

    // Candidates: one 28-byte request each, at most five.
    const std::string self = "127.0.0.1:" + std::to_string(peer_port);
    // Six candidates are given and five requests expected. They all name the peer itself, so every
    // request can be read from one socket.
    inca_start_ice(0, str((self + " " + self + " " + self + " " + self + " " + self + " " + self).c_str()));
    got = packets();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(ice_candidates[0].count, 5);
    EXPECT_EQ(got[0].size(), 28u);
    EXPECT_EQ(got[0][0] << 8 | got[0][1], 1);
    EXPECT_EQ(bytes_t(got[0].begin() + 20, got[0].end()), (bytes_t{0, 3, 0, 4, 0, 0, 0, 0}));
    // The transaction bytes differ between requests even though the destination is the same.
    EXPECT_NE(bytes_t(got[0].begin() + 4, got[0].begin() + 20), bytes_t(got[1].begin() + 4, got[1].begin() + 20));
}

}  // namespace
