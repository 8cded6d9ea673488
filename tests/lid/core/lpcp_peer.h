// A fixture that stands in for the phone application: thePort is connected
// to a loopback listener, and the test reads on the accepted socket what the
// daemon queued and flushed. The daemon's settings, its receive buffer and
// its message counter start afresh for every test.
#ifndef TESTS_LID_CORE_LPCP_PEER_H
#define TESTS_LID_CORE_LPCP_PEER_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "lid/core/flash_settings.h"
#include "lid/core/lpcp.h"

namespace lpcp_test {

inline std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

inline str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

class LpcpPeer : public ::testing::Test {
protected:
    void SetUp() override {
        settings.clear();
        theSP.reset_buffer();
        LPCP::cseq = 1;

        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t n = sizeof a;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
        ASSERT_TRUE(thePort.connect(str("127.0.0.1"), ntohs(a.sin_port)));
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        pollfd p = {thePort.descriptor(), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }

    void TearDown() override {
        thePort.close();
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
        settings.clear();
        theSP.reset_buffer();
    }

    // Feeds bytes to the executor as one received block.
    void receive(const std::string& block) { theSP.ProcessText(make(block)); }

    // Writes what the daemon queued (as the main loop does when the socket
    // is writable) and returns what the application side received.
    std::string output() {
        while (thePort.has_output()) {
            pollfd p = {thePort.descriptor(), POLLOUT, 0};
            if (poll(&p, 1, 10000) != 1 || !thePort.send_pdu(str())) break;
        }
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // The output with every Time value replaced by "T", after checking that
    // each is 16 digits.
    std::string output_without_time() {
        const std::string out = output();
        static const std::regex time_line("Time: ([^\r]*)\r\n");
        for (std::sregex_iterator it(out.begin(), out.end(), time_line), end; it != end; ++it)
            EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("[0-9]{16}"))) << (*it)[1].str();
        return std::regex_replace(out, time_line, "Time: T\r\n");
    }

    int listener = -1;
    int peer = -1;
};

}  // namespace lpcp_test

#endif
