// The one split of a Via value into protocol, sent-by and parameters, and
// what it refuses.
#include <string>

#include "gtest/gtest.h"
#include "sip/message/via_value.h"

namespace {

// Copies by data and length, so a str that is only a slice of the Via value compares correctly
// without a terminating null.
std::string text(const str& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

}  // namespace

// A refused value is still checked piece by piece, because split_via leaves in the parts what it
// had read when it gave up. The port 65536 is out of range, so the row expects false, yet "65536"
// is still expected as the port text. An unclosed bracket leaves the host empty while the
// parameters are still found.
TEST(ViaValue, SplitsIntoProtocolSentByAndParameters) {
    const struct {
        const char* via;
        bool readable;
        const char* protocol;
        const char* host;
        const char* port;
        const char* params;
    } rows[] = {
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport", true, "SIP/2.0/UDP", "10.0.0.5", "5060",
         "branch=z9hG4bK-1;rport"},
        {"SIP/2.0/TCP pbx.example.test", true, "SIP/2.0/TCP", "pbx.example.test", "", ""},
        {"SIP / 2.0 / UDP 192.0.2.2 ; branch=x", true, "SIP/2.0/UDP", "192.0.2.2", "", " branch=x"},
        {"sip/2.0/udp 192.0.2.2:5070;BRANCH=x", true, "sip/2.0/udp", "192.0.2.2", "5070", "BRANCH=x"},
        {"SIP/2.0/UDP\t192.0.2.2\t:\t5070\t;branch=x", true, "SIP/2.0/UDP", "192.0.2.2", "5070", "branch=x"},
        {"SIP/2.0/TCP a\r\n\t;branch=z9hG4bK-2", true, "SIP/2.0/TCP", "a", "", "branch=z9hG4bK-2"},
        {"SIP/2.0/UDP [2001:db8::73]:5070;branch=x", true, "SIP/2.0/UDP", "[2001:db8::73]", "5070", "branch=x"},
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=x\\", true, "SIP/2.0/UDP", "10.0.0.5", "5060", "branch=x\\"},
        // Two hosts, a tab before the first: the sent-by is not one host.
        {"SIP/2.0/UDP\t198.51.100.73:5060 198.51.100.71;branch=x", false, "SIP/2.0/UDP", "198.51.100.73", "5060",
         "branch=x"},
        {"SIP/2.0/UDP 198.51.100.73 198.51.100.71;rport", false, "SIP/2.0/UDP", "198.51.100.73", "", "rport"},
        {"SIP/2.0/UDP;branch=x", false, "SIP/2.0/UDP", "", "", "branch=x"},
        {"SIP/2.0/UDP", false, "SIP/2.0/UDP", "", "", ""},
        {"SIP/2.0 10.0.0.5", false, "", "", "", ""},
        {"SIP/2.0/UDP10.0.0.5", false, "SIP/2.0/UDP10.0.0.5", "", "", ""},
        {"SIP/2.0/UDP 10.0.0.5:", false, "SIP/2.0/UDP", "10.0.0.5", "", ""},
        {"SIP/2.0/UDP 10.0.0.5:0", false, "SIP/2.0/UDP", "10.0.0.5", "0", ""},
        {"SIP/2.0/UDP 10.0.0.5:65536", false, "SIP/2.0/UDP", "10.0.0.5", "65536", ""},
        {"SIP/2.0/UDP 10.0.0.5:5060x", false, "SIP/2.0/UDP", "10.0.0.5", "5060", ""},
        {"SIP/2.0/UDP [2001:db8::73:5070;branch=x", false, "SIP/2.0/UDP", "", "", "branch=x"},
        {"SIP/2.0/UDP 10.0.0.5\\;branch=x", false, "SIP/2.0/UDP", "10.0.0.5", "", "branch=x"},
        {"", false, "", "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.via);
        // Declared inside the loop so that each row starts from empty parts; a piece left over
        // from the row before could otherwise hide one that was never set.
        via_parts parts;
        EXPECT_EQ(split_via(str(r.via), parts), r.readable);
        EXPECT_EQ(text(parts.protocol), r.protocol);
        EXPECT_EQ(text(parts.host), r.host);
        EXPECT_EQ(text(parts.port), r.port);
        EXPECT_EQ(text(parts.params), r.params);
        // Presence is tracked apart from the text, since empty params alone could not tell "no
        // semicolon" from "nothing after it". The expected flag is derived from the input and
        // holds for refused rows too, such as "SIP/2.0/UDP;branch=x".
        EXPECT_EQ(parts.has_params, std::string(r.via).find(';') != std::string::npos);
    }
}

// The default port follows the transport passed in, not the one named in the Via: the same TLS
// value gives 5061 for "tls" and 5060 for "udp". A port written in the sent-by wins over either.
TEST(ViaValue, TheSentByPortOrTheTransportsDefault) {
    via_parts parts;
    ASSERT_TRUE(split_via(str("SIP/2.0/TLS 192.0.2.2"), parts));
    EXPECT_EQ(sent_by_port(parts, str("tls")), 5061);
    EXPECT_EQ(sent_by_port(parts, str("udp")), 5060);
    EXPECT_EQ(text(sent_by_text(parts)), "192.0.2.2");
    ASSERT_TRUE(split_via(str("SIP/2.0/TLS 192.0.2.2 : 5071"), parts));
    EXPECT_EQ(sent_by_port(parts, str("tls")), 5071);
    EXPECT_EQ(text(sent_by_text(parts)), "192.0.2.2:5071");
}
