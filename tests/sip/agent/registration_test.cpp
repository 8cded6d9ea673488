// Registration of the identities: the REGISTER on the wire, the answers of a
// registrar (digest challenges, grants, refusals, time-outs) and the timers
// they arm, the REGISTRATION events, keep-alives and REREGISTER.
#include <set>

#include "agent_fixture.h"
#include "foundation/digest_auth.h"
#include "foundation/md5.h"
#include "sip/agent/digest.h"
#include "support/random_refusal.h"

using namespace agent_test;

namespace {

// The value of an auth-param in an Authorization header value.
std::string auth_param(const std::string& value, const std::string& name) {
    const size_t at = value.find(name + "=");
    if (at == std::string::npos) return std::string();
    size_t start = at + name.size() + 1;
    if (value[start] == '"') return value.substr(start + 1, value.find('"', start + 1) - start - 1);
    return value.substr(start, value.find(',', start) - start);
}

class Registration : public agent_fixture {
protected:
    void SetUp() override {
        agent_fixture::SetUp();
        if (HasFatalFailure()) return;
        set_indexed(setting_id::user_host, 1, "192.0.2.9");
        set_indexed(setting_id::user_pass, 1, "secret");
        // The settings have loaded: the stack registers, and later changes
        // reach it at once.
        the_phone->settings.enable_notify(true);
        take();
        ASSERT_FALSE(last_register().empty());
        events.clear();
    }

    // The last REGISTER the phone sent; empty when none.
    std::string last_register() const {
        for (auto d = sip_sent.rbegin(); d != sip_sent.rend(); ++d)
            if (d->text.compare(0, 9, "REGISTER ") == 0) return d->text;
        return std::string();
    }
    // REGISTER requests sent so far, retransmissions not counted.
    int registers() const {
        std::set<std::string> seen;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 9, "REGISTER ") == 0)
                seen.insert(sip_header(d.text, "Call-ID") + " " + sip_header(d.text, "CSeq"));
        return static_cast<int>(seen.size());
    }
    int cseq_of_last_register() const { return std::stoi(sip_header(last_register(), "CSeq")); }
    // The host a REGISTER text went to, where its answers come from.
    std::string host_of(const std::string& reg) const {
        for (const datagram& d : sip_sent)
            if (d.text == reg) return d.remote.substr(0, d.remote.rfind(':'));
        return "192.0.2.9";
    }

    // The registrar's answer to a REGISTER text, with extra header lines.
    static std::string answer(const std::string& reg, const std::string& status, const std::string& extra) {
        return "SIP/2.0 " + status + "\r\nVia: " + sip_header(reg, "Via") + "\r\nFrom: " + sip_header(reg, "From") +
               "\r\nTo: " + sip_header(reg, "To") + ";tag=reg1\r\nCall-ID: " + sip_header(reg, "Call-ID") +
               "\r\nCSeq: " + sip_header(reg, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }
    // A 200 granting the REGISTER's own Contact with the Contact parameters.
    void grant(const std::string& contact_params, const std::string& extra = "") {
        const std::string reg = last_register();
        deliver(answer(reg, "200 OK", "Contact: " + sip_header(reg, "Contact") + contact_params + "\r\n" + extra),
                "192.0.2.9");
    }
    // Moves the clock ms on and returns how many REGISTERs went out then.
    int registers_after(int64_t ms) {
        const int before = registers();
        advance(ms);
        return registers() - before;
    }
    // Line 0's last REGISTRATION event of the kind (CONFIRMED, REFUSED);
    // an empty event when none, so that a missing one fails the row rather
    // than the test program.
    event last_registration(const std::string& a1) const {
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->word == "REGISTRATION" && e->a1 == a1 && e->a2 == "0") return *e;
        return event();
    }
    // The reason of line 0's last REFUSED; empty when none.
    std::string refused_reason() const { return last_registration("REFUSED").a4; }
    int events_with(const std::string& a1) const {
        int n = 0;
        for (const event& e : events) n += e.word == "REGISTRATION" && e.a1 == a1 && e.a2 == "0" ? 1 : 0;
        return n;
    }
};

TEST_F(Registration, TheRegisterNamesTheIdentityAndItsContact) {
    const std::string reg = last_register();
    EXPECT_EQ(reg.substr(0, reg.find("\r\n")), "REGISTER sip:192.0.2.9 SIP/2.0");
    EXPECT_EQ(sip_header(reg, "To"), "<sip:alice@192.0.2.9>");
    EXPECT_EQ(sip_header(reg, "From").find("<sip:alice@192.0.2.9>;tag="), 0u) << reg;
    EXPECT_EQ(sip_header(reg, "CSeq"), "1 REGISTER");
    EXPECT_EQ(registers(), 1) << "lines without identity send nothing";
    const std::string contact = sip_header(reg, "Contact");
    const std::string line_id = agent().registrations[0].line_id.is_empty() ? "" : to_std(agent().registrations[0].line_id);
    EXPECT_EQ(line_id.size(), 8u);
    EXPECT_EQ(contact, "<sip:alice@10.0.0.2:5060;line=" + line_id + ">;q=1.0");
    EXPECT_EQ(sip_header(reg, "Expires"), "3600");
    EXPECT_EQ(sip_header(reg, "User-Agent"), "drux710-3.56y");
    EXPECT_EQ(sip_header(reg, "P-NAT-Refresh"), "15");
    EXPECT_EQ(sip_header(reg, "Supported"), "gruu");
    EXPECT_EQ(sip_header(reg, "Allow-Events"), "dialog");
    EXPECT_EQ(sip_header(reg, "X-Real-IP"), "10.0.0.2");
    EXPECT_NE(reg.find("WWW-Contact: <http://10.0.0.2:80>\r\nWWW-Contact: <https://10.0.0.2:443>\r\n"),
              std::string::npos)
        << reg;
    const std::string call_id = sip_header(reg, "Call-ID");
    EXPECT_EQ(call_id.substr(call_id.find('@')), "@10-0-0-2");
    EXPECT_EQ(call_id.find('-'), 12u) << call_id;
}

// RFC 2617 section 3.5: the client's response with qop=auth, without qop,
// and from a stored HA1 in place of the password.
TEST_F(Registration, DigestResponsesOfTheRfc2617Example) {
    const std::string challenge =
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    const std::string without_qop =
        "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"";
    const struct {
        const char* pass;
        const char* hash;
        std::string challenge;
        const char* qop;
        const char* response;
    } cases[] = {
        {"Circle Of Life", "", challenge, "auth", "6629fae49393a05397450978507c4ef1"},
        {"Circle Of Life", "", without_qop, "", "670fd8c2df070c60b045671b8b24ff02"},
        {"", "939e7578ed9e3c518a452acee763bce9", challenge, "auth", "6629fae49393a05397450978507c4ef1"},
        {"", "939e7578ed9e3c518a452acee763bce9", without_qop, "", "670fd8c2df070c60b045671b8b24ff02"},
    };
    for (const auto& c : cases) {
        identity_values mufasa;
        mufasa.user_name = "Mufasa";
        mufasa.user_host = "host.com";
        mufasa.user_pass = c.pass;
        mufasa.user_hash = c.hash;
        digest_credentials out;
        ASSERT_TRUE(match_challenge(mufasa, to_str(c.challenge), str("GET"), str("/dir/index.html"), false,
                                    str("0a4f113b"), out));
        EXPECT_EQ(to_std(out.response), c.response) << c.challenge << " " << c.hash;
        EXPECT_EQ(to_std(out.qop), c.qop);
        EXPECT_EQ(to_std(out.username), "Mufasa");
        EXPECT_EQ(to_std(out.uri), "/dir/index.html");
    }
    digest_credentials out;
    for (const char* refused : {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",
                                "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", "Basic realm=\"r\""})
        EXPECT_FALSE(match_challenge(identity_values(), str(refused), str("GET"), str("/"), false, str("0a4f113b"), out)) << refused;
}

TEST_F(Registration, AChallengeIsAnsweredOncePerRealm) {
    const std::string first = last_register();
    const struct {
        std::string challenge_header;
        std::string answer_header;
        bool qop;
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\", qop=\"auth,auth-int\", opaque=\"xyz\"",
         "Authorization", true},
        {"WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"", "Authorization", false},
        {"Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"abc\", algorithm=MD5", "Proxy-Authorization", false},
    };
    for (const auto& c : cases) {
        const int before = registers();
        const int cseq = cseq_of_last_register();
        deliver(answer(last_register(), "401 Unauthorized", c.challenge_header + "\r\n"), "192.0.2.9");
        ASSERT_EQ(registers(), before + 1) << c.challenge_header;
        const std::string resent = last_register();
        EXPECT_EQ(sip_header(resent, "CSeq"), std::to_string(cseq + 1) + " REGISTER");
        EXPECT_EQ(sip_header(resent, "Call-ID"), sip_header(first, "Call-ID"));
        const std::string value = sip_header(resent, c.answer_header);
        const std::string cnonce = auth_param(value, "cnonce");
        const std::string expected =
            to_std(digest_response(str("abc"), str("alice"), str("pbx"), str("secret"), str("REGISTER"),
                                   str("sip:192.0.2.9"), str(c.qop ? "auth" : ""), str("00000001"), to_str(cnonce)));
        std::string wanted = "Digest username=\"alice\",realm=\"pbx\",nonce=\"abc\",uri=\"sip:192.0.2.9";
        if (c.qop) wanted += "\",qop=auth,nc=00000001,cnonce=\"" + cnonce;
        wanted += "\",response=\"" + expected;
        if (c.qop) wanted += "\",opaque=\"xyz";
        EXPECT_EQ(value, wanted + "\",algorithm=md5");
        if (c.qop) {
            EXPECT_EQ(cnonce.size(), 8u);
        }
        // The registrar challenging the answer again for the same realm ends
        // the attempt: nothing more is sent, the line is refused after 10 s
        // and tried again after half of 3600 s.
        events.clear();
        deliver(answer(resent, "401 Unauthorized", c.challenge_header + "\r\n"), "192.0.2.9");
        EXPECT_EQ(registers(), before + 1);
        advance(10000);
        EXPECT_EQ(events_with("REFUSED"), 1);
        EXPECT_EQ(registers_after(1800000 - 10001), 0);
        ASSERT_EQ(registers_after(1), 1);
    }
}

// A client nonce is what keeps an answer to a challenge from being
// replayed: without random bytes for it the challenge is not answered, and
// the line is refused as for a challenge it cannot answer.
TEST_F(Registration, WithoutRandomBytesAChallengeIsNotAnswered) {
    const int before = registers();
    const std::string first = last_register();
    ASSERT_TRUE(test_support::without_random([&] {
        deliver(answer(first, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\", qop=\"auth\"\r\n"),
                "192.0.2.9");
    }));
    EXPECT_EQ(registers(), before);
    EXPECT_EQ(test_support::log_lines_with("No random client nonce: challenge for "), 1);
    EXPECT_EQ(test_support::log_lines_with("send_packet: REGISTER"), 0);
    advance(10000);
    EXPECT_EQ(events_with("REFUSED"), 1);
}

TEST_F(Registration, AnUnsupportedAlgorithmIsRefusedWithoutSendingAnything) {
    const int before = registers();
    deliver(answer(last_register(), "401 Unauthorized",
                   "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\", algorithm=SHA-256\r\n"),
            "192.0.2.9");
    EXPECT_EQ(registers(), before);
    advance(10000);
    ASSERT_EQ(events_with("REFUSED"), 1);
    EXPECT_EQ(last_registration("REFUSED").a3, "alice@192.0.2.9");
}

// The time a 200 grants (the own Contact's expires, else the Expires
// header, else the identity's user_expiry of 3600) sets when the line is
// refreshed: at half the grant, after 15 s for a grant shorter than that,
// and the binding of such a grant lapses before it. A grant of no time is a
// refusal: REFUSED 10 s on (a line registered before stays so until then),
// the retry after half the last grant (3600 s before any) or 15 s at least.
// Rows run in turn on one line.
TEST_F(Registration, TheGrantedTimeSetsTheRefreshAndWhetherTheLineIsRegistered) {
    const struct {
        std::string params;
        std::string extra;
        bool confirmed;   // the 200 reports the line registered
        int expiry;       // as kept and shown; 0: not looked at
        int refresh_ms;   // when the next REGISTER goes out
        bool lapsed;      // REFUSED by then, the line unregistered
    } rows[] = {
        {";expires=0", "", false, 0, 1800000, true},
        {";expires=1", "", true, 1, 15000, true},
        {";expires=14", "", true, 14, 15000, true},
        {";expires=15", "", true, 15, 7500, false},
        {";expires=16", "", true, 16, 8000, false},
        {";expires=3600", "", true, 3600, 1800000, false},
        {"", "", true, 3600, 1800000, false},
        {"", "Expires: 0\r\n", false, 0, 1800000, true},
        {";expires=1", "", true, 1, 15000, true},
        {";expires=-5", "", false, 0, 15000, true},
        {"", "Expires: Thu, 01 Dec 2011 16:00:00 GMT\r\n", false, 0, 15000, true},
        {"", "Expires: 120\r\n", true, 120, 60000, false},
        {";expires=soon", "Expires: 300\r\n", true, 300, 150000, false},
        {";expires=2345678", "", true, 2000000, 0, false},
        {";expires=99999999999", "", true, 2000000, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.params + row.extra);
        events.clear();
        grant(row.params, row.extra);
        EXPECT_EQ(events_with("CONFIRMED"), row.confirmed ? 1 : 0);
        if (row.confirmed) {
            EXPECT_EQ(agent().registrations[0].registered, 1);
            EXPECT_EQ(last_registration("CONFIRMED").a4, "OK");
        }
        if (row.expiry) { EXPECT_EQ(agent().registrations[0].expiry, row.expiry); }
        if (row.refresh_ms == 0) {  // the long grants are not waited for
            agent().send_register(0, 3600);
            take();
            continue;
        }
        EXPECT_EQ(registers_after(row.refresh_ms - 1), 0);
        EXPECT_EQ(events_with("REFUSED"), row.lapsed ? 1 : 0);
        EXPECT_EQ(agent().registrations[0].registered, row.lapsed ? 0 : 1);
        // A grant of no time is refused for a reason of its own, not the
        // 200's "OK".
        if (!row.confirmed) { EXPECT_EQ(refused_reason(), "No time granted"); }
        EXPECT_EQ(registers_after(1), 1);
    }
}

TEST_F(Registration, WithoutAnyRefreshTheLineIsRefusedAtTheEndOfTheGrant) {
    grant(";expires=3600;display-expires=120");
    advance(119000);
    EXPECT_EQ(events_with("REFUSED"), 0);
    advance(1000);
    EXPECT_EQ(events_with("REFUSED"), 1);
    EXPECT_EQ(agent().registrations[0].registered, 0);
}

// display-expires is taken as given, below the bound of the granted time
// too; only its top is bounded.
TEST_F(Registration, AShortDisplayExpiryIsTakenAsGiven) {
    const struct {
        const char* value;
        int refused_after_ms;
    } rows[] = {{"5", 5000}, {"14", 14000}, {"0", 0}, {"-3", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        events.clear();
        grant(std::string(";expires=3600;display-expires=") + row.value);
        if (row.refused_after_ms > 0) {
            advance(row.refused_after_ms - 1);
            EXPECT_EQ(events_with("REFUSED"), 0);
        }
        advance(1);
        EXPECT_EQ(events_with("REFUSED"), 1);
        // The refresh after half the grant asks again.
        ASSERT_EQ(registers_after(1800000 - row.refused_after_ms), 1);
    }
}

TEST_F(Registration, RefusalsAndTimeOutsRetryOnTheirSchedules) {
    set_indexed(setting_id::user_expiry, 1, "20");
    events.clear();
    // A 403 on the first REGISTER: REFUSED after 10 s, again after 15 s.
    deliver(answer(last_register(), "403 Forbidden", ""), "192.0.2.9");
    advance(10000);
    ASSERT_EQ(events_with("REFUSED"), 1);
    EXPECT_EQ(refused_reason(), "Forbidden");
    EXPECT_EQ(registers_after(4999), 0);
    EXPECT_EQ(registers_after(1), 1);
    // After a grant of 3600 s, a 403 retries after 1800 s.
    grant(";expires=3600");
    advance(1800000);
    deliver(answer(last_register(), "403 Forbidden", ""), "192.0.2.9");
    EXPECT_EQ(registers_after(1799999), 0);
    EXPECT_EQ(registers_after(1), 1);
    // A 408 retries after 60 s and reports nothing of its own.
    events.clear();
    deliver(answer(last_register(), "408 Request Timeout", ""), "192.0.2.9");
    EXPECT_EQ(registers_after(59999), 0);
    EXPECT_EQ(registers_after(1), 1);
}

// A new REGISTER of the line waits while the last one, which its registrar
// answered only 100, is still open: only that one's repetitions go until it
// has its final answer or times out (64 x T1, 32 s). The line's own retry
// then keeps the schedule that end sets (the grant's refresh, a minute after
// a time-out); a REGISTER asked for otherwise (as after the removal of the
// line's old binding) goes as soon as the open one ended.
TEST_F(Registration, ANewRegisterWaitsUntilTheOpenOneEnds) {
    const struct row {
        bool retry;     // the line's retry timer asks, else a direct request
        bool granted;   // the open one ends with a 200, else with its time-out
        int next_ms;    // after that end, when the next REGISTER goes; -1: not within 100 s
    } rows[] = {{true, true, -1}, {true, false, 60000}, {false, true, 0}, {false, false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.retry ? "retry" : "asked") + (r.granted ? ", granted" : ", timed out"));
        grant(";expires=3600");
        sip_sent.clear();
        agent().send_register(0, 3600);
        take();
        const std::string open = last_register();
        ASSERT_FALSE(open.empty());
        deliver(answer(open, "100 Trying", ""), "192.0.2.9");
        advance(1000);
        if (r.retry)
            sip::reregister_timeout(&agent(), id_pointer(0));
        else
            agent().send_register(0, 3600);
        take();
        EXPECT_EQ(registers(), 1) << "a second REGISTER while the first is open";
        if (r.granted) {
            EXPECT_EQ(registers_after(10000), 0);
            grant(";expires=3600");
        } else {
            EXPECT_EQ(registers_after(30999), 0) << "before the time-out";
            advance(1);
        }
        if (r.next_ms > 0) {
            EXPECT_EQ(registers_after(r.next_ms - 100), 0);
        }
        advance(r.next_ms < 0 ? 100000 : 200);
        EXPECT_EQ(registers(), r.next_ms < 0 ? 1 : 2);
    }
}

TEST_F(Registration, NatRefreshSendsFourZeroBytesToTheRegistrar) {
    grant(";expires=3600", "P-NAT-Refresh: 30\r\n");
    const auto keep_alives = [this] {
        int n = 0;
        for (const datagram& d : sip_sent) {
            if (d.text != std::string(4, '\0')) continue;
            EXPECT_EQ(d.remote, "192.0.2.9:5060");
            n++;
        }
        return n;
    };
    advance(29999);
    EXPECT_EQ(keep_alives(), 0);
    advance(1);
    EXPECT_EQ(keep_alives(), 1);
    advance(30000);
    EXPECT_EQ(keep_alives(), 2);
}

TEST_F(Registration, TheGruuOfTheOwnContactBecomesTheContactOfCalls) {
    grant(";expires=3600;gruu=\"sip:alice@192.0.2.9;gr=urn:uuid:f81d\"");
    EXPECT_EQ(to_std(agent().registrations[0].gruu), "sip:alice@192.0.2.9;gr=urn:uuid:f81d");
}

// REREGISTER after a change registers the line anew (a new Call-ID). The
// old binding is removed (Expires 0, the old Call-ID, the old Contacts)
// only where the new REGISTER does not take its place: a registrar updates
// the binding of the same address of record and Contact from a REGISTER of
// another Call-ID, and a removal of that same binding sent beside it could
// reach the registrar last and leave the line unbound. So a new user name,
// registrar or address of the phone is removed first; a new display name,
// password, hash, q or outbound proxy is only registered anew.
TEST_F(Registration, ReregisterRemovesTheOldBindingOnlyWhereTheNewRegisterDoesNotReplaceIt) {
    grant(";expires=3600");
    const std::string line_id = to_std(agent().registrations[0].line_id);
    const int before = registers();
    agent().command(str("REREGISTER"), str(), str(), str(), str(), str(), str());
    take();
    EXPECT_EQ(registers(), before) << "nothing changed";
    const struct {
        const char* change;
        int id;
        int index;  // 0 for a setting of the phone
        const char* value;
        bool removed;
    } rows[] = {
        {"q", setting_id::user_q, 1, "0.5", false},
        {"display name", setting_id::user_realname, 1, "Alice A", false},
        {"password", setting_id::user_pass, 1, "other", false},
        {"hash", setting_id::user_hash, 1, "0123456789abcdef0123456789abcdef", false},
        {"outbound proxy", setting_id::user_outbound, 1, "sip:192.0.2.60", false},
        {"user name", setting_id::user_name, 1, "bob", true},
        {"registrar", setting_id::user_host, 1, "192.0.2.10", true},
        {"the phone's address", setting_id::ip_adr, 0, "10.0.0.3", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        const std::string old = last_register();
        sip_sent.clear();
        if (row.index)
            set_indexed(row.id, row.index, row.value);
        else
            set(row.id, row.value);
        take();
        std::vector<std::string> sent;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 9, "REGISTER ") == 0) sent.push_back(d.text);
        ASSERT_EQ(sent.size(), row.removed ? 2u : 1u);
        const std::string fresh = sent.back();
        EXPECT_NE(sip_header(fresh, "Call-ID"), sip_header(old, "Call-ID"));
        EXPECT_EQ(sip_header(fresh, "Expires"), "3600");
        EXPECT_NE(sip_header(fresh, "Contact").find(";line=" + line_id + ">;q=0.5"), std::string::npos) << fresh;
        if (row.removed) {
            const std::string removal = sent.front();
            EXPECT_EQ(sip_header(removal, "Expires"), "0");
            EXPECT_EQ(sip_header(removal, "Call-ID"), sip_header(old, "Call-ID"));
            EXPECT_EQ(sip_header(removal, "To"), sip_header(old, "To"));
            EXPECT_EQ(sip_header(removal, "Contact"), sip_header(old, "Contact")) << "the old binding";
        }
        // The new REGISTER granted: the line stands for the next change.
        deliver(answer(fresh, "200 OK", "Contact: " + sip_header(fresh, "Contact") + ";expires=3600\r\n"),
                host_of(fresh));
        ASSERT_EQ(agent().registrations[0].registered, 1);
    }
}

// Only the registrar's host changed, so the removal of the old binding
// names the Contacts the line registers anew. A registrar that keeps one
// address of record per user, whatever host its requests name, takes that
// removal for the new binding when it comes last (its first copy lost):
// once the removal is granted, the line registers once more. A refused
// removal removed nothing and changes nothing.
TEST_F(Registration, AGrantedRemovalOfTheSameContactsUnderTheOldRegistrarIsFollowedByARegisterAnew) {
    for (const char* status : {"200 OK", "404 Not Found"}) {
        SCOPED_TRACE(status);
        grant(";expires=3600");
        sip_sent.clear();
        set_indexed(setting_id::user_host, 1, std::string(status) == "200 OK" ? "192.0.2.10" : "192.0.2.9");
        take();
        ASSERT_EQ(registers(), 2);
        const std::string removal = sip_sent.front().text;
        ASSERT_EQ(sip_header(removal, "Expires"), "0");
        const std::string fresh = last_register();
        EXPECT_EQ(sip_header(removal, "Contact"), sip_header(fresh, "Contact"));
        deliver(answer(fresh, "200 OK", "Contact: " + sip_header(fresh, "Contact") + ";expires=3600\r\n"),
                host_of(fresh));
        const int before = registers();
        deliver(answer(removal, status, ""), host_of(removal));
        if (std::string(status) != "200 OK") {
            EXPECT_EQ(registers(), before);
            continue;
        }
        ASSERT_EQ(registers(), before + 1);
        const std::string again = last_register();
        EXPECT_EQ(sip_header(again, "Call-ID"), sip_header(fresh, "Call-ID"));
        EXPECT_EQ(sip_header(again, "Expires"), "3600");
        EXPECT_EQ(sip_header(again, "Contact"), sip_header(fresh, "Contact"));
        // Its repetition asks nothing more.
        deliver(answer(removal, status, ""), host_of(removal));
        EXPECT_EQ(registers(), before + 1);
    }
}

// A new outbound proxy is a new path to the registrar, which the registrar's
// trust depends on: the line registers anew at once, through it, and the
// binding the new REGISTER takes the place of is not removed; the value set
// again changes nothing, and no proxy any more registers anew once more.
TEST_F(Registration, ANewOutboundProxyRegistersAnewAtOnceThroughIt) {
    grant(";expires=3600");
    const std::string old_call_id = sip_header(last_register(), "Call-ID");
    int before = registers();
    sip_sent.clear();
    set_indexed(setting_id::user_outbound, 1, "sip:192.0.2.60");
    take();
    ASSERT_EQ(registers(), 1);
    const std::string fresh = last_register();
    EXPECT_NE(sip_header(fresh, "Call-ID"), old_call_id);
    EXPECT_EQ(sip_header(fresh, "Expires"), "3600");
    EXPECT_EQ(fresh.substr(0, fresh.find("\r\n")), "REGISTER sip:192.0.2.9 SIP/2.0");
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.60:5060") << "through the new proxy";

    deliver(answer(fresh, "200 OK", "Contact: " + sip_header(fresh, "Contact") + ";expires=3600\r\n"), "192.0.2.60");
    before = registers();
    set_indexed(setting_id::user_outbound, 1, "sip:192.0.2.60");
    take();
    EXPECT_EQ(registers(), before) << "the same proxy again";
    set_indexed(setting_id::user_outbound, 1, "");
    take();
    EXPECT_EQ(registers(), before + 1) << "no proxy any more";
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.9:5060");
}

// Without random bytes for their From tags and Call-ID neither the
// unregistration nor the new REGISTER goes out: each fails as an unreachable
// registrar does, and the line registers on that failure's schedule once the
// kernel gives random bytes again.
TEST_F(Registration, WithoutRandomBytesNoRegisterGoesOut) {
    grant(";expires=3600");
    const int before = registers();
    ASSERT_TRUE(test_support::without_random([this] {
        set_indexed(setting_id::user_name, 1, "bob");
        take();
    }));
    EXPECT_EQ(registers(), before);
    EXPECT_EQ(test_support::log_lines_with("send_packet: REGISTER"), 2);
    EXPECT_EQ(test_support::log_lines_with("without random Call-ID, From tag or branch, not sent"), 2);
    EXPECT_EQ(registers_after(299999), 0);
    ASSERT_EQ(events_with("REFUSED"), 1);
    for (const event& e : events)
        if (e.a1 == "REFUSED" && e.a2 == "0") {
            EXPECT_EQ(e.a4, "No Random Bytes");
        }
    EXPECT_EQ(registers_after(1), 1);
    const std::string fresh = last_register();
    EXPECT_NE(sip_header(fresh, "Call-ID").find("-"), std::string::npos) << fresh;
    EXPECT_NE(sip_header(fresh, "From").find(";tag="), std::string::npos) << fresh;
    EXPECT_NE(sip_header(fresh, "Contact").find(";line=" + to_std(agent().registrations[0].line_id) + ">"),
              std::string::npos)
        << fresh;
}

TEST_F(Registration, AChangedUserUnregistersTheOldIdentityWithItsOwnCredentials) {
    grant(";expires=3600");
    set_indexed(setting_id::user_name, 1, "bob");
    set_indexed(setting_id::user_pass, 1, "bobpw");
    take();
    std::string unregister;
    for (const datagram& d : sip_sent)
        if (d.text.compare(0, 9, "REGISTER ") == 0 && sip_header(d.text, "Expires") == "0") unregister = d.text;
    ASSERT_FALSE(unregister.empty());
    EXPECT_EQ(sip_header(unregister, "To"), "<sip:alice@192.0.2.9>");
    EXPECT_EQ(sip_header(unregister, "Contact").find("<sip:alice@10.0.0.2:5060;line="), 0u) << unregister;
    // Its challenge is answered as alice, with alice's password.
    deliver(answer(unregister, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n7\"\r\n"),
            "192.0.2.9");
    const std::string resent = last_register();
    EXPECT_EQ(sip_header(resent, "Expires"), "0");
    EXPECT_EQ(sip_header(resent, "Authorization"),
              "Digest username=\"alice\",realm=\"pbx\",nonce=\"n7\",uri=\"sip:192.0.2.9\",response=\"" +
                  to_std(digest_response(str("n7"), str("alice"), str("pbx"), str("secret"), str("REGISTER"),
                                         str("sip:192.0.2.9"), str(), str(), str())) +
                  "\",algorithm=md5");
}

TEST_F(Registration, TheLineOfARequestIsFoundByLineIdOrUser) {
    const std::string line_id = to_std(agent().registrations[0].line_id);
    set_indexed(setting_id::user_name, 3, "carol");
    EXPECT_EQ(agent().find_line(to_str("sip:nobody@10.0.0.2;line=" + line_id)), 0);
    EXPECT_EQ(agent().find_line(str("sip:alice@10.0.0.2;line=zzzzzzzz")), -1);
    EXPECT_EQ(agent().find_line(str("sip:carol@10.0.0.2")), 2);
    EXPECT_EQ(agent().get_registration(to_str(line_id)), 0);
    EXPECT_EQ(agent().get_registration(str()), -1);
}

}  // namespace
