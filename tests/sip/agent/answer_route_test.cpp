// Where answers go: to the source of the request they answer, whatever its
// top Via names. A stranger at 198.51.100.71 writes Vias that name
// 198.51.100.73 in every form the grammar allows and in forms that break
// it; over UDP each answer (its retransmissions too) reaches .71, at the
// source port when rport was asked for, else at the sent-by port; over TCP
// each takes the connection the request came on, and a new connection once
// that one is closed goes to .71 at the sent-by port.
#include <string>
#include <vector>

#include "tunnel_fixture.h"

using namespace agent_test;

namespace {

const std::string stranger = "198.51.100.71";
const std::string named = "198.51.100.73";

struct via_form {
    const char* name;
    std::string via;   // the text after "Via: ", folds and further values included
    int udp_port;      // where a UDP answer goes on the stranger's host
    bool refused;      // answered 400: the top Via breaks the grammar
};

// Every form names .73 (port 5070) somewhere; the stranger sends from port
// 5099.
std::vector<via_form> forms() {
    const std::string v = named;
    const std::string b = ";branch=z9hG4bK-x";
    return {
        {"plain", "SIP/2.0/UDP " + v + ":5070" + b, 5070, false},
        {"rport", "SIP/2.0/UDP " + v + ":5070" + b + ";rport", 5099, false},
        {"backslash after the branch", "SIP/2.0/UDP " + v + ":5070" + b + "\\", 5070, false},
        {"backslash after rport", "SIP/2.0/UDP " + v + ":5070" + b + ";rport\\", 5070, false},
        {"backslash after a quoted parameter", "SIP/2.0/UDP " + v + ":5070" + b + ";x=\"q\"\\", 5070, false},
        {"tab before two hosts", "SIP/2.0/UDP\t" + v + ":5070 " + stranger + b, 5099, true},
        {"tab before two hosts, rport", "SIP/2.0/UDP\t" + v + ":5070 " + stranger + b + ";rport", 5099, true},
        {"empty items", "SIP/2.0/UDP " + v + ":5070" + b + ";;", 5070, false},
        {"empty item before rport", "SIP/2.0/UDP " + v + ":5070" + b + ";;rport", 5099, false},
        {"unclosed quote", "SIP/2.0/UDP " + v + ":5070" + b + ";x=\";rport", 5070, false},
        {"maddr", "SIP/2.0/UDP " + v + ":5070" + b + ";maddr=" + v, 5070, false},
        {"the sender's received", "SIP/2.0/UDP " + v + ":5070" + b + ";received=" + v + ";rport=6000", 5099, false},
        {"upper case", "SIP/2.0/UDP " + v + ":5070;BRANCH=z9hG4bK-x;RPORT;RECEIVED=" + v + ";MADDR=" + v, 5099,
         false},
        {"lower case protocol", "sip/2.0/udp " + v + ":5070" + b, 5070, false},
        {"tabs", "SIP/2.0/UDP\t" + v + ":5070\t;\tbranch=z9hG4bK-x\t;\trport", 5099, false},
        {"blanks around slashes", "SIP / 2.0 / UDP " + v + " ; branch=z9hG4bK-x", 5060, false},
        {"folded lines", "SIP/2.0/UDP\r\n " + v + ":5070\r\n\t" + b + ";rport", 5099, false},
        {"two values", "SIP/2.0/UDP " + v + ":5070" + b + ", SIP/2.0/UDP " + stranger + ":5080;branch=z9hG4bK-y",
         5070, false},
        {"backslash before a comma", "SIP/2.0/UDP " + v + ":5070" + b + "\\, SIP/2.0/UDP " + stranger + ";rport",
         5070, false},
        {"IPv6", "SIP/2.0/UDP [2001:db8::73]:5070" + b + ";rport", 5099, false},
        {"IPv6 unclosed", "SIP/2.0/UDP [2001:db8::73:5070" + b, 5099, true},
        {"no sent-by", "SIP/2.0/UDP " + b, 5099, true},
        {"no port after the colon", "SIP/2.0/UDP " + v + ":" + b, 5099, true},
        {"TLS without a port", "SIP/2.0/TLS " + v + b, 5060, false},
        {"the source as sent-by", "SIP/2.0/UDP " + stranger + ":5070" + b, 5070, false},
    };
}

// An OPTIONS and an INVITE to a user the phone does not have, each with
// the form as its Via.
std::vector<std::string> requests_with(const std::string& via, int row) {
    std::vector<std::string> out;
    for (const char* method : {"OPTIONS", "INVITE"}) {
        const std::string user = std::string(method) == "INVITE" ? "nobody" : "alice";
        out.push_back(std::string(method) + " sip:" + user + "@10.0.0.2 SIP/2.0\r\nVia: " + via +
                      "\r\nFrom: <sip:x@example.test>;tag=f" + std::to_string(row) + "\r\nTo: <sip:" + user +
                      "@10.0.0.2>\r\nCall-ID: " + method + std::to_string(row) + "@x\r\nCSeq: 1 " + method +
                      "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    }
    return out;
}

std::string status_of(const std::string& text) { return text.substr(0, text.find("\r\n")); }
std::string host_of(const std::string& remote) { return remote.substr(0, remote.rfind(':')); }

class AnswerRoute : public tunnel_fixture {
protected:
    // The connections the phone opened to a peer (its own listener aside).
    std::vector<lpcp_message> connections_opened() {
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : written("TUNNEL TCP RSETUP"))
            if (!m.header("Remote").empty()) out.push_back(m);
        return out;
    }
};

}  // namespace

TEST_F(AnswerRoute, OverUdpEveryAnswerGoesToTheSourceWhateverTheTopViaSays) {
    int row = 0;
    for (const via_form& f : forms()) {
        SCOPED_TRACE(f.name);
        sip_sent.clear();
        for (const std::string& text : requests_with(f.via, row)) deliver(text, stranger, 5099);
        row++;
        // The answers to the INVITE are sent again until the lifetime of
        // their transaction ends.
        advance(40000);
        ASSERT_GE(sip_sent.size(), 2u);
        for (const datagram& d : sip_sent) EXPECT_EQ(host_of(d.remote), stranger) << status_of(d.text);
        EXPECT_EQ(sip_sent[0].remote, stranger + ":" + std::to_string(f.udp_port));
        EXPECT_EQ(status_of(sip_sent[0].text), f.refused ? "SIP/2.0 400 Bad Request" : "SIP/2.0 200 OK");
        EXPECT_EQ(status_of(sip_sent[1].text), f.refused ? "SIP/2.0 400 Bad Request" : "SIP/2.0 404 Not Found");
    }
}

TEST_F(AnswerRoute, OverTcpEveryAnswerTakesTheConnectionTheRequestCameOn) {
    int row = 0;
    for (const via_form& f : forms()) {
        SCOPED_TRACE(f.name);
        const std::string tunnel = "SIP " + std::to_string(100 + row);
        tcp("ACCEPT", tunnel, "", stranger + ":" + std::to_string(40000 + row));
        std::string via = f.via;
        for (size_t at = via.find("UDP"); at != std::string::npos; at = via.find("UDP", at)) via.replace(at, 3, "TCP");
        for (const std::string& text : requests_with(via, row)) tcp("PDU", tunnel, text);
        row++;
        advance(40000);
        const std::vector<lpcp_message> pdus = written("TUNNEL TCP PDU");
        ASSERT_EQ(pdus.size(), 2u);
        for (const lpcp_message& m : pdus) EXPECT_EQ(m.header("Name"), tunnel) << status_of(m.body);
        EXPECT_EQ(status_of(pdus[1].body), f.refused ? "SIP/2.0 400 Bad Request" : "SIP/2.0 404 Not Found");
        EXPECT_TRUE(connections_opened().empty()) << connections_opened()[0].header("Remote");
        EXPECT_TRUE(sip_sent.empty()) << sip_sent[0].remote;
        others.clear();
    }
}

// The phone refuses the stranger's call only after its connection closed:
// a new connection goes to the stranger's host at the port its Via names.
TEST_F(AnswerRoute, AnAnswerAfterItsConnectionClosedOpensOneToTheSourceAtTheSentByPort) {
    tcp("ACCEPT", "SIP 9", "", stranger + ":40009");
    std::string invite = requests_with("SIP/2.0/TCP " + named + ":5070;branch=z9hG4bK-late", 9)[1];
    invite.replace(invite.find("nobody"), 6, "alice");
    invite.replace(invite.find("To: <sip:nobody"), 15, "To: <sip:alice");
    tcp("PDU", "SIP 9", invite);
    ASSERT_FALSE(agent().connections.empty());
    const str call = agent().connections.begin()->name;
    tcp("CLOSE", "SIP 9");
    others.clear();
    agent().command(str("REJECT"), call, str("603 Decline"), str(), str(), str(), str());
    const std::vector<lpcp_message> setups = connections_opened();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].header("Remote"), stranger + ":5070");
    reply(std::stoi(setups[0].header("CSeq")), "200 Ok", "40200");
    const std::vector<lpcp_message> pdus = written("TUNNEL TCP PDU");
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(status_of(pdus[0].body), "SIP/2.0 603 Decline");
    // The peer's Via is the request's, not given the tunnel's port.
    EXPECT_NE(pdus[0].body.find("Via: SIP/2.0/TCP " + named + ":5070;branch=z9hG4bK-late;received=" + stranger),
              std::string::npos)
        << pdus[0].body;
}

// A repetition is what comes again from the same host: the stored answer
// goes back there. The same text from another host is that host's own
// request, answered there, and keeps nothing of the first from being
// handled.
TEST_F(AnswerRoute, ARepetitionComesFromTheHostOfTheFirst) {
    const std::string options = requests_with("SIP/2.0/UDP " + named + ";branch=z9hG4bK-rep;rport", 1)[0];
    deliver(options, stranger, 5099);
    deliver(options, "198.51.100.72", 5099);
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(sip_sent[1].remote, "198.51.100.72:5099");
    deliver(options, stranger, 5099);
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[2].remote, stranger + ":5099");
    EXPECT_EQ(sip_sent[2].text, sip_sent[0].text);
    EXPECT_EQ(agent().received_packets.size(), 2);
}

// A response that answers no received request has no source to go to: it
// is not sent, whatever its Via names.
TEST_F(AnswerRoute, AResponseWithoutARequestSourceIsNotSent) {
    sip_packet answer(str("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-own;rport=5060\r\n"
                          "From: <sip:bob@example.test>;tag=b\r\nTo: <sip:alice@10.0.0.2>;tag=a\r\nCall-ID: own@x\r\n"
                          "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    current_phone = phones.begin();
    send_packet(agent(), answer);
    take();
    EXPECT_TRUE(sip_sent.empty());
    EXPECT_TRUE(written("TUNNEL TCP RSETUP").empty());
    EXPECT_EQ(test_support::log_lines_with("answers no received request, not sent"), 1);
}
