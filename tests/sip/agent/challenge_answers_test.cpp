// What a server that challenges can make the phone send, for every kind of
// request the phone answers challenges for: the credentials of every realm
// answered stay with the request, a realm asked again ends it (once more
// for a stale nonce), a few answers in all, one per request, and nothing
// for a request whose call or subscription is over, but a BYE. A challenge
// no password answers asks the user for one only for a request whose owner
// still stands.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sip/calls/events_fixture.h"

using namespace events_test;

namespace {

// A request the phone sent, and where it went.
struct sent_request {
    std::string text, host;
    bool empty() const { return text.empty(); }
};

// The auth-param `name` of the credentials header line of `realm`, or
// "(none)" when the request carries none for it.
std::string credential(const std::string& request, const std::string& realm, const std::string& name) {
    const std::string mark = "realm=\"" + realm + "\"";
    size_t line = 0;
    while ((line = request.find("\r\n", line)) != std::string::npos) {
        line += 2;
        const size_t end = request.find("\r\n", line);
        const std::string header = request.substr(line, end - line);
        if (header.compare(0, 14, "Authorization:") != 0 && header.compare(0, 20, "Proxy-Authorization:") != 0)
            continue;
        if (header.find(mark) == std::string::npos) continue;
        const size_t at = header.find(name + "=\"");
        if (at == std::string::npos) return "(none)";
        const size_t from = at + name.size() + 2;
        return header.substr(from, header.find('"', from) - from);
    }
    return "(none)";
}

size_t credential_lines(const std::string& request) {
    size_t n = 0;
    for (size_t at = 0; (at = request.find("Authorization: Digest", at)) != std::string::npos; at++) n++;
    return n;
}

class ChallengeAnswers : public events_fixture {
protected:
    void SetUp() override {
        events_fixture::SetUp();
        if (HasFatalFailure()) return;
        set_indexed(setting_id::user_pass, 1, "secret");
    }

    // The requests of `method` sent since the last look that are not
    // repetitions of one seen before (a CANCEL sent again with credentials
    // keeps its CSeq and branch: only its text tells), oldest first;
    // sip_sent is forgotten.
    std::vector<sent_request> fresh(const std::string& method) {
        take();
        std::vector<sent_request> out;
        for (const datagram& d : sip_sent) {
            if (first_line(d.text).compare(0, method.size() + 1, method + " ") != 0) continue;
            bool repeated = false;
            for (const std::string& k : seen) repeated = repeated || k == d.text;
            if (repeated) continue;
            seen.push_back(d.text);
            out.push_back({d.text, d.remote.substr(0, d.remote.rfind(':'))});
        }
        sip_sent.clear();
        return out;
    }
    // The newest of them; empty when none.
    sent_request newest(const std::string& method) {
        const std::vector<sent_request> all = fresh(method);
        return all.empty() ? sent_request() : all.back();
    }
    std::vector<std::string> seen;

    // A challenge to `request` from where it went: 407 (Proxy-Authenticate)
    // or 401 (WWW-Authenticate) for that realm and nonce.
    void challenge(const sent_request& request, int status, const std::string& realm, const std::string& nonce,
                   bool stale = false, const std::string& to_tag = "px1", const std::string& algorithm = "MD5") {
        const std::string header = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
        deliver(answer_to(request.text, status, to_tag,
                          header + ": Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"" +
                              (stale ? ", stale=true" : "") + ", algorithm=" + algorithm + "\r\n"),
                request.host);
    }
    // A challenge whose only algorithm the phone has no answer for: no
    // password could answer it.
    void unanswerable_challenge(const sent_request& request) {
        challenge(request, 407, "edge", "s1", false, "px1", "SHA-256");
    }

    // The user's call c1 to bob, answered, with its INVITE acknowledged.
    void answered_call() {
        const sent_request invite = send_invite();
        std::string ok = answer_to(invite.text, 200, "far1", "Contact: <sip:bob@192.0.2.9>\r\n");
        const std::string sdp = "v=0\r\no=peer 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                                "m=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
        ok.replace(ok.find("Content-Length: 0"), 17,
                   "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()));
        deliver(ok + sdp, invite.host);
        sip_sent.clear();
    }
public:
    void user_command(const char* word, const char* name) {
        agent().command(str(word), str(name), str(), str(), str(), str(), str());
        take();
    }

    sent_request send_invite() {
        const std::string invite = place_call();
        seen.push_back(invite);
        sip_sent.clear();
        return {invite, "192.0.2.9"};
    }
    void hang_up() { user_command("CLOSE", "c1"); }
    sent_request send_reinvite() {
        answered_call();
        user_command("HOLD", "c1");
        return newest("INVITE");
    }
    sent_request send_register() {
        agent().send_register(0, 3600);
        return newest("REGISTER");
    }
    sent_request send_bye() {
        answered_call();
        hang_up();
        return newest("BYE");
    }
    // The phone's NOTIFY about a transfer of an answered call, as its
    // progress comes.
    // The answered call took a REFER of its peer (whose transfer is under
    // way): its progress reports go to the peer.
    void referred_call() {
        answered_call();
        agent().find_connection(str("c1"))->transfer_under_way = 1;
    }
    sent_request send_notify() {
        referred_call();
        command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
        return newest("NOTIFY");
    }
    void end_calls() {
        std::vector<std::string> names;
        for (const sip_connection& c : agent().connections) names.push_back(to_std(c.name));
        for (const std::string& name : names) user_command("CLOSE", name.c_str());
    }
    // The transfer is over, then the calls end: no report of its own goes
    // with them.
    void end_transfer_and_calls() {
        for (sip_connection& c : agent().connections) c.transfer_under_way = 0;
        end_calls();
    }
    sent_request send_publish() {
        set(setting_id::publish_presence, "on");
        command("PRESENCE", "open");
        return newest("PUBLISH");
    }
    void stop_publishing() { set(setting_id::publish_presence, "off"); }
    sent_request send_subscribe() {
        command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
        return newest("SUBSCRIBE");
    }
    void unsubscribe() { command("MWI_SUBSCRIBE", "0", "mwi0", ""); }

};

// A kind of request: how the phone comes to send one, how what it was sent
// for ends (none: it does not), whether a challenge after that end is still
// answered, and whether a challenge it cannot answer asks the user for a
// password (not for a BYE: the user hung up, nothing waits on the call).
struct request_kind {
    const char* method;
    sent_request (ChallengeAnswers::*send)();
    void (ChallengeAnswers::*end)();
    bool answered_after_end;
    bool asks_user;
};

const request_kind kinds[] = {
    {"INVITE", &ChallengeAnswers::send_invite, &ChallengeAnswers::hang_up, false, true},
    {"INVITE", &ChallengeAnswers::send_reinvite, &ChallengeAnswers::hang_up, false, true},
    {"REGISTER", &ChallengeAnswers::send_register, nullptr, true, true},
    {"BYE", &ChallengeAnswers::send_bye, &ChallengeAnswers::end_calls, true, false},
    {"NOTIFY", &ChallengeAnswers::send_notify, &ChallengeAnswers::end_transfer_and_calls, false, true},
    {"PUBLISH", &ChallengeAnswers::send_publish, &ChallengeAnswers::stop_publishing, false, true},
    {"SUBSCRIBE", &ChallengeAnswers::send_subscribe, &ChallengeAnswers::unsubscribe, false, true},
};

void PrintTo(const request_kind& kind, std::ostream* out) { *out << kind.method; }

class ChallengesByKind : public ChallengeAnswers, public ::testing::WithParamInterface<request_kind> {
protected:
    // The first request of the kind, sent.
    sent_request first;
    void SetUp() override {
        ChallengeAnswers::SetUp();
        if (HasFatalFailure()) return;
        first = (this->*GetParam().send)();
        ASSERT_FALSE(first.empty());
    }
    const char* method() const { return GetParam().method; }
};

// The kinds whose purpose can end while they wait for an answer.
class ChallengesAfterTheEnd : public ChallengesByKind {};
std::vector<request_kind> ending_kinds() {
    std::vector<request_kind> out;
    for (const request_kind& kind : kinds)
        if (kind.end) out.push_back(kind);
    return out;
}

std::string kind_name(const ::testing::TestParamInfo<request_kind>& info) {
    return info.param.send == &ChallengeAnswers::send_reinvite ? std::string("ReInvite") : std::string(info.param.method);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Methods, ChallengesByKind, ::testing::ValuesIn(kinds), kind_name);
INSTANTIATE_TEST_SUITE_P(Methods, ChallengesAfterTheEnd, ::testing::ValuesIn(ending_kinds()), kind_name);

TEST_P(ChallengesByKind, TwoRealmsInAChainAreBothAnsweredOnTheThirdRequest) {
    {
        challenge(first, 407, "edge", "e1");
        const sent_request second = newest(method());
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(credential(second.text, "edge", "nonce"), "e1");
        challenge(second, 401, "pbx", "p1");
        const sent_request third = newest(method());
        ASSERT_FALSE(third.empty());
        EXPECT_EQ(credential(third.text, "edge", "nonce"), "e1") << third.text;
        EXPECT_EQ(credential(third.text, "pbx", "nonce"), "p1") << third.text;
        EXPECT_EQ(credential_lines(third.text), 2u) << third.text;
        EXPECT_EQ(third.host, first.host);
    }
}

TEST_P(ChallengesByKind, ARealmAskedAgainWithAnotherNonceEndsTheRequest) {
    // Asked again with another nonce and no stale mark: a wrong password.
    challenge(first, 407, "edge", "e1");
    const sent_request second = newest(method());
    ASSERT_FALSE(second.empty());
    events.clear();
    challenge(second, 407, "edge", "e2");
    EXPECT_TRUE(newest(method()).empty());
    EXPECT_EQ(events_of("CHALLENGE").size(), GetParam().asks_user ? 1u : 0u) << "the display asks for the password";
}

// A challenge no password answers (an algorithm the phone has no answer
// for) asks the user for one while the request's owner stands: a call
// being placed or held, the registration, a transfer report of a call
// that lasts, a publication, a subscription. Not for a BYE, nor for any
// request once its owner ended.
TEST_P(ChallengesByKind, AChallengeNoPasswordAnswersAsksTheUserOnlyWhileTheOwnerStands) {
    events.clear();
    unanswerable_challenge(first);
    EXPECT_TRUE(newest(method()).empty());
    EXPECT_EQ(events_of("CHALLENGE").size(), GetParam().asks_user ? 1u : 0u);
}

TEST_P(ChallengesAfterTheEnd, AChallengeNoPasswordAnswersAsksTheUserNothing) {
    (this->*GetParam().end)();
    take();
    sip_sent.clear();
    events.clear();
    unanswerable_challenge(first);
    EXPECT_TRUE(newest(method()).empty());
    EXPECT_TRUE(events_of("CHALLENGE").empty()) << "the display asks for a password";
}

TEST_P(ChallengesByKind, AStaleNonceIsAnsweredOncePerNonce) {
    challenge(first, 407, "edge", "e1");
    challenge(newest(method()), 407, "edge", "e2", true);
    const sent_request fresh = newest(method());
    ASSERT_FALSE(fresh.empty()) << "a stale nonce is answered";
    EXPECT_EQ(credential(fresh.text, "edge", "nonce"), "e2");
    EXPECT_EQ(credential_lines(fresh.text), 1u) << fresh.text;
    challenge(fresh, 407, "edge", "e2", true);
    EXPECT_TRUE(newest(method()).empty()) << "the same nonce stale again is not";
}

TEST_P(ChallengesByKind, NewRealmsWithoutEndDrawFourAnswersThenARefusal) {
    sent_request last = first;
    int resent = 0;
    events.clear();
    for (int i = 0; i < 20; i++) {
        challenge(last, 407, "realm" + std::to_string(i), std::string(2000, 'n') + std::to_string(i));
        const sent_request next = newest(method());
        if (next.empty()) break;
        resent++;
        last = next;
    }
    EXPECT_EQ(resent, 4);
    EXPECT_TRUE(events_of("CHALLENGE").empty()) << "no password is asked for";
    if (GetParam().send == &ChallengeAnswers::send_invite) {
        EXPECT_EQ(events_of("UNREACH").size(), 1u) << "the call fails as refused";
    }
}

TEST_P(ChallengesAfterTheEnd, DrawNothingButForABye) {
    (this->*GetParam().end)();
    take();
    sip_sent.clear();
    challenge(first, 407, "edge", "e1");
    const sent_request after = newest(method());
    EXPECT_EQ(!after.empty(), GetParam().answered_after_end) << after.text;
    advance(1000);
    if (!GetParam().answered_after_end) { EXPECT_TRUE(newest(method()).empty()); }
}

TEST_P(ChallengesByKind, EachRequestTakesItsFirstChallengeOnly) {
    // The branches of a forking proxy each challenge the same request, as a
    // proxy (407) or as the server behind it (401). A request in a dialog
    // keeps the dialog's To tag in every answer: there the other status is
    // what tells a later challenge from a repetition of the first, which
    // would be dropped before the request's mark is read.
    for (int branch = 0; branch < 6; branch++)
        challenge(first, branch % 2 ? 401 : 407, "edge" + std::to_string(branch), "e" + std::to_string(branch), false,
                  "px" + std::to_string(branch));
    const std::vector<sent_request> resent = fresh(method());
    ASSERT_EQ(resent.size(), 1u) << "one resend in all";
    EXPECT_EQ(credential(resent[0].text, "edge0", "nonce"), "e0");
    EXPECT_EQ(credential_lines(resent[0].text), 1u);
}

TEST_F(ChallengeAnswers, AChallengeThatCrossesTheHangUpPlacesNoCall) {
    const sent_request invite = send_invite();
    hang_up();
    const sent_request cancel = newest("CANCEL");
    ASSERT_FALSE(cancel.empty());
    challenge(invite, 407, "edge", "e1");
    take();
    for (const datagram& d : sip_sent) EXPECT_NE(first_line(d.text).substr(0, 7), "INVITE ") << d.text;
    bool acknowledged = false;
    for (const datagram& d : sip_sent) acknowledged = acknowledged || first_line(d.text).substr(0, 4) == "ACK ";
    EXPECT_TRUE(acknowledged);
    // The CANCEL, challenged anew, is resent once.
    sip_sent.clear();
    challenge(cancel, 407, "edge", "c1");
    const sent_request again = newest("CANCEL");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(sip_header(again.text, "CSeq"), sip_header(cancel.text, "CSeq"));
    challenge(again, 407, "edge", "c2");
    EXPECT_TRUE(newest("CANCEL").empty());
    advance(40000);
    EXPECT_TRUE(newest("INVITE").empty());
}

TEST_F(ChallengeAnswers, ACallsResentInvitesRankBelowTheRegister) {
    const sent_request invite = send_invite();
    challenge(invite, 407, "edge", "e1");
    const sent_request second = newest("INVITE");
    ASSERT_FALSE(second.empty());
    bool found = false;
    for (const pending_packet& p : agent().pending_packets) {
        if (!p.is_request() || p.call_id != to_str(sip_header(second.text, "Call-ID"))) continue;
        if (to_std(p.mark.cseq()) != sip_header(second.text, "CSeq").substr(0, sip_header(second.text, "CSeq").find(' ')))
            continue;
        found = true;
        EXPECT_EQ(p.owner, record_owner::users_call);
    }
    EXPECT_TRUE(found);
}

TEST_F(ChallengeAnswers, AChallengeAfterAnEarlyDialogOfAnotherTagIsAnswered) {
    // A branch rings, then the forking proxy's 407 is the best answer it has.
    const sent_request invite = send_invite();
    deliver(answer_to(invite.text, 180, "ringing"), invite.host);
    challenge(invite, 407, "edge", "e1", false, "px");
    const sent_request again = newest("INVITE");
    ASSERT_FALSE(again.empty()) << "the call's challenge is answered";
    EXPECT_EQ(credential(again.text, "edge", "nonce"), "e1");
    EXPECT_TRUE(events_of("UNREACH").empty());
}

TEST_F(ChallengeAnswers, AnAnswerNamingManyRealmsDrawsNoRequestOfAllTheirCredentials) {
    const sent_request invite = send_invite();
    std::string challenges;
    for (int i = 0; i < 1000; i++)
        challenges += "Proxy-Authenticate: Digest realm=\"r" + std::to_string(i) + "\", nonce=\"n\"\r\n";
    deliver(answer_to(invite.text, 407, "px", challenges), invite.host);
    EXPECT_TRUE(newest("INVITE").empty());
    EXPECT_EQ(events_of("UNREACH").size(), 1u) << "the call fails as refused";
}

// What else makes a call the user placed try once more (a redirection, a
// longer session interval asked for) does nothing once the user hung up.
TEST_F(ChallengeAnswers, NoAnswerThatCrossesTheHangUpPlacesTheCallAnew) {
    const struct {
        int status;
        const char* extra;
    } rows[] = {{302, "Contact: <sip:carol@192.0.2.10>\r\n"}, {422, "Min-SE: 7200\r\n"},
                {407, "Proxy-Authenticate: Digest realm=\"edge\", nonce=\"e1\"\r\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        TearDown();
        SetUp();
        const sent_request invite = send_invite();
        deliver(answer_to(invite.text, 100, ""), invite.host);
        hang_up();
        ASSERT_FALSE(newest("CANCEL").empty());
        deliver(answer_to(invite.text, row.status, "r1", row.extra), invite.host);
        EXPECT_TRUE(newest("INVITE").empty()) << "an INVITE followed the hang-up";
        advance(40000);
        EXPECT_TRUE(newest("INVITE").empty());
    }
}

namespace {

// What ends a dialog or a subscription at the far end, sent and then left by
// its owner before the server's challenge comes.
class EndingRequests : public ChallengeAnswers {
public:
    sent_request bye_of_ended_call() {
        answered_call();
        hang_up();
        const sent_request bye = newest("BYE");
        end_calls();
        return bye;
    }
    sent_request cancel_of_ended_call() {
        send_invite();
        hang_up();
        const sent_request cancel = newest("CANCEL");
        end_calls();
        return cancel;
    }
    sent_request last_transfer_report_of_ended_call() {
        referred_call();
        command("TRANSFER_RESPONSE", "c1", "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
        const sent_request notify = newest("NOTIFY");
        end_calls();
        return notify;
    }
    // The mailbox removed: the subscription's record goes as the
    // unsubscription leaves.
    // The mailbox's subscription, granted.
    void granted_subscription() {
        const sent_request subscribe = send_subscribe();
        deliver(answer_to(subscribe.text, 200, "vm1", "Expires: 3600\r\n"), subscribe.host);
    }
    sent_request unsubscribe_of_removed_mailbox() {
        granted_subscription();
        unsubscribe();
        return newest("SUBSCRIBE");
    }
    // Another mailbox: the record moves to a new dialog as the old one is
    // ended.
    sent_request unsubscribe_of_moved_mailbox() {
        granted_subscription();
        command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm2@192.0.2.8");
        for (const sent_request& s : fresh("SUBSCRIBE"))
            if (sip_header(s.text, "Expires") == "0") return s;
        return sent_request();
    }
    // A withdrawal of a publication that nothing of the phone's owns.
    sent_request withdrawal_without_owner() {
        sip_address to(str("<sip:alice@192.0.2.8>"));
        sip_address from = to;
        from.tag = "pub1";
        from.update_text();
        sip_packet request(1, from, to, str("gone-publication@10.0.0.2"), str("7"), str("PUBLISH"));
        request.uri = to.uri;
        request.set_header(str("Event"), str("o"), str("presence"));
        request.expires = "0";
        request.line = 0;
        send_packet(agent(), request);
        return newest("PUBLISH");
    }
};

struct ending_request {
    const char* name;
    const char* method;
    sent_request (EndingRequests::*send)();
    // A header the resent request must carry as the first one did.
    const char* kept_header;
    // Resends a server that challenges without end draws: a CANCEL's keeps
    // its CSeq and branch, so a challenge to it repeats the first one's.
    int resends;
};

const ending_request ending_requests[] = {
    {"ByeOfEndedCall", "BYE", &EndingRequests::bye_of_ended_call, "Call-ID", 4},
    {"CancelOfEndedCall", "CANCEL", &EndingRequests::cancel_of_ended_call, "CSeq", 1},
    {"LastTransferReport", "NOTIFY", &EndingRequests::last_transfer_report_of_ended_call, "Subscription-State", 4},
    {"UnsubscribeOfRemovedMailbox", "SUBSCRIBE", &EndingRequests::unsubscribe_of_removed_mailbox, "Expires", 4},
    {"UnsubscribeOfMovedMailbox", "SUBSCRIBE", &EndingRequests::unsubscribe_of_moved_mailbox, "Expires", 4},
    {"WithdrawalWithoutOwner", "PUBLISH", &EndingRequests::withdrawal_without_owner, "Expires", 4},
};

void PrintTo(const ending_request& row, std::ostream* out) { *out << row.name; }

class EndingRequestsByKind : public EndingRequests, public ::testing::WithParamInterface<ending_request> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kinds, EndingRequestsByKind, ::testing::ValuesIn(ending_requests),
                         [](const ::testing::TestParamInfo<ending_request>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(EndingRequestsByKind, IsAnsweredWithCredentialsAfterItsOwnerWentWithinTheBound) {
    const ending_request& row = GetParam();
    const sent_request first = (this->*row.send)();
    ASSERT_FALSE(first.empty());
    take();
    sip_sent.clear();
    challenge(first, 407, "edge", "e1");
    const sent_request second = newest(row.method);
    ASSERT_FALSE(second.empty()) << "not resent with credentials";
    EXPECT_EQ(credential(second.text, "edge", "nonce"), "e1") << second.text;
    EXPECT_EQ(sip_header(second.text, row.kept_header), sip_header(first.text, row.kept_header));
    // A server that asks anew without end draws the same bound as any.
    sent_request last = second;
    int resent = 1;
    for (int i = 0; i < 20; i++) {
        challenge(last, 407, "realm" + std::to_string(i), "n" + std::to_string(i));
        const sent_request next = newest(row.method);
        if (next.empty()) break;
        resent++;
        last = next;
    }
    EXPECT_EQ(resent, row.resends);
    // Nothing later carries credentials (a call's own end may still send
    // its BYE once more, as it does after any failure).
    advance(40000);
    for (const sent_request& late : fresh(row.method)) EXPECT_EQ(credential_lines(late.text), 0u) << late.text;
}

// Its owner gone, a challenge that no password answers ends the request
// with a log line: the user is asked for nothing, and nothing is resent.
TEST_P(EndingRequestsByKind, AChallengeNoPasswordAnswersAsksTheUserNothing) {
    const ending_request& row = GetParam();
    const sent_request first = (this->*row.send)();
    ASSERT_FALSE(first.empty());
    take();
    sip_sent.clear();
    events.clear();
    unanswerable_challenge(first);
    EXPECT_TRUE(newest(row.method).empty());
    EXPECT_TRUE(events_of("CHALLENGE").empty()) << "the display asks for a password";
    advance(40000);
    EXPECT_TRUE(events_of("CHALLENGE").empty());
    for (const sent_request& late : fresh(row.method)) EXPECT_EQ(credential_lines(late.text), 0u) << late.text;
}

// An answer counts for a request only from a host the request went to: a
// host that learnt its Call-ID and CSeq answers first, the server's
// challenge follows, and is answered.
TEST_P(ChallengesByKind, AStrangersFinalAnswerNeitherEndsNorMarksTheRequest) {
    for (const int status : {500, 200}) {
        SCOPED_TRACE(status);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        events.clear();
        deliver(answer_to(first.text, status, "stranger"), "192.0.2.66");
        // Still unanswered: it is repeated as before.
        take();
        sip_sent.clear();
        advance(600);
        bool repeated = false;
        for (const datagram& d : sip_sent) repeated = repeated || d.text == first.text;
        EXPECT_TRUE(repeated) << "the stranger's answer stopped the request's repetitions";
        EXPECT_TRUE(events_of("UNREACH").empty());
        challenge(first, 407, "edge", "e1");
        const sent_request again = newest(method());
        ASSERT_FALSE(again.empty()) << "the server's challenge after the stranger's answer drew nothing";
        EXPECT_EQ(credential(again.text, "edge", "nonce"), "e1");
    }
}

namespace {

// The auth-param `name` of the `header` line ("Authorization" or
// "Proxy-Authorization") of `realm`, or "(none)" when the request carries
// no such line.
std::string credential_of_kind(const std::string& request, const std::string& header, const std::string& realm,
                               const std::string& name) {
    const std::string start = "\r\n" + header + ": ";
    for (size_t at = request.find(start); at != std::string::npos; at = request.find(start, at + 2)) {
        const size_t from = at + start.size();
        const std::string line = request.substr(from, request.find("\r\n", from) - from);
        if (line.find("realm=\"" + realm + "\"") == std::string::npos) continue;
        const size_t value = line.find(name + "=\"");
        if (value == std::string::npos) return "(none)";
        const size_t begin = value + name.size() + 2;
        return line.substr(begin, line.find('"', begin) - begin);
    }
    return "(none)";
}

}  // namespace

// An outbound proxy and the registrar (or the callee's server) behind it
// named after the same SIP domain: a 407 and a 401 of one realm. Each kind
// is answered on its own, Proxy-Authorization for the 407 and Authorization
// for the 401, and a resend keeps the other kind's credentials. A third
// challenge of that realm ends the request as a wrong password, unless it
// calls its own kind's nonce stale.
TEST_P(ChallengesByKind, AProxyAndAServerOfOneRealmAreEachAnsweredOnce) {
    const char* const realm = "voip.test";
    const struct {
        int status;
        bool stale;
        bool resent;
    } thirds[] = {{401, false, false}, {407, false, false}, {401, true, true}, {407, true, true}};
    int run = 0;
    for (const int first_status : {407, 401}) {
        for (const auto& third : thirds) {
            SCOPED_TRACE(std::to_string(first_status) + " first, then " + std::to_string(third.status) +
                         (third.stale ? " stale" : ""));
            if (run++ > 0) {
                TearDown();
                SetUp();
                ASSERT_FALSE(HasFatalFailure());
            }
            const int second_status = first_status == 407 ? 401 : 407;
            const std::string nonce_of[2] = {"p1", "w1"};  // of the 407, of the 401
            challenge(first, first_status, realm, nonce_of[first_status == 401]);
            const sent_request second = newest(method());
            ASSERT_FALSE(second.empty());
            events.clear();
            challenge(second, second_status, realm, nonce_of[second_status == 401]);
            const sent_request answered = newest(method());
            ASSERT_FALSE(answered.empty()) << "the second kind of the realm was taken for the first asking again";
            EXPECT_TRUE(events_of("CHALLENGE").empty()) << "the password was asked for";
            EXPECT_EQ(credential_of_kind(answered.text, "Proxy-Authorization", realm, "nonce"), "p1") << answered.text;
            EXPECT_EQ(credential_of_kind(answered.text, "Authorization", realm, "nonce"), "w1") << answered.text;
            EXPECT_EQ(credential_lines(answered.text), 2u) << answered.text;

            challenge(answered, third.status, realm, "x1", third.stale);
            const sent_request after = newest(method());
            ASSERT_EQ(!after.empty(), third.resent) << after.text;
            if (!third.resent) {
                EXPECT_EQ(events_of("CHALLENGE").size(), GetParam().asks_user ? 1u : 0u)
                    << "the display asks for the password";
                continue;
            }
            // The stale kind has its new nonce; the other kind keeps its own.
            EXPECT_EQ(credential_of_kind(after.text, "Proxy-Authorization", realm, "nonce"),
                      third.status == 407 ? "x1" : "p1")
                << after.text;
            EXPECT_EQ(credential_of_kind(after.text, "Authorization", realm, "nonce"), third.status == 401 ? "x1" : "w1")
                << after.text;
            EXPECT_EQ(credential_lines(after.text), 2u) << after.text;
        }
    }
}

// A resend is as long as the credentials it carries: one that a datagram
// (65,507 bytes) cannot hold is not sent, and the request fails at once as
// a refusal, as past the bound of answers, rather than at its timeout. Two
// realms, each challenge of about half a datagram: the second resend goes
// at 64.5 KB, not at 66.5 KB. The nonces are sized from what the phone sent.
TEST_P(ChallengesByKind, AResendLargerThanADatagramIsNotSentAndEndsAsARefusal) {
    const size_t credentials_line = 250;  // what a credentials line adds beside its nonce, about
    const struct {
        size_t second_resend;  // about
        int resent;
    } rows[] = {{64500, 2}, {66500, 1}};
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.second_resend);
        if (run++ > 0) {
            TearDown();
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
        }
        events.clear();
        sent_request last = first;
        int resent = 0;
        for (const size_t size : {size_t{32000}, row.second_resend}) {
            const std::string realm = "r" + std::to_string(resent);
            challenge(last, 407, realm, std::string(size - last.text.size() - credentials_line, 'n'));
            const sent_request next = newest(method());
            if (next.empty()) break;
            EXPECT_LE(next.text.size(), 65507u);
            resent++;
            last = next;
        }
        EXPECT_EQ(resent, row.resent);
        EXPECT_TRUE(events_of("CHALLENGE").empty()) << "no password is asked for";
        if (GetParam().send == &ChallengeAnswers::send_invite) {
            ASSERT_EQ(events_of("UNREACH").size(), row.resent < 2 ? 1u : 0u) << "the call fails as refused";
            if (row.resent < 2) {
                EXPECT_EQ(events_of("UNREACH")[0].a3, "407");
            }
        }
    }
}

// An answer that no request of ours awaits (a CSeq none was sent with)
// reaches no owner, whoever sends it: the request is still repeated, and
// neither a refusal nor a grant is taken from it (the registration, a
// subscription, a publication or a call). Each status is one an owner acts
// on: the 403 refuses, the 2xx grants.
TEST_P(ChallengesByKind, AnAnswerOfACSeqNoRequestWasSentWithReachesNoOwner) {
    for (const int status : {403, 200}) {
        for (const char* host : {"192.0.2.66", "same"}) {
            SCOPED_TRACE(std::to_string(status) + " from " + host);
            TearDown();
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
            events.clear();
            std::string other = answer_to(first.text, status, "stranger");
            const std::string cseq = sip_header(first.text, "CSeq");
            other.replace(other.find("CSeq: " + cseq), 6 + cseq.size(), "CSeq: 77 " + std::string(method()));
            deliver(other, std::string(host) == "same" ? first.host : std::string(host));
            take();
            sip_sent.clear();
            advance(600);
            bool repeated = false;
            for (const datagram& d : sip_sent) repeated = repeated || d.text == first.text;
            EXPECT_TRUE(repeated) << "the answer stopped the request's repetitions";
            advance(11000);
            const std::string status_line = first_line(other);
            for (const event& e : events) {
                EXPECT_NE(e.a1, "REFUSED") << e.word;
                EXPECT_NE(e.a1, "CONFIRMED") << e.word;
                EXPECT_NE(e.a1, status_line) << e.word;
            }
            EXPECT_TRUE(events_of("UNREACH").empty());
            if (std::string(method()) == "PUBLISH") {
                EXPECT_EQ(agent().registrations[0].presence, 1);
            }
            if (std::string(method()) == "SUBSCRIBE")
                for (const subscription& s : agent().subscriptions) {
                    EXPECT_EQ(s.remote.tag.find("stranger"), -1);
                    EXPECT_EQ(s.active, 0) << "taken as granted";
                }
        }
    }
}
