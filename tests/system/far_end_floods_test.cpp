// What the other party of a call may send, with the real lid and vant710:
// the user dials 300 by the keys of the idle phone, and the dial plan sends
// the call to a far end that the test plays (the proxy and the party
// called). That party answers the INVITE, then floods the phone with what
// a call allows it to send: provisional answers each with a new To tag
// (forks), reliable ones that ask for a PRACK, 200s with a new To tag each
// (each to be acknowledged and ended with BYE), REFERs in the answered
// call. The phone keeps a bounded number of forks of its INVITE, runs one
// transfer at a time (none in an early dialog, and none held past its
// subscription's minute), and what it sends because the other party asked
// never pushes out its own REGISTER: the phone registered at a registrar
// that takes its time over each REGISTER (401 first, then 200) renews
// throughout the flood. A 200 with a new To tag after the user hung up or
// cancelled is acknowledged and ended at once.
//
// The far end leaves unanswered what the phone sends it because of the
// flood (PRACK, BYE, NOTIFY), so that the phone keeps repeating each. Each
// flood is paced by the far end's probes, so that the phone works through
// it as it comes and the registrar's answers are not lost behind it in a
// full queue; the registrar's challenges count only once they reached the
// phone.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/far_end_fixture.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using message = call_far_end::message;

// How long the floods that judge the registration last.
constexpr auto flood_time = 20s;
// The most dialogs a placed call keeps for its INVITE.
constexpr int kept_forks = 8;
// The far end's n-th To tag, `length` characters long.
std::string fork_tag(int n, size_t length) {
    const std::string head = "f" + std::to_string(n) + "-";
    return head + std::string(length > head.size() ? length - head.size() : 0, 'k');
}

class FarEndFloods : public far_end_fixture {};

// Late answers: after the user hung up (BYE) or cancelled the call
// (CANCEL), both left unanswered, the far end answers the INVITE once more
// with 200 and a To tag of its own. That answer is no longer the call's.
using FarEndAnswers = FarEndFloods;

// The far end's 183 with a To tag of its own.
std::function<std::string(int)> forks(call_far_end& far, size_t tag_length, const std::string& headers = "") {
    return [&far, tag_length, headers](int n) { return far.answer("183 Session Progress", fork_tag(n, tag_length), headers); };
}

TEST_F(FarEndFloods, ForksPastTheBoundStartNoDialogAndTheCallStillEndsCleanly) {
    struct row {
        size_t tag_length;
        int count;
        int probe_every;  // large answers are paced closer
    };
    for (const row& r : {row{40, 3000, 10}, row{28000, 300, 2}}) {
        SCOPED_TRACE("To tags of " + std::to_string(r.tag_length) + " characters");
        far.final_tag = fork_tag(0, r.tag_length);
        ASSERT_NO_FATAL_FAILURE(dial());
        const long before = resident();
        ASSERT_GT(before, 0);
        const int sent = flood(r.count, 90s, {200, r.probe_every, 2}, forks(far, r.tag_length));
        ASSERT_EQ(sent, r.count);

        // The far end asks in each of its first dialogs, one after the
        // other (INFO without body, which a dialog answers 200): the call's
        // first dialog answers, and exactly the bound of them. (Which ones
        // past the first: a fork whose 183 the kernel dropped in the flood
        // never reached the phone, and the next one took its place.)
        constexpr int asked = kept_forks + 4;
        ASSERT_TRUE(far.drained(60s)) << "the phone did not work through the flood";
        std::string answered;  // '+' for a dialog that answered, '-' for one that did not
        for (int n = 0; n < asked; n++) {
            const std::string tag = fork_tag(n, r.tag_length);
            const auto answers = [&] {
                return far.received([&](const message& m) { return m.is_answer("2", "INFO") && m.from_tag == tag; });
            };
            // Asked twice at most: a datagram may be lost.
            for (int cseq = 1; cseq <= 2 && answers().empty(); cseq++) {
                ASSERT_TRUE(far.send(far.request("INFO", cseq, tag)));
                ASSERT_TRUE(far.drained(60s)) << "dialog " << n;
            }
            answered += answers().empty() ? '-' : '+';
        }
        EXPECT_EQ(answered[0], '+') << answered << " of " << sent;
        EXPECT_EQ(std::count(answered.begin(), answered.end(), '+'), kept_forks) << answered << " of " << sent;

        const long after = resident();
        std::cout << "vant710 VmRSS before " << sent << " forks with To tags of " << r.tag_length
                  << " characters: " << before << " kB; after: " << after << " kB\n";
        // Each fork kept holds its tag and the answer that made it, and more.
        EXPECT_LT(after - before, 12 * 1024) << "the phone keeps the forks";

        ASSERT_NO_FATAL_FAILURE(hang_up_unanswered());
        const std::vector<message> cancels = far.received([](const message& m) { return m.is_request("CANCEL"); });
        ASSERT_FALSE(cancels.empty());
        EXPECT_EQ(cancels.size(), 1u) << far.summary();
        // The next call of the table is a new INVITE.
        far.reset();
    }
}

TEST_F(FarEndFloods, ReliableForksDrawAPrackOnlyInTheDialogsKeptAndTheRegistrationRenews) {
    far.unanswered = {"PRACK"};
    far.final_tag = fork_tag(0, 28000);
    ASSERT_NO_FATAL_FAILURE(dial());
    const int sent = flood(1000000, flood_time, {200, 4, 2}, forks(far, 28000, "Require: 100rel\r\nRSeq: 1\r\n"));
    expect_renewals_throughout();

    // One PRACK for each dialog kept, none for the others.
    std::map<std::string, std::set<int>> pracks;  // CSeq numbers by To tag
    for (const message& m : far.received([](const message& m) { return m.is_request("PRACK"); }))
        pracks[m.to_tag.substr(0, 12)].insert(m.cseq);
    std::cout << sent << " reliable 183s drew PRACKs in " << pracks.size() << " dialogs\n";
    EXPECT_EQ(pracks.size(), static_cast<size_t>(kept_forks)) << far.summary();
    for (const auto& [tag, numbers] : pracks) EXPECT_EQ(numbers.size(), 1u) << tag;
    EXPECT_FALSE(pracks.empty()) << "the flood drew no PRACK at all\n" << far.summary();
    ASSERT_NO_FATAL_FAILURE(hang_up_unanswered());
}

TEST_F(FarEndFloods, AnswersWithNewTagsAreAcknowledgedAndEndedBelowTheRegistration) {
    far.unanswered = {"BYE"};
    ASSERT_NO_FATAL_FAILURE(dial());
    const int sent = flood(1000000, flood_time, {200, 4, 2},
                           [this](int n) { return far.answer("200 OK", fork_tag(n, 28000), "", true); });
    expect_renewals_throughout();

    // The flood reached the phone: it acknowledged the answers and ended
    // the dialogs past the first with BYE.
    std::set<std::string> acknowledged, ended;
    for (const message& m : far.received()) {
        if (m.is_request("ACK")) acknowledged.insert(m.to_tag.substr(0, 12));
        if (m.is_request("BYE")) ended.insert(m.to_tag.substr(0, 12));
    }
    std::cout << sent << " answers with new To tags: " << acknowledged.size() << " acknowledged, " << ended.size()
              << " ended with BYE\n";
    EXPECT_GT(acknowledged.size(), static_cast<size_t>(sent / 2)) << far.summary();
    EXPECT_GT(ended.size(), static_cast<size_t>(sent / 2)) << far.summary();
    EXPECT_EQ(ended.count(fork_tag(0, 12)), 0u) << "the call itself was ended";
}

TEST_F(FarEndFloods, ReferWhileATransferIsUnderWayGets491AndSendsNothing) {
    // The transfer target never answers: the one transfer stays under way
    // until its INVITE runs out.
    call_far_end target;
    ASSERT_TRUE(target.open(own_address(95), false));
    far.unanswered = {"NOTIFY"};
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_NO_FATAL_FAILURE(answer_call("call"));
    const std::string refer_to = "Refer-To: <" + target.uri("xfer") + ";x=" + std::string(28000, 'r') +
                                 ">\r\nReferred-By: <" + far.uri("300") + ">\r\n";
    const int sent = flood(1000000, flood_time, {200, 4, 2},
                           [&](int n) { return far.request("REFER", n + 2, "call", refer_to); });
    expect_renewals_throughout();

    // The transfer is under way until the phone reports its end to the far
    // end (a NOTIFY whose subscription ends), if it ended at all.
    clock_type::time_point ended = clock_type::time_point::max();
    for (const message& m : far.received([](const message& m) { return m.is_request("NOTIFY"); }))
        if (m.text.find("\r\nSubscription-State: terminated") != std::string::npos) ended = std::min(ended, m.when);
    // The first REFER started the transfer: one INVITE to the target
    // (repeated, as UDP wants, while it goes unanswered).
    std::set<std::string> transfers;  // by branch
    for (const message& m : target.received([](const message& m) { return m.is_request("INVITE"); }))
        if (m.when < ended) transfers.insert(m.branch);
    std::cout << sent << " REFERs drew " << transfers.size() << " INVITEs to the transfer target\n";
    EXPECT_EQ(transfers.size(), 1u) << target.summary();
    // Every later REFER answered while it was under way was refused with 491.
    std::map<std::string, int> statuses;
    for (const message& m : far.received([](const message& m) { return m.method == "REFER"; })) {
        const std::string status = m.first_line.substr(8, 3);
        if (m.cseq == 2)
            EXPECT_EQ(status, "202") << "the first REFER";
        else if (m.when < ended)
            statuses[status]++;
    }
    std::string counts;
    for (const auto& [status, n] : statuses) counts += status + ": " + std::to_string(n) + "\n";
    EXPECT_EQ(statuses.size(), 1u) << counts;
    EXPECT_GT(statuses["491"], sent / 2) << counts;
}

// The far end forks the phone's INVITE into early dialogs and sends a
// REFER in each: an early dialog takes none (a caller that never answers
// could chain transfer calls through them). Once the call is answered in
// one of them, that dialog runs one transfer, whose reports go in it.
TEST_F(FarEndFloods, RefersInEarlyDialogsAreRefusedAndTheAnsweredDialogRunsOneTransfer) {
    call_far_end target;
    ASSERT_TRUE(target.open(own_address(95)));
    far.unanswered = {"NOTIFY"};
    ASSERT_NO_FATAL_FAILURE(dial());
    constexpr int dialogs = 6;
    for (int i = 0; i < dialogs; i++) ASSERT_TRUE(far.send(far.answer("183 Session Progress", "early" + std::to_string(i))));
    ASSERT_TRUE(far.drained(5s));
    const std::string refer_to = "Refer-To: <" + target.uri("xfer") + ">\r\n";
    for (int i = 0; i < dialogs; i++)
        ASSERT_TRUE(far.send(far.request("REFER", 2, "early" + std::to_string(i), refer_to)));
    const auto refer_answers = [&](int cseq) {
        return far.received([cseq](const message& m) { return m.method == "REFER" && m.cseq == cseq; });
    };
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.method == "REFER" && m.cseq == 2; }, dialogs, 10s))
        << far.summary();
    for (const message& m : refer_answers(2)) EXPECT_EQ(m.first_line, "SIP/2.0 403 Forbidden") << m.from_tag;

    ASSERT_NO_FATAL_FAILURE(answer_call("early0"));
    ASSERT_TRUE(far.send(far.request("REFER", 3, "early0", refer_to)));
    ASSERT_TRUE(target.wait_invite(5s)) << far.summary();
    ASSERT_TRUE(far.send(far.request("REFER", 4, "early0", refer_to)));
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.method == "REFER" && m.cseq == 4; }, 1, 5s));
    ASSERT_TRUE(far.drained(5s));
    EXPECT_EQ(refer_answers(3).at(0).first_line, "SIP/2.0 202 Accepted");
    EXPECT_EQ(refer_answers(4).at(0).first_line, "SIP/2.0 491 Request Pending");
    std::set<std::string> placed;
    for (const message& m : target.received([](const message& m) { return m.is_request("INVITE"); }))
        placed.insert(m.call_id);
    EXPECT_EQ(placed.size(), 1u) << target.summary();
    // The target's 100 is reported.
    EXPECT_TRUE(far.wait_count([](const message& m) { return m.is_request("NOTIFY"); }, 1, 5s)) << far.summary();
    const auto notifies = far.received([](const message& m) { return m.is_request("NOTIFY"); });
    for (const message& m : notifies) EXPECT_EQ(m.to_tag, "early0") << "a report in another dialog";
}

// The transfer target rings and never answers. The REFER's subscription
// runs out a minute later: the far end gets the last NOTIFY (terminated,
// timeout), the phone gives the transfer call up (CANCEL), and a new REFER
// starts a transfer again.
TEST_F(FarEndFloods, ATransferWhoseTargetRingsForEverEndsWithItsSubscription) {
    call_far_end target;
    ASSERT_TRUE(target.open(own_address(95)));
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_NO_FATAL_FAILURE(answer_call("call"));
    const std::string refer_to = "Refer-To: <" + target.uri("900") + ">\r\n";
    const auto answer_to_refer = [&](int cseq) {
        far.wait_count([cseq](const message& m) { return m.method == "REFER" && m.cseq == cseq; }, 1, 5s);
        const auto answers = far.received([cseq](const message& m) { return m.method == "REFER" && m.cseq == cseq; });
        return answers.empty() ? std::string("none") : answers[0].first_line;
    };
    const auto notified = [&](const std::string& state, std::chrono::milliseconds within) {
        return far.wait_count(
            [&](const message& m) {
                return m.is_request("NOTIFY") && sip_header_value(m.text, "Subscription-State").compare(0, state.size(), state) == 0;
            },
            1, within);
    };
    ASSERT_TRUE(far.send(far.request("REFER", 2, "call", refer_to)));
    EXPECT_EQ(answer_to_refer(2), "SIP/2.0 202 Accepted");
    ASSERT_TRUE(target.wait_invite(5s));
    const std::string first_call = sip_header_value(target.invite(), "Call-ID");
    ASSERT_TRUE(target.send(target.answer("180 Ringing", "ring")));
    ASSERT_TRUE(notified("active;expires=", 5s)) << far.summary();
    ASSERT_TRUE(far.send(far.request("REFER", 3, "call", refer_to)));
    EXPECT_EQ(answer_to_refer(3), "SIP/2.0 491 Request Pending");

    // A minute and more passes on the phone's clock, ten seconds at a time.
    for (int i = 0; i < 7; i++) {
        relay->send_to_application(clock_skip(10000, 9710 + i));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(notified("terminated;reason=timeout", 5s)) << far.summary();
    EXPECT_TRUE(target.wait_count([](const message& m) { return m.is_request("CANCEL"); }, 1, 5s))
        << target.summary();
    // One last report: one transaction, however often the clock's jumps
    // made the phone repeat it.
    std::set<int> last_reports;
    for (const message& m : far.received([](const message& m) {
             return m.is_request("NOTIFY") && sip_header_value(m.text, "Subscription-State").find("terminated") == 0;
         }))
        last_reports.insert(m.cseq);
    EXPECT_EQ(last_reports.size(), 1u) << "one last report\n" << far.summary();

    ASSERT_TRUE(far.send(far.request("REFER", 4, "call", refer_to)));
    EXPECT_EQ(answer_to_refer(4), "SIP/2.0 202 Accepted");
    EXPECT_TRUE(target.wait_count(
        [&](const message& m) { return m.is_request("INVITE") && m.call_id != first_call; }, 1, 5s))
        << target.summary();
}

// A host that learnt the call's Call-ID and both tags (the dialog package
// tells any watcher) sends a REFER in the call from its own address, Via
// and all: the phone refuses it and calls no one. The same REFER from the
// call's peer is taken.
TEST_F(FarEndFloods, AReferInTheCallFromAnotherHostIsRefusedAndCallsNoOne) {
    call_far_end target;
    ASSERT_TRUE(target.open(own_address(95), false));
    udp_collector stranger;
    ASSERT_TRUE(stranger.open(own_address(96), 0));
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_NO_FATAL_FAILURE(answer_call("call"));
    // The phone's address, from the top Via of its INVITE.
    const std::string via = sip_header_value(far.invite(), "Via");
    const std::string sent_by = via.substr(via.find(' ') + 1, via.find(';') - via.find(' ') - 1);
    const std::string phone_host = sent_by.substr(0, sent_by.find(':'));
    const int phone_port = std::stoi(sent_by.substr(sent_by.find(':') + 1));
    const std::string refer_to = "Refer-To: <" + target.uri("900") + ">\r\n";
    std::string forged = far.request("REFER", 50, "call", refer_to);
    const std::string far_host_port = far.address + ":" + std::to_string(far.port);
    const std::string own_host_port = stranger.address + ":" + std::to_string(stranger.port);
    for (size_t at = forged.find(far_host_port); at != std::string::npos; at = forged.find(far_host_port, at))
        forged.replace(at, far_host_port.size(), own_host_port);
    ASSERT_TRUE(stranger.send_to(phone_host, phone_port, forged));
    EXPECT_TRUE(stranger.wait_for("SIP/2.0 403 Forbidden", 1, 5s));
    EXPECT_FALSE(target.wait_invite(2s)) << "a host that is not the call's peer made the phone call out";

    ASSERT_TRUE(far.send(far.request("REFER", 51, "call", refer_to)));
    EXPECT_TRUE(target.wait_invite(5s)) << far.summary();
}

TEST_F(FarEndAnswers, AnAnswerWithANewTagAfterTheHangUpIsAcknowledgedAndEnded) {
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_TRUE(far.send(far.answer("200 OK", "call", "", true)));
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("ACK") && m.to_tag == "call"; }, 1, 10s))
        << far.summary();
    far.unanswered = {"BYE"};
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("BYE") && m.to_tag == "call"; }, 1, 10s))
        << far.summary() << screen();
    ASSERT_TRUE(shows_idle()) << screen();
    expect_late_answer_ended("again");
}

TEST_F(FarEndAnswers, AnAnswerWithANewTagAfterTheCancelIsAcknowledgedAndEnded) {
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_TRUE(far.send(far.answer("180 Ringing", "ring")));
    std::this_thread::sleep_for(500ms);
    far.unanswered = {"CANCEL", "BYE"};
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("CANCEL"); }, 1, 10s)) << far.summary();
    expect_late_answer_ended("other");
}

}  // namespace
