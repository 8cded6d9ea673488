// The real device daemon and phone application, registered at a registrar
// of the test that grants the hour (slow_registrar), with a notifier of the
// test for the phone's subscriptions (lapsing_notifier): the fixture of the
// system tests of the phone's own subscriptions. The phone's clock is moved
// forward through its test entry, and the notifier's with it (skip), so
// that minutes of subscriptions pass in seconds.
#ifndef TESTS_SYSTEM_NOTIFIER_PHONE_H
#define TESTS_SYSTEM_NOTIFIER_PHONE_H

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/lapsing_notifier.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"
#include "system/test_requests.h"

namespace system_test {

// The SUBSCRIBE requests the phone handed its daemon, one per Call-ID and
// CSeq: retransmissions are left out.
inline std::vector<std::string> subscribes_sent(recording_relay& relay) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 10, "SUBSCRIBE ") == 0 &&
            seen.insert(sip_header_value(m.body, "Call-ID") + " " + sip_header_value(m.body, "CSeq")).second)
            out.push_back(m.body);
    return out;
}

// How many 2xx answers to a SUBSCRIBE reached the phone.
inline size_t subscribe_grants(recording_relay& relay) {
    size_t n = 0;
    for (const lpcp_message& m : relay.from_lid())
        n += m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 9, "SIP/2.0 2") == 0 &&
             sip_header_value(m.body, "CSeq").find("SUBSCRIBE") != std::string::npos;
    return n;
}

// Polls until `done` or the time is up; whether it was done.
inline bool wait_until_done(const std::function<bool()>& done, std::chrono::milliseconds within) {
    for (const auto deadline = clock_type::now() + within; !done();
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        if (clock_type::now() > deadline) return false;
    return true;
}

// The state of one lamp (its DISPLAY LED body after "Led: n") as the
// phone last set it; "(never set)" when it has not.
inline std::string lamp_state(recording_relay& relay, int led) {
    const std::string key = "Led: " + std::to_string(led) + "\r\n";
    std::string state = "(never set)";
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("DISPLAY LED") && m.body.compare(0, key.size(), key) == 0) state = m.body.substr(key.size());
    return state;
}

// Lamp states as lamp_state gives them.
inline const std::string lamp_off = "State: Off\r\n";
inline const std::string lamp_on = "State: On\r\n";
inline const std::string lamp_slow_blink = "Freq: 2000\r\nState: Blink\r\n";

// A full dialog-info document of a watched party in a call (confirmed), as
// its notifier sends it.
inline std::string talking_dialog_info(int version, const std::string& entity = "sip:bob@example.test") {
    return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
           std::to_string(version) + "\" state=\"full\" entity=\"" + entity +
           "\">\n<dialog id=\"d1\" call-id=\"c1@192.0.2.10\" local-tag=\"lt1\" remote-tag=\"rt1\" "
           "direction=\"recipient\"><state>confirmed</state></dialog>\n</dialog-info>\n";
}

class notifier_phone : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registrar.open(own_address(97), std::chrono::milliseconds(0), 3600));
        const int sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
        std::vector<std::string> settings = {"log_level:RW:5", "syslog_server:RW:" + own_address(98)};
        settings.insert(settings.end(), extra_settings.begin(), extra_settings.end());
        ASSERT_EQ(start_with_relay(lid, relay,
                                   settings_registering_at(registrar.address + ":" + std::to_string(registrar.port),
                                                           sip_port, settings)),
                  "");
        ASSERT_TRUE(wait_until_done([&] { return !registrar.grants().empty(); }, std::chrono::seconds(30)))
            << "the phone did not register\n" << registrar.log() << phone_log_text(*relay);
        ASSERT_TRUE(notifier.open(own_address(99)));
    }

    void command(const std::string& word, const std::vector<std::string>& args) {
        relay->send_to_application(test_command(word, args, cseq++));
    }
    void setting(const std::string& name, const std::string& value) {
        relay->send_to_application(setting_parm(name, value, cseq++));
    }
    // Moves the notifier's clock forward and then the phone's.
    void skip(int ms) {
        notifier.skip(ms);
        relay->send_to_application(clock_skip(ms, cseq++));
    }

    std::string diagnostics() {
        return notifier.log() + "--- registrar:\n" + registrar.log() + "--- phone log:\n" + phone_log_text(*relay) +
               "--- tunnels:\n" + tunnel_traffic(*relay);
    }

    // Settings records added to those of the registered phone, set before
    // SetUp.
    std::vector<std::string> extra_settings;
    slow_registrar registrar;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    lapsing_notifier notifier;
    int cseq = 9600;
};

}  // namespace system_test

#endif
