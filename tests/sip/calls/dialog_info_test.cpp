// Received dialog-info documents: the merge of full and partial documents
// and of their versions, the summary for the owner ("DIALOG" "STATE" and
// "PICKUP"), and the PICKUP command that takes a ringing call over.
#include "events_fixture.h"

using namespace events_test;

namespace {

// The call-id and both tags are derived from `id`: "a" gives c-a, lta and rta, which is where the
// expected Replaces line of the pick-up test comes from. An empty `direction` leaves the attribute
// out altogether, a case the summary treats differently from either direction. Nothing is escaped,
// so arguments must already be valid XML.
std::string dialog_element(const std::string& id, const std::string& state, const std::string& direction,
                           const std::string& extra = "") {
    return "<dialog id=\"" + id + "\" call-id=\"c-" + id + "\" local-tag=\"lt" + id + "\" remote-tag=\"rt" + id +
           "\"" + (direction.empty() ? "" : " direction=\"" + direction + "\"") + "><state>" + state +
           "</state>" + extra + "</dialog>";
}

// `state` here is that of the document, "full" or "partial", not that of a dialog.
std::string info(int version, const std::string& state, const std::string& dialogs) {
    return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
           std::to_string(version) + "\" state=\"" + state + "\" entity=\"sip:bob@192.0.2.8\">\n" + dialogs +
           "\n</dialog-info>\n";
}

const std::string alice_calls =
    "<remote><identity display=\"Alice\">sip:192.0.2.10</identity><target uri=\"sip:192.0.2.10\"/></remote>"
    "<local><identity>sip:bob@192.0.2.8</identity></local>";

// Keeps the order of the entries and ends each with a space, so expected strings need the trailing
// space too.
std::string ids(const dialog_document& d) {
    std::string out;
    for (const dialog_entry& e : d.entries) out += to_std(e.id) + ":" + to_std(e.state) + " ";
    return out;
}

}  // namespace

// The steps share one document, so each builds on the one before. Versions count per notifier tag:
// n1 repeating version 1 or going back to 0 changes nothing, while n2 may start at 0. A full
// document replaces just its own notifier's entries: n1's version 3 removes a and adds d, but x of
// n2 stays.
TEST(DialogInfoMerge, FullPartialAndVersionOrder) {
    // Each step: the notifier's From tag, the body, and the entries after it.
    const struct {
        const char* tag;
        std::string body;
        // The expected result of the merge: 1 when the document was applied, 0 when it was stale
        // or unreadable and the entries stayed as they were.
        int taken;
        const char* entries;
    } steps[] = {
        {"n1", info(0, "full", dialog_element("a", "early", "recipient") + dialog_element("b", "trying", "")), 1,
         "a:early b:trying "},
        {"n1", info(1, "partial", dialog_element("a", "confirmed", "recipient")), 1, "a:confirmed b:trying "},
        {"n1", info(1, "partial", dialog_element("a", "terminated", "recipient")), 0, "a:confirmed b:trying "},
        {"n1", info(0, "partial", dialog_element("c", "early", "")), 0, "a:confirmed b:trying "},
        {"n2", info(0, "full", dialog_element("x", "early", "initiator")), 1, "a:confirmed b:trying x:early "},
        {"n1", info(2, "partial", dialog_element("b", "terminated", "")), 1, "a:confirmed x:early "},
        {"n1", info(3, "full", dialog_element("d", "proceeding", "")), 1, "x:early d:proceeding "},
        {"n1", "<presence/>", 0, "x:early d:proceeding "},
        {"n1", "<dialog-info version=\"4\"><dialog id=\"e\"><state>early</dialog></dialog-info>", 0,
         "x:early d:proceeding "},
    };
    dialog_document document;
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(merge_dialog_info(document, to_str(step.body), str(step.tag)), step.taken);
        EXPECT_EQ(ids(document), step.entries);
    }
}

TEST(DialogInfoMerge, EntriesAreBounded) {
    dialog_document document;
    std::string dialogs;
    // The ids differ, since a repeated id would update its entry instead of adding one.
    for (int i = 0; i < max_dialog_entries + 10; i++) dialogs += dialog_element(std::to_string(i), "early", "");
    merge_dialog_info(document, to_str(info(0, "full", dialogs)), str("n1"));
    // Equality, not just an upper limit: the surplus ten are dropped while the rest of the
    // document is still taken.
    EXPECT_EQ(document.entries.size(), max_dialog_entries);
}

TEST(DialogInfoSummary, StateAndPickUpOfTheEntries) {
    const struct {
        const char* name;
        std::string dialogs;
        // Passed on as the call-completion flag. With it, a dialog whose remote target is our own
        // address is left out, so a confirmed one gives "idle" instead of "talking".
        bool purpose;
        const char* state;
        // Calls that could be picked up: early ones towards the watched phone count, and so does a
        // proceeding one without direction; outgoing, confirmed and terminated ones do not.
        int count;
        bool chosen;
    } rows[] = {
        {"nothing", "", false, "idle", 0, false},
        {"ringing at the watched phone", dialog_element("a", "early", "recipient"), false, "ringing", 1, true},
        {"its own call out", dialog_element("a", "early", "initiator"), false, "talking", 0, false},
        {"no direction counts both ways", dialog_element("a", "proceeding", ""), false, "talking", 1, true},
        {"answered", dialog_element("a", "confirmed", "recipient"), false, "talking", 0, true},
        {"just ended", dialog_element("a", "terminated", "recipient"), false, "idle", 0, true},
        {"a call to ourselves skipped for call completion",
         dialog_element("a", "confirmed", "", "<remote><target uri=\"sip:alice@10.0.0.2\"/></remote>"), true, "idle",
         0, true},
        {"two ringing", dialog_element("a", "early", "recipient") + dialog_element("b", "early", "recipient"), false,
         "ringing", 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dialog_document document;
        merge_dialog_info(document, to_str(info(0, "full", row.dialogs)), str("n1"));
        const dialog_summary s = summarize_dialogs(document, str("sip:alice@10.0.0.2"), row.purpose);
        EXPECT_EQ(to_std(s.state), row.state);
        EXPECT_EQ(s.pickup_count, row.count);
        EXPECT_EQ(!s.chosen_remote.is_empty(), row.chosen);
        // A terminated dialog must be gone from the entries by now, although the "just ended" row
        // still expects a chosen remote from it.
        for (const dialog_entry& e : document.entries) EXPECT_FALSE(e.state == "terminated");
    }
}

namespace {

class DialogSubscriber : public events_fixture {
protected:
    // Subscribes to bob's dialog state with the key "blf1" and accepts the
    // subscription; returns the SUBSCRIBE.
    std::string subscribe(const std::string& purpose = "") {
        command("DIALOG", "SUBSCRIBE", "blf1", "<sip:bob@192.0.2.8>", purpose);
        const std::vector<std::string> sent = subscribes();
        EXPECT_EQ(sent.size(), 1u);
        // The expectation above does not stop the function, so this keeps `sent[0]` from reading
        // an empty vector.
        if (sent.empty()) return std::string();
        // The tag n1 must match the From tag that notify() writes, so that its requests belong to
        // this subscription.
        deliver(answer_to(sent[0], 200, "n1"));
        return sent[0];
    }
    // Sends a NOTIFY from bob's side: its To is the SUBSCRIBE's From, with the same Call-ID.
    // Callers raise `cseq` with each call; it also makes the branch distinct. Earlier events are
    // cleared first, so checks afterwards see what this NOTIFY caused.
    void notify(const std::string& subscribe, const std::string& body, int cseq) {
        events.clear();
        deliver("NOTIFY sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-d" +
                std::to_string(cseq) + "\r\nFrom: <sip:bob@192.0.2.8>;tag=n1\r\nTo: " +
                sip_header(subscribe, "From") + "\r\nCall-ID: " + sip_header(subscribe, "Call-ID") + "\r\nCSeq: " +
                std::to_string(cseq) +
                " NOTIFY\r\nEvent: dialog\r\nSubscription-State: active\r\nContent-Type: "
                "application/dialog-info+xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    }
    std::string state() {
        const std::vector<event> e = events_of("DIALOG");
        // No event, several events or one for another key all give "?", which matches no expected
        // state.
        return e.size() == 1 && e[0].subject == "STATE" && e[0].a1 == "blf1" ? e[0].a2 : "?";
    }
};


}  // namespace

TEST_F(DialogSubscriber, ABusyLampFollowsTheWatchedPhoneAndOffersPickUp) {
    const std::string s = subscribe();
    EXPECT_EQ(sip_header(s, "Event"), "dialog");
    EXPECT_EQ(sip_header(s, "Accept"), "application/dialog-info+xml");

    notify(s, info(0, "full", dialog_element("a", "early", "recipient", alice_calls)), 1);
    EXPECT_EQ(state(), "ringing");
    ASSERT_EQ(events_of("PICKUP").size(), 1u);
    const event pickup = events_of("PICKUP")[0];
    EXPECT_EQ(pickup.subject, "1");
    EXPECT_EQ(pickup.a1, "\"Alice\" <sip:192.0.2.10>");
    EXPECT_EQ(pickup.a2, "<sip:bob@192.0.2.8>");
    EXPECT_EQ(pickup.a3, "blf1");

    // Needed so that indices 0 and 1 below are the events of the PICKUP command.
    events.clear();
    command("PICKUP", "p1", "blf1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].word, "CALLERID");
    EXPECT_EQ(events[1].word, "DIAL3");
    EXPECT_EQ(events[1].subject, "p1");
    EXPECT_EQ(events[1].a1, "\"Alice\" <sip:192.0.2.10>");
    // The header is written for Alice's end, where the tags swap roles: bob's remote tag rta is
    // her own, hence the to-tag, and his local tag lta becomes the from-tag.
    EXPECT_EQ(events[1].a3, "Replaces: c-a;to-tag=rta;from-tag=lta\r\n");

    notify(s, info(1, "partial", dialog_element("a", "confirmed", "recipient", alice_calls)), 2);
    EXPECT_EQ(state(), "talking");
    ASSERT_EQ(events_of("PICKUP").size(), 1u);
    // An answered call can no longer be picked up, so the offer is withdrawn with a count of 0.
    EXPECT_EQ(events_of("PICKUP")[0].subject, "0");

    notify(s, info(2, "partial", dialog_element("a", "terminated", "recipient", alice_calls)), 3);
    EXPECT_EQ(state(), "idle");
    // The count was already 0, so no further PICKUP event is due.
    EXPECT_TRUE(events_of("PICKUP").empty());
    EXPECT_TRUE(agent().dialog_states.begin()->entries.empty());
}

TEST_F(DialogSubscriber, CallCompletionNeverOffersPickUp) {
    const std::string s = subscribe("call-completion");
    // The purpose becomes a parameter of the Event header, yet the notifier's plain "Event:
    // dialog" is still accepted.
    EXPECT_EQ(sip_header(s, "Event"), "dialog;purpose=call-completion");
    notify(s, info(0, "full", dialog_element("a", "early", "recipient", alice_calls)), 1);
    EXPECT_EQ(state(), "ringing");
    EXPECT_TRUE(events_of("PICKUP").empty());
}

TEST_F(DialogSubscriber, PickUpRefusesValuesThatWouldEndItsHeaderLine) {
    const std::string s = subscribe();
    // The references &#13;&#10; are CR and LF once decoded; copied into a Replaces line, they
    // would make Route a header of its own.
    notify(s, info(0, "full",
                   "<dialog id=\"a\" call-id=\"c1&#13;&#10;Route: &lt;sip:evil&gt;\" direction=\"recipient\">"
                   "<state>early</state></dialog>"),
           1);
    events.clear();
    command("PICKUP", "p1", "blf1");
    EXPECT_TRUE(events_of("DIAL3").empty());
}

TEST_F(DialogSubscriber, UnsubscribingEndsTheDialogAndDropsItsDocument) {
    const std::string s = subscribe();
    notify(s, info(0, "full", dialog_element("a", "early", "recipient")), 1);
    command("DIALOG", "SUBSCRIBE", "blf1", "<sip:bob@192.0.2.8>");
    EXPECT_TRUE(subscribes().empty()) << "the same key and purpose subscribe once";
    command("DIALOG", "UNSUBSCRIBE", "blf1", "", "");
    const std::vector<std::string> sent = subscribes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sip_header(sent[0], "Expires"), "0");
    // Both lists are emptied without waiting for an answer to the unsubscribing request.
    EXPECT_TRUE(agent().subscriptions.empty());
    EXPECT_TRUE(agent().dialog_states.empty());
    // Version and CSeq are both newer than before, so staleness is not why it is ignored.
    notify(s, info(1, "full", dialog_element("a", "early", "recipient")), 2);
    EXPECT_TRUE(events.empty()) << "a NOTIFY of an ended subscription is answered and ignored";
}

TEST(DialogInfoMerge, MangledDocumentsNeverBreakTheReader) {
    // Documents cut, with bytes flipped and pieces repeated, as a hostile
    // notifier might send them: each is read or refused, the entries stay
    // bounded and the summary is always computed.
    const std::string good = info(7, "full", dialog_element("a", "early", "recipient", alice_calls) +
                                                 dialog_element("b", "confirmed", "", "<remote-uri>x</remote-uri>"));
    // Kept across all rounds, so leftovers of one damaged document meet the next.
    dialog_document document;
    // A fixed seed makes each run the same; the unsigned arithmetic wraps by definition.
    unsigned seed = 12345;
    for (int round = 0; round < 3000; round++) {
        std::string text = good;
        seed = seed * 1103515245u + 12345u;
        // The `+ 1` lets the cut fall at the very end, leaving the text whole or appending to it.
        const size_t cut = (seed >> 8) % (text.size() + 1);
        if (round % 3 == 0) text = text.substr(0, cut);
        // The modulo brings a cut at the end back to index 0.
        if (round % 3 == 1 && !text.empty()) text[cut % text.size()] = static_cast<char>(seed >> 16);
        if (round % 3 == 2) text.insert(cut, text.substr(0, (seed >> 12) % 64));
        // Two tags, three kinds of damage and the flag set every fifth round combine in all 30
        // ways every 30 rounds.
        merge_dialog_info(document, to_str(text), str(round % 2 ? "n1" : "n2"));
        ASSERT_LE(document.entries.size(), max_dialog_entries);
        const dialog_summary s = summarize_dialogs(document, str("sip:alice@10.0.0.2"), round % 5 == 0);
        ASSERT_TRUE(s.state == "idle" || s.state == "ringing" || s.state == "talking");
    }
}
