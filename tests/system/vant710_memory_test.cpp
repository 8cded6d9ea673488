// Daemons that come and go leave the phone application's memory where it
// was: every phone, with everything it owns and every timer it armed, goes
// with its connection.
#include <iostream>
#include <string>

#include "gtest/gtest.h"
#include "system/lpcp_client.h"
#include "system/vant710_process.h"

namespace {

using namespace system_test;

// One daemon's life: connect, take the three tunnel requests, announce the
// settings and end them (which arms the phone's timers), then go.
void one_connection(vant710_process& app, int n) {
    lpcp_client d = app.connect_daemon();
    ASSERT_TRUE(d.connected());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(d.next()) << "connection " << n << ": tunnel request missing";
    ASSERT_TRUE(d.send(request("SETTINGS INFO", 1) + settings_parm("phone_name", "desk " + std::to_string(n), 2) +
                       request("SETTINGS END", 3)));
    const auto seen = d.until([](const lpcp_message& m) { return m.is_reply() && m.header("CSeq") == "3"; });
    ASSERT_FALSE(seen.empty()) << "connection " << n << ": no answer to SETTINGS END";
}

TEST(Vant710Memory, ConnectionsComingAndGoingLeaveTheResidentSetFlat) {
    // Without the sanitizer's quarantine freed memory is reused at once, so
    // the resident set says whether phones are given back.
    vant710_process app("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    ASSERT_TRUE(app.start());

    for (int n = 0; n < 100; n++) ASSERT_NO_FATAL_FAILURE(one_connection(app, n));
    // A daemon that stays makes sure the last phone that went is gone too.
    lpcp_client control = app.connect_daemon();
    auto settle = [&](int cseq) {
        ASSERT_TRUE(control.send(request("EXTKEYS PRESSED", cseq)));
        ASSERT_FALSE(control.until([](const lpcp_message& m) { return m.is_reply(); }).empty());
    };
    ASSERT_NO_FATAL_FAILURE(settle(1));
    const long warm = app.resident_kb();

    for (int n = 100; n < 1100; n++) ASSERT_NO_FATAL_FAILURE(one_connection(app, n));
    ASSERT_NO_FATAL_FAILURE(settle(2));
    const long after = app.resident_kb();

    std::cout << "vant710 VmRSS after 100 connections: " << warm << " kB; after 1000 more: " << after << " kB ("
              << (after - warm) << " kB growth)\n";
    RecordProperty("vmrss_warm_kb", std::to_string(warm));
    RecordProperty("vmrss_after_kb", std::to_string(after));
    ASSERT_GT(warm, 0);
    // Generous: a phone that stayed behind costs far more than 8 kB.
    EXPECT_LT(after - warm, 8 * 1024) << "memory grows with every connection";

    control.disconnect();
    app.stop_and_check();
}

}  // namespace
