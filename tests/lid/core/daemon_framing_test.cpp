// The daemon's message framing beside the application's: the header block
// ends preferably at a CR LF CR LF anywhere, white space before a message
// stays part of it; lengths that are negative or too large cannot make the
// reader loop or overrun. Also numeric socket addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "foundation/utils.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

TEST(DaemonFraming, HeaderEndPrefersCrLfCrLfAnywhere) {
    struct row {
        std::string input;
        int daemon;       // the daemon's header end
        int application;  // the application's, for contrast
    } rows[] = {
        // LF LF at 4-5, CR LF CR LF at 7-10.
        {std::string("abcd\n\nx\r\n\r\n"), 11, 6},
        {std::string("abcd\n\nxyz"), 6, 6},
        {std::string("\r\n\r\nabc"), 4, 0},  // the application skips the white space first
        {std::string("ab\r\rcd"), 4, 4},
        {std::string("\r\n\r"), 0, 0},
        {std::string("x"), 0, 0},
        {std::string(""), 0, 0},
        {std::string("KEYS CLICK LPCP/1.1\r\nCSeq: 1\r\n\r\n"), 32, 32},
    };
    for (const row& r : rows) {
        EXPECT_EQ(utils::find_header_end_daemon(make(r.input)), r.daemon) << r.input;
        EXPECT_EQ(utils::find_header_end(make(r.input)), r.application) << r.input;
    }
    EXPECT_EQ(text(utils::get_body_daemon(make("abcd\n\nx\r\n\r\nbody"))), "body");
    EXPECT_EQ(text(utils::get_body_daemon(make("abcd"))), "");
}

TEST(DaemonFraming, FirstPacket) {
    struct row {
        std::string buffer;
        bool no_length_no_body;
        std::string packet;
    } rows[] = {
        // White space before the message is part of it.
        {"\r\nINFO x LPCP/1.1\r\nCSeq: 1\r\n\r\nNEXT", true, "\r\nINFO x LPCP/1.1\r\nCSeq: 1\r\n\r\n"},
        // Content-Length 5 with three body bytes: incomplete; with more:
        // exactly five.
        {"A\r\nContent-Length: 5\r\n\r\nabc", true, ""},
        {"A\r\nContent-Length: 5\r\n\r\nabcdefg", true, "A\r\nContent-Length: 5\r\n\r\nabcde"},
        {"A\r\nl: 2\r\n\r\nabc", true, "A\r\nl: 2\r\n\r\nab"},
        {"A\r\ncontent-length:3\r\n\r\nabcd", false, "A\r\ncontent-length:3\r\n\r\nabc"},
        // Without a length: the header block alone, or everything.
        {"A\r\n\r\nrest", true, "A\r\n\r\n"},
        {"A\r\n\r\nrest", false, "A\r\n\r\nrest"},
        // A length that is not a number counts as 0, a negative one too.
        {"A\r\nContent-Length: x\r\n\r\nrest", true, "A\r\nContent-Length: x\r\n\r\n"},
        {"A\r\nContent-Length: -1000\r\n\r\nrest", true, "A\r\nContent-Length: -1000\r\n\r\n"},
        // A length beyond any buffer never completes, also where it would
        // wrap around 32 bits to a small number.
        {"A\r\nContent-Length: 4294967297\r\n\r\nrest", true, ""},
        {"A\r\nContent-Length: 99999999999999999999\r\n\r\nrest", true, ""},
        // A Content-Length line of the body does not count.
        {"A\r\n\r\nContent-Length: 3\r\n\r\n", true, "A\r\n\r\n"},
        {"no end", true, ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(text(utils::get_first_packet_daemon(make(r.buffer), r.no_length_no_body)), r.packet) << r.buffer;
    EXPECT_EQ(utils::daemon_packet_length(make("A\r\nContent-Length: 5\r\n\r\nabc"), true), 29);
    EXPECT_EQ(utils::daemon_packet_length(make("A\r\n"), true), 0);
}

TEST(DaemonFraming, SetInetAddress) {
    sockaddr_in a;
    EXPECT_TRUE(utils::setinetadr(a, 1298, str("192.168.1.20")));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), 1298);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0xC0A80114u);

    EXPECT_FALSE(utils::setinetadr(a, 1298, str("localhost")));  // no name lookup
    EXPECT_FALSE(utils::setinetadr(a, 1298, str("")));
    EXPECT_FALSE(utils::setinetadr(a, 1298, make(std::string("10.0.0.1\0junk", 13))));
    EXPECT_FALSE(utils::setinetadr(a, 65536, str("10.0.0.1")));  // would wrap to port 0
    EXPECT_FALSE(utils::setinetadr(a, -1, str("10.0.0.1")));
}

}  // namespace
