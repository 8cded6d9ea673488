// A registrar's SRV set whose first server is gone, end to end: the real
// device daemon and phone application register at reg.test, whose SRV set
// names a.reg.test:5099 at priority 10, where nothing listens (the host
// answers each datagram with ICMP port unreachable), and the registrar at
// priority 20, a registrar of the test that answers after a second and
// grants 20 s. Every request the phone starts tries the first server
// again, as no mark of it outlasts its move; the host's ICMP error, which
// quotes the datagram, must move each one on at once: every renewal, not
// only the first REGISTER, and a call's INVITE. An ICMP error forged by a
// host that never saw the datagram, quoting bytes the phone never sent,
// must fail nothing. Nor must one that quotes the phone's answer to a
// request the forger sent it with the registrar's address (the answer
// starts with what the forger wrote): with such reports coming all the
// time, every renewal is granted (the registrar answering 0.3 s after each
// REGISTER) and a call's INVITE reaches the registrar. The phone's clock is
// moved on by its test entry so that each renewal comes at once.
// Everything runs in a network of its own. Skipped when the network or
// port 53 cannot be had (it needs root).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lan_forger.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/scripted_dns_server.h"
#include "system/call_peers.h"
#include "system/slow_registrar.h"
#include "system/stun_peers.h"
#include "system/test_requests.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr const char* dead_address = "127.0.0.5";
constexpr int dead_port = 5099;
constexpr const char* registrar_address = "127.0.0.4";
constexpr const char* phone_address = "127.0.0.1";

class SrvFailoverIcmp : public ::testing::Test {
protected:
    // False with skip_reason set, or the test failed, when the peers or
    // the phone cannot start.
    bool start(std::chrono::milliseconds registrar_delay = 1000ms) {
        skip_reason = private_network::unavailable();
        if (!skip_reason.empty()) return false;
        network = std::make_unique<private_network>("srvicmp");
        EXPECT_TRUE(network->entered()) << network->error();
        if (!network->entered()) return false;
        lid.run_in_namespace(network->name());
        EXPECT_TRUE(registrar.open(registrar_address, registrar_delay, 20));
        const int registrar_port = registrar.port;
        if (!dns.start("127.0.0.53", [registrar_port](const std::string& q, int qtype) {
                if (q == "_sip._udp.reg.test" && qtype == 33)
                    return std::vector<scripted_record>{{q, 33, 300, srv_data(10, 0, dead_port, "a.reg.test")},
                                                        {q, 33, 300, srv_data(20, 0, registrar_port, "b.reg.test")}};
                if (q == "a.reg.test" && qtype == 1)
                    return std::vector<scripted_record>{{q, 1, 300, address_data(dead_address)}};
                if (q == "b.reg.test" && qtype == 1)
                    return std::vector<scripted_record>{{q, 1, 300, address_data(registrar_address)}};
                return std::vector<scripted_record>{};
            })) {
            skip_reason = "cannot bind " + dns.address + ":53 (it needs root)";
            return false;
        }
        EXPECT_EQ(start_with_relay(lid, relay,
                                   {"log_level:RW:5", std::string("ip_adr:RW:") + phone_address,
                                    "dns_server1:RW:127.0.0.53", "syslog_server:RW:127.0.0.88",
                                    "user_name1:RW:alice", "user_pass1:RW:secret", "user_host1:RW:reg.test",
                                    "user_expiry1:RW:20"}),
                  "");
        return relay != nullptr;
    }

    std::string dead() const { return std::string(dead_address) + ":" + std::to_string(dead_port); }
    std::string live() { return std::string(registrar_address) + ":" + std::to_string(registrar.port); }

    // Waits until `count` grants of the registrar (200s to distinct
    // REGISTERs) have been handed to the phone, so that what the test sends
    // it next comes after them; false when they have not within the time.
    bool wait_for_grants(size_t count, std::chrono::seconds within) {
        for (const auto deadline = clock_type::now() + within; clock_type::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            std::vector<std::string> granted;
            for (const lpcp_message& m : tunnel_pdus(relay->from_lid(), "SIP")) {
                const std::string number = sip_header_value(m.body, "CSeq");
                if (m.body.compare(0, 12, "SIP/2.0 200 ") == 0 && number.find("REGISTER") != std::string::npos &&
                    std::find(granted.begin(), granted.end(), number) == granted.end())
                    granted.push_back(number);
            }
            if (granted.size() >= count) return true;
        }
        return false;
    }
    void skip_clock(int ms) { relay->send_to_application(clock_skip(ms, 9000 + cseq++)); }
    // Starts the phone with a registrar that answers 0.3 s after each
    // REGISTER and waits for its first grant; `sip_port` is then the SIP
    // tunnel's port. Returns early on a skip or a failure.
    void start_registered(int& sip_port) {
        const bool started = start(std::chrono::milliseconds(300));
        if (!skip_reason.empty()) return;
        ASSERT_TRUE(started);
        ASSERT_EQ(lid.read("calls.log").find("no raw ICMP socket"), std::string::npos) << lid.read("calls.log");
        ASSERT_TRUE(wait_for_grants(1, std::chrono::seconds(30))) << diagnostics();
        sip_port = sip_tunnel_port();
        ASSERT_GT(sip_port, 0) << diagnostics();
    }

    // The SIP datagrams the phone sent whose text starts with `start`, with
    // their times.
    std::vector<recording_relay::stamped> sent(const std::string& start) {
        std::vector<recording_relay::stamped> out;
        for (recording_relay::stamped& m : relay->stamped_from_application())
            if (m.message.is_request("TUNNEL UDP PDU") && m.message.header("Name") == "SIP" &&
                m.message.body.compare(0, start.size(), start) == 0)
                out.push_back(std::move(m));
        return out;
    }
    // The daemon's ICMP reports for the destination.
    std::vector<recording_relay::stamped> reports(const std::string& remote) {
        std::vector<recording_relay::stamped> out;
        for (recording_relay::stamped& m : relay->stamped_from_lid())
            if (m.message.is_request("TUNNEL UDP ICMP") && m.message.header("Remote") == remote)
                out.push_back(std::move(m));
        return out;
    }
    // The local port of the phone's SIP tunnel, as the phone set it up.
    int sip_tunnel_port() {
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP SETUP") && m.header("Name") == "SIP") return std::stoi(m.header("Port"));
        return -1;
    }

    std::string diagnostics() {
        return "--- registrar:\n" + registrar.log() + "--- phone log:\n" + phone_log_text(*relay) + "--- tunnels:\n" +
               tunnel_traffic(*relay) + "--- calls.log:\n" + lid.read("calls.log") + "--- questions:\n" +
               dns.asked() + "--- stderr:\n" + lid.read("stderr");
    }

    std::string skip_reason;
    std::unique_ptr<private_network> network;
    lid_process lid;
    scripted_dns_server dns;
    slow_registrar registrar;
    std::unique_ptr<recording_relay> relay;
    int cseq = 1;
};

TEST_F(SrvFailoverIcmp, EachRequestMovesOnAtTheDeadServersIcmpAndAForgedOneFailsNothing) {
    const bool started = start();
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(started);
    ASSERT_EQ(lid.read("calls.log").find("no raw ICMP socket"), std::string::npos) << lid.read("calls.log");

    // Registered, then renewed: the phone's clock is moved to each renewal
    // once the registrar has granted. The grant of 20 s lapses 10 s after
    // a renewal starts: a renewal that waited out the first server would
    // lapse (the phone says so to its user interface, checked at the end).
    ASSERT_TRUE(wait_for_grants(1, 30s)) << diagnostics();
    skip_clock(10000);
    ASSERT_TRUE(wait_for_grants(2, 15s)) << "the first renewal\n" << diagnostics();

    // A call placed meanwhile tries the first server, and moves on to the
    // live one at its ICMP error, before any repetition. The registrar
    // never answers it, so it stays pending there.
    relay->send_to_application(test_command("DIAL", {"c1", "sip:bob@reg.test"}, 9000 + cseq++));
    std::vector<recording_relay::stamped> invites;
    for (int i = 0; i < 200; i++, std::this_thread::sleep_for(50ms)) {
        invites = sent("INVITE ");
        if (std::any_of(invites.begin(), invites.end(),
                        [&](const auto& m) { return m.message.header("Remote") == live(); }))
            break;
    }
    ASSERT_FALSE(invites.empty()) << diagnostics();
    size_t to_dead = 0;
    while (to_dead < invites.size() && invites[to_dead].message.header("Remote") == dead()) to_dead++;
    EXPECT_LE(to_dead, 1u) << "the INVITE is repeated to the first server\n" << diagnostics();
    ASSERT_LT(to_dead, invites.size()) << "the INVITE did not reach the live server\n" << diagnostics();
    EXPECT_EQ(invites[to_dead].message.header("Remote"), live()) << diagnostics();
    const std::string invite = invites[to_dead].message.body;

    // A forged ICMP error about that INVITE: the right ports and addresses,
    // but bytes the phone never sent (another branch). The daemon reports it
    // as quoting the headers alone, which fails no more than the packet that
    // made the destination's record (the first REGISTER there, answered);
    // the INVITE goes on being repeated to the live server.
    std::string forged = invite.substr(0, 520);
    const size_t branch = forged.find("branch=z9hG4bK");
    ASSERT_NE(branch, std::string::npos) << invite;
    forged[branch + 15] = forged[branch + 15] == 'x' ? 'y' : 'x';
    const int sip_port = sip_tunnel_port();
    ASSERT_GT(sip_port, 0) << diagnostics();
    const size_t repeats_before = invites.size();
    const auto forged_at = clock_type::now();
    ASSERT_TRUE(send_forged_port_unreachable(phone_address, phone_address, sip_port, registrar_address,
                                             registrar.port, static_cast<int>(invite.size()), forged));
    for (int i = 0; i < 100 && lid.read("calls.log").find("never sent there") == std::string::npos; i++)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(lid.read("calls.log").find("for " + live() +
                                         " from tunnel SIP quotes bytes it never sent there; reported as the headers"),
              std::string::npos)
        << diagnostics();
    for (int i = 0; i < 200 && sent("INVITE ").size() == repeats_before; i++) std::this_thread::sleep_for(50ms);
    invites = sent("INVITE ");
    ASSERT_GT(invites.size(), repeats_before) << "the INVITE was not repeated\n" << diagnostics();
    for (size_t i = repeats_before; i < invites.size(); i++) {
        EXPECT_EQ(invites[i].message.header("Remote"), live()) << diagnostics();
        EXPECT_GT(invites[i].when, forged_at);
    }
    const std::vector<recording_relay::stamped> live_reports = reports(live());
    ASSERT_EQ(live_reports.size(), 1u) << diagnostics();
    EXPECT_EQ(live_reports[0].message.header("Quoted"), "headers");
    EXPECT_EQ(live_reports[0].message.header("Quote"), "");
    EXPECT_EQ(phone_log_text(*relay).find(std::string("Add dirty host: udp/") + registrar_address),
              std::string::npos)
        << diagnostics();

    // Two renewals more.
    skip_clock(10000);
    ASSERT_TRUE(wait_for_grants(3, 15s)) << "the second renewal\n" << diagnostics();
    skip_clock(10000);
    ASSERT_TRUE(wait_for_grants(4, 15s)) << "the third renewal\n" << diagnostics();

    // Every REGISTER (each renewal, and each with credentials) went to the
    // first server at most once, moved on at the daemon's report, which
    // vouched for the datagram, and reached the registrar.
    std::map<std::string, std::vector<recording_relay::stamped>> by_cseq;
    for (auto& m : sent("REGISTER ")) by_cseq[sip_header_value(m.message.body, "CSeq")].push_back(m);
    const std::vector<recording_relay::stamped> dead_reports = reports(dead());
    int tried_dead = 0;
    for (const auto& [number, sends] : by_cseq) {
        size_t dead_sends = 0;
        while (dead_sends < sends.size() && sends[dead_sends].message.header("Remote") == dead()) dead_sends++;
        EXPECT_LE(dead_sends, 1u) << "REGISTER CSeq " << number << "\n" << diagnostics();
        ASSERT_LT(dead_sends, sends.size()) << "REGISTER CSeq " << number << "\n" << diagnostics();
        for (size_t i = dead_sends; i < sends.size(); i++)
            EXPECT_EQ(sends[i].message.header("Remote"), live()) << "REGISTER CSeq " << number;
        if (dead_sends == 0) continue;
        tried_dead++;
        const bool reported = std::any_of(dead_reports.begin(), dead_reports.end(), [&](const auto& r) {
            return r.when >= sends[0].when && r.when <= sends[1].when && r.message.header("Quoted") == "datagram";
        });
        EXPECT_TRUE(reported) << "REGISTER CSeq " << number << "\n" << diagnostics();
    }
    EXPECT_GE(tried_dead, 4) << "the first registration and the renewals try the first server\n" << diagnostics();
    // The registration never lapsed.
    EXPECT_EQ(phone_log_text(*relay).find("REGISTRATION|REGISTRAR|REFUSED"), std::string::npos) << diagnostics();
    lid.expect_running_clean();
}

// A request of a host that never sees the phone's traffic, sent with its
// source forged as the registrar's (address and port): a BYE outside any
// dialog, whose Via list (the start of the phone's answer) it wrote. The
// top Via names where the answer goes. A tag (of its branch, its From and To
// tags and its Call-ID) and an address of the same lengths make the answer
// to the forger's own copy as long as the answer to the forged one.
std::string stranger_vias(const std::string& top_host, int top_port, const std::string& branch) {
    std::string vias =
        "Via: SIP/2.0/UDP " + top_host + ":" + std::to_string(top_port) + ";branch=z9hG4bK-" + branch + "\r\n";
    for (int i = 0; i < 3; i++)
        vias += "Via: SIP/2.0/UDP 198.51.100." + std::to_string(7 + i) + ":5060;branch=z9hG4bK-hop" +
                std::to_string(i) + std::string(40, 'h') + "\r\n";
    return vias;
}

std::string stranger_bye(const std::string& top_host, int top_port, const std::string& tag) {
    return "BYE sip:alice@" + std::string(phone_address) + " SIP/2.0\r\n" + stranger_vias(top_host, top_port, tag) +
           "From: <sip:mallory@reg.test>;tag=m" + tag + "\r\nTo: <sip:alice@reg.test>;tag=gone" + tag +
           "\r\nCall-ID: " + tag + "@forger\r\nCSeq: 7 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Where the Via lines that start a SIP message end (past their CR LF).
size_t end_of_leading_vias(const std::string& message) {
    size_t at = message.find("\r\n") + 2;
    while (message.compare(at, 4, "Via:") == 0) at = message.find("\r\n", at) + 2;
    return at;
}

TEST_F(SrvFailoverIcmp, IcmpReportsQuotingThePhonesAnswerToAForgedRequestFailNeitherTheRenewalsNorACall) {
    // The registrar challenges and answers 0.3 s after each REGISTER.
    int sip_port = 0;
    start_registered(sip_port);
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    if (HasFatalFailure()) return;

    // The forger learns the answer's length (and its status line) from the
    // same request sent once from its own address, on the registrar's port
    // (an address as long as the registrar's).
    const std::string forger_address = "127.0.0.9";
    int forger_port = registrar.port;
    const int own = bind_udp(forger_address, forger_port);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(send_forged_udp(forger_address, forger_port, phone_address, sip_port,
                                stranger_bye(forger_address, forger_port, "probe0001")));
    pollfd p{own, POLLIN, 0};
    char buffer[4096];
    const ssize_t n = poll(&p, 1, 5000) == 1 ? recv(own, buffer, sizeof buffer, 0) : -1;
    close(own);
    ASSERT_GT(n, 0) << "no answer to the forger's own BYE\n" << diagnostics();
    const std::string probe_answer(buffer, static_cast<size_t>(n));
    // What it will quote: the status line and the Vias of its forged
    // request, as the phone copies them into its answer.
    std::string quote = probe_answer.substr(0, end_of_leading_vias(probe_answer));
    const std::string own_top = forger_address + ":" + std::to_string(forger_port) + ";branch=z9hG4bK-probe0001";
    const std::string forged_top = std::string(registrar_address) + ":" + std::to_string(registrar.port) +
                                   ";branch=z9hG4bK-evil00001";
    ASSERT_NE(quote.find(own_top), std::string::npos) << probe_answer;
    quote.replace(quote.find(own_top), own_top.size(), forged_top);
    ASSERT_GE(quote.size(), 256u) << probe_answer;
    const std::string forged = stranger_bye(registrar_address, registrar.port, "evil00001");

    // The attack: the forged BYE again and again (the phone repeats its
    // answer to the registrar, so the daemon keeps it among the datagrams
    // sent there), each followed by an ICMP port unreachable quoting the
    // answer's first bytes.
    std::atomic<bool> attacking{true};
    std::atomic<int> rounds{0};
    std::thread forger([&] {
        while (attacking) {
            send_forged_udp(registrar_address, registrar.port, phone_address, sip_port, forged);
            std::this_thread::sleep_for(20ms);
            send_forged_port_unreachable(phone_address, phone_address, sip_port, registrar_address, registrar.port,
                                         static_cast<int>(probe_answer.size()), quote);
            rounds++;
            std::this_thread::sleep_for(80ms);
        }
    });
    struct stop_forger {
        std::atomic<bool>& attacking;
        std::thread& forger;
        ~stop_forger() {
            attacking = false;
            forger.join();
        }
    } stopper{attacking, forger};

    // The forger's premise holds: the phone's answer to the registrar starts
    // with what it quotes, and is as long as the answer it was sent.
    std::vector<recording_relay::stamped> answers;
    for (int i = 0; i < 100 && answers.empty(); i++, std::this_thread::sleep_for(50ms))
        for (auto& m : sent("SIP/2.0 "))
            if (m.message.header("Remote") == live() && m.message.body.find("evil00001@forger") != std::string::npos)
                answers.push_back(std::move(m));
    ASSERT_FALSE(answers.empty()) << "the phone did not answer the forged BYE\n" << diagnostics();
    EXPECT_EQ(answers[0].message.body.compare(0, quote.size(), quote), 0) << answers[0].message.body;
    EXPECT_EQ(answers[0].message.body.size(), probe_answer.size()) << answers[0].message.body;

    // Four renewals under the attack (the phone's clock moved on to each,
    // 10 s at a time: some 45 s of the phone's time in all), and a call
    // dialled before the last.
    const auto attack_start = clock_type::now();
    for (int renewal = 1; renewal <= 4; renewal++) {
        if (renewal == 4) relay->send_to_application(test_command("DIAL", {"c1", "sip:bob@reg.test"}, 9000 + cseq++));
        const size_t granted = registrar.grants().size();
        skip_clock(10000);
        EXPECT_TRUE(wait_for_grants(granted + 1, 15s))
            << "renewal " << renewal << " under the attack was not granted\n" << registrar.log();
    }
    // The call's INVITE reaches the registrar (after the dead server's ICMP
    // moved it on), and is not failed while the attack goes on.
    bool invited = false;
    for (int i = 0; i < 100 && !invited; i++, std::this_thread::sleep_for(50ms))
        for (const std::string& line : registrar.other_requests())
            invited = invited || line.compare(0, 7, "INVITE ") == 0;
    EXPECT_TRUE(invited) << registrar.log();
    std::this_thread::sleep_for(2s);
    attacking = false;
    const int forged_reports = rounds;

    // The call is still up: it never ended with a failure (the registrar
    // never answers it).
    const std::vector<std::string> words = call_event_words(phone_log_text(*relay), "c1");
    EXPECT_EQ(std::count(words.begin(), words.end(), "UNREACH"), 0) << "the call failed\n" << registrar.log();
    EXPECT_EQ(phone_log_text(*relay).find("REGISTRATION|REGISTRAR|REFUSED"), std::string::npos) << registrar.log();
    // The daemon took the quotes as of a datagram it sent there (the answer
    // it repeated last), most of them at least: the reports reached the
    // phone, and failed nothing of its own.
    int vouched = 0;
    for (const auto& r : reports(live()))
        if (r.when > attack_start && r.message.header("Quoted") == "datagram") vouched++;
    EXPECT_GE(vouched, forged_reports / 2) << "of " << forged_reports << " reports forged";
    EXPECT_GE(forged_reports, 30);
    lid.expect_running_clean();
}

// A stranger's request from its own address, outside any dialog: `vias` the
// same in each, the tags and Call-ID its own `tag` (all of one length, so
// that the answers are all as long). A BYE names a dialog the phone does not
// have (481), an INVITE a user it does not have (404, repeated until an ACK
// comes or its time runs out).
std::string stranger_request(const std::string& method, const std::string& vias, const std::string& tag) {
    const bool bye = method == "BYE";
    const std::string user = bye ? "alice" : "nobody";
    return method + " sip:" + user + "@" + phone_address + " SIP/2.0\r\n" + vias +
           "From: <sip:mallory@reg.test>;tag=m" + tag + "\r\nTo: <sip:" + user + "@reg.test>" +
           (bye ? ";tag=gone" + tag : std::string()) + "\r\nCall-ID: " + tag + "@stranger\r\nCSeq: 7 " + method +
           "\r\nContact: <sip:mallory@127.0.0.9>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// A UDP port of the stranger: what it sends from there, and the datagrams
// that come back, with their times.
class stranger_port {
public:
    struct received {
        clock_type::time_point when;
        std::string text;
    };

    explicit stranger_port(const std::string& address) {
        fd = bind_udp(address, port);
        if (fd >= 0) reader = std::thread([this] { run(); });
    }
    ~stranger_port() {
        stopping = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
    }
    stranger_port(const stranger_port&) = delete;
    stranger_port& operator=(const stranger_port&) = delete;

    bool send_to(const std::string& address, int to_port, const std::string& payload) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(payload.size());
    }
    std::vector<received> datagrams() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }

    int fd = -1;
    int port = 0;

private:
    void run() {
        std::vector<char> buffer(65536);
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            got.push_back({clock_type::now(), std::string(buffer.data(), static_cast<size_t>(n))});
        }
    }

    std::thread reader;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<received> got;
};

// How many bytes all the texts start with alike.
size_t common_start(const std::vector<stranger_port::received>& texts) {
    if (texts.empty()) return 0;
    size_t length = texts[0].text.size();
    for (const auto& t : texts) {
        size_t i = 0;
        while (i < length && i < t.text.size() && t.text[i] == texts[0].text[i]) i++;
        length = i;
    }
    return length;
}

TEST_F(SrvFailoverIcmp, ReportsQuotingTheStartThatThousandsOfAnswersToAStrangerShareFailNoneAndSlowNothing) {
    // The registrar challenges and answers 0.3 s after each REGISTER.
    int sip_port = 0;
    start_registered(sip_port);
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    if (HasFatalFailure()) return;

    // The relay keeps none of the stranger's traffic (thousands of requests,
    // answers and reports) nor the phone's log lines about it: it counts the
    // reports lid passed on, and those it vouched for.
    const std::string stranger = "127.0.0.9";
    struct report_counts {
        std::atomic<int> passed{0};
        std::atomic<int> vouched{0};
        std::atomic<int> log_lines{0};  // the phone's log lines about ICMP reports
    };
    const auto counted = std::make_shared<report_counts>();
    relay->record_only([counted, stranger](const lpcp_message& m) {
        const bool strangers = m.header("Remote").compare(0, stranger.size() + 1, stranger + ":") == 0;
        if (strangers && m.is_request("TUNNEL UDP ICMP")) {
            counted->passed++;
            if (m.header("Quoted") == "datagram") counted->vouched++;
        }
        if (strangers) return false;
        if (m.header("Name") == "SYSLOG" && m.body.find("ICMP report") != std::string::npos) counted->log_lines++;
        return m.header("Name") != "SYSLOG" ||
               (m.body.find("@stranger") == std::string::npos && m.body.find("ICMP") == std::string::npos &&
                m.body.find(stranger) == std::string::npos);
    });

    // The stranger draws 3,700 answers 481 with BYEs from one port, all
    // with one Via list (a few long Vias) and each with its own Call-ID, and
    // 300 answers 404 with INVITEs from another. The phone keeps each
    // pending, and repeats the 404s until an ACK comes.
    stranger_port byes(stranger);
    stranger_port invites(stranger);
    ASSERT_GE(byes.fd, 0);
    ASSERT_GE(invites.fd, 0);
    const auto draw = [&](const stranger_port& from, const std::string& method, int count) {
        const std::string vias = stranger_vias(stranger, from.port, "shared-by-all");
        for (int i = 0; i < count; i++) {
            char tag[16];
            snprintf(tag, sizeof tag, "%c%06d", method[0], i);
            from.send_to(phone_address, sip_port, stranger_request(method, vias, tag));
            if (i % 100 == 99) std::this_thread::sleep_for(50ms);
        }
    };
    // Together below the 4,096 records the phone keeps pending, so that
    // none of them gives way to another.
    constexpr size_t bye_count = 3700;
    constexpr size_t invite_count = 300;
    draw(byes, "BYE", bye_count);
    for (int i = 0; i < 600 && byes.count() < bye_count; i++) std::this_thread::sleep_for(50ms);
    draw(invites, "INVITE", invite_count);
    for (int i = 0; i < 600 && invites.count() < invite_count; i++) std::this_thread::sleep_for(50ms);
    const std::vector<stranger_port::received> bye_answers = byes.datagrams();
    const std::vector<stranger_port::received> invite_answers = invites.datagrams();
    std::set<std::string> invite_calls;
    for (const auto& a : invite_answers) invite_calls.insert(sip_header_value(a.text, "Call-ID"));

    // The stranger's premise: the answers came, each kind alike in its first
    // 300 bytes (the status line and the Vias) and in its length, so that
    // lid vouches for a quote of them whichever it sent last.
    ASSERT_GE(bye_answers.size(), bye_count * 2 / 3) << "the phone answered too few BYEs\n" << diagnostics();
    // (The stranger's socket may lose some of the 404s and their repeats.)
    ASSERT_GE(invite_calls.size(), invite_count / 3) << "the phone answered too few INVITEs\n" << diagnostics();
    EXPECT_EQ(bye_answers[0].text.compare(0, 12, "SIP/2.0 481 "), 0) << bye_answers[0].text;
    EXPECT_EQ(invite_answers[0].text.compare(0, 12, "SIP/2.0 404 "), 0) << invite_answers[0].text;
    constexpr size_t quoted_bytes = 300;
    ASSERT_GE(common_start(bye_answers), quoted_bytes) << bye_answers[0].text;
    ASSERT_GE(common_start(invite_answers), quoted_bytes) << invite_answers[0].text;
    for (const auto& a : bye_answers) ASSERT_EQ(a.text.size(), bye_answers[0].text.size()) << a.text;
    for (const auto& a : invite_answers) ASSERT_EQ(a.text.size(), invite_answers[0].text.size()) << a.text;

    // The attack: ICMP port unreachable reports for phone -> stranger, 300
    // a second for 20 s (enough for the phone to stall if each made it walk
    // the answers it matches; more a second would stall the relay between
    // lid and the phone, in this process and under the sanitizers, first),
    // three in four quoting the first 300 bytes of the 481s, the fourth
    // those of the 404s.
    constexpr int rate = 300;
    constexpr int total_reports = rate * 20;
    std::atomic<bool> attacking{true};
    std::atomic<int> reports_sent{0};
    const auto attack_start = clock_type::now();
    std::thread forger([&] {
        for (int i = 0; i < total_reports && attacking; i++) {
            std::this_thread::sleep_until(attack_start + i * std::chrono::microseconds(1000000 / rate));
            const stranger_port::received& quoted = (i % 4 == 3 ? invite_answers : bye_answers)[0];
            send_forged_port_unreachable(phone_address, phone_address, sip_port, stranger,
                                         i % 4 == 3 ? invites.port : byes.port, static_cast<int>(quoted.text.size()),
                                         quoted.text.substr(0, quoted_bytes));
            reports_sent++;
        }
        attacking = false;
    });
    struct stop_forger {
        std::atomic<bool>& attacking;
        std::thread& forger;
        ~stop_forger() {
            attacking = false;
            if (forger.joinable()) forger.join();
        }
    } stopper{attacking, forger};

    // A quote that all the 404s share stands for none of them: each is
    // repeated while the reports come (the first repetitions come 0.5 and
    // 1.5 s after the answer, the next 2 s later).
    std::this_thread::sleep_until(attack_start + 4500ms);
    std::set<std::string> repeated;
    for (const auto& a : invites.datagrams())
        if (a.when > attack_start + 1500ms) repeated.insert(sip_header_value(a.text, "Call-ID"));
    EXPECT_GE(repeated.size(), invite_calls.size() * 9 / 10) << "404s repeated under the attack";

    // A call dialled 12 s into the attack sends its INVITE at once: it
    // reaches the registrar while the reports still come.
    std::this_thread::sleep_until(attack_start + 12s);
    relay->send_to_application(test_command("DIAL", {"c1", "sip:bob@reg.test"}, 9000 + cseq++));
    bool invited = false;
    bool in_time = false;
    while (!invited && attacking) {
        std::this_thread::sleep_for(50ms);
        in_time = reports_sent < total_reports;
        for (const std::string& line : registrar.other_requests())
            invited = invited || line.compare(0, 7, "INVITE ") == 0;
    }
    EXPECT_TRUE(invited && in_time) << "the call's INVITE did not reach the registrar during the attack\n"
                                    << diagnostics();
    if (forger.joinable()) forger.join();
    const auto attack_end = clock_type::now();

    // The registration renews throughout the attack (every 10 s or so, on
    // the phone's own time: moving its clock on would end thousands of the
    // stranger's records at once): no more than 15 s passes without a
    // grant, the attack's start and end included.
    int renewals = 0;
    double longest_gap = 0;
    clock_type::time_point last = attack_start;
    for (const clock_type::time_point granted : registrar.grants()) {
        if (granted <= attack_start) {
            last = granted;
            continue;
        }
        if (granted > attack_end) break;
        renewals++;
        longest_gap = std::max(longest_gap, std::chrono::duration<double>(granted - last).count());
        last = granted;
    }
    longest_gap = std::max(longest_gap, std::chrono::duration<double>(attack_end - last).count());
    EXPECT_GE(renewals, 1) << diagnostics();
    EXPECT_LE(longest_gap, 15.0) << "seconds without a grant under the attack\n" << registrar.log();
    const int sent_reports = reports_sent;

    // No report failed the call's INVITE at the registrar: it was repeated
    // there (at 0.5 and 1.5 s) until, unanswered, it moved on after 3.5 s
    // (the registrar never answers it). And line 0's registration never
    // lapsed.
    const std::string phone_log = phone_log_text(*relay);
    int invite_copies = 0;
    for (const std::string& line : registrar.other_requests()) invite_copies += line.compare(0, 7, "INVITE ") == 0;
    EXPECT_GE(invite_copies, 3) << "the INVITE left the registrar before its repetitions\n" << phone_log;
    EXPECT_EQ(phone_log.find("REGISTRATION|REGISTRAR|REFUSED|0|"), std::string::npos) << registrar.log();
    // The reports reached the phone as quoting a datagram it sent there
    // (most of them at least: lid, too, is busy).
    EXPECT_GE(sent_reports, total_reports * 9 / 10);
    EXPECT_GE(counted->vouched, sent_reports / 2)
        << counted->passed << " reports passed on, " << counted->vouched << " as quoting a datagram, of "
        << sent_reports << " sent";
    lid.expect_running_clean();
}

}  // namespace
