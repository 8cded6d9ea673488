// The fixture of the resolver tests: a phone on a stopped clock whose DNS
// tunnel messages are read back, and callbacks that note their tag.
#ifndef TESTS_APP_DNS_RESOLVER_FIXTURE_H
#define TESTS_APP_DNS_RESOLVER_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "app/dns_resolver.h"
#include "app_fixture.h"
#include "dns_test_support.h"
#include "foundation/clock.h"
#include "support/timers.h"

namespace dns_resolver_test {

using namespace dns_test;

struct datagram {
    std::string remote;
    std::string body;
    std::string tunnel;
};

inline std::string header_of(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

inline bool is_dns_tunnel(const std::string& name) { return name.rfind("DNSR ", 0) == 0; }

// The LPCP messages the phone wrote on its DNS tunnels, each as its
// operation (SETUP, PDU, CLOSE), the tunnel's name, its Remote or Port
// header, and the body.
struct tunnel_message {
    std::string operation;
    std::string tunnel;
    std::string parameter;
    std::string body;
};

inline std::vector<tunnel_message> dns_tunnel_messages(const std::string& stream) {
    std::vector<tunnel_message> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t end = stream.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        const std::string head = stream.substr(pos, end + 2 - pos);
        const std::string length = header_of(head, "Content-Length");
        const size_t n = length.empty() ? 0 : std::stoul(length);
        const std::string body = stream.substr(end + 4, n);
        const std::string name = header_of(head, "Name");
        const std::string line = head.substr(0, head.find("\r\n"));
        if (line.rfind("TUNNEL UDP ", 0) == 0 && is_dns_tunnel(name)) {
            const std::string operation = line.substr(11, line.find(' ', 11) - 11);
            out.push_back({operation, name, header_of(head, operation == "PDU" ? "Remote" : "Port"), body});
        }
        pos = end + 4 + n;
    }
    return out;
}

// The DNS datagrams among the LPCP messages the phone wrote.
inline std::vector<datagram> dns_datagrams(const std::string& stream) {
    std::vector<datagram> out;
    for (const tunnel_message& m : dns_tunnel_messages(stream))
        if (m.operation == "PDU") out.push_back({m.parameter, m.body, m.tunnel});
    return out;
}

// Callbacks note their tag in a list.
using call_list = std::vector<std::string>;
inline void note(void* calls, void* tag) { static_cast<call_list*>(calls)->push_back(static_cast<const char*>(tag)); }
inline void* tag(const char* t) { return const_cast<char*>(t); }

using test_support::run_due_timers;

inline int id_of(const datagram& d) { return dns_resolver::reply_id(to_str(d.body)); }

// What a server answers to a question (name and QTYPE): the records of its
// answer section.
struct served {
    std::string owner;
    int type;
    uint32_t ttl;
    std::string data;
};
using records = std::vector<served>;
using zone = std::function<records(const std::string& name, int qtype)>;

class DnsResolver : public test_support::phone_fixture {
protected:
    void SetUp() override {
        clock_stop(1700000000, 0);
        phone_fixture::SetUp();
        if (HasFatalFailure()) return;
        start();
        set(setting_id::dns_server1, "10.0.0.1");
        sent();
    }

    void TearDown() override {
        phone_fixture::TearDown();
        clock_run();
    }

    dns_resolver& dns() { return the_phone->dns; }
    void set(int id, const char* value) { the_phone->settings.set(id, str(value), true); }
    // The DNS datagrams written since the last look; everything written is
    // kept in `written`.
    std::vector<datagram> sent_dns() {
        const std::string out = sent();
        written += out;
        return dns_datagrams(out);
    }

    void request(const char* name, int type, const char* t = "first") {
        current_phone = phones.begin();
        dns().request(str("TEST"), str(name), type, &note, &calls, tag(t));
    }

    // The id of the one query sent since the last look.
    int one_query_id() {
        const std::vector<datagram> d = sent_dns();
        EXPECT_EQ(d.size(), 1u);
        return d.empty() ? -1 : id_of(d.front());
    }

    // A reply of the server as the daemon hands it over.
    void answer(const std::string& packet) { feed(server_reply(dns(), packet, cseq++)); }

    std::string lookup(const char* name, int type, bool expect_found = true) {
        str result;
        EXPECT_EQ(dns().cache_lookup(str(name), type, result), expect_found) << name;
        return to_std(result);
    }

    bool cached(const char* name, int type) {
        str result;
        return dns().cache_lookup(str(name), type, result);
    }

    // Moves the stopped clock forward, running each timer when it falls due.
    void advance(int64_t ms) { test_support::advance_timers(ms); }

    // Seconds left of the newest entry of this name and type (and value).
    int remaining_of(const char* name, int type, const char* value = nullptr) {
        for (const dns_cache_entry& e : dns().cached())
            if (e.type == type && e.name == name && (!value || e.value == value)) return e.expiry.remaining();
        return -1;
    }

    // Answers every query the phone sends as `server` says, running the
    // timers between rounds, until none is left or `limit` were answered;
    // the number answered.
    int serve(const zone& server, int limit = 100) {
        int queries = 0;
        for (std::vector<datagram> d = sent_dns(); !d.empty() && queries < limit; d = sent_dns()) {
            for (const datagram& q : d) {
                queries++;
                const str body = to_str(q.body);
                str asked;
                int next = 0;
                if (!dns_resolver::read_name(body, 12, asked, next) || next + 2 > body.length()) continue;
                const int qtype = (static_cast<unsigned char>(body[next]) << 8) | static_cast<unsigned char>(body[next + 1]);
                const records rs = server(to_std(asked), qtype);
                message m = reply_to(id_of(q), to_std(asked), qtype, static_cast<int>(rs.size()));
                for (const served& x : rs) m.name(x.owner).record(x.type, 1, x.ttl, x.data);
                answer(m.bytes);
            }
            advance(0);
        }
        return queries;
    }

    call_list calls;
    int cseq = 100;
    std::string written;
};

}  // namespace dns_resolver_test

#endif
