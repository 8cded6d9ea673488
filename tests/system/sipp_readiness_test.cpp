// sipp's readiness as the call tests wait for it: sipp answering calls is
// ready once it holds its UDP port itself. Another program on the port (a
// phone on the wildcard address, a socket on the same address) makes sipp's
// bind fail; start then says so instead of calling sipp ready. The test runs
// in a network of its own, on port 5060 as the call tests do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/lid_process.h"
#include "system/private_network.h"

namespace {

using namespace system_test;

TEST(SippReadiness, AnotherProgramOnThePortIsNotSippListening) {
    if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
    const std::string unavailable = private_network::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    private_network network("sippready");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process scratch;  // its board directory holds sipp's files
    const std::string address = "127.0.0.69";

    for (const char* holder_address : {"0.0.0.0", "127.0.0.69"}) {
        SCOPED_TRACE(holder_address);
        const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5060);
        inet_pton(AF_INET, holder_address, &a.sin_addr);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sipp_uas uas;
        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(uas.start(scratch.board(), "taken", "", address, 5060)),
                                "sipp ended before it listened on 127.0.0.69:5060");
        close(holder);
    }
}

}  // namespace
