// Sound streams: the WAVE header checked, the audio forwarded to the FIFO in
// pieces (mu-law expanded), the flow window answered, and the file fetched
// again once played through.
#include <gtest/gtest.h>

#include "web/webclient.h"
#include "web_client_fixture.h"

using namespace test_support;

namespace {

std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

// A WAVE file of the format code with the audio bytes, and optionally a
// chunk of other data between "fmt " and "data".
std::string wave(int format, const std::string& audio, const std::string& list = "") {
    std::string fmt = std::string{static_cast<char>(format), 0, 1, 0} + le32(8000) + le32(8000) +
                      std::string{1, 0, 8, 0};
    std::string body = "WAVEfmt " + le32(static_cast<uint32_t>(fmt.size())) + fmt;
    // A chunk of odd size is followed by a pad byte.
    if (!list.empty())
        body += "LIST" + le32(static_cast<uint32_t>(list.size())) + list + std::string(list.size() % 2, '\0');
    body += "data" + le32(static_cast<uint32_t>(audio.size())) + audio;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

std::string answer(const std::string& file) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file;
}

class Stream : public web_client_fixture {
protected:
    void start_stream() {
        the_phone->web_client.start_stream(str("http://192.0.2.3/ring.wav"));
        messages();
    }
};

}  // namespace

TEST_F(Stream, MulawIsExpandedInPiecesAndTheFirstMessageResetsTheFifo) {
    start_stream();
    std::string audio(2000, '\x7f');
    audio[0] = '\x00';
    audio[1] = '\x80';
    audio[1600] = '\xff';
    pdu(1, answer(wave(7, audio)));
    const auto all = messages();
    const auto fifo = of(all, "FILE FIFO LPCP/1.1");
    ASSERT_EQ(fifo.size(), 2u);
    EXPECT_EQ(fifo[0].body.size(), 3200u);
    EXPECT_EQ(fifo[0].body.substr(0, 6), std::string("\x80\x7b\x80\x84\x00\x00", 6));  // 31616, -31616, 0
    EXPECT_EQ(fifo[0].header("Reset"), "true");
    EXPECT_EQ(fifo[0].header("L-Size"), "4000");
    EXPECT_EQ(fifo[0].header("H-Size"), "5000");
    EXPECT_EQ(fifo[1].body.size(), 800u);
    EXPECT_EQ(fifo[1].header("Reset"), "");
    EXPECT_EQ(fifo[1].body.substr(0, 2), std::string("\x00\x00", 2));  // byte 255
    // All audio forwarded: the file is fetched again on the next tunnel,
    // with its own path and Host line, without the first request's Accept.
    const auto setup = of(all, "TUNNEL TCP RSETUP LPCP/1.1");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].header("Name"), "WC2 1");
    EXPECT_EQ(setup[0].header("Remote"), "192.0.2.3:80");
    const auto pdus = of(all, "TUNNEL TCP PDU LPCP/1.1");
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].body.rfind("GET /ring.wav HTTP/1.1\r\nHost: 192.0.2.3\r\nAccept-Language", 0), 0u);
    EXPECT_EQ(of(all, "TUNNEL TCP CLOSE LPCP/1.1").size(), 1u);
    // The second play-through does not reset the FIFO.
    pdu(2, answer(wave(7, std::string(10, '\x7f'))));
    const auto again = of(messages(), "FILE FIFO LPCP/1.1");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header("Reset"), "");
}

TEST_F(Stream, PcmPassesUnchangedAndOtherChunksAreSkippedEvenInPieces) {
    start_stream();
    const std::string audio = "\x01\x02\x03\x04pcm-samples";
    const std::string whole = answer(wave(1, audio, std::string(33, 'L')));
    // The header block and the WAVE header come in small pieces.
    for (size_t at = 0; at < whole.size(); at += 7) pdu(1, whole.substr(at, 7));
    std::string forwarded;
    for (const auto& m : of(messages(), "FILE FIFO LPCP/1.1")) forwarded += m.body;
    EXPECT_EQ(forwarded, audio);
}

TEST_F(Stream, FilesThatAreNotPcmOrMulawWaveEndTheStream) {
    const std::string bad[] = {
        answer("<html>not found</html>......"),
        answer(wave(2, "adpcm-bytes")),
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        answer("RIFF" + le32(100) + "WAVEdata" + le32(4) + "abcd"),  // no "fmt " before the audio
        answer("RIFF" + le32(100) + "WAVEjunk" + le32(0x7fffffff) + "x"),
    };
    int tunnel = 0;
    for (const auto& b : bad) {
        start_stream();
        tunnel++;
        pdu(tunnel, b);
        const auto all = messages();
        EXPECT_TRUE(of(all, "FILE FIFO LPCP/1.1").empty()) << b;
        EXPECT_EQ(of(all, "TUNNEL TCP CLOSE LPCP/1.1").size(), 1u) << b;
        EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0) << b;
    }
}

TEST_F(Stream, FlowWindowGrowsToItsEndAndAFullFifoStopsTheTunnel) {
    start_stream();
    the_phone->web_client.flow_control(0);  // before any audio: the window is 0
    auto flow = of(messages(), "TUNNEL TCP FLOW LPCP/1.1");
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].header("Active"), "false");
    EXPECT_EQ(flow[0].header("Name"), "WC1 1");

    pdu(1, "HTTP/1.1 200 OK\r\n\r\n" + wave(1, std::string(100, 'a')));
    messages();
    for (int i = 0; i < 45; i++) the_phone->web_client.flow_control(0);
    flow = of(messages(), "TUNNEL TCP FLOW LPCP/1.1");
    ASSERT_EQ(flow.size(), 45u);
    for (const auto& m : flow) EXPECT_EQ(m.header("Active"), "true");
    EXPECT_EQ(the_phone->web_client.in_progress().front().flow_window, 80000);
    the_phone->web_client.flow_control(80000);
    flow = of(messages(), "TUNNEL TCP FLOW LPCP/1.1");
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].header("Active"), "false");
    // A later FIFO message carries the grown window.
    pdu(1, std::string(10, 'b'));
    const auto fifo = of(messages(), "FILE FIFO LPCP/1.1");
    ASSERT_EQ(fifo.size(), 1u);
    EXPECT_EQ(fifo[0].header("L-Size"), "80000");
    EXPECT_EQ(fifo[0].header("H-Size"), "81000");
}

TEST_F(Stream, AClosedTunnelRestartsTheStreamAndAStoppedOneEnds) {
    start_stream();
    pdu(1, "HTTP/1.1 200 OK\r\n\r\n" + wave(1, std::string(100, 'a')));
    tunnel_closed(1);
    const auto all = messages();
    ASSERT_EQ(of(all, "TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);
    EXPECT_EQ(of(all, "TUNNEL TCP RSETUP LPCP/1.1")[0].header("Name"), "WC2 1");
    // A stream whose server falls silent ends after the answer time.
    advance_timers(webclient::answer_time_ms);
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
    start_stream();
    the_phone->web_client.stop_stream();
    const auto closes = of(messages(), "TUNNEL TCP CLOSE LPCP/1.1");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].header("Name"), "WC3 1");
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
}

TEST_F(Stream, AFileForwardedWhileTheFifoIsFullIsFetchedAgainOnlyOnceItDrains) {
    start_stream();
    // The whole file reaches the FIFO before the daemon's report that the
    // FIFO passed its high mark comes back.
    const std::string file = wave(7, std::string(3200, '\x7f'));
    pdu(1, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file);
    auto all = messages();
    ASSERT_EQ(of(all, "TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);
    EXPECT_TRUE(of(all, "TUNNEL TCP FLOW LPCP/1.1").empty()) << "nothing said the FIFO was full";

    the_phone->web_client.flow_control(6400);  // the FIFO is full: the tunnel waits
    auto flow = of(messages(), "TUNNEL TCP FLOW LPCP/1.1");
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].header("Name"), "WC2 1");
    EXPECT_EQ(flow[0].header("Active"), "false");

    // The refetch's file arrives whole anyway (the daemon had read it); the
    // fetch after it starts with its tunnel held as well.
    pdu(2, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file);
    all = messages();
    const auto setup = of(all, "TUNNEL TCP RSETUP LPCP/1.1");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].header("Name"), "WC3 1");
    flow = of(all, "TUNNEL TCP FLOW LPCP/1.1");
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].header("Name"), "WC3 1");
    EXPECT_EQ(flow[0].header("Active"), "false");

    // Drained below the window: the tunnel reads, and the next refetch
    // starts reading at once.
    the_phone->web_client.flow_control(100);
    flow = of(messages(), "TUNNEL TCP FLOW LPCP/1.1");
    ASSERT_EQ(flow.size(), 1u);
    EXPECT_EQ(flow[0].header("Name"), "WC3 1");
    EXPECT_EQ(flow[0].header("Active"), "true");
    pdu(3, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file);
    all = messages();
    ASSERT_EQ(of(all, "TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);
    EXPECT_TRUE(of(all, "TUNNEL TCP FLOW LPCP/1.1").empty());
}

// A fetch that ends before it brought a FIFO message's worth of audio is
// followed by a growing pause, however it ended: its server closed before
// any audio or after a byte of it, or its file was that short and played
// through. A fetch that brings enough lets the next one go at once again.
TEST_F(Stream, FetchesThatBringLittleAudioAreRepeatedAtGrowingPauses) {
    // How long after each fetch the next fetch's tunnel opens.
    const int pauses[] = {0, 100, 200, 400, 800, 1600, 2000, 2000};
    const struct {
        const char* name;
        std::string answer;
        bool server_closes;
    } fetches[] = {
        {"closed at once", "", true},
        {"closed after a byte of audio", "HTTP/1.1 200 OK\r\n\r\n" + wave(1, "a"), true},
        {"a file of one byte, played through", answer(wave(1, "a")), false},
    };
    int tunnel = 0;
    for (const auto& f : fetches) {
        SCOPED_TRACE(f.name);
        start_stream();
        tunnel++;
        const auto next_fetch_after = [&](int pause) {
            tunnel++;
            if (pause > 0) {
                EXPECT_TRUE(of(messages(), "TUNNEL TCP RSETUP LPCP/1.1").empty()) << pause;
                advance_timers(pause - 1);
                EXPECT_TRUE(of(messages(), "TUNNEL TCP RSETUP LPCP/1.1").empty()) << pause;
                advance_timers(1);
            }
            const auto setup = of(messages(), "TUNNEL TCP RSETUP LPCP/1.1");
            ASSERT_EQ(setup.size(), 1u) << pause;
            EXPECT_EQ(setup[0].header("Name"), "WC" + std::to_string(tunnel) + " 1");
        };
        for (int pause : pauses) {
            if (!f.answer.empty()) pdu(tunnel, f.answer);
            if (f.server_closes) tunnel_closed(tunnel);
            next_fetch_after(pause);
        }
        // A fetch that brings enough audio: the next goes at once again.
        pdu(tunnel, "HTTP/1.1 200 OK\r\n\r\n" + wave(1, std::string(webclient::unpaced_fetch_bytes, 'a')));
        tunnel_closed(tunnel);
        next_fetch_after(0);
        // Stopped during a pause, the stream opens nothing more.
        tunnel_closed(tunnel);
        the_phone->web_client.stop_stream();
        advance_timers(webclient::longest_stream_pause_ms);
        EXPECT_TRUE(of(messages(), "TUNNEL TCP RSETUP LPCP/1.1").empty());
        EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
        tunnel++;
    }
}

TEST_F(Stream, AStreamPlaysPastTheDeadlineOfARequest) {
    start_stream();
    pdu(1, "HTTP/1.1 200 OK\r\n\r\n" + wave(1, std::string(100, 'a')));
    for (int t = 0; t < webclient::request_time_ms + 20000; t += 20000) {
        advance_timers(20000);
        pdu(1, std::string(100, 'a'));
    }
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 1);
    EXPECT_EQ(of(messages(), "TUNNEL TCP CLOSE LPCP/1.1").size(), 0u);
}
