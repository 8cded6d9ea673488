// Servers that challenge the phone's requests, with the real lid and
// vant710: the far end of a call the user places plays two authenticating
// proxies in a chain, or one that asks for a new realm with a large nonce
// each time, or one whose challenge crosses the user's hang-up, or one that
// challenges the BYE without end; the registrar sits behind an outbound
// proxy that asks for credentials of its own, of another realm or of the
// registrar's. The phone answers each realm once for each kind of
// challenge and keeps the credentials of every realm it answered, answers
// a few challenges for a request in all and none whose resend a datagram
// cannot hold (the call fails at once on its failure screen), sends
// nothing for a call the user ended but its BYE, and its registration, at
// a registrar that answers after a second, renews throughout.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/far_end_fixture.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using message = call_far_end::message;

// The phone's first INVITE of a call and each one it sent again (a new
// CSeq), repetitions aside.
bool new_invite(const message& m) { return m.is_request("INVITE") && m.to_tag.empty(); }

bool carries_realm(const std::string& request, const std::string& realm) {
    return request.find("realm=\"" + realm + "\"") != std::string::npos;
}

// A challenge header line for that realm and nonce.
std::string challenge_line(bool proxy, const std::string& realm, const std::string& nonce) {
    return std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Digest realm=\"" + realm +
           "\", nonce=\"" + nonce + "\", algorithm=MD5\r\n";
}

class Challenges : public far_end_fixture {
protected:
    // The INVITEs of the phone in the call's Call-ID, by CSeq (repetitions
    // are one).
    size_t invites_of_call(const std::string& call_id) {
        std::map<int, int> by_cseq;
        for (const message& m : far.received([&](const message& m) { return new_invite(m) && m.call_id == call_id; }))
            by_cseq[m.cseq]++;
        return by_cseq.size();
    }
    size_t sent_since(clock_type::time_point since, const std::string& method) {
        return far.received([&](const message& m) { return m.is_request(method) && m.when > since; }).size();
    }
    // Whether the call's failure screen, its first line led by the first
    // 20 characters of `status`, shows within 5 s.
    bool shows_failure(const std::string& status) {
        const std::string lead = status.substr(0, 20);
        const auto led = [&](const display_grid& g) { return g.lines[0].compare(0, lead.size(), lead) == 0; };
        return led(wait_for_screen(*relay, led, 5s));
    }
};

// A registrar behind an outbound proxy that asks first: the REGISTER
// carries both realms' credentials in the end.
class ChallengesThroughAProxy : public Challenges {
protected:
    ChallengesThroughAProxy() { registrar.proxy_realm = "edge"; }

    // The fixture waited for the first grant: it came after a challenge of
    // each kind.
    void expect_granted_after_both_challenges() {
        const std::vector<slow_registrar::answer> answers = registrar.answers();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().status, 200) << registrar.log();
        int asked = 0;
        for (const slow_registrar::answer& a : answers) asked += a.status == 407 || a.status == 401;
        EXPECT_LE(asked, 2) << registrar.log();
    }
};

// Both named after the SIP domain: the proxy asks with the registrar's own
// realm ("slow.test"). The registrar's 401 is no second asking of the realm
// the phone answered for the proxy's 407.
class ChallengesThroughAProxyOfTheSameRealm : public ChallengesThroughAProxy {
protected:
    ChallengesThroughAProxyOfTheSameRealm() { registrar.proxy_realm = "slow.test"; }
};

}  // namespace

TEST_F(Challenges, TwoProxiesInAChainConnectTheCallWithThreeInvites) {
    far.responder = [this](const std::string& request) -> std::string {
        if (request.compare(0, 7, "INVITE ") != 0) return std::string();
        if (!carries_realm(request, "edge"))
            return far.answer_request(request, "407 Proxy Authentication Required", challenge_line(true, "edge", "e1"));
        if (!carries_realm(request, "pbx"))
            return far.answer_request(request, "401 Unauthorized", challenge_line(false, "pbx", "p1"));
        std::string ok = far.answer_request(request, "200 OK", "Contact: <" + far.uri("300") + ">\r\n", true);
        ok.replace(ok.find(";tag=fe-answer"), 14, ";tag=callee");
        return ok;
    };
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("ACK") && m.to_tag == "callee"; }, 1, 10s))
        << "the call was not answered\n" << far.summary();
    EXPECT_EQ(invites_of_call(invite_call_id), 3u) << far.summary();
    const auto hang_up = clock_type::now();
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("BYE"); }, 1, 10s)) << far.summary();
    ASSERT_TRUE(shows_idle()) << screen();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(sent_since(hang_up, "INVITE"), 0u) << far.summary();
}

// Every call is refused on the failure screen, at once: with nonces of
// 8 KB past the bound of answers (the fifth INVITE carries four realms'
// credentials, 33 KB, and its challenge draws none), with nonces of 28 KB
// when the fourth INVITE would carry three realms' credentials, 85 KB,
// more than a datagram holds.
TEST_F(Challenges, NewRealmsWithLargeNoncesDrawFewInvitesAndTheRegistrationRenews) {
    std::atomic<int> realms{0};
    std::atomic<size_t> nonce_size{0};
    far.responder = [&](const std::string& request) -> std::string {
        if (request.compare(0, 7, "INVITE ") != 0) return std::string();
        const std::string realm = "r" + std::to_string(++realms);
        return far.answer_request(request, "407 Proxy Authentication Required",
                                  challenge_line(true, realm, realm + std::string(nonce_size, 'n')));
    };
    const struct {
        size_t nonce, invites;
    } kinds[] = {{8000, 5}, {28000, 3}};
    // The user calls again and again for 20 s.
    flood_start = clock_type::now();
    size_t calls = 0;
    while (clock_type::now() < flood_start + 20s) {
        const auto& kind = kinds[calls++ % 2];
        SCOPED_TRACE("nonces of " + std::to_string(kind.nonce) + " bytes");
        nonce_size = kind.nonce;
        far.reset();
        ASSERT_NO_FATAL_FAILURE(dial());
        EXPECT_TRUE(shows_failure("Proxy Authentication Required")) << screen() << far.summary();
        // What the phone would send after its refusal has come by now.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(invites_of_call(invite_call_id), kind.invites) << far.summary();
        press("CANCEL");
        ASSERT_TRUE(shows_idle()) << screen();
        const auto ended = clock_type::now();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(sent_since(ended, "INVITE"), 0u) << "an INVITE followed the hang-up\n" << far.summary();
    }
    flood_end = clock_type::now();
    EXPECT_GE(calls, 4u);
    expect_renewals_throughout();
}

TEST_F(Challenges, AChallengeThatCrossesTheHangUpPlacesNoCall) {
    // The proxy leaves the CANCEL unanswered, and challenges the INVITE a
    // second after it came, when the user has hung up.
    far.unanswered = {"CANCEL"};
    ASSERT_NO_FATAL_FAILURE(dial());
    std::this_thread::sleep_for(700ms);
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("CANCEL"); }, 1, 10s)) << far.summary();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(far.send(far.answer("407 Proxy Authentication Required", "px", challenge_line(true, "edge", "e1"))));
    EXPECT_TRUE(far.wait_count([](const message& m) { return m.is_request("ACK") && m.to_tag == "px"; }, 1, 10s))
        << "the challenge was not acknowledged\n" << far.summary();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(invites_of_call(invite_call_id), 1u) << "the callee would ring for a caller who hung up\n"
                                                   << far.summary();
    EXPECT_TRUE(shows_idle()) << screen();
}

TEST_F(Challenges, AByeChallengedWithNewRealmsEndsWithinTheBound) {
    std::atomic<int> realms{0};
    far.responder = [&](const std::string& request) -> std::string {
        if (request.compare(0, 4, "BYE ") != 0) return std::string();
        const std::string realm = "b" + std::to_string(++realms);
        return far.answer_request(request, "407 Proxy Authentication Required", challenge_line(true, realm, realm));
    };
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_NO_FATAL_FAILURE(answer_call("call"));
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("BYE"); }, 1, 10s)) << far.summary();
    ASSERT_TRUE(shows_idle()) << screen();
    std::this_thread::sleep_for(5s);
    std::map<int, int> byes;
    for (const message& m : far.received([](const message& m) { return m.is_request("BYE"); })) byes[m.cseq]++;
    EXPECT_GE(byes.size(), 2u) << "a challenged BYE is sent with credentials\n" << far.summary();
    EXPECT_LE(byes.size(), 5u) << far.summary();
    // Nothing more follows: no BYE of a new CSeq.
    std::this_thread::sleep_for(2s);
    std::map<int, int> later;
    for (const message& m : far.received([](const message& m) { return m.is_request("BYE"); })) later[m.cseq]++;
    EXPECT_EQ(later.size(), byes.size()) << far.summary();
}

// The user hangs up; the BYE draws a challenge that no password answers
// (an algorithm the phone has no answer for). The idle screen stays: no
// password entry opens, whose ENTER would store what was typed as the
// line's password.
TEST_F(Challenges, AByeChallengedSoThatNoPasswordAnswersOpensNoPasswordEntry) {
    far.responder = [&](const std::string& request) -> std::string {
        if (request.compare(0, 4, "BYE ") != 0) return std::string();
        return far.answer_request(request, "407 Proxy Authentication Required",
                                  "Proxy-Authenticate: Digest realm=\"edge\", nonce=\"s1\", algorithm=SHA-256\r\n");
    };
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_NO_FATAL_FAILURE(answer_call("call"));
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("BYE"); }, 1, 10s)) << far.summary();
    const auto prompt = [](const display_grid& g) { return g.lines[0].rfind("Password (", 0) == 0; };
    EXPECT_FALSE(prompt(wait_for_screen(*relay, prompt, 3s))) << screen();
    EXPECT_TRUE(shows_idle()) << screen();
    // Nor is the BYE sent again with credentials (a new CSeq).
    std::map<int, int> byes;
    for (const message& m : far.received([](const message& m) { return m.is_request("BYE"); })) byes[m.cseq]++;
    EXPECT_EQ(byes.size(), 1u) << far.summary();
}

TEST_F(ChallengesThroughAProxy, TheRegisterCarriesTheCredentialsOfBothRealms) {
    expect_granted_after_both_challenges();
}

TEST_F(ChallengesThroughAProxyOfTheSameRealm, TheRegisterCarriesBothKindsOfCredentials) {
    expect_granted_after_both_challenges();
}
