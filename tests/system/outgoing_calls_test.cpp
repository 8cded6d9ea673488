// Calls the phone places, with the real device daemon and phone
// application: the user interface's DIAL, CANCEL and CLOSE given through the
// phone's test request, the called party a sipp UAS (its built-in one
// behind kamailio as a record-routing proxy, or scenarios of the tests
// answered directly), and what the stack reported read from the phone's
// log. Skipped when sipp (or kamailio) is missing.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/test_requests.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The fixture runs the daemon and the phone with a recording relay between them. Requests go in
// through relay->send_to_application; what happened is read back from two places, the phone's log
// (events) and the traffic the relay recorded (sent, media_sent). Both records grow for the whole
// test, so a test that places several calls must compare against an earlier count or use a call id
// of its own.
class OutgoingCallSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        // Chosen here, before anything starts, because start_phone writes it into the phone's
        // settings.
        sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
    }

    // Starts the daemon and the phone; with `proxy` set the identity's
    // registrar and outbound proxy is kamailio.
    void start_phone(bool proxy, const std::vector<std::string>& extra = {}) {
        const std::string directory = lid.board();
        ASSERT_FALSE(directory.empty());
        std::vector<std::string> settings = {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                             "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(64),
                                             "log_level:RW:5", "user_name1:RW:201"};
        if (proxy) {
            // GTEST_SKIP returns from this helper and not from the test body that called it. So a
            // test that asks for the proxy has to look at IsSkipped() after start_phone and return
            // by itself, or it would go on with a null relay.
            if (kamailio_path().empty() || kamcmd_path().empty())
                GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
            const int port = free_port();
            ASSERT_GT(port, 0);
            // Set before start, so that kamailio is brought up as a proxy as well as a registrar.
            // The address and port it gets are needed for the settings below, which is why it
            // starts ahead of the phone.
            registrar.proxy = true;
            ASSERT_TRUE(registrar.start(directory, own_address(63), port, {{"201", "pw201"}})) << registrar.log();
            const std::string host = registrar.address + ":" + std::to_string(port);
            settings.insert(settings.end(), {"user_host1:RW:" + host, "user_pass1:RW:pw201",
                                             "user_outbound1:RW:" + host});
        }
        settings.insert(settings.end(), extra.begin(), extra.end());
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    }

    // TearDown also runs after a skip or a failed start. The relay is then still null, no phone
    // ran that could be checked, and the function leaves early.
    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
        registrar.stop();
    }

    // Sends one user interface command. The CSeq comes from the counter shared with skip_clock, so
    // no two requests of a test carry the same number.
    void command(const std::string& word, const std::vector<std::string>& args) {
        relay->send_to_application(test_command(word, args, cseq++));
    }
    // Places the call under the id c1, which is also the default call of events and
    // wait_for_event. Tests with several calls send DIAL themselves with other ids.
    void dial(const std::string& target) { command("DIAL", {"c1", target}); }
    // Moves the phone's clock on by ms milliseconds, so its timers of half a minute or more can be
    // tested without waiting. The tests' own deadlines run on real time and are not touched by it.
    void skip_clock(int ms) {
        relay->send_to_application("TEST CLOCK LPCP/1.1\r\nSkip: " + std::to_string(ms) + "\r\nCSeq: " +
                                   std::to_string(cseq++) + "\r\n\r\n");
    }

    std::string phone_log() { return phone_log_text(*relay); }
    // Reads the whole log again at each call, so the list holds everything reported for the call
    // since the phone started, oldest entries included.
    std::vector<std::string> events(const std::string& call = "c1") { return call_event_words(phone_log(), call); }
    // Waits until the call's events hold `word` `count` times.
    bool wait_for_event(const std::string& word, std::chrono::milliseconds within = 10s, size_t count = 1,
                        const std::string& call = "c1") {
        // The log is looked at before the deadline is tested, so even an expired wait has looked
        // at least once.
        const auto deadline = clock_type::now() + within;
        for (;;) {
            const std::vector<std::string> w = events(call);
            // The count covers the whole log, not what came since the call of this function. To
            // wait for a second CONNECTED, pass count 2; with 1 the first one would satisfy it at
            // once.
            if (static_cast<size_t>(std::count(w.begin(), w.end(), word)) >= count) return true;
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The SIP messages the phone sent whose first line starts with `start`,
    // with the destination ("host:port") before each.
    struct sent_message {
        std::string remote, text;
    };
    // Matches the start of the message only, so give the method with its blank, as in "INVITE ".
    // An answer starts with SIP/2.0 and is not taken for a request, although its CSeq names the
    // method too. The messages are copies, in the order the relay recorded them, from the start of
    // the test on.
    std::vector<sent_message> sent(const std::string& start) {
        std::vector<sent_message> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, start.size(), start) == 0)
                out.push_back({m.header("Remote"), m.body});
        return out;
    }
    // Media of the call started in the daemon, or reported for it.
    bool media_sent() {
        // Media can show in two ways: as an RTP SEND request to the daemon, which is counted
        // whatever call it belongs to, or as an RTPT entry for c1 in the phone's log.
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("RTP SEND")) return true;
        for (const std::string& e : stack_events(phone_log()))
            if (e.compare(0, 8, "RTPT|c1|") == 0 && e.compare(8, 9, "0.0.0.0:0") != 0) return true;
        return false;
    }
    // The SIP part of the diagnostics for a test whose called party is not a sipp_uas.
    std::string diagnostics_received() {
        std::string received;
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP") received += m.body + "\n";
        return received;
    }
    std::string diagnostics(sipp_uas& uas) {
        std::string received;
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP") received += m.body + "\n";
        return phone_log() + "--- sipp:\n" + uas.messages() + "--- phone received:\n" + received +
               "--- tunnels:\n" + tunnel_traffic(*relay) +
               "--- kamailio:\n" + registrar.log() + "--- stderr:\n" + lid.read("stderr");
    }

    // Members are destroyed in reverse order, so the relay and the registrar go before lid. The
    // registrar was started in lid's directory; keep lid declared first.
    lid_process lid;
    kamailio_registrar registrar;
    std::unique_ptr<recording_relay> relay;
    int sip_port = -1;
    // Shared by command and skip_clock, and counted up by one for each request.
    int cseq = 9700;
};

// Without a line end in the message, find gives npos and substr returns the whole text.
std::string first_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }

TEST_F(OutgoingCallSystem, ACallThroughTheProxyRingsIsAnsweredAndClosed) {
    start_phone(true);
    if (IsSkipped()) return;
    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "uas", "", own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << diagnostics(uas);

    // Asks for at least one INVITE and not exactly one: over UDP the phone may repeat it while no
    // answer has come. The checks use the first.
    const std::vector<sent_message> invites = sent("INVITE ");
    ASSERT_FALSE(invites.empty());
    const std::string& invite = invites[0].text;
    EXPECT_EQ(first_line(invite), "INVITE " + uas.target("service") + " SIP/2.0");
    EXPECT_EQ(invites[0].remote, registrar.address + ":" + std::to_string(registrar.port)) << "to the outbound proxy";
    // The order of the payload types is the phone's order of preference and part of the check. 101
    // comes last and is the telephone events, not a codec.
    EXPECT_TRUE(std::regex_search(invite, std::regex("\r\nm=audio \\d+ RTP/AVP 0 8 3 18 4 9 101\r\n"))) << invite;
    EXPECT_NE(invite.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n"),
              std::string::npos)
        << invite;
    // Each answer is reported (100 from kamailio, 180 and 200 from sipp);
    // ringing comes with the 180, the answer and its media with the 200.
    std::vector<std::string> sequence;
    for (const std::string& e : stack_events(phone_log())) {
        // Twenty characters reach just past the status code: "STATE|c1|SIP/2.0 180" is kept and
        // the reason phrase after it dropped, so the wording of kamailio or sipp does not matter.
        if (e.compare(0, 8, "STATE|c1") == 0) sequence.push_back(e.substr(0, 20));
        if (e == "FREE|c1|LOCAL" || e == "CONNECTED|c1") sequence.push_back(e);
    }
    // Compares the whole list, so a missing, repeated or misplaced report fails as well as a wrong
    // one.
    EXPECT_EQ(sequence, std::vector<std::string>({"STATE|c1|SIP/2.0 100", "STATE|c1|SIP/2.0 180", "FREE|c1|LOCAL",
                                                  "STATE|c1|SIP/2.0 200", "CONNECTED|c1"}))
        << diagnostics(uas);
    EXPECT_TRUE(media_sent()) << diagnostics(uas);
    // sipp's own UAS does not return kamailio's Record-Route: the ACK goes
    // by the outbound proxy, which passes it on.
    const std::vector<sent_message> acks = sent("ACK ");
    // A repeated 200 would be acknowledged again, so exactly one ACK also means that the first one
    // reached sipp. Its CSeq keeps the number of the INVITE, 1, with the method changed.
    ASSERT_EQ(acks.size(), 1u) << diagnostics(uas);
    EXPECT_EQ(acks[0].remote, registrar.address + ":" + std::to_string(registrar.port));
    EXPECT_NE(acks[0].text.find("\r\nCSeq: 1 ACK\r\n"), std::string::npos) << acks[0].text;

    command("CLOSE", {"c1"});
    // Waiting for sipp to end comes before the BYE is counted, so the BYE has passed the relay by
    // then.
    EXPECT_EQ(uas.wait(), 0) << "sipp had the ACK and the BYE\n" << diagnostics(uas);
    ASSERT_EQ(sent("BYE ").size(), 1u);
    EXPECT_TRUE(wait_for_event("FINISHED"));
}

// A called party that returns the Record-Route of the INVITE (as sipp's
// own UAS does not): the ACK and the BYE carry kamailio's loose route.
TEST_F(OutgoingCallSystem, TheRouteSetOfALooseRoutingProxyLeadsTheAckAndTheBye) {
    start_phone(true);
    if (IsSkipped()) return;
    sipp_uas uas;
    // [last_Record-Route:] copies the header from the last message received, here the INVITE as
    // kamailio passed it on. The 200 has to carry it, since the phone builds the route set of the
    // call from that answer.
    ASSERT_TRUE(uas.start(lid.board(), "rr", uas_scenario(
        "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 180 Ringing", "[last_Record-Route:]\n") +
        uas_send("SIP/2.0 200 OK", "[last_Record-Route:]\n", true) + "  <recv request=\"ACK\"/>\n"
        "  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << diagnostics(uas);
    command("CLOSE", {"c1"});
    EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
    // Stops after ";lr", so further parameters that kamailio may add to its route do not matter.
    // The lr itself does: it marks the loose router.
    const std::string route = "\r\nRoute: <sip:" + registrar.address + ":" + std::to_string(registrar.port) + ";lr";
    for (const char* method : {"ACK ", "BYE "}) {
        const std::vector<sent_message> requests = sent(method);
        ASSERT_EQ(requests.size(), 1u) << method << diagnostics(uas);
        // With a loose router the request line names the called party's Contact, and the proxy
        // appears in the Route header alone. The strict row of a later test shows the opposite
        // layout.
        EXPECT_EQ(first_line(requests[0].text), std::string(method) + "sip:" + uas.address + ":" +
                                                     std::to_string(uas.port) + ";transport=UDP SIP/2.0");
        EXPECT_NE(requests[0].text.find(route), std::string::npos) << requests[0].text;
    }
}

TEST_F(OutgoingCallSystem, CancelBeforeTheAnswerThroughTheProxy) {
    start_phone(true);
    if (IsSkipped()) return;
    sipp_uas uas;
    // The INVITE arrives with two Via headers, kamailio's on top and the phone's below. kamailio
    // sends a CANCEL of its own with a single Via, so the list needed for the 487 must be saved
    // when the INVITE arrives.
    ASSERT_TRUE(uas.start(lid.board(), "cancel", uas_scenario(
        // The 487 answers the INVITE: its Via list and CSeq, the rest as
        // the CANCEL's.
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"1\" assign_to=\"via1\"/>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"2\" assign_to=\"via2\"/>\n"
        "    </action>\n  </recv>\n" + uas_send("SIP/2.0 180 Ringing") +
        "  <recv request=\"CANCEL\"/>\n" + uas_send("SIP/2.0 200 OK") +
        "  <send>\n    <![CDATA[\nSIP/2.0 487 Request Terminated\nVia:[$via1]\nVia:[$via2]\n[last_From:]\n"
        "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: 1 INVITE\nContent-Length: 0\n\n    ]]>\n  </send>\n"
        "  <recv request=\"ACK\"/>\n"), own_address(65), free_port()));
    dial(uas.target("service"));
    // FREE shows that the 180 has arrived. A CANCEL may go out only after a provisional answer, so
    // cancelling earlier would test something else.
    ASSERT_TRUE(wait_for_event("FREE")) << diagnostics(uas);
    command("CANCEL", {"c1"});
    EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
    ASSERT_TRUE(wait_for_event("UNREACH")) << diagnostics(uas);
    const std::vector<sent_message> cancels = sent("CANCEL ");
    ASSERT_EQ(cancels.size(), 1u);
    // A CANCEL must repeat the request line address of the INVITE it ends, or the proxy cannot
    // match the two.
    EXPECT_EQ(first_line(cancels[0].text), "CANCEL " + uas.target("service") + " SIP/2.0");
    const std::vector<sent_message> acks = sent("ACK ");
    ASSERT_EQ(acks.size(), 1u) << "the 487 is acknowledged\n" << diagnostics(uas);
    EXPECT_NE(acks[0].text.find("\r\nCSeq: 1 ACK\r\n"), std::string::npos) << acks[0].text;
    const std::vector<std::string> all = stack_events(phone_log());
    EXPECT_NE(std::find(all.begin(), all.end(), "CONTINUED|c1"), all.end()) << diagnostics(uas);
    // The entry is the event, the call, the reason phrase, an empty field and the status code,
    // parted by bars. The comparison is exact, so the reason must be the one written in the
    // scenario's 487.
    EXPECT_NE(std::find(all.begin(), all.end(), "UNREACH|c1|Request Terminated||487"), all.end())
        << diagnostics(uas);
}

// The far end's answer to the INVITE, with the INVITE's Via and CSeq (the
// last request being another one, the PRACK).
std::string answer_to_invite() {
    // Usable only in a scenario that has stored the INVITE's Via in the variable via. [last_To:]
    // is taken as it stands because the PRACK, being inside the dialog, already carries our tag.
    // The CSeq is fixed at 1, which fits a call whose first INVITE is the one answered.
    return "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\nVia:[$via]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "CSeq: 1 INVITE\nContact: <sip:[local_ip]:[local_port];transport=[transport]>\nContent-Type: application/sdp\n"
           "Content-Length: [len]\n\nv=0\no=user1 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
           "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n    ]]>\n  </send>\n";
}

// The end of an answered call: the ACK, then our BYE answered.
const std::string ack_then_bye = "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                                 uas_send("SIP/2.0 200 OK", "", false, "[last_To:]");

// One phone places the four calls one after another, each to a new sipp with its own scenario.
// What sipp can check, it checks itself: a wrong header or a missing request makes its exit status
// differ from 0. The code after the call looks at what only the phone's side shows.
TEST_F(OutgoingCallSystem, AnsweredCallsWithPrackForksA422AndAStrictRouter) {
    start_phone(false);
    struct row {
        const char* name;
        std::string scenario;
    };
    const std::vector<row> rows = {
        // 183 with 100rel: PRACK with RAck before the 200 (which carries
        // the INVITE's Via, saved at its arrival).
        {"prack", "  <recv request=\"INVITE\">\n    <action><ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" "
                  "assign_to=\"via\"/></action>\n  </recv>\n" +
                      uas_send("SIP/2.0 183 Session Progress", "Require: 100rel\nRSeq: 1\n", true) +
                      "  <recv request=\"PRACK\">\n    <action><ereg regexp=\"^ *1 1 INVITE$\" search_in=\"hdr\" "
                      "header=\"RAck:\" check_it=\"true\" assign_to=\"rack\"/></action>\n  </recv>\n"
                      "  <Reference variables=\"rack\"/>\n" +
                      uas_send("SIP/2.0 200 OK", "", false, "[last_To:]") + answer_to_invite() + ack_then_bye},
        // Two forks ring; the second answers.
        {"forks", "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 180 Ringing", "", false, "[last_To:];tag=forkA") +
                      uas_send("SIP/2.0 180 Ringing", "", false, "[last_To:];tag=forkB") +
                      uas_send("SIP/2.0 200 OK", "", true, "[last_To:];tag=forkB") + ack_then_bye},
        // 422: the INVITE again with the far end's minimum.
        {"minse", "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 422 Session Interval Too Small", "Min-SE: 7200\n") +
                      "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\">\n    <action>\n"
                      "      <ereg regexp=\"^ *7200$\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
                      "assign_to=\"se\"/>\n      <ereg regexp=\"^ *7200$\" search_in=\"hdr\" header=\"Min-SE:\" "
                      "check_it=\"true\" assign_to=\"minse\"/>\n    </action>\n  </recv>\n"
                      "  <Reference variables=\"se,minse\"/>\n" +
                      uas_send("SIP/2.0 200 OK", "", true) + ack_then_bye},
        // A Record-Route without lr: the far end is a strict router.
        {"strict", "  <recv request=\"INVITE\"/>\n" +
                       uas_send("SIP/2.0 200 OK", "Record-Route: <sip:[local_ip]:[local_port]>\n", true) + ack_then_bye},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The ids run from c1 to c4. Since the log is kept across the rows, a separate id is what
        // makes the event counts below belong to one row.
        const std::string call = "c" + std::to_string(++n);
        sipp_uas uas;
        ASSERT_TRUE(uas.start(lid.board(), r.name, uas_scenario(r.scenario), own_address(65), free_port()));
        // The list of ACKs goes on from the rows before, so only growth shows that this call sent
        // one. The minse row sends two, for the 422 and for the 200; back() below is the latter.
        const size_t acks_before = sent("ACK ").size();
        command("DIAL", {call, uas.target("service")});
        ASSERT_TRUE(wait_for_event("CONNECTED", 10s, 1, call)) << diagnostics(uas);
        command("CLOSE", {call});
        EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
        const std::vector<sent_message> acks = sent("ACK ");
        ASSERT_GT(acks.size(), acks_before);
        const std::string& ack = acks.back().text;
        // A copy, not a reference: sent returns a temporary vector that is gone at the end of this
        // line. The ACK above can be a reference because the vector acks lives on.
        const std::string bye = sent("BYE ").back().text;
        const std::vector<std::string> words = events(call);
        if (std::string(r.name) == "prack") {
            const std::vector<sent_message> pracks = sent("PRACK ");
            ASSERT_EQ(pracks.size(), 1u);
            // RAck holds the RSeq of the 183, then the CSeq number and method of the INVITE: 1, 1
            // and INVITE.
            EXPECT_NE(pracks[0].text.find("\r\nRAck: 1 1 INVITE\r\n"), std::string::npos) << pracks[0].text;
            EXPECT_EQ(std::count(words.begin(), words.end(), "FREE"), 1) << "FREE REMOTE for the early media";
        } else if (std::string(r.name) == "forks") {
            // Each fork's 180 has a To tag of its own and so opens an early dialog of its own,
            // reported once each.
            EXPECT_EQ(std::count(words.begin(), words.end(), "FREE"), 2);
            // The line end right after the tag makes sure that it is the whole tag. The dialog
            // must be the one of the fork that answered, not of the one that rang first.
            EXPECT_NE(ack.find(";tag=forkB\r\n"), std::string::npos) << ack;
            EXPECT_NE(bye.find(";tag=forkB\r\n"), std::string::npos) << bye;
        } else if (std::string(r.name) == "strict") {
            // With a strict router the request line names the router, and the called party's
            // Contact moves to the end of the Route list. Both have the same address here; the
            // transport=UDP tells the Contact from the recorded route.
            const std::string route = "sip:" + uas.address + ":" + std::to_string(uas.port);
            EXPECT_EQ(first_line(ack), "ACK " + route + " SIP/2.0");
            EXPECT_NE(ack.find("\r\nRoute: <" + route + ";transport=UDP>\r\n"), std::string::npos) << ack;
            EXPECT_EQ(first_line(bye), "BYE " + route + " SIP/2.0");
        }
    }
}

TEST_F(OutgoingCallSystem, TheSessionIsRefreshedByUsThenEndedWhenTheFarEndDoesNotRefresh) {
    start_phone(false);
    sipp_uas uas;
    // The scenario fixes who refreshes. The first 200 says uac with 60 seconds, so the phone must
    // send the second INVITE; the 200 to that says uas, which hands the duty to sipp, and sipp
    // then waits for a BYE instead.
    ASSERT_TRUE(uas.start(lid.board(), "timer", uas_scenario(
        "  <recv request=\"INVITE\"/>\n" +
        uas_send("SIP/2.0 200 OK", "Require: timer\nSession-Expires: 60;refresher=uac\n", true) +
        "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
        uas_send("SIP/2.0 200 OK", "Require: timer\nSession-Expires: 60;refresher=uas\n", true, "[last_To:]") +
        "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << diagnostics(uas);
    // We refresh after half the interval.
    skip_clock(29000);
    // That nothing is sent cannot be waited for, so an early refresh gets a moment to show up.
    // Half of 60 seconds is 30, and 29 have been skipped.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sent("INVITE ").size(), 1u);
    // 29 and 1 seconds make the 30 at which the refresh is due.
    skip_clock(1000);
    // The answered refresh is reported as CONNECTED again, hence the count of 2.
    ASSERT_TRUE(wait_for_event("CONNECTED", 10s, 2)) << diagnostics(uas);
    const std::vector<sent_message> invites = sent("INVITE ");
    ASSERT_EQ(invites.size(), 2u);
    // A refresh is a new request within the same dialog, so its CSeq goes up from 1 to 2. A mere
    // repetition of the first INVITE would still say 1.
    EXPECT_NE(invites[1].text.find("\r\nCSeq: 2 INVITE\r\n"), std::string::npos) << invites[1].text;
    // Now the far end refreshes, and does not: the call ends after the
    // whole interval.
    skip_clock(60000);
    // No CLOSE command was given: the phone ends the call by itself, and the scenario finishes
    // only when its BYE has come.
    ASSERT_TRUE(wait_for_event("CLOSED")) << diagnostics(uas);
    EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
    EXPECT_EQ(sent("BYE ").size(), 1u);
}

// Each row calls a first party that refuses or redirects, and may have a second party to be led
// to. The row gives the answers and the exact log entry expected at the end; the number of INVITEs
// shows how far the phone followed.
TEST_F(OutgoingCallSystem, FailuresAndRedirections) {
    start_phone(false);
    struct row {
        const char* name;
        // The status line and the headers are parted by a bar, which must be there even when no
        // headers follow. {P} in the headers becomes the second party's port.
        std::string first;   // the called party's answer (a status line and headers)
        std::string second;  // the redirection target's answer, when there is one
        // The number of calls the first sipp takes before it ends. For the loop it is the first
        // INVITE and the five redirected ones, 6 in all; with fewer, the last would go unanswered.
        int first_calls;
        const char* event;   // with {C} for the call id
    };
    // {P} stays open here because the port is picked anew for each row.
    const std::string second_target = "sip:second@" + own_address(66) + ":{P}";
    const std::vector<row> rows = {
        {"busy", "SIP/2.0 486 Busy Here|", "", 1, "BUSY|{C}|Busy Here||486"},
        {"pending", "SIP/2.0 491 Request Pending|", "", 1, "UNREACH|{C}|Request Pending||491"},
        // Error-Info is followed once; the second is taken as it stands.
        {"errorinfo", "SIP/2.0 603 Decline|Error-Info: <" + second_target + ">\n",
         "SIP/2.0 603 Decline|Error-Info: <" + second_target + ">\n", 1, "UNREACH|{C}|Decline||603"},
        // Only the headers that describe the call go on to the new target.
        {"headers", "SIP/2.0 302 Moved Temporarily|",
         "SIP/2.0 486 Busy Here|", 1, "BUSY|{C}|Busy Here||486"},
        // A redirection to itself ends after five.
        {"loop", "SIP/2.0 302 Moved Temporarily|", "", 6, "UNREACH|{C}|Moved Temporarily||302"},
    };
    int n = 10;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string call = "c" + std::to_string(++n);
        // Both ports are picked before either sipp starts, since the first party's answer must
        // already name the second party's port.
        const int first_port = free_port();
        const int second_port = free_port();
        const std::string first_uri = "sip:first@" + own_address(65) + ":" + std::to_string(first_port);
        std::string second_uri = second_target;
        second_uri.replace(second_uri.find("{P}"), 3, std::to_string(second_port));
        // Builds the scenario for one party: take the INVITE, send the answer, expect the ACK. A
        // Contact is the last argument of uas_send, so the To header with its tag has to be
        // written out before it in that case.
        const auto answer = [&](const std::string& reply, const std::string& contact) {
            const size_t bar = reply.find('|');
            std::string headers = reply.substr(bar + 1);
            const size_t p = headers.find("{P}");
            if (p != std::string::npos) headers.replace(p, 3, std::to_string(second_port));
            return uas_scenario("  <recv request=\"INVITE\"/>\n" +
                                (contact.empty() ? uas_send(reply.substr(0, bar), headers)
                                                 : uas_send(reply.substr(0, bar), headers, false,
                                                            "[last_To:];tag=[pid]SIPpTag01[call_number]", contact)) +
                                "  <recv request=\"ACK\"/>\n");
        };
        std::string contact;
        // The query part of the Contact offers four headers for the new INVITE. Subject and
        // Priority describe the call and should be taken over; Route and Max-Forwards steer the
        // request and should not.
        if (std::string(r.name) == "headers")
            contact = "<" + second_uri + "?Subject=hello%20there&Priority=urgent&Route=%3Csip:evil.invalid%3E&Max-Forwards=1>";
        else if (std::string(r.name) == "loop")
            contact = "<" + first_uri + ">";
        sipp_uas first, second;
        ASSERT_TRUE(first.start(lid.board(), std::string(r.name) + "1", answer(r.first, contact), own_address(65),
                                first_port, r.first_calls));
        // Started before the call is placed, because the phone follows the redirection at once.
        if (!r.second.empty()) {
            ASSERT_TRUE(second.start(lid.board(), std::string(r.name) + "2", answer(r.second, ""), own_address(66),
                                     second_port));
        }
        const size_t invites_before = sent("INVITE ").size();
        command("DIAL", {call, first_uri});
        std::string expected = r.event;
        expected.replace(expected.find("{C}"), 3, call);
        // The word before the first bar, BUSY for "BUSY|c11|Busy Here||486". The wait goes by this
        // word and the call; the full entry is compared afterwards, so a wrong reason or code
        // fails there with the log at hand.
        const std::string word = expected.substr(0, expected.find('|'));
        ASSERT_TRUE(wait_for_event(word, 10s, 1, call)) << diagnostics(first) << second.messages();
        const std::vector<std::string> all = stack_events(phone_log());
        EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << diagnostics(first);
        EXPECT_EQ(first.wait(), 0) << diagnostics(first);
        if (!r.second.empty()) { EXPECT_EQ(second.wait(), 0) << second.messages(); }
        const std::vector<sent_message> invites = sent("INVITE ");
        // The INVITEs of this row alone, as the list still holds those of the rows before.
        const size_t made = invites.size() - invites_before;
        if (std::string(r.name) == "loop") { EXPECT_EQ(made, 6u); }
        if (std::string(r.name) == "errorinfo") {
            // One INVITE to the first party and one to the address in its Error-Info. The second
            // party's Error-Info leads back to itself; a third INVITE would mean that it had been
            // followed.
            EXPECT_EQ(made, 2u);
            EXPECT_NE(phone_log().find("Nested Error-Info " + second_uri), std::string::npos);
        }
        if (std::string(r.name) == "headers") {
            ASSERT_EQ(made, 2u);
            const std::string& next = invites.back().text;
            EXPECT_EQ(first_line(next), "INVITE " + second_uri + " SIP/2.0");
            // The %20 of the Contact has to arrive decoded, as a blank.
            EXPECT_NE(next.find("\r\nSubject: hello there\r\n"), std::string::npos) << next;
            EXPECT_NE(next.find("\r\nPriority: urgent\r\n"), std::string::npos) << next;
            EXPECT_EQ(next.find("evil.invalid"), std::string::npos) << next;
            // The phone's own value, not the 1 offered by the Contact.
            EXPECT_NE(next.find("\r\nMax-Forwards: 70\r\n"), std::string::npos) << next;
            EXPECT_NE(std::find(all.begin(), all.end(), "CALLERID|" + call + "|<" + second_uri + ">"), all.end())
                << phone_log();
        }
    }
}

// baresip as the called party, answering at once: it takes our offer, and
// the codec of its answer is the first of our list that it has.
TEST_F(OutgoingCallSystem, BaresipAnswersOurOffer) {
    const std::string baresip = program_path({"/usr/bin/baresip"});
    if (baresip.empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
    start_phone(false);
    const std::string folder = lid.board() + "/baresip";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string address = own_address(67);
    const int port = free_port();
    {
        // The block ends before baresip starts, which closes both streams and so writes the files
        // out in full.
        std::ofstream config(folder + "/config");
        // Only the modules g711 and gsm are loaded as codecs, which limits what baresip can pick
        // from our offer. The sine source stands in for a microphone, so no sound device is
        // needed.
        config << "module_path /usr/lib/baresip/modules\nnet_interface " << address << "\nsip_listen " << address
               << ":" << port << "\naudio_source ausine,440\nausrc_srate 48000\nauplay_srate 48000\n"
               << "ausrc_channels 2\nauplay_channels 2\nmodule g711.so\nmodule gsm.so\nmodule ausine.so\n"
               << "module_app account.so\nmodule_app menu.so\n";
        std::ofstream accounts(folder + "/accounts");
        // regint=0 keeps baresip from registering, and answermode=auto makes it take the call with
        // nobody there.
        accounts << "<sip:alice@" << address << ":" << port << ">;regint=0;answermode=auto\n";
    }
    namespace_program peer;
    // The -t 40 makes baresip quit by itself after 40 seconds, should the test end before it
    // reaches peer.stop().
    ASSERT_TRUE(peer.start(std::string(), {baresip, "-f", folder, "-t", "40"}, folder + "/baresip.log"));
    const auto deadline = clock_type::now() + 10s;
    // Calling before the port is held would lose the first INVITE, so the test waits for this very
    // process to have it.
    while (!port_held_by(peer.process(), address, port)) {
        ASSERT_LT(clock_type::now(), deadline) << "baresip does not listen";
        std::this_thread::sleep_for(20ms);
    }
    const auto baresip_log = [&folder] {
        std::ifstream in(folder + "/baresip.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    dial("sip:alice@" + address + ":" + std::to_string(port));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << phone_log() << baresip_log();
    // Its answer names PCMU first, the first of our offer's codecs it has,
    // and we send PCMU.
    std::string answer;
    // The loop runs to the end without a break, so the last 200 received up to now is the one
    // kept.
    for (const lpcp_message& m : relay->from_lid())
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, 12, "SIP/2.0 200 ") == 0)
            answer = m.body;
    // A blank or a line end must follow the 0, so that it is a whole payload type and the first in
    // the list.
    EXPECT_TRUE(std::regex_search(answer, std::regex("\r\nm=audio \\d+ RTP/AVP 0[ \r]"))) << "[" << answer << "]" << diagnostics_received();
    bool pcmu = false;
    // As in media_sent, the codec may show in a request to the daemon or in the phone's log;
    // either is enough. Payload type 0 is PCMU, which the log calls ulaw.
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("RTP SEND") && m.header("Type") == "0") pcmu = true;
    for (const std::string& e : stack_events(phone_log()))
        if (e.compare(0, 8, "RTPT|c1|") == 0 && e.find("|ulaw|0|") != std::string::npos) pcmu = true;
    EXPECT_TRUE(pcmu) << phone_log();
    // Its telephone events are ours.
    bool events_101 = false;
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("SPEAKER DTMF") && m.header("Payload") == "101") events_101 = true;
    for (const std::string& e : stack_events(phone_log()))
        if (e.compare(0, 15, "DTMF|c1|out|101") == 0) events_101 = true;
    EXPECT_TRUE(events_101) << phone_log();
    command("CLOSE", {"c1"});
    const auto closed = clock_type::now() + 10s;
    bool answered = false;
    // baresip has no scenario whose exit status would tell that the BYE came. Its 200 is looked
    // for instead, known by a CSeq line that ends in BYE; the 200 to the INVITE does not match.
    while (!answered && clock_type::now() < closed) {
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 12, "SIP/2.0 200 ") == 0 &&
                m.body.find(" BYE\r\n") != std::string::npos)
                answered = true;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered) << "baresip answered the BYE\n" << phone_log() << baresip_log();
    peer.stop();
}

// A registrar that hands out a GRUU for the line's own Contact: the
// phone keeps it and gives it as Contact of the calls it places, while the
// REGISTER itself keeps the line's own address.
TEST_F(OutgoingCallSystem, TheGruuOfTheRegistrationIsTheContactOfACall) {
    const std::string gruu = "sip:201@example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
    // The registrar must return the Contact the phone sent, and its line parameter is known only
    // at run time. The expression puts the whole match into variable 0 and the bracketed value
    // into 1, which goes into the answer. The Reference line at the end is there because sipp
    // rejects a scenario with a variable that is set and not used.
    const std::string registrar_scenario = uas_scenario(
        "  <recv request=\"REGISTER\">\n"
        "    <action><ereg regexp=\";line=([0-9a-z]+)\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"0,1\"/></action>\n"
        "  </recv>\n" +
        uas_send("SIP/2.0 200 OK", "Expires: 3600\n", false, "[last_To:];tag=[pid]SIPpTag01[call_number]",
                 "<sip:201@127.0.0.1;line=[$1]>;expires=3600;gruu=\"" + gruu + "\"") +
        "  <Reference variables=\"0\"/>\n");
    sipp_uas registrar_peer;
    const int registrar_port = free_port();
    ASSERT_GT(registrar_port, 0);
    // Must be listening before start_phone, as the phone registers on starting up and the scenario
    // takes a single REGISTER.
    ASSERT_TRUE(registrar_peer.start(lid.board(), "registrar", registrar_scenario, own_address(66), registrar_port));
    // No kamailio here: sipp is the registrar, given through the extra settings, and no outbound
    // proxy is set, so the call below goes straight to the called party.
    start_phone(false, {"user_host1:RW:" + registrar_peer.address + ":" + std::to_string(registrar_port)});
    if (IsSkipped()) return;
    EXPECT_EQ(registrar_peer.wait(), 0) << "the phone registered\n" << diagnostics(registrar_peer);
    const std::vector<sent_message> registers = sent("REGISTER ");
    ASSERT_FALSE(registers.empty());
    EXPECT_EQ(registers[0].text.find("gr=urn"), std::string::npos) << registers[0].text;
    // The registrar hands out a GRUU only to a phone that says it supports them, so the REGISTER
    // has to announce it.
    EXPECT_NE(registers[0].text.find("\r\nSupported: gruu\r\n"), std::string::npos) << registers[0].text;

    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "uas", "", own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << diagnostics(uas);
    const std::vector<sent_message> invites = sent("INVITE ");
    ASSERT_FALSE(invites.empty());
    // The closing bracket right after the GRUU shows that the phone uses it unchanged, with
    // nothing of its own added to the address.
    EXPECT_NE(invites[0].text.find("\r\nContact: <" + gruu + ">"), std::string::npos) << invites[0].text;
    command("CLOSE", {"c1"});
    EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
}

}  // namespace
