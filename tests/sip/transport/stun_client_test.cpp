// The STUN client of the SIP agent on a stopped clock: requests are read from
// the SIP, SIPM and STUNRTP tunnels of the daemon socket, answers are fed
// back as the daemon hands them over.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transport_fixture.h"
#include "support/random_refusal.h"
#include "sip/transport/stun_message.h"

using namespace transport_test;
using test_support::log_lines_with;

namespace {

using attribute = std::pair<int, std::string>;

std::string u16(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// A Binding Response with the given attributes, written byte by byte.
std::string response(const std::string& id, const std::vector<attribute>& attributes) {
    std::string values;
    for (const attribute& a : attributes) values += u16(a.first) + u16(static_cast<int>(a.second.size())) + a.second;
    return u16(0x0101) + u16(static_cast<int>(values.size())) + id + values;
}

std::string address(const char* host, int port) { return to_std(stun_encode_address(str(host), port)); }

// An address attribute value written by hand (a port the encoder would not
// take, or a family other than IPv4).
std::string raw_address(int family, int port, int a, int b, int c, int d) {
    return std::string{0, static_cast<char>(family)} + u16(port) +
           std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

struct request_seen {
    std::string remote;
    std::string id;
    int change = -1;  // CHANGE-REQUEST flags; -1 when absent
    std::string response_address;
};

request_seen read_request(const std::string& remote, const std::string& bytes) {
    const stun_message m(to_str(bytes));
    request_seen r;
    r.remote = remote;
    r.id = to_std(m.transaction_id);
    const str change = m.attribute(stun_message::change_request);
    if (!change.is_empty()) r.change = static_cast<int>(stun_get_u32(change));
    r.response_address = to_std(m.attribute(stun_message::response_address));
    EXPECT_EQ(m.type, stun_message::binding_request);
    return r;
}

class StunClient : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        if (HasFatalFailure()) return;
        the_phone->settings.enable_notify(true);
        set_log_level(9);  // the replay applied the phone's own level
        take();
        questions.clear();  // the time server's, asked by the replay
        clear();
    }

    void clear() {
        sip_sent.clear();
        others.clear();
        log_buffer_clear();
    }

    // Starts detection against `server` as a change of nat_detection does.
    void start_detection(const char* server = "192.0.2.1:3478") {
        agent().stun_server = str(server);
        set(setting_id::nat_detection, "stunclient");
        advance(1000);
    }

    // The STUN requests sent through the SIP tunnel since the last clear.
    std::vector<request_seen> sip_requests() {
        take();
        std::vector<request_seen> out;
        for (const datagram& d : sip_sent) out.push_back(read_request(d.remote, d.text));
        return out;
    }

    // The requests of the named tunnel, and whether other LPCP messages were
    // written with the given first line.
    std::vector<request_seen> tunnel_requests(const std::string& name) {
        take();
        std::vector<request_seen> out;
        for (const lpcp_message& m : others)
            if (m.line() == "TUNNEL UDP PDU LPCP/1.1" && m.header("Name") == name)
                out.push_back(read_request(m.header("Remote"), m.body));
        return out;
    }
    int lines(const std::string& first_line, const std::string& name) {
        take();
        int n = 0;
        for (const lpcp_message& m : others)
            if (m.line() == first_line && m.header("Name") == name) n++;
        return n;
    }

    void deliver(const std::string& tunnel, const std::string& bytes, const std::string& from = "192.0.2.1:3478") {
        feed(dns_test::tunnel_datagram(tunnel, from, bytes, cseq++));
        take();
    }

    // The id of the first detection request with the given CHANGE-REQUEST.
    std::string id_of(int change) {
        for (const request_seen& r : sip_requests())
            if (r.change == change) return r.id;
        ADD_FAILURE() << "no request with CHANGE-REQUEST " << change;
        return std::string();
    }

    std::string setting(int id) { return to_std(the_phone->settings.get(id)); }
    int reregisters() { return log_lines_with("sip::command: REREGISTER"); }

    // Brings the client into STUN mode behind a full cone NAT at
    // 203.0.113.5:40000 and forgets the SIP datagrams and log lines so far
    // (the other LPCP messages, such as the measurement request, stay).
    void full_cone() {
        set(setting_id::nat_detection, "off");
        clear();
        start_detection();
        const std::string first = id_of(0);
        const std::string second = id_of(4);
        deliver("SIP", response(first, {{1, address("203.0.113.5", 40000)}, {5, address("192.0.2.2", 3479)}}));
        deliver("SIP", response(second, {{1, address("203.0.113.5", 40000)}}));
        ASSERT_EQ(agent().nat_mode, 5);
        sip_sent.clear();
        log_buffer_clear();
    }
};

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

namespace {

using dns_test::a_data;
using dns_test::srv_data;

constexpr int wire_a = 1;
constexpr int wire_srv = 33;

class StunServerDiscovery : public StunClient {
protected:
    // Starts detection with no server known; the discovery is asked first.
    void start() {
        agent().stun_server = str();
        log_buffer_clear();
        set(setting_id::nat_detection, "stunclient");
        take();
    }
    std::string first_remote() {
        advance(1000);
        const std::vector<request_seen> r = sip_requests();
        return r.empty() ? std::string() : r[0].remote;
    }
    // Where detection sends its first binding request from now on.
    std::string next_remote() {
        sip_sent.clear();
        return first_remote();
    }
    // Answers every open question of `name` (name "/" type as on the
    // wire) with a server failure, the others (the time server's) with no
    // such name, as long as the resolver asks; the number failed.
    int fail(const std::string& name) {
        int failed = 0;
        for (int answered = 0; !next_question().empty() && answered < 50; answered++) {
            const bool failing = next_question() == name;
            answer({}, failing ? 0x8182 : 0x8183);
            failed += failing ? 1 : 0;
            test_support::advance_timers(0);
        }
        return failed;
    }
    // Moves the clock on by `seconds` in steps of ten, failing every
    // question of `name` asked meanwhile; the number failed.
    int fail_for(const std::string& name, int seconds) {
        int failed = fail(name);
        for (int t = 0; t < seconds; t += 10) {
            advance(10000);
            failed += fail(name);
        }
        return failed;
    }
};

TEST_F(StunServerDiscovery, AConfiguredAddressIsUsedAsItStands) {
    set(setting_id::stun_server, "192.0.2.1");
    start();
    EXPECT_EQ(log_lines_with("Using given STUN server IP 192.0.2.1"), 1);
    EXPECT_EQ(log_lines_with("Found STUN server 192.0.2.1:3478"), 1);
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.1:3478");
    EXPECT_EQ(first_remote(), "192.0.2.1:3478");
    // A later report keeps the first server but starts detection again.
    agent().on_stun_server(str("192.0.2.99:3478"));
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.1:3478");
    EXPECT_TRUE(agent().stun_timer.armed());
}

TEST_F(StunServerDiscovery, AConfiguredNameIsLookedUpAndKeepsItsPort) {
    set(setting_id::stun_server, "stun.example.test:3479");
    start();
    EXPECT_EQ(next_question(), "stun.example.test/1");
    EXPECT_TRUE(agent().stun_server.is_empty());
    answer({{wire_a, a_data(192, 0, 2, 9)}});
    EXPECT_EQ(log_lines_with("Using given STUN server stun.example.test:3479"), 1);
    EXPECT_EQ(first_remote(), "192.0.2.9:3479");
}

TEST_F(StunServerDiscovery, WithoutASettingTheIdentitysDomainNamesTheServer) {
    set_indexed(setting_id::user_host, 1, "example.test:5070");
    start();
    EXPECT_EQ(next_question(), "_stun._udp.example.test/33");
    answer({{wire_srv, srv_data(0, 0, 3480, "stun1.example.test")}});
    EXPECT_EQ(next_question(), "stun1.example.test/1");
    answer({{wire_a, a_data(192, 0, 2, 12)}});
    EXPECT_EQ(log_lines_with("Found STUN server 192.0.2.12:3480"), 2);  // discovery and agent
    EXPECT_EQ(first_remote(), "192.0.2.12:3480");
}

// Each new search (a REGISTER answer that shows a NAT starts one) looks the
// configured name up again: once it leads to another address, detection
// asks the server there rather than the address it had. A search of the
// domain that finds another server keeps the first.
TEST_F(StunServerDiscovery, AConfiguredNameThatMovedIsFollowed) {
    set(setting_id::stun_server, "stun.example.test:3479");
    start();
    int last = 9;
    const auto zone = [&](const std::string& q, int type) -> std::vector<owned_record> {
        if (q == "stun.example.test" && type == wire_a) return {{q, wire_a, 1, a_data(192, 0, 2, last)}};
        return {};
    };
    serve(zone, 10);
    EXPECT_EQ(first_remote(), "192.0.2.9:3479");
    last = 10;
    advance(2000);  // past the address's TTL
    agent().nat_mode = 1;  // detection runs again
    agent().resolve_stun_server(0);
    serve(zone, 10);
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.10:3479");
    EXPECT_EQ(log_lines_with("configured server moved from 192.0.2.9:3479 to 192.0.2.10:3479"), 1);
    EXPECT_EQ(next_remote(), "192.0.2.10:3479");
}

// While detection works, the refresh of the binding checks the configured
// name: the cache answers while its TTL holds, so nothing is asked; once
// the TTL has passed the name is asked again, and when it leads elsewhere
// (its old server silent) the refresh goes on at once at the new address.
// A DNS server that does not answer then keeps the server in use, and sees
// one lookup at a time. An address as the setting is never looked up.
TEST_F(StunServerDiscovery, TheRefreshFollowsAConfiguredNameThatMoved) {
    const std::string name = "stun.example.test";
    set(setting_id::stun_server, "stun.example.test:3479");
    start();
    int last = 9;
    const auto zone = [&](const std::string& q, int type) -> std::vector<owned_record> {
        if (q == name && type == wire_a) return {{q, wire_a, 60, a_data(192, 0, 2, last)}};
        return {};
    };
    const auto asked = [&] {
        take();
        int n = 0;
        for (const question& q : questions) n += q.name == name;
        return n;
    };
    // The refresh's requests, without the lifetime probes.
    const auto refreshes = [&] {
        std::vector<request_seen> out;
        for (const request_seen& r : sip_requests())
            if (r.response_address.empty()) out.push_back(r);
        return out;
    };
    ASSERT_EQ(serve(zone, 10), 1);
    advance(1000);
    const std::string first = id_of(0);
    const std::string second = id_of(4);
    const std::string old_server = "192.0.2.9:3479";
    deliver("SIP", response(first, {{1, address("203.0.113.5", 40000)}, {5, address("192.0.2.2", 3479)}}), old_server);
    deliver("SIP", response(second, {{1, address("203.0.113.5", 40000)}}), old_server);
    ASSERT_EQ(agent().nat_mode, 5);
    questions.clear();

    // Answered refreshes within the TTL: the cache answers the checks.
    for (int i = 0; i < 2; i++) {
        clear();
        advance(15000);
        const std::vector<request_seen> r = refreshes();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].remote, old_server);
        deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}), old_server);
    }
    EXPECT_EQ(asked(), 0);

    // The name moves and its old server falls silent.
    last = 10;
    const std::string new_server = "192.0.2.10:3479";
    clear();
    std::vector<request_seen> to_new;
    int seconds = 0;
    for (; seconds < 120 && to_new.empty(); seconds++) {
        advance(1000);
        serve(zone, 10);
        for (const request_seen& r : refreshes())
            if (r.remote == new_server) to_new.push_back(r);
    }
    ASSERT_FALSE(to_new.empty()) << "the refresh never reached the name's new address";
    EXPECT_EQ(to_std(agent().stun_server), new_server);
    EXPECT_EQ(log_lines_with("configured server moved from 192.0.2.9:3479 to 192.0.2.10:3479"), 1);
    EXPECT_EQ(agent().nat_mode, 5);
    // The new server answers: the refresh goes on there at the lifetime.
    deliver("SIP", response(to_new.back().id, {{1, address("203.0.113.5", 40000)}}), new_server);
    clear();
    advance(15000);
    std::vector<request_seen> r = refreshes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].remote, new_server);
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}), new_server);

    // The DNS server goes silent: ten minutes of refreshes keep the server,
    // and each lookup is one query at a time (ten transmissions over the
    // resolver's 45.5 s), not one per refresh.
    questions.clear();
    std::vector<int> ids;
    for (int t = 0; t < 600; t++) {
        advance(1000);
        take();
        for (const question& q : questions)
            if (q.name == name && std::find(ids.begin(), ids.end(), q.id) == ids.end()) ids.push_back(q.id);
        questions.clear();
        for (const request_seen& q : sip_requests()) {
            EXPECT_EQ(q.remote, new_server);
            deliver("SIP", response(q.id, {{1, address("203.0.113.5", 40000)}}), new_server);
        }
        sip_sent.clear();
    }
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), 600u / 45 + 1);
    EXPECT_EQ(to_std(agent().stun_server), new_server);

    // A configured address: no refresh asks anything.
    set(setting_id::nat_detection, "off");
    set(setting_id::stun_server, "192.0.2.20:3479");
    set(setting_id::nat_detection, "stunclient");
    clear();
    advance(1000);
    const std::string plain = id_of(0);
    deliver("SIP", response(plain, {{1, address("203.0.113.5", 40000)}}), "192.0.2.20:3479");
    advance(6000);  // classified without the change-IP answer
    ASSERT_EQ(agent().nat_mode, 5);
    questions.clear();
    for (int t = 0; t < 200; t++) advance(1000);
    for (const question& q : questions) EXPECT_EQ(q.name, "pool.ntp.org") << "only the time server is asked for";
}

// A server whose every answer aliases the name asked to a new one is asked
// no longer than a chain is followed; the name then does not resolve.
TEST_F(StunServerDiscovery, AChainOfAliasesWithoutEndIsGivenUp) {
    set(setting_id::stun_server, "stun.example.test");
    start();
    int queries = 0;
    for (std::string q = next_question(); q.find("stun.example.test/1") != std::string::npos && queries < 100;
         q = next_question()) {
        queries++;
        answer({{5, dns_test::name_data("x" + q.substr(0, q.find('/')))}});
    }
    EXPECT_LE(queries, dns_resolver::max_cname_hops + 1);
    EXPECT_EQ(log_lines_with("do not end, it does not resolve"), 1);
    EXPECT_TRUE(agent().stun_server.is_empty());
}

// Answers of TTL 0 serve the search that waited for them: the SRV record
// taken leads on to its target's address however short the TTLs are, with
// one question per name. A server that aliases every name to a new one is
// asked a bounded number of times, and an identity without a host asks
// nothing.
TEST_F(StunServerDiscovery, AnswersOfTtlZeroLeadToTheServerWithOneQuestionPerName) {
    using zone = std::function<std::vector<owned_record>(const std::string&, int)>;
    // The SRV set of `owner` names stunN.example.test; its address, and what
    // else the zone holds, come from the row.
    const auto srv = [](const std::string& owner, uint32_t ttl, int n) {
        return owned_record{owner, wire_srv, ttl, srv_data(0, 0, 3480, "stun" + std::to_string(n) + ".example.test")};
    };
    const auto address = [](const std::string& owner, uint32_t ttl) {
        return owned_record{owner, wire_a, ttl, a_data(192, 0, 2, 12)};
    };
    struct row {
        const char* what;
        const char* user_host;
        zone server;
        const char* found;
        int most_questions;
    } rows[] = {
        {"an alias of TTL 0 before the SRV set", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv)
                 return {{q, 5, 0, dns_test::name_data("_stun._udp.real.example.test")},
                         srv("_stun._udp.real.example.test", 300, 1)};
             return {address(q, 300)};
         },
         "192.0.2.12:3480", 2},
        {"an SRV set of TTL 0", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv) return {srv(q, 0, 2)};
             return {address(q, 300)};
         },
         "192.0.2.12:3480", 2},
        {"an SRV set and an address of TTL 0", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv) return {srv(q, 0, 3)};
             return {address(q, 0)};
         },
         "192.0.2.12:3480", 2},
        {"a target that is an alias of TTL 0", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv) return {srv(q, 0, 4)};
             if (q == "stun4.example.test") return {{q, 5, 0, dns_test::name_data("other.example.net")}};
             return {address(q, 0)};
         },
         "192.0.2.12:3480", 3},
        {"every name an alias of a new one", "example.test",
         [](const std::string& q, int) -> std::vector<owned_record> {
             return {{q, 5, 0, dns_test::name_data("x" + q)}};
         },
         "", dns_resolver::max_cname_hops + 1},
        {"no host", "", [](const std::string&, int) { return std::vector<owned_record>{}; }, "", 0},
    };
    for (const row& r : rows) {
        set(setting_id::nat_detection, "off");
        set_indexed(setting_id::user_host, 1, r.user_host);
        log_buffer_clear();
        start();
        const int questions = serve(r.server, 200);
        EXPECT_LE(questions, r.most_questions) << r.what;
        const std::string found = std::string("Found STUN server ") + r.found;
        EXPECT_EQ(log_lines_with(found), *r.found ? 2 : 0) << r.what;  // discovery and agent
    }
}

// Without random bytes the SRV question is not asked: the search ends once.
TEST_F(StunServerDiscovery, ALookupWithoutAQueryIdEndsTheSearchOnce) {
    set_indexed(setting_id::user_host, 1, "example.test");
    ASSERT_TRUE(test_support::without_random([this] { start(); }));
    advance(0);
    EXPECT_EQ(log_lines_with("Could not resolve STUN server for example.test"), 1);
    EXPECT_TRUE(questions.empty());
}

TEST_F(StunServerDiscovery, AnUnknownDomainLeavesTheGivenAddress) {
    set_indexed(setting_id::user_host, 1, "example.test");
    start();
    EXPECT_EQ(next_question(), "_stun._udp.example.test/33");
    answer_none();
    EXPECT_EQ(log_lines_with("Could not resolve STUN server for example.test"), 1);
    EXPECT_TRUE(first_remote().empty());
    EXPECT_EQ(log_lines_with("STUN: No STUN server available. Trying given address now."), 1);
    // An identity host given as an address is the server itself.
    set(setting_id::nat_detection, "off");
    set_indexed(setting_id::user_host, 1, "192.0.2.7:5070");
    start();
    EXPECT_EQ(first_remote(), "192.0.2.7:3478");
}

// Without a configured server, a failed SRV lookup of the identity's domain,
// or one of its target's address, is a failure of the moment: the search
// begins again later, and finds the server once DNS answers.
TEST_F(StunServerDiscovery, ASearchOfTheDomainThatFailedBeginsAgain) {
    for (const bool target_fails : {false, true}) {
        const std::string domain = target_fails ? "two.example.test" : "one.example.test";
        const std::string srv_name = "_stun._udp." + domain + "/33";
        const std::string target = "stun." + domain;
        const std::string failing = target_fails ? target + "/1" : srv_name;
        const std::string gave_up = "Could not resolve STUN server for " + domain;
        set(setting_id::nat_detection, "off");
        set_indexed(setting_id::user_host, 1, domain.c_str());
        clear();
        start();
        if (target_fails) {
            ASSERT_EQ(next_question(), srv_name);
            answer({{wire_srv, srv_data(0, 0, 3480, target)}});
        }
        EXPECT_GE(fail(failing), 1) << failing;
        EXPECT_EQ(log_lines_with(gave_up), 1) << failing;
        EXPECT_TRUE(agent().stun_server.is_empty()) << failing;
        // Asked again after a while, failing again; never in a loop.
        EXPECT_GE(fail_for(failing, 130), 1) << failing;
        EXPECT_EQ(log_lines_with(gave_up), 2) << failing;
        EXPECT_EQ(fail_for(failing, 130), 0) << failing;
        // DNS answers now: the next search finds the server.
        bool asked = false;
        for (int i = 0; i < 100 && !asked; i++) {
            advance(10000);
            for (std::string q = next_question(); !q.empty() && !asked; q = next_question()) {
                asked = q == srv_name || q == target + "/1";
                if (!asked) answer_none();
            }
        }
        ASSERT_TRUE(asked) << failing;
        serve(
            [&](const std::string& q, int type) -> std::vector<owned_record> {
                if (type == wire_srv) return {{q, wire_srv, 300, srv_data(0, 0, 3480, target)}};
                return {{q, wire_a, 300, a_data(192, 0, 2, 12)}};
            },
            10);
        EXPECT_EQ(to_std(agent().stun_server), "192.0.2.12:3480") << failing;
        EXPECT_EQ(next_remote(), "192.0.2.12:3480") << failing;
        agent().stun_server = str();
    }
}

// A target of the SRV set without an address gives way to the next one in
// the order a route tries them; no more are asked about than the set holds.
TEST_F(StunServerDiscovery, ATargetWithoutAnAddressGivesWayToTheNext) {
    struct row {
        const char* domain;
        int dead;   // targets at priority 10 without an address
        bool live;  // a target at priority 20 with one
        const char* found;
        int questions;
    } rows[] = {
        {"one-dead.test", 1, true, "192.0.2.12:3480", 3},
        {"twelve-dead.test", 12, true, "192.0.2.12:3480", 1 + dns_resolver::max_answer_records},
        {"all-dead.test", 12, false, "", 1 + dns_resolver::max_answer_records},
    };
    for (const row& r : rows) {
        const std::string domain = r.domain;
        set(setting_id::nat_detection, "off");
        set_indexed(setting_id::user_host, 1, r.domain);
        clear();
        start();
        const int questions = serve(
            [&](const std::string& q, int type) -> std::vector<owned_record> {
                if (type == wire_srv) {
                    std::vector<owned_record> set;
                    for (int i = 0; i < r.dead; i++)
                        set.push_back({q, wire_srv, 300, srv_data(10, 0, 3480, "dead" + std::to_string(i) + "." + domain)});
                    if (r.live) set.push_back({q, wire_srv, 300, srv_data(20, 0, 3480, "live." + domain)});
                    return set;
                }
                if (q == "live." + domain) return {{q, wire_a, 300, a_data(192, 0, 2, 12)}};
                return {};
            },
            100);
        EXPECT_EQ(questions, r.questions) << r.domain;
        EXPECT_EQ(to_std(agent().stun_server), r.found) << r.domain;
        EXPECT_EQ(log_lines_with("Could not resolve STUN server for " + domain), *r.found ? 0 : 1) << r.domain;
        agent().stun_server = str();
    }
}

// A changed stun_server setting is looked for at once, whatever server was
// found before and whatever retry was due; a server a registrar names does
// not stand in for a configured one; without STUN nothing is asked again.
TEST_F(StunServerDiscovery, AChangedSettingIsLookedForAtOnce) {
    const std::string name = "stun.example.test/1";
    set(setting_id::stun_server, "stun.example.test");
    start();
    EXPECT_GE(fail_for(name, 60 + 120 + 240), 3);  // a retry is due in 480 s
    EXPECT_TRUE(agent().stun_server.is_empty());
    // The registrar names a server while the configured name is retried.
    sip_agent::on_event(&agent(), str("STUN_SERVER2"), str("0"), str("192.0.2.99:3478"), str(), str(), str(), str(),
                        str(), str());
    EXPECT_TRUE(agent().stun_server.is_empty());
    EXPECT_TRUE(next_remote().empty());

    set(setting_id::stun_server, "192.0.2.1");
    EXPECT_EQ(next_remote(), "192.0.2.1:3478");
    set(setting_id::stun_server, "192.0.2.2:3479");
    EXPECT_EQ(next_remote(), "192.0.2.2:3479");

    // A name again: asked at once, failing, then STUN turned off.
    set(setting_id::stun_server, "stun.example.test");
    EXPECT_GE(fail(name), 1);
    EXPECT_TRUE(agent().stun_server.is_empty());
    set(setting_id::nat_detection, "off");
    EXPECT_EQ(fail_for(name, 3600), 0);

    // Without a configured server, the registrar's is taken.
    set(setting_id::stun_server, "");
    sip_agent::on_event(&agent(), str("STUN_SERVER2"), str("0"), str("192.0.2.99:3478"), str(), str(), str(), str(),
                        str(), str());
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.99:3478");
}

}  // namespace
