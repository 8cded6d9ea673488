// The first time stamp of the process asks the board to set the clock to the
// daemon's start date; later ones only read the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board.h"
#include "foundation/clock.h"
#include "lid/core/ctimestamp.h"

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(Ctimestamp, FirstReadingSetsTheClockOnce) {
    // The death test runs this test again in a new process, where no time
    // stamp has been taken yet; the directory is handed over through the
    // environment.
    const char* given = std::getenv("LID_CTIMESTAMP_TEST_DIR");
    std::string dir;
    if (given) {
        dir = given;
    } else {
        char name[] = "/tmp/lid-clock-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        setenv("LID_CTIMESTAMP_TEST_DIR", name, 1);
    }
    const std::string style = ::testing::FLAGS_gtest_death_test_style;
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            board_init(str(dir.c_str()));
            clock_stop(1700000000, 250000);
            const ctimestamp first = ctimestamp::now();
            const ctimestamp second = ctimestamp::now();
            const bool read_the_clock = first.seconds == 1700000000 && first.microseconds == 250000 &&
                                        second.seconds == 1700000000;
            std::exit(read_the_clock ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    ::testing::FLAGS_gtest_death_test_style = style;
    unsetenv("LID_CTIMESTAMP_TEST_DIR");
    const std::string calls = file_text(dir + "/calls.log");
    EXPECT_EQ(count(calls, "settimeofday 1009152000.000000"), 1u) << calls;
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
