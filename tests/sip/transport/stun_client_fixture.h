// The fixture of the tests of the SIP agent's STUN client, on a stopped
// clock: detection started with the server's two answers taken (NAT mode 5),
// requests read from the SIP, SIPM and STUNRTP tunnels of the daemon socket,
// answers fed back as the daemon hands them over.
#ifndef TESTS_SIP_TRANSPORT_STUN_CLIENT_FIXTURE_H
#define TESTS_SIP_TRANSPORT_STUN_CLIENT_FIXTURE_H

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transport_fixture.h"
#include "support/random_refusal.h"
#include "sip/transport/stun_message.h"

namespace stun_test {

using namespace transport_test;
using test_support::log_lines_with;

using attribute = std::pair<int, std::string>;

inline std::string u16(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// A Binding Response with the given attributes, written byte by byte.
inline std::string response(const std::string& id, const std::vector<attribute>& attributes) {
    std::string values;
    for (const attribute& a : attributes) values += u16(a.first) + u16(static_cast<int>(a.second.size())) + a.second;
    return u16(0x0101) + u16(static_cast<int>(values.size())) + id + values;
}

inline std::string address(const char* host, int port) { return to_std(stun_encode_address(str(host), port)); }

// An address attribute value written by hand (a port the encoder would not
// take, or a family other than IPv4).
inline std::string raw_address(int family, int port, int a, int b, int c, int d) {
    return std::string{0, static_cast<char>(family)} + u16(port) +
           std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

struct request_seen {
    std::string remote;
    std::string id;
    int change = -1;  // CHANGE-REQUEST flags; -1 when absent
    std::string response_address;
};

inline request_seen read_request(const std::string& remote, const std::string& bytes) {
    const stun_message m(to_str(bytes));
    request_seen r;
    r.remote = remote;
    r.id = to_std(m.transaction_id);
    const str change = m.attribute(stun_message::change_request);
    if (!change.is_empty()) r.change = static_cast<int>(stun_get_u32(change));
    r.response_address = to_std(m.attribute(stun_message::response_address));
    EXPECT_EQ(m.type, stun_message::binding_request);
    return r;
}

class StunClient : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        if (HasFatalFailure()) return;
        the_phone->settings.enable_notify(true);
        set_log_level(9);  // the replay applied the phone's own level
        take();
        questions.clear();  // the time server's, asked by the replay
        clear();
    }

    void clear() {
        sip_sent.clear();
        others.clear();
        log_buffer_clear();
    }

    // Starts detection against `server` as a change of nat_detection does.
    void start_detection(const char* server = "192.0.2.1:3478") {
        agent().stun_server = str(server);
        set(setting_id::nat_detection, "stunclient");
        advance(1000);
    }

    // The STUN requests sent through the SIP tunnel since the last clear.
    std::vector<request_seen> sip_requests() {
        take();
        std::vector<request_seen> out;
        for (const datagram& d : sip_sent) out.push_back(read_request(d.remote, d.text));
        return out;
    }

    // The requests of the named tunnel, and whether other LPCP messages were
    // written with the given first line.
    std::vector<request_seen> tunnel_requests(const std::string& name) {
        take();
        std::vector<request_seen> out;
        for (const lpcp_message& m : others)
            if (m.line() == "TUNNEL UDP PDU LPCP/1.1" && m.header("Name") == name)
                out.push_back(read_request(m.header("Remote"), m.body));
        return out;
    }
    int lines(const std::string& first_line, const std::string& name) {
        take();
        int n = 0;
        for (const lpcp_message& m : others)
            if (m.line() == first_line && m.header("Name") == name) n++;
        return n;
    }

    void deliver(const std::string& tunnel, const std::string& bytes, const std::string& from = "192.0.2.1:3478") {
        feed(dns_test::tunnel_datagram(tunnel, from, bytes, cseq++));
        take();
    }

    // The id of the first detection request with the given CHANGE-REQUEST.
    std::string id_of(int change) {
        for (const request_seen& r : sip_requests())
            if (r.change == change) return r.id;
        ADD_FAILURE() << "no request with CHANGE-REQUEST " << change;
        return std::string();
    }

    std::string setting(int id) { return to_std(the_phone->settings.get(id)); }
    int reregisters() { return log_lines_with("sip::command: REREGISTER"); }

    // Brings the client into STUN mode behind a full cone NAT at
    // 203.0.113.5:40000 and forgets the SIP datagrams and log lines so far
    // (the other LPCP messages, such as the measurement request, stay).
    void full_cone() {
        set(setting_id::nat_detection, "off");
        clear();
        start_detection();
        const std::string first = id_of(0);
        const std::string second = id_of(4);
        deliver("SIP", response(first, {{1, address("203.0.113.5", 40000)}, {5, address("192.0.2.2", 3479)}}));
        deliver("SIP", response(second, {{1, address("203.0.113.5", 40000)}}));
        ASSERT_EQ(agent().nat_mode, 5);
        sip_sent.clear();
        log_buffer_clear();
    }
};

}  // namespace stun_test

#endif
