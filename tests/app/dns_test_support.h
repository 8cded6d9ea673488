// Helpers of the DNS tests: the captured replies of tests/app/fixtures/dns/
// and a small writer of hand-made DNS messages.
#ifndef TESTS_APP_DNS_TEST_SUPPORT_H
#define TESTS_APP_DNS_TEST_SUPPORT_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "app/dns_resolver.h"
#include "foundation/str.h"

namespace dns_test {

inline str to_str(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }
inline std::string to_std(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }

// A reply recorded from dnsmasq (see capture_dns_fixtures.py beside them).
inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/tests/app/fixtures/dns/" + name + ".bin", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The packet with its message ID replaced.
inline std::string with_id(std::string packet, int id) {
    if (packet.size() >= 2) {
        packet[0] = static_cast<char>((id >> 8) & 0xFF);
        packet[1] = static_cast<char>(id & 0xFF);
    }
    return packet;
}

// Writes a DNS message field by field; offsets are those of the message.
class message {
public:
    message& u8(int v) {
        bytes += static_cast<char>(v & 0xFF);
        return *this;
    }
    message& u16(int v) { return u8(v >> 8).u8(v); }
    message& u32(uint32_t v) { return u16(static_cast<int>(v >> 16)).u16(static_cast<int>(v & 0xFFFF)); }
    message& raw(const std::string& s) {
        bytes += s;
        return *this;
    }
    // Labels of a dotted name and the final zero.
    message& name(const std::string& dotted) {
        label_run(dotted);
        return u8(0);
    }
    // Labels of a dotted name followed by a pointer to `offset`.
    message& name_then_pointer(const std::string& dotted, int offset) {
        label_run(dotted);
        return pointer(offset);
    }
    message& pointer(int offset) { return u8(0xC0 | (offset >> 8)).u8(offset); }
    message& header(int id, int flags, int questions, int answers) {
        return u16(id).u16(flags).u16(questions).u16(answers).u16(0).u16(0);
    }
    message& question(const std::string& dotted, int qtype) { return name(dotted).u16(qtype).u16(1); }
    // The fixed part of a record after its owner name, then the data.
    message& record(int type, int record_class, uint32_t ttl, const std::string& data) {
        return u16(type).u16(record_class).u32(ttl).u16(static_cast<int>(data.size())).raw(data);
    }
    int size() const { return static_cast<int>(bytes.size()); }

    std::string bytes;

private:
    void label_run(const std::string& dotted) {
        size_t i = 0;
        while (i < dotted.size()) {
            size_t j = dotted.find('.', i);
            if (j == std::string::npos) j = dotted.size();
            u8(static_cast<int>(j - i));
            bytes += dotted.substr(i, j - i);
            i = j + 1;
        }
    }
};

// The data of records, written without compression.
inline std::string a_data(int a, int b, int c, int d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}
inline std::string name_data(const std::string& dotted) { return message().name(dotted).bytes; }
inline std::string srv_data(int priority, int weight, int port, const std::string& target) {
    return message().u16(priority).u16(weight).u16(port).name(target).bytes;
}
inline std::string naptr_data(int order, int preference, const std::string& flags, const std::string& services,
                              const std::string& regexp, const std::string& replacement) {
    message m;
    m.u16(order).u16(preference);
    for (const std::string* s : {&flags, &services, &regexp}) m.u8(static_cast<int>(s->size())).raw(*s);
    return m.name(replacement).bytes;
}

// The header and the one question of a reply; the test writes the records
// after it (an owner pointer to 12 names the question name).
inline message reply_to(int id, const std::string& name, int qtype, int answers, int flags = 0x8180) {
    message m;
    m.header(id, flags, 1, answers).question(name, qtype);
    return m;
}

// A datagram as the daemon hands it over: on the tunnel named, from `from`
// (address:port).
inline std::string tunnel_datagram(const std::string& tunnel, const std::string& from, const std::string& packet,
                                   int cseq) {
    return "TUNNEL UDP PDU LPCP/1.1\r\nName: " + tunnel + "\r\nHost: " + from +
           "\r\nContent-Length: " + std::to_string(packet.size()) + "\r\nCSeq: " + std::to_string(cseq) +
           "\r\n\r\n" + packet;
}

// A DNS server's reply as the daemon hands it over: on the tunnel of the
// waiting query with the packet's id, from port 53 of the first server the
// query went to (without such a query, on tunnel 1 from 10.0.0.1).
inline std::string server_reply(const dns_resolver& dns, const std::string& packet, int cseq) {
    const int id = dns_resolver::reply_id(to_str(packet));
    for (const dns_query& q : dns.waiting())
        if (q.id == id && !q.packet.is_empty() && !q.servers.empty())
            return tunnel_datagram("DNSR " + std::to_string(q.tunnel), to_std(q.servers.front()) + ":53", packet, cseq);
    return tunnel_datagram("DNSR 1", "10.0.0.1:53", packet, cseq);
}

// A caller as the clients of the resolver are: it looks its first name up,
// and looks it up again from the first name whenever its callback runs. It
// counts the lookups that promised a callback and the callbacks that came.
struct looking_caller {
    dns_resolver* resolver;
    std::string first;
    int type = 0;
    // Set once a lookup answered, with the answer, and whether an empty
    // one came from servers that failed to answer.
    bool done = false;
    std::string answer{};
    bool server_failed = false;
    int callbacks = 0;
    int promised = 0;
    void look() {
        str name(first.c_str()), result;
        if (!resolver->lookup(str("TEST"), name, type, &callback, this, nullptr, result, nullptr, &server_failed)) {
            promised++;
            return;
        }
        done = true;
        answer = to_std(result);
    }
    static void callback(void* self, void*) {
        looking_caller& me = *static_cast<looking_caller*>(self);
        me.callbacks++;
        me.look();
    }
};

}  // namespace dns_test

#endif
