// What the phone does with the daemon's answers to its settings requests:
// a refused change goes back to the value the daemon keeps, the page of the
// form that made it waits for the answers and names it, a change made on
// the keys goes on acting and brings a notice to the display. The daemon is
// the fixture's socket; its answers are fed to the phone's reader.
#include <map>
#include <string>
#include <vector>

#include "app/webserver_fixture.h"
#include "support/timers.h"

namespace {

using namespace web_test;

// Records the values an observer is called with.
struct values_seen {
    std::vector<std::string> values;
    static void on_setting(int, const str& value, void* context, void*) {
        static_cast<values_seen*>(context)->values.push_back(text(value));
    }
};

std::string answer(const std::string& status, const std::string& cseq) {
    return "LPCP/1.1 " + status + "\r\nCSeq: " + cseq + "\r\n\r\n";
}

class SettingsRefusals : public webserver_fixture {
protected:
    void SetUp() override {
        webserver_fixture::SetUp();
        keep_settings = false;  // the tests answer for the daemon
        start_with({{"phone_name", "desk"}});
        write("html/form.htm", "<html><body>[<?ssi settings_message?>]{<?ssi variable phone_name?>}</body></html>");
    }

    // The SETTINGS STORE requests in what the phone wrote.
    static std::vector<lpcp_out> stores(const std::vector<lpcp_out>& messages) {
        std::vector<lpcp_out> out;
        for (const lpcp_out& m : messages)
            if (m.start_line == "SETTINGS STORE LPCP/1.1") out.push_back(m);
        return out;
    }

    std::vector<lpcp_out> post_form(const std::string& fields) {
        return exchange("HTTP 3", "POST /form.htm HTTP/1.1\r\nHost: phone\r\nContent-Length: " +
                                      std::to_string(fields.size()) + "\r\n\r\n" + fields);
    }

    std::string name_value() { return text(the_phone->settings.get(setting_id::phone_name)); }
};

TEST_F(SettingsRefusals, ARefusedStoreGoesBackToTheValueTheDaemonKeeps) {
    values_seen seen;
    the_phone->settings.add_observer(setting_id::phone_name, &values_seen::on_setting, &seen, nullptr);
    struct row {
        const char* status;
        const char* held;  // the value after the answer
        bool sent_again;   // the kept value goes to the daemon again
    } rows[] = {
        {"413 Value too long", "desk", false},
        {"507 Settings full", "desk", false},
        {"400 Value not storable", "desk", false},
        {"503 Flash not written", "desk", true},
        {"200 Ok", "hall", false},
    };
    for (const row& r : rows) {
        the_phone->settings.set(setting_id::phone_name, str("desk"), true);
        sent();
        seen.values.clear();
        the_phone->settings.set(setting_id::phone_name, str("hall"), false);
        const std::vector<lpcp_out> sent_stores = stores(split(sent()));
        ASSERT_EQ(sent_stores.size(), 1u) << r.status;
        feed(answer(r.status, sent_stores[0].header("CSeq")));
        EXPECT_EQ(name_value(), r.held) << r.status;
        const std::vector<std::string> expected_calls =
            std::string(r.held) == "hall" ? std::vector<std::string>{"hall"} : std::vector<std::string>{"hall", "desk"};
        EXPECT_EQ(seen.values, expected_calls) << r.status;
        const std::vector<lpcp_out> again = stores(split(sent()));
        EXPECT_EQ(again.size(), r.sent_again ? 1u : 0u) << r.status;
        if (r.sent_again && !again.empty()) {
            EXPECT_EQ(again[0].body, "desk");
            // Its own refusal is only logged: no loop of restores.
            feed(answer("503 Flash not written", again[0].header("CSeq")));
            EXPECT_TRUE(stores(split(sent())).empty());
            EXPECT_EQ(name_value(), "desk");
        }
    }
    EXPECT_GE(test_support::log_lines_with("the daemon did not keep phone_name (507, settings memory full)"), 1);
}

TEST_F(SettingsRefusals, OnlyTheLastOfTwoChangesInFlightDecides) {
    struct row {
        const char* first;
        const char* second;
        const char* held;
    } rows[] = {
        {"507 Settings full", "200 Ok", "two"},
        {"507 Settings full", "507 Settings full", "desk"},
        {"200 Ok", "413 Value too long", "one"},
    };
    for (const row& r : rows) {
        the_phone->settings.set(setting_id::phone_name, str("desk"), true);
        sent();
        the_phone->settings.set(setting_id::phone_name, str("one"), false);
        the_phone->settings.set(setting_id::phone_name, str("two"), false);
        const std::vector<lpcp_out> sent_stores = stores(split(sent()));
        ASSERT_EQ(sent_stores.size(), 2u);
        feed(answer(r.first, sent_stores[0].header("CSeq")));
        EXPECT_EQ(name_value(), "two") << "the second change still waits";
        feed(answer(r.second, sent_stores[1].header("CSeq")));
        EXPECT_EQ(name_value(), r.held) << r.first << " then " << r.second;
    }
}

TEST_F(SettingsRefusals, OnlyTheAnswerOfTheRequestsOwnCSeqCounts) {
    the_phone->settings.set(setting_id::phone_name, str("hall"), false);
    const std::vector<lpcp_out> sent_stores = stores(split(sent()));
    ASSERT_EQ(sent_stores.size(), 1u);
    const int cseq = std::stoi(sent_stores[0].header("CSeq"));
    // An answer of another CSeq, a request of the daemon with the same
    // CSeq, an answer without a CSeq: none is the store's.
    feed(answer("507 Settings full", std::to_string(cseq + 1)) +
         "SETTINGS INFO LPCP/1.1\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n" + "LPCP/1.1 507 Settings full\r\n\r\n");
    EXPECT_EQ(name_value(), "hall");
    feed(answer("507 Settings full", std::to_string(cseq)));
    EXPECT_EQ(name_value(), "desk");
    // A second answer to it finds nothing left to match.
    the_phone->settings.set(setting_id::phone_name, str("hall"), true);
    sent();
    feed(answer("507 Settings full", std::to_string(cseq)));
    EXPECT_EQ(name_value(), "hall");
}

TEST_F(SettingsRefusals, TheFormsPageWaitsForTheAnswersAndNamesWhatWasNotSaved) {
    struct row {
        const char* label;
        const char* name_answer;  // empty: never answered
        const char* realname_answer;
        const char* page;
    } rows[] = {
        {"one refused", "507 Settings full", "200 Ok",
         "[<p class=\"message\" id=\"settings-result\">Not saved: phone_name (settings memory full). The phone keeps "
         "the former values.</p>]{desk}"},
        {"both kept", "200 Ok", "200 Ok", "[<p class=\"message\" id=\"settings-result\">Settings saved.</p>]{hall}"},
        // lid kept a change that acts only from its next start.
        {"one at the next start", "202 Takes effect at the next start", "200 Ok",
         "[<p class=\"message\" id=\"settings-result\">Settings saved. Takes effect at the next start: "
         "phone_name.</p>]{hall}"},
        {"one refused, one at the next start", "202 Takes effect at the next start", "507 Settings full",
         "[<p class=\"message\" id=\"settings-result\">Not saved: user_realname1 (settings memory full). The phone "
         "keeps the former values. Takes effect at the next start: phone_name.</p>]{hall}"},
        {"no answer", "", "", "[<p class=\"message\" id=\"settings-result\">No answer from the settings memory for 2 "
                              "changes: they may be gone after a restart.</p>]{hall}"},
    };
    for (const row& r : rows) {
        the_phone->settings.set(setting_id::phone_name, str("desk"), true);
        the_phone->settings.set_indexed(setting_id::user_realname, 1, str(), true);
        sent();
        const std::vector<lpcp_out> out = post_form("SETTINGS=Save&phone_name=hall&user_realname1=Bob");
        EXPECT_EQ(reply_of(out), "") << r.label << ": the page waits for the answers";
        const std::vector<lpcp_out> sent_stores = stores(out);
        ASSERT_EQ(sent_stores.size(), 2u) << r.label;
        std::string replies;
        if (*r.name_answer) {
            feed(answer(r.name_answer, sent_stores[0].header("CSeq")));
            EXPECT_EQ(reply_of(split(sent())), "") << r.label << ": one answer is still to come";
            feed(answer(r.realname_answer, sent_stores[1].header("CSeq")));
            replies = reply_of(split(sent()));
        } else {
            test_support::advance_timers(webserver::settings_wait_ms);
            replies = reply_of(split(sent()));
        }
        EXPECT_NE(replies.find(r.page), std::string::npos) << r.label << "\n" << replies;
        // The next page knows nothing of it.
        const std::string next = get("/form.htm");
        EXPECT_NE(next.find("[]"), std::string::npos) << r.label;
    }
}

TEST_F(SettingsRefusals, AConnectionClosedWhileItsPageWaitsLeavesNothingBehind) {
    const std::vector<lpcp_out> out = post_form("SETTINGS=Save&phone_name=hall");
    const std::vector<lpcp_out> sent_stores = stores(out);
    ASSERT_EQ(sent_stores.size(), 1u);
    feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: HTTP 3\r\nCSeq: 901\r\n\r\n");
    EXPECT_EQ(count_connections(), 0);
    feed(answer("507 Settings full", sent_stores[0].header("CSeq")));
    test_support::advance_timers(webserver::settings_wait_ms + 1000);
    EXPECT_EQ(reply_of(split(sent())), "");
    EXPECT_EQ(name_value(), "desk") << "the refusal still puts the value back";
    EXPECT_TRUE(test_support::timer_list_sound());
}

// The display lines the phone wrote, each followed by "|".
std::string display_lines(const std::vector<lpcp_out>& messages) {
    std::string shown;
    for (const lpcp_out& m : messages)
        if (m.start_line == "DISPLAY ASCII LPCP/1.1") shown += m.body + "|";
    return shown;
}

TEST_F(SettingsRefusals, AChangeOnTheKeysThatIsRefusedShowsANoticeUntilAKey) {
    the_phone->gui.language = 0;
    the_phone->gui.set_mode(mode_idle);
    the_phone->gui.draw();
    sent();
    {
        const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
        the_phone->settings.set(setting_id::phone_name, str("hall"), false);
    }
    const std::vector<lpcp_out> sent_stores = stores(split(sent()));
    ASSERT_EQ(sent_stores.size(), 1u);
    feed(answer("507 Settings full", sent_stores[0].header("CSeq")));
    const std::string shown = display_lines(split(sent()));
    EXPECT_NE(shown.find("Setting not saved"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Memory full"), std::string::npos) << shown;
    EXPECT_FALSE(the_phone->gui.notice_title.is_empty());
    // A key that changes nothing on the screen (CANCEL on the idle screen)
    // takes it away, and the screen under it comes back in its place.
    feed("KEYS DOWN LPCP/1.1\r\nKey: CANCEL\r\nCSeq: 902\r\n\r\n");
    EXPECT_EQ(the_phone->gui.mode, mode_idle);
    EXPECT_TRUE(the_phone->gui.notice_title.is_empty());
    const std::string after = display_lines(split(sent()));
    EXPECT_EQ(after.find("Setting not saved"), std::string::npos) << after;
    EXPECT_NE(after, "") << "the notice's text stays on the display";
    EXPECT_EQ(text(the_phone->gui.shown_line1).find("not saved"), std::string::npos);
    EXPECT_EQ(text(the_phone->gui.shown_line2).find("Memory full"), std::string::npos);

    // A refusal of a change the web or anything else made brings none.
    the_phone->settings.set(setting_id::phone_name, str("hall2"), false);
    const std::vector<lpcp_out> other = stores(split(sent()));
    ASSERT_EQ(other.size(), 1u);
    feed(answer("507 Settings full", other[0].header("CSeq")));
    EXPECT_TRUE(the_phone->gui.notice_title.is_empty());
}

// The notice is the only place that tells the user a change is lost at a
// restart: it stays in place of a screen that redraws itself every second
// (the idle screen's clock, an ended call, the system information) until
// its own end, and then the screen comes back.
TEST_F(SettingsRefusals, ANoticeStaysOverAScreenThatRedrawsItselfUntilItsEnd) {
    the_phone->gui.language = 0;
    const std::string notice = "Not kept after restart";
    for (const screen_mode mode : {mode_idle, mode_closed, mode_sysinfo}) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
        the_phone->settings.set(setting_id::dnd_mode, str("off"), true);
        for (const lpcp_out& m : stores(split(sent()))) feed(answer("200 Ok", m.header("CSeq")));
        // An ended call's screen shows what it draws while the hang-up is
        // under way.
        the_phone->gui.hangup_pending = mode == mode_closed ? 1 : 0;
        the_phone->gui.set_mode(mode);
        the_phone->gui.draw();
        sent();
        {
            const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
            the_phone->settings.set(setting_id::dnd_mode, str("on"), false);
        }
        const std::vector<lpcp_out> sent_stores = stores(split(sent()));
        ASSERT_EQ(sent_stores.size(), 1u);
        feed(answer("507 Settings full", sent_stores[0].header("CSeq")));
        ASSERT_EQ(text(the_phone->gui.shown_line1).find(notice), 0u) << text(the_phone->gui.shown_line1);
        for (int second = 1; second < gui_object::notice_ms / 1000; second++) {
            test_support::advance_timers(1000);
            EXPECT_EQ(text(the_phone->gui.shown_line1).find(notice), 0u)
                << second << " s after: |" << text(the_phone->gui.shown_line1) << "|";
        }
        test_support::advance_timers(1500);
        EXPECT_TRUE(the_phone->gui.notice_title.is_empty());
        EXPECT_EQ(text(the_phone->gui.shown_line1).find(notice), std::string::npos) << "the screen is back";
        sent();
    }
}

// What a key set acts as the user set it, whatever the daemon answers: the
// refusal changes what a restart brings back, never the phone's value, and
// calls no observer (a muted microphone would come back on). A daemon that
// took the value in memory only (503) is sent the kept value again.
TEST_F(SettingsRefusals, AChangeOnTheKeysThatIsRefusedGoesOnActing) {
    the_phone->gui.register_observers();
    struct row {
        int id;
        const char* kept;  // what the daemon keeps
        const char* keyed;  // what the key set
    } rows[] = {
        {setting_id::mute, "off", "on"},
        {setting_id::dnd_mode, "off", "on"},
        {setting_id::redirect_event, "none", "all"},
        {setting_id::redirect_number, "1", "1777"},
        {setting_id::headset_device, "none", "headset_rj"},
        {setting_id::vol_handset, "8", "12"},
        {setting_id::vol_headset, "8", "3"},
        {setting_id::vol_speaker, "8", "15"},
    };
    values_seen seen;
    for (const row& r : rows) the_phone->settings.add_observer(r.id, &values_seen::on_setting, &seen, nullptr);
    for (const char* status : {"507 Settings full", "503 Flash not written", "413 Value too long"}) {
        for (const row& r : rows) {
            const std::string name = text(the_phone->settings.name_of(r.id));
            SCOPED_TRACE(name + " refused with " + status);
            the_phone->settings.set(r.id, str(r.kept), true);
            sent();
            seen.values.clear();
            {
                const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
                the_phone->settings.set(r.id, str(r.keyed), false);
            }
            const std::vector<lpcp_out> sent_stores = stores(split(sent()));
            ASSERT_EQ(sent_stores.size(), 1u);
            feed(answer(status, sent_stores[0].header("CSeq")));
            EXPECT_EQ(text(the_phone->settings.get(r.id)), r.keyed);
            EXPECT_EQ(seen.values, std::vector<std::string>{r.keyed}) << "no observer undoes the key";
            if (r.id == setting_id::mute) {
                EXPECT_TRUE(the_phone->gui.mic_muted);
            }
            EXPECT_FALSE(the_phone->gui.notice_title.is_empty()) << "the notice tells of it";
            const std::vector<lpcp_out> again = stores(split(sent()));
            if (std::string(status).compare(0, 3, "503") == 0) {
                ASSERT_EQ(again.size(), 1u) << "the daemon is sent the kept value again";
                EXPECT_EQ(again[0].header("Name"), name);
                EXPECT_EQ(again[0].body, r.kept);
                feed(answer("200 Ok", again[0].header("CSeq")));
                EXPECT_EQ(text(the_phone->settings.get(r.id)), r.keyed);
            } else {
                EXPECT_TRUE(again.empty());
            }
            the_phone->gui.clear_notice();
        }
    }
}

// A login typed at the phone (the menu's password prompt), answered by a
// daemon whose memory is full or whose flash cannot be written: the typed
// text is never sent to be kept, the phone refused at most once and sends
// nothing more. A login the daemon itself holds (stored by an older phone)
// is cleared in it; when that is refused, the value put back (the
// daemon's own) draws the observer's clearing again, which is not stored.
TEST_F(SettingsRefusals, ALoginTypedWhileTheDaemonRefusesIsNeverSentAndEndsAtOnce) {
    struct row {
        const char* label;
        bool held;  // the daemon holds the login "4711" and reports it
        const char* status;
        int most_stores;
    } rows[] = {
        {"typed, memory full", false, "507 Settings full", 1},
        {"typed, flash not written", false, "503 Flash not written", 1},
        {"held by the daemon, memory full", true, "507 Settings full", 1},
        // and the daemon, which took the empty login in memory only, is
        // sent its own value again
        {"held by the daemon, flash not written", true, "503 Flash not written", 2},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        SCOPED_TRACE(r.label);
        if (r.held) {
            feed(parm("admin_mode_login", "4711", 901));
        } else {
            const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
            the_phone->settings.set(setting_id::admin_mode_login, str("4711"), false);
        }
        struct {
            std::vector<std::string> bodies;  // of every SETTINGS STORE, in order
            int refusals = 0;
            bool ended = false;  // the phone stopped sending
        } seen;
        for (int round = 0; round < 20 && !seen.ended; round++) {
            const std::vector<lpcp_out> out = stores(split(sent()));
            seen.ended = out.empty();
            for (const lpcp_out& m : out) {
                EXPECT_EQ(m.header("Name"), "admin_mode_login");
                seen.bodies.push_back(m.body);
                feed(answer(r.status, m.header("CSeq")));
                seen.refusals++;
            }
        }
        EXPECT_TRUE(seen.ended) << seen.bodies.size() << " stores and still storing";
        EXPECT_LE(static_cast<int>(seen.bodies.size()), r.most_stores);
        EXPECT_LE(seen.refusals, r.most_stores);
        if (!r.held) {
            for (const std::string& body : seen.bodies) EXPECT_NE(body, "4711") << "the typed login was sent to be kept";
        }
        EXPECT_EQ(text(the_phone->settings.get(setting_id::admin_mode_login)), "");
    }
}

// Whatever an observer writes when it hears of a refused change put back,
// nothing more is stored: were that refused too, its own put-back would
// call the observer again, without end. A later refusal still goes back to
// the value the daemon keeps, not to the observer's.
TEST_F(SettingsRefusals, APutBackStartsNoStoreThroughAnObserver) {
    // Writes "desk-2" whenever it hears of "desk", while armed.
    struct rewriter {
        settings_store* settings = nullptr;
        bool armed = false;
        static void on_setting(int id, const str& value, void* context, void*) {
            rewriter& w = *static_cast<rewriter*>(context);
            if (w.armed && value == "desk") w.settings->set(id, str("desk-2"), false);
        }
    } observer;
    observer.settings = &the_phone->settings;
    the_phone->settings.add_observer(setting_id::phone_name, &rewriter::on_setting, &observer, nullptr);
    for (const char* status : {"507 Settings full", "413 Value too long", "400 Value not storable",
                               "503 Flash not written"}) {
        SCOPED_TRACE(status);
        observer.armed = false;
        the_phone->settings.set(setting_id::phone_name, str("desk"), true);
        sent();
        observer.armed = true;
        for (const char* change : {"hall", "lobby"}) {
            the_phone->settings.set(setting_id::phone_name, str(change), false);
            std::vector<std::string> bodies;
            bool ended = false;
            for (int round = 0; round < 20 && !ended; round++) {
                const std::vector<lpcp_out> out = stores(split(sent()));
                ended = out.empty();
                for (const lpcp_out& m : out) {
                    bodies.push_back(m.body);
                    feed(answer(status, m.header("CSeq")));
                }
            }
            EXPECT_TRUE(ended) << bodies.size() << " stores and still storing";
            // The change, and for a daemon that took it in memory only the
            // value it keeps.
            std::vector<std::string> expected{change};
            if (std::string(status).compare(0, 3, "503") == 0) expected.push_back("desk");
            EXPECT_EQ(bodies, expected) << change;
            EXPECT_EQ(name_value(), "desk-2") << change;
        }
    }
    EXPECT_GE(test_support::log_lines_with("settings: phone_name changed while a refused change was put back; not "
                                           "stored"),
              1);
}

// A refused time zone is put back, and its observer writes the offset and
// the daylight rule of the zone put back: those are other settings, stored
// as usual, so that the daemon keeps the three of one zone, as the phone.
TEST_F(SettingsRefusals, WhatAnObserverDerivesFromAValuePutBackIsStored) {
    the_phone->settings.set(setting_id::timezone, str("CAN-5"), true);
    sent();
    std::map<std::string, std::string> daemon = {{"timezone", "CAN-5"},
                                                 {"utc_offset", text(the_phone->settings.get(setting_id::utc_offset))},
                                                 {"dst", text(the_phone->settings.get(setting_id::dst))}};
    std::vector<lpcp_out> out = stores(post_form("SETTINGS=Save&timezone=AUT%2B1"));
    int rounds = 0;
    for (; rounds < 20 && !out.empty(); rounds++) {
        std::vector<lpcp_out> next;
        for (const lpcp_out& m : out) {
            const std::string name = m.header("Name");
            const bool refused = name == "timezone";
            if (!refused) daemon[name] = m.body;
            feed(answer(refused ? "507 Settings full" : "200 Ok", m.header("CSeq")));
            for (const lpcp_out& n : stores(split(sent()))) next.push_back(n);
        }
        out = next;
    }
    EXPECT_LT(rounds, 20) << "still storing";
    EXPECT_EQ(text(the_phone->settings.get(setting_id::timezone)), "CAN-5");
    EXPECT_EQ(daemon["timezone"], "CAN-5");
    EXPECT_EQ(daemon["utc_offset"], text(the_phone->settings.get(setting_id::utc_offset)))
        << "the daemon keeps another zone's offset";
    EXPECT_EQ(daemon["dst"], text(the_phone->settings.get(setting_id::dst)))
        << "the daemon keeps another zone's daylight rule";
}

// A form's change that is pushed out of the waiting requests (the bound of
// max_pending) before its answer came had no answer: its page says so, as
// it says of one that is still waiting, never "Settings saved.".
TEST_F(SettingsRefusals, AFormsChangePushedOutOfTheWaitingRequestsHadNoAnswer) {
    const std::vector<lpcp_out> out = post_form("SETTINGS=Save&phone_name=hall&user_realname1=Bob");
    const std::vector<lpcp_out> form_stores = stores(out);
    ASSERT_EQ(form_stores.size(), 2u);
    // Changes of something else follow, until the form's first request
    // is pushed out; its second is answered.
    for (int i = 0; i < settings_answers::max_pending - 1; i++)
        the_phone->settings.set(setting_id::phone_name, str(i % 2 ? "a" : "b"), true);
    sent();
    // Nothing of the form waits any more: its page comes with that answer.
    feed(answer("200 Ok", form_stores[1].header("CSeq")));
    const std::string replies = reply_of(split(sent()));
    EXPECT_NE(replies.find("[<p class=\"message\" id=\"settings-result\">No answer from the settings memory for 1 "
                           "change: it may be gone after a restart.</p>]"),
              std::string::npos)
        << replies;
}

}  // namespace

namespace {

// A fixture step: one change of a setting by that writer, answered
// `status`; the body of the STORE the phone then sends to restore what the
// daemon keeps ("" when none), which the daemon refuses alike.
class KeyRefusalsInARow : public SettingsRefusals {
protected:
    std::string change(int id, settings_writer writer, const char* value, const char* status) {
        {
            const settings_writer_scope scope(&the_phone->settings, writer);
            the_phone->settings.set(id, str(value), false);
        }
        const std::vector<lpcp_out> first = stores(split(sent()));
        if (first.size() != 1u) return "(" + std::to_string(first.size()) + " stores)";
        feed(answer(status, first[0].header("CSeq")));
        const std::vector<lpcp_out> again = stores(split(sent()));
        if (again.empty()) return "";
        feed(answer(status, again[0].header("CSeq")));
        sent();
        return again[0].body;
    }
    std::string value(int id) { return text(the_phone->settings.get(id)); }
    // The setting set to `value`, which the daemon takes: the two agree.
    void agreed(int id, const char* value) {
        the_phone->settings.set(id, str(value), true);
        for (const lpcp_out& m : stores(split(sent()))) feed(answer("200 Ok", m.header("CSeq")));
        sent();
    }
};

}  // namespace

// What acts only through the daemon (the address, DHCP) goes back to the
// value the daemon keeps, which is the one in use, even when a key set it:
// the phone never registers from an address its interface does not hold.
// The notice says the change was not saved.
TEST_F(KeyRefusalsInARow, AnAddressSetOnTheKeysThatTheDaemonRefusedGoesBack) {
    the_phone->gui.register_observers();
    the_phone->settings.set(setting_id::dhcp, str("on"), true);
    the_phone->settings.set(setting_id::ip_adr, str("192.0.2.10"), true);
    sent();
    EXPECT_EQ(change(setting_id::dhcp, settings_writer::keys, "off", "507 Settings full"), "");
    EXPECT_EQ(change(setting_id::ip_adr, settings_writer::keys, "192.0.2.99", "507 Settings full"), "");
    EXPECT_EQ(value(setting_id::ip_adr), "192.0.2.10") << "an address the daemon refused is in use";
    EXPECT_EQ(value(setting_id::dhcp), "on");
    EXPECT_EQ(text(the_phone->gui.notice_title), "Setting not saved");
}

// After a refused change on the keys that goes on acting, the daemon keeps
// another value than the phone: each later restore sends it that one, a
// refused web change goes back to it, and a change back to it stores
// nothing and tells nothing.
TEST_F(KeyRefusalsInARow, TheDaemonIsAlwaysSentTheValueItKeeps) {
    the_phone->gui.register_observers();
    const int vol = setting_id::vol_handset;
    const struct step {
        settings_writer writer;
        const char* value;
        const char* status;
        const char* restored;  // the restoring STORE's body
        const char* held;      // what the phone then holds
    } steps[] = {
        {settings_writer::keys, "9", "503 Flash not written", "8", "9"},
        {settings_writer::keys, "10", "503 Flash not written", "8", "10"},
        {settings_writer::keys, "12", "507 Settings full", "", "12"},
        {settings_writer::web, "5", "503 Flash not written", "8", "8"},
        {settings_writer::keys, "11", "507 Settings full", "", "11"},
    };
    agreed(vol, "8");
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.value) + " refused with " + s.status);
        EXPECT_EQ(change(vol, s.writer, s.value, s.status), s.restored);
        EXPECT_EQ(value(vol), s.held);
    }
    // Back to what the daemon keeps: nothing to store, no notice.
    the_phone->gui.clear_notice();
    {
        const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
        the_phone->settings.set(vol, str("8"), false);
    }
    EXPECT_TRUE(stores(split(sent())).empty());
    EXPECT_EQ(value(vol), "8");
    EXPECT_TRUE(the_phone->gui.notice_title.is_empty());
    // Then a change the daemon takes: the two agree, and a refusal after it
    // goes back to the value taken.
    EXPECT_EQ(change(vol, settings_writer::keys, "6", "200 Ok"), "");
    EXPECT_EQ(change(vol, settings_writer::keys, "7", "503 Flash not written"), "6");
}

// A change on the keys back to the value the daemon keeps, made while an
// earlier change of the setting still waits for the daemon's answer, is
// stored: the daemon may take the earlier one. Whatever it answers, it
// ends up keeping what the phone acts on, or the phone tells that the
// change is lost at a restart (and a change back to what the daemon keeps
// stores nothing).
TEST_F(KeyRefusalsInARow, AChangeBackWhileAnEarlierOneWaitsIsStored) {
    const int vol = setting_id::vol_handset;
    struct row {
        const char* first;   // the daemon's answer to the earlier change, "10"
        const char* second;  // and to the change back to "8"
        const char* daemon;  // what the daemon then keeps
        const char* phone;   // and what the phone acts on
    } rows[] = {
        {"200 Ok", "200 Ok", "8", "8"},
        {"507 Settings full", "200 Ok", "8", "8"},
        {"507 Settings full", "507 Settings full", "8", "8"},
        {"200 Ok", "507 Settings full", "10", "8"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " then " + r.second);
        agreed(vol, "8");
        // The daemon keeps 8, the phone acts on 9.
        ASSERT_EQ(change(vol, settings_writer::keys, "9", "507 Settings full"), "");
        ASSERT_EQ(value(vol), "9");
        std::string daemon = "8";
        {
            const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
            the_phone->settings.set(vol, str("10"), false);
            the_phone->settings.set(vol, str("8"), false);
        }
        const std::vector<lpcp_out> sent_stores = stores(split(sent()));
        ASSERT_EQ(sent_stores.size(), 2u) << "the change back waits for no store";
        const char* answers[] = {r.first, r.second};
        for (size_t i = 0; i < 2; i++) {
            feed(answer(answers[i], sent_stores[i].header("CSeq")));
            if (std::string(answers[i]).compare(0, 3, "200") == 0) daemon = sent_stores[i].body;
        }
        EXPECT_TRUE(stores(split(sent())).empty());
        EXPECT_EQ(daemon, r.daemon);
        EXPECT_EQ(value(vol), r.phone);
        if (daemon != value(vol)) {
            // A change back to what the daemon keeps: nothing to store.
            const settings_writer_scope keys(&the_phone->settings, settings_writer::keys);
            the_phone->settings.set(vol, str(r.daemon), false);
            EXPECT_TRUE(stores(split(sent())).empty());
        }
        the_phone->gui.clear_notice();
    }
}
