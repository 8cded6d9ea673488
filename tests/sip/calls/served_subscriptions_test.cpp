// Subscriptions that peers hold on the phone: the dialog package with its
// full first document and one document per state change, the watchers'
// bounds and expiry, the challenge, the route of the NOTIFYs, and the
// www-control package.
#include "events_fixture.h"
#include "foundation/xml_element.h"
#include "sip/calls/event_xml.h"

using namespace events_test;

namespace {

// The helpers play a watcher that sends raw SUBSCRIBEs, and put calls straight into the agent's
// list, so that a test can change dialog states without setting up real calls.
class Served : public events_fixture {
protected:
    // A SUBSCRIBE of the watcher at 192.0.2.9:5062 to alice's dialog state.
    std::string subscribe_request(const std::string& call_id, const std::string& extra = "Expires: 3600\r\n",
                                  const std::string& event = "dialog", int cseq = 1) {
        // The branch is built from Call-ID and CSeq, so a refresh with CSeq 2 is a new transaction
        // and not a retransmission. The From tag is fixed, which leaves the Call-ID to tell
        // watchers apart. The extra text stands between two headers and must end with its own line
        // break.
        return "SUBSCRIBE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5062;branch=z9hG4bK-s" + call_id +
               std::to_string(cseq) + "\r\nFrom: <sip:w@192.0.2.9>;tag=w1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: " +
               call_id + "\r\nCSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\nContact: <sip:192.0.2.9:5062>\r\nEvent: " +
               event + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }
    // Answers, or requests of a method each once (without retransmissions).
    std::vector<std::string> sent_with(const std::string& start) {
        // Answers have no method, so they are picked from all drained messages by their prefix.
        // Whatever else was waiting, such as the NOTIFY sent after a 200, is thrown away with that
        // drain.
        if (start != "SIP/2.0") return requests(start);
        std::vector<std::string> out;
        for (const std::string& t : drain())
            if (t.compare(0, start.size(), start) == 0) out.push_back(t);
        return out;
    }
    // Returns the entry held in the agent's list and not the local object, so a state change made
    // through the reference acts on the call that the documents describe.
    sip_connection& call_on(int line, const char* name, const char* call_id, int outgoing = 1) {
        sip_connection fresh;
        fresh.name = name;
        fresh.line = line;
        fresh.call_id = call_id;
        fresh.outgoing = outgoing;
        fresh.local_address = sip_address(str("<sip:alice@10.0.0.2>;tag=a1"));
        // The display name holds characters that are markup in XML, so a document that failed to
        // escape them could not be read back.
        fresh.remote_address = sip_address(str("\"Bob & <Co>\" <sip:bob@example.test>;tag=b1"));
        fresh.remote_target = sip_address(str("<sip:bob@192.0.2.8>"));
        return *agent().connections.push_front(fresh);
    }
    // Reads the version from the root element of the NOTIFY's body, which must be a whole
    // document.
    static std::string version(const std::string& notify) {
        const xml_element root(to_str(body_of(notify)), true);
        return to_std(root.get_attribute(str("version")));
    }
};

}  // namespace

TEST_F(Served, ADialogWatcherGetsAFullDocumentThenOnePerStateChange) {
    deliver(subscribe_request("w@x"), "192.0.2.9", 5062);
    std::vector<std::string> sent = drain();
    // The order matters: the 200 comes first, then the NOTIFY with the first document.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(first_line(sent[0]), "SIP/2.0 200 OK");
    EXPECT_EQ(sip_header(sent[0], "Contact"), "<sip:192.0.2.9:5062>;expires=3600");
    EXPECT_FALSE(tag_of(sip_header(sent[0], "To")).empty());
    const std::string& first = sent[1];
    EXPECT_EQ(first_line(first), "NOTIFY sip:192.0.2.9:5062 SIP/2.0");
    EXPECT_EQ(sip_header(first, "CSeq"), "1 NOTIFY");
    EXPECT_EQ(sip_header(first, "Event"), "dialog");
    EXPECT_EQ(sip_header(first, "Content-Type"), "application/dialog-info+xml");
    // The tag that the phone put in the To of its answer becomes its own From tag in the NOTIFY,
    // which keeps both in one dialog.
    EXPECT_EQ(tag_of(sip_header(first, "From")), tag_of(sip_header(sent[0], "To")));
    // With no call on the line the document is still sent, as a full state with version 0 and no
    // dialog element.
    EXPECT_EQ(body_of(first),
              "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" "
              "state=\"full\" entity=\"sip:alice@10.0.0.2\"></dialog-info>\n");

    // The refresh must use up neither a version nor a CSeq: the next NOTIFY, for the first state
    // change, is expected with version 1 and CSeq 2.
    deliver(subscribe_request("w@x", "Expires: 3600\r\n", "dialog", 2), "192.0.2.9", 5062);
    EXPECT_TRUE(sent_with("NOTIFY").empty()) << "a refresh sends no document";

    sip_connection& call = call_on(0, "c1", "call-1@x");
    const char* const states[] = {"proceeding", "early", "confirmed", "terminated"};
    // Adding step to dialog_proceeding needs the enumerators to follow each other in the order of
    // the states array. At step 2 the state is "confirmed", the version 3 and the CSeq 4, since
    // the first document already took version 0 and CSeq 1.
    for (int step = 0; step < 4; step++) {
        agent().dialog_state_change(call, dialog_proceeding + step);
        const std::vector<std::string> notifies = sent_with("NOTIFY");
        ASSERT_EQ(notifies.size(), 1u);
        EXPECT_EQ(version(notifies[0]), std::to_string(step + 1));
        EXPECT_EQ(sip_header(notifies[0], "CSeq"), std::to_string(step + 2) + " NOTIFY");
        const xml_element root(to_str(body_of(notifies[0])), true);
        EXPECT_EQ(to_std(root.get_attribute(str("state"))), "full") << "the only call";
        // Each lookup yields the text of an element, which is parsed again to go one level deeper:
        // dialog, then remote, then identity. The whole document is parsed with true, the
        // extracted pieces with false.
        str dialog;
        root.get_elements(str("dialog"), dialog);
        const xml_element element(dialog, false);
        EXPECT_EQ(to_std(element.get_attribute(str("call-id"))), "call-1@x");
        str remote;
        element.get_elements(str("remote"), remote);
        str identity;
        xml_element(remote, false).get_elements(str("identity"), identity);
        EXPECT_EQ(to_std(xml_element(identity, false).get_attribute(str("display"))), "Bob & <Co>")
            << "escaped and read back";
        str state;
        element.get_values(str("state"), state);
        EXPECT_EQ(to_std(state), states[step]);
    }
    // The loop left the call in this state already, so repeating it must not produce a fifth
    // change.
    agent().dialog_state_change(call, dialog_terminated);
    EXPECT_TRUE(sent_with("NOTIFY").empty()) << "an unchanged state sends nothing";
}

TEST_F(Served, AWatcherHearsOnlyOfTheCallsOfItsLine) {
    set_indexed(setting_id::user_name, 2, "carol");
    set_indexed(setting_id::user_host, 2, "10.0.0.2");
    call_on(0, "c0", "zero@x");
    call_on(1, "c1", "one@x");
    deliver(subscribe_request("w@x"), "192.0.2.9", 5062);
    const std::vector<std::string> notifies = sent_with("NOTIFY");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_NE(body_of(notifies[0]).find("zero@x"), std::string::npos);
    EXPECT_EQ(body_of(notifies[0]).find("one@x"), std::string::npos);
    agent().dialog_state_change(*agent().find_connection(str("c1")), dialog_early);
    EXPECT_TRUE(sent_with("NOTIFY").empty());
    agent().dialog_state_change(*agent().find_connection(str("c0")), dialog_early);
    std::vector<std::string> notifies_after = sent_with("NOTIFY");
    ASSERT_EQ(notifies_after.size(), 1u);
    EXPECT_NE(body_of(notifies_after[0]).find("state=\"full\""), std::string::npos) << "the only call of line 0";
    call_on(0, "c2", "two@x");
    agent().dialog_state_change(*agent().find_connection(str("c2")), dialog_early);
    notifies_after = sent_with("NOTIFY");
    ASSERT_EQ(notifies_after.size(), 1u);
    EXPECT_NE(body_of(notifies_after[0]).find("state=\"partial\""), std::string::npos) << "two calls on line 0";
}

TEST_F(Served, OffhookAnnouncesTheNumberBeingDialledAndOnhookEndsIt) {
    deliver(subscribe_request("w@x"), "192.0.2.9", 5062);
    // Discards the 200 and the first document, so that the counts below cover only what the
    // commands cause.
    drain();
    // The number serves as the dialog id, so its markup characters must come out escaped. No call
    // is needed for this, as the empty connection list at the end shows.
    command("OFFHOOK", "7<&");
    std::vector<std::string> notifies = sent_with("NOTIFY");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_NE(body_of(notifies[0]).find("<dialog id=\"7&lt;&amp;\"><state>trying</state></dialog>"),
              std::string::npos)
        << body_of(notifies[0]);
    // The same number again is no change of state and must not be announced twice.
    command("OFFHOOK", "7<&");
    EXPECT_TRUE(sent_with("NOTIFY").empty());
    command("ONHOOK", "7<&");
    notifies = sent_with("NOTIFY");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_NE(body_of(notifies[0]).find("<state>terminated</state>"), std::string::npos);
    EXPECT_TRUE(agent().connections.empty());
}

TEST_F(Served, AnswersToSubscribeRequests) {
    // The granted time is read from the Contact of the answer, which a refusal leaves out. An
    // Expires beyond 86400 is cut to that value. The date in the last row is turned into seconds
    // from the fixture's clock, so 3600 holds only while that clock stands one hour before it.
    const struct {
        const char* name;
        std::string request;
        const char* status;
        const char* contact;
    } rows[] = {
        {"other package", subscribe_request("p@x", "Expires: 60\r\n", "presence"), "SIP/2.0 489 Bad Event", ""},
        {"no such line", [&] {
             std::string r = subscribe_request("n@x");
             // Searching with the trailing " SIP" hits the request line and not the To header, and
             // 18 is the length of the URI alone. To still names alice, so the 404 shows that the
             // request line selects the line.
             r.replace(r.find("sip:alice@10.0.0.2 SIP"), 18, "sip:nobody@10.0.0.2");
             return r;
         }(), "SIP/2.0 404 Not Found", ""},
        {"expiry cut to a day", subscribe_request("e@x", "Expires: 999999999\r\n"), "SIP/2.0 200 OK",
         "<sip:192.0.2.9:5062>;expires=86400"},
        {"contact parameter first", [&] {
             std::string r = subscribe_request("c@x");
             // The 20 characters are the Contact value with its angle brackets. The helper's
             // Expires header still says 3600, so an answer of 120 proves that the contact
             // parameter wins.
             r.replace(r.find("<sip:192.0.2.9:5062>"), 20, "<sip:192.0.2.9:5062>;expires=120");
             return r;
         }(), "SIP/2.0 200 OK", "<sip:192.0.2.9:5062>;expires=120"},
        {"date one hour ahead", subscribe_request("d@x", "Expires: Tue, 14 Nov 2023 23:13:20 GMT\r\n"),
         "SIP/2.0 200 OK", "<sip:192.0.2.9:5062>;expires=3600"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        deliver(row.request, "192.0.2.9", 5062);
        // This drain also removes the NOTIFY that follows a 200, so nothing is carried into the
        // next row. Each row has its own Call-ID and is therefore a new watcher.
        const std::vector<std::string> answers = sent_with("SIP/2.0");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(first_line(answers[0]), row.status);
        EXPECT_EQ(sip_header(answers[0], "Contact"), row.contact);
        for (const char* name : {"Allow", "Allow-Events", "Supported"})
            EXPECT_EQ(sip_header(answers[0], name), "") << name;
    }
}

TEST_F(Served, WatchersAreBoundedAndExpire) {
    // Fills the list to its limit with distinct Call-IDs, all taken at the same moment and for
    // 3600 s.
    for (int i = 0; i < max_dialog_watchers; i++) deliver(subscribe_request("w" + std::to_string(i) + "@x"), "192.0.2.9", 5062);
    drain();
    deliver(subscribe_request("over@x"), "192.0.2.9", 5062);
    EXPECT_EQ(last_status(), "SIP/2.0 503 Service Unavailable");
    // Times are in milliseconds. Refreshing w0 after 1800 s moves its end to 1800 + 3600 + 30 =
    // 5430 s, while the others still end at 3630 s.
    advance(1800 * 1000);
    deliver(subscribe_request("w0@x", "Expires: 3600\r\n", "dialog", 2), "192.0.2.9", 5062);
    EXPECT_EQ(last_status(), "SIP/2.0 200 OK") << "a known watcher refreshes";
    // The refresh renewed an entry in place, and the refused SUBSCRIBE left none behind.
    EXPECT_EQ(agent().dialog_subscriptions.size(), max_dialog_watchers);
    // 1800 + 1829 makes 3629 s, one second before the others go: a watcher is kept for 30 s beyond
    // its granted time. The next second removes all but w0.
    advance(1829 * 1000);
    EXPECT_EQ(agent().dialog_subscriptions.size(), max_dialog_watchers) << "3630 s after the SUBSCRIBE";
    advance(1000);
    EXPECT_EQ(agent().dialog_subscriptions.size(), 1) << "the refreshed one stays";
    // The second entry is w0, which is still running. The new one is there after 29 s and gone
    // after 30, so the extra 30 s apply to a granted time of 0 as well.
    deliver(subscribe_request("zero@x", "Expires: 0\r\n"), "192.0.2.9", 5062);
    advance(29 * 1000);
    EXPECT_EQ(agent().dialog_subscriptions.size(), 2);
    advance(1000);
    EXPECT_EQ(agent().dialog_subscriptions.size(), 1) << "Expires 0 leaves the watcher 30 s";
}

// The watchers hold a bounded number of bytes together: new ones with
// SUBSCRIBEs as large as TCP allows are taken until that bound, then refused
// 503 while a usual one is still taken; known watchers refresh, and once
// they expired large ones are taken again. (The www-control list's count
// binds before the bytes: 16 such SUBSCRIBEs stay below them.)
TEST_F(Served, WatchersHoldABoundedNumberOfBytes) {
    // The padding header is 60009 bytes long. The divisor below is slightly larger and the
    // division rounds down, so fit is the number of such SUBSCRIBEs that must be accepted before
    // one is refused.
    const std::string pad = "X-Pad: " + std::string(60000, 'x') + "\r\n";
    const int fit = static_cast<int>(max_watcher_bytes / 60100);
    // If the limit on the count were reached first, the 503 below would say nothing about the
    // limit on bytes.
    ASSERT_LT(fit, max_dialog_watchers);
    // The status line of the last answer sent.
    const auto answer = [this] {
        // Each call drains what was sent since the last one, so the result belongs to the latest
        // delivery. Without any answer it is an empty string, which fails the comparison and
        // avoids back() on an empty vector.
        const std::vector<std::string> answers = sent_with("SIP/2.0");
        return answers.empty() ? std::string() : first_line(answers.back());
    };
    for (const char* event : {"dialog"}) {
        SCOPED_TRACE(event);
        for (int i = 0; i < fit; i++) {
            deliver(subscribe_request(std::string(event) + std::to_string(i) + "@x", "Expires: 60\r\n" + pad, event),
                    "192.0.2.9", 5062);
            EXPECT_EQ(answer(), "SIP/2.0 200 OK") << i;
        }
        deliver(subscribe_request(std::string(event) + "-over@x", "Expires: 60\r\n" + pad, event), "192.0.2.9", 5062);
        EXPECT_EQ(answer(), "SIP/2.0 503 Service Unavailable");
        // Without the padding the request still fits into what the large ones left over, so the
        // refusal depends on size and not on a list that is closed.
        deliver(subscribe_request(std::string(event) + "-usual@x", "Expires: 60\r\n", event), "192.0.2.9", 5062);
        EXPECT_EQ(answer(), "SIP/2.0 200 OK");
        // Same Call-ID and padding as the first watcher, with CSeq 2. A new watcher of this size
        // was just refused, so the refresh must not be counted as an additional one, and the total
        // must stay within the limit afterwards.
        deliver(subscribe_request(std::string(event) + "0@x", "Expires: 60\r\n" + pad, event, 2), "192.0.2.9", 5062);
        EXPECT_EQ(answer(), "SIP/2.0 200 OK") << "a known watcher refreshes";
        EXPECT_LE(agent().watchers_held().bytes(), max_watcher_bytes);
        // The granted 60 s and the 30 s kept beyond them are over after 91 s, so no record may
        // remain and the bytes must be free again for another large SUBSCRIBE.
        advance(91 * 1000);
        EXPECT_EQ(agent().watchers_held().records(), 0u);
        deliver(subscribe_request(std::string(event) + "-later@x", "Expires: 60\r\n" + pad, event), "192.0.2.9", 5062);
        EXPECT_EQ(answer(), "SIP/2.0 200 OK");
        advance(91 * 1000);
        drain();
    }
}

TEST_F(Served, WithChallengeDialogOnTheSubscriberMustAnswerTheChallenge) {
    set(setting_id::challenge_dialog, "on");
    set_indexed(setting_id::user_pass, 1, "secret");
    deliver(subscribe_request("w@x"), "192.0.2.9", 5062);
    std::vector<std::string> sent = drain();
    ASSERT_EQ(sent.size(), 1u) << "no document before the challenge is answered";
    EXPECT_EQ(first_line(sent[0]), "SIP/2.0 401 Unauthorized");
    // The realm is the host of the line that was asked for.
    EXPECT_NE(sip_header(sent[0], "WWW-Authenticate").find("Digest realm=\"10.0.0.2\""), std::string::npos);
    // A subscriber that has not answered the challenge must not take up a place in the list.
    EXPECT_TRUE(agent().dialog_subscriptions.empty());
}

TEST_F(Served, NotifiesFollowTheRecordRouteOfTheSubscribe) {
    // If the first hop carries lr, the request line keeps the watcher's contact and the hop goes
    // into Route. Without lr the hop itself becomes the request URI, and Route names the second
    // hop. The hops are used in the order of the Record-Route header.
    const struct {
        const char* record_route;
        const char* request_line;
        const char* routes;
    } rows[] = {
        {"Record-Route: <sip:192.0.2.31;lr>, <sip:192.0.2.32;lr>\r\n", "NOTIFY sip:192.0.2.9:5062 SIP/2.0",
         "<sip:192.0.2.31;lr>"},
        {"Record-Route: <sip:192.0.2.31>, <sip:192.0.2.32;lr>\r\n", "NOTIFY sip:192.0.2.31 SIP/2.0",
         "<sip:192.0.2.32;lr>"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.record_route);
        // Counting n up gives each row its own Call-ID; a repeated one would be a refresh, which
        // sends no NOTIFY.
        deliver(subscribe_request("r" + std::to_string(n++) + "@x", std::string("Expires: 60\r\n") + row.record_route),
                "192.0.2.9", 5062);
        const std::vector<std::string> notifies = sent_with("NOTIFY");
        ASSERT_EQ(notifies.size(), 1u);
        EXPECT_EQ(first_line(notifies[0]), row.request_line);
        EXPECT_EQ(sip_header(notifies[0], "Route"), row.routes);
    }
}

TEST_F(Served, TheUrlCommandReachesEveryWwwControlWatcherUntilItExpires) {
    deliver(subscribe_request("www@x", "Expires: 600\r\n", "www-control"), "192.0.2.9", 5062);
    EXPECT_EQ(last_status(), "SIP/2.0 200 OK");
    // Clears what the SUBSCRIBE caused, so the one NOTIFY below is the one from the URL command.
    drain();
    command("URL", "http://192.0.2.9/page");
    std::vector<std::string> notifies = sent_with("NOTIFY");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(sip_header(notifies[0], "Event"), "www-control");
    EXPECT_EQ(sip_header(notifies[0], "Content-Type"), "application/www-control");
    EXPECT_EQ(body_of(notifies[0]), "http://192.0.2.9/page");
    // Exactly at the granted 600 s the watcher gets nothing more, whereas the dialog watchers stay
    // listed for another 30 s.
    advance(600 * 1000);
    command("URL", "http://192.0.2.9/page");
    EXPECT_TRUE(sent_with("NOTIFY").empty());
}

TEST_F(Served, NumberGuessingAndProxyConfigPublish) {
    command("COMPLETE", "0", "123");
    std::vector<std::string> publishes = sent_with("PUBLISH");
    ASSERT_EQ(publishes.size(), 1u);
    EXPECT_EQ(sip_header(publishes[0], "Event"), "number-guessing");
    EXPECT_EQ(body_of(publishes[0]), "Number: 123\r\nMax-Hits: 3\r\n");
    // Written by hand because the answer needs a body. Via, From, To and Call-ID are copied from
    // the PUBLISH so that the answer matches it, and Content-Length 9 is the length of "1234
    // 1235", which must arrive whole as the subject of the event.
    deliver("SIP/2.0 200 OK\r\nVia: " + sip_header(publishes[0], "Via") + "\r\nFrom: " +
            sip_header(publishes[0], "From") + "\r\nTo: " + sip_header(publishes[0], "To") + ";tag=s\r\nCall-ID: " +
            sip_header(publishes[0], "Call-ID") + "\r\nCSeq: 1 PUBLISH\r\nContent-Type: application/text\r\n"
            "Content-Length: 9\r\n\r\n1234 1235",
            "10.0.0.2");
    ASSERT_EQ(events_of("COMPLETE").size(), 1u);
    EXPECT_EQ(events_of("COMPLETE")[0].subject, "1234 1235");
    command("PROXY-CONFIG", "0");
    publishes = sent_with("PUBLISH");
    ASSERT_EQ(publishes.size(), 1u);
    EXPECT_EQ(sip_header(publishes[0], "Event"), "proxy-config");
    // Only the value of the application server line may reach the event, without the blanks around
    // it; the other line checks that the body is searched by name and not by position.
    const std::string body = "Other: x\r\nX-Drux-Application-Server:  192.0.2.7:8080 \r\n";
    deliver("SIP/2.0 200 OK\r\nVia: " + sip_header(publishes[0], "Via") + "\r\nFrom: " +
            sip_header(publishes[0], "From") + "\r\nTo: " + sip_header(publishes[0], "To") + ";tag=s\r\nCall-ID: " +
            sip_header(publishes[0], "Call-ID") + "\r\nCSeq: 1 PUBLISH\r\nContent-Type: application/text\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            "10.0.0.2");
    ASSERT_EQ(events_of("PROXY-CONFIG").size(), 1u);
    EXPECT_EQ(events_of("PROXY-CONFIG")[0].subject, "192.0.2.7:8080");
    command("PROXY-CONFIG", "7");
    EXPECT_TRUE(sent_with("PUBLISH").empty());
}

// Well-formed UTF-8 of two, three and four bytes passes unchanged, while control characters, CR
// and LF included, become a question mark. Broken sequences are replaced byte by byte: the cut-off
// \xe2\x82 gives two marks, and so does the overlong \xc0\xaf. The third input is split after \x01
// because the b would otherwise be read as another hex digit.
TEST(DocumentText, MarkupEscapedLettersKeptAndWhatXmlCannotCarryReplaced) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"Bob & <Co> \"x\" 'y'", "Bob &amp; &lt;Co&gt; &quot;x&quot; &apos;y&apos;"},
        {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e"},
        {std::string("a\x01" "b\r\n\x7f", 6), "a?b???"},
        {"bad \xff \xc3 \xe2\x82", "bad ? ? ??"},
        {"\xc0\xaf", "??"},
    };
    for (const auto& row : rows) EXPECT_EQ(to_std(document_text(to_str(row.in))), row.out) << row.in;
}
