// A started phone whose SIP stack sends through the daemon socket of the
// test, with a stopped clock: the LPCP messages it writes are split into
// SIP datagrams and DNS queries, and DNS answers are fed back as the daemon
// hands them over.
#ifndef TESTS_SIP_TRANSPORT_TRANSPORT_FIXTURE_H
#define TESTS_SIP_TRANSPORT_TRANSPORT_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/dns_resolver.h"
#include "app/dns_test_support.h"
#include "app/tables/setting_ids.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/timeout.h"
#include "sip/transport/send_path.h"
#include "sip/transport/test_send.h"
#include "support/timers.h"

namespace transport_test {

using dns_test::to_std;
using dns_test::to_str;

struct lpcp_message {
    std::string head;  // request line and headers
    std::string body;

    std::string line() const { return head.substr(0, head.find("\r\n")); }
    std::string header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const size_t at = head.find(key);
        if (at == std::string::npos) return std::string();
        const size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

inline std::vector<lpcp_message> split_lpcp(const std::string& stream) {
    std::vector<lpcp_message> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t end = stream.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        lpcp_message m;
        m.head = stream.substr(pos, end + 2 - pos);
        const std::string length = m.header("Content-Length");
        const size_t n = length.empty() ? 0 : std::stoul(length);
        m.body = stream.substr(end + 4, n);
        out.push_back(m);
        pos = end + 4 + n;
    }
    return out;
}

// A SIP datagram the phone sent: its destination and text.
struct datagram {
    std::string remote;
    std::string text;
};

// A message the stack was handed, as its log shows it: the text (its
// status, reason, headers), where it came from (empty for the stack's own
// answers) and whether it was a local answer.
struct received_message {
    sip_packet message;
    std::string transport;
    std::string host;
    int port = 0;
};

struct received_messages {
    std::vector<received_message> all;
    int size() const { return static_cast<int>(all.size()); }
    bool empty() const { return all.empty(); }
    std::vector<received_message>::const_iterator begin() const { return all.begin(); }
    std::vector<received_message>::const_iterator end() const { return all.end(); }
    const received_message* last() const { return all.empty() ? nullptr : &all.back(); }
};

// The messages that reached sip::receive, read from the log lines it
// writes ("sip::receive: STATUS CALL-ID from SOURCE", the text below).
inline received_messages received_from_log() {
    received_messages out;
    const std::string mark = "sip::receive: ";
    for (int n = 0;; n++) {
        const std::string line = to_std(log_buffer_line(n));
        if (line.empty()) break;
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const size_t end = line.find('\n', at);
        if (end == std::string::npos) continue;
        const std::string head = line.substr(at, end - at);
        received_message r;
        r.message = sip_packet(to_str(line.substr(end + 1)));
        const size_t from = head.find(" from ");
        std::string source = from == std::string::npos ? std::string() : head.substr(from + 6);
        const std::string local = " (local answer)";
        if (source.size() >= local.size() && source.compare(source.size() - local.size(), local.size(), local) == 0) {
            r.message.local_answer = 1;
            source.resize(source.size() - local.size());
        }
        if (source != "the stack") {
            const size_t first = source.find(':');
            const size_t last = source.rfind(':');
            if (first != std::string::npos && last > first) {
                r.transport = source.substr(0, first);
                r.host = source.substr(first + 1, last - first - 1);
                r.port = std::stoi(source.substr(last + 1));
            }
        }
        out.all.push_back(r);
    }
    return out;
}

// A DNS question the phone asked, with the tunnel it left from and its
// server.
struct question {
    int id;
    std::string name;
    int qtype;
    std::string tunnel;
    std::string remote;
};

// Where the answers to a message from host:port over the transport go, as
// the receive path fixes it from the message's top Via.
inline reply_route route_of_answers(const sip_packet& message, const char* transport, const char* host, int port) {
    return reply_route_to(str(transport), str(host), port, message.via.empty() ? str() : message.via.front());
}

class transport_fixture : public test_support::phone_fixture {
protected:
    void SetUp() override {
        clock_stop(1700000000, 0);
        phone_fixture::SetUp();
        if (HasFatalFailure()) return;
        start();
        set(setting_id::dns_server1, "10.0.0.1");
        set(setting_id::ip_adr, "10.0.0.2");
        take();
    }

    void TearDown() override {
        phone_fixture::TearDown();
        clock_run();
    }

    sip_agent& agent() { return the_phone->agent; }
    void set(int id, const char* value) { the_phone->settings.set(id, str(value), true); }
    void set_indexed(int id, int index, const char* value) {
        the_phone->settings.set_indexed(id, index, str(value), true);
    }

    // Reads what the phone wrote since the last look into the lists below.
    void take() {
        for (const lpcp_message& m : split_lpcp(sent())) {
            if (m.line() == "TUNNEL UDP PDU LPCP/1.1" && m.header("Name") == "SIP")
                sip_sent.push_back({m.header("Remote"), m.body});
            else if (m.line() == "TUNNEL UDP PDU LPCP/1.1" && m.header("Name").rfind("DNSR ", 0) == 0)
                questions.push_back(read_question(m));
            else
                others.push_back(m);
        }
    }

    static question read_question(const lpcp_message& m) {
        const str p = to_str(m.body);
        str name;
        int next = 0;
        dns_resolver::read_name(p, 12, name, next);
        const int qtype = next + 1 < p.length()
                              ? ((static_cast<unsigned char>(p[next]) << 8) | static_cast<unsigned char>(p[next + 1]))
                              : 0;
        return {dns_resolver::reply_id(p), to_std(name), qtype, m.header("Name"), m.header("Remote")};
    }

    // Sends a request built from its text through the send path.
    void send(const std::string& text, const char* route_plan = nullptr, int line = -1) {
        sip_packet message(to_str(text));
        message.line = line;
        if (route_plan) message.route_plan = route_plan;
        current_phone = phones.begin();
        send_packet(agent(), message);
        take();
    }

    // Sends a response as the answer to a request that came from host:port
    // over the transport (its reply route, as the receive path gives it).
    void send_reply(const std::string& text, const char* transport = "udp", const char* host = "192.0.2.8",
                    int port = 5060) {
        sip_packet message(to_str(text));
        message.reply = route_of_answers(message, transport, host, port);
        current_phone = phones.begin();
        send_packet(agent(), message);
        take();
    }

    // Answers the oldest open question; each record is written with `data`
    // under the question's name (type as on the wire).
    struct record {
        int type;
        std::string data;
    };
    void answer(const std::vector<record>& records, int rcode_flags = 0x8180) {
        take();
        ASSERT_FALSE(questions.empty()) << "no question to answer";
        const question q = questions.front();
        questions.erase(questions.begin());
        dns_test::message m = dns_test::reply_to(q.id, q.name, q.qtype, static_cast<int>(records.size()), rcode_flags);
        for (const record& r : records) m.pointer(12).record(r.type, 1, 300, r.data);
        feed(dns_test::tunnel_datagram(q.tunnel, q.remote, m.bytes, cseq++));
        take();
    }
    // A "no such name" answer.
    void answer_none() { answer({}, 0x8183); }

    // A record of an answer with its own owner and TTL.
    struct owned_record {
        std::string owner;
        int type;
        uint32_t ttl;
        std::string data;
    };
    // Answers the open questions, and those the answers bring, as `zone`
    // says (from a question's name and type), until none is open or `limit`
    // were answered, running the timers that fall due after each answer; the
    // number answered.
    int serve(const std::function<std::vector<owned_record>(const std::string&, int)>& zone, int limit) {
        int answered = 0;
        for (take(); !questions.empty() && answered < limit; take(), answered++) {
            const question q = questions.front();
            questions.erase(questions.begin());
            const std::vector<owned_record> records = zone(q.name, q.qtype);
            dns_test::message m = dns_test::reply_to(q.id, q.name, q.qtype, static_cast<int>(records.size()));
            for (const owned_record& r : records) m.name(r.owner).record(r.type, 1, r.ttl, r.data);
            feed(dns_test::tunnel_datagram(q.tunnel, q.remote, m.bytes, cseq++));
            test_support::advance_timers(0);
        }
        return answered;
    }

    std::string next_question() {
        take();
        return questions.empty() ? std::string() : questions.front().name + "/" + std::to_string(questions.front().qtype);
    }

    // Moves the stopped clock, running each timer when it falls due.
    void advance(int64_t ms) {
        test_support::advance_timers(ms);
        take();
    }

    static void run_due() { test_support::run_due_timers(); }

    // The messages that reached sip::receive (the log is read at level 9).
    static received_messages received() { return received_from_log(); }

    std::vector<datagram> sip_sent;
    std::vector<question> questions;
    std::vector<lpcp_message> others;
    int cseq = 500;
};

// A message as the receive path hands it on: from host:port over the
// transport, a request with the reply route of its answers.
inline sip_packet received_from(const str& text, const char* transport = "udp", const char* host = "192.0.2.8",
                                int port = 5060) {
    sip_packet message(text);
    message.source_transport = transport;
    message.source_host = host;
    message.source_port = port;
    if (message.is_request) message.reply = route_of_answers(message, transport, host, port);
    return message;
}
inline sip_packet received_from(const std::string& text, const char* transport = "udp",
                                const char* host = "192.0.2.8", int port = 5060) {
    return received_from(to_str(text), transport, host, port);
}

// Texts of requests.
inline std::string request(const std::string& method, const std::string& uri, const std::string& extra = "") {
    return method + " " + uri + " SIP/2.0\r\nFrom: <sip:alice@example.test>;tag=a1\r\nTo: <" + uri +
           ">\r\nCall-ID: call-1@10.0.0.2\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// The first line of a header in a SIP text.
inline std::string sip_header(const std::string& text, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return text.substr(start, text.find("\r\n", start) - start);
}

}  // namespace transport_test

#endif
