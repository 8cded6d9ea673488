// The settings store: writes with permissions and observers, what goes back
// to the daemon, loading defaults by group, the dump, the migration of
// obsolete names and the clock correction. The store under test sends its
// requests on the fixture's phone, whose socket stands in for the daemon.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/settings_store.h"
#include "foundation/clock.h"
#include "web/html_encode.h"

namespace {

using test_support::log_lines_with;

// Tests the empty case first so that no data pointer is used for an empty str. Otherwise the copy
// goes by length and needs no terminator.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// Records every observer call as "name=value", in call order.
struct recorder {
    // Scalar and element calls share this one list, so a test can check the order between the two
    // kinds. It grows until a test or the fixture clears it.
    std::vector<std::string> calls;

    // The context given at registration must be the recorder itself, because it is cast back here
    // without a check. The second pointer is not used, which is why the tests register nullptr for
    // it.
    static void scalar(int id, const str& value, void* context, void*) {
        static_cast<recorder*>(context)->calls.push_back(text(scalar_setting_name(id)) + "=" + text(value));
    }
    static void element(int id, int index, const str& value, void* context, void*) {
        static_cast<recorder*>(context)->calls.push_back(text(indexed_element_name(id, index)) + "=" + text(value));
    }
};

// The `Name` of every request of the given kind ("SETTINGS STORE") in what
// the phone sent, in order.
std::vector<std::string> names_of(const std::string& out, const std::string& request) {
    // The pattern covers the request line and the start of the first header, so a request counts
    // only when Name comes directly after the request line. SETTINGS RESET carries no Name and
    // therefore cannot be listed this way.
    std::vector<std::string> names;
    const std::string start = request + " LPCP/1.1\r\nName: ";
    for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
        const size_t from = at + start.size();
        // The name ends at the next line break. The length is that position minus the start of the
        // name, so later headers and the value stay out.
        names.push_back(out.substr(from, out.find("\r\n", from) - from));
    }
    return names;
}

class SettingsStore : public test_support::phone_fixture {
protected:
    // Tests that loop over rows call TearDown and SetUp by hand to give each row a fresh store.
    // The recorder is a member that outlives those calls, so it has to be cleared here or the
    // calls of one row would be counted in the next.
    void SetUp() override {
        phone_fixture::SetUp();
        store.reset(new settings_store);
        store->load_defaults(str());
        seen.calls.clear();
    }

    // Switches notification on and forgets the replay of the defaults.
    void go_live() {
        // Loading the defaults leaves notifications pending, and enabling them plays these back at
        // once. Clearing afterwards means a test sees only its own writes. Sending does not depend
        // on this switch: the group loading tests never call go_live and still expect SETTINGS
        // STORE requests.
        store->enable_notify(true);
        seen.calls.clear();
    }

    std::unique_ptr<settings_store> store;
    recorder seen;
};

// Each row writes twice and gives the totals for both writes. For "desk", "desk" the first write
// differs from the default and counts once, and the second changes nothing, so the totals are 1
// and 1. The password confirmation is the exception: the same value written twice still notifies
// and stores twice.
TEST_F(SettingsStore, AWriteNotifiesAndStoresOnlyWhenTheValueChanges) {
    struct row {
        int id;
        int index;  // 0 for a scalar
        const char* first;
        const char* second;
        int notifications;
        int stores;
    } rows[] = {
        {setting_id::phone_name, 0, "desk", "desk", 1, 1},
        {setting_id::phone_name, 0, "desk", "DESK", 2, 2},  // letter case is a change
        {setting_id::admin_mode_password_confirm, 0, "9876", "9876", 2, 2},
        {setting_id::mac, 0, "0011aabbccdd", "0011aabbccdd", 1, 0},  // not persistent
        {setting_id::user_name, 3, "bob", "bob", 1, 1},
        {setting_id::user_name, 3, "bob", "Bob", 2, 2},
        {setting_id::cc_token, 2, "t1", "t2", 2, 0},  // elements never kept by the daemon
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        go_live();
        // Index 0 can stand for "scalar" only because the rows use elements numbered from 1.
        // Arrays such as fkey and tn_ have a real element 0, which this shorthand could not
        // address.
        if (r.index) {
            store->add_array_observer(r.id, &recorder::element, &seen, nullptr);
            store->set_indexed(r.id, r.index, str(r.first), false);
            store->set_indexed(r.id, r.index, str(r.second), false);
        } else {
            store->add_observer(r.id, &recorder::scalar, &seen, nullptr);
            store->set(r.id, str(r.first), false);
            store->set(r.id, str(r.second), false);
        }
        const std::string what = r.index ? text(indexed_element_name(r.id, r.index)) : text(scalar_setting_name(r.id));
        EXPECT_EQ(static_cast<int>(seen.calls.size()), r.notifications) << what << " " << r.second;
        const std::vector<std::string> stored = names_of(sent(), "SETTINGS STORE");
        EXPECT_EQ(static_cast<int>(stored.size()), r.stores) << what << " " << r.second;
        // Checks the names as well as the count, so a store request for some other setting cannot
        // make up the expected number.
        for (const std::string& name : stored) EXPECT_EQ(name, what);
        EXPECT_FALSE(r.index ? store->is_indexed_default(r.id, r.index) : store->is_default(r.id)) << what;
    }
}

// Fixes the exact bytes on the wire. Content-Length is the length of the value alone: 4 for
// "hall", 2 for "42" and 2 for "on". CSeq rises by one with each request, whatever its kind.
TEST_F(SettingsStore, StoreRequestCarriesNameLengthAndValue) {
    go_live();
    store->set(setting_id::phone_name, str("hall"), false);
    store->set_int(setting_id::vlan_id, 42, false);
    store->set_bool(setting_id::dnd_mode, true, false);
    EXPECT_EQ(sent(),
              "SETTINGS STORE LPCP/1.1\r\nName: phone_name\r\nContent-Length: 4\r\nCSeq: 1\r\n\r\nhall"
              "SETTINGS STORE LPCP/1.1\r\nName: vlan_id\r\nContent-Length: 2\r\nCSeq: 2\r\n\r\n42"
              "SETTINGS STORE LPCP/1.1\r\nName: dnd_mode\r\nContent-Length: 2\r\nCSeq: 3\r\n\r\non");
    store->remove(str("sip_moh_server"));
    store->reset();
    // Only the two new requests are expected, because sent() hands over what has gone out since it
    // was last called. CSeq carries on at 4 and 5, and neither request has a Content-Length since
    // neither has a body.
    EXPECT_EQ(sent(),
              "SETTINGS DEL LPCP/1.1\r\nName: sip_moh_server\r\nCSeq: 4\r\n\r\n"
              "SETTINGS RESET LPCP/1.1\r\nCSeq: 5\r\n\r\n");
    // A reset acts on the local values too: the "hall" written above is gone without any answer
    // from the daemon.
    EXPECT_EQ(store->get(setting_id::phone_name), "");
    EXPECT_TRUE(store->is_default(setting_id::phone_name));
}

// Each row gets "old" from the daemon with the flag R, then tries an unforced write and a forced
// one. The first must leave value and socket untouched and log one line; the second must go
// through in spite of the flag. Secret settings show "(hidden)" in the log in place of the refused
// value.
TEST_F(SettingsStore, PermissionsFromTheDaemonRefuseUnforcedWrites) {
    struct row {
        const char* name;
        int id;
        int index;  // 0 for a scalar
        const char* refusal_shows;  // the value text of the refusal line
    } rows[] = {
        {"phone_name", setting_id::phone_name, 0, "Writing value new to parameter phone_name is not permitted"},
        {"http_pass", setting_id::http_pass, 0, "Writing value (hidden) to parameter http_pass is not permitted"},
        {"admin_mode_login", setting_id::admin_mode_login, 0,
         "Writing value (hidden) to parameter admin_mode_login is not permitted"},
        {"user_host2", setting_id::user_host, 2, "Writing value new to parameter user_host2 is not permitted"},
        {"user_pass2", setting_id::user_pass, 2, "Writing value (hidden) to parameter user_pass2 is not permitted"},
        {"user_hash5", setting_id::user_hash, 5, "Writing value (hidden) to parameter user_hash5 is not permitted"},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        go_live();
        store->set_from_lpcp(str(r.name), str("R"), str("old"));
        EXPECT_EQ(sent(), "") << "a value from the daemon is not sent back";
        // These two lambdas pick the scalar or the element call from the row, so the checks below
        // read the same for both kinds.
        auto value = [&] { return r.index ? store->get_indexed(r.id, r.index) : store->get(r.id); };
        auto write = [&](const char* v, bool force) {
            if (r.index)
                store->set_indexed(r.id, r.index, str(v), force);
            else
                store->set(r.id, str(v), force);
        };
        if (!r.index) {
            EXPECT_TRUE(store->is_readable(r.id)) << r.name;
            EXPECT_FALSE(store->is_writable(r.id)) << r.name;
        } else {
            EXPECT_FALSE(store->is_indexed_writable(r.id, r.index)) << r.name;
        }
        write("new", false);
        EXPECT_EQ(value(), "old") << r.name;
        // The text contains the parameter name, which differs in each row, so the count of 1
        // belongs to this row's refusal.
        EXPECT_EQ(log_lines_with(r.refusal_shows), 1) << r.name;
        EXPECT_EQ(sent(), "") << r.name;
        write("forced", true);
        EXPECT_EQ(value(), "forced") << r.name;
        // A login attempt is never stored; every other forced write is.
        const bool stored = std::string(r.name) != "admin_mode_login";
        EXPECT_EQ(names_of(sent(), "SETTINGS STORE"),
                  stored ? std::vector<std::string>{r.name} : std::vector<std::string>{});
    }
}

TEST_F(SettingsStore, FlagsAreTakenFromTheLettersRAndW) {
    struct row {
        const char* flags;
        bool readable;
        bool writable;
    } rows[] = {{"RW", true, true}, {"WR", true, true}, {"R", true, false}, {"W", false, true},
                {"", false, false}, {"rw", false, false}};
    // All rows work on the same store, so each set of flags must replace the one before: "R" after
    // "WR" has to take the write permission away. The call itself is not held back by the present
    // flags, or the "W" row could not follow the "R" row.
    for (const row& r : rows) {
        store->set_with_flags(setting_id::language, str("de"), str(r.flags));
        EXPECT_EQ(store->is_readable(setting_id::language), r.readable) << r.flags;
        EXPECT_EQ(store->is_writable(setting_id::language), r.writable) << r.flags;
        // The upper-case FKEY3 must reach element 3 of fkey, because names are matched without
        // regard to letter case.
        store->set_by_name(str("FKEY3"), str("speed"), str(r.flags));
        EXPECT_EQ(store->is_indexed_writable(setting_id::fkey, 3), r.writable) << r.flags;
    }
    // The last row left the setting neither readable nor writable, yet get still returns the
    // value. The read flag is information for callers and does not block get.
    EXPECT_EQ(store->get(setting_id::language), "de");
    EXPECT_EQ(store->get_by_name(str("fkey3")), "speed");
    // An element out of range or an unknown name changes nothing.
    store->set_indexed_with_flags(setting_id::fkey, 5, str("x"), str("RW"));
    store->set_by_name(str("no_such_thing"), str("x"), str("RW"));
    EXPECT_EQ(log_lines_with("Cannot store parameter with name no_such_thing"), 1);
    EXPECT_EQ(store->get_by_name(str("fkey5")), "");
    // A bare base name is no element (fkey0 holds "line").
    EXPECT_EQ(store->get_by_name(str("fkey")), "");
    store->set_by_name(str("fkey"), str("x"), str("RW"));
    EXPECT_EQ(store->get_indexed(setting_id::fkey, 0), "line");
    EXPECT_EQ(log_lines_with("Cannot store parameter with name fkey"), 1);
    // Reading and writing an unknown name log different texts, "not found" here and "Cannot store
    // parameter" above, so the two counts do not disturb each other.
    EXPECT_EQ(store->get_by_name(str("no_such_thing")), "");
    EXPECT_EQ(log_lines_with("Parameter no_such_thing not found"), 1);
    // The elements of user_name run from 1 to 7. Force overrides a permission but not the range,
    // so index 8 is refused and logged.
    store->set_indexed(setting_id::user_name, 8, str("x"), true);
    EXPECT_EQ(log_lines_with("Illegal Index 8 into user_name"), 1);
}

TEST_F(SettingsStore, ParmOfAnElementOrAnUnknownName) {
    struct row {
        const char* name;
        const char* element;  // the element that takes the value; null when the name is unknown
    } rows[] = {
        {"user_name3", "user_name3"},
        {"USER_NAME7", "user_name7"},
        {"fkey0", "fkey0"},
        {"tc_99", "tc_99"},
        {"user_name9", nullptr},
        {"user_name0", nullptr},
        {"fkey5", nullptr},
        {"no_such_setting", nullptr},
        {"fkey", nullptr},  // a bare base name is no element
        {"tn_", nullptr},
        {"user_name4294967299", nullptr},  // would wrap to 3 as an int
        {"", nullptr},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        // The log must be empty for each row because the searched texts overlap. The message for
        // "fkey" is also the beginning of the one for "fkey5", and the message for the empty name
        // is the beginning of them all.
        log_buffer_clear();
        store->set_from_lpcp(str(r.name), str("R"), str("carol"));
        const std::string dump = text(store->dump());
        if (r.element) {
            // The leading line break ties the match to the start of a dump line, and "&" is the
            // mark for a setting that is readable but not writable. The name appears in the
            // table's spelling, so USER_NAME7 shows up as user_name7.
            EXPECT_NE(dump.find(std::string("\n") + r.element + "&: carol\r\n"), std::string::npos) << r.name;
            EXPECT_EQ(store->get_by_name(str(r.element)), "carol");
        }
        // A rejected value must not turn up anywhere in the dump, for instance under a
        // neighbouring element. For user_name9 and user_name0 this shows that the index is not
        // clamped into the range.
        EXPECT_EQ(dump.find("carol") == std::string::npos, r.element == nullptr) << r.name;
        ASSERT_EQ(store->unknown().size(), r.element ? 0 : 1) << r.name;
        if (!r.element) {
            // The rejected name is kept exactly as it came, together with its value. The migration
            // relies on this list, since the obsolete names it reads are found there.
            EXPECT_EQ(text(store->unknown().front().name), r.name);
            EXPECT_EQ(store->unknown().front().value, "carol");
            EXPECT_EQ(log_lines_with(std::string("Cannot access setting ") + r.name), 1) << r.name;
        }
        EXPECT_EQ(sent(), "") << r.name;
    }
}

// Only the digits at the very end become the index. In "codec1_name2" the 1 stays in the base and
// 2 is the index, while a name made of digits alone, such as "42", leaves an empty base.
TEST_F(SettingsStore, SplitNameTakesTheTrailingDigits) {
    struct row {
        const char* name;
        const char* base;
        const char* index;
    } rows[] = {{"user_name3", "user_name", "3"}, {"codec1_name2", "codec1_name", "2"},
                {"fkey", "fkey", ""},             {"tn_99", "tn_", "99"},
                {"42", "", "42"},                 {"", "", ""}};
    for (const row& r : rows) {
        str base, index;
        settings_store::split_name(str(r.name), base, index);
        EXPECT_EQ(text(base), r.base) << r.name;
        EXPECT_EQ(text(index), r.index) << r.name;
    }
    EXPECT_EQ(store->find(str("LOG_LEVEL")), setting_id::log_level);
    // A failed lookup returns the table size, one past the last valid id. Callers must compare
    // with scalar_count, or with indexed_count for arrays, before they use the result as an id.
    EXPECT_EQ(store->find(str("")), settings_store::scalar_count);
    // The underscore belongs to the base name, so "Tn_" is found and "tn" is not. Letter case
    // makes no difference.
    EXPECT_EQ(store->find_array(str("Tn_")), setting_id::tn_);
    EXPECT_EQ(store->find_array(str("tn")), settings_store::indexed_count);
}

TEST_F(SettingsStore, ObserversRunOnceAtTheEndOfTheLoadScalarsFirst) {
    store->add_array_observer(setting_id::user_name, &recorder::element, &seen, nullptr);
    store->add_observer(setting_id::log_level, &recorder::scalar, &seen, nullptr);
    store->add_observer(setting_id::phone_name, &recorder::scalar, &seen, nullptr);
    store->set_from_lpcp(str("user_name3"), str("RW"), str("bob"));
    store->set_from_lpcp(str("log_level"), str("RW"), str("3"));
    store->set(setting_id::phone_name, str("desk"), false);
    EXPECT_TRUE(seen.calls.empty()) << "no observer runs while the settings load";

    store->enable_notify(true);
    // phone_name comes before log_level although it was registered and written later, so the
    // replay follows neither of those orders. Every element of user_name is reported, also the six
    // nobody wrote, because loading the defaults marked them as pending too.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"phone_name=desk", "log_level=3", "user_name1=", "user_name2=",
                                                     "user_name3=bob", "user_name4=", "user_name5=", "user_name6=",
                                                     "user_name7="}));
    seen.calls.clear();
    store->enable_notify(true);
    EXPECT_TRUE(seen.calls.empty()) << "nothing is pending any more";
    store->set(setting_id::log_level, str("4"), false);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"log_level=4"}) << "live writes notify at once";
}

// An observer that writes another setting: the nested write notifies at once
// and is not reported a second time by the replay.
void write_phone_name(int, const str& value, void* context, void*) {
    // The context is the store under test, so this write re-enters the store while it is still in
    // the middle of notifying.
    static_cast<settings_store*>(context)->set(setting_id::phone_name, value + str("-x"), false);
}

TEST_F(SettingsStore, AnObserverMayWriteSettings) {
    store->add_observer(setting_id::language, &write_phone_name, store.get(), nullptr);
    store->add_observer(setting_id::phone_name, &recorder::scalar, &seen, nullptr);
    store->set_from_lpcp(str("language"), str("RW"), str("fr"));
    store->enable_notify(true);
    // phone_name was itself pending from the defaults when the language observer wrote it. The
    // nested write has to clear that mark; otherwise the replay would reach phone_name afterwards
    // and record "fr-x" a second time.
    EXPECT_EQ(seen.calls, std::vector<std::string>{"phone_name=fr-x"});
    // language came from the daemon and is not sent back. Only the value written by the observer
    // is new to the daemon.
    EXPECT_EQ(names_of(sent(), "SETTINGS STORE"), std::vector<std::string>{"phone_name"});
}

TEST_F(SettingsStore, LoadingAGroupResetsOnlyItsSettingsAndStoresThem) {
    // The order matters: the list is compared element by element with the names in the order in
    // which the store sends them.
    const int net[] = {setting_id::ip_adr,      setting_id::netmask, setting_id::dns_domain,
                       setting_id::dns_server1, setting_id::dns_server2, setting_id::dhcp,
                       setting_id::gateway,     setting_id::phone_name, setting_id::sip_proxy};
    auto change_some = [&] {
        // Writes are forced so that no permission can keep a setting at its default and make the
        // later reset look successful.
        for (const int id : net) store->set(id, str("changed"), true);
        store->set(setting_id::language, str("changed"), true);
        store->set(setting_id::vantserver1, str("changed"), true);
        store->set(setting_id::mac, str("changed"), true);
        store->set_indexed(setting_id::user_name, 1, str("changed"), true);
        // Drops the requests caused by these writes, so that the next call of sent() shows only
        // what load_defaults sends.
        sent();
    };

    change_some();
    store->load_defaults(str("net"));
    std::vector<std::string> expected;
    for (const int id : net) {
        expected.push_back(text(scalar_setting_name(id)));
        EXPECT_EQ(text(store->get(id)), text(scalar_setting_default(id)));
        EXPECT_TRUE(store->is_default(id));
    }
    // Defaults loaded by group are sent to the daemon as well, one request for each setting, so it
    // does not keep the changed values.
    EXPECT_EQ(names_of(sent(), "SETTINGS STORE"), expected);
    EXPECT_EQ(store->get(setting_id::dhcp), "on");
    EXPECT_EQ(store->get(setting_id::language), "changed");
    EXPECT_EQ(store->get(setting_id::mac), "changed");
    EXPECT_EQ(store->get_indexed(setting_id::user_name, 1), "changed");

    // Every scalar group together still leaves the hardware address and the
    // settings without a group.
    change_some();
    // Several groups can be named in one string, separated by spaces.
    store->load_defaults(str("main net stack"));
    EXPECT_EQ(store->get(setting_id::language), "");
    EXPECT_EQ(store->get(setting_id::mac), "changed");
    EXPECT_EQ(store->get(setting_id::vantserver1), "changed");
    const std::vector<std::string> stored = names_of(sent(), "SETTINGS STORE");
    for (const char* never : {"mac", "outgoing_identity", "ip_adr2", "sip_port2", "reset_settings", "vantserver1"})
        EXPECT_EQ(std::count(stored.begin(), stored.end(), never), 0) << never;
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "language"), 1);

    // No group named: everything back to its default, nothing sent.
    change_some();
    // Without a group the reset also reaches mac and vantserver1, which no group above touched,
    // but it stays local. The fixture relies on this silence when it loads the defaults in SetUp.
    store->load_defaults(str());
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(store->get(setting_id::mac), "");
    EXPECT_EQ(store->get(setting_id::vantserver1), "");
    EXPECT_EQ(store->get_indexed(setting_id::user_name, 1), "");
}

TEST_F(SettingsStore, LoadingThePhoneBookResetsAndStoresItsFourHundredEntries) {
    store->set_indexed(setting_id::tn_, 0, str("Ann"), true);
    store->set_indexed(setting_id::tc_, 99, str("work"), true);
    store->set_indexed(setting_id::speed, 1, str("100"), true);
    sent();
    store->load_defaults(str("phonebook"));
    const std::vector<std::string> stored = names_of(sent(), "SETTINGS STORE");
    // Four arrays with entries 0 to 99 make 400 requests, one array after the other, so index 100
    // is the first entry of the second array. Only two entries had been changed, which shows that
    // unchanged ones are stored too. speed is not part of this group.
    ASSERT_EQ(stored.size(), 400u);
    EXPECT_EQ(stored.front(), "tn_0");
    EXPECT_EQ(stored[100], "tu_0");
    EXPECT_EQ(stored.back(), "tc_99");
    EXPECT_EQ(store->get_indexed(setting_id::tn_, 0), "");
    EXPECT_EQ(store->get_indexed(setting_id::tc_, 99), "");
    EXPECT_EQ(store->get_indexed(setting_id::speed, 1), "100");

    // The user group never touches the call-completion tokens.
    store->set_indexed(setting_id::cc_token, 1, str("tok"), true);
    store->load_defaults(str("user"));
    const std::vector<std::string> user = names_of(sent(), "SETTINGS STORE");
    // The group covers 28 arrays with 7 identities each, 196 requests in all. Adding a
    // per-identity array to the group changes the first factor.
    EXPECT_EQ(user.size(), 28u * 7u);
    // Comparing the first 8 characters with "cc_token" catches its elements whatever their index.
    for (const std::string& name : user) EXPECT_NE(name.compare(0, 8, "cc_token"), 0) << name;
    EXPECT_EQ(store->get_indexed(setting_id::cc_token, 1), "tok");
    EXPECT_EQ(store->get_indexed(setting_id::user_expiry, 7), "3600");
}

// The mark after the name is "!" for readable and writable, "&" for readable only and "#" for
// anything not readable, so "W" and "" look the same. A secret keeps its line and its mark, but
// the value is left empty.
TEST_F(SettingsStore, DumpMarksPermissionsAndHidesSecrets) {
    struct row {
        const char* name;
        const char* permission;
        const char* value;
        const char* line;
    } rows[] = {
        {"phone_name", "RW", "desk", "phone_name!: desk\r\n"},
        {"phone_name", "R", "desk", "phone_name&: desk\r\n"},
        {"phone_name", "W", "desk", "phone_name#: desk\r\n"},
        {"phone_name", "", "desk", "phone_name#: desk\r\n"},
        {"http_pass", "RW", "s3cret", "http_pass!: \r\n"},
        {"auth_tmp_pass", "R", "s3cret", "auth_tmp_pass&: \r\n"},
        {"admin_mode_login", "RW", "s3cret", "admin_mode_login!: \r\n"},
        {"admin_mode_password", "RW", "s3cret", "admin_mode_password!: \r\n"},
        {"admin_mode_password_confirm", "RW", "s3cret", "admin_mode_password_confirm!: \r\n"},
        {"user_pass1", "RW", "s3cret", "user_pass1!: \r\n"},
        {"user_hash7", "RW", "s3cret", "user_hash7!: \r\n"},
        {"user_name1", "RW", "alice", "user_name1!: alice\r\n"},
    };
    for (const row& r : rows) {
        // phone_name is set again with other flags after the "R" row. A value from the daemon is
        // accepted whatever permission the setting has at the time.
        store->set_from_lpcp(str(r.name), str(r.permission), str(r.value));
        const std::string dump = text(store->dump());
        EXPECT_NE(dump.find(std::string("\r\n") + r.line), std::string::npos) << r.line;
        // The store is not renewed between rows, so each dump also covers the secrets set by
        // earlier rows.
        EXPECT_EQ(dump.find("s3cret"), std::string::npos) << r.name;
    }
    // Values are made safe for the web page; hidden names ignore letter case.
    EXPECT_EQ(text(settings_store::format_line(str("x"), 1, 1, str("<a&b>"))),
              "x!: " + text(html_encode(str("<a&b>"))) + "\r\n");
    // The two numbers are the read and the write permission, so 1 and 0 give "&". Hiding goes by
    // the name passed in, and the text keeps the letter case it was given.
    EXPECT_EQ(text(settings_store::format_line(str("Auth_Pass3"), 1, 0, str("pw"))), "Auth_Pass3&: \r\n");
    EXPECT_EQ(text(settings_store::format_line(str("HTTP_PASSWORD"), 1, 1, str("pw"))), "HTTP_PASSWORD!: \r\n");
}

TEST_F(SettingsStore, DumpListsScalarsThenEveryElementInOrder) {
    const std::string dump = text(store->dump());
    int lines = 0;
    // Each setting fills one line, so counting line breaks counts settings. This holds because the
    // defaults contain no line breaks themselves.
    for (size_t at = dump.find("\r\n"); at != std::string::npos; at = dump.find("\r\n", at + 2)) lines++;
    int elements = 0;
    // end is one past the last index, so end minus first is the number of elements: fkey runs from
    // 0 to 4 and adds 5.
    for (int id = 0; id < settings_store::indexed_count; id++)
        elements += indexed_setting_table[id].end - indexed_setting_table[id].first;
    EXPECT_EQ(lines, settings_store::scalar_count + elements);
    EXPECT_EQ(dump.compare(0, 12, "language!: \r"), 0);
    const size_t last_scalar = dump.find("intercom_enabled!: off\r\n");
    const size_t first_element = dump.find("user_realname1!: \r\n");
    ASSERT_NE(last_scalar, std::string::npos);
    EXPECT_LT(last_scalar, first_element);
    // Checks the seam between two arrays: the last fkey element is followed directly by the first
    // tn_ element.
    EXPECT_NE(dump.find("fkey4!: line\r\ntn_0!: \r\n"), std::string::npos);
    EXPECT_EQ(dump.substr(dump.size() - 12), "speed32!: \r\n");
}

TEST_F(SettingsStore, MigrationMovesObsoletePasswordsIntoIdentities) {
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> parms;  // name, value (permission RW unless "R:" prefixed)
        int identity;                                              // that gets "pw"; 0 for none
        bool removed;                                              // SETTINGS DEL of auth_pass2
    } rows[] = {
        {"user and realm match identity 4 in other letter case",
         {{"user_name4", "alice"}, {"user_host4", "example.test"}, {"auth_pass2", "pw"}, {"auth_user2", "ALICE"},
          {"auth_realm2", "Example.Test"}},
         4, true},
        {"valid names the identity",
         {{"auth_pass2", "pw"}, {"auth_valid2", "5"}, {"auth_user2", "nobody"}},
         5, true},
        {"no identity matches", {{"user_name4", "alice"}, {"auth_pass2", "pw"}, {"auth_user2", "bob"}}, 0, false},
        {"valid outside 1 to 7 keeps the old entry", {{"auth_pass2", "pw"}, {"auth_valid2", "9"}}, 0, false},
        {"a read-only identity password keeps the old entry",
         {{"R:user_pass5", "old"}, {"auth_pass2", "pw"}, {"auth_valid2", "5"}},
         0, false},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        for (const auto& p : r.parms) {
            const bool read_only = p.first.compare(0, 2, "R:") == 0;
            const std::string name = read_only ? p.first.substr(2) : p.first;
            // The entries arrive as they would from the daemon, so the auth_ names end up in the
            // list of unknown names, where migrate finds them.
            store->set_from_lpcp(str(name.c_str()), str(read_only ? "R" : "RW"), str(p.second.c_str()));
        }
        store->migrate();
        const std::string out = sent();
        // Compares two yes/no answers for every identity: the right one must hold "pw" and the
        // others must not. With identity 0 no index matches, so none may hold it.
        for (int i = 1; i <= 7; i++)
            EXPECT_EQ(store->get_indexed(setting_id::user_pass, i) == "pw", i == r.identity) << r.what << " " << i;
        // The old password is deleted at the daemon only once an identity has taken it over. In
        // the read-only row the write to user_pass5 is refused, and deleting auth_pass2 there
        // would lose the password.
        EXPECT_EQ(names_of(out, "SETTINGS DEL"), r.removed ? std::vector<std::string>{"auth_pass2"}
                                                           : std::vector<std::string>{})
            << r.what;
        if (r.identity) {
            EXPECT_EQ(names_of(out, "SETTINGS STORE"),
                      std::vector<std::string>{"user_pass" + std::to_string(r.identity)})
                << r.what;
        }
        // The obsolete entries stay in the list of unknown names.
        int obsolete = 0;
        for (const auto& p : r.parms) obsolete += p.first.compare(0, 5, "auth_") == 0;
        EXPECT_EQ(store->unknown().size(), obsolete) << r.what;
    }
}

// An identity counts as configured when its user_host is set. Here that is 2 and 6, so only
// user_moh2 and user_moh6 are written, and the old name is deleted once, after serving both.
TEST_F(SettingsStore, MigrationGivesTheMusicOnHoldServerToConfiguredIdentities) {
    store->set_from_lpcp(str("user_host2"), str("RW"), str("a.test"));
    store->set_from_lpcp(str("user_host6"), str("RW"), str("b.test"));
    store->set_from_lpcp(str("sip_moh_server"), str("RW"), str("moh.test"));
    store->migrate();
    const std::string out = sent();
    for (int i = 1; i <= 7; i++)
        EXPECT_EQ(store->get_indexed(setting_id::user_moh, i), i == 2 || i == 6 ? "moh.test" : "") << i;
    EXPECT_EQ(names_of(out, "SETTINGS STORE"), (std::vector<std::string>{"user_moh2", "user_moh6"}));
    EXPECT_EQ(names_of(out, "SETTINGS DEL"), std::vector<std::string>{"sip_moh_server"});

    // An empty value is removed all the same.
    TearDown();
    SetUp();
    store->set_from_lpcp(str("user_host2"), str("RW"), str("a.test"));
    store->set_from_lpcp(str("sip_moh_server"), str("RW"), str());
    store->migrate();
    const std::string empty = sent();
    EXPECT_EQ(names_of(empty, "SETTINGS STORE"), std::vector<std::string>{});
    EXPECT_EQ(names_of(empty, "SETTINGS DEL"), std::vector<std::string>{"sip_moh_server"});
}

// The whole text must match one of the three words. A trailing space makes it false, and so does
// "1".
TEST(SettingsText, IsTrueAcceptsTrueOnYesInAnyCase) {
    struct row {
        const char* text;
        bool value;
    } rows[] = {{"true", true}, {"On", true},      {"YES", true},  {"oN", true}, {"1", false}, {"enabled", false},
                {"", false},    {"true ", false}, {"off", false}, {"no", false}};
    for (const row& r : rows) EXPECT_EQ(is_true(str(r.text)), r.value) << r.text;
    EXPECT_EQ(on_off(true), "on");
    EXPECT_EQ(on_off(false), "off");
}

// The value is in seconds and the result in milliseconds, with 60000 for anything unusable. The
// 25-digit value must still give 86399000, so neither the length of the text nor its leading zeros
// may decide; 99999999999 would not fit a 32-bit int and has to fall back as well.
TEST(SettingsText, RingingTimeTakesAnyAllDigitValueFrom1To86399) {
    const struct {
        const char* value;
        int ms;
    } rows[] = {
        // Leading zeros do not count.
        {"20", 20000}, {"000020", 20000}, {"0000000000000000000086399", 86399000}, {"1", 1000}, {"86399", 86399000},
        // Out of range, and not all digits: 60 s.
        {"86400", 60000}, {"0", 60000}, {"000000", 60000}, {"100000", 60000},
        {"99999999999", 60000}, {"", 60000}, {"abc", 60000}, {"20s", 60000}, {"-20", 60000}, {" 20", 60000},
    };
    for (const auto& r : rows) EXPECT_EQ(ringing_time_ms(str(r.value)), r.ms) << r.value;
}

TEST_F(SettingsStore, SetClockKeepsTheSntpCorrectionAndReportsDst) {
    // The clock is stopped so that the correction can be compared exactly; a running clock could
    // move on between the two readings.
    clock_stop(1000000000, 0);
    go_live();
    // This write comes before the observer is added, so the calls recorded below can only come
    // from set_clock.
    store->set(setting_id::dst, str("3600 03.05.07 02:00:00 10.05.07 03:00:00"), true);
    store->add_observer(setting_id::dst, &recorder::scalar, &seen, nullptr);
    // SNTP counts seconds from 1900 and the local clock from 1970, which is 2208988800 seconds
    // later. Taking that and the stopped time away leaves a correction of 42. The sum is over 3.2
    // billion, too large for a signed 32-bit int, hence the LL suffixes.
    store->set_clock(1000000000LL + 2208988800LL + 42);
    EXPECT_EQ(the_phone->gui.clock_offset, 42);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"dst=3600 03.05.07 02:00:00 10.05.07 03:00:00"});
    store->set_clock(1000000000LL + 2208988800LL - 7);
    // The new correction replaces the old one: the result is -7, not 42 - 7 = 35. The dst observer
    // runs again although the dst value has not changed.
    EXPECT_EQ(the_phone->gui.clock_offset, -7);
    EXPECT_EQ(seen.calls.size(), 2u);
    clock_run();
}

TEST_F(SettingsStore, ACopyKeepsValuesAndObserversButNoUnknownNames) {
    go_live();
    store->add_observer(setting_id::language, &recorder::scalar, &seen, nullptr);
    store->set(setting_id::language, str("de"), false);
    store->set_from_lpcp(str("old_name"), str("RW"), str("x"));
    settings_store copy(*store);
    EXPECT_EQ(copy.get(setting_id::language), "de");
    EXPECT_EQ(copy.unknown().size(), 0);
    // The copy took over the observer with its context and is live already, so this write lands in
    // the same recorder at once. The values are separate, and the original keeps "de".
    copy.set(setting_id::language, str("fr"), false);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"language=de", "language=fr"}));
    EXPECT_EQ(store->get(setting_id::language), "de");
}

}  // namespace
