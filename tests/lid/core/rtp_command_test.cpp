// RTP as the application sees it: replies of every sub-command, the coder
// and packet gathering that RTP SEND chooses by payload type and frame
// length, the SSRC, symmetric RTP, SRTP keys and the destination, and what
// RTP END stops and forgets.
#include <string>

#include "foundation/timeout.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dsp.h"
#include "lid/media/dtmf.h"
#include "lid/media/aes.h"
#include "lid/media/rtp_send.h"
#include "lid/media/srtp.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

// Drives the RTP requests end to end: a request's text goes in through receive(), the answer comes
// back through output(), and the test then reads the globals that the request changed. Those
// globals, indexed by channel 0 or 1, outlive a test, so reset() puts them back before and after
// it. ask() joins sending and reading, and reply() builds the header-only answer to compare with.
// Within a test the state carries on from one request to the next, and several checks rely on what
// an earlier request left behind.
class RtpCommand : public LpcpPeer {
protected:
    void SetUp() override {
        LpcpPeer::SetUp();
        reset();
    }
    void TearDown() override {
        reset();
        LpcpPeer::TearDown();
    }
    // Clears the state directly instead of sending RTP END, so a test that stopped at a failed
    // ASSERT leaves nothing to the next one. inca_sym_rtp, ssrc_val and srtp_session are not reset
    // here: a test that reads them must first send the request that sets them.
    static void reset() {
        dsp_state = dsp_audio_state{};
        dtmf = dtmf_state{};
        multiple_packets = 1;
        gsm_codec_set = 0;
        inca_two_ch = 0;
        for (int c = 0; c < 2; c++) {
            inca_mode[c] = 0;
            // SetUp gets here before a port was opened, so close() has to accept a port that is
            // already closed.
            rtp_port[c].close();
            rtcp_port[c].close();
            rtp_dest_adr[c] = str();
            rtp_dest_port[c] = 0;
            do_srtp_rx[c] = do_srtp_tx[c] = 0;
            ssrc_out[c] = str();
            rtp_packet_frames[c] = 0;
        }
        timeout::disarm_all();
    }

    // The headers must be empty or end in a line end, because the CSeq line and the blank line
    // that closes the message follow directly. Reading the output also takes the answer away, so a
    // call whose result is ignored leaves nothing behind for the next comparison.
    std::string ask(const std::string& line, const std::string& headers) {
        receive(line + " LPCP/1.1\r\n" + headers + "CSeq: 9\r\n\r\n");
        return output();
    }
    static std::string reply(const std::string& status) { return "LPCP/1.1 " + status + "\r\nCSeq: 9\r\n\r\n"; }
};

// Answers are compared letter for letter, so the spelling counts: SEND says "Not Found" where END,
// PDU and STAT say "Not found". RTP REC expects an empty string, that is no answer at all, while
// the unknown FOO gets a 500. The good STAT row is written out because reply() has no place for
// its extra "l" line.
TEST_F(RtpCommand, RepliesOfEverySubCommand) {
    struct row {
        const char* line;
        const char* headers;
        std::string reply;
    } rows[] = {
        {"RTP RECV", "Channel: RTP2\r\nPort: 0 0\r\n", reply("500 Bad Request")},
        {"RTP SEND", "Channel: RTP2\r\n", reply("404 Not Found")},
        {"RTP END", "Channel: RTP7\r\n", reply("404 Not found")},
        {"RTP PDU", "Channel: RTP3\r\n", reply("404 Not found")},
        {"RTP STAT", "Channel: RTP2\r\n", reply("404 Not found")},
        {"RTP STAT", "Channel: RTP1\r\n", "LPCP/1.1 200 Ok\r\nCSeq: 9\r\nl: 0\r\n\r\n"},
        {"RTP PDU", "Channel: RTP1\r\nRemote: 1.2.3.4:5\r\n", reply("200 Ok")},
        {"RTP RESET", "", reply("200 Ok")},
        {"RTP END", "Channel: RTP0\r\nDir: recv\r\n", reply("200 Ok")},
        {"RTP REC", "State: on\r\n", ""},
        {"RTP FOO", "", reply("500 Bad Request")},
    };
    for (const row& r : rows) EXPECT_EQ(ask(r.line, r.headers), r.reply) << r.line << " " << r.headers;
}

// In the rows other than type 9, frames times packets times 10 ms gives the length sent: type 4
// with 60 is 3 * 2 * 10, type 8 with 60 is 2 * 3 * 10. A length that does not fit is rounded down:
// 25 and 30 with type 0 both give 2 frames in 1 packet, 20 ms. For type 9 the frames alone follow
// the length, 3 for 30 and 2 for 20.
TEST_F(RtpCommand, SendChoosesCoderAndPacketsByTypeAndFrameLength) {
    struct row {
        const char* type;
        const char* frame_length;  // empty: no header
        int codec, frames, packets, gsm;
    } rows[] = {
        {"0", "20", 3, 2, 1, 0},  {"0", "25", 3, 2, 1, 0}, {"0", "", 3, 2, 1, 0},  {"0", "30", 3, 2, 1, 0},
        {"0", "40", 3, 2, 2, 0},  {"0", "60", 3, 2, 3, 0}, {"97", "20", 3, 2, 1, 0}, {"3", "40", 3, 2, 2, 1},
        {"4", "60", 6, 3, 2, 0},  {"4", "30", 6, 3, 1, 0}, {"8", "60", 2, 2, 3, 0},  {"18", "40", 4, 2, 2, 0},
        {"9", "30", 12, 3, 7, 0}, {"9", "20", 12, 2, 7, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.type) + " " + r.frame_length);
        multiple_packets = 7;  // G.722 leaves it as it was
        rtp_packet_frames[0] = 1;  // a packet of the last call half gathered
        // There is no Channel header, and the checks below read index 0: a SEND without one means
        // channel 0.
        std::string headers = std::string("Type: ") + r.type + "\r\nRemote: 127.0.0.1:4000\r\n";
        // Without the header, type 0 comes out as it does with 20: 2 frames and 1 packet.
        if (*r.frame_length) headers += std::string("Frame-Length: ") + r.frame_length + "\r\n";
        ASSERT_EQ(ask("RTP SEND", headers), reply("200 Ok"));
        EXPECT_EQ(dsp_state.encoder_codec[0], r.codec);
        EXPECT_EQ(dsp_state.encoder_frames[0], r.frames);
        EXPECT_EQ(multiple_packets, r.packets);
        // The flag must be cleared as well as set: type 3 sets it to 1, and the type 4 row right
        // after it expects 0 again.
        EXPECT_EQ(gsm_codec_set, r.gsm);
        EXPECT_EQ(dsp_state.channels, 1);
        EXPECT_EQ(rtp_packet_frames[0], 0) << "the new call starts a packet of its own";
    }
    // Channel 1 runs the second coder; channel 0 again sets one channel.
    ASSERT_EQ(ask("RTP SEND", "Channel: RTP1\r\nType: 8\r\nSC: on\r\n"), reply("200 Ok"));
    EXPECT_EQ(dsp_state.channels, 2);
    EXPECT_EQ(inca_two_ch, 1);
    EXPECT_EQ(dsp_state.encoder_codec[1], 2);
    EXPECT_EQ(dsp_state.encoder_flag, 1);
    ASSERT_EQ(ask("RTP SEND", "Channel: RTP0\r\nType: 0\r\n"), reply("200 Ok"));
    EXPECT_EQ(dsp_state.channels, 1);
    EXPECT_EQ(inca_two_ch, 0);
}

// The fixed part holds only the bytes the header determines. "12" fixes the first byte and leaves
// the other three open; "12G4" and a missing header fix none, so those rows check just that four
// bytes come out.
TEST_F(RtpCommand, SendSetsSsrcSymmetryKeyAndAResolvedDestination) {
    struct row {
        const char* ssrc;
        const char* fixed;  // the leading bytes that must come out, as hex
    } rows[] = {{"1234abcd", "1234abcd"}, {"12", "12"}, {"", ""}, {"12G4", ""}};
    for (const row& r : rows) {
        const std::string headers = *r.ssrc ? std::string("Ssrc: ") + r.ssrc + "\r\n" : "";
        ASSERT_EQ(ask("RTP SEND", headers + "Remote: 127.0.0.1:4000\r\n"), reply("200 Ok"));
        ASSERT_EQ(ssrc_out[0].length(), 4);
        std::string got;
        char two[3];
        for (int i = 0; i < 4; i++) {
            // Without the cast a byte such as ab could be widened as a negative number and print
            // as ffffffab, which the three-byte buffer would cut to "ff".
            snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ssrc_out[0][i]));
            got += two;
        }
        EXPECT_EQ(got.substr(0, std::string(r.fixed).size()), r.fixed) << r.ssrc;
    }

    EXPECT_EQ(inca_sym_rtp[0], 1) << "no SymRTP: on";
    ask("RTP SEND", "SymRTP: FALSE\r\nRemote: localhost:6000\r\nKey: " + std::string(60, '7') + "\r\n");
    EXPECT_EQ(inca_sym_rtp[0], 0);
    EXPECT_EQ(text(rtp_dest_adr[0]), "127.0.0.1") << "the name is looked up once, here";
    EXPECT_EQ(rtp_dest_port[0], 6000);
    EXPECT_EQ(do_srtp_tx[0], 1);
    unsigned long number = 0;
    // The first byte is the highest: 12 34 ab cd gives 0x1234abcd. SRTP mixes the SSRC into its
    // keystream, so the session must hold the same number as the outgoing packets or the receiver
    // cannot decrypt them.
    for (int i = 0; i < 4; i++) number = number << 8 | static_cast<unsigned char>(ssrc_out[0][i]);
    EXPECT_EQ(srtp_session[0].tx.ssrc, number);
    // Names under .invalid are reserved and never resolve. The request also has no Key, so
    // encryption set up by the request before must be switched off again.
    ask("RTP SEND", "Remote: no-such-host.invalid:6000\r\n");
    EXPECT_TRUE(rtp_dest_adr[0].is_empty()) << "an unknown name sends nothing";
    EXPECT_EQ(do_srtp_tx[0], 0);
}

// Port 0 lets the system pick free ports. END with "Dir: SEND" drops only the destination and
// leaves the mode and sockets as they were; END without Dir closes the sockets too.
TEST_F(RtpCommand, RecvOpensTheSocketsAndEndClosesOrStopsSending) {
    ASSERT_EQ(ask("RTP RECV", "Channel: RTP1\r\nPort: 0 0\r\nKey: " + std::string(60, 'a') + "\r\n"),
              reply("200 Ok"));
    EXPECT_EQ(inca_mode[1], 2);
    EXPECT_GE(rtp_port[1].descriptor(), 0);
    EXPECT_GE(rtcp_port[1].descriptor(), 0);
    EXPECT_EQ(do_srtp_rx[1], 1);
    EXPECT_EQ(ssrc_val[1], 0u);

    ask("RTP SEND", "Channel: RTP1\r\nRemote: 127.0.0.1:4000\r\n");
    // Set by hand so that the check after END sees a real change.
    dtmf.inband = dtmf.outband = 1;
    ASSERT_EQ(ask("RTP END", "Channel: RTP1\r\nDir: SEND\r\n"), reply("200 Ok"));
    EXPECT_TRUE(rtp_dest_adr[1].is_empty());
    EXPECT_EQ(rtp_dest_port[1], 0);
    EXPECT_EQ(dtmf.inband + dtmf.outband, 0) << "DTMF is off until SPEAKER DTMF";
    EXPECT_EQ(inca_mode[1], 2);
    EXPECT_GE(rtp_port[1].descriptor(), 0);

    ASSERT_EQ(ask("RTP END", "Channel: RTP1\r\n"), reply("200 Ok"));
    EXPECT_EQ(inca_mode[1], 0);
    EXPECT_LT(rtp_port[1].descriptor(), 0);
    EXPECT_LT(rtcp_port[1].descriptor(), 0);

    // Ending the channel also forgets where it sent and what it gathered, so
    // that opening it again sends nothing before the next RTP SEND.
    ask("RTP RECV", "Channel: RTP1\r\nPort: 0 0\r\n");
    ask("RTP SEND", "Channel: RTP1\r\nRemote: 127.0.0.1:4000\r\n");
    rtp_packet_frames[1] = 1;
    ASSERT_EQ(ask("RTP END", "Channel: RTP1\r\n"), reply("200 Ok"));
    EXPECT_TRUE(rtp_dest_adr[1].is_empty());
    EXPECT_EQ(rtp_dest_port[1], 0);
    EXPECT_EQ(rtp_packet_frames[1], 0);
    ASSERT_EQ(ask("RTP RECV", "Channel: RTP1\r\nPort: 0 0\r\n"), reply("200 Ok"));
    EXPECT_TRUE(rtp_dest_adr[1].is_empty());
}

// The bytes of a context's keystream for one packet (sequence 7, SSRC 9).
std::string keystream(const srtp_ctx& ctx) {
    // Counter mode XORs the keystream onto the data, so encrypting zeros yields the keystream
    // itself. Two contexts can then be compared by their effect.
    unsigned char bytes[32] = {};
    srtp_crypt(ctx, bytes, sizeof bytes, 7, 9);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The Key header is 60 hexadecimal digits: 16 bytes of master key and 14 of
// salt, any bytes at all. Any other value turns the channel off (no
// sockets, no destination) and is answered 400: a stream meant to be
// protected is never played or sent in the clear, nor under a part of its
// key.
TEST_F(RtpCommand, TheKeyIsSixtyDigitsAndAnythingElseTurnsTheChannelOff) {
    // The length is given because the text contains NUL bytes, at which a plain C string would
    // end.
    const std::string odd("\n\r\0 \tkey of thirty bytes.\t \0\r\n", 30);
    const std::string odd_digits = "0a0d0020096b6579206f66207468697274792062797465732e0920000d0a";
    init_boxes();  // as the daemon does at its start
    srtp_ctx expected;
    srtp_init(expected, str(odd.data(), 16), str(odd.data() + 16, 14), 0);
    // The rows with "g" and with a blank keep the length at 60 (30 + 1 + 29 for the blank), so a
    // check of the length alone would let them through.
    struct row {
        const char* what;
        std::string key;
        bool usable;
    } rows[] = {
        {"line ends, NUL, blanks and tabs", odd_digits, true},
        {"upper case", "0A0D0020096B6579206F66207468697274792062797465732E0920000D0A", true},
        {"the raw bytes of a key", "0123456789abcdefABCDEFGHIJKLMN", false},
        {"58 digits", odd_digits.substr(0, 58), false},
        {"62 digits", odd_digits + "00", false},
        {"a letter that is no digit", "g" + odd_digits.substr(1), false},
        {"a blank inside", odd_digits.substr(0, 30) + " " + odd_digits.substr(31), false},
    };
    for (unsigned c = 0; c < 2; c++) {
        const std::string channel = "Channel: RTP" + std::to_string(c) + "\r\n";
        // A refused key leaves the channel off, so the body opens it and sets a destination afresh
        // before giving the key.
        for (const row& r : rows) {
            for (const bool sending : {false, true}) {
                SCOPED_TRACE(std::string(r.what) + (sending ? ", sending" : ", receiving") + " on channel " +
                             std::to_string(c));
                // A channel in the clear, open and sending, is given the key.
                ASSERT_EQ(ask("RTP RECV", channel + "Port: 0 0\r\n"), reply("200 Ok"));
                ASSERT_EQ(ask("RTP SEND", channel + "Remote: 127.0.0.1:4000\r\n"), reply("200 Ok"));
                const std::string request = sending ? "RTP SEND" : "RTP RECV";
                const std::string headers = sending ? "Remote: 127.0.0.1:4000\r\nSsrc: 00000009\r\n" : "Port: 0 0\r\n";
                EXPECT_EQ(ask(request, channel + headers + "Key: " + r.key + "\r\n"),
                          reply(r.usable ? "200 Ok" : "400 Bad Key"));
                if (r.usable) {
                    EXPECT_EQ((sending ? do_srtp_tx : do_srtp_rx)[c], 1);
                    EXPECT_EQ(keystream(sending ? srtp_session[c].tx : srtp_session[c].rx), keystream(expected));
                    EXPECT_GE(rtp_port[c].descriptor(), 0);
                    // When receiving, 4000 is left from the plain SEND before: a RECV with a good
                    // key keeps the destination.
                    EXPECT_EQ(rtp_dest_port[c], 4000);
                } else {
                    // A bad key in either direction ends both: a refused SEND also closes the
                    // receiving sockets, and a refused RECV also clears the destination.
                    EXPECT_EQ(inca_mode[c], 0);
                    EXPECT_LT(rtp_port[c].descriptor(), 0) << "the channel still receives";
                    EXPECT_LT(rtcp_port[c].descriptor(), 0);
                    EXPECT_TRUE(rtp_dest_adr[c].is_empty()) << "the channel still sends";
                    EXPECT_EQ(rtp_dest_port[c], 0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace lpcp_test
