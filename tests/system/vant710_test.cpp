// The phone application as a whole: the real program on a loopback port,
// driven by test daemons over LPCP.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/lpcp_client.h"
#include "system/vant710_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class Vant710 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app.start()); }
    void TearDown() override { app.stop_and_check(); }

    // A daemon connected to a new phone, whose three tunnel requests (the
    // SIP agent's UPnP tunnel, then syslog and time) have been checked and
    // consumed.
    lpcp_client daemon_with_phone() {
        lpcp_client d = app.connect_daemon();
        expect_tunnel_setup(d);
        return d;
    }

    // The requests of the user interface (display, lamps, audio route)
    // come between the others as its screens change.
    static bool is_screen_request(const lpcp_message& m) {
        for (const char* word : {"DISPLAY ", "SPEAKER ", "MIC ", "RTP "})
            if (m.start_line.compare(0, strlen(word), word) == 0) return true;
        // The web server's listeners and the SIP tunnels, opened once the
        // settings are loaded, are passed over as well.
        const std::string name = m.header("Name");
        if (m.is_request("TUNNEL UDP SETUP") && (name == "SIP" || name == "SIPM")) return true;
        return m.start_line.compare(0, 11, "TUNNEL TCP ") == 0 &&
               (name == "HTTP" || name == "HTTPS" || name == "XMLSOCK" || name == "SIP");
    }

    // The next message that is not a screen request.
    static std::optional<lpcp_message> next_beside_screen(lpcp_client& d) {
        for (;;) {
            auto m = d.next();
            if (!m || !is_screen_request(*m)) return m;
        }
    }

    // Messages until one satisfies `wanted`, without the screen requests.
    template <class predicate>
    static std::vector<lpcp_message> until_beside_screen(lpcp_client& d, predicate wanted) {
        std::vector<lpcp_message> out;
        for (lpcp_message& m : d.until(wanted))
            if (!is_screen_request(m)) out.push_back(m);
        return out;
    }

    // True when nothing but screen requests arrives within the time.
    static bool quiet_beside_screen(lpcp_client& d, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return true;
            const auto m = d.next(left);
            if (!m) return true;
            if (!is_screen_request(*m)) return false;
        }
    }

    static void expect_tunnel_setup(lpcp_client& d) {
        const char* const names[] = {"UPNP", "SYSLOG", "NTP"};
        int last_cseq = 0;
        for (int i = 0; i < 3; i++) {
            const auto m = next_beside_screen(d);
            ASSERT_TRUE(m) << "tunnel request " << i + 1 << " missing";
            EXPECT_TRUE(m->is_request("TUNNEL UDP SETUP")) << m->text();
            EXPECT_EQ(m->header("Name"), names[i]);
            EXPECT_EQ(m->header("Port"), i == 0 ? "1901" : "0");
            const int cseq = std::stoi(m->header("CSeq"));
            EXPECT_GT(cseq, last_cseq);
            last_cseq = cseq;
        }
    }

    // The phone's answer to a request is the next message it writes beside
    // its screen requests.
    static void expect_reply(lpcp_client& d, int cseq) {
        const auto m = next_beside_screen(d);
        ASSERT_TRUE(m) << "no reply to CSeq " << cseq;
        EXPECT_EQ(m->start_line, "LPCP/1.1 200 Ok");
        EXPECT_EQ(m->header("CSeq"), std::to_string(cseq));
    }

    // The daemon's announcement: SETTINGS INFO, the given settings, END; each
    // answered with its own CSeq. Returns the next CSeq of the daemon.
    static int load_settings(lpcp_client& d, const std::vector<std::pair<std::string, std::string>>& settings) {
        int cseq = 1;
        std::string burst = request("SETTINGS INFO", cseq++);
        for (const auto& s : settings) burst += settings_parm(s.first, s.second, cseq++);
        burst += request("SETTINGS END", cseq++);
        EXPECT_TRUE(d.send(burst));
        for (int i = 1; i < cseq; i++) expect_reply(d, i);
        return cseq;
    }

    // The daemon still gets its answers.
    static void expect_alive(lpcp_client& d, int cseq) {
        ASSERT_TRUE(d.send(request("EXTKEYS PRESSED", cseq)));
        const auto seen = d.until([&](const lpcp_message& m) { return m.is_reply(); });
        ASSERT_FALSE(seen.empty()) << "no answer";
        EXPECT_EQ(seen.back().header("CSeq"), std::to_string(cseq));
    }

    static bool is_store_of(const lpcp_message& m, const std::string& name) {
        return m.is_request("SETTINGS STORE") && m.header("Name") == name;
    }

    vant710_process app;
};

TEST_F(Vant710, SettingsLoadThenAdministratorLoginIsStoredBackAfterTheAnswer) {
    lpcp_client d = daemon_with_phone();
    int cseq = load_settings(d, {{"admin_mode", "false"}, {"phone_name", "hall"}});

    // A wrong password: only the login value is cleared (and stored empty).
    ASSERT_TRUE(d.send(settings_parm("admin_mode_login", "1234", cseq)));
    auto seen = until_beside_screen(d, [](const lpcp_message& m) { return is_store_of(m, "admin_mode_login"); });
    ASSERT_FALSE(seen.empty()) << "the login value was not cleared";
    EXPECT_EQ(seen.front().start_line, "LPCP/1.1 200 Ok") << "answer comes before the action";
    EXPECT_EQ(seen.front().header("CSeq"), std::to_string(cseq));
    for (const auto& m : seen) EXPECT_FALSE(is_store_of(m, "admin_mode")) << m.text();
    EXPECT_EQ(seen.back().body, "");
    const int first_store = std::stoi(seen.back().header("CSeq"));
    EXPECT_GT(first_store, 3) << "the phone's own counter goes on after the tunnels";
    cseq++;

    // The right password switches administrator mode on.
    ASSERT_TRUE(d.send(settings_parm("admin_mode_login", "5172", cseq)));
    seen = until_beside_screen(d, [](const lpcp_message& m) { return is_store_of(m, "admin_mode_login"); });
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().start_line, "LPCP/1.1 200 Ok");
    EXPECT_EQ(seen.front().header("CSeq"), std::to_string(cseq));
    const lpcp_message& mode = seen[seen.size() - 2];
    ASSERT_TRUE(is_store_of(mode, "admin_mode")) << mode.text();
    EXPECT_EQ(mode.body, "on");
    EXPECT_EQ(mode.header("Content-Length"), "2");
    EXPECT_EQ(seen.back().body, "");
    // Requests of the phone are numbered one after the other.
    EXPECT_EQ(std::stoi(seen.back().header("CSeq")), std::stoi(mode.header("CSeq")) + 1);
    EXPECT_GT(std::stoi(mode.header("CSeq")), first_store);
}

TEST_F(Vant710, ObsoletePasswordIsMovedAndDeletedFromTheDaemon) {
    lpcp_client d = daemon_with_phone();
    ASSERT_TRUE(d.send(request("SETTINGS INFO", 1) + settings_parm("user_name4", "alice", 2) +
                       settings_parm("user_host4", "example.test", 3) + settings_parm("auth_pass2", "secret", 4) +
                       settings_parm("auth_user2", "ALICE", 5) + settings_parm("auth_realm2", "Example.Test", 6) +
                       request("SETTINGS END", 7)));
    for (int i = 1; i <= 7; i++) expect_reply(d, i);
    const auto seen = d.until([](const lpcp_message& m) {
        return m.is_request("SETTINGS DEL") && m.header("Name") == "auth_pass2";
    });
    ASSERT_FALSE(seen.empty()) << "the obsolete setting was not deleted";
    bool moved = false;
    for (const auto& m : seen) moved = moved || (is_store_of(m, "user_pass4") && m.body == "secret");
    EXPECT_TRUE(moved);
}

TEST_F(Vant710, EveryDaemonGetsAPhoneOfItsOwn) {
    // Two daemons connect before either is served.
    lpcp_client a = app.connect_daemon();
    lpcp_client b = app.connect_daemon();
    expect_tunnel_setup(a);
    expect_tunnel_setup(b);

    int a_cseq = load_settings(a, {{"admin_mode", "false"}});
    const int b_cseq = load_settings(b, {{"admin_mode", "false"}});

    // A login on one phone is stored on its own daemon only.
    ASSERT_TRUE(a.send(settings_parm("admin_mode_login", "5172", a_cseq++)));
    const auto seen = a.until([](const lpcp_message& m) { return is_store_of(m, "admin_mode_login"); });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(quiet_beside_screen(b, 200ms)) << "the other daemon heard of it";
    expect_alive(b, b_cseq);

    // Closing one leaves the other working, and a new daemon starts afresh.
    b.disconnect();
    expect_alive(a, a_cseq++);
    lpcp_client c = daemon_with_phone();
    expect_alive(c, 1);
    a.disconnect();
    expect_alive(c, 2);
}

TEST_F(Vant710, BadFramingClosesOnlyThatConnection) {
    lpcp_client healthy = daemon_with_phone();
    int cseq = load_settings(healthy, {});
    struct row {
        const char* what;
        std::string bytes;
    };
    const std::vector<row> rows = {
        {"negative length", "SETTINGS PARM LPCP/1.1\r\nName: x\r\nContent-Length: -5\r\nCSeq: 1\r\n\r\nabc"},
        {"length without digits", "SETTINGS PARM LPCP/1.1\r\nContent-Length: abc\r\nCSeq: 1\r\n\r\n"},
        {"message over 4 MiB", "TUNNEL TCP PDU LPCP/1.1\r\nName: HTTP 1\r\nContent-Length: 4194305\r\nCSeq: 1\r\n\r\n" +
                                   std::string(4194305, 'x')},
    };
    for (const row& r : rows) {
        lpcp_client bad = daemon_with_phone();
        bad.send(r.bytes);  // may fail part-way when the phone closes early
        EXPECT_TRUE(bad.closed_by_peer(20s)) << r.what;
        expect_alive(healthy, cseq++);
        ASSERT_TRUE(app.running()) << r.what;
    }
    // A daemon that connects afterwards is served as usual.
    lpcp_client after = daemon_with_phone();
    expect_alive(after, 1);
}

}  // namespace
