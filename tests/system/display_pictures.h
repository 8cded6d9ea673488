// The board's display picture in system tests: "display.txt" of the board
// directory (17 rows of 132 dots, '#' lit) compared dot for dot with golden
// pictures kept beside the tests in system/golden/display/NAME.txt. With
// UPDATE_DISPLAY_GOLDEN=1 in the environment a comparison writes the
// picture it saw as the new golden file instead (check it by eye).
#ifndef TESTS_SYSTEM_DISPLAY_PICTURES_H
#define TESTS_SYSTEM_DISPLAY_PICTURES_H

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "system/lid_process.h"

namespace system_test {

// From the source tree's root: a build through ccache with a base directory
// names this file relative to the build directory, which is not where the
// tests run.
inline std::string golden_path(const std::string& name) {
    return std::string(PHONE_SOURCE_DIR) + "/tests/system/golden/display/" + name + ".txt";
}

inline std::string golden_picture(const std::string& name) {
    std::ifstream in(golden_path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows where two pictures differ, for a failure message.
inline std::string picture_difference(const std::string& seen, const std::string& wanted) {
    std::istringstream a(seen), b(wanted);
    std::string out, row_a, row_b;
    for (int row = 0; std::getline(b, row_b); row++) {
        if (!std::getline(a, row_a)) row_a.clear();
        if (row_a != row_b) out += "row " + std::to_string(row) + "\n  seen   " + row_a + "\n  wanted " + row_b + "\n";
    }
    return out;
}

// The picture that the board settles on (unchanged for a quarter of a
// second), one other than `before` when `changes`; what it shows at the end
// of the time otherwise.
inline std::string settled_picture(lid_process& lid, const std::string& before, bool changes,
                                   clock_type::time_point deadline) {
    std::string last = lid.read("display.txt");
    auto since = clock_type::now();
    while (clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string now = lid.read("display.txt");
        if (now != last) {
            last = now;
            since = clock_type::now();
        } else if (!now.empty() && (!changes || now != before) &&
                   clock_type::now() - since > std::chrono::milliseconds(250)) {
            break;
        }
    }
    return last;
}

// Waits until the board shows the golden picture; true when it does within
// the time. A failure names the rows that differ. `changes` tells the
// golden update that the request before changes the picture.
inline bool shows_golden(lid_process& lid, const std::string& name, bool changes = true,
                         std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = clock_type::now() + within;
    if (std::getenv("UPDATE_DISPLAY_GOLDEN")) {
        static std::string previous;
        previous = settled_picture(lid, previous, changes, deadline);
        std::ofstream(golden_path(name)) << previous;
        return true;
    }
    const std::string wanted = golden_picture(name);
    std::string seen;
    for (;;) {
        seen = lid.read("display.txt");
        if (!wanted.empty() && seen == wanted) return true;
        if (clock_type::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the display does not show " << name << ":\n" << picture_difference(seen, wanted) << seen;
    return false;
}

}  // namespace system_test

#endif
