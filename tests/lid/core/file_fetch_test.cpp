// The daemon's HTTP fetch and the configuration fetch on top of it, in the
// test's process on a simulated board: the request that reaches a server of
// the test, when a response counts as complete, the bounds on what is taken,
// and what GetConfigFile makes of the answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "board/board_fixture.h"
#include "lid/core/firmware_update.h"
#include "lid/core/flash_settings.h"
#include "lid/core/http_fetch.h"
#include "lid/media/display_link.h"
#include "lid/media/matrix_display.h"
#include "support/loopback.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }
str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// A bound on the file's size that the tests' files keep well within.
constexpr int bound = 1 << 20;

TEST(HttpFraming, HeaderEndAndCompleteLength) {
    struct row {
        std::string response;
        int body_at;
        int complete;
    };
    const row rows[] = {
        {"HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\nhello", 38, 43},
        {"HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\nhell", 38, 0},
        {"HTTP/1.1 200 Ok\r\ncontent-length:5\r\n\r\nhello!", 37, 43},
        {"HTTP/1.1 200 Ok\nContent-Length: 2\n\nab", 35, 37},
        {"HTTP/1.1 200 Ok\r\n\r\nno length", 19, 0},
        {"HTTP/1.1 200 Ok\r\nContent-Length: 2\r\n", -1, 0},
        {"HTTP/1.1 200 Ok\rContent-Length: 0\r\r", 35, 35},
        // A Content-Length line in the body is not the header's.
        {"HTTP/1.1 200 Ok\r\n\r\nContent-Length: 0\r\n", 19, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(HTMLDoubleReturn(make(r.response)), r.body_at) << r.response;
        EXPECT_EQ(HTMLPacketLength(make(r.response)), r.complete) << r.response;
    }
}

// A server of the test on a free loopback port: takes one connection, keeps
// the request, answers with `response`, and closes only when asked to.
class one_shot_server {
public:
    explicit one_shot_server(std::string answer, bool close_after = false)
        : response(std::move(answer)), closing(close_after) {
        listener = test_support::loopback_socket(SOCK_STREAM, port);
        worker = std::thread([this] { run(); });
    }
    ~one_shot_server() {
        stopping = true;
        worker.join();
        if (listener >= 0) close(listener);
    }

    std::string request;
    bool accepted = false;
    int port = 0;

private:
    void run() {
        pollfd p{listener, POLLIN, 0};
        for (int waited = 0; poll(&p, 1, 20) <= 0; waited += 20)
            if (stopping || waited > 2000) return;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        accepted = true;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd r{fd, POLLIN, 0};
            if (poll(&r, 1, 2000) <= 0) break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        if (!closing)
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close(fd);
    }

    std::string response;
    bool closing;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

class HttpFetch : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        settings.clear();
        StoreSetting("mac", "025AC3123456", "R");
        StoreSetting("ip_adr", "10.0.0.5", "RW");
        // The progress texts reach the board's display log through the
        // display's port device.
        theDisplay.Reset();
        TLD::reset_state();
        theDisplay.SetDevice("/dev/inca-port");
    }
    void TearDown() override {
        theDisplay.Reset();
        TLD::fd = -1;
        settings.clear();
        board_fixture::TearDown();
    }
    static std::string server_of(const one_shot_server& s) { return "127.0.0.1:" + std::to_string(s.port); }
};

TEST_F(HttpFetch, RequestCarriesThePathTheUrlsHostAndTheReferer) {
    struct row {
        const char* hostname;
        const char* domain;
        const char* referer;
    };
    const row rows[] = {
        {"phone1", "lan", "Referer: http://phone1.lan/025AC3123456\r\n"},
        {"", "lan", "Referer: http://10.0.0.5.lan/025AC3123456\r\n"},
        {"phone1", "", "Referer: http://10.0.0.5/025AC3123456\r\n"},
        // A setting that would break the request's lines leaves the line out.
        {"phone1\r\nX-Injected: 1", "lan", ""},
    };
    for (const row& r : rows) {
        StoreSetting("hostname", r.hostname, "RW");
        StoreSetting("dns_domain", r.domain, "RW");
        one_shot_server server("HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\nhello");
        // Complete by its length: no need to wait for the close.
        EXPECT_EQ(text(GetHTMLFile("http://10.0.0.2:8080/fw/image.bin", make(server_of(server)), 0, bound)),
                  "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_EQ(server.request, std::string("GET /fw/image.bin HTTP/1.1\r\n"
                                              "User-Agent: Mozilla/4.0 (compatible; drux lid 3445)\r\n"
                                              "Host: 10.0.0.2\r\n") +
                                      r.referer + "Connection: Close\r\nAccept: */*\r\n\r\n");
    }
    const std::string shown = read_file("display.log");
    EXPECT_NE(shown.find("|Connect server:         |127.0.0.1:"), std::string::npos);
    EXPECT_NE(shown.find("|Loading file:           |43"), std::string::npos) << "the bytes received";
}

TEST_F(HttpFetch, EmptyPathAsksForTheDefaultFile) {
    one_shot_server server("HTTP/1.1 200 Ok\r\nContent-Length: 0\r\n\r\n");
    GetHTMLFile("http://10.0.0.2/", make(server_of(server)), 0, bound);
    EXPECT_EQ(server.request.substr(0, server.request.find("\r\n")), "GET /drux710.htm HTTP/1.1");
}

TEST_F(HttpFetch, AddressWithALineBreakIsNotFetched) {
    for (const std::string& url : {std::string("http://10.0.0.2/a.cfg\r\nX-Injected: 1"),
                                   std::string("http://10.0.0.2/a.cfg\0.bin", 26)}) {
        one_shot_server server("HTTP/1.1 200 Ok\r\nContent-Length: 0\r\n\r\n", true);
        EXPECT_TRUE(GetHTMLFile(make(url), make(server_of(server)), 0, bound).is_empty()) << url;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(server.accepted) << url;
    }
}

TEST_F(HttpFetch, BodyLargerThanTheBoundIsNotTaken) {
    {
        one_shot_server announced("HTTP/1.1 200 Ok\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'a'));
        EXPECT_TRUE(GetHTMLFile("http://10.0.0.2/f", make(server_of(announced)), 0, 1000).is_empty());
    }
    {
        one_shot_server unannounced("HTTP/1.1 200 Ok\r\n\r\n" + std::string(1001, 'a'), true);
        EXPECT_TRUE(GetHTMLFile("http://10.0.0.2/f", make(server_of(unannounced)), 0, 1000).is_empty());
    }
    one_shot_server fits("HTTP/1.1 200 Ok\r\n\r\n" + std::string(1000, 'a'), true);
    EXPECT_EQ(GetHTMLFile("http://10.0.0.2/f", make(server_of(fits)), 0, 1000).length(), 1019);
}

// Without a bound on its size a file is not fetched at all: a body without
// end would grow until memory runs out. An image whose partitions report no
// size has no bound.
TEST_F(HttpFetch, WithoutASizeBoundNothingIsFetched) {
    for (const int limit : {0, -1}) {
        one_shot_server server("HTTP/1.1 200 Ok\r\n\r\n" + std::string(100000, 'a'), true);
        EXPECT_TRUE(GetHTMLFile("http://10.0.0.2/f", make(server_of(server)), 0, limit).is_empty()) << limit;
        EXPECT_TRUE(GetConfigFile("http://10.0.0.2/f", make(server_of(server)), false, 0, limit).is_empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(server.accepted) << limit;
    }
    for (const char* partition : {"mtd2", "mtd3", "mtd5"}) ASSERT_EQ(std::remove(path(partition).c_str()), 0);
    one_shot_server server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true);
    EXPECT_FALSE(FlashImages("http://10.0.0.2/fw.bin", make(server_of(server)), 0, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(server.accepted) << "a firmware image without a bound was fetched";
    EXPECT_NE(read_file("display.log").find("|Download failed"), std::string::npos);
    EXPECT_NE(read_file("calls.log").find("no flash partition of the image reports its size"), std::string::npos);
}

TEST_F(HttpFetch, ConfigurationFileComesBackAsItsBody) {
    const std::string file = "sip_proxy=10.0.0.9\nuser_name1=alice\n";
    struct row {
        std::string response;
        bool close_after;
        std::string result;
    };
    const row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file, false, file},
        {"HTTP/1.0 200 OK\r\n\r\n" + file, true, file},
        // Cut short: the length does not match.
        {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + file, true, ""},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, ""},
    };
    for (const row& r : rows) {
        one_shot_server server(r.response, r.close_after);
        EXPECT_EQ(text(GetConfigFile("HTTP://10.0.0.2/phone.cfg", make(server_of(server)), false, 0, bound)), r.result)
            << r.response;
    }
    EXPECT_EQ(read_file("display.log").find("Not found:"), std::string::npos) << "not asked to show it";
}

TEST(FirmwareImage, PartHeaderAndSum) {
    // Two whole words and two bytes that are not summed.
    const std::string data = std::string("\x00\x00\x00\x01\xFF\xFF\xFF\xFF\x7F\x7F", 10) + std::string(1015, '\0');
    const std::string image = std::string("\x00\x00\x00\x00\x00\x00\x00\x0A\x00\x00\x00\xFF\x12\x34\x56\x78", 16) + data;
    str rest;
    unsigned long sum = 1, length = 0, type = 0;
    ASSERT_TRUE(GetImagePart(make(image), rest, sum, length, type));
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(type, 255u);
    EXPECT_EQ(text(rest), data);
    EXPECT_FALSE(GetImagePart(make(image.substr(0, 1024)), rest, sum, length, type));
    // 1 + 0xFFFFFFFF wraps to 0; the 0x7F7F of the incomplete word is left out.
    EXPECT_TRUE(CheckCRC(rest, length, 0));
}

}  // namespace
