// The STUN client of the SIP agent on a stopped clock: requests are read from
// the SIP, SIPM and STUNRTP tunnels of the daemon socket, answers are fed
// back as the daemon hands them over.
#include "stun_client_fixture.h"

using namespace stun_test;

namespace {

TEST_F(StunClient, DetectionSendsThePlainAndTheChangeIpRequestFromTheSipPort) {
    start_detection("192.0.2.1");  // no port: 3478
    const std::vector<request_seen> r = sip_requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].remote, "192.0.2.1:3478");
    EXPECT_EQ(r[0].change, 0);
    EXPECT_EQ(r[1].change, 4);
    EXPECT_EQ(r[0].id.size(), 16u);
    EXPECT_NE(r[0].id, r[1].id);
    EXPECT_EQ(agent().nat_mode, 1);
    // The retries repeat the ids; only the tests still unanswered go out.
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}));
    clear();
    advance(100);
    const std::vector<request_seen> again = sip_requests();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, r[1].id);
    EXPECT_EQ(again[0].change, 4);
}

// A request whose transaction id could not be drawn does not go out empty:
// the try sends nothing, and the next one draws its id again.
TEST_F(StunClient, WithoutRandomBytesNoRequestGoesOutAndTheNextTryDrawsItsId) {
    ASSERT_TRUE(test_support::without_random([this] { start_detection(); }));
    EXPECT_TRUE(sip_requests().empty());
    EXPECT_GE(log_lines_with("STUN: no random transaction id, request not sent"), 2);
    clear();
    advance(100);
    const std::vector<request_seen> r = sip_requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id.size(), 16u);
    EXPECT_EQ(r[1].id.size(), 16u);
    EXPECT_NE(r[0].id, r[1].id);
}

TEST_F(StunClient, TheServerPortIsTheDefaultWhenZeroAndRefusedOutOfRange) {
    start_detection("192.0.2.1:0");
    ASSERT_FALSE(sip_requests().empty());
    EXPECT_EQ(sip_requests()[0].remote, "192.0.2.1:3478");

    clear();
    the_phone->settings.set(setting_id::ip_adr2, str("198.51.100.1"), true);
    set(setting_id::nat_detection, "off");
    agent().stun_server = str("192.0.2.1:70000");
    set(setting_id::nat_detection, "stunclient");
    advance(1000);
    EXPECT_TRUE(sip_requests().empty());
    EXPECT_EQ(log_lines_with("STUN: No STUN server available. Trying given address now."), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "");  // the given address again
    EXPECT_GE(reregisters(), 1);
}

// What each kind of network answers to the two requests, and what the phone
// concludes. The server's alternate address answers the change-IP request
// only where the NAT lets unrelated hosts in.
struct nat_case {
    const char* network;
    bool answer_first;
    const char* mapped_host;
    int mapped_port;
    bool changed_address;
    bool answer_second;
    int use_mapped;
    int mode;
    const char* log;
    const char* ip_adr2;
    const char* sip_port2;
};

TEST_F(StunClient, ClassificationOfTheNetworkBehindThePhone) {
    const nat_case cases[] = {
        {"open internet", true, "10.0.0.2", 5060, true, true, 0, 4,
         "Automatic NAT detection: Using given IP address.", "", ""},
        {"full cone", true, "203.0.113.5", 40000, true, true, 0, 5,
         "Automatic NAT detection: Found full cone NAT (203.0.113.5:40000)", "203.0.113.5", "40000"},
        {"restricted cone", true, "203.0.113.5", 40000, true, false, 0, 4,
         "Automatic NAT detection: Symmetrical NAT, using given IP address.", "", ""},
        {"port restricted cone", true, "203.0.113.5", 40000, true, false, 0, 4,
         "Automatic NAT detection: Symmetrical NAT, using given IP address.", "", ""},
        {"symmetric, mapped address asked for", true, "203.0.113.5", 40001, true, false, 1, 4,
         "Automatic NAT detection: Symmetrical NAT, using given IP address.", "203.0.113.5", "40001"},
        {"server without a second address", true, "203.0.113.5", 40000, false, false, 0, 5,
         "Automatic NAT detection: Found NAT (203.0.113.5:40000)", "203.0.113.5", "40000"},
        {"blocked", false, "", 0, false, false, 0, 4, "Automatic NAT detection: Using given IP address.", "", ""},
    };
    for (const nat_case& c : cases) {
        SCOPED_TRACE(c.network);
        set(setting_id::nat_detection, "off");
        set(setting_id::use_mapped, c.use_mapped ? "true" : "false");
        the_phone->settings.set(setting_id::ip_adr2, str("198.51.100.1"), true);
        the_phone->settings.set(setting_id::sip_port2, str("1"), true);
        agent().mapped_address = str();
        agent().mapped_port = 0;
        clear();
        start_detection();
        const std::string first = id_of(0);
        const std::string second = id_of(4);
        std::vector<attribute> attributes = {{1, address(c.mapped_host, c.mapped_port)}};
        if (c.changed_address) attributes.push_back({5, address("192.0.2.2", 3479)});
        if (c.answer_first) deliver("SIP", response(first, attributes));
        if (c.answer_second) deliver("SIP", response(second, {{1, address(c.mapped_host, c.mapped_port)}}));
        if (!c.answer_first || !c.answer_second) {
            // Ten more passes 100 to 1000 ms apart, then the conclusion.
            EXPECT_EQ(agent().nat_mode, 1);
            advance(5400);
            EXPECT_EQ(agent().nat_mode, 1);
            advance(100);
        }
        EXPECT_EQ(agent().nat_mode, c.mode);
        EXPECT_EQ(log_lines_with(c.log), 1);
        EXPECT_EQ(setting(setting_id::ip_adr2), c.ip_adr2);
        EXPECT_EQ(setting(setting_id::sip_port2), c.sip_port2);
        EXPECT_GE(reregisters(), 1);
        // Only STUN mode keeps the binding alive.
        EXPECT_EQ(agent().stun_timer.armed(), c.mode == 5);
    }
}

TEST_F(StunClient, TheRefreshFollowsTheBindingLifetimeAndGivesUpAfterFiveRetries) {
    full_cone();
    const std::string first = to_std(agent().stun_first_id);
    // Requests at 15 s, then 1, 2, 3, 4 and 5 s apart; each second checked.
    std::vector<int> at;
    for (int second = 1; second <= 40; second++) {
        advance(1000);
        const std::vector<request_seen> r = sip_requests();
        for (const request_seen& q : r) {
            EXPECT_EQ(q.id, first);
            EXPECT_EQ(q.change, 0);
            at.push_back(second);
        }
        sip_sent.clear();
        if (second == 29) {
            EXPECT_EQ(agent().nat_mode, 5);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{15, 16, 18, 21, 25, 30}));
    EXPECT_EQ(log_lines_with("No response to STUN refresh request"), 1);
}

TEST_F(StunClient, AnsweredRefreshesComeAtTheLifetimeAndANewPortIsPublished) {
    full_cone();
    advance(15000);
    std::vector<request_seen> r = sip_requests();
    ASSERT_EQ(r.size(), 1u);
    // The same address and port: nothing is published again.
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}));
    EXPECT_EQ(reregisters(), 0);
    clear();
    advance(14999);
    EXPECT_TRUE(sip_requests().empty());
    advance(1);
    r = sip_requests();
    ASSERT_EQ(r.size(), 1u);
    // The NAT moved the binding to another port.
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40002)}}));
    EXPECT_EQ(log_lines_with("Port binding has changed!"), 1);
    EXPECT_EQ(log_lines_with("Identity has changed to 203.0.113.5:40002"), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "203.0.113.5");
    EXPECT_EQ(setting(setting_id::sip_port2), "40002");
    EXPECT_GE(reregisters(), 1);
    // An answer with a stale id changes nothing.
    clear();
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.9", 40004)}}));
    EXPECT_EQ(setting(setting_id::sip_port2), "40002");
    EXPECT_EQ(reregisters(), 0);
}

TEST_F(StunClient, PublishingBothSettingsAsksForOneReregistration) {
    agent().set_public_address(str("203.0.113.5"), str("40000"));
    EXPECT_EQ(reregisters(), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "203.0.113.5");
    EXPECT_EQ(setting(setting_id::sip_port2), "40000");
    clear();
    agent().set_public_address(str("203.0.113.5"), str("40000"));
    EXPECT_EQ(reregisters(), 0);
}

TEST_F(StunClient, UnusableMappedAddressesAreNotPublished) {
    const std::string values[] = {
        raw_address(1, 0, 203, 0, 113, 5),      // port 0
        raw_address(1, 40000, 0, 0, 0, 0),      // unspecified
        raw_address(1, 40000, 255, 255, 255, 255),
        raw_address(2, 40000, 203, 0, 113, 5),  // not IPv4
        std::string("\x00\x01\x9c", 3),         // cut short
    };
    for (const std::string& value : values) {
        set(setting_id::nat_detection, "off");
        agent().mapped_address = str();
        agent().mapped_port = 0;
        clear();
        start_detection();
        const std::string first = id_of(0);
        const std::string second = id_of(4);
        deliver("SIP", response(first, {{1, value}, {5, address("192.0.2.2", 3479)}}));
        deliver("SIP", response(second, {{1, value}}));
        EXPECT_EQ(agent().nat_mode, 4);
        EXPECT_EQ(setting(setting_id::ip_adr2), "");
        EXPECT_EQ(log_lines_with("Automatic NAT detection: Using given IP address."), 1);
    }
    // In STUN mode a refresh answer with an unusable address keeps the one
    // published.
    full_cone();
    advance(15000);
    const std::vector<request_seen> r = sip_requests();
    ASSERT_EQ(r.size(), 1u);
    deliver("SIP", response(r[0].id, {{1, raw_address(1, 0, 203, 0, 113, 7)}}));
    EXPECT_EQ(setting(setting_id::ip_adr2), "203.0.113.5");
    EXPECT_EQ(setting(setting_id::sip_port2), "40000");
    EXPECT_EQ(reregisters(), 0);
}

TEST_F(StunClient, TunnelDataReachesTheClientOnlyWhenItIsAStunAnswer) {
    start_detection();
    const std::string first = id_of(0);
    // 0x01 0x03 is no answer the client takes: it goes to the SIP intake.
    std::string other = response(first, {{1, address("203.0.113.5", 40000)}});
    other[1] = 0x03;
    deliver("SIP", other);
    deliver("SIP", "");
    EXPECT_EQ(agent().stun_first_answered, 0);
    deliver("SIP", response(first, {{1, address("203.0.113.5", 40000)}}));
    EXPECT_EQ(agent().stun_first_answered, 1);
    EXPECT_EQ(log_lines_with("STUN: Found mapped addr 203.0.113.5:40000"), 1);
}

TEST_F(StunClient, TheBindingLifetimeGrowsWhileProbesComeThrough) {
    full_cone();
    // The measurement began with a request from the second port.
    std::vector<request_seen> m = tunnel_requests("SIPM");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].remote, "192.0.2.1:3478");
    deliver("SIPM", response(m[0].id, {{1, address("203.0.113.5", 40010)}}));
    // The probe goes out 26 s after the start, from the SIP port, answered
    // to the second port's binding; the refresh at 15 s is answered.
    advance(15000);
    std::vector<request_seen> r = sip_requests();
    ASSERT_EQ(r.size(), 1u);
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}));
    clear();
    advance(10999);
    EXPECT_TRUE(sip_requests().empty());
    advance(1);
    r = sip_requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].response_address, address("203.0.113.5", 40010));
    deliver("SIPM", response(r[0].id, {}));
    EXPECT_EQ(agent().binding_lifetime, 16);
    EXPECT_EQ(log_lines_with("STUN: increase binding time to 16 seconds"), 1);
    EXPECT_EQ(tunnel_requests("SIPM").size(), 1u);  // the next measurement
    // A repeated probe answer does not stretch the lifetime twice.
    deliver("SIPM", response(r[0].id, {}));
    EXPECT_EQ(agent().binding_lifetime, 16);
}

TEST_F(StunClient, AProbeWithoutTheSecondPortsAddressIsNotSent) {
    full_cone();
    advance(26000);
    for (const request_seen& q : sip_requests()) EXPECT_TRUE(q.response_address.empty());
    EXPECT_EQ(log_lines_with("STUN: Identity for second port is missing"), 1);
    EXPECT_EQ(agent().binding_lifetime, 15);
}

// RTP allocation in STUN mode: the command waits for the public port.
struct rtp_case {
    const char* what;
    std::vector<attribute> answer;
    int public_port;
};

TEST_F(StunClient, RtpAllocationGivesTheCommandItsPublicPort) {
    const rtp_case cases[] = {
        {"mapped address", {{1, address("203.0.113.5", 41000)}}, 41000},
        {"no mapped address", {}, 0},
        {"mapped port 0", {{1, raw_address(1, 0, 203, 0, 113, 5)}}, 0},
    };
    int local = 10000;
    for (const rtp_case& c : cases) {
        SCOPED_TRACE(c.what);
        full_cone();
        local += 2;
        agent().allocate_rtp(str("DIAL"), str("call-7"), str("sip:bob@example.test"), str(), str(), str(), str(),
                             str());
        EXPECT_EQ(lines("TUNNEL UDP SETUP LPCP/1.1", "STUNRTP"), 1);
        EXPECT_EQ(log_lines_with("sip::command: DIAL"), 0);
        advance(0);
        const std::vector<request_seen> r = tunnel_requests("STUNRTP");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].remote, "192.0.2.1:3478");
        deliver("STUNRTP", response(r[0].id, c.answer));
        EXPECT_EQ(lines("TUNNEL UDP CLOSE LPCP/1.1", "STUNRTP"), 1);
        EXPECT_EQ(log_lines_with("sip::command: DIAL call-7"), 1);
        ASSERT_FALSE(agent().rtp_mappings.empty());
        EXPECT_EQ(agent().rtp_mappings.back().call_id, "call-7");
        EXPECT_EQ(agent().rtp_mappings.back().local_rtp_port, local);
        EXPECT_EQ(agent().rtp_mappings.back().public_rtp_port, c.public_port);
        // The answer came once: a repetition and the retry timer do nothing.
        clear();
        deliver("STUNRTP", response(r[0].id, c.answer));
        advance(6000);
        EXPECT_TRUE(tunnel_requests("STUNRTP").empty());
        EXPECT_EQ(log_lines_with("sip::command: DIAL"), 0);
    }
}

TEST_F(StunClient, AnUnansweredRtpAllocationGoesOnWithoutAPublicPort) {
    full_cone();
    agent().allocate_rtp(str("DIAL"), str("call-8"), str("sip:bob@example.test"), str(), str(), str(), str(), str());
    advance(5499);
    EXPECT_EQ(tunnel_requests("STUNRTP").size(), 10u);
    EXPECT_EQ(log_lines_with("sip::command: DIAL"), 0);
    advance(1);
    EXPECT_EQ(tunnel_requests("STUNRTP").size(), 11u);
    EXPECT_EQ(log_lines_with("No response to STUN/TURN port RTP allocate request"), 1);
    EXPECT_EQ(log_lines_with("sip::command: DIAL call-8"), 1);
    EXPECT_EQ(agent().rtp_mappings.back().public_rtp_port, 0);
}

TEST_F(StunClient, WaitingCommandsTakeTheirTurnAndAreNeverLost) {
    full_cone();
    // A second allocation while the first waits for STUN waits behind it.
    agent().allocate_rtp(str("DIAL"), str("call-1"), str("sip:a@example.test"), str(), str(), str(), str(), str());
    agent().allocate_rtp(str("DIAL"), str("call-2"), str("sip:b@example.test"), str(), str(), str(), str(), str());
    EXPECT_EQ(log_lines_with("sip::command: DIAL"), 0);
    EXPECT_EQ(lines("TUNNEL UDP SETUP LPCP/1.1", "STUNRTP"), 1);
    advance(0);
    std::vector<request_seen> r = tunnel_requests("STUNRTP");
    ASSERT_EQ(r.size(), 1u);
    // The first is answered: it goes on with its public port, and the
    // second asks STUN for its own port in its turn.
    deliver("STUNRTP", response(r[0].id, {{1, address("203.0.113.5", 41000)}}));
    EXPECT_EQ(log_lines_with("sip::command: DIAL call-1"), 1);
    EXPECT_EQ(log_lines_with("sip::command: DIAL call-2"), 0);
    ASSERT_EQ(agent().rtp_mappings.size(), 1);
    EXPECT_EQ(agent().rtp_mappings.front().local_rtp_port, 10002);
    EXPECT_EQ(agent().rtp_mappings.front().public_rtp_port, 41000);
    EXPECT_EQ(lines("TUNNEL UDP SETUP LPCP/1.1", "STUNRTP"), 2);
    EXPECT_EQ(agent().deferred_command[1], "call-2");
    // Two more wait behind it; then STUN is given up before the answer:
    // all three go on with their own ports and no public port.
    agent().allocate_rtp(str("DIAL"), str("call-3"), str("sip:c@example.test"), str(), str(), str(), str(), str());
    agent().allocate_rtp(str("DIAL"), str("call-4"), str("sip:d@example.test"), str(), str(), str(), str(), str());
    agent().nat_mode = 4;
    advance(100);
    for (const char* call : {"call-2", "call-3", "call-4"}) EXPECT_EQ(log_lines_with(std::string("sip::command: DIAL ") + call), 1) << call;
    ASSERT_EQ(agent().rtp_mappings.size(), 4);
    int expected_port = 10004;
    bool first = true;
    for (const rtp_port_mapping& m : agent().rtp_mappings) {
        if (first) {
            first = false;
            continue;
        }
        EXPECT_EQ(m.local_rtp_port, expected_port);
        EXPECT_EQ(m.public_rtp_port, 0);
        expected_port += 2;
    }
    EXPECT_TRUE(agent().waiting_allocations.empty());
    EXPECT_TRUE(agent().deferred_command[0].is_empty());
    // The queue is bounded: what does not fit is dropped with a log line.
    agent().nat_mode = 5;
    for (int i = 0; i < 40; i++)
        agent().allocate_rtp(str("DIAL"), str(i, 0), str("sip:c@example.test"), str(), str(), str(), str(), str());
    EXPECT_EQ(agent().waiting_allocations.size(), sip_agent::max_waiting_allocations);
    EXPECT_EQ(log_lines_with("Allocate RTP: too many commands waiting"), 40 - 1 - sip_agent::max_waiting_allocations);
}

}  // namespace
