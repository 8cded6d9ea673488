// Requests outside any call: the answer each gets and the event it raises,
// and the reboot and check-sync requests, which only the line's registrar
// (or a party that answers our challenge) may make.
#include <functional>

#include "events_fixture.h"

using namespace events_test;

namespace {

class NotifyIntake : public events_fixture {
protected:
    void SetUp() override {
        events_fixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(register_line("192.0.2.50").empty());
    }
};

}  // namespace

// Every row sends the same body, so the answer and the event can depend only on the method, the
// headers, the content type and the URI.
TEST_F(NotifyIntake, EachPackageAndBodyTypeGetsItsAnswerAndEvent) {
    const struct {
        const char* name;
        const char* method;
        // Pasted into the request as it stands, so each header has to end in its own CRLF.
        const char* headers;
        // With "" the Content-Type header is left out, though the body is still sent and counted
        // in Content-Length.
        const char* type;
        // Used both as Request-URI and in To, so the row for nobody misses the line in both.
        const char* uri;
        const char* status;
        // "" means that the request may raise no event at all, whatever its status.
        const char* event;
        // The line number for most packages, but for the shared line the appearance-index of its
        // Call-Info, hence "2" there.
        const char* subject;
    } rows[] = {
        {"mwi", "NOTIFY", "Event: message-summary\r\n", "application/simple-message-summary", "sip:alice@10.0.0.2",
         "SIP/2.0 200 Ok", "MWI", "0"},
        {"mwi by type alone", "NOTIFY", "", "application/simple-message-summary", "sip:alice@10.0.0.2",
         "SIP/2.0 200 Ok", "MWI", "0"},
        {"mwi to nobody", "NOTIFY", "Event: message-summary\r\n", "application/simple-message-summary",
         "sip:nobody@10.0.0.2", "SIP/2.0 404 Not Found", "", ""},
        {"text message", "MESSAGE", "", "text/plain;charset=utf-8", "sip:alice@10.0.0.2", "SIP/2.0 200 Ok", "SMS",
         "0"},
        {"text as INFO", "INFO", "", "text/plain", "sip:alice@10.0.0.2", "SIP/2.0 404 Not Found", "", ""},
        {"text before mwi", "NOTIFY", "Event: message-summary\r\n", "text/plain", "sip:alice@10.0.0.2",
         "SIP/2.0 200 Ok", "SMS", "0"},
        {"billing", "MESSAGE", "X-Billing: 1\r\n", "application/text", "sip:alice@10.0.0.2", "SIP/2.0 200 Ok",
         "BILLING", "0"},
        {"desktop", "MESSAGE", "Content-Disposition: desktop;handling=optional\r\n", "application/xml",
         "sip:alice@10.0.0.2", "SIP/2.0 200 Ok", "DESKTOP", "0"},
        {"shared line", "NOTIFY",
         "Event: call-info\r\nCall-Info: <sip:x>;appearance-index=2;appearance-state=active, <sip:y>\r\n", "",
         "sip:alice@10.0.0.2", "SIP/2.0 200 Ok", "SCA", "2"},
        {"configuration package", "NOTIFY", "Event: sip-config\r\n", "application/x-drux-config",
         "sip:alice@10.0.0.2", "SIP/2.0 489 Bad Event", "", ""},
        {"xpidf outside a subscription", "NOTIFY", "Event: presence\r\n", "application/xpidf+xml",
         "sip:alice@10.0.0.2", "SIP/2.0 481 Call Leg/Transaction Does Not Exist", "", ""},
        {"refer left over", "NOTIFY", "Event: refer\r\n", "message/sipfrag", "sip:alice@10.0.0.2",
         "SIP/2.0 200 Ok", "", ""},
        {"charging of no call", "NOTIFY", "AOC: units=3;call-id=none@x\r\n", "", "sip:alice@10.0.0.2",
         "SIP/2.0 200 Ok", "", ""},
    };
    // Branch and Call-ID are built from this number, as in "in0@x" and "in1@x". CSeq is 1 and the
    // body size equal in all rows, so without it rows of one method would look like
    // retransmissions of each other.
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        sip_sent.clear();
        deliver(peer_request_with_body(row.method, "in" + std::to_string(n++) + "@x", row.headers, row.type,
                                       "Messages-Waiting: yes\r\n", row.uri));
        EXPECT_EQ(last_status(), row.status);
        // The answer carries its own headers only, no capabilities.
        for (const char* name : {"Allow", "Allow-Events", "Supported", "Contact"})
            EXPECT_EQ(sip_header(sip_sent.back().text, name), "") << name;
        // The streamed events[0] is evaluated only if the check fails, so an empty list is not
        // indexed. The continue keeps such rows from the indexing below.
        if (row.event[0] == 0) {
            EXPECT_TRUE(events.empty()) << events[0].word;
            continue;
        }
        // ASSERT because the next lines index the list; a miss here ends the whole test, not just
        // the row.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].word, row.event);
        EXPECT_EQ(events[0].subject, row.subject);
    }
}

TEST_F(NotifyIntake, MessageWaitingCarriesTheSenderAndTheBody) {
    // The body comes back byte for byte, CRLFs included, and the sender is the whole From value
    // with its tag.
    const std::string body = "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n";
    deliver(peer_request_with_body("NOTIFY", "mwi@x", "Event: message-summary\r\n",
                                   "application/simple-message-summary", body));
    ASSERT_EQ(events_of("MWI").size(), 1u);
    EXPECT_EQ(events_of("MWI")[0].a1, "<sip:bob@example.test>;tag=b1");
    EXPECT_EQ(events_of("MWI")[0].a2, body);
}

TEST_F(NotifyIntake, RebootAndCheckSyncAreTakenFromTheRegistrarOnly) {
    const std::string check_sync = peer_request("NOTIFY", "cs@x", 1, "Event: check-sync;reboot=true\r\n");
    deliver(check_sync);
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    EXPECT_TRUE(events_of("CHECK_SYNC").empty()) << "a stranger is answered and ignored";
    // Log lines add up over the test, which is why the second ignored reboot further down is
    // expected to bring its count to 2.
    EXPECT_EQ(test_support::log_lines_with("Check-sync request from 192.0.2.8 ignored"), 1);

    deliver(peer_request("NOTIFY", "cs2@x", 1, "Event: check-sync\r\n"), "192.0.2.50");
    EXPECT_EQ(events_of("CHECK_SYNC").size(), 1u);
    set(setting_id::broadsoft_call_control, "on");
    // The same check-sync from the same host now raises REBOOT in place of CHECK_SYNC. Only the
    // setting and the Call-ID differ from the request before.
    deliver(peer_request("NOTIFY", "cs3@x", 1, "Event: check-sync\r\n"), "192.0.2.50");
    EXPECT_EQ(events_of("REBOOT").size(), 1u);

    deliver(peer_request("NOTIFY", "rb@x", 1, "Event: reboot\r\n"));
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    // An obeyed reboot request shows in this timer. The REBOOT event of the check-sync above has
    // not armed it, so it tells the two paths apart.
    EXPECT_FALSE(the_phone->quit_timer.armed());
    EXPECT_EQ(test_support::log_lines_with("Reboot request from 192.0.2.8 ignored"), 1);
    // Nor is a stranger whose Via claims the registrar's address.
    deliver(peer_request("NOTIFY", "rb-claim@x", 1, "Event: reboot\r\n", "", "z9hG4bK-c;received=192.0.2.50"));
    EXPECT_FALSE(the_phone->quit_timer.armed());
    EXPECT_EQ(test_support::log_lines_with("Reboot request from 192.0.2.8 ignored"), 2);
    deliver(peer_request("NOTIFY", "rb2@x", 1, "Event: reboot\r\n"), "192.0.2.50");
    EXPECT_TRUE(the_phone->quit_timer.armed()) << "the registrar's reboot is obeyed";
}

// The host whose 2xx granted the line's registration counts as its
// registrar only while that registration stands under the settings it was
// made with: once the registrar or the outbound proxy is changed, the
// registration is refused, runs out or the line is removed, a check-sync or
// a reboot from that host is ignored. It stands for the whole time granted,
// however short the time the registrar asks the phone to show it
// (display-expires), and a late refusal of an earlier REGISTER does not end
// the grant of the 2xx to the last one.
TEST_F(NotifyIntake, TheRegistrarsTrustLastsAsLongAsItsRegistration) {
    const auto send_register = [&] {
        agent().send_register(0, 3600);
        take();
        std::string reg;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 9, "REGISTER ") == 0) reg = d.text;
        return reg;
    };
    // Declared ahead of the rows because the last one captures it by reference; the loop fills it
    // in before that row's end runs.
    std::string granted;  // the REGISTER of the row's grant
    const struct {
        const char* ending;
        const char* grant;  // the Contact parameters of the 200; "" for Expires 3600
        bool kept;
        // Each lambda has its own type, so std::function is what lets them share a table. An
        // ASSERT inside one leaves only that lambda.
        std::function<void()> end;
    } rows[] = {
        {"the registrar changed in the settings", "", false,
         [&] {
             set_indexed(setting_id::user_host, 1, "10.0.0.9");
             command("REREGISTER");
         }},
        {"the outbound proxy changed in the settings", "", false,
         [&] {
             set_indexed(setting_id::user_outbound, 1, "sip:10.0.0.7");
             command("REREGISTER");
         }},
        {"the registration refused", "", false,
         [&] {
             const std::string reg = send_register();
             ASSERT_FALSE(reg.empty());
             deliver(answer_to(reg, 403, "reg1"), "192.0.2.50");
         }},
        {"the registration ran out unrefreshed", "", false, [&] { advance(3601 * 1000); }},
        {"the line removed", "", false,
         [&] {
             set_indexed(setting_id::user_name, 1, "");
             command("REREGISTER");
         }},
        {"nothing but the display time ran out", ";expires=600;display-expires=20", true,
         [&] { advance(30 * 1000); }},
        {"a refusal of the REGISTER before the last, late", "", true,
         [&] {
             // A newer REGISTER is now open, and the 403 goes to `granted`, which already had its
             // 200. The newer one stays unanswered through the 11 s, so only the earlier grant can
             // keep the registrar accepted.
             ASSERT_FALSE(send_register().empty());
             deliver(answer_to(granted, 403, "reg1"), "192.0.2.50");
             advance(11 * 1000);
         }},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ending);
        // Undoes what the former row left: a changed host or proxy, an empty user name, or a timer
        // armed by an obeyed reboot. Without the clear, the last row would find the timer already
        // armed by the row before it.
        the_phone->quit_timer.clear();
        set_indexed(setting_id::user_name, 1, "alice");
        set_indexed(setting_id::user_host, 1, "10.0.0.2");
        set_indexed(setting_id::user_outbound, 1, "");
        command("REREGISTER");
        granted = register_line("192.0.2.50", row.grant);
        ASSERT_FALSE(granted.empty());
        const std::string number = std::to_string(n++);
        events.clear();
        deliver(peer_request("NOTIFY", "before" + number + "@x", 1, "Event: check-sync\r\n"), "192.0.2.50");
        // Shows that the host was obeyed before `end`, so that silence afterwards can be put down
        // to the ending and not to a registration that never stood.
        ASSERT_EQ(events_of("CHECK_SYNC").size(), 1u) << "the registrar while the registration stands";

        // The times are chosen around the grant: 3601 s is just past the 3600 granted, while 30 s
        // is past the 20 of display-expires but well within the 600 of expires.
        row.end();
        events.clear();
        // Earlier rows have logged the same text, so the count is taken before the request and
        // compared by difference: one more when the host is ignored, none when it is obeyed.
        const int ignored = test_support::log_lines_with("Check-sync request from 192.0.2.50 ignored");
        deliver(peer_request("NOTIFY", "after" + number + "@x", 1, "Event: check-sync\r\n"), "192.0.2.50");
        EXPECT_EQ(events_of("CHECK_SYNC").size(), row.kept ? 1u : 0u);
        EXPECT_EQ(test_support::log_lines_with("Check-sync request from 192.0.2.50 ignored"),
                  ignored + (row.kept ? 0 : 1));
        deliver(peer_request("NOTIFY", "reboot" + number + "@x", 1, "Event: reboot\r\n"), "192.0.2.50");
        EXPECT_EQ(the_phone->quit_timer.armed(), row.kept);
    }
}

// Who sent a request is where it came from: a stranger that writes the
// registrar's address as its sent-by, and ends its Via in an item that would
// hide the received parameter the phone adds, is still the stranger; the
// registrar is itself whatever its Via names.
TEST_F(NotifyIntake, TheSourceNotTheViaDecidesWhetherTheRegistrarAsks) {
    set(setting_id::broadsoft_call_control, "on");  // a check-sync reboots then
    int n = 0;
    for (const char* params : {"", ";;", "; ;", ";x=\"", ";received=192.0.2.50;;"}) {
        SCOPED_TRACE(params);
        for (const char* event : {"check-sync", "reboot"}) {
            const std::string number = std::to_string(n++);
            std::string forged = peer_request("NOTIFY", "forged" + number + "@x", 1,
                                              std::string("Event: ") + event + "\r\n", "",
                                              "z9hG4bK-f" + number + params);
            forged.replace(forged.find("192.0.2.8:5060"), 14, "192.0.2.50:5060");
            sip_sent.clear();
            // The source is a third address, neither the one written in the Via nor the
            // registrar's, so the log and the answer's destination show which address was used.
            deliver(forged, "198.51.100.71");
            EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
            EXPECT_EQ(sip_sent.back().remote, "198.51.100.71:5060") << "the answer goes to the source";
        }
    }
    // Both words are checked because with the setting on an obeyed check-sync would appear as
    // REBOOT, not as CHECK_SYNC.
    EXPECT_TRUE(events_of("CHECK_SYNC").empty());
    EXPECT_TRUE(events_of("REBOOT").empty());
    EXPECT_FALSE(the_phone->quit_timer.armed());
    // Five Via endings, each sent once per event, make five ignored requests of either kind.
    EXPECT_EQ(test_support::log_lines_with("Check-sync request from 198.51.100.71 ignored: not the registrar"), 5);
    EXPECT_EQ(test_support::log_lines_with("Reboot request from 198.51.100.71 ignored: not the registrar"), 5);

    std::string from_registrar = peer_request("NOTIFY", "real@x", 1, "Event: check-sync\r\n", "", "z9hG4bK-r;;");
    deliver(from_registrar, "192.0.2.50");
    EXPECT_EQ(events_of("REBOOT").size(), 1u) << "the registrar, whatever its Via names";
}

TEST_F(NotifyIntake, WithTheChallengeSettingsOnCheckSyncAndRebootMustAnswerOurChallenge) {
    set(setting_id::challenge_checksync, "on");
    set(setting_id::challenge_reboot, "on");
    // The challenge is answered with this password, so it has to match the one passed to
    // authorization below.
    set_indexed(setting_id::user_pass, 1, "secret");
    for (const char* event : {"check-sync", "reboot"}) {
        SCOPED_TRACE(event);
        sip_sent.clear();
        deliver(peer_request("NOTIFY", std::string(event) + "@x", 1, std::string("Event: ") + event + "\r\n"),
                "192.0.2.50");
        EXPECT_EQ(last_status(), "SIP/2.0 401 Unauthorized") << "even from the registrar";
        const std::string challenge = sip_header(sip_sent.back().text, "WWW-Authenticate");
        EXPECT_NE(challenge.find("realm=\"registrar.test\""), std::string::npos) << challenge;
        // No source is given, so this comes from the stranger. The credentials are computed from
        // the nonce and realm of the challenge just received, and the new Call-ID makes it a
        // request of its own.
        deliver(peer_request("NOTIFY", std::string(event) + "2@x", 1,
                             std::string("Event: ") + event + "\r\n" + authorization(challenge, "NOTIFY", "secret")));
        EXPECT_EQ(last_status(), "SIP/2.0 200 Ok") << "a stranger with the credentials passes";
    }
    // Exactly one, so the challenged first request raised nothing and only the answered one
    // counted. The reboot shows in the timer instead.
    EXPECT_EQ(events_of("CHECK_SYNC").size(), 1u);
    EXPECT_TRUE(the_phone->quit_timer.armed());
}
