// The agent fixture with what the event packages need: a registered line 0
// (its line id made), helpers to read the SIP texts the phone sent, and
// requests and answers from peers.
#ifndef TESTS_SIP_CALLS_EVENTS_FIXTURE_H
#define TESTS_SIP_CALLS_EVENTS_FIXTURE_H

#include <string>
#include <vector>

#include "foundation/digest_auth.h"
#include "sip/agent/agent_fixture.h"

namespace events_test {

using namespace agent_test;

inline std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

class events_fixture : public agent_fixture {
protected:
    void SetUp() override {
        agent_fixture::SetUp();
        if (HasFatalFailure()) return;
        current_phone = phones.begin();
        agent().registrations[0].line_id = "line0000";
        take();
        sip_sent.clear();
        events.clear();
    }

    void command(const char* word, const std::string& a1 = "", const std::string& a2 = "",
                 const std::string& a3 = "", const std::string& a4 = "") {
        current_phone = phones.begin();
        agent().sip::command(str(word), to_str(a1), to_str(a2), to_str(a3), to_str(a4), str(), str());
        take();
    }

    // The SIP texts sent since the last call, and forgets them.
    std::vector<std::string> drain() {
        take();
        std::vector<std::string> out;
        for (const datagram& d : sip_sent) out.push_back(d.text);
        sip_sent.clear();
        return out;
    }

    // The requests of that method sent since the last look (other texts
    // are forgotten), each once: retransmissions are left out.
    std::vector<std::string> requests(const std::string& method) {
        std::vector<std::string> out;
        for (const std::string& t : drain()) {
            if (first_line(t).compare(0, method.size() + 1, method + " ") != 0) continue;
            const std::string key = sip_header(t, "Call-ID") + " " + sip_header(t, "CSeq");
            bool repeated = false;
            for (const std::string& k : seen_requests) repeated = repeated || k == key;
            if (repeated) continue;
            seen_requests.push_back(key);
            out.push_back(t);
        }
        return out;
    }
    std::vector<std::string> seen_requests;
    std::vector<std::string> subscribes() { return requests("SUBSCRIBE"); }
    // The owner ends the busy-lamp key "blf1" (with `lamp`) or the mailbox
    // of "mwi0"; what that sent is forgotten.
    void end_by_owner(bool lamp) {
        if (lamp)
            command("DIALOG", "UNSUBSCRIBE", "blf1", "", "");
        else
            command("MWI_SUBSCRIBE", "0", "mwi0", "");
        subscribes();
    }
    // The one SUBSCRIBE sent since the last look (a failure when there is
    // none or more: the last is returned); empty when none.
    std::string one_subscribe() {
        const std::vector<std::string> sent = subscribes();
        EXPECT_EQ(sent.size(), 1u) << (sent.empty() ? std::string() : sent[0] + sent.back());
        return sent.empty() ? std::string() : sent.back();
    }

    // Events of that word recorded so far.
    std::vector<event> events_of(const std::string& word) const {
        std::vector<event> out;
        for (const event& e : events)
            if (e.word == word) out.push_back(e);
        return out;
    }
};

inline std::string body_of(const std::string& text) {
    const size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : text.substr(at + 4);
}

// A tag value of a From or To header line.
inline std::string tag_of(const std::string& header) {
    const size_t at = header.find("tag=");
    return at == std::string::npos ? std::string() : header.substr(at + 4, header.find(';', at) - at - 4);
}

// An Authorization header line that answers the challenge (a
// WWW-Authenticate value of ours) as alice with the password, for the
// method and the Request-URI sip:alice@10.0.0.2.
inline std::string authorization(const std::string& challenge, const std::string& method,
                                 const std::string& password) {
    const size_t at = challenge.find("nonce=\"") + 7;
    const std::string nonce = challenge.substr(at, challenge.find('"', at) - at);
    const size_t realm_at = challenge.find("realm=\"") + 7;
    const std::string realm = challenge.substr(realm_at, challenge.find('"', realm_at) - realm_at);
    const str response = digest_response(to_str(nonce), str("alice"), to_str(realm), to_str(password),
                                          to_str(method), str("sip:alice@10.0.0.2"), str(), str(), str());
    return "Authorization: Digest username=\"alice\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"sip:alice@10.0.0.2\", response=\"" + to_std(response) + "\"\r\n";
}

// A request from the peer with a body of that type.
inline std::string peer_request_with_body(const std::string& method, const std::string& call_id,
                                          const std::string& extra, const std::string& type,
                                          const std::string& body, const std::string& uri = "sip:alice@10.0.0.2") {
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-" + call_id +
           std::to_string(body.size()) + "\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <" + uri +
           ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 " + method + "\r\n" + extra +
           (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace events_test

#endif
