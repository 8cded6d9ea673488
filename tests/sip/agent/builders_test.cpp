// The answers built from a call record, times from peers and the charging
// amounts.
#include <cstdlib>
#include <ctime>
#include <functional>

#include "agent_fixture.h"
#include "sip/agent/answers.h"
#include "sip/agent/dates.h"

using namespace agent_test;

namespace {

// Calls the answer builders, the date and charging arithmetic and the settings accessors directly,
// with no incoming SIP text. A test that sends an answer first takes a record from make_call,
// makes a phone current, calls the builder, then calls take() so that the text shows up in
// sip_sent.
class Builders : public agent_fixture {
protected:
    // The record is filled in locally and then pushed to the front of the agent's connections. The
    // reference returned is to the stored entry, not to the local, so what a builder changes in
    // the call is visible to the test.
    sip_connection& make_call() {
        sip_connection fresh;
        fresh.name = "c1";
        fresh.line = 0;
        fresh.call_id = "d@x";
        fresh.local_address = sip_address(str("<sip:alice@10.0.0.2>;tag=a1"));
        fresh.remote_address = sip_address(str("<sip:bob@example.test>;tag=b1"));
        // The two branches differ so that a test can tell which Via an answer copied: "-inv" from
        // the INVITE, "-req" from the latest other request.
        fresh.invite_via.push_back(str("SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-inv"));
        fresh.request_via.push_back(str("SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-req"));
        // Both routes lead to the same peer address, so the choice between them does not show in
        // where an answer goes; the branch and the CSeq tell them apart.
        fresh.invite_reply = fresh.request_reply =
            reply_route_to(str("udp"), str("192.0.2.8"), 5060, fresh.invite_via.front());
        fresh.record_route.push_back(sip_address(str("<sip:proxy.example.test;lr>")));
        // Different from remote_cseq for the same reason: a 4 in the answer's CSeq comes from the
        // INVITE, a 9 from the later request.
        fresh.invite_cseq = 4;
        fresh.remote_cseq = 9;
        fresh.local_media = "192.168.0.10:10002";
        fresh.remote_media = "192.0.2.8:4000";
        fresh.codecs = "0 8";
        fresh.diversion.push_back(str("<sip:first@x>"));
        fresh.diversion.push_back(str("<sip:second@x>"));
        // The transmit counterpart stays unset, and the "bye" row expects its header to be
        // missing.
        fresh.rtp_rx_stat = "rx";
        return *agent().connections.push_front(fresh);
    }
};

}  // namespace

// All rows work on one call record, so their order counts: the "ok" row, which needs media and
// codecs for its SDP, must come before the refusals, as the checks after the loop find both
// emptied.
TEST_F(Builders, EachAnswerHasItsStatusLineCSeqViaAndHeaders) {
    sip_connection& call = make_call();
    sip& s = agent();
    const struct {
        const char* name;
        // Deferred, so that the builder runs inside the loop, after the phone is made current and
        // the texts already sent are counted.
        std::function<void()> build;
        const char* first_line;
        const char* cseq;
        const char* branch;
        std::vector<std::pair<const char*, const char*>> headers;  // "" : must be absent
    } cases[] = {
        {"ringing", [&] { s.send_ringing(call); }, "SIP/2.0 180 Ringing", "4 INVITE", "inv",
         {{"Allow-Events", "talk, hold, refer"}, {"Record-Route", "<sip:proxy.example.test;lr>"}, {"Require", ""},
          {"User-Agent", ""}}},
        {"ok", [&] { s.send_ok_invite(call); }, "SIP/2.0 200 Ok", "4 INVITE", "inv",
         {{"Content-Type", "application/sdp"}, {"User-Agent", "drux710-3.56y"}, {"Supported", "timer, 100rel, replaces"}}},
        {"terminated", [&] { s.send_request_terminated(call); }, "SIP/2.0 487 Request Terminated", "4 INVITE", "inv", {}},
        {"notify", [&] { s.send_notify_ok(call); }, "SIP/2.0 200 Ok", "9 NOTIFY", "req", {}},
        {"cancel", [&] { s.send_cancel_ok(call); }, "SIP/2.0 200 OK", "4 CANCEL", "req", {{"Contact", ""}}},
        {"bye", [&] { s.send_bye_ok(call); }, "SIP/2.0 200 OK", "9 BYE", "req",
         {{"RTP-RxStat", "rx"}, {"RTP-TxStat", ""}, {"User-Agent", "drux710-3.56y"}}},
        {"redirect", [&] { s.send_redirect(call, str("<sip:carol@x>")); }, "SIP/2.0 302 Moved Temporarily",
         "4 INVITE", "inv", {{"Contact", "<sip:carol@x>"}, {"Diversion", "<sip:first@x>"}}},
        {"refer", [&] { s.send_refer_accepted(call); }, "SIP/2.0 202 Accepted", "9 REFER", "req", {}},
        {"415", [&] { s.send_response(call, str("415 Media Type Not Supported"), 4, str("INVITE")); },
         "SIP/2.0 415 Media Type Not Supported", "4 INVITE", "inv", {{"Accept", "application/sdp"}}},
        {"488", [&] { s.send_response(call, str("488 Not Acceptable Here"), 9, str("OPTIONS")); },
         "SIP/2.0 488 Not Acceptable Here", "9 OPTIONS", "req",
         {{"Warning", "304 192.168.0.10 \"No supported media type found\""}}},
        {"420", [&] { s.send_bad_extension(call, str("foo, bar")); }, "SIP/2.0 420 Bad Extension", "9 ", "req",
         {{"Unsupported", "foo, bar"}}},
    };
    for (const auto& c : cases) {
        const size_t before = sip_sent.size();
        current_phone = phones.begin();
        c.build();
        take();
        // Exactly one new text per builder. An ASSERT, because back() below would otherwise return
        // the previous row's answer, or nothing at all on the first row.
        ASSERT_EQ(sip_sent.size(), before + 1) << c.name;
        const std::string& text = sip_sent.back().text;
        EXPECT_EQ(text.substr(0, text.find("\r\n")), c.first_line) << c.name;
        // Compared as a prefix: "9 " in the "420" row fixes the number and leaves the method open.
        EXPECT_EQ(sip_header(text, "CSeq").substr(0, strlen(c.cseq)), c.cseq) << c.name;
        EXPECT_NE(sip_header(text, "Via").find(std::string("z9hG4bK-") + c.branch), std::string::npos) << c.name;
        // An answer keeps the From and To of the request, and the requests here come from the
        // peer, so From is the remote address and To the local one.
        EXPECT_EQ(sip_header(text, "From"), "<sip:bob@example.test>;tag=b1") << c.name;
        EXPECT_EQ(sip_header(text, "To"), "<sip:alice@10.0.0.2>;tag=a1") << c.name;
        for (const auto& h : c.headers) EXPECT_EQ(sip_header(text, h.first), h.second) << c.name << " " << h.first;
    }
    EXPECT_EQ(to_std(call.remote_media), "0.0.0.0:0") << "a refused call keeps no media address";
    EXPECT_TRUE(call.codecs.is_empty());
    // Still set although refusals were built on the same call after its 200.
    EXPECT_EQ(call.answered, 1);
}

// The RSeq counter belongs to the call, not to the kind of answer: the 180 takes 1 and the 183
// after it takes 2.
TEST_F(Builders, ReliableProvisionalAnswersCountTheirRSeq) {
    sip_connection& call = make_call();
    call.peer_100rel = 1;
    set(setting_id::require_prack, "ON");
    current_phone = phones.begin();
    agent().send_ringing(call);
    agent().send_session_progress(call);
    take();
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(sip_header(sip_sent[0].text, "Require"), "100rel");
    EXPECT_EQ(sip_header(sip_sent[0].text, "RSeq"), "1");
    EXPECT_EQ(sip_header(sip_sent[1].text, "RSeq"), "2");
    set(setting_id::require_prack, "off");
    // The peer still supports 100rel here; turning the setting off is enough to make the answer
    // unreliable.
    agent().send_ringing(call);
    take();
    EXPECT_EQ(sip_header(sip_sent[2].text, "RSeq"), "");
}

// A result is the date minus now (1700000000), negative for the past: 23:13:20 gives 3600,
// 22:13:10 gives -10. A plain number is taken as seconds already, blanks around it allowed. Text
// that does not parse, such as a full month name or day 00, gives 0, which a caller cannot tell
// from "now". The two-digit year 99 is 1999.
TEST_F(Builders, DatesAreSecondsFromNow) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ, so that the machine's own zone cannot shift the
    // expected values.
    tzset();
    // Now is 14 Nov 2023 22:13:20 UTC.
    const struct {
        const char* text;
        long long seconds;
    } cases[] = {
        {"3600", 3600},
        {" -5 ", -5},
        {"abc", 0},
        {"Tue, 14 Nov 2023 23:13:20 GMT", 3600},
        {"14 Nov 2023 23:13:20 GMT", 3600},
        {"Tue, 14 NOV 2023 22:13:10 GMT", -10},
        {"Tue, 14 November 2023 22:13:10 GMT", 0},
        {"Thu, 01 Jan 2050 00:00:00 GMT", 2114380800LL - 1700000000LL},  // counts as 2037
        {"Fri, 01 Jan 99 00:00:00 GMT", 915148800LL - 1700000000LL},
        {"Mon, 00 Jan 2020 00:00:00 GMT", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_date(str(c.text)), c.seconds) << c.text;
}

// Negative times become 0. 4000000000 s would be 4000000000000 ms, so it is cut to 2000000000,
// which still fits a signed 32-bit integer.
TEST_F(Builders, TimesFromPeersAreClampedBeforeTheyBecomeTimers) {
    EXPECT_EQ(peer_seconds_ms(-1), 0);
    EXPECT_EQ(peer_seconds_ms(3600), 3600000);
    EXPECT_EQ(peer_seconds_ms(4000000000LL), 2000000000);
}

// 4294967295 x 1000 and 3000000000 x 1.5 would overflow 32 bits. Trailing zeros are dropped (120 x
// 0.05 is "6", not "6.00"), an empty count stays empty, and an empty multiplier leaves the count
// as it is.
TEST_F(Builders, ChargingAmountsAreComputedIn64Bits) {
    const struct {
        const char* count;
        const char* multiplier;
        const char* amount;
    } cases[] = {
        {"250", "0.01", "2.5"}, {"3", "0.5", "1.5"},   {"2", "1.5", "3"},  {"7", "2", "14"},
        {"4", "0", "0"},        {"120", "0.05", "6"},  {"", "2", ""},      {"5", "", "5"},
        {"4294967295", "1000", "4294967295000"},       {"3000000000", "1.5", "4500000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_std(aoc_multiply(str(c.count), str(c.multiplier))), c.amount) << c.count << " x " << c.multiplier;
}

TEST_F(Builders, AChargingHeaderBecomesAnAocEvent) {
    sip_connection& call = make_call();
    current_phone = phones.begin();
    agent().parse_charging_info(call, str("charging-info=currency;amount=120;multiplier=0.05;currency=EUR;remaining=80"));
    set(setting_id::aoc_amount_display, "balance");
    // The same header again, now reporting what is left: 80 x 0.05 = 4 instead of the 120 x 0.05 =
    // 6 spent.
    agent().parse_charging_info(call, str("charging-info=currency;amount=120;multiplier=0.05;currency=EUR;remaining=80"));
    agent().parse_charging_info(call, str("charging-info=pulse;recorded-units=3"));
    agent().parse_charging_info(call, str("charging-info=other"));
    // Four headers, three events: the unknown kind "other" raises none. The pulse header names no
    // currency and is reported with "$", and its recorded units are used although the setting
    // still asks for the balance.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].a1 + " " + events[0].a2 + " " + events[0].a3, "currency EUR 6");
    EXPECT_EQ(events[1].a3, "4");
    EXPECT_EQ(events[2].a1 + " " + events[2].a2 + " " + events[2].a3, "pulse $ 3");
}

TEST_F(Builders, SettingsAccessorsFallBackAsDocumented) {
    current_phone = phones.begin();
    const struct {
        int id;
        const char* value;
        std::function<int()> read;
        int expected;
    } cases[] = {
        {setting_id::sip_retry_t1, "0", [&] { return agent().t1(); }, 500},
        {setting_id::sip_retry_t1, "-5", [&] { return agent().t1(); }, 500},
        {setting_id::sip_retry_t1, "750", [&] { return agent().t1(); }, 750},
        // T1 is at most T2, so that a transaction (64 x T1) ends within
        // minutes, before the 300 s retry of a REGISTER or SUBSCRIBE.
        {setting_id::sip_retry_t1, "4000", [&] { return agent().t1(); }, 4000},
        {setting_id::sip_retry_t1, "4001", [&] { return agent().t1(); }, 4000},
        {setting_id::sip_retry_t1, "60000", [&] { return agent().t1(); }, 4000},
        {setting_id::sip_retry_t1, "40000000", [&] { return agent().t1(); }, 4000},
        {setting_id::sip_retry_t1, "99999999999", [&] { return agent().t1(); }, 4000},
        {setting_id::sip_retry_t1, "-99999999999", [&] { return agent().t1(); }, 500},
        {setting_id::dtmf_payload_type, "8", [&] { return agent().dtmf_payload_type(); }, 101},
        {setting_id::dtmf_payload_type, "96", [&] { return agent().dtmf_payload_type(); }, 96},
        {setting_id::dtmf_payload_type, "", [&] { return agent().dtmf_payload_type(); }, 101},
        {setting_id::outgoing_identity, "7", [&] { return agent().outgoing_line(); }, 6},
        {setting_id::outgoing_identity, "8", [&] { return agent().outgoing_line(); }, 0},
        {setting_id::outgoing_identity, "0", [&] { return agent().outgoing_line(); }, 0},
        {setting_id::session_timer, "-1", [&] { return agent().session_expires(); }, 3600},
    };
    // The value has to be stored before read() runs, as the accessor looks the setting up at the
    // time of the call.
    for (const auto& c : cases) {
        set(c.id, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.value;
    }
    const int codecs[] = {setting_id::codec1_name, setting_id::codec2_name, setting_id::codec3_name,
                          setting_id::codec4_name, setting_id::codec5_name, setting_id::codec6_name};
    const char* values[] = {"0", "8", "0", "8", "18", "18"};
    for (int i = 0; i < 6; i++) set_indexed(codecs[i], 1, values[i]);
    // Repeated codecs are dropped and the first occurrence keeps its place: 0 8 0 8 18 18 becomes
    // 0 8 18.
    EXPECT_EQ(to_std(agent().codec_list(0)), "0 8 18");
    EXPECT_EQ(to_std(agent().codec_list(-1)), "0 8 3 4 9 18");
}
