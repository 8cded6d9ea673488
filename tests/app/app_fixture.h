// A phone connected to a socket of the test, as a daemon would be: what the
// phone sends is read back from the socket.
#ifndef TESTS_APP_APP_FIXTURE_H
#define TESTS_APP_APP_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/log_hooks.h"
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "gtest/gtest.h"
#include "support/loopback.h"

namespace test_support {

// A TCP connection to a loopback port; -1 when it is refused.
inline int connect_to(int port) { return connect_loopback(port); }

// Every log line of the ring that contains `part`.
inline int log_lines_with(const std::string& part) {
    int n = 0;
    for (int i = 0;; i++) {
        str line = log_buffer_line(i);
        if (line.is_empty()) break;
        if (std::string(line.data(), static_cast<size_t>(line.length())).find(part) != std::string::npos) n++;
    }
    return n;
}

// The log lines of the ring, oldest first, each ended by a newline.
inline std::string log_text() {
    std::string out;
    for (int i = 0;; i++) {
        str line = log_buffer_line(i);
        if (line.is_empty()) break;
        out += std::string(line.data(), static_cast<size_t>(line.length())) + "\n";
    }
    return out;
}

class phone_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        install_log_hooks();  // as the program does at its start
        log_buffer_clear();
        set_log_level(9);
        const int port = free_port();
        ASSERT_TRUE(listener.set_port(port));
        daemon_fd = connect_to(port);
        ASSERT_GE(daemon_fd, 0);
        fcntl(daemon_fd, F_SETFL, O_NONBLOCK);
        // The listener is non-blocking: wait until the connection is there.
        for (int i = 0; i < 100; i++) {
            phones.push_front(new phone(listener));
            if (phones.front()->connection.descriptor() >= 0) break;
            delete phones.front();
            phones.pop_front();
            usleep(10000);
        }
        ASSERT_FALSE(phones.empty());
        current_phone = phones.begin();
        the_phone = phones.front();
    }

    void TearDown() override {
        while (!phones.empty()) {
            delete phones.front();
            phones.pop_front();
        }
        current_phone = list_phonep::iterator();
        if (daemon_fd >= 0) close(daemon_fd);
        set_log_level(0);
    }

    // Starts the phone and takes the three tunnel requests it sends.
    void start() {
        the_phone->start();
        sent();
        set_log_level(9);  // the phone applied its default level; tests read every line
    }

    // What the phone has sent since the last call. A burst that filled the
    // socket is still on its way after the phone's writes returned: read
    // until the phone's side holds nothing unsent or unacknowledged.
    std::string sent() {
        std::string out;
        char buffer[65536];
        for (int waits = 0; waits < 200;) {
            const ssize_t n = read(daemon_fd, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (phone_pending_bytes() == 0) break;
            pollfd p{daemon_fd, POLLIN, 0};
            poll(&p, 1, 10);
            waits++;
        }
        return out;
    }

    // What the phone under test has not yet handed to the test's socket; 0
    // once a test has closed it.
    long long phone_pending_bytes() {
        for (phone* p : phones)
            if (p == the_phone) return p->connection.pending_bytes();
        return 0;
    }

    // Hands bytes to the phone's reader as the main loop would.
    void feed(const std::string& bytes) {
        current_phone = phones.begin();
        the_phone->receive_lpcp(str(bytes.data(), static_cast<int>(bytes.size())));
    }

    // A SETTINGS PARM message.
    static std::string parm(const std::string& name, const std::string& value, int cseq,
                            const std::string& permission = "RW") {
        return "SETTINGS PARM LPCP/1.1\r\nName: " + name + "\r\nPermission: " + permission +
               "\r\nContent-Length: " + std::to_string(value.size()) + "\r\nCSeq: " + std::to_string(cseq) +
               "\r\n\r\n" + value;
    }

    static std::string end_of_settings(int cseq) {
        return "SETTINGS END LPCP/1.1\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    }

    tcp listener;
    int daemon_fd = -1;
    phone* the_phone = nullptr;
};

// A phone whose log lines reach its syslog client, as in the program, on a
// stopped clock that the test moves.
class logging_phone_fixture : public phone_fixture {
protected:
    void SetUp() override {
        phone_fixture::SetUp();
        install_log_hooks();
        clock_stop(1000000000, 0);
    }
    void TearDown() override {
        phone_fixture::TearDown();
        set_log_phone_hooks(log_phone_hooks{});
        clock_run();
    }
};

}  // namespace test_support

#endif
