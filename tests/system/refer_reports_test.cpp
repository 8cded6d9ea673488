// What the party that asked for a call is told. A REFER outside any call
// (click to dial, from the registrar's host) or inside a call (the phone as
// transferee) makes the phone call a target, and the phone reports that
// call's progress to the asker in sipfrag NOTIFYs. Only the answers to the
// INVITE are reported (not the 200 of a PRACK), a redirection the phone
// follows is no final answer, a call that fails before any answer reports
// its own failure at once, and exactly one report ends the subscription,
// with the call's real final status, and nothing comes after it. The
// targets are sipp: one that answers, one that refuses, a gateway with
// early media (a reliable 183, then 486 or 200), a redirection (302) to one
// that refuses, one that rings until the user hangs up, one that still
// rings when the subscription's minute ends (the phone's clock skipped);
// and targets the phone cannot reach: a host that is no host name, a name
// the DNS server (dnsmasq) does not know.
#include <algorithm>
#include <string>
#include <ostream>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_far_end.h"
#include "system/call_peers.h"
#include "system/dnsmasq_peer.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using message = call_far_end::message;
namespace t = sipp_text;

// Who asked for the call.
enum class asker { click_to_dial, transferor };

enum class target_kind {
    answers,
    refuses,
    early_media_then_busy,
    early_media_then_answer,
    redirected_then_busy,
    user_hangs_up,
    rings_past_subscription,
    no_usable_host,
    unknown_name,
};

struct target_case {
    const char* name;
    target_kind kind;
    std::vector<std::string> reports;  // the sipfrag status lines in order; the last ends the subscription
    // The transferee's reports where they differ (empty: the same).
    std::vector<std::string> transferee_reports = {};
    // The Subscription-State of the last report.
    const char* end = "terminated;reason=noresource";
};

const target_case targets[] = {
    {"Answers", target_kind::answers, {"SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}},
    {"Refuses", target_kind::refuses, {"SIP/2.0 180 Ringing", "SIP/2.0 486 Busy Here"}},
    {"EarlyMediaThenBusy", target_kind::early_media_then_busy,
     {"SIP/2.0 183 Session Progress", "SIP/2.0 486 Busy Here"}},
    {"EarlyMediaThenAnswer", target_kind::early_media_then_answer,
     {"SIP/2.0 183 Session Progress", "SIP/2.0 200 OK"}},
    {"RedirectedThenBusy", target_kind::redirected_then_busy, {"SIP/2.0 180 Ringing", "SIP/2.0 486 Busy Here"}},
    {"UserHangsUp", target_kind::user_hangs_up, {"SIP/2.0 180 Ringing", "SIP/2.0 487 Request Terminated"}},
    // The subscription ends while the target rings: the asker of a click
    // to dial hears that it still rings and the call goes on until the
    // user hangs up; the transferee gives the transfer up and says so.
    {"RingsPastTheSubscription", target_kind::rings_past_subscription,
     {"SIP/2.0 180 Ringing", "SIP/2.0 180 Ringing"},
     {"SIP/2.0 180 Ringing", "SIP/2.0 487 Request Terminated"},
     "terminated;reason=timeout"},
    {"NoUsableHost", target_kind::no_usable_host, {"SIP/2.0 404 Not Found"}},
    {"UnknownName", target_kind::unknown_name, {"SIP/2.0 404 Not Found"}},
};

using report_param = std::tuple<asker, target_case>;

// The names of the cases in test listings.
void PrintTo(const target_case& c, std::ostream* out) { *out << c.name; }
void PrintTo(asker a, std::ostream* out) { *out << (a == asker::click_to_dial ? "click to dial" : "transferor"); }

// The domain the test's DNS server answers for, with no record at all.
const char* const empty_domain = "reports.test";

bool answered(target_kind kind) {
    return kind == target_kind::answers || kind == target_kind::early_media_then_answer;
}

// A response of the target, repeated until the next message comes.
std::string repeated(std::string send) { return send.replace(send.find("<send>"), 6, "<send retrans=\"500\">"); }

// The reliable 183 of a gateway with early media (repeated until its
// PRACK), the PRACK answered 200 in the early dialog.
std::string early_media() {
    return repeated(uas_send("SIP/2.0 183 Session Progress", "Require: 100rel\nRSeq: 1\n", true)) +
           "  <recv request=\"PRACK\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]");
}

// The rest of an answered call: the ACK, then the phone's BYE answered.
std::string answered_call_end() {
    return "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]");
}

// The target's scenario. Through no proxy: the phone sends its INVITE to
// the target's own address.
std::string target_scenario(target_kind kind) {
    // The INVITE is kept only where it is answered after other requests
    // came (sipp refuses a variable set and never used).
    const bool kept = kind == target_kind::early_media_then_busy || kind == target_kind::early_media_then_answer ||
                      kind == target_kind::user_hangs_up || kind == target_kind::rings_past_subscription;
    const std::string invite = kept ? uas_recv_invite_kept() : "  <recv request=\"INVITE\" crlf=\"true\"/>\n";
    const std::string ringing = uas_send("SIP/2.0 180 Ringing") + t::pause(300);
    switch (kind) {
    case target_kind::answers:
        return uas_scenario(invite + ringing + repeated(uas_send("SIP/2.0 200 OK", "", true)) + answered_call_end());
    case target_kind::refuses:
    case target_kind::redirected_then_busy:
        return uas_scenario(invite + ringing + repeated(uas_send("SIP/2.0 486 Busy Here")) +
                            "  <recv request=\"ACK\"/>\n");
    case target_kind::early_media_then_busy:
        return uas_scenario(invite + early_media() + t::pause(1000) +
                            uas_send_kept_invite_answer("SIP/2.0 486 Busy Here", "[last_To:]") +
                            "  <recv request=\"ACK\"/>\n");
    case target_kind::early_media_then_answer:
        return uas_scenario(invite + early_media() + t::pause(1000) +
                            uas_send_kept_invite_answer("SIP/2.0 200 OK", "[last_To:]", true) + answered_call_end());
    case target_kind::user_hangs_up:
    case target_kind::rings_past_subscription:
        return uas_scenario(invite + uas_send("SIP/2.0 180 Ringing") + "  <recv request=\"CANCEL\"/>\n" +
                            uas_send("SIP/2.0 200 OK") + uas_send_invite_terminated() + uas_recv_ack_after_cancel());
    default:
        return std::string();
    }
}

// The redirection: 302 to `contact`, and its ACK.
std::string redirector_scenario(const std::string& contact) {
    return uas_scenario("  <recv request=\"INVITE\" crlf=\"true\"/>\n" +
                        repeated(uas_send("SIP/2.0 302 Moved Temporarily", "", false,
                                          "[last_To:];tag=[pid]SIPpTag01[call_number]", "<" + contact + ">")) +
                        "  <recv request=\"ACK\"/>\n");
}

// One report as the asker saw it (repetitions are one).
struct seen_report {
    std::string status;
    std::string state;  // Subscription-State
};

class ReferReports : public idle_phone_fixture, public ::testing::WithParamInterface<report_param> {
protected:
    void SetUp() override {
        if (kind() == target_kind::unknown_name) {
            const std::string program = dnsmasq_path();
            if (program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq)";
            ASSERT_TRUE(dns.start(program, own_address(83), empty_domain, {}, lid.board() + "/dnsmasq.log"));
            ASSERT_TRUE(dns.serving()) << "dnsmasq does not serve on " << dns.address << ":53";
            extra_settings.push_back("dns_server1:RW:" + dns.address);
        }
        idle_phone_fixture::SetUp();
    }

    void TearDown() override {
        for (sipp_uas* peer : {&target, &redirected}) {
            if (peer->port > 0) {
                EXPECT_EQ(peer->wait(), 0) << peer->messages();
            }
        }
        idle_phone_fixture::TearDown();
    }

    asker who() const { return std::get<0>(GetParam()); }
    target_kind kind() const { return std::get<1>(GetParam()).kind; }
    const std::vector<std::string>& expected() const {
        const target_case& c = std::get<1>(GetParam());
        return who() == asker::transferor && !c.transferee_reports.empty() ? c.transferee_reports : c.reports;
    }
    const std::string expected_end() const { return std::get<1>(GetParam()).end; }

    // Starts the target (and where the redirection leads); the URI the
    // REFER names.
    std::string start_target() {
        if (kind() == target_kind::no_usable_host) return "sip:service@no_host";
        if (kind() == target_kind::unknown_name) return std::string("sip:service@nowhere.") + empty_domain;
        if (kind() == target_kind::redirected_then_busy) {
            EXPECT_TRUE(redirected.start(directory, "redirected", target_scenario(kind()), own_address(82), free_port(),
                                         1, {"-mp", std::to_string(free_media_ports())}));
            EXPECT_TRUE(target.start(directory, "redirector", redirector_scenario(redirected.target("service")),
                                     own_address(66), free_port(), 1, {"-mp", std::to_string(free_media_ports())}));
            return target.target("service");
        }
        EXPECT_TRUE(target.start(directory, "target", target_scenario(kind()), own_address(66), free_port(), 1,
                                 {"-mp", std::to_string(free_media_ports())}));
        return target.target("service");
    }

    // The REFER's dialog as the asker sees it.
    bool ask(const std::string& refer_to) {
        if (who() == asker::click_to_dial) {
            // On the registrar's host: the phone takes a REFER outside a
            // dialog from there only. The user takes the call on the dial
            // screen with ENTER.
            if (!requester.open(registrar_address)) return false;
            if (!requester.send_to("127.0.0.1", sip_port, requester.refer_outside_dialog(phone(), "asker@test", refer_to)))
                return false;
            if (!requester.wait_count([](const message& m) { return m.is_answer("202", "REFER"); }, 1, 10s) ||
                !wait_event("START_CALL"))
                return false;
            press("ENTER");
            return true;
        }
        // The user calls the transferor (300 by the dial plan), which
        // answers and refers the call to the target.
        if (!requester.open(own_address(81))) return false;
        store_taken("user_dp_str1", "!^300$!" + requester.uri("300") + "!d");
        for (const char* k : {"3", "0", "0"}) press(k);
        if (!requester.wait_invite(10s) || !requester.send(requester.answer("200 OK", "xfer", "", true)) ||
            !requester.wait_count([](const message& m) { return m.is_request("ACK"); }, 1, 10s))
            return false;
        return requester.send(requester.request(
                   "REFER", 2, "xfer",
                   "Refer-To: <" + refer_to + ">\r\nReferred-By: <sip:far@" + requester.address + ">\r\n")) &&
               requester.wait_count([](const message& m) { return m.is_answer("202", "REFER"); }, 1, 10s);
    }

    static bool is_report(const message& m) { return m.is_request("NOTIFY"); }
    static bool ends(const message& m) {
        return is_report(m) && sip_header_value(m.text, "Subscription-State").compare(0, 10, "terminated") == 0;
    }

    // The reports the asker received, in order, a repetition counted once.
    std::vector<seen_report> reports() {
        std::vector<seen_report> out;
        std::vector<std::string> branches;
        for (const message& m : requester.received(is_report)) {
            if (std::find(branches.begin(), branches.end(), m.branch) != branches.end()) continue;
            branches.push_back(m.branch);
            out.push_back({sipfrag_status(m.text), sip_header_value(m.text, "Subscription-State")});
        }
        return out;
    }

    std::string seen() {
        std::string out = "--- the asker received:\n";
        for (const message& m : requester.received())
            out += m.first_line + " | " + std::to_string(m.cseq) + " " + m.method + " | " + sipfrag_status(m.text) +
                   " | " + sip_header_value(m.text, "Subscription-State") + "\n";
        return out + diagnostics();
    }

    // Whether the phone had acknowledged the target's final answer (an ACK
    // in a call of an INVITE to the target) before it sent the report that
    // ended the subscription.
    bool final_answer_acknowledged_before_last_report() {
        std::vector<std::string> target_calls;
        bool acknowledged = false;
        for (const lpcp_message& m : relay->from_application()) {
            if (!m.is_request("TUNNEL UDP PDU") || m.header("Name") != "SIP") continue;
            const std::string call_id = sip_header_value(m.body, "Call-ID");
            if (m.body.compare(0, 19, "INVITE sip:service@") == 0) target_calls.push_back(call_id);
            if (m.body.compare(0, 4, "ACK ") == 0 &&
                std::find(target_calls.begin(), target_calls.end(), call_id) != target_calls.end())
                acknowledged = true;
            if (m.body.compare(0, 7, "NOTIFY ") == 0 &&
                sip_header_value(m.body, "Subscription-State").compare(0, 10, "terminated") == 0)
                return acknowledged;
        }
        return false;
    }

    call_far_end requester;
    sipp_uas target, redirected;
    dnsmasq_server dns;
};

std::string case_name(const ::testing::TestParamInfo<report_param>& info) {
    return std::string(std::get<0>(info.param) == asker::click_to_dial ? "ClickToDial" : "Transferee") +
           std::get<1>(info.param).name;
}

}  // namespace

TEST_P(ReferReports, OneFinalReportWithTheCallsRealFinalStatus) {
    const std::string refer_to = start_target();
    if (HasFailure()) return;
    ASSERT_TRUE(ask(refer_to)) << seen();
    if (kind() == target_kind::user_hangs_up || kind() == target_kind::rings_past_subscription) {
        // It rings, and the asker has that report; the user hangs up, or
        // the subscription's minute passes.
        ASSERT_TRUE(requester.wait_count([](const message& m) { return sipfrag_status(m.text) == "SIP/2.0 180 Ringing"; },
                                         1, 10s))
            << seen();
        if (kind() == target_kind::user_hangs_up)
            press("CANCEL");
        else
            send_lpcp(clock_skip(60000, cseq++));
    }
    // The last report comes within a round trip of the final answer (the
    // gateway's after a second of early media); a few seconds more show
    // anything sent after it.
    const bool ended = requester.wait_count(ends, 1, 15s);
    std::this_thread::sleep_for(2s);
    if (who() == asker::transferor && answered(kind())) {
        // The transferor leaves its part of the call once the transfer is
        // done; the user hangs up the call with the target.
        ASSERT_TRUE(requester.send(requester.request("BYE", 3, "xfer")));
        ASSERT_TRUE(requester.wait_count([](const message& m) { return m.is_answer("200", "BYE"); }, 1, 10s))
            << seen();
        press("CANCEL");
    } else if (kind() != target_kind::user_hangs_up) {
        // The user hangs up what is left: the call with the target, the
        // call with the transferor that got it back, or the failed call's
        // screen.
        press("CANCEL");
    }
    std::this_thread::sleep_for(2s);

    EXPECT_TRUE(ended) << "no report ended the subscription\n" << seen();
    const std::vector<seen_report> got = reports();
    std::vector<std::string> statuses;
    for (const seen_report& r : got) statuses.push_back(r.status);
    EXPECT_EQ(statuses, expected()) << seen();
    // Active while the call went on, terminated with its final answer, and
    // exactly once.
    for (size_t i = 0; i < got.size(); i++) {
        const bool last = i + 1 == got.size();
        EXPECT_EQ(got[i].state.compare(0, last ? 10 : 6, last ? "terminated" : "active"), 0)
            << got[i].status << ": " << got[i].state << "\n" << seen();
    }
    if (!got.empty()) {
        EXPECT_EQ(got.back().state, expected_end()) << seen();
    }
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const seen_report& r) { return r.state.compare(0, 10, "terminated") == 0; }),
              1)
        << seen();
    if (kind() != target_kind::user_hangs_up && kind() != target_kind::rings_past_subscription &&
        kind() != target_kind::no_usable_host && kind() != target_kind::unknown_name) {
        EXPECT_TRUE(final_answer_acknowledged_before_last_report())
            << "the last report went before the target's final answer\n" << seen();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ReferReports,
                         ::testing::Combine(::testing::Values(asker::click_to_dial, asker::transferor),
                                            ::testing::ValuesIn(targets)),
                         case_name);
