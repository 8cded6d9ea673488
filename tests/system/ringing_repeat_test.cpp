// Ringing calls against a hostile host of the LAN, with the real lid and
// vant710. The host floods the phone with OPTIONS of some 31 KB, each with
// its own Call-ID, From tag and branch, so that the phone's stores of
// received requests and of its answers turn over within a fraction of a
// second: a caller's repeated INVITE still draws the ringing call's 180 (the
// same To tag), and the repeated INVITE of a call its caller cancelled rings
// nothing.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/incoming_call_flows.h"
#include "system/udp_collector.h"
#include "system/udp_flood.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string sdp_offer =
    "v=0\r\no=caller 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

class RingingRepeat : public incoming_call_fixture {
protected:
    // An INVITE to identity 201 from `from` (host:port), with `padding`
    // bytes more in a header of its own.
    std::string invite(const std::string& call_id, const std::string& from, const std::string& transport = "UDP",
                       size_t padding = 0) {
        return "INVITE sip:201@" + phone() + " SIP/2.0\r\nVia: SIP/2.0/" + transport + " " + from +
               ";branch=z9hG4bK-" + call_id + "\r\nFrom: <sip:caller@" + from + ">;tag=caller-" + call_id +
               "\r\nTo: <sip:201@" + phone() + ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@" +
               from + ">\r\nMax-Forwards: 70\r\n" + (padding ? "X-Pad: " + std::string(padding, 'p') + "\r\n" : "") +
               "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp_offer.size()) + "\r\n\r\n" +
               sdp_offer;
    }
    // The CANCEL of that INVITE.
    std::string cancel(const std::string& call_id, const std::string& from) {
        return "CANCEL sip:201@" + phone() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from + ";branch=z9hG4bK-" + call_id +
               "\r\nFrom: <sip:caller@" + from + ">;tag=caller-" + call_id + "\r\nTo: <sip:201@" + phone() +
               ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }
    // Starts the flood, up to 1,000 OPTIONS a second, but no more than the
    // phone answers (a few waiting at a time): the caller's datagrams then
    // wait behind no queue in lid, while both stores turn over within a
    // few hundred requests (some 200 answers and 70 records of this size
    // fill them).
    void start_flood() {
        flood.window = 4;
        ASSERT_TRUE(flood.start(flood_address, sip_port, 1000, [this](int n) {
            return large_options(n, flood_address + ":" + std::to_string(flood.port), phone());
        }));
    }
    // Waits until the flood has turned the phone's stores over (more
    // answers than either store holds of them) and `at_least` has passed
    // since `since`.
    void flood_for(clock_type::time_point since, std::chrono::milliseconds at_least) {
        const int before = flood.answered();
        ASSERT_TRUE(flood.wait_answers(before, 400, 60s))
            << "the phone answered " << flood.answered() - before << " of the flood, " << flood.sent() << " sent\n"
            << diagnostics();
        std::this_thread::sleep_until(since + at_least);
    }

    // The To tags of the phone's answers of that status to the caller's
    // INVITE.
    static std::vector<std::string> to_tags(udp_collector& caller, const std::string& status,
                                            const std::string& call_id) {
        std::vector<std::string> out;
        for (const auto& d : caller.with_all({"SIP/2.0 " + status, "Call-ID: " + call_id + "\r\n", "1 INVITE"})) {
            const std::string to = sip_header(d.bytes, "To");
            const size_t tag = to.find("tag=");
            out.push_back(tag == std::string::npos ? std::string() : to.substr(tag + 4));
        }
        return out;
    }

    size_t rings() { return events("RING").size(); }

    // The caller repeats its INVITE as a caller over UDP does while no
    // answer comes (after 0.5, 1, 2 and 4 s more): a datagram lid drops
    // while the flood keeps the application behind is sent again. True
    // once the phone has sent `count` 180s to the call in all.
    bool repeat_until_ringing(udp_collector& caller, const std::string& text, const std::string& call_id,
                              size_t count) {
        auto wait = 500ms;
        for (int sent = 0; sent < 5; sent++, wait *= 2) {
            if (!caller.send_to("127.0.0.1", sip_port, text)) return false;
            if (caller.wait_for_all({"SIP/2.0 180", call_id}, count, wait)) return true;
        }
        return false;
    }

    // The caller at `address` sends its INVITE (`text`) and the phone rings
    // with a 180 whose To tag is `tag`.
    void ring(udp_collector& caller, const std::string& address, const std::string& call_id, std::string& text,
              std::string& tag) {
        ASSERT_TRUE(caller.open(address, 0));
        text = invite(call_id, caller.address + ":" + std::to_string(caller.port));
        ASSERT_TRUE(caller.send_to("127.0.0.1", sip_port, text));
        ASSERT_TRUE(caller.wait_for_all({"SIP/2.0 180", call_id}, 1, 10s)) << diagnostics();
        tag = to_tags(caller, "180", call_id).front();
        ASSERT_FALSE(tag.empty());
    }

    std::string flood_address = own_address(90);
    udp_flood flood;
};

TEST_F(RingingRepeat, ARingingCallsRepeatedInviteDrawsIts180UnderAFloodOfLargeOptions) {
    udp_collector caller;
    const std::string call_id = "ringing-repeat@test";
    const auto sent = clock_type::now();
    std::string text, tag;
    ring(caller, own_address(91), call_id, text, tag);
    if (HasFatalFailure()) return;
    start_flood();

    for (const auto later : {3s, 6s}) {
        SCOPED_TRACE(std::to_string(later.count()) + " s later");
        flood_for(sent, later);
        const size_t before = to_tags(caller, "180", call_id).size();
        EXPECT_TRUE(repeat_until_ringing(caller, text, call_id, before + 1))
            << "the repeated INVITE drew no 180\n" << diagnostics();
        for (const std::string& t : to_tags(caller, "180", call_id)) EXPECT_EQ(t, tag) << "a second call rang";
    }
    flood.stop();
    EXPECT_EQ(rings(), 1u) << diagnostics();
}

TEST_F(RingingRepeat, AnEndedCallsRepeatedInviteRingsNothingUnderAFloodOfLargeOptions) {
    udp_collector caller;
    const std::string call_id = "ended-repeat@test";
    std::string text, tag;
    ring(caller, own_address(92), call_id, text, tag);
    if (HasFatalFailure()) return;
    const std::string from = caller.address + ":" + std::to_string(caller.port);
    ASSERT_TRUE(caller.send_to("127.0.0.1", sip_port, cancel(call_id, from)));
    ASSERT_TRUE(caller.wait_for_all({"SIP/2.0 487", call_id}, 1, 10s)) << diagnostics();
    const auto ended = clock_type::now();
    start_flood();

    for (const auto later : {3s, 6s}) {
        SCOPED_TRACE(std::to_string(later.count()) + " s later");
        flood_for(ended, later);
        ASSERT_TRUE(caller.send_to("127.0.0.1", sip_port, text));
        std::this_thread::sleep_for(2s);
    }
    flood.stop();
    for (const char* status : {"1", "2"})
        for (const std::string& t : to_tags(caller, status, call_id))
            EXPECT_EQ(t, tag) << "the repeated INVITE of an ended call made a new one\n" << diagnostics();
    EXPECT_EQ(rings(), 1u) << diagnostics();
}

}  // namespace
