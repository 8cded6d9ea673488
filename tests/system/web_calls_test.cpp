// Calls driven from the phone's web pages, served by the real vant710
// through the real lid: command.htm's keys and the call-control queries
// dial and hang up calls to sipp through kamailio and accept a ringing one;
// the call lists page then shows a caller's display name that holds a
// script as text, to curl and to Debian's chromium.
#include <string>
#include <vector>

#include "system/browser_pages.h"
#include "system/call_peers.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// The phone registered at kamailio, which relays its calls; its web pages
// from the source tree on a port of the test; the idle screen shown.
class WebCalls : public incoming_call_fixture {
protected:
    WebCalls() {
        with_proxy = true;
        registrar.proxy = true;
        http_port = free_port();
        extra_settings = {"http_port:RW:" + std::to_string(http_port)};
        wrapper_extra = " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'";
    }
    void SetUp() override {
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        incoming_call_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        store("log_level", "9");
        send_lpcp(clock_skip(6000, cseq++));
        ASSERT_TRUE(wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; },
                                    10000ms)
                        .lines[1] == "   DND   PhoneBk CallLog");
        const auto deadline = clock_type::now() + 20s;
        while (curl(url("style.css"), {}, 3000).status_line() != "HTTP/1.1 200 Ok") {
            ASSERT_LT(clock_type::now(), deadline) << "the web port never opened\n" << lid.read("stderr");
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + "/" + path; }

    // Waits until sipp's log holds `count` requests beginning with `start`.
    static bool sipp_received(const sipp_uas& uas, const std::string& start, size_t count) {
        const std::string wanted = "\n" + start;
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            const std::string log = uas.messages();
            size_t seen = 0;
            for (size_t at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) seen++;
            if (seen >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    int http_port = -1;
};

// command.htm's fixed reply: status, its headers and the 81-byte body.
void expect_command_reply(const curl_reply& r, const char* status = "HTTP/1.1 200 Ok") {
    EXPECT_EQ(r.status_line(), status) << r.output;
    EXPECT_TRUE(r.has("Content-Length: 81\r\n")) << r.output;
    EXPECT_EQ(r.body(), "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<html>\r\n</html>\r\n");
}

TEST_F(WebCalls, CommandKeysAndRemoteKeysDialAndHangUpCallsAtSipp) {
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "uas", "", own_address(71), free_port(), 3));
    store_taken("user_dp_str1", "!^123$!" + uas.target("service") + "!");

    // The keys as the keypad gives them: 1 2 3 and ENTER dial, CANCEL
    // hangs up.
    expect_command_reply(curl(url("command.htm?KEY=1+2+3+ENTER")));
    ASSERT_TRUE(wait_sent("INVITE sip:service@")) << diagnostics();
    ASSERT_TRUE(sipp_received(uas, "INVITE sip:service@", 1)) << uas.messages();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    expect_command_reply(curl(url("command.htm?KEY=CANCEL")));
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    EXPECT_TRUE(sipp_received(uas, "BYE sip:", 1)) << uas.messages();

    // The remote dial of command.htm and the hang-up query of the pages,
    // which answers with the start page.
    expect_command_reply(curl(url("command.htm?DIAL=123")));
    ASSERT_TRUE(sipp_received(uas, "INVITE sip:service@", 2)) << uas.messages() << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED", 2)) << diagnostics();
    const curl_reply hung_up = curl(url("index.htm?HANGUP=1"));
    EXPECT_EQ(hung_up.status_line(), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(hung_up.has("<html")) << hung_up.output;
    EXPECT_TRUE(sipp_received(uas, "BYE sip:", 2)) << uas.messages() << diagnostics();

    // The number typed into the start page's form; HANGUP sent to
    // command.htm hangs up too.
    EXPECT_EQ(curl(url("index.htm?NUMBER=123")).status_line(), "HTTP/1.1 200 Ok");
    ASSERT_TRUE(sipp_received(uas, "INVITE sip:service@", 3)) << uas.messages() << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED", 3)) << diagnostics();
    EXPECT_EQ(curl(url("command.htm?HANGUP=1")).status_line(), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(sipp_received(uas, "BYE sip:", 3)) << uas.messages() << diagnostics();
    EXPECT_EQ(uas.wait(), 0) << "sipp had its three calls and BYEs\n" << uas.messages() << diagnostics();

    // From another site the queries are refused and dial nothing.
    EXPECT_EQ(curl(url("command.htm?DIAL=123"), {"-H", "Referer: http://evil.example/"}).status_line(),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(curl(url("index.htm?NUMBER=123"), {"-H", "Origin: http://evil.example"}).status_line(),
              "HTTP/1.1 403 Forbidden");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(phone_sent("INVITE sip:service@").size(), 3u) << diagnostics();
}

// A caller's display name that holds a script: one call missed, one
// answered with the web's ACCEPT; the call lists page shows the name as
// text.
TEST_F(WebCalls, ACallerNamedWithAScriptShowsAsTextOnTheCallListsPage) {
    const std::string name = "<script>window.__ran=1;alert(1)</script>";
    t::dialog missed;
    missed.from = "\"" + name + "\" <sip:mallory@[local_ip]:[local_port]>";
    {
        sipp_background caller;
        call(caller, "missed", t::send(t::invite(missed, "", t::sdp()), true) + t::recv_response(100, true) +
                                   t::recv_response(180) + t::send(t::cancel(missed)) + t::recv_response(200) +
                                   t::recv_response(487) + t::send(t::failure_ack(missed)),
             72);
        EXPECT_EQ(caller.wait(15s), 0) << caller.log() << diagnostics();
        ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
    }
    const t::dialog taken = missed;
    {
        sipp_background caller;
        call(caller, "taken", t::send(t::invite(taken, "", t::sdp()), true) + t::recv_response(100, true) +
                                  t::recv_response(180) + t::recv_response(200) + t::send(t::in_dialog(taken, "ACK", 1)) +
                                  t::pause(500) + t::send(t::in_dialog(taken, "BYE", 2)) + t::recv_response(200),
             73, true);
        ASSERT_TRUE(wait_sent("SIP/2.0 180 ", 2)) << diagnostics();
        const curl_reply accepted = curl(url("index.htm?ACCEPT=1"));
        EXPECT_EQ(accepted.status_line(), "HTTP/1.1 200 Ok");
        EXPECT_EQ(caller.wait(15s), 0) << caller.log() << diagnostics();
        ASSERT_TRUE(wait_event("CLOSED", 2)) << diagnostics();
    }

    // The call lists page and the start page's missed calls hold the name
    // as character references only.
    for (const char* path : {"calls.htm", "index.htm"}) {
        const curl_reply page = curl(url(path));
        ASSERT_EQ(page.status_line(), "HTTP/1.1 200 Ok") << path;
        EXPECT_EQ(page.body().find("<script"), std::string::npos) << path << "\n" << page.body();
        EXPECT_EQ(page.body().find("alert(1)"), std::string::npos) << path;
        EXPECT_NE(page.body().find("&#34&#60&#115&#99&#114&#105&#112&#116&#62"), std::string::npos)
            << path << "\n" << page.body();
        // The link calls the caller back, not a piece of the name.
        EXPECT_NE(page.body().find("<a href=\"index.htm?number=sip:mallory@"), std::string::npos) << path;
    }
    const std::string browser = browser_scenario(url(""), "calllists");
    SKIP_WITHOUT_BROWSER(browser);
    EXPECT_NE(browser.find("\"scripts\":0,\"ran\":false,\"dialogs\":0"), std::string::npos) << browser;
    // Both lists name the caller, as text.
    const size_t missed_at = browser.find("\"missed\":");
    const size_t received_at = browser.find("\"received\":");
    ASSERT_NE(missed_at, std::string::npos) << browser;
    ASSERT_NE(received_at, std::string::npos) << browser;
    EXPECT_NE(browser.find(name, missed_at), std::string::npos) << browser;
    EXPECT_NE(browser.find(name, received_at), std::string::npos) << browser;
    EXPECT_LT(browser.find(name, missed_at), received_at) << browser;
}

}  // namespace
