// What a server that challenges can make the phone send, for every kind of
// request the phone answers challenges for: the credentials of every realm
// answered stay with the request, a realm asked again ends it (once more
// for a stale nonce), a few answers in all, one per request, and nothing
// for a request whose call or subscription is over, but a BYE.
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
                   bool stale = false, const std::string& to_tag = "px1") {
        const std::string header = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
        deliver(answer_to(request.text, status, to_tag,
                          header + ": Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"" +
                              (stale ? ", stale=true" : "") + ", algorithm=MD5\r\n"),
                request.host);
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
    sent_request send_notify() {
        answered_call();
        command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
        return newest("NOTIFY");
    }
    void end_calls() {
        std::vector<std::string> names;
        for (const sip_connection& c : agent().connections) names.push_back(to_std(c.name));
        for (const std::string& name : names) user_command("CLOSE", name.c_str());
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
// for ends (none: it does not), and whether a challenge after that end is
// still answered.
struct request_kind {
    const char* method;
    sent_request (ChallengeAnswers::*send)();
    void (ChallengeAnswers::*end)();
    bool answered_after_end;
};

const request_kind kinds[] = {
    {"INVITE", &ChallengeAnswers::send_invite, &ChallengeAnswers::hang_up, false},
    {"INVITE", &ChallengeAnswers::send_reinvite, &ChallengeAnswers::hang_up, false},
    {"REGISTER", &ChallengeAnswers::send_register, nullptr, true},
    {"BYE", &ChallengeAnswers::send_bye, &ChallengeAnswers::end_calls, true},
    {"NOTIFY", &ChallengeAnswers::send_notify, &ChallengeAnswers::end_calls, false},
    {"PUBLISH", &ChallengeAnswers::send_publish, &ChallengeAnswers::stop_publishing, false},
    {"SUBSCRIBE", &ChallengeAnswers::send_subscribe, &ChallengeAnswers::unsubscribe, false},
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
    EXPECT_EQ(events_of("CHALLENGE").size(), 1u) << "the display asks for the password";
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
    if (GetParam().send == &ChallengeAnswers::send_invite)
        EXPECT_EQ(events_of("UNREACH").size(), 1u) << "the call fails as refused";
}

TEST_P(ChallengesAfterTheEnd, DrawNothingButForABye) {
    (this->*GetParam().end)();
    take();
    sip_sent.clear();
    challenge(first, 407, "edge", "e1");
    const sent_request after = newest(method());
    EXPECT_EQ(!after.empty(), GetParam().answered_after_end) << after.text;
    advance(1000);
    if (!GetParam().answered_after_end) EXPECT_TRUE(newest(method()).empty());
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
