// What the record of an answer keeps once it is sent: its text alone, in a
// buffer of its own size, whatever the transport. A request may carry up to
// 64 KiB that its answer does not echo (a long Subject, say); a record that
// kept the parsed answer would keep the request's buffer with it, and the
// byte budget of the pending list, which charges the answer's text, would
// not see it.
#include "tunnel_fixture.h"

using namespace agent_test;

namespace {

// The heap buffers alive past the pools' largest class: where a request of
// tens of kilobytes lives.
int64_t large_buffers() { return str::pool_state().large_alive; }

// An OPTIONS padded past 60 KB with a header its answer does not carry.
std::string padded_options(int n, const std::string& via) {
    std::string text = peer_request("OPTIONS", "pad-" + std::to_string(n) + "@x", n + 1,
                                    "Subject: " + std::string(60000, 'x') + "\r\n", "",
                                    "z9hG4bK-" + std::to_string(n));
    text.replace(text.find("SIP/2.0/UDP 192.0.2.8:5060"), 26, via);
    return text;
}

}  // namespace

TEST_F(tunnel_fixture, AnAnswerKeepsOnlyItsTextAndNoneOfTheRequestOverEitherTransport) {
    set_log_level(0);
    tcp("ACCEPT", "SIP 3", "", "192.0.2.30:40000");
    ASSERT_EQ(agent().tcp_connections.size(), 1);
    take();
    others.clear();
    struct row {
        const char* transport;
        const char* via;
    };
    const row rows[] = {{"udp", "SIP/2.0/UDP 192.0.2.8:5060"}, {"tcp", "SIP/2.0/TCP 192.0.2.30:40000"}};
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.transport);
        const int64_t before = large_buffers();
        for (int i = 0; i < 20; i++, n++) {
            const std::string text = padded_options(n, r.via);
            if (std::string(r.transport) == "tcp")
                tcp("PDU", "SIP 3", text);
            else
                deliver(text, "192.0.2.8");
            others.clear();
            sip_sent.clear();
        }
        int answers = 0;
        for (const pending_packet& p : agent().pending_packets) {
            if (p.is_request() || p.transport != r.transport) continue;
            answers++;
            EXPECT_FALSE(p.sent) << "an answer keeps its parsed message";
            EXPECT_LT(p.last_text.length(), 1000) << "an answer's text is the answer alone";
        }
        EXPECT_EQ(answers, 20);
        // The requests' buffers are gone with them: none is kept per answer.
        EXPECT_LT(large_buffers() - before, 3) << "requests held on to by their answers";
    }
}
