// The DHCP client's packets: the request frame it builds, which replies it
// takes (ours, and in each state only the answers of the server chosen),
// what it reads from their options (within their lengths and the packet) and
// when it stores them, the names of the SIP server option, and the renewal
// delay.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/timeout.h"
#include "lid/core/dhcp_client.h"
#include "lid/core/interface_setup.h"
#include "support/loopback.h"
#include "support/random_refusal.h"

namespace flash_test {
namespace {

const unsigned char our_mac[6] = {0x02, 0x5A, 0xC3, 0x00, 0x00, 0x07};
const unsigned char our_xid[4] = {0x11, 0x22, 0x33, 0x44};
const char* const our_server = "192.168.88.1";

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

std::string option(int code, const std::string& data) {
    return static_cast<char>(code) + std::string(1, static_cast<char>(data.size())) + data;
}

// The four bytes of a dotted address.
std::string address_bytes(const std::string& dotted) {
    std::string out;
    size_t at = 0;
    for (int i = 0; i < 4; i++) {
        const size_t dot = dotted.find('.', at);
        out += static_cast<char>(std::stoi(dotted.substr(at, dot - at)));
        at = dot + 1;
    }
    return out;
}

// A reply as the server sends it: the DHCP message (a frame when `frame`,
// with the Ethernet, IP and UDP headers before it, sent from `source`), our
// xid and hardware address unless changed, yiaddr, and the options given.
struct reply {
    std::string options;
    std::string source = our_server;
    std::string yiaddr = bytes({192, 168, 88, 57});
    std::string xid = std::string(reinterpret_cast<const char*>(our_xid), 4);
    std::string chaddr = std::string(reinterpret_cast<const char*>(our_mac), 6);
    int op = 2;
    bool cookie = true;

    std::string message() const {
        std::string m(240, '\0');
        m[0] = static_cast<char>(op);
        m[1] = 1;
        m[2] = 6;
        m.replace(4, 4, xid);
        m.replace(16, 4, yiaddr);
        m.replace(28, 6, chaddr);
        if (cookie) m.replace(236, 4, bytes({99, 130, 83, 99}));
        return m + options + bytes({255});
    }
    std::string frame(const std::string& destination = std::string(reinterpret_cast<const char*>(our_mac), 6)) const {
        std::string f = destination + bytes({0x02, 0, 0, 0, 0, 1, 0x08, 0x00});
        f += std::string(20, '\0');
        f.replace(26, 4, address_bytes(source));
        f += std::string(8, '\0');
        return f + message();
    }
};

str as_str(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

class DhcpClient : public FlashFixture {
protected:
    void SetUp() override {
        FlashFixture::SetUp();
        memcpy(mac, our_mac, 6);
        memcpy(dhcp_xid, our_xid, 4);
        dhcp_xid_drawn = true;
        dhcp_state = 1;
        dhcp_tries = 0;
        for (str* s : {&dhcp_offered_address, &dhcp_server_id, &dhcp_netmask, &dhcp_gateway, &dhcp_dns1, &dhcp_dns2,
                       &dhcp_ntp_server, &dhcp_host_name, &dhcp_domain, &dhcp_sip_servers})
            *s = str();
        dhcp_update_server.reset();
        dhcp_update_filename.reset();
        clock_stop(1009152000, 0);
    }
    void TearDown() override {
        dhcp_retransmit_timer.clear();
        dhcp_renew_timer.clear();
        dhcp_expiry_timer.clear();
        dhcp_search_timer.clear();
        dhcp_unanswered_searches = 0;
        dhcp_port.close();
        dhcp_state = 0;
        dhcp_lease_work_ended = false;
        dhcp_lease_address = str();
        dhcp_lease_end_ms = 0;
        clock_run();
        FlashFixture::TearDown();
    }

    // Bound, with a renewal sent to the lease's server under our xid.
    static void renewing() {
        dhcp_state = 2;
        dhcp_server_id = str(our_server);
        dhcp_tries = 1;
        memcpy(dhcp_xid, our_xid, 4);
    }

    // Milliseconds to the first armed timer; -1 when none is armed.
    static long long next_timer_ms() {
        if (timeout::empty()) return -1;
        timeval wait;
        timeout::delay(wait);
        return static_cast<long long>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
    }
};

// The IPv4 header checksum over the 20 bytes; 0 when it holds.
unsigned header_sum(const std::string& frame) {
    unsigned sum = 0;
    for (int i = 14; i < 34; i += 2)
        sum += (static_cast<unsigned char>(frame[i]) << 8) | static_cast<unsigned char>(frame[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (~sum) & 0xFFFF;
}

TEST_F(DhcpClient, TheRequestFrameCarriesWhatIsKnownAndCutsALongName) {
    dhcp_state = 0;
    const std::string discover = text(build_dhcp_packet(1, false));
    ASSERT_EQ(discover.size(), 342u);
    EXPECT_EQ(discover.substr(0, 6), std::string(6, '\xFF'));
    EXPECT_EQ(discover.substr(6, 6), std::string(reinterpret_cast<const char*>(our_mac), 6));
    EXPECT_EQ(header_sum(discover), 0u) << "the fixed IP header checksum";
    EXPECT_EQ(discover.substr(46, 4), std::string(reinterpret_cast<const char*>(our_xid), 4));
    EXPECT_EQ(discover.substr(70, 6), std::string(reinterpret_cast<const char*>(our_mac), 6));
    EXPECT_EQ(discover.substr(278, 4), bytes({99, 130, 83, 99}));
    EXPECT_EQ(discover.substr(282, 23),
              bytes({53, 1, 1, 61, 7, 1, 0x02, 0x5A, 0xC3, 0, 0, 7, 55, 9, 1, 3, 6, 12, 15, 42, 66, 67, 120}));
    EXPECT_EQ(discover[305], '\xFF') << "nothing known yet: the end option";

    // A name longer than the frame's room is cut; line ends never go out.
    StoreSetting(str("phone_name"), str("desk\r\nseven-with-a-very-long-name-indeed"), str("RW"));
    dhcp_server_id = str("192.168.88.1");
    dhcp_offered_address = str("192.168.88.57");
    dhcp_state = 2;
    const std::string renewal = text(build_dhcp_packet(3, true));
    ASSERT_EQ(renewal.size(), 342u);
    EXPECT_NE(renewal.substr(46, 4), std::string(reinterpret_cast<const char*>(our_xid), 4)) << "a new xid";
    // A new xid does not follow the C library's generator, whose seed a
    // forger could find.
    std::srand(7);
    const std::string one = text(build_dhcp_packet(1, true)).substr(46, 4);
    std::srand(7);
    EXPECT_NE(text(build_dhcp_packet(1, true)).substr(46, 4), one);
    EXPECT_EQ(renewal.substr(54, 4), bytes({192, 168, 88, 57})) << "ciaddr while bound";
    EXPECT_EQ(renewal.substr(305, 12), bytes({54, 4, 192, 168, 88, 1, 50, 4, 192, 168, 88, 57}));
    EXPECT_EQ(renewal.substr(317, 24), bytes({12, 22}) + "deskseven-with-a-very-");
    EXPECT_EQ(renewal[341], '\xFF');
}

// Lines of the log ring that hold the text.
int log_lines_with(const std::string& part) {
    int n = 0;
    for (int i = 0;; i++) {
        const std::string line = text(log_buffer_line(i));
        if (line.empty()) return n;
        if (line.find(part) != std::string::npos) n++;
    }
}

// Without random bytes no request goes out under the previous transaction id
// (zeros at start), which anyone could answer: the tick passes with a log
// line, and the next one, the kernel giving bytes again, sends the request
// under a new id.
TEST_F(DhcpClient, WithoutRandomBytesNoRequestGoesOutUnderAnOldId) {
    for (const int state : {0, 2}) {
        dhcp_state = state;
        memset(dhcp_xid, 0, 4);
        const bool refused = test_support::without_random([state] {
            EXPECT_TRUE(build_dhcp_packet(state == 0 ? 1 : 3, true).is_empty()) << state;
        });
        ASSERT_TRUE(refused) << "no way to refuse random bytes";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(dhcp_xid), 4), std::string(4, '\0')) << state;
    }

    // A renewal, as the server's acknowledgement sets it up, to a server on
    // this host.
    int server_port = 0;
    const int server = test_support::loopback_socket(SOCK_DGRAM, server_port);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(dhcp_port.set_port(0));
    renewing();
    dhcp_tries = 0;
    log_buffer_clear();
    const int level = log_level();
    set_log_level(9);
    const auto received = [server] {
        char buffer[1500];
        const ssize_t n = recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    ASSERT_TRUE(test_support::without_random([&] {
        set_dhcp_lease_time(120);
        ASSERT_TRUE(dhcp_port.set_destination(server_port, str("127.0.0.1")));
        dhcp_renew_timer.clear();
        dhcp_retransmit_callback();  // the renewal's time
    }));
    set_log_level(level);
    usleep(20000);
    EXPECT_EQ(received(), "") << "sent under the old id";
    EXPECT_EQ(log_lines_with("DHCP: request not sent, tried again in 4000 ms"), 1);
    EXPECT_EQ(dhcp_tries, 1) << "the tick counts";
    EXPECT_EQ(next_timer_ms(), dhcp_retransmit_ms);

    dhcp_retransmit_timer.clear();
    dhcp_retransmit_callback();  // the next tick
    std::string renewal;
    for (int i = 0; i < 100 && renewal.empty(); i++, usleep(10000)) renewal = received();
    ASSERT_EQ(renewal.size(), 300u);
    EXPECT_EQ(renewal.substr(4, 4), std::string(reinterpret_cast<const char*>(dhcp_xid), 4));
    EXPECT_NE(renewal.substr(4, 4), std::string(reinterpret_cast<const char*>(our_xid), 4)) << "a new id";
    close(server);
}

// After a draw the kernel refused, the id left over (the zeros at start, or
// the last exchange's, which the LAN saw broadcast) is no one's: an offer or
// a server's acknowledgement carrying it is not taken, while no request is
// out. The next id drawn is taken again.
TEST_F(DhcpClient, NoReplyIsTakenUnderTheIdLeftByARefusedDraw) {
    reply offer;
    offer.xid = std::string(4, '\0');
    offer.options = option(53, bytes({2})) + option(54, address_bytes(our_server)) + option(66, "tftp.forged.test");
    reply ack;
    ack.options = option(53, bytes({5})) + option(54, address_bytes(our_server)) + option(66, "tftp.forged.test");
    const struct {
        const char* what;
        int state;
        const reply& answer;
        bool frame;
    } rows[] = {{"an offer under the zeros while discovering", 0, offer, true},
                {"the server's acknowledgement under the old id while renewing", 2, ack, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        dhcp_state = r.state;
        dhcp_server_id = str(r.state == 2 ? our_server : "");
        dhcp_tries = 1;
        memcpy(dhcp_xid, r.state == 0 ? "\0\0\0\0" : reinterpret_cast<const char*>(our_xid), 4);
        ASSERT_TRUE(test_support::without_random([&] { EXPECT_TRUE(build_dhcp_packet(r.state == 0 ? 1 : 3, true).is_empty()); }));
        const std::string packet = r.frame ? r.answer.frame() : r.answer.message();
        EXPECT_FALSE(process_dhcp_packet(as_str(packet), r.frame, str(our_server)));
        EXPECT_EQ(dhcp_state, r.state);
        EXPECT_FALSE(dhcp_update_server.has_value());
        EXPECT_EQ(values().count("update_server"), 0u);
    }
    // A drawn id is answered again.
    ASSERT_FALSE(build_dhcp_packet(3, true).is_empty());
    reply answer = ack;
    answer.xid = std::string(reinterpret_cast<const char*>(dhcp_xid), 4);
    EXPECT_TRUE(process_dhcp_packet(as_str(answer.message()), false, str(our_server)));
}

TEST_F(DhcpClient, OnlyRepliesToOurTransactionAndAddressAreTaken) {
    struct row {
        const char* what;
        reply r;
        bool frame;
        std::string destination;
        bool taken;
    };
    reply other_xid;
    other_xid.xid = bytes({9, 9, 9, 9});
    reply other_mac;
    other_mac.chaddr = bytes({2, 0, 0, 0, 0, 9});
    reply request;
    request.op = 1;
    reply no_cookie;
    no_cookie.cookie = false;
    const std::string ours(reinterpret_cast<const char*>(our_mac), 6);
    const row rows[] = {
        {"our reply, to us", reply{}, true, ours, true},
        {"our reply, broadcast", reply{}, true, std::string(6, '\xFF'), true},
        {"our reply, as a datagram", reply{}, false, "", true},
        {"a frame for another host", reply{}, true, bytes({2, 0, 0, 0, 0, 9}), false},
        {"another transaction", other_xid, false, "", false},
        {"another client's address", other_mac, false, "", false},
        {"a request, not a reply", request, false, "", false},
        {"no magic cookie", no_cookie, false, "", false},
    };
    for (const row& r : rows) {
        renewing();  // the answer re-arms (with a new xid), nothing is sent
        const std::string packet = r.frame ? r.r.frame(r.destination) : r.r.message();
        EXPECT_EQ(process_dhcp_packet(as_str(packet), r.frame, str(our_server)), r.taken) << r.what;
        // Every cut of a reply is refused without reading past it.
        for (size_t n : {size_t(0), size_t(41), size_t(100), size_t(239)})
            EXPECT_FALSE(process_dhcp_packet(as_str(r.r.message().substr(0, n)), false)) << r.what << " cut to " << n;
    }
}

TEST_F(DhcpClient, TheAcknowledgementIsStoredAsSettings) {
    reply ack;
    ack.options = option(53, bytes({5})) + option(54, bytes({192, 168, 88, 1})) +
                  option(1, bytes({255, 255, 255, 0})) + option(3, bytes({192, 168, 88, 1})) +
                  option(6, bytes({192, 168, 88, 1, 192, 168, 88, 2})) + option(12, std::string("desk7\0", 6)) +
                  option(15, "lan.test") + option(42, bytes({192, 168, 88, 3})) + option(66, "tftp.lan.test") +
                  option(67, std::string("phone.cfg\0", 10)) + bytes({0, 0}) +
                  option(120, bytes({1, 10, 0, 0, 1, 10, 0, 0, 2})) + option(51, bytes({0, 0, 0x0E, 0x10}));
    ASSERT_TRUE(process_dhcp_packet(as_str(ack.frame()), true));
    EXPECT_EQ(dhcp_state, 2);
    const std::map<std::string, std::string> expected = {
        {"ip_adr", "192.168.88.57"},  {"netmask", "255.255.255.0"},  {"gateway", "192.168.88.1"},
        {"dns_server1", "192.168.88.1"}, {"dns_server2", "192.168.88.2"}, {"phone_name", "desk7"},
        {"dns_domain", "lan.test"},   {"ntp_server", "192.168.88.3"}, {"update_server", "tftp.lan.test"},
        {"update_filename", "phone.cfg"}, {"sip_proxy", "10.0.0.1 10.0.0.2"}, {"route_proxy", "false"},
    };
    const auto stored = values();
    for (const auto& [name, value] : expected) EXPECT_EQ(stored.count(name) ? stored.at(name) : "", value) << name;
    // The lease of an hour is renewed after half an hour.
    EXPECT_EQ(next_timer_ms(), 1800 * 1000);
}

// Which answers count in each state, and what an answer that does not count
// leaves: the provisioning settings, the server of the renewals and the
// retransmission as they were. A forger on the LAN may know the xid (it
// sees the broadcasts, or guesses); it cannot be the server chosen.
TEST_F(DhcpClient, OnlyTheChosenServersAnswersCount) {
    enum phase { discovering, requesting, requesting_unknown_server, renewing_out, bound_quiet, failed };
    struct row {
        const char* what;
        phase state;
        int type;             // option 53; 0: none
        const char* named;    // option 54; "": none
        const char* sender;   // IP source of the frame or datagram
        bool taken;
        const char* update_server;  // the setting afterwards
    };
    const row rows[] = {
        {"the first offer, from anyone", discovering, 2, "192.168.88.9", "192.168.88.9", true, "old.lan.test"},
        {"the chosen server's ACK", requesting, 5, our_server, our_server, true, "http://provisioning/"},
        {"its ACK naming no server", requesting, 5, "", our_server, true, "http://provisioning/"},
        {"a late offer of another server", requesting, 2, "192.168.88.9", "192.168.88.9", false, "old.lan.test"},
        {"a late offer of the chosen server", requesting, 2, our_server, our_server, false, "old.lan.test"},
        {"an ACK naming another server", requesting, 5, "192.168.88.9", our_server, false, "old.lan.test"},
        {"an ACK from another server naming none", requesting, 5, "", "192.168.88.9", false, "old.lan.test"},
        {"an ACK when no server is known", requesting_unknown_server, 5, "", "192.168.88.9", true,
         "http://provisioning/"},
        {"the renewal's ACK", renewing_out, 5, our_server, our_server, true, "http://provisioning/"},
        {"a renewal ACK from another host", renewing_out, 5, our_server, "192.168.88.66", false, "old.lan.test"},
        {"a renewal ACK moving the server", renewing_out, 5, "192.168.88.66", our_server, false, "old.lan.test"},
        {"a renewal ACK sent by and naming another", renewing_out, 5, "192.168.88.66", "192.168.88.66", false,
         "old.lan.test"},
        {"an ACK while no renewal is out", bound_quiet, 5, our_server, our_server, false, "old.lan.test"},
        {"an ACK after the client failed", failed, 5, our_server, our_server, false, "old.lan.test"},
    };
    for (const row& r : rows) {
        StoreSetting(str("update_server"), str("old.lan.test"), str("RW"));
        dhcp_update_server.reset();
        memcpy(dhcp_xid, our_xid, 4);
        dhcp_server_id = str(our_server);
        dhcp_tries = 1;
        dhcp_state = 1;
        bool frame = true;
        switch (r.state) {
            case discovering: dhcp_state = 0; dhcp_server_id = str(); break;
            case requesting: break;
            case requesting_unknown_server: dhcp_server_id = str(); break;
            case renewing_out: renewing(); frame = false; break;
            case bound_quiet: renewing(); dhcp_tries = 0; frame = false; break;
            case failed: dhcp_state = 3; frame = false; break;
        }
        // The retransmission of the request that is out, which only an
        // answer to it stops.
        dhcp_retransmit_timer.callback(dhcp_retransmit_ms, [](void*, void*) {}, nullptr, nullptr);
        const str server_before = dhcp_server_id;
        const int state_before = dhcp_state;

        reply answer;
        answer.source = r.sender;
        if (r.type) answer.options += option(53, bytes({r.type}));
        if (*r.named) answer.options += option(54, address_bytes(r.named));
        answer.options += option(66, "http://provisioning/") + option(51, bytes({0, 0, 0x0E, 0x10}));
        const std::string packet = frame ? answer.frame() : answer.message();
        EXPECT_EQ(process_dhcp_packet(as_str(packet), frame, str(r.sender)), r.taken) << r.what;
        EXPECT_EQ(text(ReadSetting("update_server")), r.update_server) << r.what;
        if (!r.taken) {
            EXPECT_EQ(dhcp_state, state_before) << r.what;
            EXPECT_EQ(text(dhcp_server_id), text(server_before)) << r.what;
            EXPECT_TRUE(dhcp_retransmit_timer.armed()) << r.what << ": the retransmission goes on";
        }
        dhcp_retransmit_timer.clear();
        dhcp_renew_timer.clear();
    }
}

// The provisioning options of the offer are kept for its lease: stored
// with the acknowledgement that follows (which need not repeat them), never
// before, and forgotten when the offer's server refuses the request.
TEST_F(DhcpClient, TheOffersProvisioningIsStoredWithItsLeaseOnly) {
    const auto answer = [](int type, const char* server, const std::string& more) {
        reply r;
        r.source = server;
        r.options = option(53, bytes({type})) + option(54, address_bytes(server)) + more;
        return as_str(r.frame());
    };
    // There is no packet socket here, so each request the client sends
    // fails it (state 3); the test puts it back where the sent request
    // would have left it.
    const auto sent = [](int state) { dhcp_state = state; };
    dhcp_state = 0;
    ASSERT_TRUE(process_dhcp_packet(answer(2, our_server, option(66, "http://offered/") + option(67, "a.cfg")), true));
    sent(1);
    EXPECT_EQ(text(ReadSetting("update_server")), "") << "not stored from the offer";
    ASSERT_TRUE(process_dhcp_packet(answer(5, our_server, ""), true));
    EXPECT_EQ(text(ReadSetting("update_server")), "http://offered/");
    EXPECT_EQ(text(ReadSetting("update_filename")), "a.cfg");

    // An offer whose server then refuses the request: another server's
    // lease does not carry what the refused offer named.
    settings.clear();
    dhcp_state = 0;
    dhcp_server_id = str();
    memcpy(dhcp_xid, our_xid, 4);
    ASSERT_TRUE(process_dhcp_packet(answer(2, "192.168.88.9", option(66, "http://refused/")), true));
    sent(1);
    EXPECT_FALSE(process_dhcp_packet(answer(6, "192.168.88.9", ""), true)) << "the NAK restarts the discovery";
    EXPECT_TRUE(text(dhcp_server_id).empty());
    sent(0);
    memcpy(dhcp_xid, our_xid, 4);
    ASSERT_TRUE(process_dhcp_packet(answer(2, our_server, ""), true));
    sent(1);
    ASSERT_TRUE(process_dhcp_packet(answer(5, our_server, ""), true));
    EXPECT_EQ(dhcp_state, 2);
    EXPECT_EQ(text(ReadSetting("update_server")), "");
}

TEST_F(DhcpClient, OptionsAreReadWithinTheirLengthAndThePacket) {
    dhcp_dns1 = str("10.9.9.9");
    dhcp_dns2 = str("10.9.9.8");
    reply r;
    // A DNS option of 5 bytes has one whole address; a name with line ends
    // loses them; the last option claims more than the packet holds.
    r.options = option(6, bytes({192, 168, 88, 1, 7})) + option(12, "evil\r\nX-Header: 1") +
                bytes({3, 200, 192, 168});
    std::string message = r.message();
    message.pop_back();  // no end option: the overrunning option is last
    renewing();
    ASSERT_TRUE(process_dhcp_packet(as_str(message), false, str(our_server)));
    EXPECT_EQ(text(dhcp_dns1), "192.168.88.1");
    EXPECT_EQ(text(dhcp_dns2), "10.9.9.8");
    EXPECT_EQ(text(dhcp_host_name), "evilX-Header: 1");
    EXPECT_EQ(text(dhcp_gateway), "") << "the option past the end is not read";
    // Without a lease time option the lease is 600 s.
    EXPECT_EQ(next_timer_ms(), 300 * 1000);
}

TEST_F(DhcpClient, SipServerNamesDecodeWithoutLoops) {
    // Pointers count from the first byte of the name list.
    const std::string two = bytes({4}) + "sip1" + bytes({3}) + "lan" + bytes({4}) + "test" + bytes({0, 4}) + "sip2" +
                            bytes({0xC0, 5});
    struct row {
        const char* what;
        std::string names;
        std::string result;
    };
    const row rows[] = {
        {"two names, the second compressed", two, "sip1.lan.test sip2.lan.test"},
        {"a pointer to itself", bytes({0xC0, 0}), ""},
        {"a pointer forward", bytes({0xC0, 2, 0, 1}) + "a" + bytes({0}), ""},
        {"two pointers to each other", bytes({1}) + "a" + bytes({0, 0xC0, 5, 0xC0, 3}), "a"},
        {"a label past the end", bytes({9}) + "abc", ""},
        {"a pointer past the end", bytes({1}) + "a" + bytes({0, 0xC0, 0x3F}), "a"},
    };
    for (const row& r : rows) {
        reply ack;
        ack.options = option(120, bytes({0}) + r.names);
        dhcp_sip_servers = str("before");
        renewing();
        ASSERT_TRUE(process_dhcp_packet(as_str(ack.message()), false, str(our_server))) << r.what;
        EXPECT_EQ(text(dhcp_sip_servers), r.result) << r.what;
    }
    // A chain of pointers, each leading back, is cut after a few jumps.
    std::string chain = bytes({1}) + "a" + bytes({0});
    for (int i = 0; i < 20; i++) chain += bytes({0xC0, static_cast<int>(chain.size()) - (i == 0 ? 3 : 2)});
    str name;
    int next = 0;
    EXPECT_TRUE(decode_dhcp_name(as_str(chain), 3, name, next));
    EXPECT_EQ(text(name), "a");
    EXPECT_FALSE(decode_dhcp_name(as_str(chain), static_cast<int>(chain.size()) - 2, name, next));
}

TEST_F(DhcpClient, TheRenewalComesAtHalfTheLease) {
    // A lease under a minute counts as one, so that a server answering 0
    // cannot make the phone ask again at once, for ever.
    const struct {
        unsigned lease;
        long long delay;
    } rows[] = {{3600, 1800000}, {61, 30500}, {60, 30000}, {59, 30000},
                {1, 30000},      {0, 30000},  {2000000, 1000000000}, {4000000, 1000000000}};
    for (const auto& r : rows) EXPECT_EQ(dhcp_renewal_delay_ms(r.lease), r.delay) << r.lease;

    // An acknowledgement with a lease of 0 arms the renewal half a minute
    // ahead; nothing goes out at once.
    reply ack;
    ack.options = option(53, bytes({5})) + option(51, bytes({0, 0, 0, 0}));
    ASSERT_TRUE(process_dhcp_packet(as_str(ack.frame()), true));
    EXPECT_EQ(dhcp_state, 2);
    EXPECT_EQ(dhcp_tries, 0) << "no renewal sent";
    EXPECT_EQ(next_timer_ms(), 30 * 1000);
    dhcp_renew_timer.clear();

    dhcp_state = 2;
    dhcp_server_id = str("192.168.88.1");
    set_dhcp_lease_time(120);
    EXPECT_EQ(next_timer_ms(), 60 * 1000);
    int port = 0;
    str host;
    dhcp_port.get_destination(port, host);
    EXPECT_EQ(port, 67);
    EXPECT_EQ(text(host), "192.168.88.1");
    EXPECT_EQ(dhcp_request.length(), 300) << "the DHCP message alone";
}

TEST_F(DhcpClient, TheSearchPauseGrowsToFiveMinutes) {
    const struct {
        int unanswered;
        long long pause;
    } rows[] = {{0, 60000}, {1, 60000}, {2, 120000}, {3, 240000}, {4, 300000}, {5, 300000}, {1000000, 300000}};
    for (const auto& r : rows) EXPECT_EQ(dhcp_search_pause_ms(r.unanswered), r.pause) << r.unanswered;
}

// Runs the timers due within `ms` of the stopped clock, in their order, and
// leaves the clock `ms` later.
void run_timers_for(long long ms) {
    for (;;) {
        if (timeout::empty()) break;
        timeval wait;
        timeout::delay(wait);
        const long long due = static_cast<long long>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
        if (due > ms) break;
        clock_advance(due);
        ms -= due;
        timeout::next();
    }
    clock_advance(ms);
}

// Once no lease is held the client keeps looking, whatever ended the lease:
// its server's NAK to a renewal, or its end with the renewals unanswered.
// Here the board refuses the packet socket, so each search round ends at
// once; the pauses between them grow from one minute to five and stay
// there, and no answer from another host ends the lease or shortens them.
TEST_F(DhcpClient, WithoutALeaseTheClientKeepsLookingWithAGrowingPause) {
    reply nak;
    nak.options = option(53, bytes({6})) + option(54, address_bytes(our_server));
    reply forged_nak = nak;
    forged_nak.source = "192.168.88.66";
    reply forged_offer;
    forged_offer.source = "192.168.88.66";
    forged_offer.options = option(53, bytes({2})) + option(54, address_bytes("192.168.88.66"));
    enum ending { refused, ran_out };
    for (const ending how : {refused, ran_out}) {
        SCOPED_TRACE(how == refused ? "refused" : "ran out");
        dhcp_unanswered_searches = 0;
        renewing();
        set_dhcp_lease_time(120);  // renewals from 60 s, the end at 120 s
        run_timers_for(60 * 1000);
        ASSERT_EQ(dhcp_state, 2);
        // A NAK from another host, under our transaction, ends nothing.
        memcpy(dhcp_xid, our_xid, 4);
        EXPECT_FALSE(process_dhcp_packet(as_str(forged_nak.message()), false, str(forged_nak.source.c_str())));
        EXPECT_EQ(dhcp_state, 2);
        if (how == refused) {
            EXPECT_FALSE(process_dhcp_packet(as_str(nak.message()), false, str(our_server)));
        } else {
            run_timers_for(59 * 1000);
            EXPECT_EQ(dhcp_state, 2) << "the lease holds until its end";
            run_timers_for(1000);
        }
        EXPECT_EQ(dhcp_state, 3) << "no packet socket: the round ends at once";
        EXPECT_FALSE(dhcp_renew_timer.armed());
        EXPECT_FALSE(dhcp_expiry_timer.armed());
        for (const long long pause : {60000LL, 120000LL, 240000LL, 300000LL, 300000LL}) {
            EXPECT_EQ(next_timer_ms(), pause);
            EXPECT_TRUE(dhcp_search_timer.armed());
            // An offer between two rounds is no one's answer.
            memcpy(dhcp_xid, our_xid, 4);
            EXPECT_FALSE(process_dhcp_packet(as_str(forged_offer.frame()), true));
            EXPECT_FALSE(process_dhcp_packet(as_str(forged_offer.message()), false, str("192.168.88.66")));
            EXPECT_EQ(next_timer_ms(), pause);
            run_timers_for(pause);
        }
    }
    // A lease taken brings the first pause back for the next search.
    reply ack;
    ack.options = option(53, bytes({5})) + option(54, address_bytes(our_server)) + option(51, bytes({0, 0, 0, 120}));
    dhcp_search_timer.clear();
    dhcp_state = 1;
    memcpy(dhcp_xid, our_xid, 4);
    dhcp_server_id = str(our_server);
    ASSERT_TRUE(process_dhcp_packet(as_str(ack.frame()), true));
    EXPECT_EQ(dhcp_state, 2);
    EXPECT_EQ(dhcp_unanswered_searches, 0);
    EXPECT_EQ(dhcp_expiry_timer.remaining_ms(), 120 * 1000);
}

// DHCP set off while the daemon runs (the user's address takes over) ends
// the lease's work at once, whatever it was doing: waiting for the renewal,
// renewing, or pausing between two searches for a lease. Stored off by
// another way, the lease's next timer ends it the same. No timer of the
// lease stays armed, and no answer is taken afterwards: neither a lease
// that a search was about to get (stored over the user's address) nor a NAK
// (which would start a search).
TEST_F(DhcpClient, TurnedOffTheLeaseEndsAtOnceAndNoAnswerIsTaken) {
    reply ack;
    ack.options = option(53, bytes({5})) + option(54, address_bytes(our_server)) + option(51, bytes({0, 0, 0, 120}));
    reply nak;
    nak.options = option(53, bytes({6})) + option(54, address_bytes(our_server));
    enum doing { waiting, renewing_now, between_searches };
    for (const doing d : {waiting, renewing_now, between_searches}) {
        for (const bool told : {true, false}) {
            SCOPED_TRACE(std::to_string(d) + (told ? " told" : " found by a timer"));
            ASSERT_EQ(StoreSetting(str("dhcp"), str("on"), str("RW")), setting_store::stored);
            dhcp_unanswered_searches = 0;
            renewing();
            set_dhcp_lease_time(120);
            if (d != waiting) run_timers_for(60 * 1000);  // the renewal goes out
            if (d == between_searches) {
                memcpy(dhcp_xid, our_xid, 4);
                EXPECT_FALSE(process_dhcp_packet(as_str(nak.message()), false, str(our_server)));
                ASSERT_TRUE(dhcp_search_timer.armed());
            }
            ASSERT_EQ(StoreSetting(str("ip_adr"), str("192.168.88.20"), str("RW")), setting_store::stored);
            ASSERT_EQ(StoreSetting(str("dhcp"), str("Off"), str("RW")), setting_store::stored);
            if (told)
                dhcp_setting_stored();
            else
                run_timers_for(300 * 1000);
            for (const timeout* t : {&dhcp_renew_timer, &dhcp_expiry_timer, &dhcp_search_timer, &dhcp_retransmit_timer})
                EXPECT_FALSE(t->armed());
            EXPECT_EQ(dhcp_raw_socket, -1);

            // The lease's server answers a search's request, and then a
            // renewal.
            dhcp_state = 1;
            dhcp_server_id = str(our_server);
            memcpy(dhcp_xid, our_xid, 4);
            EXPECT_FALSE(process_dhcp_packet(as_str(ack.frame()), true));
            renewing();
            EXPECT_FALSE(process_dhcp_packet(as_str(nak.message()), false, str(our_server)));
            EXPECT_FALSE(dhcp_search_timer.armed());
            EXPECT_FALSE(dhcp_retransmit_timer.armed());
            EXPECT_EQ(text(ReadSetting("ip_adr")), "192.168.88.20");
        }
    }
}

// DHCP turned on again takes up what turning it off ended, while the
// interface still holds the lease's address: the renewal goes out at once
// from port 68 (not at the half of the lease, nor at the next start), the
// lease's end stays where it was, and the server's answer takes the lease
// on; a NAK, or no answer up to the lease's end, starts the search for a
// lease as ever. A lease that ran out while DHCP was off is searched anew
// at once. With the user's address on the interface nothing is taken up:
// DHCP acts from the next start.
TEST_F(DhcpClient, TurnedOnAgainTheLeaseIsTakenUpAtOnce) {
    enum after { acked, refused, unanswered, ran_out_while_off, fixed_address };
    reply ack;
    ack.options = option(53, bytes({5})) + option(54, address_bytes(our_server)) + option(51, bytes({0, 0, 0, 120}));
    reply nak;
    nak.options = option(53, bytes({6})) + option(54, address_bytes(our_server));
    for (const after a : {acked, refused, unanswered, ran_out_while_off, fixed_address}) {
        SCOPED_TRACE(a);
        dhcp_unanswered_searches = 0;
        dhcp_lease_work_ended = false;
        ASSERT_EQ(StoreSetting(str("dhcp"), str("on"), str("RW")), setting_store::stored);
        // The lease of 192.168.88.57, taken from the server's acknowledgement.
        dhcp_state = 1;
        dhcp_server_id = str(our_server);
        memcpy(dhcp_xid, our_xid, 4);
        ASSERT_TRUE(process_dhcp_packet(as_str(ack.frame()), true));
        ASSERT_EQ(text(ReadSetting("ip_adr")), "192.168.88.57");
        run_timers_for(30 * 1000);

        ASSERT_EQ(StoreSetting(str("dhcp"), str("off"), str("RW")), setting_store::stored);
        EXPECT_TRUE(dhcp_setting_stored());
        ASSERT_FALSE(dhcp_expiry_timer.armed());
        if (a == fixed_address) {
            ASSERT_EQ(StoreSetting(str("ip_adr"), str("192.168.88.20"), str("RW")), setting_store::stored);
        }
        run_timers_for(a == ran_out_while_off ? 100 * 1000 : 20 * 1000);
        ASSERT_EQ(StoreSetting(str("dhcp"), str("on"), str("RW")), setting_store::stored);
        const bool taken_up = dhcp_setting_stored();

        if (a == fixed_address) {
            EXPECT_FALSE(taken_up) << "DHCP acts from the next start";
            for (const timeout* t : {&dhcp_renew_timer, &dhcp_expiry_timer, &dhcp_search_timer, &dhcp_retransmit_timer})
                EXPECT_FALSE(t->armed()) << "nothing of the lease runs";
            EXPECT_EQ(dhcp_port.descriptor(), -1);
            EXPECT_EQ(text(ReadSetting("ip_adr")), "192.168.88.20");
            continue;
        }
        EXPECT_TRUE(taken_up);
        if (a == ran_out_while_off) {
            EXPECT_EQ(dhcp_state, 3) << "the search for a lease began (no packet socket on this board)";
            EXPECT_TRUE(dhcp_search_timer.armed());
            EXPECT_FALSE(dhcp_expiry_timer.armed());
            continue;
        }
        // The renewal went out now, for the lease's address, and the lease
        // ends where it did: 70 s on.
        EXPECT_EQ(dhcp_state, 2);
        EXPECT_EQ(dhcp_tries, 1);
        EXPECT_EQ(dhcp_retransmit_timer.remaining_ms(), 4000);
        const std::string request = text(dhcp_request);
        ASSERT_EQ(request.size(), 300u);
        EXPECT_EQ(request.substr(12, 4), bytes({192, 168, 88, 57})) << "ciaddr";
        EXPECT_EQ(request.substr(240, 3), bytes({53, 1, 3})) << "a DHCPREQUEST";
        EXPECT_EQ(dhcp_expiry_timer.remaining_ms(), 70 * 1000);
        const str destination = dhcp_port.destination_address();
        EXPECT_EQ(text(destination), our_server);
        // The server's answer, under the renewal's transaction id.
        memcpy(dhcp_xid, our_xid, 4);
        switch (a) {
            case acked:
                EXPECT_TRUE(process_dhcp_packet(as_str(ack.message()), false, str(our_server)));
                EXPECT_EQ(dhcp_expiry_timer.remaining_ms(), 120 * 1000) << "the lease is taken on";
                EXPECT_EQ(dhcp_renew_timer.remaining_ms(), 60 * 1000);
                break;
            case refused:
                EXPECT_FALSE(process_dhcp_packet(as_str(nak.message()), false, str(our_server)));
                EXPECT_EQ(dhcp_state, 3) << "the search for a lease began";
                EXPECT_TRUE(dhcp_search_timer.armed());
                break;
            default:
                run_timers_for(70 * 1000);
                EXPECT_EQ(dhcp_state, 3) << "the lease ran out: the search for a lease began";
                EXPECT_TRUE(dhcp_search_timer.armed());
                break;
        }
        dhcp_retransmit_timer.clear();
        dhcp_renew_timer.clear();
        dhcp_expiry_timer.clear();
        dhcp_search_timer.clear();
        dhcp_port.close();
    }
}

}  // namespace
}  // namespace flash_test
