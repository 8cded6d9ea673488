// The factory test station of a system test: the other side of the board's
// serial line, opened through the link "station" in the board directory.
// It sends the station's commands and reads the phone's answers, every wait
// bounded.
#ifndef TESTS_SYSTEM_TEST_STATION_H
#define TESTS_SYSTEM_TEST_STATION_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "system/lid_process.h"

namespace system_test {

class test_station {
public:
    test_station() = default;
    test_station(const test_station&) = delete;
    test_station& operator=(const test_station&) = delete;
    ~test_station() { close_line(); }

    // Opens the line once the board has made it; false when it does not
    // come within the time.
    bool open_line(const std::string& board_directory, std::chrono::milliseconds within = std::chrono::seconds(20)) {
        close_line();
        const auto deadline = clock_type::now() + within;
        while (fd < 0 && clock_type::now() < deadline) {
            fd = ::open((board_directory + "/station").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fd >= 0;
    }
    void close_line() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool send(const std::string& text) { return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

    // What the phone writes until the text ends with `ending` or the time
    // runs out.
    std::string read_until(const std::string& ending,
                           std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = clock_type::now() + within;
        std::string got;
        while (clock_type::now() < deadline &&
               !(got.size() >= ending.size() && got.compare(got.size() - ending.size(), ending.size(), ending) == 0)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // A command and the answer that ends with "rn".
    std::string command(const std::string& text) {
        send(text);
        return read_until("rn");
    }
    // What the phone writes within a short time (nothing, mostly).
    std::string silence(std::chrono::milliseconds within = std::chrono::milliseconds(300)) {
        return read_until("\x01never", within);
    }

private:
    int fd = -1;
};

}  // namespace system_test

#endif
