// A started phone (see the transport fixture) whose SIP stack receives SIP
// texts as the daemon hands them over, and whose events are recorded.
#ifndef TESTS_SIP_AGENT_AGENT_FIXTURE_H
#define TESTS_SIP_AGENT_AGENT_FIXTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include "sip/transport/transport_fixture.h"

namespace agent_test {

using namespace transport_test;

// One event of the stack: the word, the subject and a1 to a4.
struct event {
    std::string word, subject, a1, a2, a3, a4;
    std::string a7;  // the SRTP key of RTPT
};

class agent_fixture : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        if (HasFatalFailure()) return;
        set_indexed(setting_id::user_name, 1, "alice");
        set_indexed(setting_id::user_host, 1, "10.0.0.2");
        agent().set_event_callback(&agent_fixture::record, this);
    }

    // A SIP text arriving on the SIP tunnel from host:port.
    void deliver(const std::string& text, const std::string& host = "192.0.2.8", int port = 5060) {
        feed("TUNNEL UDP PDU LPCP/1.1\r\nName: SIP\r\nHost: " + host + ":" + std::to_string(port) +
             "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nCSeq: " + std::to_string(cseq++) +
             "\r\n\r\n" + text);
        take();
    }

    // The first line of the last SIP text the phone sent; empty when none.
    std::string last_status() {
        if (sip_sent.empty()) return std::string();
        const std::string& t = sip_sent.back().text;
        return t.substr(0, t.find("\r\n"));
    }

    // The REGISTER of line 0 the phone sends now; empty when none.
    std::string send_register_line() {
        sip_sent.clear();
        agent().send_register(0, 3600);
        take();
        std::string reg;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 9, "REGISTER ") == 0) reg = d.text;
        return reg;
    }

    // Registers line 0 at the registrar `host`: the phone's REGISTER, sent
    // there, granted by a 200 from there for 3600 s, or with its own Contact
    // and these parameters after it (";expires=600;display-expires=20"),
    // whose requests then count as its registrar's while the registration
    // stands. Returns the REGISTER.
    // The registrar is a name that resolves to `host` (a registrar given
    // as an address would be trusted by the settings alone).
    std::string register_line(const std::string& host, const std::string& contact_params = "") {
        set_indexed(setting_id::user_host, 1, "registrar.test");
        // Under a Call-ID of its own, as REREGISTER registers a changed
        // registrar: a REGISTER still open under the old one does not hold
        // it back.
        agent().registrations[0].register_call_id = str();
        sip_sent.clear();
        agent().send_register(0, 3600);
        int a = 0, b = 0, c = 0, d = 0;
        std::sscanf(host.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d);
        for (std::string q = next_question(); !q.empty(); q = next_question()) {
            if (q == "registrar.test/1")
                answer({{1, dns_test::a_data(a, b, c, d)}});
            else
                answer_none();
        }
        std::string reg;
        for (const datagram& sent : sip_sent)
            if (sent.text.compare(0, 9, "REGISTER ") == 0 && sent.remote == host + ":5060") reg = sent.text;
        if (reg.empty()) return reg;
        deliver("SIP/2.0 200 OK\r\nVia: " + sip_header(reg, "Via") + "\r\nFrom: " + sip_header(reg, "From") +
                    "\r\nTo: " + sip_header(reg, "To") + ";tag=reg1\r\nCall-ID: " + sip_header(reg, "Call-ID") +
                    "\r\nCSeq: " + sip_header(reg, "CSeq") + "\r\nExpires: 3600\r\n" +
                    (contact_params.empty() ? "" : "Contact: " + sip_header(reg, "Contact") + contact_params + "\r\n") +
                    "Content-Length: 0\r\n\r\n",
                host);
        sip_sent.clear();
        return reg;
    }

    // The user dials bob at 192.0.2.9 as call "c1": the INVITE the phone
    // sent, empty when none.
    std::string place_call() {
        agent().sip::command(str("DIAL"), str("c1"), str("sip:bob@192.0.2.9"), str("10002:10002"), str(), str(),
                             str());
        take();
        std::string invite;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 7, "INVITE ") == 0) invite = d.text;
        return invite;
    }

    static void record(void* context, const str& word, const str& subject, const str& a1, const str& a2,
                       const str& a3, const str& a4, const str&, const str&, const str& a7) {
        static_cast<agent_fixture*>(context)->events.push_back(
            {to_std(word), to_std(subject), to_std(a1), to_std(a2), to_std(a3), to_std(a4), to_std(a7)});
    }

    std::vector<event> events;
};

// A request from the peer 192.0.2.8 to alice, with extra header lines.
inline std::string peer_request(const std::string& method, const std::string& call_id, int cseq,
                                const std::string& extra = "", const std::string& to_tag = "",
                                const std::string& branch = "z9hG4bK-p1") {
    return method + " sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=" + branch +
           "\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>" +
           (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id + "\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// An answer of the peer to one of our requests (its Via, From, To, Call-ID
// and CSeq copied), with a To tag and extra header lines.
inline std::string answer_to(const std::string& request, int status, const std::string& to_tag = "n1",
                             const std::string& extra = "") {
    std::string to = sip_header(request, "To");
    if (!to_tag.empty() && to.find("tag=") == std::string::npos) to += ";tag=" + to_tag;
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + sip_header(request, "Via") +
           "\r\nFrom: " + sip_header(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
           sip_header(request, "Call-ID") + "\r\nCSeq: " + sip_header(request, "CSeq") + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

}  // namespace agent_test

#endif
