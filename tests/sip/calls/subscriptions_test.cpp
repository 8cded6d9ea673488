// The phone's own subscriptions: what a SUBSCRIBE carries, the refresh
// interval after a 2xx, the retry after a failure as a new dialog, the
// message-waiting and provisioning commands, and a renewal after the
// phone's address changed.
#include "events_fixture.h"
#include "support/random_refusal.h"

using namespace events_test;

namespace {

class Subscriptions : public events_fixture {
protected:
    // The one SUBSCRIBE sent since the last look.
    std::string one_subscribe() {
        const std::vector<std::string> sent = subscribes();
        EXPECT_EQ(sent.size(), 1u) << (sent.empty() ? std::string() : sent[0] + sent.back());
        if (sent.empty()) return std::string();
        EXPECT_EQ(first_line(sent.back()).substr(0, 10), "SUBSCRIBE ");
        return sent.back();
    }
};

}  // namespace

TEST(SubscriptionRefresh, SevenTenthsUpToTenMinutesThenAMinuteEarly) {
    const struct {
        int expires, refresh;
    } rows[] = {{3600, 3540}, {600, 420}, {601, 541}, {300, 210}, {10, 7}, {1, 0}, {86400, 86340}};
    for (const auto& row : rows) EXPECT_EQ(subscription_refresh_seconds(row.expires), row.refresh) << row.expires;
}

TEST_F(Subscriptions, MessageWaitingIsSubscribedAndRefreshedAfterItsTwoHundred) {
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    const std::string first = one_subscribe();
    EXPECT_EQ(first_line(first), "SUBSCRIBE sip:vm@192.0.2.8 SIP/2.0");
    EXPECT_EQ(sip_header(first, "Event"), "message-summary");
    EXPECT_EQ(sip_header(first, "Accept"), "application/simple-message-summary");
    EXPECT_EQ(sip_header(first, "Expires"), "3600");
    EXPECT_NE(sip_header(first, "Contact").find("line=line0000"), std::string::npos);
    EXPECT_NE(sip_header(first, "From").find("tag="), std::string::npos);
    EXPECT_EQ(sip_header(first, "To").find("tag="), std::string::npos);
    EXPECT_EQ(sip_header(first, "CSeq"), "1 SUBSCRIBE");

    deliver(answer_to(first, 200, "n1"));
    advance(3539 * 1000);
    EXPECT_TRUE(subscribes().empty()) << "no refresh before 3540 s";
    advance(1000);
    const std::string refresh = one_subscribe();
    EXPECT_EQ(sip_header(refresh, "Call-ID"), sip_header(first, "Call-ID"));
    EXPECT_EQ(tag_of(sip_header(refresh, "To")), "n1") << "the refresh stays in the dialog";
    EXPECT_EQ(tag_of(sip_header(refresh, "From")), tag_of(sip_header(first, "From")));
    EXPECT_EQ(sip_header(refresh, "CSeq"), "2 SUBSCRIBE");
    // Unanswered, the refresh ends with the transaction's timeout after
    // 64 x T1 (32 s); the subscription is then tried again 300 s later.
    advance(331 * 1000);
    EXPECT_TRUE(subscribes().empty());
    advance(1000);
    EXPECT_EQ(sip_header(one_subscribe(), "CSeq"), "3 SUBSCRIBE") << "an unanswered refresh is sent again";
}

// The Expires of a 2xx (200 or 202) to the 3600 s the phone asks for. A
// shorter grant is refreshed by the same rule from the time granted, and a
// grant under 15 s after 15 s, as a registration's is (so a grant of 15 s
// is refreshed after 10 s); none, a longer one or one that is no number of
// seconds leaves the refresh at 3540 s. A grant of no time ends the
// subscription at once: it is taken as a refusal, retried as a new dialog
// 300 s after it was sent. Each row subscribes a mailbox of its own and
// removes it.
TEST_F(Subscriptions, TheTimeA2xxGrantsSetsTheRefresh) {
    const struct {
        int status;
        const char* expires;  // the 2xx's Expires header; none when null
        int refresh;          // seconds after the 2xx until the next SUBSCRIBE
        bool granted;         // active, and the next SUBSCRIBE a refresh in the dialog
    } rows[] = {
        {200, nullptr, 3540, true}, {200, "3600", 3540, true}, {200, "7200", 3540, true},
        {200, "3599", 3539, true},  {200, "601", 541, true},   {200, "600", 420, true},
        {200, "15", 10, true},      {200, "14", 15, true},     {200, "10", 15, true},
        {200, "1", 15, true},       {202, "10", 15, true},     {200, "0", 300, false},
        {202, "0", 300, false},     {200, "abc", 3540, true},  {200, "-5", 3540, true},
        {200, "-", 3540, true},     {200, "2147483648", 3540, true}, {200, "4294967295", 3540, true},
        {200, "Thu, 01 Dec 2011 16:00:00 GMT", 3540, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string expires = row.expires ? row.expires : "none";
        SCOPED_TRACE(std::to_string(row.status) + " Expires " + expires);
        const std::string key = "mwi" + std::to_string(n++);
        command("MWI_SUBSCRIBE", "0", key, "sip:vm@192.0.2.8");
        const std::string first = one_subscribe();
        ASSERT_EQ(sip_header(first, "Expires"), "3600");
        deliver(answer_to(first, row.status, "n1", row.expires ? "Expires: " + expires + "\r\n" : ""));
        EXPECT_EQ(agent().subscriptions.begin()->active, row.granted ? 1 : 0);
        advance((row.refresh - 1) * 1000);
        EXPECT_TRUE(subscribes().empty()) << "nothing before " << row.refresh << " s";
        advance(1000);
        const std::string next = one_subscribe();
        if (!next.empty()) {
            EXPECT_EQ(sip_header(next, "Call-ID"), sip_header(first, "Call-ID"));
            EXPECT_EQ(sip_header(next, "Expires"), "3600") << "the phone asks for its own time again";
            EXPECT_EQ(tag_of(sip_header(next, "To")), row.granted ? "n1" : "");
        }
        command("MWI_SUBSCRIBE", "0", key, "");
        subscribes();
        ASSERT_TRUE(agent().subscriptions.empty());
    }
}

// A notifier that grants a short time at each refresh is followed at each
// one; a later answer that grants the whole hour brings the refresh back to
// 3540 s.
TEST_F(Subscriptions, AShortGrantIsFollowedAtEveryRefresh) {
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    std::string sent = one_subscribe();
    for (int i = 0; i < 3; i++) {
        deliver(answer_to(sent, 200, "n1", "Expires: 20\r\n"));
        advance(13 * 1000);
        EXPECT_TRUE(subscribes().empty()) << "refresh " << i;
        advance(1000);
        sent = one_subscribe();
        EXPECT_EQ(sip_header(sent, "CSeq"), std::to_string(i + 2) + " SUBSCRIBE");
    }
    deliver(answer_to(sent, 200, "n1", "Expires: 3600\r\n"));
    advance(3539 * 1000);
    EXPECT_TRUE(subscribes().empty());
    advance(1000);
    EXPECT_EQ(sip_header(one_subscribe(), "CSeq"), "5 SUBSCRIBE");
}

TEST_F(Subscriptions, AFailureLeavesTheRecordInactiveAndRetriesAsANewDialogAfterFiveMinutes) {
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    const std::string first = one_subscribe();
    deliver(answer_to(first, 200, "n1"));
    advance(3540 * 1000);
    const std::string refresh = one_subscribe();
    deliver(answer_to(refresh, 486));
    EXPECT_EQ(agent().subscriptions.begin()->active, 0);
    advance(299 * 1000);
    EXPECT_TRUE(subscribes().empty());
    advance(1000);
    const std::string retry = one_subscribe();
    EXPECT_EQ(sip_header(retry, "To").find("tag="), std::string::npos);
    EXPECT_EQ(sip_header(retry, "CSeq"), "3 SUBSCRIBE");
}

TEST_F(Subscriptions, TheMailboxCommandSubscribesOnceMovesAndEnds) {
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    const std::string first = one_subscribe();
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    EXPECT_TRUE(subscribes().empty()) << "the same mailbox again sends nothing";
    deliver(answer_to(first, 200, "n1"));

    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm2@192.0.2.8");
    std::vector<std::string> sent = subscribes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sip_header(sent[0], "Expires"), "0") << "the active dialog is ended first";
    EXPECT_EQ(sip_header(sent[0], "Call-ID"), sip_header(first, "Call-ID"));
    EXPECT_EQ(first_line(sent[1]), "SUBSCRIBE sip:vm2@192.0.2.8 SIP/2.0");
    EXPECT_NE(sip_header(sent[1], "Call-ID"), sip_header(first, "Call-ID"));
    EXPECT_EQ(sip_header(sent[1], "To").find("tag="), std::string::npos);

    command("MWI_SUBSCRIBE", "0", "mwi0", "");
    EXPECT_TRUE(subscribes().empty()) << "the new dialog never became active";
    EXPECT_TRUE(agent().subscriptions.empty());
    advance(600 * 1000);
    const std::vector<std::string> late = subscribes();
    EXPECT_TRUE(late.empty()) << "a removed record leaves no timer" << (late.empty() ? "" : late[0]);
}

TEST_F(Subscriptions, ProvisioningAnswersReportTheRedirection) {
    const struct {
        int status;
        const char* contact;
        const char* reported;
    } rows[] = {{302, "Contact: <sip:192.0.2.5:5070>\r\n", "sip:192.0.2.5:5070"},
                {302, "", ""},
                {404, "Contact: <sip:192.0.2.5:5070>\r\n", ""},
                {200, "", ""},
                // A 2xx that grants no time is taken as a refusal, but
                // redirects nowhere.
                {200, "Contact: <sip:192.0.2.5:5070>\r\nExpires: 0\r\n", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        agent().config_subscription_address.clear();
        command("CONFIG_SUBSCRIBE", "<sip:cfg@192.0.2.8>");
        const std::vector<std::string> sent = subscribes();
        ASSERT_FALSE(sent.empty());
        const std::string& subscribe = sent.back();
        EXPECT_EQ(sip_header(subscribe, "Event"), "sip-config");
        EXPECT_EQ(sip_header(subscribe, "Accept"), "application/x-drux-config");
        events.clear();
        deliver(answer_to(subscribe, row.status, "c1", row.contact));
        const std::vector<event> redirects = events_of("CONFIG_REDIRECT");
        ASSERT_EQ(redirects.size(), 1u);
        EXPECT_EQ(redirects[0].subject, row.reported);
    }
    EXPECT_EQ(agent().subscriptions.size(), 1) << "each new target replaced the former subscription";
    command("CONFIG_SUBSCRIBE", "<sip:cfg@192.0.2.8>");
    EXPECT_TRUE(subscribes().empty()) << "the same target again sends nothing, even after a failure";
}

TEST_F(Subscriptions, NothingIsSentWithoutTheLineIdButTheRecordWaits) {
    agent().registrations[0].line_id = str();
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    EXPECT_TRUE(subscribes().empty());
    EXPECT_EQ(agent().subscriptions.size(), 1);
}

TEST_F(Subscriptions, AChangedAddressRenewsEverySubscriptionAsANewDialog) {
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    const std::string first = one_subscribe();
    deliver(answer_to(first, 200, "n1"));
    agent().last_ip_adr = "10.0.0.99";
    command("REREGISTER");
    std::vector<std::string> subscribes;
    subscribes = this->subscribes();
    ASSERT_EQ(subscribes.size(), 2u);
    EXPECT_EQ(sip_header(subscribes[0], "Expires"), "0");
    EXPECT_EQ(sip_header(subscribes[1], "Expires"), "3600");
    EXPECT_NE(sip_header(subscribes[1], "Call-ID"), sip_header(first, "Call-ID"));
    EXPECT_EQ(sip_header(subscribes[1], "To").find("tag="), std::string::npos);
}

TEST_F(Subscriptions, TheMailboxSettingDrivesTheMessageWaitingSubscription) {
    set_indexed(setting_id::user_host, 1, "192.0.2.10:5062");
    // As at the end of the settings load: the observers run from now on;
    // identities without mailbox make no record.
    the_phone->settings.enable_notify(true);
    agent().registrations[0].line_id = "line0000";
    subscribes();
    const auto keyed = [&](const char* key) {
        int n = 0;
        for (const subscription& record : agent().subscriptions) n += record.key == key ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(agent().subscriptions.empty());
    set_indexed(setting_id::user_mailbox, 1, "1234");
    std::vector<std::string> sent = subscribes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(first_line(sent[0]), "SUBSCRIBE sip:1234@192.0.2.10:5062 SIP/2.0");
    EXPECT_EQ(sip_header(sent[0], "Event"), "message-summary");
    set_indexed(setting_id::user_mailbox, 1, "\"Box\" <sip:vm@192.0.2.8>");
    sent = subscribes();
    ASSERT_EQ(sent.size(), 1u) << "the first dialog never became active";
    EXPECT_EQ(first_line(sent[0]), "SUBSCRIBE sip:vm@192.0.2.8 SIP/2.0");
    set_indexed(setting_id::user_mailbox, 1, "");
    EXPECT_EQ(keyed("mwi0"), 0) << "an emptied mailbox ends its record";
    EXPECT_TRUE(subscribes().empty());
}

// A subscription made while the kernel refuses random bytes has no Call-ID
// nor From tag: nothing goes out, and its retry, once the kernel gives bytes
// again, draws them and subscribes.
TEST_F(Subscriptions, ARecordMadeWithoutRandomBytesSubscribesOnceTheyReturn) {
    ASSERT_TRUE(test_support::without_random([this] { command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8"); }));
    EXPECT_TRUE(subscribes().empty());
    ASSERT_EQ(agent().subscriptions.size(), 1);
    advance(300 * 1000);
    const std::string retry = one_subscribe();
    EXPECT_FALSE(sip_header(retry, "Call-ID").empty()) << retry;
    EXPECT_FALSE(tag_of(sip_header(retry, "From")).empty()) << retry;
    EXPECT_EQ(sip_header(retry, "To").find("tag="), std::string::npos);
    deliver(answer_to(retry, 200, "n1"));
    EXPECT_EQ(agent().subscriptions.begin()->active, 1);
}
