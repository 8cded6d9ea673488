// Incoming calls nobody answers, on the stopped clock: each ends at the
// ringing time after its INVITE arrived, reported CLOSED and refused with
// 480, and one source address keeps only a few of them at a time.
#include <functional>

#include "agent_fixture.h"

using namespace agent_test;

namespace {

class UnansweredCalls : public agent_fixture {
protected:
    // An INVITE without offer from the host, with a Call-ID of its own.
    void invite(const std::string& call_id, const std::string& host = "192.0.2.8") {
        deliver(peer_request("INVITE", call_id, 1, "Contact: <sip:bob@" + host + ">\r\n", "",
                             "z9hG4bK-u" + std::to_string(serial++)),
                host);
    }
    // The same with a header line that makes it about `bytes` long.
    void large_invite(const std::string& call_id, const std::string& host, size_t bytes) {
        std::string text = peer_request("INVITE", call_id, 1, "Contact: <sip:bob@" + host + ">\r\n", "",
                                        "z9hG4bK-u" + std::to_string(serial++));
        if (bytes > text.size() + 10)
            text.insert(text.find("Content-Length"), "X-Pad: " + std::string(bytes - text.size() - 10, 'x') + "\r\n");
        deliver(text, host);
    }
    void run(const char* word, const str& name) {
        agent().command(str(word), name, str(), str(), str(), str(), str());
        take();
    }
    // The last final answer the phone sent for that Call-ID; empty while
    // there is none.
    std::string final_answer(const std::string& call_id) {
        std::string last;
        for (const datagram& d : sip_sent)
            if (sip_header(d.text, "Call-ID") == call_id && d.text.compare(0, 8, "SIP/2.0 ") == 0 &&
                d.text.compare(0, 9, "SIP/2.0 1") != 0)
                last = d.text.substr(0, d.text.find("\r\n"));
        return last;
    }
    std::vector<std::string> closed() {
        std::vector<std::string> out;
        for (const event& e : events)
            if (e.word == "CLOSED") out.push_back(e.subject);
        return out;
    }
    int serial = 0;
};

TEST_F(UnansweredCalls, ACallEndsAtTheRingingTimeAfterItArrived) {
    const struct {
        const char* setting;
        int ms;
    } cases[] = {{"20", 20000}, {"", 60000}, {"0", 60000}, {"86400", 60000}, {"abc", 60000}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        set(setting_id::ringing_time, c.setting);
        const std::string call_id = "ring" + std::to_string(n++) + "@x";
        invite(call_id);
        const str name = agent().connections.begin()->name;
        events.clear();
        advance(c.ms - 1);
        EXPECT_TRUE(closed().empty());
        EXPECT_EQ(final_answer(call_id), "");
        advance(1);
        EXPECT_EQ(closed(), std::vector<std::string>{to_std(name)});
        EXPECT_EQ(final_answer(call_id), "SIP/2.0 480 Temporarily Unavailable");
        advance(0);
        EXPECT_TRUE(agent().connections.empty()) << "no call record is left";
    }
}

TEST_F(UnansweredCalls, AnAnsweredOrRefusedCallIsLeftAlone) {
    invite("answered@x");
    run("ACCEPT", agent().connections.begin()->name);
    invite("refused@x");
    run("BUSY", agent().connections.begin()->name);
    advance(60000);
    EXPECT_EQ(final_answer("answered@x"), "SIP/2.0 200 Ok");
    EXPECT_EQ(final_answer("refused@x"), "SIP/2.0 486 Busy Here");
}

TEST_F(UnansweredCalls, OneSourceHoldsAFewWaitingCallsAndOthersStillRing) {
    for (int i = 0; i < max_waiting_calls_per_source; i++) invite("flood" + std::to_string(i) + "@x");
    invite("one-more@x");
    EXPECT_EQ(final_answer("one-more@x"), "SIP/2.0 486 Busy Here");
    const std::string refusal = sip_sent.back().text;
    EXPECT_NE(sip_header(refusal, "To").find(";tag="), std::string::npos) << refusal;
    EXPECT_EQ(agent().connections.size(), max_waiting_calls_per_source);

    // Another host still gets through; a refused call frees a place.
    invite("other@x", "198.51.100.7");
    EXPECT_EQ(final_answer("other@x"), "");
    EXPECT_EQ(agent().connections.size(), max_waiting_calls_per_source + 1);
    run("BUSY", agent().connections.back().name);
    advance(0);
    invite("again@x");
    EXPECT_EQ(final_answer("again@x"), "");
    // So does an answered one.
    run("ACCEPT", agent().connections.begin()->name);
    invite("third@x");
    EXPECT_EQ(final_answer("third@x"), "");

    // At the ringing time every unanswered call has ended.
    advance(60000);
    for (const char* call_id : {"flood1@x", "flood2@x", "flood3@x", "other@x", "third@x"})
        EXPECT_EQ(final_answer(call_id), "SIP/2.0 480 Temporarily Unavailable") << call_id;
    EXPECT_EQ(final_answer("again@x"), "SIP/2.0 200 Ok");
}

// The large INVITEs of ringing calls hold a bounded number of bytes
// together: calls as large as TCP allows, four from each of many hosts, and
// one that fills what is left, ring until that bound; then a large one is
// refused at once while callers of ordinary size still ring, up to the count
// of calls. None that rings gives way, and once they ended large calls ring
// again.
TEST_F(UnansweredCalls, RingingCallsHoldABoundedNumberOfBytes) {
    const size_t large = 62000;  // as over TCP, past what a datagram holds
    const int fit = static_cast<int>(max_waiting_call_bytes / large);
    const size_t filler = max_waiting_call_bytes - fit * large - 100;
    ASSERT_GT(filler, ordinary_invite_bytes);
    ASSERT_LT(fit, max_connections - 1);
    for (int i = 0; i < fit; i++)
        large_invite("large" + std::to_string(i) + "@x", "198.51.100." + std::to_string(10 + i / 4), large);
    large_invite("filler@x", "198.51.100.199", filler);
    for (int i = 0; i < fit; i++) EXPECT_EQ(final_answer("large" + std::to_string(i) + "@x"), "") << i;
    EXPECT_EQ(final_answer("filler@x"), "");
    large_invite("one-more@x", "198.51.100.200", large);
    EXPECT_EQ(final_answer("one-more@x"), "SIP/2.0 486 Busy Here");
    EXPECT_LE(agent().waiting_calls_held().bytes(), max_waiting_call_bytes);

    // Callers of ordinary size, a few kB each, are held by the count alone.
    const int ordinary = max_connections - fit - 1;
    for (int i = 0; i < ordinary; i++) {
        const std::string call_id = "usual" + std::to_string(i) + "@x";
        large_invite(call_id, "203.0.113." + std::to_string(1 + i / 4), 3000);
        EXPECT_EQ(final_answer(call_id), "") << call_id;
    }
    EXPECT_EQ(agent().connections.size(), static_cast<size_t>(max_connections));
    invite("past-the-count@x", "203.0.113.200");
    EXPECT_EQ(final_answer("past-the-count@x"), "SIP/2.0 503 Service Unavailable");

    advance(60000);
    EXPECT_EQ(final_answer("large0@x"), "SIP/2.0 480 Temporarily Unavailable");
    EXPECT_EQ(final_answer("usual0@x"), "SIP/2.0 480 Temporarily Unavailable");
    EXPECT_EQ(agent().waiting_calls_held().bytes(), 0u);
    large_invite("later@x", "198.51.100.200", large);
    EXPECT_EQ(final_answer("later@x"), "");
}

// Every caller who comes through the registrar or the outbound proxy has its
// address: such a source is held to the overall bound of calls only, however
// the phone knows it, while any other host keeps its few places.
TEST_F(UnansweredCalls, CallsThroughAConfiguredProxyAreHeldOnlyByTheOverallBound) {
    const int callers = max_waiting_calls_per_source + 2;
    const struct {
        const char* how;
        const char* server;
        std::function<void()> configure;
    } rows[] = {
        {"outbound proxy given as an address", "192.0.2.50",
         [&] { set_indexed(setting_id::user_outbound, 1, "sip:192.0.2.50;lr"); }},
        {"registrar given as a name, at the address it resolved to", "192.0.2.51",
         [&] {
             set_indexed(setting_id::user_name, 2, "carol");
             set_indexed(setting_id::user_host, 2, "pbx.example.test");
             the_phone->settings.enable_notify(true);
             for (std::string q = next_question(); !q.empty(); q = next_question()) {
                 if (q == "pbx.example.test/1")
                     answer({{1, dns_test::a_data(192, 0, 2, 51)}});
                 else
                     answer_none();
             }
             std::string reg;
             for (const datagram& d : sip_sent)
                 if (d.remote == "192.0.2.51:5060" && d.text.compare(0, 9, "REGISTER ") == 0) reg = d.text;
             ASSERT_FALSE(reg.empty());
             // Its calls count as the registrar's once the registration
             // stands.
             deliver(answer_to(reg, 200, "r1", "Contact: " + sip_header(reg, "Contact") + ";expires=600\r\n"),
                     "192.0.2.51");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        r.configure();
        if (HasFatalFailure()) return;
        for (int i = 0; i < callers; i++) {
            const std::string call_id = std::string(r.server) + "-" + std::to_string(i) + "@x";
            invite(call_id, r.server);
            EXPECT_EQ(final_answer(call_id), "") << call_id;
        }
    }
    EXPECT_EQ(agent().connections.size(), 2 * callers);
    // A caller that comes directly is still held to its few places.
    for (int i = 0; i <= max_waiting_calls_per_source; i++) invite("direct" + std::to_string(i) + "@x", "198.51.100.7");
    EXPECT_EQ(final_answer("direct3@x"), "");
    EXPECT_EQ(final_answer("direct4@x"), "SIP/2.0 486 Busy Here");
    // So is one whose Via claims to have come from the proxy.
    for (int i = 0; i <= max_waiting_calls_per_source; i++) {
        const std::string n = std::to_string(i);
        deliver(peer_request("INVITE", "claims" + n + "@x", 1, "Contact: <sip:bob@198.51.100.8>\r\n", "",
                             "z9hG4bK-c" + n + ";received=192.0.2.50"),
                "198.51.100.8");
    }
    EXPECT_EQ(final_answer("claims3@x"), "");
    EXPECT_EQ(final_answer("claims4@x"), "SIP/2.0 486 Busy Here");
    // And one whose Via names the proxy as its sent-by and ends in an item
    // that would hide the received parameter the phone adds.
    for (const char* params : {";;", "; ;", ";x=\""}) {
        SCOPED_TRACE(params);
        const std::string call_id = "sent-by" + std::to_string(serial) + "@x";
        std::string forged = peer_request("INVITE", call_id, 1, "Contact: <sip:bob@198.51.100.8>\r\n", "",
                                          "z9hG4bK-s" + std::to_string(serial++) + params);
        forged.replace(forged.find("192.0.2.8:5060"), 14, "192.0.2.50:5060");
        deliver(forged, "198.51.100.8");
        EXPECT_EQ(final_answer(call_id), "SIP/2.0 486 Busy Here");
        EXPECT_EQ(sip_sent.back().remote, "198.51.100.8:5060");
    }
}

// The host a line's REGISTER went to counts as its registrar's (calls from
// it are held only to the overall bound) while the registration stands: it
// ends when the registration is refused, runs out or is removed, or the
// registrar or the outbound proxy is changed, as the trust of the host that
// granted it does. It lasts for the whole time granted, however short the
// time the registrar asks the phone to show it (display-expires), and a
// late refusal of an earlier REGISTER leaves the grant of the last one.
// Here the registrar is a name whose address is .51, where its answers come
// from (an answer from another host counts for no request).
TEST_F(UnansweredCalls, TheExemptionOfTheRegistersDestinationLastsAsLongAsTheRegistration) {
    const std::string server = "192.0.2.51";
    const auto serve_names = [&] {
        for (std::string q = next_question(); !q.empty(); q = next_question()) {
            if (q == "pbx.example.test/1")
                answer({{1, dns_test::a_data(192, 0, 2, 51)}});
            else
                answer_none();
        }
    };
    const auto last_register = [&] {
        std::string reg;
        for (const datagram& d : sip_sent)
            if (d.remote == server + ":5060" && d.text.compare(0, 9, "REGISTER ") == 0) reg = d.text;
        return reg;
    };
    const auto send_register = [&] {
        agent().send_register(1, 3600);
        take();
        serve_names();
        return last_register();
    };
    std::string granted;  // the REGISTER of the row's grant
    const struct {
        const char* ending;
        const char* grant;  // the Contact parameters of the 2xx
        bool exempt;
        std::function<void()> end;
    } rows[] = {
        {"none: the registration stands", ";expires=600", true, [] {}},
        {"the registration refused", ";expires=600", false,
         [&] { deliver(answer_to(send_register(), 403, "r1"), server); }},
        {"the registration ran out unrefreshed", ";expires=600", false, [&] { advance(601 * 1000); }},
        {"the line removed", ";expires=600", false,
         [&] {
             set_indexed(setting_id::user_name, 2, "");
             run("REREGISTER", str());
         }},
        {"the registrar changed", ";expires=600", false,
         [&] {
             set_indexed(setting_id::user_host, 2, "pbx2.example.test");
             run("REREGISTER", str());
         }},
        {"the outbound proxy changed", ";expires=600", false,
         [&] {
             set_indexed(setting_id::user_outbound, 2, "sip:proxy.example.test");
             run("REREGISTER", str());
         }},
        {"none: only the display time ran out", ";expires=600;display-expires=20", true,
         [&] { advance(30 * 1000); }},
        {"none: a refusal of the REGISTER before the last came late", ";expires=600", true,
         [&] {
             ASSERT_FALSE(send_register().empty());
             deliver(answer_to(granted, 403, "r1"), server);
             advance(11 * 1000);
         }},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ending);
        agent().connections.clear();
        set_indexed(setting_id::user_name, 2, "carol");
        set_indexed(setting_id::user_host, 2, "pbx.example.test");
        set_indexed(setting_id::user_outbound, 2, "");
        sip_sent.clear();
        run("REREGISTER", str());
        serve_names();
        // The REGISTER of a changed identity; with none (nothing changed)
        // one sent now.
        granted = last_register();
        if (granted.empty()) granted = send_register();
        ASSERT_FALSE(granted.empty());
        deliver(answer_to(granted, 200, "r1", "Contact: " + sip_header(granted, "Contact") + r.grant + "\r\n"),
                server);

        r.end();
        serve_names();
        std::string last;
        for (int i = 0; i <= max_waiting_calls_per_source; i++) {
            last = "end" + std::to_string(n) + "-" + std::to_string(i) + "@x";
            invite(last, server);
        }
        n++;
        EXPECT_EQ(final_answer(last), r.exempt ? "" : "SIP/2.0 486 Busy Here");
    }
}

// What the phone keeps of each received message still recognises the
// peer's repetitions: a repeated INVITE gets the phone's last answer to it
// again and makes no second call, a repeated failure answer to the phone's
// own INVITE gets the same ACK again.
TEST_F(UnansweredCalls, RepetitionsGetTheSameAnswerAgain) {
    std::vector<std::string> invites;
    for (int i = 0; i <= max_waiting_calls_per_source; i++) {
        invites.push_back(peer_request("INVITE", "rep" + std::to_string(i) + "@x", 1,
                                       "Contact: <sip:bob@192.0.2.8>\r\n", "", "z9hG4bK-r" + std::to_string(i)));
        deliver(invites.back());
    }
    run("PROGRESS", agent().connections.begin()->name);
    const size_t calls = agent().connections.size();
    events.clear();
    for (const std::string& text : invites) {
        SCOPED_TRACE(sip_header(text, "Call-ID"));
        std::string last;
        for (const datagram& d : sip_sent)
            if (sip_header(d.text, "Call-ID") == sip_header(text, "Call-ID")) last = d.text;
        const size_t before = sip_sent.size();
        deliver(text);
        if (last.empty()) {
            EXPECT_EQ(sip_sent.size(), before) << "nothing to repeat yet";
        } else {
            ASSERT_EQ(sip_sent.size(), before + 1);
            EXPECT_EQ(sip_sent.back().text, last);
        }
    }
    EXPECT_EQ(agent().connections.size(), calls);
    EXPECT_TRUE(events.empty());

    const std::string invite = place_call();
    ASSERT_FALSE(invite.empty());
    const std::string refusal = "SIP/2.0 486 Busy Here\r\nVia: " + sip_header(invite, "Via") + "\r\nFrom: " +
                                sip_header(invite, "From") + "\r\nTo: " + sip_header(invite, "To") +
                                ";tag=far1\r\nCall-ID: " + sip_header(invite, "Call-ID") + "\r\nCSeq: " +
                                sip_header(invite, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    deliver(refusal, "192.0.2.9");
    ASSERT_EQ(sip_sent.back().text.compare(0, 4, "ACK "), 0) << sip_sent.back().text;
    const std::string ack = sip_sent.back().text;
    const size_t before = sip_sent.size();
    deliver(refusal, "192.0.2.9");
    ASSERT_EQ(sip_sent.size(), before + 1);
    EXPECT_EQ(sip_sent.back().text, ack);
}

}  // namespace
