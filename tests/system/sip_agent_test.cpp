// The phone's SIP user agent as peers see it: the real device daemon on a
// simulated board runs the real phone application; sipp and sockets of the
// test send it requests over UDP and TCP and read its answers, and the phone
// sends a request of its own over a TCP tunnel (through its test entry).
// Everything the phone writes passes a recording relay, so the tests also
// see the LPCP side of each exchange.
//
// One daemon serves all the tests of the suite, in a network of its own:
// port 5060 of the peer's address is free whatever holds it on the
// machine's wildcard address. Skipped when sipp is missing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/shared_data.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/shared_suite.h"
#include "system/sipp_peer.h"
#include "system/test_requests.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

std::string torture_folder() { return test_support::shared_testdata("sip-torture"); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string call_id_of(const std::string& message) {
    static const std::regex call(R"(\r\n(?:Call-ID|i)[ \t]*:[ \t]*([^\r\n]+))", std::regex::icase);
    std::smatch m;
    const std::string head = message.substr(0, message.find("\r\n\r\n"));
    return std::regex_search(head, m, call) ? std::string(m[1]) : std::string();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

struct environment : suite_environment {
    // First: everything after it lives in the network and ends before it.
    std::unique_ptr<private_network> network;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    std::string peer_address = own_address(61);
    udp_collector peer;
    int sip_port = -1;
    int next_cseq = 9300;

    void send_test(const std::string& sip_text) { relay->send_to_application(test_send(sip_text, next_cseq++)); }
    void send_lpcp(const std::string& text) { relay->send_to_application(text); }

    // The SIP texts the phone wrote to its UDP or TCP tunnels that contain
    // `part`.
    std::vector<std::string> phone_sent(const std::string& part) {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if ((m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP") || m.is_request("TUNNEL TCP PDU"))
                if (m.body.find(part) != std::string::npos) out.push_back(m.body);
        return out;
    }
    bool wait_phone_sent(const std::string& part, size_t count, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (phone_sent(part).size() < count) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::vector<lpcp_message> from_application(const std::string& request) {
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : relay->from_application()) {
            // The web server's listeners are not the SIP tunnels.
            const std::string name = m.header("Name");
            if (m.is_request(request) && name != "HTTP" && name != "HTTPS" && name != "XMLSOCK") out.push_back(m);
        }
        return out;
    }

    std::string diagnostics() { return tunnel_traffic(*relay) + "--- stderr:\n" + lid.read("stderr"); }

    bool start() {
        if (sipp_path().empty()) return skip("sipp is not installed (Debian package sip-tester)");
        const std::string why = private_network::unavailable();
        if (!why.empty()) return skip(why);
        network = std::make_unique<private_network>("agent");
        if (!network->entered()) return fail(network->error());
        lid.run_in_namespace(network->name());
        // Port 5060 of an address of its own: the answers to requests whose
        // Via names no port go there. Refused by ICMP, they would mark the
        // address as failing, and the answers after them would not go out.
        if (!peer.open(peer_address, 5060)) return fail("cannot bind " + peer_address + ":5060");
        sip_port = free_sip_port();
        if (sip_port <= 0) return fail("no free port");
        const std::string started = start_with_relay(
            lid, relay,
            {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port), "ip_adr:RW:10.9.8.7",
             "user_name1:RW:alice", "user_host1:RW:10.9.8.7",
             // The user interface refuses every call (forwarded to no one):
             // each INVITE is answered at once.
             "redirect_event:RW:all"});
        if (!started.empty()) return fail(started);
        // The first request the phone sends opens its SIP tunnels.
        send_test(sip_request("OPTIONS", "probe@" + peer_address + ":" + std::to_string(peer.port), "open@test"));
        if (!peer.wait_for("open@test", 1, 10s)) return fail("the phone's first request never came\n" + diagnostics());
        return true;
    }

    void finish() {
        EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
        EXPECT_EQ(relay->connections(), 1) << "the phone application kept its connection";
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }
};

class SipAgentSystem : public shared_suite<environment> {
protected:
    std::string phone() { return "127.0.0.1:" + std::to_string(env().sip_port); }

    // A request from the peer socket whose answers come back to it.
    std::string peer_request(const std::string& method, const std::string& call_id, const std::string& extra = "",
                             const std::string& branch = "z9hG4bK-peer") {
        return method + " sip:alice@127.0.0.1:" + std::to_string(env().sip_port) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
               env().peer_address + ":" + std::to_string(env().peer.port) + ";branch=" + branch +
               ";rport\r\nFrom: <sip:tester@" + env().peer_address + ">;tag=p1\r\nTo: <sip:alice@127.0.0.1>\r\n"
               "Call-ID: " + call_id + "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra;
    }

    void core_answers(const std::string& transport) {
        const std::string t = transport == "t1" ? "TCP" : "UDP";
        const struct {
            const char* name;
            const char* request_line;
            const char* method;
            int status;
        } cases[] = {
            {"options", "OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0", "OPTIONS", 200},
            {"version", "OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/3.0", "OPTIONS", 505},
            {"update", "UPDATE sip:alice@[remote_ip]:[remote_port] SIP/2.0", "UPDATE", 501},
            {"bye", "BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0", "BYE", 481},
            {"cancel", "CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0", "CANCEL", 481},
        };
        for (const auto& c : cases) {
            const std::string call = std::string("core") + c.name + transport + "-";
            const std::string request = std::string(c.request_line) +
                                        "\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];rport\n"
                                        "From: <sip:tester@[local_ip]:[local_port]>;tag=[pid]t\n"
                                        "To: <sip:alice@[remote_ip]:[remote_port]>\nCall-ID: [call_id]"
                                        "\nCSeq: 1 " + c.method + "\nMax-Forwards: 70\nContent-Length: 0\n";
            std::string output;
            const int status = run_sipp_client(env().lid.board(), std::string("core") + c.name + transport,
                                               one_request_scenario(request, c.status), phone(), env().peer_address,
                                               transport, &output);
            EXPECT_EQ(status, 0) << c.name << " over " << t << "\n" << output
                                 << env().lid.read("sipp_core" + std::string(c.name) + transport + ".log")
                                 << env().diagnostics();
            const auto answers = env().phone_sent(call);
            ASSERT_EQ(answers.size(), 1u) << c.name << " over " << t;
            EXPECT_EQ(first_line(answers[0]).substr(0, 11), "SIP/2.0 " + std::to_string(c.status)) << answers[0];
            if (c.status != 200) continue;
            const std::string& a = answers[0];
            EXPECT_EQ(sip_header_value(a, "Allow"), "INVITE, ACK, CANCEL, BYE, REFER, OPTIONS, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, INFO");
            EXPECT_EQ(sip_header_value(a, "Allow-Events"), "talk, hold, refer");
            EXPECT_EQ(sip_header_value(a, "Accept"), "application/sdp");
            EXPECT_EQ(sip_header_value(a, "Supported"), "timer, 100rel, replaces");
            EXPECT_EQ(sip_header_value(a, "Content-Length"), "0");
            EXPECT_NE(sip_header_value(a, "Via").find("SIP/2.0/" + t + " " + env().peer_address), std::string::npos) << a;
        }
    }

};

TEST_F(SipAgentSystem, TheCoreAnswersRequestsOutsideAnyCallOverUdp) { core_answers("u1"); }

TEST_F(SipAgentSystem, TheCoreAnswersRequestsOutsideAnyCallOverTcp) {
    core_answers("t1");
    // The answers left on the connections that sipp opened.
    for (const lpcp_message& m : env().from_application("TUNNEL TCP PDU"))
        if (m.body.find("Call-ID: core") != std::string::npos) {
            EXPECT_EQ(m.header("Name").substr(0, 4), "SIP ") << m.header("Name");
        }
}

TEST_F(SipAgentSystem, ATruncatedBodyIsABadRequest) {
    const std::string text = peer_request("INVITE", "truncated@test") +
                             "Content-Type: application/sdp\r\nContent-Length: 120\r\n\r\nv=0\r\n";
    ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, text));
    ASSERT_TRUE(env().peer.wait_for_all({"truncated@test", "SIP/2.0 400 Bad Request"}, 1, 10s)) << env().diagnostics();
}

TEST_F(SipAgentSystem, ARetransmittedRequestGetsTheSameAnswerAndIsHandledOnce) {
    // Each INVITE the phone handles is refused (it requires an extension the
    // phone lacks) with a To tag of its own: the repetition's answer carries
    // the first one's tag.
    const std::string require = "Require: precondition\r\n";
    const std::string text = peer_request("INVITE", "again@test", require, "z9hG4bK-again") + "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, text));
    ASSERT_TRUE(env().peer.wait_for("again@test", 1, 10s)) << env().diagnostics();
    ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, text));
    ASSERT_TRUE(env().peer.wait_for("again@test", 2, 10s)) << env().diagnostics();
    const auto answers = env().peer.with("again@test");
    EXPECT_EQ(first_line(answers[0].bytes), "SIP/2.0 420 Bad Extension");
    EXPECT_EQ(answers[1].bytes, answers[0].bytes);
    EXPECT_NE(sip_header_value(answers[0].bytes, "To").find(";tag="), std::string::npos);
    // A third INVITE of another transaction is handled anew: another tag.
    const std::string other = peer_request("INVITE", "again@test", require, "z9hG4bK-again2");
    ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, other.substr(0, other.find("CSeq: 1")) + "CSeq: 2 INVITE\r\n" + require + "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(env().peer.wait_for("again@test", 3, 10s)) << env().diagnostics();
    EXPECT_NE(sip_header_value(env().peer.with("again@test")[2].bytes, "To"), sip_header_value(answers[0].bytes, "To"));
}

TEST_F(SipAgentSystem, ARequestOfOursThatComesBackIsALoop) {
    const std::string target = "loop@" + env().peer_address + ":" + std::to_string(env().peer.port);
    env().send_test(sip_request("OPTIONS", target, "loop@test"));
    ASSERT_TRUE(env().peer.wait_for("OPTIONS sip:loop@", 1, 10s)) << env().diagnostics();
    const std::string ours = env().peer.with("OPTIONS sip:loop@")[0].bytes;
    ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, ours));
    ASSERT_TRUE(env().peer.wait_for_all({"loop@test", "SIP/2.0 482 Loop Detected"}, 1, 10s)) << env().diagnostics();
}

TEST_F(SipAgentSystem, TortureMessagesAreHandledOrRefusedWithoutHarm) {
    const std::string folder = torture_folder();
    const std::string index = read_file(folder + "/INDEX.md");
    if (index.empty()) GTEST_SKIP() << "no torture messages in " << folder;
    // "| file.dat | section | class | ..." rows.
    std::map<std::string, std::string> classes;
    static const std::regex row(R"(\| ([a-z0-9]+\.dat) \| [^|]+ \| ([a-z]+) \|)");
    for (std::sregex_iterator it(index.begin(), index.end(), row), end; it != end; ++it) classes[(*it)[1]] = (*it)[2];
    ASSERT_GE(classes.size(), 40u);
    int sent = 0;
    for (const auto& c : classes) {
        std::string message = read_file(folder + "/" + c.first);
        ASSERT_FALSE(message.empty()) << c.first;
        // Many of the messages share one Via branch; each gets its own, so
        // that none is taken for a retransmission of another (that
        // matching has tests of its own).
        static const std::string shared_branch = "z9hG4bKkdjuw";
        for (size_t at = message.find(shared_branch); at != std::string::npos;
             at = message.find(shared_branch, at + shared_branch.size() + 4))
            message.insert(at + shared_branch.size(), "t" + std::to_string(100 + sent));
        sent++;
        ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, message)) << c.first;
        // Paced: the daemon drops datagrams beyond what the application
        // has not yet taken, and a loaded machine slows the application.
        std::this_thread::sleep_for(20ms);
    }
    // The phone still answers, after every one of them.
    const std::string probe = peer_request("OPTIONS", "after-torture@test") + "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(env().peer.send_to("127.0.0.1", env().sip_port, probe));
    ASSERT_TRUE(env().peer.wait_for_all({"after-torture@test", "SIP/2.0 200 OK"}, 1, 10s)) << env().diagnostics();
    for (const auto& c : classes) {
        const std::string message = read_file(folder + "/" + c.first);
        const std::string call = call_id_of(message);
        if (call.size() < 6) continue;  // nothing to tell its answers by
        const bool response = message.compare(0, 4, "SIP/") == 0;
        const auto answers = env().phone_sent("Call-ID: " + call);
        if (response) {
            EXPECT_TRUE(answers.empty()) << c.first << ": a response is never answered\n" << answers[0];
            continue;
        }
        // An answer whose Via names a host waits for its route; give it
        // the time.
        if (c.second == "valid" && answers.empty()) env().wait_phone_sent("Call-ID: " + call, 1, 10s);
        if (c.second == "valid") {
            EXPECT_FALSE(env().phone_sent("Call-ID: " + call).empty())
                << c.first << " was not answered\n" << env().lid.read("calls.log");
        }
        for (const std::string& a : answers) {
            const int status = std::atoi(a.c_str() + 8);
            // Spaces inside angle brackets, display names with commas and
            // blanks after the version of the request line are read
            // leniently, as RFC 4475 allows.
            const bool lenient = c.first == "badaspec.dat" || c.first == "baddn.dat" || c.first == "trws.dat";
            if (c.second == "invalid" && !lenient) { EXPECT_GE(status, 400) << c.first << ": " << first_line(a); }
            EXPECT_EQ(a.compare(0, 8, "SIP/2.0 "), 0) << c.first << ": only answers leave\n" << a;
        }
    }
    const auto bad_version = env().phone_sent("Call-ID: " + call_id_of(read_file(folder + "/badvers.dat")));
    ASSERT_FALSE(bad_version.empty());
    EXPECT_EQ(first_line(bad_version[0]), "SIP/2.0 505 Version Not Supported");
    const auto truncated = env().phone_sent("Call-ID: " + call_id_of(read_file(folder + "/clerr.dat")));
    ASSERT_FALSE(truncated.empty());
    EXPECT_EQ(first_line(truncated[0]), "SIP/2.0 400 Bad Request");
}

TEST_F(SipAgentSystem, StreamFramingSplitsAndJoinsMessagesOnAPeersConnection) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, env().peer_address.c_str(), &local.sin_addr);
    socklen_t len = sizeof local;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const int local_port = ntohs(local.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(env().sip_port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto request = [&](const std::string& call) {
        std::string text = peer_request("OPTIONS", call, "Content-Length: 0\r\n\r\n", "z9hG4bK-" + call.substr(0, 7));
        text.replace(text.find("SIP/2.0/UDP " + env().peer_address + ":" + std::to_string(env().peer.port)),
                     12 + env().peer_address.size() + 1 + std::to_string(env().peer.port).size(),
                     "SIP/2.0/TCP " + env().peer_address + ":" + std::to_string(local_port));
        return text;
    };
    const std::string first = request("split-1@test");
    const std::string joined = first.substr(40) + "\r\n\r\n" + request("split-2@test");
    ASSERT_EQ(send(fd, first.data(), 40, MSG_NOSIGNAL), 40);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(send(fd, joined.data(), joined.size(), MSG_NOSIGNAL), static_cast<ssize_t>(joined.size()));
    std::string got;
    const auto deadline = clock_type::now() + 10s;
    while (got.find("split-2@test") == std::string::npos && clock_type::now() < deadline) {
        bool closed = false;
        receive_some(fd, clock_type::now() + 200ms, got, closed);
        if (closed) break;
    }
    close(fd);
    const size_t one = got.find("Call-ID: split-1@test");
    const size_t two = got.find("Call-ID: split-2@test");
    ASSERT_NE(one, std::string::npos) << got << env().diagnostics();
    ASSERT_NE(two, std::string::npos) << got;
    EXPECT_LT(one, two);
    EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << got;
}

// Last in the suite: it moves the phone's clock a minute forward.
TEST_F(SipAgentSystem, ARequestOverTcpOpensATunnelAndAnIdleTunnelCloses) {
    udp_collector probe;
    ASSERT_TRUE(probe.open(env().peer_address, 0));
    const int uas_port = free_port();
    const std::string directory = env().lid.board();
    const std::string scenario = directory + "/tcp_uas.xml";
    {
        std::ofstream out(scenario);
        out << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer OPTIONS">
  <recv request="OPTIONS"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]uas
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
</scenario>
)";
    }
    namespace_program uas;
    ASSERT_TRUE(uas.start(std::string(), {sipp_path(), "-sf", scenario, "-i", env().peer_address, "-p",
                                          std::to_string(uas_port), "-t", "t1", "-nostdin", "-trace_msg",
                                          "-message_file", directory + "/sipp_tcp_uas.log"},
                          directory + "/sipp_tcp_uas.out"));
    std::this_thread::sleep_for(500ms);  // sipp listens
    const std::string target = "bob@" + env().peer_address + ":" + std::to_string(uas_port);
    std::string text = sip_request("OPTIONS", target, "tcp-out@test");
    text.insert(text.find("Content-Length"), "Contact: <sip:alice@10.9.8.7:5060;transport=tcp>\r\n");
    env().send_test(text);
    // sipp's answer comes back on the tunnel.
    const auto deadline = clock_type::now() + 10s;
    std::vector<lpcp_message> answers;
    while (answers.empty() && clock_type::now() < deadline) {
        for (const lpcp_message& m : env().relay->from_lid())
            if (m.is_request("TUNNEL TCP PDU") && m.body.find("tcp-out@test") != std::string::npos) answers.push_back(m);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(answers.empty()) << env().diagnostics() << directory << "\n" << env().lid.read("sipp_tcp_uas.out");
    EXPECT_EQ(answers[0].body.rfind("SIP/2.0 200 OK\r\n", 0), 0u);

    // The tunnel was asked for, its local port reported, and the request
    // sent on it with Via and Contact on that port.
    std::string name, setup_cseq;
    for (const lpcp_message& m : env().from_application("TUNNEL TCP RSETUP"))
        if (m.header("Remote") == env().peer_address + ":" + std::to_string(uas_port)) {
            name = m.header("Name");
            setup_cseq = m.header("CSeq");
        }
    ASSERT_FALSE(name.empty()) << env().diagnostics();
    EXPECT_EQ(answers[0].header("Name"), name);
    std::string local_port;
    for (const lpcp_message& m : env().relay->from_lid())
        if (m.is_reply() && m.header("CSeq") == setup_cseq) local_port = m.header("Local-Port");
    ASSERT_FALSE(local_port.empty());
    const auto sent = env().phone_sent("tcp-out@test");
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sip_header_value(sent[0], "Via").find("SIP/2.0/TCP 10.9.8.7:" + local_port + ";branch=z9hG4bK-"), std::string::npos)
        << sent[0];
    EXPECT_EQ(sip_header_value(sent[0], "Contact"), "<sip:10.9.8.7:" + local_port + ";transport=tcp>") << sent[0];

    // A minute without traffic closes the tunnel.
    EXPECT_TRUE(env().from_application("TUNNEL TCP CLOSE").empty());
    env().send_lpcp("TEST CLOCK LPCP/1.1\r\nSkip: 61000\r\nCSeq: " + std::to_string(env().next_cseq++) + "\r\n\r\n");
    const auto close_deadline = clock_type::now() + 10s;
    bool closed = false;
    while (!closed && clock_type::now() < close_deadline) {
        for (const lpcp_message& m : env().from_application("TUNNEL TCP CLOSE")) closed = closed || m.header("Name") == name;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed) << env().diagnostics();
}

}  // namespace
