// The event packages and transfer of the real phone application on the
// real device daemon: a watcher subscribes to the phone's dialog state
// (sipp), reboot and check-sync requests come from the registrar's address
// or from elsewhere, a REFER outside any dialog asks for a call, and
// kamailio's presence server carries message waiting, busy lamps and the
// phone's presence. The phone registers identity 201 at kamailio; the test
// drives the stack with the application's test command and reads the
// stack's events from the phone's log. Skipped without kamailio or sipp.
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/command_output.h"
#include "system/display_requests.h"
#include "system/event_bodies.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/sipp_peer.h"
#include "system/test_requests.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// Starts one kamailio registrar and one phone for a test, waits until identity 201 is registered,
// and leaves the test to act on them. Commands go in through command(). Results are read back by
// polling the phone's log with stack_events() and the tunnelled SIP with sent(). Derived fixtures
// choose their configuration in their constructors, because SetUp reads those fields before the
// test body runs.
class EventPackages : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and the test body does not run, but TearDown still does.
        // It therefore has to cope with a phone that was not started.
        if (kamailio_path().empty() || kamcmd_path().empty())
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        registrar_port = free_port();
        sip_port = free_sip_port();
        ASSERT_GT(registrar_port, 0);
        ASSERT_GT(sip_port, 0);
        directory = lid.board();
        ASSERT_FALSE(directory.empty());
        std::vector<std::string> settings = {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                             "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(64),
                                             "log_level:RW:5", "user_name1:RW:201",
                                             "user_host1:RW:" + registrar_address + ":" + std::to_string(registrar_port),
                                             "user_pass1:RW:pw201", "publish_presence:RW:on"};
        // The wizard's answers go in front of the fixture's settings and a derived fixture's
        // extra_settings come after them, with the entries for the second identity last.
        const std::vector<std::string> answers = wizard_answer_records();
        settings.insert(settings.begin(), answers.begin(), answers.end());
        for (const std::string& s : extra_settings) settings.push_back(s);
        if (second_line) {
            settings.push_back("user_name2:RW:202");
            settings.push_back("user_pass2:RW:pw202");
            settings.push_back("user_host2:RW:" + registrar_address + ":" + std::to_string(registrar_port));
        }
        // Has to be set before start() is called on the next line. The value comes from a derived
        // constructor, which has run by the time SetUp begins.
        registrar.presence = with_presence;
        // Both identities get an account at kamailio, but the phone is configured for 202 only
        // when second_line is set. Tests without it use 202 as a foreign user or not at all.
        ASSERT_TRUE(registrar.start(directory, registrar_address, registrar_port, {{"201", "pw201"}, {"202", "pw202"}}))
            << registrar.log();
        // start_with_relay reports by text: an empty string means success, and what it returns
        // otherwise appears in the failure message. From here on relay carries the traffic that
        // the helpers below read.
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
        // Holds the test back until kamailio lists a binding for 201. Only that identity is
        // awaited, so with second_line set 202 may still be registering when the test body starts.
        ASSERT_TRUE(wait_until([&] { return registrar.bindings().find("AoR: 201") != std::string::npos; }, 20s))
            << diagnostics();
    }

    void TearDown() override {
        // relay is still null when SetUp skipped or gave up before starting the phone. There is
        // then no run whose sanitizer reports could be judged.
        if (!relay) return;
        EXPECT_EQ(lid.sanitizer_reports(), "");
        registrar.stop();
    }

    // Polls every 50 ms and returns true as soon as done() holds. The condition is tested before
    // the deadline, so it is evaluated at least once even with a wait of zero, and a last
    // evaluation that succeeds late still counts.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (!done()) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // A command of the user interface, through the application's test entry.
    void command(const std::string& word, const std::vector<std::string>& args) {
        std::string text = "TEST COMMAND LPCP/1.1\r\nWord: " + word + "\r\n";
        // Arguments become numbered headers A1, A2 and so on, in order. An empty argument keeps
        // its place: the fourth one of a DIALOG command is sent as "A4: " with nothing behind it.
        for (size_t i = 0; i < args.size(); i++) text += "A" + std::to_string(i + 1) + ": " + escaped(args[i]) + "\r\n";
        // cseq starts at 9500 and is shared with the clock and setting messages that tests send to
        // the application, so each of them carries its own number.
        relay->send_to_application(text + "CSeq: " + std::to_string(cseq++) + "\r\n\r\n");
    }
    // Percent-encodes whatever could disturb the line format, such as spaces, quotes and line
    // breaks, and leaves the common characters of a SIP address readable. A plus sign, 0x2B,
    // becomes "%2B": the high four bits pick '2' and the low four pick 'B'.
    static std::string escaped(const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        // Reading the bytes as unsigned matters twice: isalnum is undefined for negative values,
        // and a negative c would index outside the hex table.
        for (unsigned char c : text) {
            if (isalnum(c) || c == ':' || c == '@' || c == '.' || c == '-' || c == '<' || c == '>')
                out += static_cast<char>(c);
            else
                out += std::string("%") + hex[c >> 4] + hex[c & 15];
        }
        return out;
    }

    std::string phone_log() { return phone_log_text(*relay); }
    // The stack events the user interface logged ("WORD|subject|a1|..."),
    // of one word.
    std::vector<std::string> stack_events(const std::string& word) {
        std::vector<std::string> out;
        const std::string log = phone_log();
        // The closing bar makes the word match as a whole, so an event whose word merely begins
        // with the wanted one is not collected.
        const std::string key = "Stack event: " + word + "|";
        // "Stack event: " is 13 characters long, so at + 13 is where the word itself starts and
        // results read like "PICKUP|1|...". If the log ends without a line break, the length
        // becomes very large and substr simply stops at the end of the text.
        for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
            out.push_back(log.substr(at + 13, log.find('\n', at) - at - 13));
        return out;
    }
    // The SIP texts the phone sent that begin with `start`.
    std::vector<std::string> sent(const std::string& start) {
        std::vector<std::string> out;
        // Looks through everything the application has tunnelled since the start, in order and
        // without removing duplicates, so a retransmitted request counts again. Callers include
        // the blank after the method, as in "NOTIFY ", to match the whole word.
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, start.size(), start) == 0)
                out.push_back(m.body);
        return out;
    }
    std::string diagnostics() {
        // Costly to build, but used behind the << of an assertion it is evaluated only when that
        // assertion fails.
        return phone_log() + "--- kamailio:\n" + registrar.log() + "--- tunnels:\n" + tunnel_traffic(*relay) +
               "--- stderr:\n" + lid.read("stderr") + lid.sanitizer_reports();
    }

    // Runs a sipp client scenario against the phone from `local_address`;
    // the exit status.
    int sipp(const std::string& name, const std::string& scenario, const std::string& local_address) {
        // Blocks until the scenario has ended, which is why tests that must act meanwhile call it
        // from a thread. The local address matters as much as the scenario, since the phone treats
        // the registrar's address differently from others. The name also selects the log that
        // sipp_messages() reads.
        return run_sipp_client(directory, name, scenario, "127.0.0.1:" + std::to_string(sip_port), local_address,
                               "u1");
    }
    std::string sipp_messages(const std::string& name) {
        // A log that does not exist yields an empty string and no error, so a sipp run that failed
        // to start shows up as missing messages.
        std::ifstream in(directory + "/sipp_" + name + ".log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    lid_process lid;
    kamailio_registrar registrar;
    // Read once by SetUp, like second_line and extra_settings. Changing it in a test body has no
    // effect on the servers already running.
    bool with_presence = false;
    bool second_line = false;  // identity 202 on line 1
    std::vector<std::string> extra_settings;
    std::unique_ptr<recording_relay> relay;
    std::string directory;
    // Separate addresses give the parties separate identities for the phone: 63 is the registrar,
    // 64 the syslog server, 65 the stranger, and some tests use 66 for a called party or notifier.
    std::string registrar_address = own_address(63);
    std::string stranger_address = own_address(65);
    int registrar_port = -1;
    int sip_port = -1;
    int cseq = 9500;
};

// The scenario's first request to identity 201 of the phone.
std::string to_phone(const std::string& method, const std::string& headers) {
    // Words in square brackets are filled in by sipp when it sends. The To header has no tag,
    // which places the request outside any dialog. The extra headers must end with a line break of
    // their own, because Content-Length is appended directly behind them.
    return method + " sip:201@127.0.0.1:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:watcher@[local_ip]:[local_port]>;tag=[pid]w\n"
           "To: <sip:201@127.0.0.1:[remote_port]>\n"
           "Call-ID: [call_id]\n"
           "CSeq: 1 " + method + "\n"
           "Contact: <sip:watcher@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" + headers + "Content-Length: 0\n";
}

// The steps are XML fragments, such as those send() returns, and sipp works through them in order.
// A message that arrives out of turn makes the scenario fail, so the exit status alone already
// checks the sequence.
std::string scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"events\">\n" +
           taking_repeated_invites(steps) + "</scenario>\n";
}

// The CDATA section lets SIP addresses in angle brackets and whole XML bodies stand unescaped
// inside the scenario. The request must therefore not contain "]]>".
std::string send(const std::string& request) { return "  <send>\n    <![CDATA[\n" + request + "\n    ]]>\n  </send>\n"; }

// Receives a NOTIFY and answers it 200.
const std::string notify_and_answer =
    "  <recv request=\"NOTIFY\"/>\n  <send>\n    <![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n    ]]>\n  </send>\n";

// The bodies of the NOTIFY requests in a sipp message log.
std::vector<std::string> notify_bodies(const std::string& log) {
    std::vector<std::string> out;
    // Matching "NOTIFY sip:" finds request lines but not the CSeq header, where the method is
    // followed by a line break.
    for (size_t at = log.find("NOTIFY sip:"); at != std::string::npos; at = log.find("NOTIFY sip:", at + 1)) {
        // Headers end at the first empty line. A message whose headers are cut off at the end of
        // the log ends the search, and the bodies found so far are returned.
        const size_t head_end = log.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        // The 2 extra characters keep the line break of the last header, so that header is a
        // complete line too when sip_header_value searches the block.
        const std::string head = log.substr(at, head_end - at + 2);
        // A missing Content-Length is read as 0 and gives an empty body. Passing the empty string
        // on to stoi would throw.
        const int length = std::stoi(sip_header_value(head, "Content-Length").empty() ? "0" : sip_header_value(head, "Content-Length"));
        // Cutting by the declared length keeps out whatever the log holds after the body. The 4
        // skips the empty line between headers and body.
        out.push_back(log.substr(head_end + 4, static_cast<size_t>(length)));
    }
    return out;
}

// xmllint's verdict on a document: empty when it is well formed.
std::string xml_errors(const std::string& directory, const std::string& document) {
    const std::string file = directory + "/document.xml";
    {
        // The inner block closes the file before xmllint reads it; otherwise the text could still
        // sit in the stream's buffer. Every call overwrites the same file.
        std::ofstream out(file);
        out << document;
    }
    // xmllint writes its complaints to the error output, so that is merged into the captured text,
    // and --noout keeps the document itself out of it. Empty output then means well formed; no
    // schema is checked.
    return test_support::command_output("xmllint --noout " + file + " 2>&1");
}

}  // namespace

TEST_F(EventPackages, AWatcherOfTheDialogStateGetsAFullDocumentAndOnePerChange) {
    if (program_path({"/usr/bin/xmllint"}).empty()) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
    // Expects three notifications after the 200: the initial document, one for the number being
    // dialled and one for its end. sipp exits once the third has been answered.
    const std::string steps =
        send(to_phone("SUBSCRIBE", "Event: dialog\nAccept: application/dialog-info+xml\nExpires: 600\n")) +
        "  <recv response=\"200\" rtd=\"true\"/>\n" + notify_and_answer + notify_and_answer + notify_and_answer;
    int status = -1;
    // The scenario runs beside the test because it can finish only after the commands below.
    // status is written by that thread and must not be read before join().
    std::thread watcher([&] { status = sipp("dialog", scenario(steps), stranger_address); });
    // The full document first; then a number being dialled and dropped.
    ASSERT_TRUE(wait_until([&] { return sent("NOTIFY ").size() >= 1; }, 10s)) << diagnostics();
    command("OFFHOOK", {"7"});
    // The second NOTIFY must be out before the receiver goes back on hook, so that dialling and
    // dropping are reported as two changes.
    ASSERT_TRUE(wait_until([&] { return sent("NOTIFY ").size() >= 2; }, 5s)) << diagnostics();
    command("ONHOOK", {"7"});
    watcher.join();
    EXPECT_EQ(status, 0) << sipp_messages("dialog") << diagnostics();
    const std::vector<std::string> bodies = notify_bodies(sipp_messages("dialog"));
    ASSERT_EQ(bodies.size(), 3u) << sipp_messages("dialog");
    // The index is also the expected version, which starts at 0 and rises by one per document.
    // Document 1 must therefore say version="1" and "trying". The null entry stands for the first
    // document, which has no dialog and so no state to compare.
    const char* const states[] = {nullptr, "trying", "terminated"};
    for (size_t i = 0; i < bodies.size(); i++) {
        SCOPED_TRACE(bodies[i]);
        EXPECT_EQ(xml_errors(directory, bodies[i]), "");
        EXPECT_NE(bodies[i].find("<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
                                 std::to_string(i) + "\""),
                  std::string::npos);
        if (states[i]) {
            EXPECT_NE(bodies[i].find(std::string("<state>") + states[i] + "</state>"), std::string::npos);
        }
    }
    EXPECT_NE(bodies[0].find("state=\"full\""), std::string::npos);
    EXPECT_EQ(bodies[0].find("<dialog "), std::string::npos) << "no calls yet";
}

TEST_F(EventPackages, AWatcherFollowsARealCallThroughItsStates) {
    if (program_path({"/usr/bin/xmllint"}).empty()) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
    const std::string watch =
        send(to_phone("SUBSCRIBE", "Event: dialog\nAccept: application/dialog-info+xml\nExpires: 600\n")) +
        "  <recv response=\"200\" rtd=\"true\"/>\n" + notify_and_answer + notify_and_answer + notify_and_answer +
        notify_and_answer;
    // The called party rings, answers, and is hung up by the phone.
    const std::string answer =
        "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]c\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Contact: <sip:3000@[local_ip]:[local_port]>\n";
    // The 180 and the 200 use the same header block and thus the same To tag, which keeps them in
    // one dialog. The pause leaves the call ringing long enough to be seen. The answer to the BYE
    // adds no tag, since the BYE's To header already carries it.
    const std::string callee =
        "  <recv request=\"INVITE\"/>\n" + send("SIP/2.0 180 Ringing\n" + answer + "Content-Length: 0\n") +
        "  <pause milliseconds=\"300\"/>\n" +
        send("SIP/2.0 200 OK\n" + answer + "Content-Type: application/sdp\nContent-Length: [len]\n\n"
             "v=0\no=callee 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\n"
             "a=rtpmap:0 PCMU/8000\n") +
        "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
        send("SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n");
    const int callee_port = free_port();
    sipp_background called;
    // The callee listens before the phone dials. Its port is chosen beforehand because the number
    // dialled below has to name it.
    ASSERT_TRUE(called.start(directory, "callee", scenario(callee), "127.0.0.1:" + std::to_string(sip_port),
                             own_address(66), callee_port, {"-mp", std::to_string(free_media_ports())}));
    int status = -1;
    std::thread watcher([&] { status = sipp("watch", scenario(watch), stranger_address); });
    // Waiting for the first notification ensures that document 0 describes a phone without calls
    // and that the dialled call begins with document 1.
    ASSERT_TRUE(wait_until([&] { return sent("NOTIFY ").size() >= 1; }, 10s)) << diagnostics();
    command("DIAL", {"c1", "sip:3000@" + own_address(66) + ":" + std::to_string(callee_port)});
    // Closing before the answer would cancel the call, whereas the callee's scenario waits for an
    // ACK and then a BYE.
    ASSERT_TRUE(wait_until([&] { return !stack_events("CONNECTED").empty(); }, 10s)) << diagnostics() << called.log();
    command("CLOSE", {"c1"});
    EXPECT_EQ(called.wait(10s), 0) << called.log();
    watcher.join();
    EXPECT_EQ(status, 0) << sipp_messages("watch") << diagnostics();
    const std::vector<std::string> bodies = notify_bodies(sipp_messages("watch"));
    ASSERT_EQ(bodies.size(), 4u) << sipp_messages("watch");
    // Document 1 already reports "early", from the 180. "confirmed" follows from the 200 and
    // "terminated" from the CLOSE.
    const char* const states[] = {nullptr, "early", "confirmed", "terminated"};
    for (size_t i = 0; i < bodies.size(); i++) {
        SCOPED_TRACE(bodies[i]);
        EXPECT_EQ(xml_errors(directory, bodies[i]), "");
        EXPECT_NE(bodies[i].find("version=\"" + std::to_string(i) + "\""), std::string::npos);
        if (!states[i]) continue;
        EXPECT_NE(bodies[i].find(std::string("<state>") + states[i] + "</state>"), std::string::npos);
        // The dialog id in the document is the name "c1" that the DIAL command gave the call, and
        // it stays the same through the three states.
        EXPECT_NE(bodies[i].find("<dialog id=\"c1\" direction=\"initiator\" call-id=\""), std::string::npos);
        EXPECT_NE(bodies[i].find("<target uri=\"sip:3000@" + own_address(66)), std::string::npos);
    }
}

// Adds one setting to the usual phone: subscriptions to its dialog state then need credentials.
// SetUp appends it when it assembles the phone's configuration.
class ChallengedDialog : public EventPackages {
protected:
    ChallengedDialog() { extra_settings = {"challenge_dialog:RW:on"}; }
};

TEST_F(ChallengedDialog, TheSubscribeIsChallengedFirst) {
    const std::string steps =
        send(to_phone("SUBSCRIBE", "Event: dialog\nExpires: 600\n")) + "  <recv response=\"401\"/>\n";
    EXPECT_EQ(sipp("challenged", scenario(steps), stranger_address), 0) << sipp_messages("challenged") << diagnostics();
    // The challenge names the registrar's address as realm, the host part of user_host1.
    EXPECT_NE(sipp_messages("challenged").find("WWW-Authenticate: Digest realm=\"" + registrar_address + "\""),
              std::string::npos);
    EXPECT_TRUE(sent("NOTIFY ").empty());
}

// The stranger goes first, so that an empty CHECK_SYNC list proves its request was ignored. The
// registrar's reboot goes last because it ends the phone.
TEST_F(EventPackages, CheckSyncAndRebootAreObeyedFromTheRegistrarOnly) {
    // Stranger and registrar both get a 200, so the answer does not show whether the request was
    // obeyed. That is visible only in the log, the stack events and the process.
    const std::string check_sync = scenario(send(to_phone("NOTIFY", "Event: check-sync\n")) + "  <recv response=\"200\"/>\n");
    const std::string reboot = scenario(send(to_phone("NOTIFY", "Event: reboot\n")) + "  <recv response=\"200\"/>\n");
    EXPECT_EQ(sipp("sync_stranger", check_sync, stranger_address), 0) << sipp_messages("sync_stranger");
    EXPECT_EQ(sipp("reboot_stranger", reboot, stranger_address), 0) << sipp_messages("reboot_stranger");
    // The reboot request was sent second, so once its line is in the log the one for the earlier
    // check-sync is expected there too and is checked without another wait.
    ASSERT_TRUE(wait_until([&] { return phone_log().find("Reboot request from " + stranger_address + " ignored") !=
                                        std::string::npos; },
                           5s))
        << diagnostics();
    EXPECT_NE(phone_log().find("Check-sync request from " + stranger_address + " ignored"), std::string::npos);
    EXPECT_TRUE(stack_events("CHECK_SYNC").empty());

    EXPECT_EQ(sipp("sync_registrar", check_sync, registrar_address), 0) << sipp_messages("sync_registrar");
    ASSERT_TRUE(wait_until([&] { return stack_events("CHECK_SYNC").size() == 1; }, 5s)) << diagnostics();
    // A wait of 0 ms merely asks whether the process has ended: a check-sync must leave the phone
    // running.
    EXPECT_FALSE(lid.exit_status(0ms).has_value());

    EXPECT_EQ(sipp("reboot_registrar", reboot, registrar_address), 0) << sipp_messages("reboot_registrar");
    // The optional stays empty if the phone is still running after 30 seconds. Its exit is what
    // stands for the restart here.
    const std::optional<int> status = lid.exit_status(30s);
    ASSERT_TRUE(status.has_value()) << "the board restarts\n" << diagnostics();
    bool quit = false;
    for (const lpcp_message& m : relay->from_application()) quit = quit || m.is_request("QUIT");
    EXPECT_TRUE(quit) << diagnostics();
}

// Tries the same REFER three ways: without credentials from a stranger (401), with a wrong digest
// (403), and without credentials from the registrar's address (202). Only the last may produce a
// START_CALL event.
TEST_F(EventPackages, AReferOutsideAnyCallIsRefusedToAStrangerAndStartsACallForTheRegistrar) {
    const std::string refer =
        to_phone("REFER", "Refer-To: <sip:3000@" + registrar_address + ">\nReferred-By: <sip:ctd@example.test>\n");
    EXPECT_EQ(sipp("refer_stranger", scenario(send(refer) + "  <recv response=\"401\"/>\n"), stranger_address), 0)
        << sipp_messages("refer_stranger") << diagnostics();
    std::string with_bad_credentials = refer;
    // Replacing zero characters inserts the header in front of Content-Length, which is the last
    // header line to_phone() writes.
    with_bad_credentials.replace(with_bad_credentials.find("Content-Length"), 0,
                                 "Authorization: Digest username=\"201\", realm=\"" + registrar_address +
                                     "\", nonce=\"0\", uri=\"sip:201@127.0.0.1\", response=\"0\"\n");
    EXPECT_EQ(sipp("refer_forged", scenario(send(with_bad_credentials) + "  <recv response=\"403\"/>\n"),
                   stranger_address),
              0)
        << sipp_messages("refer_forged");
    EXPECT_TRUE(stack_events("START_CALL").empty());

    // The phone past its start screen: only an idle phone takes the call.
    relay->send_to_application("TEST CLOCK LPCP/1.1\r\nSkip: 6000\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return phone_log().find("TEST CLOCK: the clock moves") != std::string::npos; }, 10s));
    // The log line shows that the clock is moving, not that the screens have followed, so the user
    // interface gets a moment to reach its idle state.
    std::this_thread::sleep_for(500ms);
    int status = -1;
    std::thread caller([&] {
        status = sipp("refer_registrar", scenario(send(refer) + "  <recv response=\"202\"/>\n"), registrar_address);
    });
    ASSERT_TRUE(wait_until([&] { return stack_events("START_CALL").size() == 1; }, 10s)) << diagnostics();
    const std::string start = stack_events("START_CALL")[0];
    // The bars on both sides require the address to be a whole argument of the event, with nothing
    // attached to it.
    EXPECT_NE(start.find("|<sip:3000@" + registrar_address + ">|"), std::string::npos) << start;
    // The user interface of the idle phone accepts it and opens the dial
    // screen with the number.
    caller.join();
    EXPECT_EQ(status, 0) << sipp_messages("refer_registrar") << diagnostics();
}

namespace {

// A notifier of the dialog package (sipp): accepts the phone's SUBSCRIBE,
// then sends a full document with a ringing call and a partial one that
// reports it answered, each in the subscription's dialog.
std::string notifier_steps(const std::string& full, const std::string& partial) {
    // The notifier reverses the roles of the SUBSCRIBE: its own address goes into From, with the
    // same "[pid]n" tag as in its 200, and the phone's saved From header becomes To. With other
    // tags or another Call-ID the NOTIFY would not belong to the subscription.
    const std::string notify = "NOTIFY [next_url] SIP/2.0\n"
                               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                               "From: <sip:202@[local_ip]:[local_port]>;tag=[pid]n\n"
                               "To: [$subscriber]\nCall-ID: [$dialog]\nCSeq: [cseq] NOTIFY\n"
                               "Contact: <sip:202@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: dialog\n"
                               "Subscription-State: active;expires=600\nContent-Type: application/dialog-info+xml\n"
                               "Content-Length: [len]\n\n";
    // rrs="true" makes sipp remember where the phone wants later requests, which [next_url] then
    // supplies. The two expressions save the From and Call-ID values for the notifications. The
    // pause separates the ringing document from the answered one.
    return "  <recv request=\"SUBSCRIBE\" rrs=\"true\">\n    <action>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"subscriber\"/>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Call-ID:\" assign_to=\"dialog\"/>\n"
           "    </action>\n  </recv>\n" +
           send("SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]n\n[last_Call-ID:]\n[last_CSeq:]\n"
                "Contact: <sip:202@[local_ip]:[local_port]>\nExpires: 600\nContent-Length: 0\n") +
           send(notify + full) + "  <recv response=\"200\"/>\n  <pause milliseconds=\"500\"/>\n" +
           send(notify + partial) + "  <recv response=\"200\"/>\n";
}

}  // namespace

TEST_F(EventPackages, ABusyLampTakesFullAndPartialDocumentsOfItsNotifier) {
    const int port = free_port();
    const std::string address = own_address(66);
    const std::string dialog =
        "<dialog id=\"d1\" call-id=\"abc@192.0.2.10\" local-tag=\"lt1\" remote-tag=\"rt1\" direction=\"recipient\">"
        "<state>STATE</state><remote><identity display=\"Alice\">sip:alice@192.0.2.10</identity>"
        "<target uri=\"sip:alice@192.0.2.10\"/></remote></dialog>";
    // Fills the template with a state and wraps it in a document of the given kind and version.
    // The search for "STATE" is case sensitive, so it hits the placeholder and not the <state>
    // tag. Working on a copy leaves the template ready for the second document.
    const auto document = [&](const char* kind, int version, const char* state) {
        std::string d = dialog;
        d.replace(d.find("STATE"), 5, state);
        return std::string("<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                           "version=\"") + std::to_string(version) + "\" state=\"" + kind +
               "\" entity=\"sip:202@example.test\">" + d + "</dialog-info>\n";
    };
    sipp_background notifier;
    ASSERT_TRUE(notifier.start(directory, "notifier",
                               scenario(notifier_steps(document("full", 0, "early"), document("partial", 1, "confirmed"))),
                               "127.0.0.1:" + std::to_string(sip_port), address, port));
    // Gives sipp time to open its port before the phone's SUBSCRIBE arrives there.
    std::this_thread::sleep_for(300ms);
    // "blf2" is a name chosen by the test. The phone repeats it in its DIALOG events, which is how
    // the checks below find this lamp.
    command("DIALOG", {"SUBSCRIBE", "blf2", "<sip:202@" + address + ":" + std::to_string(port) + ">", ""});
    // Exit status 0 means that the phone subscribed and answered both notifications with 200.
    // Whether it understood them is checked in the log afterwards.
    EXPECT_EQ(notifier.wait(15s), 0) << notifier.log() << diagnostics();
    ASSERT_TRUE(wait_until([&] { return phone_log().find("Stack event: DIALOG|STATE|blf2|talking|") != std::string::npos; },
                           5s))
        << diagnostics();
    const std::string log = phone_log();
    const size_t ringing = log.find("Stack event: DIALOG|STATE|blf2|ringing|");
    ASSERT_NE(ringing, std::string::npos) << log;
    // "early" must show as ringing before "confirmed" shows as talking. The pick-up offer follows
    // the same change: PICKUP|1 while the call rings, PICKUP|0 once it is answered.
    EXPECT_LT(ringing, log.find("Stack event: DIALOG|STATE|blf2|talking|"));
    EXPECT_NE(log.find("Stack event: PICKUP|1|\"Alice\" <sip:alice@192.0.2.10>|"), std::string::npos) << log;
    EXPECT_NE(log.find("Stack event: PICKUP|0|\"Alice\" <sip:alice@192.0.2.10>|"), std::string::npos) << log;
}

namespace {

// Runs kamailio with presence and gives the phone 202 as second identity. Tests wait for
// subscribed(), then use publish() to change a user's state at the server, and look for the effect
// in the phone. Publishing goes to kamailio and not to the phone.
class PresenceServer : public EventPackages {
protected:
    PresenceServer() {
        with_presence = true;
        second_line = true;
    }

    // Final answers the phone received to its PUBLISH requests.
    int answers_to_publish() {
        int n = 0;
        // The status code starts at position 8, behind "SIP/2.0 ". A leading '1' is provisional
        // and skipped, so "SIP/2.0 415" counts and "SIP/2.0 100" does not; a 401 challenge would
        // count as well. The method comes from the end of the CSeq line.
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 8, "SIP/2.0 ") == 0 &&
                m.body.compare(8, 1, "1") != 0 && m.body.find(" PUBLISH\r\n") != std::string::npos)
                n++;
        return n;
    }

    // Publishes a document of the event and type for a user at kamailio,
    // as another device of that user would.
    int publish(const std::string& name, const std::string& user, const std::string& event, const std::string& type,
                const std::string& body) {
        return publish_state(directory, name, registrar_address + ":" + std::to_string(registrar_port),
                             stranger_address, user, event, type, body);
    }
    // The phone's SUBSCRIBE of that event was accepted by kamailio.
    bool subscribed(const std::string& event) {
        // The answer does not say which event it accepts, so the event is taken from the phone's
        // latest SUBSCRIBE. The check thus suits the subscription made last. The size test
        // protects back() from an empty list.
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 8, "SIP/2.0 ") == 0 &&
                m.body.find(" SUBSCRIBE\r\n") != std::string::npos && m.body.compare(8, 1, "2") == 0 &&
                sent("SUBSCRIBE ").size() > 0 &&
                sip_header_value(sent("SUBSCRIBE ").back(), "Event") == event)
                return true;
        return false;
    }
};

}  // namespace

// The mailbox is part of the start settings, so the phone subscribes by itself and the test sends
// no command for it.
class MessageWaiting : public PresenceServer {
protected:
    // The mailbox number alone: the subscription goes to the registrar.
    MessageWaiting() { extra_settings = {"user_mailbox1:RW:201"}; }
};

TEST_F(MessageWaiting, MessageWaitingArrivesAsTheMwiEvent) {
    ASSERT_TRUE(wait_until([&] { return subscribed("message-summary"); }, 10s)) << diagnostics();
    // Published only after the subscription was accepted, so the change reaches the phone as a
    // notification on a subscription already in place.
    ASSERT_EQ(publish("mwi", "201", "message-summary", "application/simple-message-summary",
                      "Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n"),
              0)
        << sipp_messages("mwi") << registrar.log();
    ASSERT_TRUE(wait_until([&] { return phone_log().find("Voice-Message: 2/8 (0/2)") != std::string::npos; }, 10s))
        << diagnostics();
    const std::vector<std::string> mwi = stack_events("MWI");
    ASSERT_FALSE(mwi.empty());
    // The latest event is the one compared, as more than one may have been logged by now. "MWI|0|"
    // is 6 characters long.
    EXPECT_EQ(mwi.back().substr(0, 6), "MWI|0|") << mwi.back();
    EXPECT_NE(phone_log().find("Messages-Waiting: yes"), std::string::npos);
}

TEST_F(PresenceServer, ABusyLampShowsRingingWithPickUpThenTalking) {
    command("DIALOG", {"SUBSCRIBE", "blf1", "<sip:202@" + registrar_address + ":" + std::to_string(registrar_port) + ">", ""});
    ASSERT_TRUE(wait_until([&] { return subscribed("dialog"); }, 10s)) << diagnostics();
    ASSERT_EQ(publish("early", "202", "dialog", "application/dialog-info+xml", dialog_document(0, "early")), 0)
        << sipp_messages("early") << registrar.log();
    ASSERT_TRUE(wait_until([&] { return !stack_events("PICKUP").empty(); }, 10s)) << diagnostics();
    EXPECT_NE(phone_log().find("Stack event: DIALOG|STATE|blf1|ringing|"), std::string::npos) << diagnostics();
    // Finding the text at position 0 requires the event to begin with it; further fields may
    // follow.
    EXPECT_EQ(stack_events("PICKUP").back().find("PICKUP|1|\"Alice\" <sip:alice@192.0.2.10>|"), 0u)
        << stack_events("PICKUP").back();

    // The pick-up call goes to the caller and replaces its ringing call.
    command("PICKUP", {"p1", "blf1"});
    ASSERT_TRUE(wait_until([&] { return !sent("INVITE sip:alice@192.0.2.10 ").empty(); }, 5s)) << diagnostics();
    // The values come from dialog_document(), seen from Alice's side: her tag is the document's
    // remote-tag rt1 and becomes to-tag, while 202's local-tag lt1 becomes from-tag. Swapped tags
    // would not match her ringing call.
    EXPECT_EQ(sip_header_value(sent("INVITE sip:alice@192.0.2.10 ")[0], "Replaces"),
              "abc@192.0.2.10;to-tag=rt1;from-tag=lt1");

    // The second document carries version 1, one above the first, and the same dialog id, so it
    // updates the call already shown.
    ASSERT_EQ(publish("confirmed", "202", "dialog", "application/dialog-info+xml", dialog_document(1, "confirmed")), 0)
        << sipp_messages("confirmed");
    ASSERT_TRUE(wait_until([&] { return phone_log().find("Stack event: DIALOG|STATE|blf1|talking|") != std::string::npos; },
                           10s))
        << diagnostics();
}

TEST_F(PresenceServer, PresenceIsPublishedPerLineAndARefusalSilencesTheLine) {
    // Line 1 is identity 202, whose presence kamailio refuses with 415.
    command("PRESENCE", {"open"});
    ASSERT_TRUE(wait_until([&] { return sent("PUBLISH ").size() >= 2; }, 10s)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return answers_to_publish() == 2; }, 10s)) << diagnostics();
    for (const std::string& publish_text : sent("PUBLISH ")) {
        EXPECT_EQ(sip_header_value(publish_text, "Content-Type"), "application/cpim-pidf+xml");
        EXPECT_EQ(xml_errors(directory, publish_text.substr(publish_text.find("\r\n\r\n") + 4)), "");
    }
    command("PRESENCE", {"closed"});
    ASSERT_TRUE(wait_until([&] { return sent("PUBLISH ").size() >= 3; }, 10s)) << diagnostics();
    // Leaves time for an unwanted fourth PUBLISH to appear, since the wait above ends as soon as
    // there are three.
    std::this_thread::sleep_for(500ms);
    const std::vector<std::string> all = sent("PUBLISH ");
    ASSERT_EQ(all.size(), 3u) << "line 1 publishes no more after its 415";
    // "PUBLISH sip:201@" is 16 characters long, so this compares the method and the user and
    // leaves the host open.
    EXPECT_EQ(all[2].compare(0, 16, "PUBLISH sip:201@"), 0) << all[2];
    EXPECT_NE(all[2].find("<basic>closed</basic>"), std::string::npos);
}

namespace {

// The phone's screens and lamps over the presence server: the function
// keys and the message lamp as a user sees them.
class PresenceScreens : public PresenceServer {
protected:
    // The message test compares the tones literally, so the tone scheme is fixed, and the reminder
    // setting is what makes the phone beep a second time. The base constructor has already
    // switched presence on.
    PresenceScreens() { extra_settings = {"tone_scheme:RW:GER", "mwi_notification:RW:reminder"}; }

    // Past the start screen: the idle screen, with the key observers in place.
    void to_idle() {
        // Moves the phone's clock by 6000 ms instead of waiting, then recognises the idle screen
        // by "CallLog" on its second line.
        relay->send_to_application(clock_skip(6000, cseq++));
        wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                        10000ms);
    }
    void setting(const std::string& name, const std::string& value) {
        // Changes a setting while the phone is running, unlike extra_settings, which are in place
        // from the start.
        relay->send_to_application(setting_parm(name, value, cseq++));
    }
    // The bodies of one request the application sent.
    std::vector<std::string> bodies(const std::string& command) {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request(command)) out.push_back(m.body);
        return out;
    }
    int count_of(const std::string& command, const std::string& body) {
        int n = 0;
        // Adds 1 for a body equal to the wanted one down to its last line break. The count covers
        // the whole run, so a value above 0 says that a state was shown at some time, not that it
        // is shown now.
        for (const std::string& b : bodies(command)) n += b == body;
        return n;
    }
    std::string leds() {
        std::string out;
        for (const std::string& b : bodies("DISPLAY LED")) out += b + "--\n";
        return out;
    }
};

// Starts with the line break that ends the "Led: n" line, so a test can put any lamp in front:
// "Led: 3" + slow_blink is one complete request body.
const std::string slow_blink = "\r\nFreq: 2000\r\nState: Blink\r\n";
const std::string fast_blink = "\r\nFreq: 500\r\nState: Blink\r\n";
const std::string message_beep = "PLAY 200 20 528\nPLAY 100 0 0\nLOOP 2 3 0\n";

}  // namespace

TEST_F(PresenceScreens, ADestKeyBlinksWhileTheWatchedPhoneRingsAndPicksTheCallUp) {
    to_idle();
    // A "dest" key for 202: its dialog is watched at kamailio.
    setting("fkey0", "dest <sip:202@" + registrar_address + ":" + std::to_string(registrar_port) + ">");
    // No command was sent for this subscription; setting the key was enough to make the phone
    // watch 202.
    ASSERT_TRUE(wait_until([&] { return subscribed("dialog"); }, 10s)) << diagnostics();
    ASSERT_EQ(publish("early", "202", "dialog", "application/dialog-info+xml", dialog_document(0, "early")), 0)
        << sipp_messages("early") << registrar.log();
    // Its lamp (LED 3) blinks slowly and the message lamp (LED 2) blinks
    // as for a ringing phone.
    ASSERT_TRUE(wait_until([&] { return count_of("DISPLAY LED", "Led: 3" + slow_blink) > 0; }, 10s))
        << leds() << diagnostics();
    // Checked without a wait, so the request for the message lamp must be on record by the time
    // the key's own lamp has started to blink.
    EXPECT_GT(count_of("DISPLAY LED", "Led: 2" + fast_blink), 0) << leds();
    // Pressing the key picks the ringing call up: an INVITE to the caller
    // that replaces the call at 202.
    ASSERT_EQ(lid.control("key P1"), "ok");
    ASSERT_TRUE(wait_until([&] { return !sent("INVITE sip:alice@192.0.2.10 ").empty(); }, 10s)) << diagnostics();
    EXPECT_EQ(sip_header_value(sent("INVITE sip:alice@192.0.2.10 ")[0], "Replaces"),
              "abc@192.0.2.10;to-tag=rt1;from-tag=lt1");
    // 202 talks: the lamp is on.
    ASSERT_EQ(publish("confirmed", "202", "dialog", "application/dialog-info+xml", dialog_document(1, "confirmed")), 0);
    // A steady lamp has no Freq line, so this text cannot match one of the blinking requests
    // counted earlier.
    EXPECT_TRUE(wait_until([&] { return count_of("DISPLAY LED", "Led: 3\r\nState: On\r\n") > 0; }, 10s)) << leds();
}

TEST_F(PresenceScreens, AWaitingMessageLightsTheLampBeepsAgainAndStuttersTheDialToneOfALineKey) {
    to_idle();
    // Subscribes by command here, because this fixture configures no mailbox in its start
    // settings.
    command("MWI_SUBSCRIBE", {"0", "mwi0", "sip:201@" + registrar_address + ":" + std::to_string(registrar_port)});
    ASSERT_TRUE(wait_until([&] { return subscribed("message-summary"); }, 10s)) << diagnostics();
    ASSERT_EQ(publish("mwi", "201", "message-summary", "application/simple-message-summary",
                      "Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n"),
              0)
        << sipp_messages("mwi");
    // The message lamp blinks slowly, and the idle screen beeps.
    ASSERT_TRUE(wait_until([&] { return count_of("DISPLAY LED", "Led: 2" + slow_blink) > 0; }, 10s))
        << leds() << diagnostics();
    // Exactly one beep is required at this point, which gives the reminder below a known count to
    // start from.
    ASSERT_TRUE(wait_until([&] { return count_of("SPEAKER SYNTH", message_beep) == 1; }, 10s)) << diagnostics();
    // The reminder beeps again ten minutes later.
    relay->send_to_application(clock_skip(600000, cseq++));
    // The skip of 600000 ms is the ten minutes. The count covers the whole run, so 2 means one
    // further beep.
    EXPECT_TRUE(wait_until([&] { return count_of("SPEAKER SYNTH", message_beep) == 2; }, 10s)) << diagnostics();
    // The dial tone stutters while the message waits.
    ASSERT_EQ(lid.control("hook off"), "ok");
    // The tone program is compared as a whole, so a plain dial tone does not satisfy this check.
    EXPECT_TRUE(wait_until(
        [&] { return count_of("SPEAKER SYNTH", "PLAY 100 40 425\nPLAY 100 0 0\nLOOP 2 5 0\nLOOP 3 0 0\n") > 0; }, 10s))
        << diagnostics();
    // The dialling call took the first line key, whose lamp shows it.
    EXPECT_TRUE(wait_until([&] { return count_of("DISPLAY LED", "Led: 3\r\nState: On\r\n") > 0; }, 10s)) << leds();
    // Going back on hook drops the dialling call, after which the lamp of its line key has to go
    // off.
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_TRUE(wait_until([&] { return count_of("DISPLAY LED", "Led: 3\r\nState: Off\r\n") > 0; }, 10s)) << leds();
}
