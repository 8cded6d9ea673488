// Message framing: header end, head and body, and cutting messages off a
// receive buffer as a stream reader does, whatever the pieces the stream
// arrives in.
#include "foundation/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

const char* status_name(framing_status s) {
    switch (s) {
    case framing_status::complete: return "complete";
    case framing_status::incomplete: return "incomplete";
    case framing_status::malformed: return "malformed";
    case framing_status::too_large: return "too_large";
    }
    return "?";
}

// A stream reader as the LPCP and HTTP readers use the framing: append what
// arrives, cut every complete message off the front.
class reader {
public:
    reader(bool no_length_no_body, int max_size) : no_length_no_body(no_length_no_body), max_size(max_size) {}

    // False when the stream had to be dropped.
    bool feed(const std::string& piece) {
        buffer += make(piece);
        for (;;) {
            const framed_packet f = utils::frame_first_packet(buffer, no_length_no_body, max_size);
            if (f.status == framing_status::incomplete) return true;
            if (f.status != framing_status::complete) {
                dropped = f.status;
                return false;
            }
            messages.push_back(text(f.packet));
            buffer = buffer.substr(f.consumed, -1);
        }
    }

    std::vector<std::string> messages;
    str buffer;
    framing_status dropped = framing_status::complete;

private:
    bool no_length_no_body;
    int max_size;
};

TEST(UtilsFraming, HeaderEndHeadAndBody) {
    struct row {
        std::string input;
        int end;
        std::string head;
        std::string body;
    } rows[] = {
        {"", 0, "", ""},
        {"\r\n\r\n", 0, "", ""},
        {"A: 1\r\n", 0, "", ""},
        {"A: 1\r\n\r\nbody", 8, "A: 1\r\n\r\n", "body"},
        {"\r\n\r\nA: 1\r\n\r\n", 12, "A: 1\r\n\r\n", ""},
        {"A: 1\n\nbody", 6, "A: 1\n\n", "body"},
        {"A: 1\r\rbody", 6, "A: 1\r\r", "body"},
        {"A: 1\r\n\nbody", 7, "A: 1\r\n\n", "body"},  // ends at the LF LF
        {"A: 1\n\r\nbody", 0, "", ""},               // LF CR LF does not end a block
        {"A: 1\n\r\n\rbody", 0, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input);
        EXPECT_EQ(utils::find_header_end(make(r.input)), r.end);
        EXPECT_EQ(text(utils::get_head(make(r.input))), r.head);
        EXPECT_EQ(text(utils::get_body(make(r.input))), r.body);
    }
    EXPECT_EQ(utils::skip_whitespace(make(" \t\r\nx ")), 4);
    EXPECT_EQ(utils::skip_whitespace(make("  ")), 2);
}

TEST(UtilsFraming, FirstPacketCases) {
    const std::string head5 = "TUNNEL UDP PDU LPCP/1.1\r\nContent-Length: 5\r\n\r\n";
    struct row {
        std::string input;
        bool no_length_no_body;
        framing_status status;
        std::string packet;
    } rows[] = {
        {"\r\nKEYS DOWN LPCP/1.1\r\nCSeq: 3\r\n\r\nrest", true, framing_status::complete,
         "KEYS DOWN LPCP/1.1\r\nCSeq: 3\r\n\r\n"},
        {head5 + "abcd", true, framing_status::incomplete, ""},
        {head5 + "abcde", true, framing_status::complete, head5 + "abcde"},
        {head5 + "abcdefg", true, framing_status::complete, head5 + "abcde"},
        {"X\r\nl: 2\r\n\r\nabc", true, framing_status::complete, "X\r\nl: 2\r\n\r\nab"},
        {"X\r\ncontent-LENGTH: 2\r\n\r\nabc", true, framing_status::complete, "X\r\ncontent-LENGTH: 2\r\n\r\nab"},
        {"X\r\nContent-Length:\t 2 \r\n\r\nabc", true, framing_status::complete,
         "X\r\nContent-Length:\t 2 \r\n\r\nab"},
        // A length line in the body is body, not head.
        {"X\r\nCSeq: 1\r\n\r\nContent-Length: 3\r\n\r\nabc", true, framing_status::complete, "X\r\nCSeq: 1\r\n\r\n"},
        // Without a length: no body for LPCP, everything so far for HTTP.
        {"  GET / HTTP/1.1\r\nHost: a\r\n\r\nxyz", false, framing_status::complete,
         "GET / HTTP/1.1\r\nHost: a\r\n\r\nxyz"},
        {"X\r\nContent-Length:\r\n\r\nxyz", false, framing_status::complete, "X\r\nContent-Length:\r\n\r\nxyz"},
        {"X\r\nContent-Length:\r\n\r\nxyz", true, framing_status::complete, "X\r\nContent-Length:\r\n\r\n"},
        {"X\n\nbody", true, framing_status::complete, "X\n\n"},
        {"X\r\rbody", true, framing_status::complete, "X\r\r"},
        {"X\r\n\nbody", true, framing_status::complete, "X\r\n\n"},
        {"", true, framing_status::incomplete, ""},
        {" \r\n\r\n\t", false, framing_status::incomplete, ""},
        {"X\r\nCSeq: 3\r\n", true, framing_status::incomplete, ""},
        {"X\r\nContent-Length: 0\r\n\r\nY", false, framing_status::complete, "X\r\nContent-Length: 0\r\n\r\n"},
        // A length that is not a plain decimal number makes the stream malformed.
        {"X\r\nContent-Length: -5\r\n\r\nabcdef", true, framing_status::malformed, ""},
        {"X\r\nContent-Length: -5\r\n\r\nabcdef", false, framing_status::malformed, ""},
        {"X\r\nContent-Length: abc\r\n\r\n", true, framing_status::malformed, ""},
        {"X\r\nContent-Length: 5x\r\n\r\nabcde", true, framing_status::malformed, ""},
        {"X\r\nContent-Length: 0x10\r\n\r\n", true, framing_status::malformed, ""},
        {"X\r\nContent-Length: 5 5\r\n\r\n", true, framing_status::malformed, ""},
        {"X\r\nContent-Length: +5\r\n\r\nabcde", true, framing_status::malformed, ""},
        {"X\r\nl: - 3\r\n\r\n", false, framing_status::malformed, ""},
        // A length beyond any buffer is too large even without a bound.
        {"X\r\nContent-Length: 99999999999\r\n\r\n", true, framing_status::too_large, ""},
        {"X\r\nContent-Length: 4294967301\r\n\r\nabcde", true, framing_status::too_large, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input);
        const str input = make(r.input);
        const framed_packet f = utils::frame_first_packet(input, r.no_length_no_body, 0);
        EXPECT_STREQ(status_name(f.status), status_name(r.status));
        EXPECT_EQ(text(f.packet), r.packet);
        EXPECT_EQ(text(utils::get_first_packet(input, r.no_length_no_body)), r.packet);
        if (f.status == framing_status::complete)
            EXPECT_EQ(f.consumed, utils::skip_whitespace(input) + f.packet.length());
        else
            EXPECT_EQ(f.consumed, 0);
    }
}

TEST(UtilsFraming, SizeBound) {
    const int max = 64;
    const std::string head = "TUNNEL TCP PDU LPCP/1.1\r\nContent-Length: ";
    const auto with_body = [&](int body) { return head + std::to_string(body) + "\r\n\r\n"; };
    // Exactly the bound is fine; one byte more is refused as soon as the head
    // announces it, before the body arrives.
    const int body = 17;
    const std::string full = with_body(body) + std::string(static_cast<size_t>(body), 'b');
    ASSERT_EQ(full.size(), 64u);
    framed_packet f = utils::frame_first_packet(make(full), true, max);
    EXPECT_EQ(f.status, framing_status::complete);
    EXPECT_EQ(f.packet.length(), 64);

    f = utils::frame_first_packet(make(with_body(body + 1)), true, max);
    EXPECT_EQ(f.status, framing_status::too_large);
    EXPECT_TRUE(f.packet.is_empty());

    // A head that never ends: refused once it can only end beyond the bound.
    std::string endless = "X\r\n";
    while (endless.size() < static_cast<size_t>(max - 1)) endless += "A";
    EXPECT_EQ(utils::frame_first_packet(make(endless), true, max).status, framing_status::incomplete);
    endless += "A";
    EXPECT_EQ(utils::frame_first_packet(make(endless), true, max).status, framing_status::too_large);

    // A head beyond the bound is too large whatever its length header says,
    // so that the verdict does not depend on how much of it has arrived.
    const std::string long_head = "X\r\nl: abc\r\n" + std::string(60, 'h') + "\r\n\r\n";
    EXPECT_EQ(utils::frame_first_packet(make(long_head), true, max).status, framing_status::too_large);
    EXPECT_EQ(utils::frame_first_packet(make(long_head), true, 0).status, framing_status::malformed);

    // HTTP without a length runs to the end of the buffer: bounded as well.
    const std::string http = "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x');
    EXPECT_EQ(utils::frame_first_packet(make(http), false, max).status, framing_status::too_large);
    EXPECT_EQ(utils::frame_first_packet(make(http), false, 0).status, framing_status::complete);

    // Whitespace before a message is not kept without end either.
    const std::string blanks(static_cast<size_t>(max + 1), '\n');
    EXPECT_EQ(utils::frame_first_packet(make(blanks), true, max).status, framing_status::too_large);
    EXPECT_EQ(utils::frame_first_packet(make(blanks + "X\r\n\r\n"), true, 0).status, framing_status::complete);

    // A stream reader stops at the oversized message.
    reader r(true, max);
    EXPECT_FALSE(r.feed("A\r\n\r\n" + with_body(200) + "abc"));
    EXPECT_EQ(r.messages, std::vector<std::string>{"A\r\n\r\n"});
    EXPECT_EQ(r.dropped, framing_status::too_large);
}

// Streams of several messages, cut into two pieces at every byte position and
// fed one byte at a time: the reader must find the same messages every time.
TEST(UtilsFraming, EverySplitPoint) {
    struct row {
        const char* name;
        bool no_length_no_body;
        std::vector<std::string> gaps;      // whitespace before each message
        std::vector<std::string> messages;  // the messages as they must come out
    } rows[] = {
        {"lpcp",
         true,
         {"", "", "\r\n", "", "\n"},
         {
             "KEYS DOWN LPCP/1.1\r\nCSeq: 3\r\nKey: 5\r\n\r\n",
             "TUNNEL UDP PDU LPCP/1.1\r\nCSeq: 4\r\nContent-Length: 11\r\n\r\nhello\r\n\r\nxy",
             "LPCP/1.1 200 Ok\r\nCSeq: 3\r\nl: 3\r\n\r\n\r\nX",
             "SETTINGS END LPCP/1.1\r\nCSeq: 5\r\n\r\n",
             "TUNNEL TCP PDU LPCP/1.1\r\ncontent-length: 0\r\n\r\n",
         }},
        {"http",
         false,
         {"", "", "\r\n"},
         {
             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
             "HTTP/1.1 204 No Content\r\nCONTENT-LENGTH: 0\r\n\r\n",
             "POST /x HTTP/1.1\r\nHost: a\r\nl: 2\r\n\r\nok",
         }},
        {"lf and cr line ends",
         true,
         {"", "", ""},
         {
             "NOTIFY sip:a SIP/2.0\nl: 4\n\nbody",
             "OPTIONS sip:b SIP/2.0\rCSeq: 1\r\r",
             "ACK sip:c SIP/2.0\nContent-Length: 3\r\n\nabc",
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string stream;
        for (size_t i = 0; i < r.messages.size(); i++) stream += r.gaps[i] + r.messages[i];

        for (size_t split = 0; split <= stream.size(); split++) {
            SCOPED_TRACE("split at " + std::to_string(split));
            reader rd(r.no_length_no_body, 4096);
            ASSERT_TRUE(rd.feed(stream.substr(0, split)));
            ASSERT_TRUE(rd.feed(stream.substr(split)));
            ASSERT_EQ(rd.messages, r.messages);
            ASSERT_TRUE(rd.buffer.is_empty());
        }

        reader rd(r.no_length_no_body, 4096);
        for (char c : stream) ASSERT_TRUE(rd.feed(std::string(1, c)));
        EXPECT_EQ(rd.messages, r.messages);
    }
}

}  // namespace
