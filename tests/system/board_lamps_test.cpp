// The lamps of the real phone application on the real device daemon, as a
// user sees them on the board: the message lamp while a message waits, a
// busy-lamp key while the user it watches rings, talks and hangs up, and
// the ringing lamp and line key of a call that comes in, is answered and
// hung up. kamailio's presence server carries message waiting and the
// watched user's dialog state (another device of each user publishes it
// there); baresip calls the phone.
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/baresip_peer.h"
#include "system/board_lamps.h"
#include "system/event_bodies.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string all_off = "1:off 2:off 3:off 4:off 5:off 6:off";

// The idle phone registered at kamailio, which is also the presence server
// of its mailbox (account 801) and of the users its keys watch.
class BoardLamps : public idle_phone_fixture {
protected:
    BoardLamps() {
        registrar.presence = true;
        extra_settings = {"user_mailbox1:RW:801"};
    }

    // kamailio granted the phone's subscription to the event.
    bool subscribed(const std::string& event) {
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 9, "SIP/2.0 2") == 0 &&
                m.body.find(" SUBSCRIBE\r\n") != std::string::npos) {
                const std::string call_id = sip_header(m.body, "Call-ID");
                for (const std::string& s : phone_sent("SUBSCRIBE "))
                    if (sip_header(s, "Call-ID") == call_id && sip_header(s, "Event") == event) return true;
            }
        return false;
    }
    bool wait_subscribed(const std::string& event) {
        return wait_count([&] { return static_cast<size_t>(subscribed(event)); }, 1, std::chrono::seconds(10));
    }

    // Publishes the user's state of the event at kamailio, as another device
    // of that user would: a new publication, or a change of the one with
    // that entity tag. True when kamailio took it; `tag` is then its tag.
    bool publish(const std::string& user, const std::string& event, const std::string& type, const std::string& body,
                 std::string& tag) {
        const std::string name = "publish" + std::to_string(publications++);
        const std::string request =
            "PUBLISH sip:" + user + "@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: <sip:" + user + "@[remote_ip]:[remote_port]>;tag=[pid]p\n"
            "To: <sip:" + user + "@[remote_ip]:[remote_port]>\n"
            "Call-ID: [call_id]\nCSeq: 1 PUBLISH\nMax-Forwards: 70\nEvent: " + event + "\nExpires: 600\n" +
            (tag.empty() ? "" : "SIP-If-Match: " + tag + "\n") + "Content-Type: " + type +
            "\nContent-Length: [len]\n\n" + body;
        const int status = run_sipp_client(directory, name, one_request_scenario(request, 200),
                                           registrar_address + ":" + std::to_string(registrar.port),
                                           own_address(65), "u1");
        std::ifstream in(directory + "/sipp_" + name + ".log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t answer = log.find("SIP/2.0 200");
        if (status != 0 || answer == std::string::npos) {
            ADD_FAILURE() << "kamailio did not take the PUBLISH\n" << log << registrar.log();
            return false;
        }
        tag = sip_header(log.substr(answer), "SIP-ETag");
        return true;
    }

    // One step of what the user meets: what happens, then the lamps the
    // user sees after it.
    struct step {
        const char* what;
        std::function<void()> act;
        std::string lamps;
    };
    void run(const std::vector<step>& steps) {
        for (const step& s : steps) {
            SCOPED_TRACE(s.what);
            s.act();
            if (HasFatalFailure()) return;
            EXPECT_EQ(wait_for_lamps(lid, s.lamps), s.lamps) << lid.read("led.log");
        }
    }

    int publications = 0;
};

const std::string summary_type = "application/simple-message-summary";
const std::string dialog_type = "application/dialog-info+xml";

// LED 2 is the message and ringing lamp; LED 3 the lamp of the first
// function key, here a busy-lamp key that watches user 202.
TEST_F(BoardLamps, TheMessageLampAndABusyLampKeyShowWhatTheServerTells) {
    ASSERT_TRUE(wait_subscribed("message-summary")) << diagnostics();
    std::string mailbox, calls;
    const auto summary = [&](const std::string& body) {
        publish("801", "message-summary", summary_type, body, mailbox);
    };
    run({
        {"nothing waits", [] {}, all_off},
        {"a message waits: a slow blink",
         [&] { summary("Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n"); },
         "1:off 2:blink2000 3:off 4:off 5:off 6:off"},
        {"the messages are heard",
         [&] { summary("Messages-Waiting: no\nVoice-Message: 0/10 (0/2)\n"); },
         all_off},
        {"the first key watches 202",
         [&] {
             store("fkey0", "dest <sip:202@" + registrar_address + ":" + std::to_string(registrar.port) + ">");
             ASSERT_TRUE(wait_subscribed("dialog")) << diagnostics();
         },
         all_off},
        {"202 rings: the key blinks slowly, the ringing lamp fast",
         [&] { publish("202", "dialog", dialog_type, dialog_document(0, "early"), calls); },
         "1:off 2:blink500 3:blink2000 4:off 5:off 6:off"},
        {"202 talks: the key is lit",
         [&] { publish("202", "dialog", dialog_type, dialog_document(1, "confirmed"), calls); },
         "1:off 2:off 3:on 4:off 5:off 6:off"},
        {"202 hangs up", [&] { publish("202", "dialog", dialog_type, dialog_document(2, "terminated"), calls); },
         all_off},
    });
}

// LED 2 rings with the call; LED 3 is the line key whose line the call
// came in on.
TEST_F(BoardLamps, ACallRingsTheRingingLampUntilTheHandsetAnswersIt) {
    if (baresip_path().empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
    baresip_peer caller;
    ASSERT_TRUE(caller.prepare(directory + "/baresip", own_address(69), free_ports(2), "bob"));
    run({
        {"baresip calls", [&] { ASSERT_TRUE(caller.dial("sip:201@" + phone(), 60)); },
         "1:off 2:blink500 3:blink500 4:off 5:off 6:off"},
        {"the handset answers", [&] { ASSERT_EQ(lid.control("hook off"), "ok"); },
         "1:off 2:off 3:on 4:off 5:off 6:off"},
        {"the handset hangs up", [&] { ASSERT_EQ(lid.control("hook on"), "ok"); }, all_off},
    });
    // The call ended at the far end too.
    EXPECT_TRUE(wait_sent("BYE sip:")) << diagnostics() << caller.log();
    caller.stop();
}

}  // namespace
