// The built-in setting tables: sizes, the numbers and names that the rest of
// the phone relies on, defaults, persist flags, reset groups and the element
// ranges of the indexed settings.
#include <gtest/gtest.h>

// The C library and the log declare timezone, alarm and log_level at global
// scope; the setting ids must live beside them.
#include <ctime>
#include <unistd.h>

#include <cctype>
#include <iterator>
#include <set>
#include <string>

#include "app/setting_tables.h"
#include "foundation/debug_log.h"

namespace {

using namespace setting_id;

// Lets the checks compare with plain literals; an empty str gives "" without its data being read.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

std::string lower(std::string s) {
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF, and char may be signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Ids are positions in the tables, so the counts and the last numbers belong together. Both the
// constants and the real array sizes are checked, because a row added without its id, or an id
// without its row, would shift the two against each other.
TEST(setting_tables, sizes) {
    EXPECT_EQ(scalar_count, 185);
    EXPECT_EQ(indexed_count, 35);
    EXPECT_EQ(scalar_setting_count, 185);
    EXPECT_EQ(indexed_setting_count, 35);
    EXPECT_EQ(std::size(scalar_setting_table), 185u);
    EXPECT_EQ(std::size(indexed_setting_table), 35u);
    EXPECT_EQ(setting_id::intercom_enabled, 183);
    // The last indexed row: 35 rows are numbered 0 to 34.
    EXPECT_EQ(setting_id::speed, 34);
}

// The numbers are written out as literals so that a row inserted in the middle fails here instead
// of silently renumbering what follows. Ids such as log_level, alarm and timezone need the
// setting_id:: prefix, since the using directive above would make the bare name ambiguous with the
// global one.
TEST(setting_tables, ids_carry_the_numbers_and_names) {
    struct {
        int id;
        int number;
        const char* name;
    } const cases[] = {
        {setting_id::language, 0, "language"},
        {setting_id::mac, 11, "mac"},
        {setting_id::subscribe_config, 13, "subscribe_config"},
        {setting_id::dns_domain, 17, "dns_domain"},
        {setting_id::ntp_server, 25, "ntp_server"},
        {setting_id::dst, 36, "dst"},
        {setting_id::timezone, 37, "timezone"},
        {setting_id::admin_mode_login, 94, "admin_mode_login"},
        {setting_id::admin_mode_password, 95, "admin_mode_password"},
        {setting_id::admin_mode_password_confirm, 96, "admin_mode_password_confirm"},
        {setting_id::admin_mode, 97, "admin_mode"},
        {setting_id::log_level, 104, "log_level"},
        {setting_id::alarm, 123, "alarm"},
        {setting_id::syslog_server, 181, "syslog_server"},
        {setting_id::intercom_enabled, 183, "intercom_enabled"},
        {setting_id::tls_weak_suites, 184, "tls_weak_suites"},
    };
    // Two separate checks: the id has the expected number, and the table has the expected name at
    // that number. The lookup uses the literal and not the id, so a wrong id cannot hide a
    // misplaced row.
    for (const auto& c : cases) {
        EXPECT_EQ(c.id, c.number) << c.name;
        EXPECT_EQ(text(scalar_setting_name(c.number)), c.name);
    }
    // The global names stay usable beside the ids.
    EXPECT_GE(::log_level(), 0);

    struct {
        int id;
        int number;
        const char* base_name;
    } const indexed_cases[] = {
        {setting_id::user_realname, 0, "user_realname"}, {setting_id::user_name, 1, "user_name"},
        {setting_id::user_host, 2, "user_host"},         {setting_id::user_pass, 3, "user_pass"},
        {setting_id::user_moh, 11, "user_moh"},          {setting_id::cc_token, 16, "cc_token"},
        {setting_id::codec1_name, 22, "codec1_name"},    {setting_id::fkey, 29, "fkey"},
        {setting_id::tn_, 30, "tn_"},                    {setting_id::speed, 34, "speed"},
    };
    for (const auto& c : indexed_cases) {
        EXPECT_EQ(c.id, c.number) << c.base_name;
        EXPECT_EQ(text(indexed_setting_base_name(c.number)), c.base_name);
        // An indexed row also carries its own number, which must equal its position; a row moved
        // without changing the field fails here.
        EXPECT_EQ(indexed_setting(c.number).number, c.number);
    }
}

// Defaults are text even for numbers and switches, and the spelling matters: some switches use
// "on" and "off", others "true" and "false".
TEST(setting_tables, scalar_defaults) {
    struct {
        int id;
        const char* value;
    } const cases[] = {
        {setting_id::packet_size, "160"},
        {setting_id::subscribe_config, "off"},
        {setting_id::dhcp, "on"},
        {setting_id::http_port, "80"},
        {setting_id::http_scheme, "Basic"},
        {setting_id::https_port, "443"},
        {setting_id::webserver_type, "http_https"},
        {setting_id::max_forwards, "70"},
        {setting_id::use_mapped, "false"},
        {setting_id::aoc_pulse_currency, "$"},
        {setting_id::rtp_port_start, "10000"},
        {setting_id::rtp_port_end, "11000"},
        {setting_id::admin_mode_password, "5172"},
        {setting_id::admin_mode_password_confirm, "5172"},
        {setting_id::admin_mode, "true"},
        {setting_id::log_level, "5"},
        {setting_id::auto_connect_type, "auto_connect_type_handsfree"},
        {setting_id::keep_alive_timer, "86400"},
        {setting_id::enum_suffix, "e164.arpa"},
        {setting_id::update_policy, "settings_only"},
        {setting_id::web_language, "English"},
        {setting_id::session_keep_alive_via_info, "60"},
        {setting_id::intercom_enabled, "off"},
        {setting_id::tls_weak_suites, "off"},
        // Settings without a default start empty.
        {setting_id::language, ""},
        {setting_id::mac, ""},
        {setting_id::http_pass, ""},
        {setting_id::admin_mode_login, ""},
        {setting_id::syslog_server, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(scalar_setting_default(c.id)), c.value) << text(scalar_setting_name(c.id));
    }
    // The row itself has a null pointer for a missing default, while scalar_setting_default turns
    // it into an empty str. Code reading the row directly has to allow for the null.
    EXPECT_EQ(scalar_setting(setting_id::mac).default_value, nullptr);

    // A public time server and a web server's HTTP URL.
    EXPECT_FALSE(scalar_setting_default(setting_id::ntp_server).is_empty());
    // rfind with start position 0 can match only at the very beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(text(scalar_setting_default(setting_id::keep_alive_server)).rfind("http://", 0), 0u);
}

// Every scalar is stored and in group "main" alone, except the rows listed.
TEST(setting_tables, scalar_flags_and_groups) {
    // The sets below list the exceptions to the general rule and share no id. Together they hold
    // 62 ids (9 + 43 + 5 + 1 + 2 + 2), which leaves 123 of the 185 scalars to be stored and in
    // "main" alone. A new scalar that differs from that rule has to be added to one of them.
    const std::set<int> net = {ip_adr, netmask, dns_domain, dns_server1, dns_server2, dhcp, gateway, phone_name, sip_proxy};
    const std::set<int> stack_stored = {
        sip_use_fqhn,   sip_postfix,       sip_retry_t1,        session_timer,         network_id_name,
        network_id_port, max_forwards,     use_nw_port,         use_mapped,            nat_detection,
        stun_server,    stun_binding_interval, user_phone,      active_line,           refer_policy,
        challenge_response, broadsoft_call_control, refer_brackets, auth_tmp_pass,      auth_tmp_line,
        upnp_sip,       upnp_rtp0,         upnp_rtp1,           register_http_contact, pcap_trace,
        challenge_dialog, challenge_reboot, challenge_checksync, rtp_port_start,       rtp_port_end,
        dtmf_payload_type, publish_presence, presence_timeout,  require_prack,         symmetrical_rtp,
        offer_gruu,     offer_mpo,         callpickup_dialoginfo, ringing_time,        silence_compression,
        session_refresher_client, session_keep_alive_via_info, intercom_enabled};
    const std::set<int> stored_no_group = {phone_type, vantserver1, firmware_status, firmware, bootloader};
    const std::set<int> main_not_stored = {outgoing_identity};
    const std::set<int> stack_not_stored = {ip_adr2, sip_port2};
    const std::set<int> neither = {mac, reset_settings};
    // A set drops duplicates silently, so an id listed twice would make the size smaller than the
    // number expected here.
    ASSERT_EQ(net.size(), 9u);
    ASSERT_EQ(stack_stored.size(), 43u);

    // Every row is visited, not just the listed ones, so a flag set by mistake on an ordinary row
    // is found too.
    for (int id = 0; id < scalar_count; ++id) {
        const scalar_setting_row& row = scalar_setting(id);
        // Starts from the general rule; each matching set then changes only the flags in which its
        // rows differ. As no id is in two sets, the order of the tests does not matter.
        bool store = true, main = true, in_net = false, stack = false;
        if (net.count(id)) main = false, in_net = true;
        if (stack_stored.count(id)) main = false, stack = true;
        if (stored_no_group.count(id)) main = false;
        if (main_not_stored.count(id)) store = false;
        if (stack_not_stored.count(id)) store = false, main = false, stack = true;
        if (neither.count(id)) store = false, main = false;
        // The checks below print only true or false; the trace adds the number and name of the row
        // that failed.
        SCOPED_TRACE(std::to_string(id) + " " + row.name);
        EXPECT_EQ(row.store, store);
        EXPECT_EQ(row.main, main);
        EXPECT_EQ(row.net, in_net);
        EXPECT_EQ(row.stack, stack);
    }
}

TEST(setting_tables, indexed_rows) {
    // The identity settings: elements 1 to 7, stored, group "user"; cc_token
    // is neither stored nor in a group.
    for (int id = user_realname; id <= codec_size; ++id) {
        const indexed_setting_row& row = indexed_setting(id);
        SCOPED_TRACE(row.base_name);
        EXPECT_EQ(row.first, 1);
        // end is one past the last element, so 1 and 8 stand for the elements 1 to 7.
        EXPECT_EQ(row.end, 8);
        EXPECT_EQ(row.store, id != cc_token);
        EXPECT_EQ(row.user, id != cc_token);
        EXPECT_FALSE(row.fkey || row.phonebook || row.speeddial);
    }

    // The remaining kinds, each in exactly one group and all starting at element 0. As end is
    // exclusive, fkey has the elements 0 to 4 and speed 0 to 32.
    struct {
        int id;
        int first;
        int end;
        bool fkey_group;
        bool phonebook_group;
        bool speeddial_group;
    } const others[] = {
        {fkey, 0, 5, true, false, false},       {tn_, 0, 100, false, true, false}, {tu_, 0, 100, false, true, false},
        {tk_, 0, 100, false, true, false},      {tc_, 0, 100, false, true, false}, {speed, 0, 33, false, false, true},
    };
    int phonebook_elements = 0;
    for (const auto& c : others) {
        const indexed_setting_row& row = indexed_setting(c.id);
        SCOPED_TRACE(row.base_name);
        EXPECT_EQ(row.first, c.first);
        EXPECT_EQ(row.end, c.end);
        EXPECT_TRUE(row.store);
        EXPECT_FALSE(row.user);
        EXPECT_EQ(row.fkey, c.fkey_group);
        EXPECT_EQ(row.phonebook, c.phonebook_group);
        EXPECT_EQ(row.speeddial, c.speeddial_group);
        // Adds up the elements that the rows themselves claim for the phonebook: four rows of 100
        // - 0 each make the 400 checked below.
        if (row.phonebook) phonebook_elements += row.end - row.first;
    }
    EXPECT_EQ(phonebook_elements, 400);

    struct {
        int id;
        const char* value;
    } const defaults[] = {
        {user_q, "1.0"},      {user_expiry, "3600"}, {user_transport, "auto"}, {user_srtp, "off"},
        {user_ice, "off"},    {codec1_name, "0"},    {codec2_name, "8"},       {codec3_name, "3"},
        {codec4_name, "18"},  {codec5_name, "4"},    {codec6_name, "9"},       {codec_size, "20"},
        {fkey, "line"},
    };
    // Remembers the 13 rows with a default, so that the loop after it can require a null pointer
    // in the other 22. A default added to the table but not to this list is then reported.
    std::set<int> with_default;
    for (const auto& c : defaults) {
        EXPECT_EQ(text(indexed_setting_default(c.id)), c.value) << text(indexed_setting_base_name(c.id));
        with_default.insert(c.id);
    }
    for (int id = 0; id < indexed_count; ++id) {
        if (!with_default.count(id)) {
            EXPECT_EQ(indexed_setting(id).default_value, nullptr) << id;
        }
    }
}

// An element name is the base name followed by the index in plain decimal, without padding. An
// index outside the row's range gives an empty name: user_name has 1 to 7, so 0 and 8 give
// nothing, and tc_ ends at 99. A digit inside the base does no harm, as codec1_name with index 2
// becomes codec1_name2.
TEST(setting_tables, element_names) {
    struct {
        int id;
        int index;
        const char* name;
    } const cases[] = {
        {user_name, 1, "user_name1"},    {user_name, 3, "user_name3"},     {user_name, 7, "user_name7"},
        {user_name, 0, ""},              {user_name, 8, ""},               {codec1_name, 2, "codec1_name2"},
        {fkey, 0, "fkey0"},              {fkey, 4, "fkey4"},               {fkey, 5, ""},
        {tn_, 0, "tn_0"},                {tc_, 99, "tc_99"},               {tc_, 100, ""},
        {speed, 32, "speed32"},          {speed, 33, ""},                  {speed, -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(indexed_element_name(c.id, c.index)), c.name) << c.id << " " << c.index;
    }
}

// The settings store finds a name among the scalars first and otherwise
// splits it into base name and index; no name may hide another.
TEST(setting_tables, names_are_distinct) {
    // Names are compared in lower case, so two that differ only in letter case count as the same.
    // insert().second is false when the name is already there.
    std::set<std::string> names;
    for (int id = 0; id < scalar_count; ++id) {
        EXPECT_TRUE(names.insert(lower(scalar_setting(id).name)).second) << scalar_setting(id).name;
    }
    std::set<std::string> element_names;
    for (int id = 0; id < indexed_count; ++id) {
        const indexed_setting_row& row = indexed_setting(id);
        const std::string base = row.base_name;
        // Base names go into the same set as the scalars, so a base may equal neither another base
        // nor a scalar.
        EXPECT_TRUE(names.insert(lower(base)).second) << base;
        // Has to stop the test, not just report: back() on an empty string is undefined.
        ASSERT_FALSE(base.empty());
        // A base ending in a digit could not be split from its index: "line1" with index 2 and
        // "line" with index 12 would both read "line12".
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(base.back()))) << base;
        for (int index = row.first; index < row.end; ++index) {
            // Duplicates among the elements need no check of their own: different bases that do
            // not end in a digit cannot produce the same name.
            element_names.insert(lower(text(indexed_element_name(id, index))));
        }
    }
    // Scalars are searched first, so a scalar called user_name1 would make element 1 of user_name
    // unreachable. The danger is real because scalars may end in a digit, as dns_server1 does.
    for (int id = 0; id < scalar_count; ++id) {
        EXPECT_EQ(element_names.count(lower(scalar_setting(id).name)), 0u) << scalar_setting(id).name;
    }
}

// Tries the nearest number on either side of each table: -1 and 185 for the scalars, -1 and 35 for
// the indexed settings. The functions must answer with something empty and not read past the
// array.
TEST(setting_tables, ids_outside_the_tables) {
    for (int id : {-1, scalar_count}) {
        EXPECT_TRUE(scalar_setting_name(id).is_empty());
        EXPECT_TRUE(scalar_setting_default(id).is_empty());
        // Even a wrong id yields a row that can be read, with store false, so a caller that goes
        // by the flag does not persist it.
        EXPECT_FALSE(scalar_setting(id).store);
    }
    for (int id : {-1, indexed_count}) {
        EXPECT_TRUE(indexed_setting_base_name(id).is_empty());
        // The index is only a filler here; the id alone already has to give the empty name.
        EXPECT_TRUE(indexed_element_name(id, 0).is_empty());
        EXPECT_FALSE(indexed_setting(id).store);
    }
}

}  // namespace
