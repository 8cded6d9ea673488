// Ringers of incoming calls and a park key, with the real lid and vant710:
// sipp calls the phone with an Alert-Info. A sound named by URL is fetched from a local
// HTTP server and stored as the daemon's ringer file, which the ringer
// program then plays; the next call with the same URL plays it from the
// cache without a fetch. A park orbit key parks the connected call by
// REFER. Skipped without sipp or Python.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/path_logging_server.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// A WAVE file of 16-bit samples whose data chunk holds `data`.
std::string wave(const std::string& data) {
    auto le32 = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    };
    const std::string format = std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) +
                               std::string("\x02\x00\x10\x00", 4);
    return "RIFF" + le32(static_cast<uint32_t>(4 + 8 + format.size() + 8 + data.size())) + "WAVEfmt " +
           le32(static_cast<uint32_t>(format.size())) + format + "data" + le32(static_cast<uint32_t>(data.size())) +
           data;
}

class UiRingers : public incoming_call_fixture {
protected:
    void SetUp() override {
        incoming_call_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string folder = directory + "/served";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        {
            std::ofstream out(folder + "/ring.wav", std::ios::binary);
            out << wave(samples);
        }
        // Not on 127.0.0.1: an Alert-Info host there names a distinctive ring.
        server.address = own_address(68);
        if (!server.start(folder)) GTEST_SKIP() << "python3 is not installed";
        // Past the start screen.
        send_lpcp(clock_skip(6000, cseq++));
        wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                        10000ms);
    }

    // A call with the Alert-Info that rings a while and is cancelled.
    void ring(const std::string& name, const std::string& alert_info) {
        t::dialog d;
        sipp_background caller;
        const std::string steps = t::send(t::invite(d, "Alert-Info: " + alert_info + "\n", t::sdp()), true) +
                                  t::recv_response(100, true) + t::recv_response(180) + t::pause(1500) +
                                  t::send(t::cancel(d)) + t::recv_response(200) + t::recv_response(487) +
                                  t::send(t::failure_ack(d));
        call(caller, name, steps, 61);
        EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    }

    // The requests of a command, each "Name header|body".
    std::vector<std::string> requests(const std::string& command) {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request(command)) out.push_back(m.header("Name") + "|" + m.body);
        return out;
    }
    int count_of(const std::string& command, const std::string& entry) {
        int n = 0;
        for (const std::string& r : requests(command)) n += r == entry;
        return n;
    }

    const std::string samples = std::string("\x01\x02\x03\x04\x05\x06", 6);
    const std::string stored_samples = std::string("\x02\x01\x04\x03\x06\x05", 6);
    const std::string ringer_file_program = "|FILE RINGER\nPLAY 1000 0 0\nLOOP 2 0 0\n";
    path_logging_server server;
};

TEST_F(UiRingers, AnAlertInfoSoundIsFetchedOnceAndPlayedFromTheRingerFile) {
    const std::string url = "<" + server.base() + "/ring.wav>";
    ring("first", url);
    EXPECT_EQ(server.asked("/ring\\.wav"), 1) << server.output();
    // The sound became the ringer file (big-endian samples), then the
    // ringer program played it.
    EXPECT_GE(count_of("FILE DELETE", "RINGER|"), 1);
    EXPECT_EQ(count_of("FILE STORE", "RINGER|" + stored_samples), 1) << diagnostics();
    EXPECT_GE(count_of("SPEAKER SYNTH", ringer_file_program), 1) << diagnostics();
    // A second call with the same URL: from the cache, no fetch.
    ring("second", url);
    EXPECT_EQ(count_of("FILE STORE", "RINGER|" + stored_samples), 2) << diagnostics();
    EXPECT_EQ(server.asked("/ring\\.wav", 2, 1000ms), 1) << server.output();
}

}  // namespace

namespace {

// A park orbit key during a connected call: the call is parked by REFER.
class UiParkKey : public incoming_call_fixture {};

TEST_F(UiParkKey, AnOrbitKeyParksTheConnectedCallByRefer) {
    store("fkey0", "orbit 700");
    send_lpcp(clock_skip(6000, cseq++));
    wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                    10000ms);
    t::dialog d;
    sipp_background caller;
    const std::string steps = t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                              t::recv_response(180) + t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) +
                              t::recv_request("REFER") + t::send(t::answer("202 Accepted")) + t::pause(300) +
                              t::send(t::in_dialog(d, "BYE", 2)) + t::recv_response(200);
    call(caller, "parked", steps, 61);
    ASSERT_TRUE(wait_event("RING")) << diagnostics();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(lid.control("key ENTER"), "ok");  // answers on the incoming-call screen
    ASSERT_TRUE(wait_sent("SIP/2.0 200 ")) << diagnostics();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(lid.control("key P1"), "ok");
    ASSERT_TRUE(wait_sent("REFER ")) << diagnostics();
    const std::string refer = phone_sent("REFER ")[0];
    const size_t at = refer.find("\r\nRefer-To: ");
    ASSERT_NE(at, std::string::npos) << refer;
    EXPECT_NE(refer.substr(at + 12, refer.find("\r\n", at + 12) - at - 12).find("sip:700@"), std::string::npos)
        << refer;
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
}

}  // namespace
