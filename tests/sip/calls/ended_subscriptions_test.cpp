// Subscriptions of the phone that their notifier ended: a NOTIFY of the
// dialog with Subscription-State terminated and each reason, NOTIFYs from
// outside the dialog, what the ended dialog showed, a line's registration
// granted again after a failure, and the provisioning package's fetches.
#include <set>
#include <string>

#include "events_fixture.h"

using namespace events_test;

namespace {

class EndedSubscriptions : public events_fixture {
protected:
    // Subscribes message waiting (or, with `lamp`, bob's dialog state under
    // the key "blf1") and grants it the hour with the notifier's tag `tag`.
    // Returns the SUBSCRIBE.
    std::string granted(bool lamp = false, const std::string& tag = "n1") {
        if (lamp)
            command("DIALOG", "SUBSCRIBE", "blf1", "<sip:bob@192.0.2.8>");
        else
            command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
        const std::string sent = one_subscribe();
        deliver(answer_to(sent, 200, tag, "Expires: 3600\r\n"));
        return sent;
    }

    // A NOTIFY of the notifier in the dialog of `subscribe`: its From is the
    // SUBSCRIBE's To with the notifier's tag, its To the SUBSCRIBE's From.
    // Any of Call-ID, From tag and To tag may be given in its place.
    struct notify_parts {
        std::string state = "active;expires=3600";
        std::string body;
        std::string call_id;   // empty: the SUBSCRIBE's
        std::string from_tag = "n1";
        std::string to;        // empty: the SUBSCRIBE's From
    };
    std::string notify(const std::string& subscribe, const notify_parts& p) {
        const bool lamp = sip_header(subscribe, "Event") == "dialog";
        const std::string type = p.body.empty() ? "" : lamp ? "application/dialog-info+xml"
                                                            : "application/simple-message-summary";
        const std::string n = std::to_string(++notifies);
        return "NOTIFY sip:alice@10.0.0.2;line=line0000 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-e" + n + "\r\nFrom: " + sip_header(subscribe, "To") + ";tag=" + p.from_tag +
               "\r\nTo: " + (p.to.empty() ? sip_header(subscribe, "From") : p.to) + "\r\nCall-ID: " +
               (p.call_id.empty() ? sip_header(subscribe, "Call-ID") : p.call_id) + "\r\nCSeq: " + n + " NOTIFY\r\nEvent: " + sip_header(subscribe, "Event") +
               "\r\nSubscription-State: " + p.state + "\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
               "Content-Length: " + std::to_string(p.body.size()) + "\r\n\r\n" + p.body;
    }
    void deliver_notify(const std::string& subscribe, const notify_parts& p) {
        deliver(notify(subscribe, p));
        std::string answer;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 8, "SIP/2.0 ") == 0 && sip_header(d.text, "CSeq") == std::to_string(notifies) + " NOTIFY")
                answer = first_line(d.text);
        EXPECT_EQ(answer.substr(0, 12), "SIP/2.0 200 ") << "every NOTIFY is answered";
    }
    int notifies = 0;

    // Moves the clock on by `seconds` in steps of one; the seconds after
    // which the first SUBSCRIBE went, -1 when none did.
    int seconds_to_subscribe(int seconds) {
        for (int s = 0; s <= seconds; s++) {
            if (s > 0) advance(1000);
            if (!subscribes_seen().empty()) return s;
        }
        return -1;
    }
    // The SUBSCRIBEs sent since the last look, kept for next_subscribe.
    std::vector<std::string> subscribes_seen() {
        const std::vector<std::string> sent = subscribes();
        kept.insert(kept.end(), sent.begin(), sent.end());
        return sent;
    }
    std::vector<std::string> kept;

    static void expect_new_dialog(const std::string& next, const std::string& ended) {
        EXPECT_EQ(sip_header(next, "To").find("tag="), std::string::npos) << "a new dialog has no To tag";
        EXPECT_NE(sip_header(next, "Call-ID"), sip_header(ended, "Call-ID"));
        EXPECT_NE(tag_of(sip_header(next, "From")), tag_of(sip_header(ended, "From")));
        EXPECT_EQ(sip_header(next, "CSeq"), "1 SUBSCRIBE");
        EXPECT_EQ(sip_header(next, "Expires"), "3600");
        EXPECT_EQ(first_line(next), first_line(ended));
    }
};

const std::string waiting = "Messages-Waiting: yes\r\nVoice-Message: 2/0\r\n";

std::string dialog_info(int version, const char* state) {
    return "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" + std::to_string(version) +
           "\" state=\"full\" entity=\"sip:bob@192.0.2.8\"><dialog id=\"a\" direction=\"recipient\"><state>" + state +
           "</state></dialog></dialog-info>";
}

}  // namespace

// A NOTIFY that ends the dialog, by the reason it gives: the seconds until
// the new dialog's SUBSCRIBE. Deactivated, timeout, no reason and a reason
// the phone does not know subscribe at once, or after a retry-after they
// carry; probation and giveup wait their retry-after, the 300 s retry
// without one; rejected, noresource and invariant wait the retry whatever
// they carry. A retry-after is bounded by the retry. Message waiting and a
// busy lamp alike.
TEST_F(EndedSubscriptions, ANotifyThatEndsTheDialogIsFollowedByANewDialogWhenItsReasonSays) {
    const struct {
        const char* state;
        int after;  // seconds until the new dialog
    } rows[] = {
        {"terminated;reason=deactivated", 0},
        {"terminated;reason=timeout", 0},
        {"terminated", 0},
        {"terminated;reason=moved-elsewhere", 0},
        {"Terminated ; reason = Deactivated", 0},
        {"terminated;reason=deactivated;retry-after=20", 20},
        {"terminated;retry-after=7", 7},
        {"terminated;reason=probation;retry-after=30", 30},
        {"terminated;reason=probation", 300},
        {"terminated;reason=giveup;retry-after=60", 60},
        {"terminated;reason=giveup;retry-after=100000", 300},
        {"terminated;reason=probation;retry-after=99999999999999999999", 300},
        {"terminated;reason=probation;retry-after=-5", 300},
        {"terminated;reason=rejected", 300},
        {"terminated;reason=rejected;retry-after=5", 300},
        {"terminated;reason=noresource", 300},
        {"terminated;reason=invariant", 300},
    };
    for (const bool lamp : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(lamp ? "busy lamp, " : "message waiting, ") + row.state);
            const std::string first = granted(lamp);
            notify_parts ended;
            ended.state = row.state;
            deliver_notify(first, ended);
            EXPECT_EQ(seconds_to_subscribe(row.after), row.after);
            ASSERT_FALSE(kept.empty());
            expect_new_dialog(kept.back(), first);
            EXPECT_EQ(agent().subscriptions.begin()->active, 0);
            // The new dialog is taken as any: granted, refreshed in it.
            deliver(answer_to(kept.back(), 200, "n2", "Expires: 3600\r\n"));
            advance(3540 * 1000);
            const std::string refresh = one_subscribe();
            EXPECT_EQ(tag_of(sip_header(refresh, "To")), "n2");
            EXPECT_EQ(sip_header(refresh, "Call-ID"), sip_header(kept.back(), "Call-ID"));
            kept.clear();
            end_by_owner(lamp);
            ASSERT_TRUE(agent().subscriptions.empty());
            advance(600 * 1000);
            ASSERT_TRUE(subscribes().empty()) << "a removed record leaves no timer";
        }
    }
}

// A NOTIFY that says terminated but is not of the dialog ends nothing and
// draws nothing: another Call-ID, another notifier's tag, another tag of
// ours, none; nor a thousand of them. The subscription stays in its dialog
// and is refreshed there at 3540 s; the dialog's own NOTIFY ends it.
TEST_F(EndedSubscriptions, OnlyANotifyOfTheDialogEndsIt) {
    const std::string first = granted();
    deliver_notify(first, [] {
        notify_parts p;
        p.body = waiting;
        return p;
    }());
    const struct {
        const char* name;
        std::string call_id, from_tag, to;
    } rows[] = {
        {"another Call-ID", "other-call", "n1", ""},
        {"another notifier's tag", "", "x9", ""},
        {"another tag of ours", "", "n1", "<sip:alice@10.0.0.2>;tag=forged"},
        {"no tag of ours", "", "n1", "<sip:alice@10.0.0.2>"},
    };
    events.clear();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        notify_parts p;
        p.state = "terminated;reason=deactivated";
        p.call_id = row.call_id;
        p.from_tag = row.from_tag;
        p.to = row.to;
        deliver_notify(first, p);
        EXPECT_TRUE(subscribes().empty());
    }
    for (int n = 0; n < 1000; n++) {
        notify_parts p;
        p.state = "terminated;reason=deactivated";
        p.call_id = "forged-" + std::to_string(n);
        p.from_tag = "f" + std::to_string(n);
        deliver(notify(first, p));
    }
    EXPECT_TRUE(subscribes().empty());
    for (const event& e : events_of("MWI"))
        EXPECT_EQ(e.a2.find("Messages-Waiting: no"), std::string::npos) << "the waiting messages stand";
    ASSERT_EQ(agent().subscriptions.size(), 1);
    EXPECT_EQ(agent().subscriptions.begin()->active, 1);
    advance(3539 * 1000);
    EXPECT_TRUE(subscribes().empty());
    advance(1000);
    const std::string refresh = one_subscribe();
    EXPECT_EQ(sip_header(refresh, "Call-ID"), sip_header(first, "Call-ID"));
    EXPECT_EQ(tag_of(sip_header(refresh, "To")), "n1");
    deliver(answer_to(refresh, 200, "n1", "Expires: 3600\r\n"));
    notify_parts ended;
    ended.state = "terminated;reason=deactivated";
    deliver_notify(first, ended);
    const std::string next = one_subscribe();
    ASSERT_FALSE(next.empty());
    expect_new_dialog(next, first);
}

// Ended again and again, a subscription takes a new dialog at most once in
// 15 s: a notifier that ends each new dialog as it grants it (or a party
// that learnt each new dialog) draws one SUBSCRIBE in 15 s, not a storm.
// The NOTIFY of an ended dialog, repeated, draws nothing.
TEST_F(EndedSubscriptions, NewDialogsComeAtMostOnceInFifteenSeconds) {
    std::string current = granted();
    notify_parts ended;
    ended.state = "terminated;reason=deactivated";
    deliver_notify(current, ended);
    std::string next = one_subscribe();
    ASSERT_FALSE(next.empty());
    deliver_notify(current, ended);
    EXPECT_TRUE(subscribes().empty()) << "the ended dialog is gone";
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        expect_new_dialog(next, current);
        current = next;
        deliver(answer_to(current, 200, "n1", "Expires: 3600\r\n"));
        advance(2000);
        deliver_notify(current, ended);
        EXPECT_EQ(seconds_to_subscribe(20), 13) << "15 s after the former new dialog";
        ASSERT_FALSE(kept.empty());
        next = kept.back();
        kept.clear();
    }
}

// A NOTIFY that ends the dialog may come before the 2xx that brings the
// notifier's tag: the subscription is taken up at once all the same, and
// the late 2xx of the ended dialog changes nothing.
TEST_F(EndedSubscriptions, AnEndThatOvertakesTheGrantIsTaken) {
    command("MWI_SUBSCRIBE", "0", "mwi0", "sip:vm@192.0.2.8");
    const std::string first = one_subscribe();
    notify_parts ended;
    ended.state = "terminated;reason=timeout";
    deliver_notify(first, ended);
    const std::string next = one_subscribe();
    ASSERT_FALSE(next.empty());
    expect_new_dialog(next, first);
    deliver(answer_to(first, 200, "n1", "Expires: 3600\r\n"));
    EXPECT_EQ(agent().subscriptions.begin()->active, 0) << "the new dialog waits for its own answer";
    EXPECT_EQ(agent().subscriptions.begin()->call_id, to_str(sip_header(next, "Call-ID")));
}

// What the ended dialog showed is forgotten: the busy lamp goes idle and
// the messages its NOTIFYs reported are waiting no more, until the new
// dialog's first NOTIFY says again. A dialog ended by the phone's own
// renewal of a short grant leaves them as they were.
TEST_F(EndedSubscriptions, WhatTheEndedDialogShowedGoesWithIt) {
    const std::string lamp = granted(true);
    notify_parts talking;
    talking.body = dialog_info(1, "confirmed");
    events.clear();
    deliver_notify(lamp, talking);
    ASSERT_EQ(events_of("DIALOG").size(), 1u);
    EXPECT_EQ(events_of("DIALOG")[0].a2, "talking");

    const std::string mailbox = granted();
    notify_parts messages;
    messages.body = "Messages-Waiting: yes\r\nMessage-Account: sip:201@192.0.2.8\r\nVoice-Message: 2/0\r\n";
    deliver_notify(mailbox, messages);
    ASSERT_EQ(events_of("MWI").size(), 1u);

    events.clear();
    notify_parts ended;
    ended.state = "terminated;reason=deactivated";
    deliver_notify(lamp, ended);
    ASSERT_EQ(events_of("DIALOG").size(), 1u);
    EXPECT_EQ(events_of("DIALOG")[0].a1, "blf1");
    EXPECT_EQ(events_of("DIALOG")[0].a2, "idle") << "the busy lamp of an ended dialog goes off";
    EXPECT_TRUE(events_of("MWI").empty()) << "the mailbox's dialog stands";
    EXPECT_TRUE(agent().dialog_states.empty());
    const std::string lamp_again = one_subscribe();
    deliver(answer_to(lamp_again, 200, "n3", "Expires: 3600\r\n"));
    events.clear();
    notify_parts talking_again;
    talking_again.body = dialog_info(0, "confirmed");
    talking_again.from_tag = "n3";
    deliver_notify(lamp_again, talking_again);
    ASSERT_EQ(events_of("DIALOG").size(), 1u);
    EXPECT_EQ(events_of("DIALOG")[0].a2, "talking") << "the new dialog's first NOTIFY lights it again";

    events.clear();
    ended.state = "terminated;reason=noresource";
    deliver_notify(mailbox, ended);
    // The NOTIFY's own summary (none here) comes first; the last word is
    // that the account's messages are waiting no more.
    const std::vector<event> mwi = events_of("MWI");
    ASSERT_FALSE(mwi.empty());
    EXPECT_EQ(mwi.back().subject, "0");
    EXPECT_NE(mwi.back().a2.find("Messages-Waiting: no"), std::string::npos) << mwi.back().a2;
    EXPECT_NE(mwi.back().a2.find("Message-Account: sip:201@192.0.2.8"), std::string::npos) << mwi.back().a2;
    EXPECT_TRUE(events_of("DIALOG").empty());
    command("MWI_SUBSCRIBE", "0", "mwi0", "");
    subscribes();

    // A refresh granted 10 s, renewed as a new dialog 15 s later: the lamp
    // stands until the new dialog's NOTIFY.
    events.clear();
    advance(3540 * 1000);
    const std::string refresh = one_subscribe();
    deliver(answer_to(refresh, 200, "n3", "Expires: 10\r\n"));
    advance(15 * 1000);
    const std::string renewed = one_subscribe();
    expect_new_dialog(renewed, lamp_again);
    EXPECT_TRUE(events_of("DIALOG").empty()) << "the phone's own renewal leaves the lamp as it was";
}

// The provisioning package fetches its settings on the first grant of a
// subscription only: not on refreshes, nor on the new dialogs the phone
// starts for a grant shorter than its refresh; again on the grant of a
// subscription its notifier ended.
TEST_F(EndedSubscriptions, TheProvisioningFetchFollowsTheFirstGrantOnly) {
    command("CONFIG_SUBSCRIBE", "<sip:cfg@192.0.2.8>");
    std::string sent = one_subscribe();
    deliver(answer_to(sent, 200, "c1", "Expires: 3600\r\n"));
    EXPECT_EQ(events_of("CONFIG_REDIRECT").size(), 1u) << "the first grant";
    advance(3540 * 1000);
    sent = one_subscribe();
    ASSERT_EQ(tag_of(sip_header(sent, "To")), "c1");
    deliver(answer_to(sent, 200, "c1", "Expires: 10\r\n"));
    for (int n = 0; n < 8; n++) {
        advance(15 * 1000);
        sent = one_subscribe();
        ASSERT_EQ(sip_header(sent, "To").find("tag="), std::string::npos) << "a short grant renewed anew";
        deliver(answer_to(sent, 200, "c" + std::to_string(n + 2), "Expires: 10\r\n"));
    }
    EXPECT_EQ(events_of("CONFIG_REDIRECT").size(), 1u) << "no fetch for a refresh";
    notify_parts ended;
    ended.state = "terminated;reason=deactivated";
    ended.from_tag = "c9";
    deliver_notify(sent, ended);
    sent = one_subscribe();
    ASSERT_FALSE(sent.empty());
    deliver(answer_to(sent, 200, "d1", "Expires: 3600\r\n"));
    EXPECT_EQ(events_of("CONFIG_REDIRECT").size(), 2u) << "the grant of a subscription taken up again";
}

// A line granted again after its REGISTER failed (the server may have
// restarted without its state) takes its subscriptions up again: each is
// ended in its dialog and subscribed as a new one. A routine refresh does
// not. A registrar that fails and grants again and again draws a new
// dialog of each subscription at most once in 15 s.
TEST_F(EndedSubscriptions, AGrantAfterAFailedRegisterTakesTheLinesSubscriptionsUpAgain) {
    const struct {
        const char* name;
        const char* answer;  // the status line of the failure; null: no answer
        const char* extra;
    } rows[] = {
        {"timed out (408)", "408 Request Timeout", ""},
        {"refused (503)", "503 Service Unavailable", ""},
        {"refused (403)", "403 Forbidden", ""},
        {"granted no time", "200 OK", "Expires: 0\r\n"},
        {"no answer", nullptr, ""},
    };
    const auto answer_register = [&](const std::string& reg, const std::string& status, const std::string& extra) {
        deliver("SIP/2.0 " + status + "\r\nVia: " + sip_header(reg, "Via") + "\r\nFrom: " + sip_header(reg, "From") +
                    "\r\nTo: " + sip_header(reg, "To") + ";tag=reg1\r\nCall-ID: " + sip_header(reg, "Call-ID") +
                    "\r\nCSeq: " + sip_header(reg, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n",
                "10.0.0.2");
    };
    const auto grant = [&] { answer_register(send_register_line(), "200 OK", "Expires: 3600\r\n"); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        grant();
        const std::string mailbox = granted(false, "m1");
        const std::string lamp = granted(true, "b1");
        grant();
        EXPECT_TRUE(subscribes().empty()) << "a routine refresh takes nothing up";

        const std::string failing = send_register_line();
        if (row.answer)
            answer_register(failing, row.answer, row.extra);
        else
            advance(33 * 1000);
        EXPECT_TRUE(subscribes().empty()) << "nothing while the line fails";
        grant();
        std::vector<std::string> sent = subscribes();
        ASSERT_EQ(sent.size(), 4u);
        std::set<std::string> ended, started;
        for (const std::string& s : sent) {
            if (sip_header(s, "Expires") == "0") {
                ended.insert(sip_header(s, "Call-ID"));
                EXPECT_NE(tag_of(sip_header(s, "To")), "") << "the old dialog is ended in it";
            } else {
                EXPECT_EQ(sip_header(s, "To").find("tag="), std::string::npos);
                EXPECT_EQ(sip_header(s, "CSeq"), "1 SUBSCRIBE");
                started.insert(sip_header(s, "Event"));
            }
        }
        EXPECT_EQ(ended, (std::set<std::string>{sip_header(mailbox, "Call-ID"), sip_header(lamp, "Call-ID")}));
        EXPECT_EQ(started, (std::set<std::string>{"message-summary", "dialog"}));

        // Failed and granted again 5 s later: the new dialogs wait for
        // 15 s after the former.
        advance(5000);
        answer_register(send_register_line(), "503 Service Unavailable", "");
        grant();
        EXPECT_TRUE(subscribes().empty());
        advance(9000);
        EXPECT_TRUE(subscribes().empty());
        advance(1000);
        sent = subscribes();
        EXPECT_EQ(sent.size(), 2u) << "the unanswered new dialogs are subscribed anew, nothing ended";
        for (const std::string& s : sent) EXPECT_EQ(sip_header(s, "To").find("tag="), std::string::npos);

        command("MWI_SUBSCRIBE", "0", "mwi0", "");
        command("DIALOG", "UNSUBSCRIBE", "blf1", "", "");
        advance(600 * 1000);
        subscribes();
        drain();
        ASSERT_TRUE(agent().subscriptions.empty());
    }
}
