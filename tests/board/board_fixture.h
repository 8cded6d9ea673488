// A fresh simulated board in a temporary state directory for each test, and
// helpers to read its logs and wait on its descriptors.
#ifndef TESTS_BOARD_BOARD_FIXTURE_H
#define TESTS_BOARD_BOARD_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/select.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"

class board_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/board-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        board_set_keyboard_input(false);
        ASSERT_TRUE(board_init(dir.c_str()));
    }

    void TearDown() override {
        board_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string read_file(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The lines of a log without their time stamps ("YYYY-MM-DD HH:MM:SS.mmm ").
    std::vector<std::string> log_lines(const std::string& name) const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(name));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line.size() > 24 ? line.substr(24) : std::string());
        return lines;
    }

    // Waits (at most two seconds) for an exceptional condition on fd.
    static bool wait_exception(int fd) {
        pollfd p {fd, POLLPRI, 0};
        return poll(&p, 1, 2000) == 1 && (p.revents & POLLPRI);
    }

    // Whether fd has an exceptional condition right now.
    static bool exception_now(int fd) {
        pollfd p {fd, POLLPRI, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLPRI);
    }

    // Waits (at most two seconds) for fd to become readable.
    static bool wait_readable(int fd) {
        pollfd p {fd, POLLIN, 0};
        return poll(&p, 1, 2000) == 1 && (p.revents & POLLIN);
    }

    std::string dir;
};

#endif
