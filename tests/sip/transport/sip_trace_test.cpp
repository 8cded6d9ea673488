// The SIP trace: the ring keeps the last 64 messages with direction, remote
// and time; entries render as HTML in which every text is escaped, checked
// both against exact texts and by parsing the page with Python's HTML parser.
#include "sip/transport/sip_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "sip/agent/sip.h"
#include "support/python.h"

namespace {

// Feeds messages into a SIP agent's trace and reads them back as stored entries and as HTML. The
// early tests fill the ring past its count and byte limits and work out which messages must
// remain, oldest at index 0. The middle ones fix the escaping rules with exact strings, then
// rebuild the page and let a Python parser recover the original bytes. The last ones check the
// time text, first for given seconds and then under a shifted phone clock. Strings cross between
// std::string and str with explicit lengths, so embedded NUL bytes survive the trip.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }
// The length goes along with the pointer, so a NUL inside the string does not end it; the escaping
// and round trip tests depend on this.
str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// "d/m/yyyy hh:mm:ss:mmm" with one- or two-digit day and month.
bool looks_like_trace_time(const std::string& t) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0, used = 0;
    // The %n is not counted in sscanf's result, so a full match returns 7. It records how many
    // characters were read, which the next check needs.
    if (std::sscanf(t.c_str(), "%d/%d/%d %2d:%2d:%2d:%3d%n", &day, &month, &year, &hour, &minute, &second, &ms,
                    &used) != 7)
        return false;
    // Comparing used with the size rejects trailing text. The shortest valid form, "1/1/1970
    // 00:00:00:005", has 21 characters, so a text with several unpadded fields falls below the
    // floor. A second of 60 passes as a leap second.
    return used == static_cast<int>(t.size()) && t.size() >= 21 && day >= 1 && day <= 31 && month >= 1 &&
           month <= 12 && year >= 1970 && hour < 24 && minute < 60 && second < 61;
}

// An index outside the ring is not an error: rendering gives an empty string and entry() a null
// pointer, on an agent that has traced nothing.
TEST(SipTrace, AnEmptyRingRendersNothing) {
    sip agent;
    EXPECT_EQ(agent.trace.count(), 0);
    EXPECT_TRUE(agent.trace_html(0).is_empty());
    EXPECT_TRUE(agent.trace_html(-1).is_empty());
    EXPECT_EQ(agent.trace.entry(0), nullptr);
}

TEST(SipTrace, TheRingKeepsTheLast64MessagesWithDirectionRemoteAndTime) {
    sip agent;
    // One message more than the ring holds. The number is written into both text and remote, and
    // its parity sets the direction, so each entry shows which call made it.
    for (int i = 0; i < 65; i++)
        agent.trace_add(make("message " + std::to_string(i)), make("udp:192.0.2." + std::to_string(i) + ":5060"),
                        i % 2);
    // Fatal on purpose: the loop below dereferences 64 entries.
    ASSERT_EQ(agent.trace.count(), 64);
    for (int n = 0; n < 64; n++) {
        const trace_entry* e = agent.trace.entry(n);
        ASSERT_NE(e, nullptr);
        const int i = n + 1;  // the first message gave way to the 65th
        EXPECT_EQ(text(e->text), "message " + std::to_string(i));
        EXPECT_EQ(text(e->remote), "udp:192.0.2." + std::to_string(i) + ":5060");
        EXPECT_EQ(e->received, i % 2);
        EXPECT_TRUE(looks_like_trace_time(text(e->time))) << text(e->time);
    }
    EXPECT_FALSE(agent.trace_html(63).is_empty());
    // The first index past the end must give an empty string, because readers walk the ring until
    // they get one.
    EXPECT_TRUE(agent.trace_html(64).is_empty()) << "a reader's loop stops at the count";
    EXPECT_EQ(text(agent.trace_html(0)).rfind("<p>Sent to udp:192.0.2.1:5060 at ", 0), std::string::npos);
    // Entry 0 is now message 1, and 1 % 2 marks it as received. A search with rfind from position
    // 0 can match only at the start, so a result of 0 means the page begins with this heading.
    EXPECT_EQ(text(agent.trace_html(0)).rfind("<p>Received from udp:192.0.2.1:5060 at ", 0), 0u);

    // After a clear the ring starts again from its first slot.
    agent.clear_trace();
    EXPECT_EQ(agent.trace.count(), 0);
    EXPECT_TRUE(agent.trace_html(0).is_empty());
    // The new message must land at index 0 with nothing behind it, although the ring had wrapped
    // before the clear.
    agent.trace_add("after", "tcp:198.51.100.1:5060", 0);
    ASSERT_EQ(agent.trace.count(), 1);
    EXPECT_EQ(text(agent.trace.entry(0)->text), "after");
    EXPECT_TRUE(agent.trace_html(1).is_empty());
}

// The texts together stay within the ring's byte limit, the oldest giving
// way first; messages of usual sizes stay bounded by the count alone, and a
// message past the whole limit is kept alone.
TEST(SipTrace, TheRingsTextsStayWithinItsByteLimitTheOldestGivingWay) {
    // The expected counts for large messages come from dividing byte_limit by the size of one
    // record, rounded down, so they follow a change of the limit. The first row is bounded by the
    // 64 entries instead, and the last by the rule that the newest message stays even when it
    // alone is too big.
    const struct {
        const char* name;
        int messages;
        size_t size;
        int kept;
    } cases[] = {
        {"usual messages", 100, 900, 64},
        {"messages as large as a datagram", 100, 31000, static_cast<int>(trace_ring::byte_limit / (31000 + 20))},
        {"messages as large as a stream allows", 40, 65536, static_cast<int>(trace_ring::byte_limit / (65536 + 20))},
        {"one message past the whole limit", 1, trace_ring::byte_limit + 1, 1},
    };
    for (const auto& c : cases) {
        sip agent;
        // Ten older records go in first, so every row has something to displace. In the last row a
        // single oversized message must push out all ten.
        for (int i = 0; i < 10; i++) agent.trace_add(make(std::string(500, 'u')), "udp:192.0.2.1:5060", 0);
        for (int i = 0; i < c.messages; i++) {
            // The message starts with its number and a blank and is then padded to the exact size,
            // so the number identifies it after others have gone.
            std::string message = std::to_string(i) + " ";
            message.resize(c.size, 'x');
            agent.trace_add(make(message), "udp:192.0.2.2:50600", 1);  // 20 bytes
        }
        ASSERT_EQ(agent.trace.count(), c.kept) << c.name;
        size_t held = 0;
        for (int n = 0; n < c.kept; n++) {
            const trace_entry* e = agent.trace.entry(n);
            ASSERT_NE(e, nullptr) << c.name;
            // Text and remote count towards the budget; the time text is left out of the sum, and
            // the comparison with budget().bytes() below confirms that.
            held += static_cast<size_t>(e->text.length() + e->remote.length());
            // With 100 messages and 64 kept, entry 0 is message 36 and entry 63 is message 99.
            const int i = c.messages - c.kept + n;  // the newest, oldest first
            EXPECT_EQ(text(e->text).substr(0, text(e->text).find(' ')), std::to_string(i)) << c.name << " " << n;
        }
        // A message kept alone may exceed the limit, so the bound applies from two entries up.
        if (c.kept > 1) { EXPECT_LE(held, trace_ring::byte_limit) << c.name; }
        EXPECT_EQ(agent.trace.budget().bytes(), held) << c.name;
        EXPECT_EQ(agent.trace.budget().records(), static_cast<size_t>(c.kept)) << c.name;
        // Room again for what went.
        agent.clear_trace();
        EXPECT_EQ(agent.trace.budget().bytes(), 0u) << c.name;
    }
}

TEST(SipTrace, TextsAreSharedNotCopied) {
    sip agent;
    const str message("OPTIONS sip:alice@example.test SIP/2.0\r\n\r\n");
    agent.trace_add(message, "udp:192.0.2.7:5060", 0);
    // Compares the storage and not the characters, since a copy would hold equal characters too.
    EXPECT_EQ(agent.trace.entry(0)->text.storage(), message.storage());
}

TEST(SipTrace, AnEntryRendersItsHeadingAndText) {
    sip agent;
    // The x needs no escaping, so the body can be compared with the message unchanged, and the
    // length is known to the heading check.
    const std::string message(512, 'x');
    agent.trace_add(make(message), "udp:192.0.2.7:5060", 0);
    const std::string html = text(agent.trace_html(0));
    const std::string head = "<p>Sent to udp:192.0.2.7:5060 at ";
    ASSERT_EQ(html.rfind(head, 0), 0u) << html.substr(0, 80);
    // The position found is where the time ends. The searched text is 35 characters long, which is
    // why the body is taken from open + 35 below.
    const size_t open = html.find(" (512 bytes):</p>\n<p class=\"text4\">");
    ASSERT_NE(open, std::string::npos);
    // The blank of the time is written as a character reference.
    std::string time = html.substr(head.size(), open - head.size());
    const size_t blank = time.find("&#32;");
    ASSERT_NE(blank, std::string::npos) << time;
    // The reference "&#32;" is five characters; they are put back to one blank before the time is
    // checked.
    EXPECT_TRUE(looks_like_trace_time(time.replace(blank, 5, " "))) << time;
    EXPECT_EQ(html.substr(open + 35), message + "</p>");
}

TEST(SipTrace, EscapingOfTheMessageText) {
    // Two neighbouring CR or LF characters, in whatever combination, make one line break.
    // "\r\n\nB" therefore gives two: the pair, then the single LF. A NUL is dropped, while other
    // control characters and bytes from 0x80 up become decimal references, such as 0xe9 to &#233;.
    // The NUL row states its length because a plain literal would end at the NUL.
    const struct {
        std::string in, out;
    } cases[] = {
        {"A\r\n\r\nB", "A<br>\n<br>\nB"},
        {"A\n\nB", "A<br>\nB"},
        {"A\r\rB", "A<br>\nB"},
        {"A\n\rB", "A<br>\nB"},
        {"A\r\n\nB", "A<br>\n<br>\nB"},
        {"\r", "<br>\n"},
        {"a b", "a&#32;b"},
        {"a\tb", "a&#9;b"},
        {"a&b", "a&#38;b"},
        {"<script>", "&#60;script&#62;"},
        {"100%", "100&#37;"},
        {"a=b?c\"d'!~", "a=b?c\"d'!~"},
        {std::string("a\0b", 3), "ab"},
        {"caf\xe9", "caf&#233;"},
        {"\x7f\x01", "&#127;&#1;"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(trace_escape(make(c.in))), c.out) << c.in;
}

TEST(SipTrace, TheRemoteIsEscapedToo) {
    sip agent;
    agent.trace_add("SIP/2.0 200 Ok\r\n\r\n", "udp:<img src=x onerror=alert(1)>&:5060", 1);
    const std::string html = text(agent.trace_html(0));
    // The opening bracket must be gone as markup and present as a reference; checking just the
    // first would also pass if the remote were dropped.
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_NE(html.find("&#60;img"), std::string::npos) << html;
    EXPECT_EQ(html.rfind("<p>Received from udp:", 0), 0u);
}

// The trace page as the web interface lists it (entries joined by "<hr>\n")
// parsed by Python's HTML parser: only the elements the trace writes,
// balanced, no text outside them, and the texts read back as they were given
// (each line end one newline, NUL bytes gone).
TEST(SipTrace, TheHtmlIsWellFormedAndReadsBackAsTheMessage) {
    sip agent;
    std::string all_bytes;
    // Each byte value once, so the round trip covers control characters, markup characters and the
    // upper half in one message.
    for (int b = 0; b < 256; b++) all_bytes += static_cast<char>(b);
    const std::string messages[] = {
        "INVITE sip:bob@example.test SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-x\r\n\r\nv=0\r\n",
        "</p><script>alert('x')</script><p class=\"a\">&amp;&#60;<!-- -->",
        all_bytes,
    };
    const std::string remotes[] = {"udp:192.0.2.7:5060", "tcp:</p><b>:5060", "tls:\"'&;:5061"};
    for (int i = 0; i < 3; i++) agent.trace_add(make(messages[i]), make(remotes[i]), i == 1);

    std::string page;
    // Has no count to go by: the loop ends at the first empty fragment.
    for (int i = 0;; i++) {
        const str fragment = agent.trace_html(i);
        if (fragment.is_empty()) break;
        if (i > 0) page += "<hr>\n";
        page += text(fragment);
    }
    std::string hex;
    // The unsigned type matters: with a signed char, a byte from 0x80 up would be negative and
    // pass the comparison.
    for (unsigned char c : page) {
        ASSERT_LT(c, 0x80) << "the page is plain ASCII";
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    // The page is embedded as hex digits, so no quote or line end in it can break the Python
    // literal. With convert_charrefs off, references reach their own handlers, and named ones are
    // reported as bad. The output is the list of complaints, then each paragraph's text as hex,
    // where latin-1 turns code points 0 to 255 back into single bytes.
    const std::string program = R"(
import html.parser
class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.open, self.texts, self.bad = False, [], []
    def handle_starttag(self, tag, attrs):
        if tag == 'p':
            if self.open: self.bad.append('nested p')
            self.open = True; self.texts.append('')
        elif tag == 'br':
            if not self.open: self.bad.append('br outside p')
        elif tag != 'hr' or self.open: self.bad.append('tag ' + tag)
    def handle_endtag(self, tag):
        if tag != 'p' or not self.open: self.bad.append('end ' + tag)
        self.open = False
    def handle_data(self, data):
        if self.open: self.texts[-1] += data
        elif data.strip(): self.bad.append('text outside p: ' + repr(data))
    def handle_charref(self, name):
        if not self.open or not name.isdigit(): self.bad.append('charref ' + name); return
        self.texts[-1] += chr(int(name))
    def handle_entityref(self, name): self.bad.append('entity ' + name)
    def handle_comment(self, data): self.bad.append('comment')
    def handle_decl(self, decl): self.bad.append('declaration')
    def handle_pi(self, data): self.bad.append('processing instruction')
r = Reader(); r.feed(bytes.fromhex(')" + hex + R"(').decode('ascii')); r.close()
if r.open: r.bad.append('unclosed p')
print(repr(r.bad))
for t in r.texts: print(t.encode('latin-1').hex())
)";
    const std::string output = test_support::run_python(program);
    ASSERT_FALSE(output.empty()) << "python3 could not be run";
    std::vector<std::string> lines;
    for (size_t at = 0; at < output.size();) {
        size_t stop = output.find('\n', at);
        if (stop == std::string::npos) stop = output.size();
        lines.push_back(output.substr(at, stop - at));
        at = stop + 1;
    }
    // One line of complaints plus a heading and a body for each of the three entries: 1 + 3 * 2.
    ASSERT_EQ(lines.size(), 7u) << output;
    EXPECT_EQ(lines[0], "[]") << page;

    // Turns each pair of digits back into one byte, for example "e9" into 0xe9.
    const auto from_hex = [](const std::string& h) {
        std::string out;
        for (size_t k = 0; k + 1 < h.size(); k += 2) out += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
        return out;
    };
    for (int i = 0; i < 3; i++) {
        const std::string heading = from_hex(lines[1 + 2 * i]);
        const std::string body = from_hex(lines[2 + 2 * i]);

        // The heading names the remote exactly as it was given.
        const std::string lead = i == 1 ? "Received from " : "Sent to ";
        EXPECT_EQ(heading.rfind(lead + remotes[i] + " at ", 0), 0u) << heading;
        // The size shown is that of the message as given, before escaping: 256 for the message of
        // all bytes, though its NUL is not rendered.
        EXPECT_NE(heading.find(" (" + std::to_string(messages[i].size()) + " bytes):"), std::string::npos);

        std::string expected;
        const std::string& m = messages[i];
        // Applies the escaping rule in reverse view: a second CR or LF is skipped along with the
        // first. The parser adds nothing for a br element, so the newline in the body comes from
        // the one written after it.
        for (size_t k = 0; k < m.size(); k++) {
            if (m[k] == '\r' || m[k] == '\n') {
                if (k + 1 < m.size() && (m[k + 1] == '\r' || m[k + 1] == '\n')) k++;
                expected += '\n';
            } else if (m[k] != '\0') {
                expected += m[k];
            }
        }
        EXPECT_EQ(body, expected) << i;
    }
}

TEST(SipTraceTime, TheTextOfAGivenLocalTime) {
    // The seconds count as local time already, so the results do not depend on the zone of the
    // machine. Day and month stay unpadded, the clock fields have two digits and the milliseconds
    // three; a zero in the third column leaves the milliseconds out.
    const struct {
        long long seconds;
        int milliseconds, with;
        const char* out;
    } cases[] = {
        {0, 5, 1, "1/1/1970 00:00:00:005"},
        {1700000000, 999, 1, "14/11/2023 22:13:20:999"},
        {1700000000, 999, 0, "14/11/2023 22:13:20"},
        {951782400 + 3600 * 9 + 61, 40, 1, "29/2/2000 09:01:01:040"},
        {-3600, 0, 0, "1/1/70 00:00:00"},  // before 1970: the split fails
        {1173085447, 15, 1, "5/3/2007 09:04:07:015"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(format_trace_time_at(c.seconds, c.milliseconds, c.with)), c.out) << c.seconds;
}

// The time of an entry is the local time of the phone being served: its
// clock correction counts.
class SipTracePhone : public test_support::phone_fixture {};

TEST_F(SipTracePhone, EntriesAreStampedWithThePhonesLocalTime) {
    // The shift is large enough to tell the phone's clock from the machine's by the year alone: a
    // clock in 2025 would read 1993 or 1994, still after 1970 as the format check requires.
    the_phone->gui.clock_offset = -1000000000;  // about 31 years back
    const std::string with = text(format_trace_time(0, 1));
    EXPECT_TRUE(looks_like_trace_time(with)) << with;
    // The milliseconds bring a third colon, so counting colons tells the two forms apart.
    EXPECT_EQ(std::count(with.begin(), with.end(), ':'), 3);
    const std::string without = text(format_trace_time(0, 0));
    EXPECT_EQ(std::count(without.begin(), without.end(), ':'), 2) << without;
    int day = 0, month = 0, year = 0;
    ASSERT_EQ(std::sscanf(with.c_str(), "%d/%d/%d", &day, &month, &year), 3);
    EXPECT_LT(year, 2000) << with;

    the_phone->agent.trace_add("OPTIONS sip:a@b SIP/2.0\r\n\r\n", "udp:192.0.2.7:5060", 0);
    // The stored time must carry the same correction as the formatter called directly.
    ASSERT_EQ(std::sscanf(text(the_phone->agent.trace.entry(0)->time).c_str(), "%d/%d/%d", &day, &month, &year), 3);
    EXPECT_LT(year, 2000);
}

}  // namespace
