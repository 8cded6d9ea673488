// The phone's own subscriptions: what a SUBSCRIBE carries, the refresh
// interval after a 2xx, the retry after a failure as a new dialog, the
// message-waiting and provisioning commands, and a renewal after the
// phone's address changed.
#include <set>
#include <string>

#include "events_fixture.h"
#include "support/random_refusal.h"

using namespace events_test;

namespace {

class Subscriptions : public events_fixture {};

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

// The subscription's timer comes while its last SUBSCRIBE, which the
// notifier answered only 100, is still open: nothing goes but that one's
// repetitions until it has its final answer or times out (64 x T1, 32 s),
// and the subscription then keeps the schedule that end sets: the refresh
// of a grant, the 300 s retry after a time-out.
TEST_F(Subscriptions, ANewSubscribeWaitsUntilTheOpenOneEnds) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "timed out");
        const std::string mailbox = granted ? "sip:vm@192.0.2.8" : "sip:vm2@192.0.2.8";
        command("MWI_SUBSCRIBE", "0", "mwi0", mailbox);
        const std::string open = subscribes().back();
        deliver(answer_to(open, 100, ""));
        advance(1000);
        int id = -1;
        for (const subscription& record : agent().subscriptions)
            if (record.remote.uri == to_str(mailbox)) id = record.id;
        ASSERT_GE(id, 0);
        sip::subscribe_refresh_timeout(&agent(), id_pointer(id));
        EXPECT_TRUE(subscribes().empty()) << "a second SUBSCRIBE while the first is open";
        if (granted) {
            advance(10000);
            EXPECT_TRUE(subscribes().empty());
            deliver(answer_to(open, 200, "n1"));
            advance(3539 * 1000);
            EXPECT_TRUE(subscribes().empty()) << "before the grant's refresh";
            advance(1000);
        } else {
            advance(30999);
            EXPECT_TRUE(subscribes().empty()) << "before the time-out";
            advance(299999);
            EXPECT_TRUE(subscribes().empty()) << "before the retry";
            advance(1000);
        }
        const std::string next = one_subscribe();
        EXPECT_NE(sip_header(next, "CSeq"), sip_header(open, "CSeq"));
    }
}

// The Expires of a 2xx (200 or 202) to the 3600 s the phone asks for. A
// shorter grant is refreshed by the same rule from the time granted, and a
// grant under 15 s after 15 s, as a registration's is (so a grant of 15 s
// is refreshed after 10 s); none, a longer one or one that is no number of
// seconds leaves the refresh at 3540 s. A grant under 15 s has run out by
// its refresh, and the notifier may have ended the dialog with it: that
// refresh is a new dialog, as the first SUBSCRIBE of a new subscription
// (a Call-ID and From tag of its own, no To tag, CSeq 1). A grant of no
// time ends the subscription at once: it is taken as a refusal, retried
// without the notifier's tag 300 s after it was sent. Each row subscribes
// a mailbox of its own and removes it.
TEST_F(Subscriptions, TheTimeA2xxGrantsSetsTheRefresh) {
    enum next_kind { refresh, anew, retry };  // in the dialog, a new dialog, without the notifier's tag
    const struct {
        int status;
        const char* expires;  // the 2xx's Expires header; none when null
        int after;            // seconds after the 2xx until the next SUBSCRIBE
        next_kind next;
    } rows[] = {
        {200, nullptr, 3540, refresh}, {200, "3600", 3540, refresh}, {200, "7200", 3540, refresh},
        {200, "3599", 3539, refresh},  {200, "601", 541, refresh},   {200, "600", 420, refresh},
        {200, "15", 10, refresh},      {200, "14", 15, anew},        {200, "10", 15, anew},
        {200, "1", 15, anew},          {202, "10", 15, anew},        {200, "0", 300, retry},
        {202, "0", 300, retry},        {200, "abc", 3540, refresh},  {200, "-5", 3540, refresh},
        {200, "-", 3540, refresh},     {200, "2147483648", 3540, refresh}, {200, "4294967295", 3540, refresh},
        {200, "Thu, 01 Dec 2011 16:00:00 GMT", 3540, refresh},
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
        EXPECT_EQ(agent().subscriptions.begin()->active, row.next == retry ? 0 : 1);
        advance((row.after - 1) * 1000);
        EXPECT_TRUE(subscribes().empty()) << "nothing before " << row.after << " s";
        advance(1000);
        const std::string next = one_subscribe();
        if (!next.empty()) {
            EXPECT_EQ(first_line(next), first_line(first));
            EXPECT_EQ(sip_header(next, "Expires"), "3600") << "the phone asks for its own time again";
            EXPECT_EQ(sip_header(next, "Call-ID") == sip_header(first, "Call-ID"), row.next != anew);
            EXPECT_EQ(tag_of(sip_header(next, "From")) == tag_of(sip_header(first, "From")), row.next != anew);
            EXPECT_EQ(tag_of(sip_header(next, "To")), row.next == refresh ? "n1" : "");
            EXPECT_EQ(sip_header(next, "CSeq"), row.next == anew ? "1 SUBSCRIBE" : "2 SUBSCRIBE");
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

// A notifier that grants less than the 15 s between refreshes, and ends
// each subscription when its grant runs out: every refresh starts a dialog
// of its own, for message waiting and for a busy-lamp key alike (they share
// the record and its timer). A busy lamp's new dialog takes its NOTIFYs,
// and the document of the dialog it left is dropped, so that the bounded
// list of documents does not fill with ended dialogs.
TEST_F(Subscriptions, AGrantThatRunsOutBeforeItsRefreshIsRefreshedAsANewDialogEachTime) {
    const struct {
        const char* name;
        const char* event;
        const char* expires;  // what the notifier grants each time
    } rows[] = {{"message waiting", "message-summary", "10"}, {"busy lamp", "dialog", "1"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool lamp = std::string(row.event) == "dialog";
        if (lamp)
            command("DIALOG", "SUBSCRIBE", "blf1", "<sip:bob@192.0.2.8>");
        else
            command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
        std::string sent = one_subscribe();
        std::set<std::string> call_ids = {sip_header(sent, "Call-ID")};
        std::set<std::string> from_tags = {tag_of(sip_header(sent, "From"))};
        for (int grant = 0; grant < 4; grant++) {
            SCOPED_TRACE("grant " + std::to_string(grant));
            deliver(answer_to(sent, 200, "n" + std::to_string(grant), "Expires: " + std::string(row.expires) + "\r\n"));
            ASSERT_EQ(agent().subscriptions.size(), 1);
            EXPECT_EQ(agent().subscriptions.begin()->active, 1);
            if (lamp) {
                events.clear();
                const std::string body = "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" "
                                         "state=\"full\" entity=\"sip:bob@192.0.2.8\"></dialog-info>";
                deliver(peer_request_with_body("NOTIFY", sip_header(sent, "Call-ID"),
                                               "Event: dialog\r\nSubscription-State: active;expires=1\r\n",
                                               "application/dialog-info+xml", body));
                EXPECT_EQ(events_of("DIALOG").size(), 1u) << "the dialog's NOTIFY is taken";
                EXPECT_EQ(agent().dialog_states.size(), 1) << "one document, of the live dialog";
            }
            advance(14 * 1000);
            EXPECT_TRUE(subscribes().empty());
            advance(1000);
            const std::string next = one_subscribe();
            ASSERT_FALSE(next.empty());
            EXPECT_EQ(first_line(next), first_line(sent));
            EXPECT_EQ(sip_header(next, "Event"), row.event);
            EXPECT_EQ(sip_header(next, "Expires"), "3600");
            EXPECT_EQ(sip_header(next, "To").find("tag="), std::string::npos) << "not in the ended dialog";
            EXPECT_EQ(sip_header(next, "CSeq"), "1 SUBSCRIBE");
            EXPECT_TRUE(call_ids.insert(sip_header(next, "Call-ID")).second) << "a Call-ID of its own";
            EXPECT_TRUE(from_tags.insert(tag_of(sip_header(next, "From"))).second) << "a From tag of its own";
            EXPECT_EQ(agent().subscriptions.begin()->active, 0);
            if (lamp) { EXPECT_TRUE(agent().dialog_states.empty()) << "the ended dialog's document is dropped"; }
            sent = next;
        }
        end_by_owner(lamp);
        ASSERT_TRUE(agent().subscriptions.empty());
    }
}

// A 481 to a refresh says the notifier ended the dialog: the phone
// subscribes as a new dialog at once. A second 481 to a refresh within 15 s
// of that does not draw another at once: the new dialog goes 15 s after the
// former. A failure of that new dialog, a 481 among them, waits for the
// 300 s retry.
TEST_F(Subscriptions, A481ToARefreshSubscribesAnewAtOnceAtMostOnceInFifteenSeconds) {
    for (const int failure : {481, 403, 503}) {
        SCOPED_TRACE("the new dialog fails with " + std::to_string(failure));
        command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
        const std::string first = one_subscribe();
        deliver(answer_to(first, 200, "n1"));
        advance(3540 * 1000);
        const std::string refresh = one_subscribe();
        ASSERT_EQ(tag_of(sip_header(refresh, "To")), "n1");
        deliver(answer_to(refresh, 481));
        const std::string anew = one_subscribe();
        ASSERT_FALSE(anew.empty()) << "a new dialog at once";
        EXPECT_EQ(sip_header(anew, "To").find("tag="), std::string::npos);
        EXPECT_NE(sip_header(anew, "Call-ID"), sip_header(first, "Call-ID"));
        EXPECT_NE(tag_of(sip_header(anew, "From")), tag_of(sip_header(first, "From")));
        EXPECT_EQ(sip_header(anew, "CSeq"), "1 SUBSCRIBE");

        // Granted 15 s, refreshed in its dialog after 10 s, and ended again.
        deliver(answer_to(anew, 200, "n2", "Expires: 15\r\n"));
        advance(10 * 1000);
        const std::string second_refresh = one_subscribe();
        ASSERT_EQ(tag_of(sip_header(second_refresh, "To")), "n2");
        ASSERT_EQ(sip_header(second_refresh, "Call-ID"), sip_header(anew, "Call-ID"));
        deliver(answer_to(second_refresh, 481));
        EXPECT_TRUE(subscribes().empty()) << "a second 481 within 15 s draws nothing at once";
        advance(4 * 1000);
        EXPECT_TRUE(subscribes().empty());
        advance(1000);
        const std::string later = one_subscribe();
        ASSERT_FALSE(later.empty()) << "the new dialog 15 s after the former";
        EXPECT_EQ(sip_header(later, "To").find("tag="), std::string::npos);
        EXPECT_NE(sip_header(later, "Call-ID"), sip_header(anew, "Call-ID"));
        EXPECT_EQ(sip_header(later, "CSeq"), "1 SUBSCRIBE");

        deliver(answer_to(later, failure));
        EXPECT_EQ(agent().subscriptions.begin()->active, 0);
        advance(299 * 1000);
        EXPECT_TRUE(subscribes().empty()) << "a failed new dialog waits for the retry";
        advance(1000);
        const std::string retry = one_subscribe();
        EXPECT_EQ(sip_header(retry, "To").find("tag="), std::string::npos);
        command("MWI_SUBSCRIBE", "0", "mwi0", "");
        subscribes();
        ASSERT_TRUE(agent().subscriptions.empty());
    }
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
