// Click to dial through a server that challenges every report: the
// registrar's host sends a REFER outside any dialog, the user takes the
// call, the phone calls the target (sipp) and reports the call's progress
// to the REFER's sender in sipfrag NOTIFYs. The sender challenges each
// NOTIFY once and takes the one with credentials. Each report the server
// challenged reaches it with credentials, in the REFER's dialog, the final
// one that ends the subscription included, and none is resent more than
// once per challenge. When the target answers at once, the record of the
// REFER goes with the final report before the challenges to the earlier
// ones come back: those may be left, the final one never. A call that ends
// without an answer ends the subscription as well: the target's refusal,
// or the user's hang-up while it rings (487), is the last report.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_far_end.h"
#include "system/call_peers.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using message = call_far_end::message;

// How the call the REFER asked for ends.
enum class call_end { answered, refused, hung_up };

struct progress_case {
    const char* name;
    int ring_ms;                     // the target's ringing before its answer or refusal; 0: no ringing
    call_end end;                    // hung_up: it rings until the user hangs up
    const char* challenge;           // the server's challenge status
    const char* challenge_header;    // and its header
    const char* credentials_header;  // the header that answers it
    std::vector<std::string> reports;  // the sipfrag status lines, in order; the last ends the subscription
};

// The case's name in test listings.
void PrintTo(const progress_case& c, std::ostream* out) { *out << c.name; }

const char* const realm = "ctd.test";
const progress_case cases[] = {
    {"TargetRingsThenAnswers", 3000, call_end::answered, "407 Proxy Authentication Required", "Proxy-Authenticate",
     "Proxy-Authorization", {"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}},
    {"TargetAnswersAtOnce", 0, call_end::answered, "401 Unauthorized", "WWW-Authenticate", "Authorization",
     {"SIP/2.0 100 Trying", "SIP/2.0 200 OK"}},
    {"TargetRingsThenRefuses", 3000, call_end::refused, "407 Proxy Authentication Required", "Proxy-Authenticate",
     "Proxy-Authorization", {"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing", "SIP/2.0 486 Busy Here"}},
    {"UserHangsUpWhileItRings", 0, call_end::hung_up, "407 Proxy Authentication Required", "Proxy-Authenticate",
     "Proxy-Authorization", {"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing", "SIP/2.0 487 Request Terminated"}},
};

// A response of the target's, repeated until the next message comes.
std::string repeated(std::string send) { return send.replace(send.find("<send>"), 6, "<send retrans=\"500\">"); }

// The target of the call: 100 at once, then 180 and the ringing time when
// it rings. Answering, 200 with an answer (repeated until the ACK; a
// repeated INVITE is taken without a word), the BYE answered. Refusing,
// 486 and its ACK. Ringing until the user hangs up, the CANCEL answered,
// 487 and its ACK.
std::string target_scenario(const progress_case& c) {
    if (c.end == call_end::hung_up)
        return uas_scenario(uas_recv_invite_kept() + uas_send("SIP/2.0 100 Trying", "", false, "[last_To:]") +
                            uas_send("SIP/2.0 180 Ringing") + "  <recv request=\"CANCEL\"/>\n" +
                            uas_send("SIP/2.0 200 OK") + uas_send_invite_terminated() +
                            uas_recv_ack_after_cancel());
    std::string steps =
        "  <recv request=\"INVITE\" crlf=\"true\"/>\n" + uas_send("SIP/2.0 100 Trying", "", false, "[last_To:]");
    if (c.ring_ms > 0) steps += uas_send("SIP/2.0 180 Ringing") + sipp_text::pause(c.ring_ms);
    if (c.end == call_end::refused)
        return uas_scenario(steps + repeated(uas_send(c.reports.back())) + "  <recv request=\"ACK\"/>\n");
    const std::string answer = repeated(uas_send("SIP/2.0 200 OK", "", true));
    return uas_scenario(steps + answer +
                        "  <label id=\"1\"/>\n  <recv request=\"INVITE\" optional=\"true\" next=\"1\"/>\n"
                        "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                        uas_send("SIP/2.0 200 OK", "", false, "[last_To:]"));
}

// The nonce of the server's challenge to a NOTIFY: one per transaction,
// so that a repetition draws the same challenge and credentials show which
// challenge they answer.
std::string nonce_of(const std::string& branch) { return "n-" + branch; }

// One report as the server saw it: its NOTIFY transactions (repetitions
// are one) without the credentials asked for, which it challenged, and
// with them, which it took.
struct seen_report {
    std::string status;
    std::vector<message> challenged;
    std::vector<message> taken;
};

class ClickToDialChallenges : public idle_phone_fixture, public ::testing::WithParamInterface<progress_case> {
protected:
    bool carries_credentials(const std::string& notify) const {
        return sip_header_value(notify, GetParam().credentials_header).find("realm=\"" + std::string(realm) + "\"") !=
               std::string::npos;
    }

    // The NOTIFYs the server received, by report, in the order each report
    // first came.
    std::vector<seen_report> reports() {
        std::vector<seen_report> out;
        std::vector<std::string> branches;
        for (const message& m : server.received([](const message& m) { return m.is_request("NOTIFY"); })) {
            if (std::find(branches.begin(), branches.end(), m.branch) != branches.end()) continue;
            branches.push_back(m.branch);
            const std::string status = sipfrag_status(m.text);
            auto report =
                std::find_if(out.begin(), out.end(), [&](const seen_report& r) { return r.status == status; });
            if (report == out.end()) report = out.insert(out.end(), seen_report{status, {}, {}});
            (carries_credentials(m.text) ? report->taken : report->challenged).push_back(m);
        }
        return out;
    }

    // What the server received, and the phone's log lines about challenges.
    std::string seen() {
        std::string out = "--- the server received:\n";
        for (const message& m : server.received())
            out += m.first_line + " | " + std::to_string(m.cseq) + " " + m.method + " | " + sipfrag_status(m.text) +
                   " | " + sip_header_value(m.text, "Subscription-State") +
                   (carries_credentials(m.text) ? " | with credentials" : "") + "\n";
        out += "--- the phone on challenges:\n";
        const std::string log = phone_log();
        for (size_t at = log.find("hallenge"); at != std::string::npos; at = log.find("hallenge", at + 1)) {
            const size_t start = log.rfind('\n', at) + 1;
            const size_t end = log.find('\n', at);
            out += log.substr(start, end - start) + "\n";
            at = end == std::string::npos ? log.size() : end;
        }
        return out;
    }

    call_far_end server;
};

}  // namespace

TEST_P(ClickToDialChallenges, EveryChallengedReportReachesTheServerWithCredentials) {
    const progress_case& c = GetParam();
    sipp_uas target;
    ASSERT_TRUE(target.start(directory, "ctd_target", target_scenario(c), own_address(66), free_port(), 1,
                             {"-mp", std::to_string(free_media_ports())}));
    server.responder = [this, &c](const std::string& request) -> std::string {
        if (request.compare(0, 7, "NOTIFY ") != 0 || carries_credentials(request)) return std::string();
        const std::string branch = sip_parameter(sip_header_value(request, "Via"), "branch");
        return server.answer_request(request, c.challenge,
                                     std::string(c.challenge_header) + ": Digest realm=\"" + realm + "\", nonce=\"" +
                                         nonce_of(branch) + "\", algorithm=MD5\r\n");
    };
    // On the registrar's host: the phone takes a REFER outside a dialog
    // from there only.
    ASSERT_TRUE(server.open(registrar_address));
    const std::string call_id = std::string("ctd-") + c.name + "@test";
    ASSERT_TRUE(
        server.send_to("127.0.0.1", sip_port, server.refer_outside_dialog(phone(), call_id, target.target("service"))));
    ASSERT_TRUE(server.wait_count([](const message& m) { return m.is_answer("202", "REFER"); }, 1, 10s))
        << server.summary() << diagnostics();
    ASSERT_TRUE(shows_text("service@")) << diagnostics();
    press("ENTER");
    const auto taken = [this](const std::string& status) {
        return [this, status](const message& m) {
            return m.is_request("NOTIFY") && carries_credentials(m.text) && sipfrag_status(m.text) == status;
        };
    };
    if (c.end == call_end::answered) { ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << target.messages(); }
    if (c.end == call_end::hung_up) {
        // It rings, and the server has that report; the user hangs up.
        ASSERT_TRUE(server.wait_count(taken("SIP/2.0 180 Ringing"), 1, 10s)) << seen() << diagnostics();
        press("CANCEL");
    }

    // The final report with credentials comes within a round trip of the
    // answer, the refusal or the hang-up; a few seconds more show any
    // resend past it. Then the user ends the call, or clears the failed
    // one: that sends no report after the final one.
    const std::string final_report = c.reports.back();
    const bool final_taken = server.wait_count(taken(final_report), 1, 10s);
    std::this_thread::sleep_for(2s);
    if (c.end != call_end::hung_up) press("CANCEL");
    EXPECT_EQ(target.wait(), 0) << target.messages();
    std::this_thread::sleep_for(1s);

    const std::vector<seen_report> seen_reports = reports();
    std::vector<std::string> statuses;
    for (const seen_report& r : seen_reports) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.reports) << seen();
    EXPECT_TRUE(final_taken) << "the final report never came with credentials\n" << seen();

    std::vector<std::string> left;
    int last_cseq = 0;
    for (const message& m : server.received([](const message& m) { return m.is_request("NOTIFY"); })) {
        // Each transaction is one the server can take after the ones before
        // it in the dialog: a higher CSeq (a repetition keeps its own).
        if (carries_credentials(m.text)) {
            EXPECT_GT(m.cseq, last_cseq) << m.text << seen();
        }
        last_cseq = std::max(last_cseq, m.cseq);
    }
    for (const seen_report& r : seen_reports) {
        const bool last = r.status == final_report;
        // The server challenged the first NOTIFY of each report; the phone
        // answered that challenge once, and nothing else was challenged.
        EXPECT_EQ(r.challenged.size(), 1u) << r.status << "\n" << seen();
        EXPECT_LE(r.taken.size(), 1u) << r.status << ": resent more than once per challenge\n" << seen();
        if (r.challenged.empty() || r.taken.empty()) {
            // Only a report sent before the one that ended the REFER's
            // record may be left, when the target answered at once.
            if (c.ring_ms > 0 || c.end == call_end::hung_up || last)
                ADD_FAILURE() << r.status << ": challenged and never resent with credentials\n" << seen();
            else
                left.push_back(r.status);
            continue;
        }
        const message& first = r.challenged[0];
        const message& again = r.taken[0];
        // In the REFER's dialog, answering that report's own challenge.
        EXPECT_EQ(again.call_id, call_id);
        EXPECT_EQ(again.to_tag, "ctd");
        EXPECT_EQ(again.from_tag, first.from_tag);
        EXPECT_EQ(sip_header_value(again.text, "Event"), "refer");
        const std::string state = sip_header_value(again.text, "Subscription-State");
        EXPECT_EQ(state, sip_header_value(first.text, "Subscription-State"));
        const std::string credentials = sip_header_value(again.text, c.credentials_header);
        EXPECT_NE(credentials.find("username=\"201\""), std::string::npos) << credentials;
        EXPECT_NE(credentials.find("nonce=\"" + nonce_of(first.branch) + "\""), std::string::npos) << credentials;
        if (last) {
            EXPECT_EQ(state.compare(0, 10, "terminated"), 0) << again.text;
        }
    }
    std::cout << c.name << ": reports left without credentials:";
    for (const std::string& status : left) std::cout << " \"" << status << "\"";
    std::cout << (left.empty() ? " none\n" : "\n");
}

INSTANTIATE_TEST_SUITE_P(ClickToDial, ClickToDialChallenges, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<progress_case>& info) {
                             return std::string(info.param.name);
                         });
