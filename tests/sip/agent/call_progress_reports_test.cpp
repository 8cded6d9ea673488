// How the owner hears a call's progress (STATE, which is what the party
// that asked for the call by a REFER is told): the answers to the call's
// INVITE up to its final one, not a PRACK's 200 nor a re-INVITE's answers
// nor a repetition; no 3xx or 422 that the call follows with a new INVITE;
// and the final status of a call that fails, before its failure word, also
// of one that fails before any answer came.
#include "outgoing_calls_fixture.h"

using namespace agent_test;

namespace {

// The far end's steps after DIAL, by the request they answer.
enum class step { ringing, reliable_183, prack_ok, ok, ok_again, busy, redirect, too_brief };

struct progress_row {
    const char* name;
    const char* target;
    std::vector<step> steps;
    std::vector<std::string> reports;  // the STATE lines, in order
    std::string last_word;             // the last event word of the call
};

}  // namespace

TEST_F(OutgoingCalls, OnlyTheAnswersToTheInviteReportTheCallsProgress) {
    const progress_row rows[] = {
        {"ringing, answered", "sip:bob@192.0.2.8", {step::ringing, step::ok},
         {"SIP/2.0 180 Reason Here", "SIP/2.0 200 Reason Here"}, "CONNECTED"},
        {"answer repeated", "sip:bob@192.0.2.8", {step::ok, step::ok_again}, {"SIP/2.0 200 Reason Here"}, "CONNECTED"},
        {"early media, then busy", "sip:bob@192.0.2.8", {step::reliable_183, step::prack_ok, step::busy},
         {"SIP/2.0 183 Reason Here", "SIP/2.0 486 Reason Here"}, "BUSY Reason Here"},
        {"early media, then answered", "sip:bob@192.0.2.8", {step::reliable_183, step::prack_ok, step::ok},
         {"SIP/2.0 183 Reason Here", "SIP/2.0 200 Reason Here"}, "CONNECTED"},
        {"redirected, then busy", "sip:bob@192.0.2.8", {step::redirect, step::ringing, step::busy},
         {"SIP/2.0 180 Reason Here", "SIP/2.0 486 Reason Here"}, "BUSY Reason Here"},
        {"a longer session interval asked, then ringing", "sip:bob@192.0.2.8", {step::too_brief, step::ringing},
         {"SIP/2.0 180 Reason Here"}, "FREE LOCAL"},
        {"no usable host", "sip:bob@no_host", {}, {"SIP/2.0 404 Not Found"}, "UNREACH Not Found"},
    };
    for (const progress_row& row : rows) {
        SCOPED_TRACE(row.name);
        agent().connections.clear();
        events.clear();
        dial(row.target);
        std::string host = "192.0.2.8";
        for (const step s : row.steps) {
            const std::string invite = last_request("INVITE");
            switch (s) {
            case step::ringing: answer(invite, 180, "", "", "far1", host); break;
            case step::reliable_183:
                answer(invite, 183, "Require: 100rel\r\nRSeq: 1\r\nContact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
                break;
            case step::prack_ok: answer(last_request("PRACK"), 200); break;
            case step::ok:
            case step::ok_again:
                answer(invite, 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp, "far1", host);
                break;
            case step::busy: answer(invite, 486, "", "", "far1", host); break;
            case step::redirect:
                answer(invite, 302, "Contact: <sip:carol@192.0.2.9>\r\n");
                host = "192.0.2.9";
                break;
            case step::too_brief: answer(invite, 422, "Min-SE: 7200\r\n"); break;
            }
        }
        std::vector<std::string> reports;
        std::string last_word;
        bool failure_after_report = true;
        for (const event& e : events) {
            if (e.word == "STATE") {
                reports.push_back(e.a1);
            } else if (e.word != "RTPR" && e.word != "RTPT" && e.word != "DTMF") {
                last_word = e.word + (e.a1.empty() ? "" : " " + e.a1);
                // A failure comes after the report of its status.
                if ((e.word == "BUSY" || e.word == "UNREACH") &&
                    (reports.empty() || reports.back().compare(8, 3, e.a3) != 0))
                    failure_after_report = false;
            }
        }
        EXPECT_EQ(reports, row.reports);
        EXPECT_EQ(last_word, row.last_word);
        EXPECT_TRUE(failure_after_report);
    }
}
