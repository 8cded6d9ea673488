// The terminal's traffic summary picks the request and status lines out of
// the received blocks, also when a line is split between two blocks.
#include "gtest/gtest.h"
#include "lid/core/traffic_summary.h"

namespace {

TEST(StartupTrafficSummary, RequestAndStatusLinesAcrossBlocks) {
    str pending;
    str first = traffic_lines(pending, "LPCP/1.1 200 Ok\r\nCSeq: 1\r\n\r\nDISPLAY ASC");
    EXPECT_TRUE(first.compare_sensitiv("LPCP/1.1 200 Ok\n")) << first.c_str();
    str second = traffic_lines(pending, "II LPCP/1.1\r\nContent-Length: 7\r\n\r\nHello\r\nKEYS CLICK LPCP/1.1\r\n");
    EXPECT_TRUE(second.compare_sensitiv("DISPLAY ASCII LPCP/1.1\nKEYS CLICK LPCP/1.1\n")) << second.c_str();
    EXPECT_TRUE(traffic_lines(pending, "Name: HTTP\r\n").is_empty());
    EXPECT_TRUE(pending.is_empty());

    // An endless line is not kept whole.
    traffic_lines(pending, str('x', 5000));
    EXPECT_LE(pending.length(), 256);
}

}  // namespace
