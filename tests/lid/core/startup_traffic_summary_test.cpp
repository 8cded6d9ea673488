// The terminal's traffic summary shows the first line of each message the
// daemon's framing cut, never what follows it.
#include "gtest/gtest.h"
#include "lid/core/traffic_summary.h"

namespace {

TEST(StartupTrafficSummary, ShowsOnlyTheFirstLineOfAMessage) {
    struct row {
        const char* message;
        const char* shown;
    };
    const row rows[] = {
        {"LPCP/1.1 200 Ok\r\nCSeq: 1\r\n\r\n", "LPCP/1.1 200 Ok"},
        {"SETTINGS STORE LPCP/1.1\r\nName: auth_pass2\r\nContent-Length: 12\r\n\r\nAuthPwQj9912",
         "SETTINGS STORE LPCP/1.1"},
        {"KEYS CLICK LPCP/1.1\nCSeq: 4\n\n", "KEYS CLICK LPCP/1.1"},
        {"DISPLAY ASCII\x1b[2J LPCP/1.1\r\n\r\n", "DISPLAY ASCII.[2J LPCP/1.1"},
        {"", ""},
    };
    for (const row& r : rows) {
        str shown = traffic_first_line(str(r.message));
        EXPECT_TRUE(shown.compare_sensitiv(r.shown)) << r.message << " -> " << shown.c_str();
    }
    // An endless first line is cut.
    EXPECT_EQ(traffic_first_line(str('x', 5000)).length(), 200);
}

}  // namespace
