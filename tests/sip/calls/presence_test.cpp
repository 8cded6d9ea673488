// Presence: PUBLISH of the PIDF document per identity, the silence of a
// refused line, SUBPRES subscriptions and the reading of presence NOTIFYs.
#include "events_fixture.h"
#include "foundation/xml_element.h"

using namespace events_test;

namespace {

class Presence : public events_fixture {
protected:
    void SetUp() override {
        events_fixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // settings would be applied to a fixture that is not ready.
        if (HasFatalFailure()) return;
        set(setting_id::publish_presence, "on");
        set(setting_id::mac, "000413aabbcc");
        set_indexed(setting_id::user_name, 2, "carol");
        set_indexed(setting_id::user_host, 2, "192.0.2.8:5062");
    }
    std::vector<std::string> publishes() { return requests("PUBLISH"); }
};

// The entity matches neither the subscribed URI nor the address expected in the event, so a state
// reported under the entity would fail the test.
std::string pidf(const std::string& tuples) {
    return "<?xml version=\"1.0\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@x\">\n" +
           tuples + "</presence>";
}
// The text goes in as it is, neither trimmed nor escaped, which lets a row pass " OPEN " with its
// blanks.
std::string tuple(const std::string& basic) {
    return "<tuple id=\"t\"><status><basic>" + basic + "</basic></status></tuple>\n";
}

}  // namespace

TEST_F(Presence, EachIdentityPublishesOnItsOwnDialog) {
    command("PRESENCE", "open");
    std::vector<std::string> first = publishes();
    ASSERT_EQ(first.size(), 2u);
    command("PRESENCE", "closed");
    std::vector<std::string> second = publishes();
    ASSERT_EQ(second.size(), 2u);
    // Index i pairs the two rounds of one line: the Call-ID stays and CSeq goes from 1 to 2, but
    // each PUBLISH takes a new From tag.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(sip_header(first[i], "CSeq"), "1 PUBLISH");
        EXPECT_EQ(sip_header(second[i], "CSeq"), "2 PUBLISH");
        EXPECT_EQ(sip_header(second[i], "Call-ID"), sip_header(first[i], "Call-ID"));
        EXPECT_NE(tag_of(sip_header(second[i], "From")), tag_of(sip_header(first[i], "From")));
        EXPECT_EQ(sip_header(first[i], "Event"), "presence");
        EXPECT_EQ(sip_header(first[i], "Expires"), "3600");
        EXPECT_EQ(sip_header(first[i], "Content-Type"), "application/cpim-pidf+xml");
        EXPECT_EQ(sip_header(first[i], "Contact"), "");
        EXPECT_EQ(xml_element(to_str(body_of(first[i])), true).name(), "presence") << "well formed";
    }
    EXPECT_NE(sip_header(first[0], "Call-ID"), sip_header(first[1], "Call-ID"));
    // The lines are taken in order: line 1 is carol, whose host has a port.
    EXPECT_EQ(first_line(first[1]), "PUBLISH sip:carol@192.0.2.8:5062 SIP/2.0");
    // The entity is written with the pres: scheme and the contact with sip:, and both must keep
    // the port of the host setting.
    EXPECT_NE(body_of(first[1]).find("entity=\"pres:carol@192.0.2.8:5062\""), std::string::npos);
    EXPECT_NE(body_of(first[1]).find("<contact priority=\"0.000\">sip:carol@192.0.2.8:5062</contact>"),
              std::string::npos);
    EXPECT_NE(body_of(first[0]).find("<tuple id=\"drux710-000413aabbcc\">"), std::string::npos);
}

TEST(PresenceDocument, OpenCarriesTheExtensionsAndClosedNone) {
    const std::string open = to_std(presence_document(str("alice"), str("10.0.0.2"), str(), str("open"), str("m")));
    const std::string closed = to_std(presence_document(str("alice"), str("10.0.0.2"), str(), str("closed"), str("m")));
    for (const char* part : {"xmlns:hs", "<hspp", "hs:detected-state", "hs:device"}) {
        EXPECT_NE(open.find(part), std::string::npos) << part;
        EXPECT_EQ(closed.find(part), std::string::npos) << part;
    }
    // Pins the bytes after the contact: in a closed document the tuple ends right there, with no
    // extension element in between.
    EXPECT_NE(closed.find("sip:alice@10.0.0.2</contact>  </tuple>\r\n</presence>\r\n"), std::string::npos);
    EXPECT_NE(open.find("entity=\"pres:alice@10.0.0.2\">"), std::string::npos);
    const std::string odd = to_std(presence_document(str("a<b"), str("h"), str(), str("open"), str("\"")));
    EXPECT_EQ(odd.find("a<b"), std::string::npos) << "escaped";
}

TEST_F(Presence, ARefusedPublishSilencesThatLineOnly) {
    command("PRESENCE", "open");
    const std::vector<std::string> first = publishes();
    ASSERT_EQ(first.size(), 2u);
    deliver(answer_to(first[0], 415), "10.0.0.2");
    command("PRESENCE", "open");
    const std::vector<std::string> second = publishes();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(sip_header(second[0], "Call-ID"), sip_header(first[1], "Call-ID"));
    set(setting_id::publish_presence, "off");
    command("PRESENCE", "open");
    EXPECT_TRUE(publishes().empty());
}

TEST_F(Presence, SubscriptionsAndTheirNotifies) {
    command("SUBPRES", "SUBSCRIBE", "<sip:bob@192.0.2.8>");
    // Differs from the first URI only in the case of the user part, which must count as the same
    // subscription and send nothing.
    command("SUBPRES", "SUBSCRIBE", "<sip:BOB@192.0.2.8>");
    std::vector<std::string> sent = subscribes();
    ASSERT_EQ(sent.size(), 1u) << "one subscription per URI";
    EXPECT_EQ(sip_header(sent[0], "Event"), "presence");
    const std::string call_id = sip_header(sent[0], "Call-ID");
    // One open tuple is enough for "true", and its text is compared without regard to blanks or
    // case. The fourth row contains "open" but never closes its status element, so the whole
    // document counts as not open.
    const struct {
        std::string body;
        const char* state;
    } rows[] = {{pidf(tuple("open")), "true"},
                {pidf(tuple("closed")), "false"},
                {pidf(tuple("closed") + tuple(" OPEN ")), "true"},
                {"<presence><tuple><status><basic>open</basic></tuple>", "false"},
                {"not xml", "false"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        // Drops the events of the row before, so that the count of one below belongs to this
        // NOTIFY.
        events.clear();
        deliver(peer_request_with_body("NOTIFY", call_id, "Event: presence\r\n", "application/cpim-pidf+xml",
                                       row.body));
        EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
        ASSERT_EQ(events_of("SUBPRES").size(), 1u);
        EXPECT_EQ(events_of("SUBPRES")[0].subject, "STATE");
        EXPECT_EQ(events_of("SUBPRES")[0].a1, "<sip:bob@example.test>;tag=b1");
        EXPECT_EQ(events_of("SUBPRES")[0].a2, row.state);
    }
    command("SUBPRES", "UNSUBSCRIBE", "<sip:bob@192.0.2.8>");
    sent = subscribes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sip_header(sent[0], "Expires"), "0");
    // The subscription is already gone, so a second UNSUBSCRIBE has nothing to end and sends no
    // request.
    command("SUBPRES", "UNSUBSCRIBE", "<sip:bob@192.0.2.8>");
    EXPECT_TRUE(subscribes().empty());
    EXPECT_TRUE(agent().presence_tuples.empty()) << "pruned with the subscription";
    events.clear();
    // The body is a valid open document, so the missing event can only be due to the ended
    // subscription.
    deliver(peer_request_with_body("NOTIFY", call_id, "Event: presence\r\n", "application/cpim-pidf+xml",
                                   pidf(tuple("open"))));
    EXPECT_TRUE(events.empty()) << "a NOTIFY of an ended subscription is answered and ignored";
}
