// The phone object: start-up, its own settings (log level, syslog server,
// administrator password and login), the provisioning subscription, the
// QUIT timer and the statistics text.
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app_fixture.h"
#include "foundation/clock.h"

namespace {

using test_support::log_lines_with;

// An empty str is turned into an empty std::string before data() is read, so the result does not
// depend on what data() gives for it.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// Settings reach the phone here as daemon messages, each with its own sequence number, and they
// take effect when the closing message arrives. Tests that need a loaded phone call start_with;
// those that look at the load itself feed the messages step by step.
class Phone : public test_support::phone_fixture {
protected:
    // Starts the phone, loads the given settings as the daemon would and
    // ends the load.
    void start_with(const std::vector<std::pair<std::string, std::string>>& settings) {
        start();
        std::string messages;
        // Numbers run on without a gap: two settings get 1 and 2, and the closing message gets 3.
        int cseq = 1;
        for (const auto& s : settings) messages += parm(s.first, s.second, cseq++);
        feed(messages + end_of_settings(cseq));
        // The result is dropped on purpose, so that a test's own sent() shows what follows the
        // load and not the load's replies.
        sent();
        set_log_level(9);  // the load applied the default level; tests read every line
    }

    std::string setting(int id) { return text(the_phone->settings.get(id)); }
};

// Both values are first moved away from their defaults (9 instead of 5, a server instead of none);
// otherwise the checks would pass even if start() applied nothing.
TEST_F(Phone, StartAppliesTheDefaultLogLevelAndSyslogServer) {
    set_log_level(9);
    the_phone->syslog.server = str("old.example");
    // This is the phone's own start(), not the fixture's helper. The tests using the helper still
    // see level 9 after it, which would hide the 5 expected here.
    the_phone->start();
    EXPECT_EQ(log_level(), 5);
    EXPECT_TRUE(the_phone->syslog.server.is_empty());
    // The default password and its confirmation agree: nothing is reset.
    EXPECT_EQ(log_lines_with("Administrator password"), 0);
    EXPECT_EQ(text(the_phone->confirmed_password), "5172");
    // Confirming the default password at start must not turn it into a stored value of its own.
    EXPECT_TRUE(the_phone->settings.is_default(setting_id::admin_mode_password));
    // The log level is global, not part of the phone, so it has to be put back for the tests that
    // follow.
    set_log_level(9);
}

TEST_F(Phone, SettingsFromTheDaemonTakeEffectAtTheEnd) {
    start();
    feed(parm("log_level", "2", 1) + parm("syslog_server", "10.0.0.9", 2));
    EXPECT_EQ(log_level(), 9);
    EXPECT_TRUE(the_phone->syslog.server.is_empty());
    feed(end_of_settings(3));
    EXPECT_EQ(log_level(), 2);
    EXPECT_EQ(text(the_phone->syslog.server), "10.0.0.9");
    set_log_level(9);
}

// Confirmation works as a commit. When it equals the new password, the pair is taken; when it does
// not, both settings go back to confirmed_password and one line is logged. Both must therefore
// hold the same value afterwards in every row.
TEST_F(Phone, AMismatchedConfirmationKeepsTheLastConfirmedPassword) {
    struct row {
        const char* confirmation;
        const char* password_after;
    } rows[] = {
        {"n3w-Pass", "n3w-Pass"},    // matches exactly: taken
        {"wr0ng-Pw", "s3cret-Pw"},   // mismatch
        {"S3CRET-PW", "s3cret-Pw"},  // letter case counts
        {"", "s3cret-Pw"},           // empty
    };
    for (const row& r : rows) {
        // Each row needs a fresh phone: the first row changes the confirmed password to n3w-Pass,
        // while the later rows expect to fall back to s3cret-Pw.
        TearDown();
        SetUp();
        start_with({{"admin_mode_password", "s3cret-Pw"}, {"admin_mode_password_confirm", "s3cret-Pw"}});
        ASSERT_EQ(text(the_phone->confirmed_password), "s3cret-Pw");
        // Cleared after the load, so that the counts below cover only the two set() calls.
        log_buffer_clear();
        settings_store& s = the_phone->settings;
        // The password goes in first and stays unconfirmed until the second call supplies the
        // confirmation. The pair may log one refusal at most, so the first call must not be
        // refused by itself.
        s.set(setting_id::admin_mode_password, str("n3w-Pass"), false);
        s.set(setting_id::admin_mode_password_confirm, str(r.confirmation), false);
        EXPECT_EQ(setting(setting_id::admin_mode_password), r.password_after) << r.confirmation;
        EXPECT_EQ(setting(setting_id::admin_mode_password_confirm), r.password_after) << r.confirmation;
        const bool refused = std::string(r.password_after) != "n3w-Pass";
        EXPECT_EQ(log_lines_with("Administrator password not changed"), refused ? 1 : 0) << r.confirmation;
        // No log line ever shows a password.
        for (const char* secret : {"s3cret", "S3CRET", "n3w-Pass", "wr0ng"})
            EXPECT_EQ(log_lines_with(secret), 0) << secret;
    }
}

// After such a load the confirmation still has its default, 5172, beside the password "fixed". The
// phone must not take this for a mismatch, but copies the password into the confirmation and
// writes that to the daemon.
TEST_F(Phone, AStoredPasswordWithoutItsConfirmationIsConfirmedAtStart) {
    start();
    // A cut between the two records: the daemon holds the password (here
    // read-only) but not its confirmation. The password stands.
    feed(parm("admin_mode_password", "fixed", 1, "R") + end_of_settings(2));
    EXPECT_EQ(setting(setting_id::admin_mode_password), "fixed");
    EXPECT_EQ(setting(setting_id::admin_mode_password_confirm), "fixed");
    EXPECT_EQ(text(the_phone->confirmed_password), "fixed");
    const std::string out = sent();
    const size_t confirmation = out.find("Name: admin_mode_password_confirm\r\n");
    ASSERT_NE(confirmation, std::string::npos) << "the confirmation is written";
    // The value starts right after the blank line that ends the headers: +4 skips the two line
    // ends, and 5 is the length of "fixed".
    EXPECT_EQ(out.substr(out.find("\r\n\r\n", confirmation) + 4, 5), "fixed") << out;
    EXPECT_EQ(out.find("5172"), std::string::npos) << "the default is never stored";
    EXPECT_EQ(log_lines_with("fixed"), 0);

    // A later mismatch cannot write the read-only password back: the store
    // settles instead of recursing.
    log_buffer_clear();
    // Going back to the confirmed value means writing the password too, which its read-only flag
    // refuses. Exactly one line of each kind shows that the fallback ran once.
    the_phone->settings.set(setting_id::admin_mode_password_confirm, str("other"), false);
    EXPECT_EQ(setting(setting_id::admin_mode_password), "fixed");
    EXPECT_EQ(setting(setting_id::admin_mode_password_confirm), "fixed");
    EXPECT_EQ(log_lines_with("Administrator password not changed"), 1);
    EXPECT_EQ(log_lines_with("Writing value (hidden) to parameter admin_mode_password is not permitted"), 1);
}

TEST_F(Phone, WithoutAStoredPasswordTheDefaultStands) {
    start();
    feed(end_of_settings(1));
    EXPECT_EQ(setting(setting_id::admin_mode_password), "5172");
    EXPECT_EQ(setting(setting_id::admin_mode_password_confirm), "5172");
    // The searched text is also the beginning of the confirmation's name, so one search covers
    // both settings.
    EXPECT_EQ(sent().find("Name: admin_mode_password"), std::string::npos) << "nothing is written";
}

// A login is compared with the whole password, letter case included, and a match sets admin_mode
// to "on". The load sets admin_mode to "false" first because its default is "true", which would
// make a failed login hard to tell from a successful one.
TEST_F(Phone, LoginWithThePasswordSwitchesAdministratorModeOn) {
    struct row {
        const char* login;
        const char* admin_mode_after;
    } rows[] = {{"s3cret-Pw", "on"}, {"wrong", "false"}, {"S3CRET-PW", "false"}, {"s3cret-P", "false"}};
    for (const row& r : rows) {
        TearDown();
        SetUp();
        start_with({{"admin_mode_password", "s3cret-Pw"},
                    {"admin_mode_password_confirm", "s3cret-Pw"},
                    {"admin_mode", "false"}});
        the_phone->settings.set(setting_id::admin_mode_login, str(r.login), false);
        EXPECT_EQ(setting(setting_id::admin_mode), r.admin_mode_after) << r.login;
        EXPECT_EQ(setting(setting_id::admin_mode_login), "") << "a login is never kept";
        // The attempt never reaches the daemon's flash, and the daemon keeps
        // the empty login it had: nothing of the login is sent.
        const std::string out = sent();
        EXPECT_EQ(out.find("Name: admin_mode_login\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find(r.login), std::string::npos) << out;
    }
    // A login arriving with the settings is applied at the end of the load.
    TearDown();
    // No password is loaded this time, so the login has to match the default, 5172.
    SetUp();
    start_with({{"admin_mode", "false"}, {"admin_mode_login", "5172"}});
    EXPECT_EQ(setting(setting_id::admin_mode), "on");
    EXPECT_EQ(setting(setting_id::admin_mode_login), "");
}

// The rows remove one address source after another. User name and host together win; without the
// host the proxy is used with the MAC address as user; without a proxy the domain takes its place
// and alt=sip is added. A host without a user name gives no address, so the last row subscribes
// nothing.
TEST_F(Phone, ConfigSubscribeChoosesItsAddress) {
    struct row {
        const char* user;
        const char* host;
        const char* proxy;
        const char* domain;
        const char* address;  // null when nothing is subscribed
    } rows[] = {
        {"alice", "pbx.test", "proxy.test", "dom.test", "<sip:alice@pbx.test;type=user;vendor=drux;product=drux710>"},
        {"alice", "", "proxy.test", "dom.test", "<sip:0011aabbccdd@proxy.test;type=mac;vendor=drux;product=drux710>"},
        {"alice", "", "", "dom.test", "<sip:0011aabbccdd@dom.test;type=mac;vendor=drux;product=drux710;alt=sip>"},
        {"", "pbx.test", "", "", nullptr},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        start_with({{"mac", "0011aabbccdd"},
                    {"user_name1", r.user},
                    {"user_host1", r.host},
                    {"sip_proxy", r.proxy},
                    {"dns_domain", r.domain}});
        log_buffer_clear();
        EXPECT_EQ(the_phone->config_subscribe(), r.address ? 1 : 0) << r.proxy << r.domain;
        EXPECT_EQ(log_lines_with("sip::command: CONFIG_SUBSCRIBE"), r.address ? 1 : 0);
        if (r.address) {
            // The searched text runs to the closing bracket, so a missing or additional parameter
            // fails the row.
            EXPECT_EQ(log_lines_with(std::string("CONFIG_SUBSCRIBE ") + r.address), 1) << r.address;
        }
    }
}

TEST_F(Phone, TheEndOfTheLoadSubscribesWhenAskedTo) {
    start();
    // log_level 9 has to be part of the load. The subscription is logged while the load ends, when
    // the default level would otherwise be applied, and raising the level afterwards, as
    // start_with does, would come too late.
    feed(parm("subscribe_config", "on", 1) + parm("mac", "0011aabbccdd", 2) + parm("dns_domain", "dom.test", 3) +
         parm("log_level", "9", 4) + end_of_settings(5));
    EXPECT_EQ(log_lines_with("CONFIG_SUBSCRIBE <sip:0011aabbccdd@dom.test;"), 1);
}

TEST_F(Phone, ScheduleQuitTwiceArmsOneTimerWithTheSecondDelay) {
    // With the clock stopped no time passes between arming and checking, so the remaining time is
    // exactly 250.
    clock_stop(2000000, 0);
    start();
    // Starting the phone may arm timers of its own, so only the difference is compared. A second
    // call that added a timer instead of re-arming the first would give +2.
    const int armed_before = timeout::timeouts.size();
    the_phone->schedule_quit(5000);
    the_phone->schedule_quit(250);
    EXPECT_TRUE(the_phone->quit_timer.armed());
    EXPECT_EQ(timeout::timeouts.size(), armed_before + 1);
    EXPECT_EQ(the_phone->quit_timer.remaining_ms(), 250);
    EXPECT_EQ(sent(), "") << "nothing is sent before the timer fires";
    // The QUIT itself ends the process; the timer is disarmed here.
    the_phone->quit_timer.clear();
    // The stopped clock is not part of the phone and would stay stopped for later tests.
    clock_run();
}

TEST_F(Phone, StatisticsCountEveryPhone) {
    // A second daemon connects to the same listener.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The port is read back from the listening socket, so the test needs no fixed number.
    ASSERT_EQ(getsockname(listener.descriptor(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int second_daemon = test_support::connect_to(ntohs(address.sin_port));
    ASSERT_GE(second_daemon, 0);
    phone* second = nullptr;
    // The new connection may not be ready to accept at once. Up to 100 attempts with 10 ms between
    // them allow about a second before the test gives up.
    for (int i = 0; i < 100 && !second; i++) {
        phones.push_front(new phone(listener));
        if (phones.front()->connection.descriptor() >= 0) {
            second = phones.front();
        } else {
            // A phone that got no connection must be deleted and also leave the list, or it would
            // be counted and its pointer would dangle.
            delete phones.front();
            phones.pop_front();
            usleep(10000);
        }
    }
    ASSERT_NE(second, nullptr);
    // current_phone has to point at the phone being started. The second phone was pushed to the
    // front, so it is begin() and the fixture's phone comes after it.
    current_phone = phones.begin();
    second->start();
    current_phone = ++phones.begin();
    start();

    const std::string stats = text(the_phone->print_statistics());
    // The gui and web parts come from the phone's own functions, so this checks their order and
    // the shared lines around them, not their content.
    const std::string expected = "phones: 2\r\n" + text(the_phone->gui.print_statistics()) +
                                 text(the_phone->web.print_statistics()) +
                                 "dns.cache_entries: 0\r\ndns.requests: 0\r\ntimeouts: " +
                                 std::to_string(timeout::timeouts.size()) + "\r\n";
    EXPECT_EQ(stats, expected);
    // Only the first line is compared, since the rest depends on the phone: 9 characters of text
    // and 2 of line end make 11.
    EXPECT_EQ(text(second->print_statistics()).compare(0, 11, "phones: 2\r\n"), 0);
    close(second_daemon);
}

}  // namespace
