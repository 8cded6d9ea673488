// Provisioning: the settings file parser, the cycle of generic and
// phone-specific files, server-announced files, the firmware description
// under each update policy and the start of an update.
#include <string>
#include <vector>

#include "app/dns_test_support.h"
#include "support/timers.h"
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

// Expected file names below are built from this value: "/drux710.htm" becomes
// "/drux710-0011aabbccdd.htm".
constexpr const char* mac = "0011aabbccdd";

// Drives provisioning without a network. Tests hand file bodies straight to the static handlers of
// gui_object, as if a fetch had just ended, then read the outcome from three places: the settings,
// the web client's list of requests, and quit_timer, which is armed when an update is about to
// restart the phone.
class GuiProvisioning : public test_support::gui_fixture {
protected:
    // The base fixture is set up first, then the phone goes to idle. The hardware address is
    // stored last, so each test starts with it known unless it sets another.
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
        set(setting_id::mac, mac);
    }

    // The length goes along with the pointer, so the size of a body does not depend on where a
    // zero byte stands.
    static str bytes(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

    // Plays the end of a fetch of the generic file. The host and path stay the same whatever the
    // test asked for last, so a test can answer any step of the cycle with it. A status other than
    // 200 stands for a failed fetch.
    void provisioning_file(const std::string& body, int status = 200) {
        gui_object::apply_provisioning_file(&gui(), str("prov.test:80"), str("/drux710.htm"), status, bytes(body));
        sent();
    }
    // Unlike provisioning_file() this does not call sent(), so tests that go on to answer a name
    // lookup call it themselves.
    void firmware_description(const std::string& body) {
        gui_object::parse_firmware_description(&gui(), str("fw.test:80"), str("/fw.htm"), 200, bytes(body));
    }

    // Looks the setting up by the name used in the files, index included, so "user_name1" reads
    // the first identity's entry.
    std::string value(const char* name) { return text(settings().get_by_name(str(name))); }

    // The newest request of the web client: "host path", empty when none.
    std::string last_request() {
        // The list has its newest request at the front. The emptiness check must come before
        // front(), which is not defined on an empty list.
        const auto& list = the_phone->web_client.in_progress();
        if (list.empty()) return "";
        return text(list.front().host) + " " + text(list.front().path);
    }
    // Counts requests that have not ended. When one ends and its successor starts, the count is
    // therefore unchanged.
    int requests_made() { return the_phone->web_client.requests_in_progress(); }
    // The newest request of the web client answered by its server with an
    // empty file, so that it ends as a fetch does.
    void answer_newest_empty() {
        // The reply is matched to its request by number. Content-Length: 0 lets the response end
        // at the blank line, so one receive() completes the fetch and the cycle can move on to its
        // next file.
        const auto& list = the_phone->web_client.in_progress();
        if (list.empty()) return;
        the_phone->web_client.receive(str("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), list.front().number);
        sent();
    }
};

// The rows run in order on one phone and build on each other. The fourth row leaves 88 in
// redirect_number, and the ignored or refused lines after it are checked by finding 88 still
// there. Reordering the rows changes what they prove.
TEST_F(GuiProvisioning, FileLinesSuffixesAndComments) {
    struct row {
        const char* line;
        const char* name;
        const char* expected;
        // 1 and 0 are the flags expected after the line, -1 leaves both unchecked. A plain line
        // and one with "&" make the setting readable but not writable, "#" makes it neither, and
        // "!" keeps it both.
        int readable, writable;
    } rows[] = {
        {"redirect_number: 123", "redirect_number", "123", 1, 0},
        {"redirect_busy_number#: 55", "redirect_busy_number", "55", 0, 0},
        {"redirect_number&: 77", "redirect_number", "77", 1, 0},
        {"  :redirect_number:   88  ", "redirect_number", "88", 1, 0},
        {"# redirect_number: 9", "redirect_number", "88", 1, 0},
        {"; redirect_number: 9", "redirect_number", "88", 1, 0},
        {"<redirect_number: 9>", "redirect_number", "88", 1, 0},
        {"no_such_setting: 1", "redirect_number", "88", 1, 0},
        // "!" writes only over a default value, and leaves the setting writable.
        {"redirect_settings!: on", "redirect_settings", "on", 1, 1},
        {"redirect_settings!: off", "redirect_settings", "on", 1, 1},
        {"user_name1!: alice", "user_name1", "alice", -1, -1},
        {"user_name1!: bob", "user_name1", "alice", -1, -1},
        {"user_host2: pbx.test:5070", "user_host2", "pbx.test:5070", -1, -1},
        {"user_name99: nobody", "user_name1", "alice", -1, -1},
        // Control characters other than tabs are refused, blanks kept.
        {"redirect_number: 1\x01" "2", "redirect_number", "88", 1, 0},
        {"redirect_number: 1\x7f", "redirect_number", "88", 1, 0},
        {"redirect_number: 1 \t2", "redirect_number", "1 \t2", 1, 0},
    };
    for (const row& r : rows) {
        // Each line is a file of its own, so a refused line cannot hide behind a good one in the
        // same body.
        provisioning_file(std::string(r.line) + "\r\n");
        EXPECT_EQ(value(r.name), r.expected) << r.line;
        const int id = settings().find(str(r.name));
        if (r.readable < 0) continue;
        EXPECT_EQ(settings().is_readable(id), r.readable == 1) << r.line;
        EXPECT_EQ(settings().is_writable(id), r.writable == 1) << r.line;
    }
    // The two refusals are the rows with \x01 and \x7f. The row with a tab inside its value is
    // stored, so it adds no log line.
    EXPECT_EQ(test_support::log_lines_with("value of redirect_number refused"), 2);
    // Values reach the daemon's flash as they are written.
    gui_object::apply_provisioning_file(&gui(), str("prov.test:80"), str("/p"), 200, str("redirect_number: 4711\n"));
    // The file above is applied directly instead of through provisioning_file(), so that no sent()
    // comes between the write and the reading of requests().
    bool stored = false;
    // Other requests may be queued too, so the search wants one store request that carries both
    // the name and the new value.
    for (const std::string& r : requests())
        if (r.rfind("SETTINGS STORE", 0) == 0 && r.find("redirect_number") != std::string::npos &&
            r.find("4711") != std::string::npos)
            stored = true;
    EXPECT_TRUE(stored);
}

TEST_F(GuiProvisioning, ResetLoadsTheDefaultsOfTheGroups) {
    provisioning_file("redirect_number: 5\nvol_speaker: 3\n");
    // Makes sure 3 was really stored; otherwise finding the default 9 below would prove nothing
    // about the reset.
    ASSERT_EQ(value("vol_speaker"), "3");
    // Lines take effect in file order: the reset comes first and puts vol_speaker back to 9, then
    // the next line writes 6. A reset applied after the whole file would wipe the 6.
    provisioning_file("reset_settings: main\nredirect_number: 6\n");
    EXPECT_EQ(value("vol_speaker"), "9");
    EXPECT_EQ(value("redirect_number"), "6");
}

TEST_F(GuiProvisioning, AFailedOrOversizedFileChangesNothingAndTheCycleGoesOn) {
    set(setting_id::firmware_status, "http://192.0.2.5/fw.htm");
    // The body is a valid line, so only the status 404 can keep the value out. The failure does
    // not stop the cycle, which goes on to the firmware description.
    provisioning_file("redirect_number: 5\n", 404);
    EXPECT_EQ(value("redirect_number"), "");
    EXPECT_EQ(last_request(), "192.0.2.5:80 /fw.htm");
    std::string big = "redirect_number: 5\n";
    // The valid line is 19 bytes long, so the body exceeds the limit by 19. The padding is a
    // comment line that would be ignored in a smaller file, which leaves the size as the only
    // reason to refuse it.
    big += std::string(gui_object::max_provisioning_file, '#');
    provisioning_file(big);
    EXPECT_EQ(value("redirect_number"), "");
}

// The address goes in front of the extension for the second file: "/phone.cfg" is followed by
// "/phone-0011aabbccdd.cfg". A URL that already contains {mac} names the phone's own file, so it
// is asked for once and no second file follows.
TEST_F(GuiProvisioning, UpdateCheckAsksForTheGenericFileThenThePhonesOwn) {
    struct row {
        const char* setting_server;
        const char* update_server;
        const char* file_name;
        const char* mac_value;
        const char* first;
        const char* second;  // after the first file; "" when none
    } rows[] = {
        {"prov.test", "", "", mac, "prov.test:80 /drux710.htm", "prov.test:80 /drux710-0011aabbccdd.htm"},
        {"https://prov.test:8443", "", "", mac, "prov.test:8443 /drux710.htm",
         "prov.test:8443 /drux710-0011aabbccdd.htm"},
        {"", "upd.test/", "phone.cfg", mac, "upd.test:80 /phone.cfg", "upd.test:80 /phone-0011aabbccdd.cfg"},
        {"http://prov.test/cfg/{mac}.txt", "", "", mac, "prov.test:80 /cfg/0011aabbccdd.txt", ""},
        {"http://prov.test/all.cfg", "", "", mac, "prov.test:80 /all.cfg", "prov.test:80 /all-0011aabbccdd.cfg"},
        // Without a hardware address the same file is asked for twice.
        {"prov.test", "", "", "", "prov.test:80 /drux710.htm", "prov.test:80 /drux710.htm"},
    };
    for (const row& r : rows) {
        set(setting_id::setting_server, r.setting_server);
        set(setting_id::update_server, r.update_server);
        set(setting_id::update_filename, r.file_name);
        set(setting_id::mac, r.mac_value);
        // Taken afresh for each row, since the count is only compared with what was in progress
        // just before the check.
        const int before = requests_made();
        gui().check_for_update();
        EXPECT_EQ(requests_made(), before + 1) << r.setting_server;
        EXPECT_EQ(last_request(), r.first) << r.setting_server;
        answer_newest_empty();
        if (*r.second) {
            // Still one more than before: the first request has ended and the one for the second
            // file has taken its place.
            EXPECT_EQ(requests_made(), before + 1) << r.setting_server;
            EXPECT_EQ(last_request(), r.second) << r.setting_server;
            answer_newest_empty();
        }
        // update_url holds the file to ask for next. Empty means that the cycle has used it up and
        // nothing is left over for the next row.
        EXPECT_TRUE(gui().update_url.is_empty());
    }
    set(setting_id::update_policy, "never_update");
    // Under never_update the check must not even ask for a settings file, although a server is
    // still set from the last row.
    const int before = requests_made();
    gui().check_for_update();
    EXPECT_EQ(requests_made(), before);
}

TEST_F(GuiProvisioning, ANewServerInTheFileStartsTheCycleOver) {
    set(setting_id::setting_server, "prov.test");
    gui().check_for_update();
    // The generic file has been asked for, and the phone's own file already waits in update_url as
    // the next step.
    ASSERT_EQ(text(gui().update_url), "http://prov.test/drux710-0011aabbccdd.htm");
    // The changed server replaces the waiting step: the new generic file is asked for at once and
    // update_url is rebuilt from the new URL, so the old server's phone-specific file is never
    // fetched here.
    provisioning_file("setting_server: http://other.test/x.cfg\n");
    EXPECT_EQ(last_request(), "other.test:80 /x.cfg");
    EXPECT_EQ(text(gui().update_url), "http://other.test/x-0011aabbccdd.cfg");
    // The same server again (letter case aside) goes on with the cycle.
    provisioning_file("setting_server: HTTP://OTHER.TEST/x.cfg\n");
    // Had the letter case counted as a change, this would be /x.cfg again instead of the phone's
    // own file.
    EXPECT_EQ(last_request(), "other.test:80 /x-0011aabbccdd.cfg");
}

TEST_F(GuiProvisioning, ServersThatNameEachOtherEndTheCheckAfterThreeStartOvers) {
    set(setting_id::setting_server, "http://a.test/a.cfg");
    set(setting_id::firmware_status, "http://fw.test/fw.htm");
    // Each file names the other server; every check may start over three
    // times, then goes on to the firmware (the last file's server stays
    // set for the next check).
    for (int check = 0; check < 2; check++) {
        gui().check_for_update();
        std::vector<std::string> asked{last_request()};
        // The bound of six ends the loop even if the check never reaches the firmware, so a
        // missing limit shows up as a wrong list and not as a test that hangs.
        for (int file = 0; file < 6 && last_request() != "fw.test:80 /fw.htm"; file++) {
            // The answer always names the server that was not just asked, which keeps the two
            // files pointing at each other.
            const bool on_a = last_request() == "a.test:80 /a.cfg";
            provisioning_file(std::string("setting_server: http://") + (on_a ? "b.test/b.cfg" : "a.test/a.cfg") + "\n");
            asked.push_back(last_request());
        }
        // Start-overs one to three are a to b, b to a and a to b. The fourth change, b naming a,
        // is stored but no longer followed, so the firmware comes next. Since a stays set, the
        // second check asks for the same five files.
        const std::vector<std::string> expected{"a.test:80 /a.cfg", "b.test:80 /b.cfg", "a.test:80 /a.cfg",
                                                "b.test:80 /b.cfg", "fw.test:80 /fw.htm"};
        EXPECT_EQ(asked, expected) << check;
        // One log line for each check: the count of start-overs begins anew with every check,
        // while the log adds up over both.
        EXPECT_EQ(test_support::log_lines_with("Provisioning: 3 start-overs for a new settings server"), check + 1);
    }
}

TEST_F(GuiProvisioning, FirmwareCheckRepeatsAtTheInterval) {
    struct row {
        const char* interval;
        // Minutes times 60000. Zero, negative, empty and non-numeric intervals fall back to
        // 86400000 ms, one day. Large ones are capped at 35791 minutes, because 35791 * 60000 is
        // 2147460000 and still fits a 32-bit int, while one minute more does not.
        int ms;
    } rows[] = {{"30", 30 * 60000}, {"1", 60000}, {"0", 86400000}, {"-5", 86400000}, {"abc", 86400000},
                {"", 86400000}, {"99999", 35791 * 60000}, {"99999999999", 35791 * 60000},
                // Leading zeros do not count.
                {"000060", 60 * 60000}, {"0000000", 86400000}};
    for (const row& r : rows) {
        set(setting_id::firmware_interval, r.interval);
        gui().check_firmware();
        EXPECT_EQ(gui().firmware_timer.remaining_ms(), r.ms) << r.interval;
    }
    set(setting_id::firmware_status, "http://192.0.2.5/fw.htm");
    set(setting_id::firmware_interval, "1");
    gui().check_firmware();
    // The first request is left unanswered, so its number is needed to tell it from the one the
    // timer starts for the same URL.
    const int first = the_phone->web_client.in_progress().front().number;
    test_support::advance_timers(60000);
    ASSERT_EQ(last_request(), "192.0.2.5:80 /fw.htm");
    // A higher number proves that a second request was made; the path alone would match the first
    // one too.
    EXPECT_GT(the_phone->web_client.in_progress().front().number, first);
    // The check that the timer started has armed it again for a full interval, so checks go on
    // without help from outside.
    EXPECT_EQ(gui().firmware_timer.remaining_ms(), 60000);
}

TEST_F(GuiProvisioning, FirmwareDescriptionUnderEachPolicy) {
    const char* fw_old = "http://192.0.2.9:8080/fw-1.bin";
    const char* bl_old = "http://192.0.2.9:8080/bl-1.bin";
    const std::string fw_new = "http://192.0.2.9:8080/fw-2.bin";
    const std::string bl_new = "http://192.0.2.9:8080/bl-2.bin";
    // The new_ flags choose between a URL that differs from the installed one and the installed
    // one itself, which counts as nothing to update. Only auto_update goes on to a restart; the
    // other policies at most record the URL. Under no_update_firm a new bootloader is recorded
    // only when the firmware is not new as well.
    struct row {
        const char* policy;
        bool new_firmware, new_bootloader;
        const char* firmware_url;    // recorded
        const char* bootloader_url;  // recorded
        bool reboot;
    } rows[] = {
        {"never_update", true, true, "", "", false},
        {"settings_only", true, true, "", "", false},
        {"auto_update", true, false, "fw-2", "", true},
        {"auto_update", false, true, "", "bl-2", true},
        {"auto_update", false, false, "", "", false},
        {"ask_for_update", true, true, "fw-2", "bl-2", false},
        {"update_firm", true, false, "fw-2", "", false},
        {"timeout", true, false, "fw-2", "", false},
        {"no_update_firm", true, true, "", "", false},
        {"no_update_firm", false, true, "", "bl-2", false},
        {"no_update_boot", true, true, "fw-2", "", false},
        {"no_update_boot", true, false, "fw-2", "", false},
    };
    for (const row& r : rows) {
        set(setting_id::firmware, fw_old);
        set(setting_id::bootloader, bl_old);
        set(setting_id::update_host_f, "");
        set(setting_id::update_host_b, "");
        set(setting_id::update_policy, r.policy);
        // The rows share one phone, so the recorded URLs and the restart timer are cleared to keep
        // one row's result from passing for the next one's.
        gui().firmware_url = str();
        gui().bootloader_url = str();
        the_phone->quit_timer.clear();
        firmware_description("firmware: " + (r.new_firmware ? fw_new : std::string(fw_old)) +
                             "\r\nbootloader: " + (r.new_bootloader ? bl_new : std::string(bl_old)) + "\r\n");
        const std::string where = std::string(r.policy) + (r.new_firmware ? " fw" : "") + (r.new_bootloader ? " bl" : "");
        // An empty fragment is found in every string, so for those rows the second half decides,
        // which wants the URL to be empty. For the others the fragment tells fw-2 from fw-1.
        EXPECT_EQ(text(gui().firmware_url).find(r.firmware_url) != std::string::npos &&
                      gui().firmware_url.is_empty() == !*r.firmware_url,
                  true)
            << where << " " << text(gui().firmware_url);
        EXPECT_EQ(gui().bootloader_url.is_empty(), !*r.bootloader_url) << where;
        EXPECT_EQ(the_phone->quit_timer.armed(), r.reboot) << where;
        if (r.reboot) {
            // The daemon finds where to fetch the new image at its start.
            const bool fw = r.new_firmware;
            // The host is stored with its port and without scheme or path. The image URL is stored
            // as installed in the same step, so the same description starts no further update.
            EXPECT_EQ(value(fw ? "update_host_f" : "update_host_b"), "192.0.2.9:8080") << where;
            EXPECT_EQ(value(fw ? "firmware" : "bootloader"), fw ? fw_new : bl_new) << where;
            EXPECT_EQ(the_phone->quit_timer.remaining_ms(), 5000);
        }
    }
    // No restart may stay pending when the test ends.
    the_phone->quit_timer.clear();
}

TEST_F(GuiProvisioning, AnUpdateHostNameWaitsForItsAddress) {
    set(setting_id::dns_server1, "10.0.0.53");
    // The update is started directly, without a description, so only the name lookup stands
    // between this URL and the restart.
    gui().firmware_url = str("http://images.test:8080/fw.bin");
    gui().start_update();
    EXPECT_FALSE(the_phone->quit_timer.armed());
    EXPECT_EQ(value("update_host_f"), "");
    // Guards front() below. The name asked for is the bare host, without the port 8080 of the URL.
    ASSERT_FALSE(the_phone->dns.waiting().empty());
    EXPECT_EQ(text(the_phone->dns.waiting().front().name), "images.test");
    // A host already set is the web pages' business: left alone.
    set(setting_id::update_host_f, "192.0.2.1:80");
    gui().start_update();
    EXPECT_EQ(value("update_host_f"), "192.0.2.1:80");
    EXPECT_FALSE(the_phone->quit_timer.armed());
}

// The update host's name does not resolve when an automatic update starts
// (a silent DNS server, a lookup pushed out by others): nothing is stored,
// so the image is not taken as installed, and the next firmware check
// starts the update again with a new lookup.
TEST_F(GuiProvisioning, AnUpdateHostThatDoesNotResolveIsLookedUpAgainAtTheNextCheck) {
    const char* fw_old = "http://images.test:8080/fw-1.bin";
    const std::string fw_new = "http://images.test:8080/fw-2.bin";
    set(setting_id::dns_server1, "10.0.0.53");
    set(setting_id::update_policy, "auto_update");
    set(setting_id::firmware, fw_old);
    set(setting_id::update_host_f, "");
    // Returns a pointer into the resolver's own list, so it is used at once and looked up again
    // after each reply. The result is null when no query for the name is waiting.
    const auto newest_query = [this]() -> const dns_query* {
        for (const dns_query& q : the_phone->dns.waiting())
            if (q.name == "images.test" && !q.packet.is_empty()) return &q;
        return nullptr;
    };
    firmware_description("firmware: " + fw_new + "\r\n");
    const dns_query* q = newest_query();
    ASSERT_TRUE(q);
    // The reply must carry the id of the waiting query. In the DNS flags 0x8183 the low four bits
    // are 3, the code for a name that does not exist, and there are no answer records.
    feed(dns_test::server_reply(
        the_phone->dns, dns_test::reply_to(q->id, "images.test", 1, 0, 0x8183).bytes, 40));
    sent();
    EXPECT_FALSE(the_phone->quit_timer.armed());
    EXPECT_EQ(value("update_host_f"), "");
    // The old URL has to stay: a stored new one would equal the description, and the next check
    // would see nothing to do.
    EXPECT_EQ(value("firmware"), fw_old) << "the new image taken as installed";

    // The next check, once the negative entry is gone, finds the host.
    test_support::advance_timers(61000);
    // The same description once more. It still differs from the installed URL, which is what
    // starts the update again.
    firmware_description("firmware: " + fw_new + "\r\n");
    q = newest_query();
    ASSERT_TRUE(q) << "the update host is not looked up again";
    // pointer(12) refers the answer's name back to the question, which follows the 12-byte DNS
    // header. The record is an address (type 1, class 1) with a TTL of 3600 seconds.
    feed(
        dns_test::server_reply(the_phone->dns,
                               dns_test::reply_to(q->id, "images.test", 1, 1)
                                   .pointer(12)
                                   .record(1, 1, 3600, dns_test::a_data(192, 0, 2, 9))
                                   .bytes,
                               41));
    sent();
    EXPECT_EQ(value("update_host_f"), "192.0.2.9:8080");
    EXPECT_EQ(value("firmware"), fw_new);
    EXPECT_TRUE(the_phone->quit_timer.armed());
    the_phone->quit_timer.clear();
}

// An automatic update of both parts whose servers' addresses are not all
// known at once: nothing is stored while a lookup waits, and nothing when
// one of them fails, so neither image is taken as installed without a
// restart; the next check stores both and restarts.
TEST_F(GuiProvisioning, NoPartOfAnUpdateIsStoredUntilEveryServerIsFound) {
    const std::string fw_old = "http://192.0.2.9:8080/fw-1.bin";
    const std::string bl_old = "http://192.0.2.9:8080/bl-1.bin";
    // One reply of the DNS server. The number is the last byte of 192.0.2.x, so 7 stands for
    // 192.0.2.7.
    struct answer {
        const char* name;
        int last_byte;  // of the address found; 0 when the name does not resolve
    };
    const struct {
        const char* what;
        const char* bootloader;
        const char* firmware;
        std::vector<answer> answers;  // in the order the server gives them
        const char* host_b;           // stored once every name resolves (to 192.0.2.21 when it failed)
        const char* host_f;
    } rows[] = {
        {"bootloader on an address", "http://192.0.2.9:8080/bl-2.bin", "http://images.test:8080/fw-2.bin",
         {{"images.test", 0}}, "192.0.2.9:8080", "192.0.2.21:8080"},
        {"bootloader host found, firmware host not", "http://boot1.test/bl-2.bin", "http://images1.test:8080/fw-2.bin",
         {{"boot1.test", 7}, {"images1.test", 0}}, "192.0.2.7:80", "192.0.2.21:8080"},
        {"firmware host found, bootloader host not", "http://boot2.test/bl-2.bin", "http://images2.test/fw-2.bin",
         {{"images2.test", 8}, {"boot2.test", 0}}, "192.0.2.21:80", "192.0.2.8:80"},
    };
    set(setting_id::dns_server1, "10.0.0.53");
    set(setting_id::update_policy, "auto_update");
    const auto waiting_query = [this](const char* name) -> const dns_query* {
        for (const dns_query& q : the_phone->dns.waiting())
            if (q.name == name && !q.packet.is_empty()) return &q;
        return nullptr;
    };
    // A last byte of 0 builds a reply for an unknown name, with no record and 0x8183; any other
    // builds a good reply with one address. ASSERT_TRUE returns from this lambda only, so the test
    // itself runs on after a failure here.
    const auto resolve = [&](const char* name, int last_byte) {
        const dns_query* q = waiting_query(name);
        ASSERT_TRUE(q) << name << " is not looked up";
        dns_test::message m = dns_test::reply_to(q->id, name, 1, last_byte ? 1 : 0, last_byte ? 0x8180 : 0x8183);
        if (last_byte) m.pointer(12).record(1, 1, 3600, dns_test::a_data(192, 0, 2, last_byte));
        feed(dns_test::server_reply(the_phone->dns, m.bytes, 40));
        sent();
    };
    // All five parts are checked together, since storing just one host or one image URL would
    // already leave a half-made update behind.
    const auto nothing_stored = [&](const std::string& where) {
        EXPECT_FALSE(the_phone->quit_timer.armed()) << where;
        EXPECT_EQ(value("update_host_b"), "") << where;
        EXPECT_EQ(value("update_host_f"), "") << where;
        EXPECT_EQ(value("bootloader"), bl_old) << where << ": the bootloader taken as installed";
        EXPECT_EQ(value("firmware"), fw_old) << where << ": the firmware taken as installed";
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        set(setting_id::firmware, fw_old.c_str());
        set(setting_id::bootloader, bl_old.c_str());
        const std::string body = std::string("firmware: ") + r.firmware + "\r\nbootloader: " + r.bootloader + "\r\n";
        firmware_description(body);
        // Every lookup starts at once; the answers come one by one.
        for (const answer& a : r.answers) ASSERT_TRUE(waiting_query(a.name)) << a.name;
        // The state is checked before each answer, so a part stored as soon as its own server is
        // known is caught while the other lookup still waits.
        for (const answer& a : r.answers) {
            nothing_stored(std::string("before the answer for ") + a.name);
            resolve(a.name, a.last_byte);
        }
        nothing_stored("after the answers");
        // Both URLs stay recorded although nothing was stored: the update is put off, not dropped.
        EXPECT_FALSE(gui().bootloader_url.is_empty());
        EXPECT_FALSE(gui().firmware_url.is_empty());

        // The next check, once the negative entry is gone, finds every
        // server and stores the whole update.
        test_support::advance_timers(61000);
        firmware_description(body);
        // Only the names that failed are asked for again. The others were answered with a TTL of
        // 3600 seconds, well beyond the 61 seconds that passed, and come from the cache.
        for (const answer& a : r.answers)
            if (!a.last_byte) resolve(a.name, 21);
        EXPECT_EQ(value("update_host_b"), r.host_b);
        EXPECT_EQ(value("update_host_f"), r.host_f);
        EXPECT_EQ(value("bootloader"), r.bootloader);
        EXPECT_EQ(value("firmware"), r.firmware);
        EXPECT_TRUE(the_phone->quit_timer.armed());
        // The timer and both hosts are cleared for the next row. A host left in place would be
        // taken as set by someone else, and start_update() would leave it alone.
        the_phone->quit_timer.clear();
        set(setting_id::update_host_b, "");
        set(setting_id::update_host_f, "");
    }
}

TEST_F(GuiProvisioning, ServerAnnouncedSettingsFile) {
    const std::string body =
        "url: \"Alice Smith\" <sip:alice@pbx.test:5070>\r\n"
        "zone: GER+1\r\n"
        "tone: ger\r\n"
        "redirect_number: 42\r\n"
        "user_host3: three.test\r\n"
        "bogus: 1\r\n";
    // This format has its own words beside the setting names: "url" is split into real name, user
    // and host with port of the first identity, "zone" goes to timezone and "tone" to tone_scheme.
    gui_object::apply_settings_file(&gui(), str("pbx.test:80"), str("/cfg"), 200, bytes(body));
    EXPECT_EQ(value("user_realname1"), "Alice Smith");
    EXPECT_EQ(value("user_name1"), "alice");
    EXPECT_EQ(value("user_host1"), "pbx.test:5070");
    EXPECT_EQ(value("timezone"), "GER+1");
    EXPECT_EQ(value("tone_scheme"), "ger");
    EXPECT_EQ(value("redirect_number"), "42");
    EXPECT_EQ(value("user_host3"), "three.test");
    // An unknown name is logged and skipped, and the rest of the file still counts.
    EXPECT_EQ(test_support::log_lines_with("Cannot store setting with name bogus"), 1);
    // The armed timer shows that the firmware check follows the file.
    EXPECT_TRUE(gui().firmware_timer.armed());
}

TEST_F(GuiProvisioning, ServerAnnouncedFileFollowsThePolicy) {
    gui().on_line_event(str("CONFIG_REDIRECT"), str("http://192.0.2.7/a.cfg"), str(), str(), str(), str(), str(),
                        str());
    EXPECT_EQ(last_request(), "192.0.2.7:80 /a.cfg");
    set(setting_id::update_policy, "never_update");
    // The announcement of b.cfg is dropped under never_update and does not replace the remembered
    // URL, which is why the later check asks for a.cfg.
    const int before = requests_made();
    gui().on_line_event(str("CONFIG_REDIRECT"), str("http://192.0.2.7/b.cfg"), str(), str(), str(), str(), str(),
                        str());
    EXPECT_EQ(requests_made(), before);
    // A check asked by the server fetches the announced file again.
    gui().on_line_event(str("CHECK_SYNC"), str(), str(), str(), str(), str(), str(), str());
    // The server's explicit request makes a fetch even though the policy is still never_update.
    EXPECT_EQ(requests_made(), before + 1);
    EXPECT_EQ(last_request(), "192.0.2.7:80 /a.cfg");
}

}  // namespace

namespace {

// Both parts of an automatic update on servers given by name, whose answers
// come with a TTL shorter than the time between them (TTL 0; TTL 1 answered
// 1.5 s apart): each address is kept as its answer comes, so each name is
// asked once and the whole update is stored once.
TEST_F(GuiProvisioning, AnswersThatExpireBeforeTheOtherComesStoreTheUpdateOnce) {
    const struct {
        int ttl;
        // With TTL 1 and a gap of 1500 ms the first answer comes at 1.5 s and expires at 2.5 s,
        // half a second before the second one at 3.0 s. A lookup repeated after that answer would
        // find the first address gone.
        int gap_ms;  // before each answer
    } rows[] = {{0, 0}, {1, 1500}};
    set(setting_id::dns_server1, "10.0.0.53");
    set(setting_id::update_policy, "auto_update");
    for (const auto& r : rows) {
        SCOPED_TRACE("TTL " + std::to_string(r.ttl));
        set(setting_id::update_host_b, "");
        set(setting_id::update_host_f, "");
        set(setting_id::firmware, "http://192.0.2.9:8080/fw-1.bin");
        set(setting_id::bootloader, "http://192.0.2.9:8080/bl-1.bin");
        test_support::advance_timers(61000);  // nothing of the row before is cached
        // Both names need a lookup, so neither part can be stored from the description alone.
        firmware_description("firmware: http://images.test/fw-2.bin\r\nbootloader: http://boot.test/bl-2.bin\r\n");
        int questions = 0;
        // Answers whatever is waiting until no question is left. If expired addresses were asked
        // for again without end, the bound of 20 would stop the loop and the count below would
        // fail.
        for (; questions < 20; questions++) {
            test_support::advance_timers(r.gap_ms);
            const dns_query* q = nullptr;
            // The loop does not stop at the first match, so the last matching query in the list is
            // answered first; the result must not depend on that order.
            for (const dns_query& w : the_phone->dns.waiting())
                if (!w.packet.is_empty() && (w.name == "boot.test" || w.name == "images.test")) q = &w;
            if (!q) break;
            // Copied out of the query, because the name is needed to build the reply and to choose
            // the address: 7 for boot.test, 8 for images.test.
            const std::string name = text(q->name);
            dns_test::message m = dns_test::reply_to(q->id, name.c_str(), 1, 1, 0x8180);
            m.pointer(12).record(1, 1, r.ttl, dns_test::a_data(192, 0, 2, name == "boot.test" ? 7 : 8));
            feed(dns_test::server_reply(the_phone->dns, m.bytes, 40));
            sent();
            test_support::advance_timers(0);
        }
        // Exactly one question for each name. A third would mean that an address already received
        // was thrown away when it expired.
        EXPECT_EQ(questions, 2);
        EXPECT_EQ(value("update_host_b"), "192.0.2.7:80");
        EXPECT_EQ(value("update_host_f"), "192.0.2.8:80");
        EXPECT_EQ(value("bootloader"), "http://boot.test/bl-2.bin");
        EXPECT_EQ(value("firmware"), "http://images.test/fw-2.bin");
        EXPECT_TRUE(the_phone->quit_timer.armed());
        the_phone->quit_timer.clear();
    }
}

}  // namespace
