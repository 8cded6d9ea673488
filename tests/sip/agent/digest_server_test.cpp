// The phone as the side that asks for credentials: the challenge it issues,
// and which Authorization answers it accepts (each nonce once, the last 16
// only, the identity's own user and realm, its password or stored HA1).
#include "agent_fixture.h"
#include "foundation/digest_auth.h"
#include "foundation/md5.h"
#include "sip/message/param_text.h"
#include "support/random_refusal.h"

using namespace agent_test;

namespace {

class DigestServer : public agent_fixture {
protected:
    void SetUp() override {
        agent_fixture::SetUp();
        if (HasFatalFailure()) return;
        set_indexed(setting_id::user_host, 1, "192.0.2.10:5060");
    }

    // A new challenge's nonce, checked for the phone's format.
    std::string new_nonce() {
        sip_packet answer;
        EXPECT_TRUE(agent().add_challenge(answer, str("192.0.2.10")));
        const str challenge = answer.get_header(str("WWW-Authenticate"), str());
        const std::string text = to_std(challenge);
        EXPECT_EQ(text.find("Digest realm=\"192.0.2.10\", nonce=\""), 0u) << text;
        EXPECT_NE(text.find("\", algorithm=MD5"), std::string::npos) << text;
        const std::string nonce = to_std(get_auth_param(challenge.substr(7, challenge.length() - 7), str("nonce")));
        EXPECT_EQ(nonce.size(), 16u);
        return nonce;
    }

    // An INVITE to line 0 with one Authorization header.
    static sip_packet invite(const std::string& user, const std::string& realm, const std::string& nonce,
                             const std::string& response) {
        sip_packet request(to_str(peer_request("INVITE", "auth@x", 1,
                                               "Authorization: Digest username=\"" + user + "\", realm=\"" + realm +
                                                   "\", nonce=\"" + nonce + "\", uri=\"sip:alice@10.0.0.2\", response=\"" +
                                                   response + "\"\r\n")));
        request.line = 0;
        return request;
    }
    static std::string right_response(const std::string& nonce, const char* password) {
        return to_std(digest_response(to_str(nonce), str("alice"), str("192.0.2.10"), str(password), str("INVITE"),
                                      str("sip:alice@10.0.0.2"), str(), str(), str()));
    }
};

TEST_F(DigestServer, AnswersAreCheckedAgainstTheIdentitysCredentials) {
    const std::string ha1 = to_std(auth_md5(str("alice:192.0.2.10:pw")));
    const struct {
        const char* pass;
        const char* hash;
        const char* user;
        const char* realm;
        const char* answer_password;
        int accepted;
    } cases[] = {
        {"pw", "", "alice", "192.0.2.10", "pw", 1},
        {"pw", "", "alice", "192.0.2.10", "PW", 0},
        {"pw", "", "mallory", "192.0.2.10", "pw", 0},
        {"pw", "", "alice", "elsewhere", "pw", 0},
        {"", ha1.c_str(), "alice", "192.0.2.10", "pw", 1},
        {"", ha1.c_str(), "alice", "192.0.2.10", "", 0},
        // Without credentials no answer is right, whatever it presents.
        {"", "", "alice", "192.0.2.10", "", 0},
        {"", "", "alice", "192.0.2.10", "pw", 0},
    };
    for (const auto& c : cases) {
        set_indexed(setting_id::user_pass, 1, c.pass);
        set_indexed(setting_id::user_hash, 1, c.hash);
        const std::string nonce = new_nonce();
        std::string response = to_std(digest_response(to_str(nonce), str(c.user), str(c.realm),
                                                      str(c.answer_password), str("INVITE"),
                                                      str("sip:alice@10.0.0.2"), str(), str(), str()));
        EXPECT_EQ(agent().check_authorization(invite(c.user, c.realm, nonce, response)), c.accepted)
            << c.pass << "/" << c.hash << " " << c.user << " " << c.realm << " " << c.answer_password;
    }
}

TEST_F(DigestServer, EachNonceServesOnceAndOnlyTheLastSixteenAreKept) {
    set_indexed(setting_id::user_pass, 1, "pw");
    const std::string first = new_nonce();
    const std::string second = new_nonce();
    const sip_packet answer = invite("alice", "192.0.2.10", second, right_response(second, "pw"));
    EXPECT_EQ(agent().check_authorization(answer), 1);
    EXPECT_EQ(agent().check_authorization(answer), 0) << "a replayed nonce";
    // A wrong answer uses its nonce up as well.
    const std::string third = new_nonce();
    EXPECT_EQ(agent().check_authorization(invite("alice", "192.0.2.10", third, right_response(third, "no"))), 0);
    EXPECT_EQ(agent().check_authorization(invite("alice", "192.0.2.10", third, right_response(third, "pw"))), 0);
    // The first nonce is still known; 16 more push it out.
    std::string newest;
    for (int i = 0; i < 16; i++) newest = new_nonce();
    EXPECT_EQ(agent().check_authorization(invite("alice", "192.0.2.10", first, right_response(first, "pw"))), 0);
    EXPECT_EQ(agent().check_authorization(invite("alice", "192.0.2.10", newest, right_response(newest, "pw"))), 1);
    // A request without line is never authorized.
    const std::string last = new_nonce();
    sip_packet no_line = invite("alice", "192.0.2.10", last, right_response(last, "pw"));
    no_line.line = -1;
    EXPECT_EQ(agent().check_authorization(no_line), 0);
}

}  // namespace

// A challenge whose nonce is drawn from no random bytes could never be
// answered: the request that would be challenged (a check-sync while its
// challenge setting is on) gets a 500 instead, and no empty nonce is
// remembered as one to accept.
TEST_F(DigestServer, WithoutRandomBytesNoChallengeGoesOut) {
    set(setting_id::challenge_checksync, "on");
    ASSERT_TRUE(test_support::without_random(
        [this] { deliver(peer_request("NOTIFY", "norandom@x", 1, "Event: check-sync\r\n")); }));
    EXPECT_EQ(last_status(), "SIP/2.0 500 Server Internal Error");
    EXPECT_EQ(sip_header(sip_sent.back().text, "WWW-Authenticate"), "");
    EXPECT_EQ(test_support::log_lines_with("No random nonce: norandom@x answered 500 instead of a challenge"), 1);
    set_indexed(setting_id::user_pass, 1, "pw");
    EXPECT_EQ(agent().check_authorization(invite("alice", "192.0.2.10", "", right_response("", "pw"))), 0);
}
