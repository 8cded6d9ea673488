// An INVITE flood from a host of the network against the real lid and
// vant710 while a call is in progress: sipp sends INVITEs at a high rate for
// a few seconds and never cancels them. The calls that wait behind the call
// in progress, and those that ring after it, end by themselves; 70 s after
// the flood (the phone's clock moved on) no call is left, the idle screen
// shows, and a real caller still rings and is answered by its keys.
// Callers who come through the phone's registrar and proxy all share its
// address: more of them wait behind a call than one other host may keep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class CallFlood : public idle_phone_fixture {
protected:
    std::string screen() {
        const display_grid g = screen_of(relay->from_application());
        return "|" + g.lines[0] + "|" + g.lines[1] + "|";
    }

    // The caller rings; ENTER answers and the connected screen shows.
    void answer_by_enter() {
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0; }))
            << screen() << diagnostics();
        press("ENTER");
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; })) << screen();
    }

    // A call through the proxy answered by lifting the handset; its caller
    // waits for the phone's BYE (sipp's options as given).
    void talk(sipp_background& talking, const std::vector<std::string>& options) {
        t::dialog first;
        call(talking, "talking", answered_caller(first), 61, true, options);
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0; }))
            << screen() << diagnostics();
        ASSERT_EQ(lid.control("hook off"), "ok");
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; })) << screen();
    }

    // The stack's last events, for a failure.
    std::string recent_events() {
        const std::vector<std::string> all = events();
        std::string out = "\n--- last events:\n";
        for (size_t i = all.size() > 80 ? all.size() - 80 : 0; i < all.size(); i++) out += all[i] + "\n";
        return out;
    }

    // Waits until the phone has answered every INVITE of the flood that
    // reached it: it answers a request that the flood's host sends after
    // them, as lid hands on one host's datagrams in order and the phone
    // answers in order. (A quiet spell is no sign: under load the phone may
    // work through what it holds for a while without a word.) The request
    // is repeated each second, as a client repeats it over UDP, in case a
    // full queue dropped it; false without an answer within a minute.
    bool flood_worked_through() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, own_address(62).c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        const std::string from = own_address(62) + ":" + std::to_string(ntohs(local.sin_port));
        const std::string request = "OPTIONS sip:201@" + phone() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from +
                                    ";branch=z9hG4bK-end-of-flood\r\nFrom: <sip:flood@" + from +
                                    ">;tag=end\r\nTo: <sip:201@" + phone() + ">\r\nCall-ID: " + end_of_flood +
                                    "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sip_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool answered = false;
        for (int attempt = 0; attempt < 60 && !answered; attempt++) {
            sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            for (const auto next = clock_type::now() + 1s; !answered && clock_type::now() < next;) {
                std::this_thread::sleep_for(200ms);
                for (const std::string& text : phone_sent("SIP/2.0 ")) answered |= sip_header(text, "Call-ID") == end_of_flood;
            }
        }
        close(fd);
        return answered;
    }
    const std::string end_of_flood = "end-of-flood@test";

    // The status lines the phone sent for each Call-ID of the flood.
    std::map<std::string, std::vector<std::string>> flood_answers() {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& text : phone_sent("SIP/2.0 ")) {
            const std::string call_id = sip_header(text, "Call-ID");
            if (call_id.compare(0, 6, "flood-") == 0) out[call_id].push_back(text.substr(0, text.find("\r\n")));
        }
        return out;
    }
};

TEST_F(CallFlood, UnansweredInvitesEndAndARealCallStillRings) {
    // Its caller stays through the flood: sipp's own time limit is raised.
    const std::vector<std::string> patient = {"-timeout", "150s"};
    sipp_background talking;
    talk(talking, patient);
    if (HasFatalFailure()) return;

    // 1,500 INVITEs at 500 a second from another host, none answered by
    // the flood's side: each call is over for sipp once its INVITE is out.
    const std::string scenario = t::scenario(t::send(
        "INVITE sip:201@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
        "From: \"Flood\" <sip:flood@[local_ip]:[local_port]>;tag=[pid]F[call_number]\n"
        "To: <sip:201@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
        "Contact: <sip:flood@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n"));
    {
        std::ofstream out(directory + "/flood.xml");
        out << scenario;
    }
    namespace_program flood;
    ASSERT_TRUE(flood.start(std::string(),
                            {sipp_path(), "-sf", directory + "/flood.xml", phone(), "-i", own_address(62), "-p", "0",
                             "-t", "u1", "-r", "500", "-m", "1500", "-cid_str", "flood-%u-%p@%s", "-nostdin",
                             "-timeout", "30s"},
                            directory + "/flood.out"));
    for (const auto deadline = clock_type::now() + 40s; flood.running() && clock_type::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(flood.running()) << lid.read("flood.out");
    // Every INVITE that reached the phone has an answer (a refusal, or a
    // ringing answer for the calls it keeps); the flood's rate may lose a
    // few datagrams on the way.
    ASSERT_TRUE(flood_worked_through()) << "the phone did not answer the flood's host\n" << recent_events();
    const size_t answered = flood_answers().size();
    ASSERT_GT(answered, 1000u) << lid.read("flood.out");
    const auto unfinished = [&] {
        size_t open = 0;
        for (const auto& calls : flood_answers())
            if (calls.second.back().compare(0, 9, "SIP/2.0 1") == 0) open++;
        return open;
    };
    EXPECT_LE(unfinished(), 4u) << "one host keeps only a few calls waiting";

    // The handset goes down: the call in progress ends, and the flood's
    // waiting calls ring then.
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_EQ(talking.wait(30s), 0) << talking.log() << diagnostics();

    // 70 s on, every flood call has its final answer and the idle screen
    // shows.
    send_lpcp(clock_skip(70000, cseq++));
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }, 20000ms))
        << screen() << recent_events();
    EXPECT_TRUE(wait_count([&] { return unfinished() == 0 ? 1u : 0u; }, 1, 10s)) << unfinished() << " still open";

    // A real caller rings and is answered by ENTER.
    t::dialog later;
    later.from_tag = "[pid]SIPpTag09[call_number]";
    sipp_background caller;
    call(caller, "later", answered_caller(later), 61, true, patient);
    answer_by_enter();
    if (HasFatalFailure()) return;
    press("CANCEL");
    EXPECT_EQ(caller.wait(30s), 0) << caller.log() << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }, 20000ms)) << screen();
}

TEST_F(CallFlood, CallersThroughTheProxyAllWaitWhileAnotherHostIsHeldToFour) {
    sipp_background talking;
    talk(talking, {"-timeout", "60s"});
    if (HasFatalFailure()) return;

    // Six callers through kamailio, each from a host of its own: the phone
    // sees all of them come from kamailio's address.
    constexpr int per_source = 4;  // unanswered calls one other host may keep
    const int proxied = per_source + 2;
    std::vector<std::unique_ptr<sipp_background>> callers;
    for (int i = 0; i < proxied; i++) {
        callers.push_back(std::make_unique<sipp_background>());
        call(*callers.back(), "proxied" + std::to_string(i), t::waiting_caller(12000), 70 + i, true);
    }
    EXPECT_TRUE(wait_count([&] { return ringing_calls("proxied"); }, proxied, 10s))
        << ::testing::PrintToString(last_invite_answers("proxied")) << diagnostics();

    // A seventh host calls directly: four of its calls wait.
    for (int i = 0; i < per_source; i++) {
        callers.push_back(std::make_unique<sipp_background>());
        call(*callers.back(), "direct" + std::to_string(i), t::waiting_caller(6000), 77);
    }
    EXPECT_TRUE(wait_count([&] { return ringing_calls("direct"); }, per_source, 10s))
        << ::testing::PrintToString(last_invite_answers("direct")) << diagnostics();
    // Two more calls from that host are refused at once; the second's Via
    // claims to have come from kamailio, which does not lift the bound.
    const auto refused_caller = [](const t::dialog& d) {
        return t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(486) +
               t::send(t::failure_ack(d));
    };
    t::dialog claiming;
    claiming.branch = t::invite_branch + ";received=" + registrar_address;
    for (const auto& [name, dialog] : {std::make_pair("one-more", t::dialog()), std::make_pair("claims", claiming)}) {
        sipp_background refused;
        call(refused, name, refused_caller(dialog), 77);
        EXPECT_EQ(refused.wait(15s), 0) << name << "\n" << refused.log() << diagnostics();
    }
    EXPECT_EQ(ringing_calls("proxied"), static_cast<size_t>(proxied)) << "still waiting";

    // Every waiting caller gives up by itself; the call goes on until the
    // handset is put down.
    for (const auto& c : callers) EXPECT_EQ(c->wait(30s), 0) << c->log();
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_EQ(talking.wait(30s), 0) << talking.log() << diagnostics();
}

}  // namespace
