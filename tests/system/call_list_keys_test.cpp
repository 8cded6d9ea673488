// The call-list screen with calls that really happened: a call placed by
// keys to sipp, a call taken and a call missed from sipp; the lists browsed
// by the board's keys, the four detail pages, a call back, an entry saved
// to the phone book and entries deleted; and the mailbox dialled by the
// message key.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class CallListByKeys : public idle_phone_fixture {
protected:
    void press(std::initializer_list<const char*> keys) {
        for (const char* k : keys) idle_phone_fixture::press(k);
    }

    // Waits until a display line holds all of `texts`.
    bool showing(const std::string& text, const std::string& also = "") {
        const auto holds = [&](const display_grid& g) {
            for (const std::string& l : {g.lines[0], g.lines[1]})
                if (l.find(text) != std::string::npos && l.find(also) != std::string::npos) return true;
            return false;
        };
        const display_grid g = wait_for_screen(*relay, holds, 10000ms);
        if (!holds(g)) ADD_FAILURE() << "no \"" << text << "\" \"" << also << "\" on |" << g.lines[0] << "|" << g.lines[1] << "|";
        return holds(g);
    }

    // The value of the last SETTINGS STORE of a setting, waited for.
    std::string stored(const std::string& name) {
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            std::string last;
            bool found = false;
            for (const lpcp_message& m : relay->from_application())
                if (m.is_request("SETTINGS STORE") && m.header("Name") == name) last = m.body, found = true;
            if (found) return last;
            std::this_thread::sleep_for(50ms);
        }
        return "(none)";
    }
};

TEST_F(CallListByKeys, DialledCallDetailsCallBackSaveAndDelete) {
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "uas", "", own_address(65), free_port(), 2));
    store_taken("user_dp_str1", "!^12$!" + uas.target("service") + "!d");
    press({"1", "2"});
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    press({"CANCEL"});
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    ASSERT_TRUE(showing(idle_keys));

    // Call list, the dialled list (F3): one entry, the party called.
    press({"F3"});
    ASSERT_TRUE(showing("Select List:"));
    press({"F3"});
    ASSERT_TRUE(showing("\x05 ", "service"));
    // The four detail pages in a ring: To (the party), From (the identity),
    // Time, Duration.
    press({"F1"});
    ASSERT_TRUE(showing("To: ", "service"));
    const struct {
        const char* label;
        const char* value;
    } pages[] = {{"From: ", "201"}, {"Time: ", ":"}, {"Duration: ", ":"}, {"To: ", "service"}};
    for (const auto& p : pages) {
        press({"RIGHT"});
        ASSERT_TRUE(showing(p.label, p.value));
    }
    press({"LEFT"});
    ASSERT_TRUE(showing("Duration: "));

    // Back to the entry; ENTER calls the party back.
    press({"CANCEL"});
    ASSERT_TRUE(showing("\x05 ", "service"));
    press({"ENTER"});
    ASSERT_TRUE(wait_sent("INVITE sip:service@", 2)) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED", 2)) << diagnostics() << uas.messages();
    press({"CANCEL"});
    EXPECT_EQ(uas.wait(), 0) << "sipp had both calls\n" << uas.messages() << diagnostics();
    ASSERT_TRUE(showing(idle_keys));

    // The same party once in the list; its details save it to the phone
    // book as the indexed settings of entry 0
    press({"F3"});
    ASSERT_TRUE(showing("Select List:"));
    press({"F3"});
    ASSERT_TRUE(showing("\x05 ", "service"));
    press({"RIGHT"});
    ASSERT_TRUE(showing("\x05 ", "service"));
    press({"F1"});
    ASSERT_TRUE(showing("To: ", "service"));
    // (the number without its scheme), and the idle screen is back.
    press({"F2"});
    const std::string saved = stored("tu_0");
    EXPECT_EQ(saved.rfind("service@" + own_address(65) + ":", 0), 0u) << saved;
    EXPECT_EQ(stored("tc_0"), "none");
    ASSERT_TRUE(showing(idle_keys));
    // Delete: the list is empty.
    press({"F3"});
    ASSERT_TRUE(showing("Select List:"));
    press({"F3"});
    ASSERT_TRUE(showing("\x05 ", "service"));
    press({"F3"});
    EXPECT_TRUE(showing("(No data available)"));
    press({"CANCEL"});
    ASSERT_TRUE(showing("Select List:"));
    // The saved entry is in the phone book.
    press({"CANCEL"});
    ASSERT_TRUE(showing(idle_keys));
    press({"F2"});
    EXPECT_TRUE(showing("service"));
}

TEST_F(CallListByKeys, ReceivedAndMissedLists) {
    t::dialog taken;
    taken.from = "\"Taken\" <sip:taken@[local_ip]:[local_port]>";
    sipp_background caller;
    call(caller, "taken",
         t::send(t::invite(taken, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(taken, "ACK", 1)) + t::pause(500) +
             t::send(t::in_dialog(taken, "BYE", 2)) + t::recv_response(200),
         61);
    ASSERT_TRUE(showing("Taken"));
    press({"ENTER"});
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();

    t::dialog missed;
    missed.from = "\"Missed\" <sip:missed@[local_ip]:[local_port]>";
    sipp_background unanswered;
    call(unanswered, "missed",
         t::send(t::invite(missed, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::pause(500) + t::send(t::cancel(missed)) + t::recv_response(200) + t::recv_response(487) +
             t::send(t::failure_ack(missed)),
         62);
    EXPECT_EQ(unanswered.wait(20s), 0) << unanswered.log() << diagnostics();
    send_lpcp(clock_skip(30000, cseq++));
    ASSERT_TRUE(showing(idle_keys));

    press({"F3"});
    ASSERT_TRUE(showing("Select List:"));
    // Missed (F1): the caller who gave up; its fourth page counts the calls.
    press({"F1"});
    ASSERT_TRUE(showing("\x05 ", "Missed"));
    // Its pages: To is the identity called, From the caller; the fourth
    // counts the calls.
    press({"F1"});
    ASSERT_TRUE(showing("To: ", "201"));
    press({"RIGHT"});
    ASSERT_TRUE(showing("From: ", "Missed"));
    press({"RIGHT"});
    ASSERT_TRUE(showing("Time: "));
    press({"RIGHT"});
    ASSERT_TRUE(showing("Missed: ", "1"));
    press({"CANCEL", "CANCEL"});
    ASSERT_TRUE(showing("Select List:"));
    // Received (F2): the call taken; From is the caller, To the identity.
    press({"F2"});
    ASSERT_TRUE(showing("\x05 ", "Taken"));
    press({"F1"});
    ASSERT_TRUE(showing("To: ", "201"));
    press({"RIGHT"});
    ASSERT_TRUE(showing("From: ", "Taken"));
    // Delete from the detail page.
    press({"F3"});
    EXPECT_TRUE(showing("(No data available)"));
}

// A waiting message from the voicemail system (a NOTIFY of its own, with
// the mailbox's account): the idle screen's message key dials the mailbox,
// and the voicemail system (sipp) takes the call.
TEST_F(CallListByKeys, TheMessageKeyDialsTheMailbox) {
    sipp_uas mailbox;
    ASSERT_TRUE(mailbox.start(directory, "mailbox", "", own_address(65), free_port()));
    sipp_background server;
    call(server, "mwi", t::send(t::message_summary(mailbox.target("mbox"))) + t::recv_response(200), 62);
    EXPECT_EQ(server.wait(20s), 0) << server.log() << diagnostics();
    // The message key takes the middle soft key.
    ASSERT_TRUE(wait_event("MWI")) << diagnostics();
    ASSERT_TRUE(showing("VMail"));
    press({"F2"});
    ASSERT_TRUE(wait_sent("INVITE sip:mbox@" + own_address(65))) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << mailbox.messages();
    press({"CANCEL"});
    EXPECT_EQ(mailbox.wait(), 0) << mailbox.messages() << diagnostics();
}

// The phone book's directory look-up: a letter typed in the phone book asks
// the registrar (sipp) for the proxy configuration, whose application
// server is a local HTTP server; the phone asks it for the letter.
class DirectoryLookup : public CallListByKeys {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        const std::string python = installed_program("python3");
        if (python.empty()) GTEST_SKIP() << "python3 is not installed";
        web_folder = ::testing::TempDir() + "/directory-" + std::to_string(getpid());
        ASSERT_EQ(system(("mkdir -p " + web_folder).c_str()), 0);
        std::ofstream(web_folder + "/post.htm") << "tag: t1\n4711,Bauer\n";
        const int web_port = free_port();
        directory_url = "http://" + own_address(73) + ":" + std::to_string(web_port);
        ASSERT_TRUE(web.start(std::string(), {python, "-u", "-m", "http.server", std::to_string(web_port), "--bind",
                                              own_address(73), "--directory", web_folder},
                              web_folder + "/http.log"));
        // The registrar: REGISTERs and the PUBLISH of the proxy configuration.
        const std::string ok = "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r\n[last_Call-ID:]\n"
                               "[last_CSeq:]\n[last_Contact:]\nExpires: 3600\n";
        const std::string steps =
            "  <recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n"
            "  <recv request=\"PUBLISH\"/>\n" +
            t::send(ok + "Content-Type: application/text\nContent-Length: [len]\n\nX-Drux-Application-Server: " +
                    directory_url + "\n") +
            "  <pause milliseconds=\"1\" next=\"done\"/>\n  <label id=\"register\"/>\n" +
            t::send(ok + "Content-Length: 0\n") + "  <label id=\"done\"/>\n";
        registrar_port = free_port();
        ASSERT_TRUE(server.start(::testing::TempDir(), "registrar-" + std::to_string(getpid()), t::scenario(steps),
                                 "", own_address(74), registrar_port, {"-m", "20", "-timeout", "60s"}));
        extra_settings = {"user_host1:RW:" + own_address(74) + ":" + std::to_string(registrar_port),
                          "guess_number:RW:true"};
        with_proxy = false;
        CallListByKeys::SetUp();
    }
    // The HTTP server's log, once it holds `text` (as it stands when not).
    std::string requested(const std::string& text) {
        std::string all;
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            std::ifstream in(web_folder + "/http.log");
            all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (all.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        }
        return all;
    }

    std::string web_folder, directory_url;
    int registrar_port = 0;
    namespace_program web;
    sipp_background server;
};

// A new phone that has never dialled: the phone book's look-up follows the
// completion setting, and the phone book shows the directory's answer.
TEST_F(DirectoryLookup, ALetterInThePhoneBookAsksTheDirectory) {
    press({"F2"});
    ASSERT_TRUE(showing("Edit"));
    press({"2"});
    ASSERT_TRUE(wait_sent("PUBLISH sip:")) << diagnostics();
    EXPECT_NE(phone_sent("PUBLISH sip:")[0].find("\r\nEvent: proxy-config\r\n"), std::string::npos)
        << phone_sent("PUBLISH sip:")[0];
    ASSERT_TRUE(wait_event("PROXY-CONFIG")) << diagnostics();
    EXPECT_EQ(events("PROXY-CONFIG")[0].rfind("PROXY-CONFIG|" + directory_url + "|", 0), 0u) << diagnostics();
    // The look-up waits on a timer of the phone's (test) clock.
    send_lpcp(clock_skip(100, cseq++));
    const std::string query = "GET /post.htm?action=COMPLETE&user=201&domain=" + own_address(74) + "&";
    const std::string log = requested(query);
    EXPECT_NE(log.find(query), std::string::npos) << log << diagnostics();
    // The character of the key pressed is the text looked up.
    EXPECT_NE(log.find("&2&lookup=address&max-hits=10&tag= HTTP/1.1\" 200"), std::string::npos) << log;
    // The answer's number stands in place of the entry; ENTER calls it.
    ASSERT_TRUE(showing("\x05" "4711"));
    press({"ENTER"});
    EXPECT_TRUE(wait_sent("INVITE sip:4711@")) << diagnostics();
}

}  // namespace
