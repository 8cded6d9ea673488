// The fixture of the tests of the phone's own calls: DIAL, the requests the
// phone sent, and the far end's answers to them.
#ifndef TESTS_SIP_AGENT_OUTGOING_CALLS_FIXTURE_H
#define TESTS_SIP_AGENT_OUTGOING_CALLS_FIXTURE_H

#include <string>
#include <vector>

#include "agent_fixture.h"

namespace agent_test {

inline std::string first_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }

inline const char* const answer_sdp =
    "v=0\r\no=peer 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\n";

class OutgoingCalls : public agent_fixture {
protected:
    void dial(const std::string& target = "sip:bob@192.0.2.8", const std::string& extra = "",
              const std::string& route = "") {
        // The stack's own entry: the media ports come with the command.
        agent().sip::command(str("DIAL"), str("c1"), to_str(target), str("10002:10002"), str(), to_str(extra),
                             to_str(route));
        take();
    }
    // The requests of that method the phone sent, oldest first.
    std::vector<std::string> sent_requests(const std::string& method) {
        std::vector<std::string> out;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, method.size() + 1, method + " ") == 0) out.push_back(d.text);
        return out;
    }
    std::string last_request(const std::string& method) {
        const std::vector<std::string> all = sent_requests(method);
        return all.empty() ? std::string() : all.back();
    }
    // An answer to a request the phone sent, with the far end's tag, from
    // the far end (or another host).
    void answer(const std::string& request, int status, const std::string& extra = "", const std::string& body = "",
                const std::string& tag = "far1", const std::string& from_host = "192.0.2.8") {
        std::string to = sip_header(request, "To");
        if (to.find(";tag=") == std::string::npos) to += ";tag=" + tag;
        std::string text = "SIP/2.0 " + std::to_string(status) + " Reason Here\r\nVia: " + sip_header(request, "Via") +
                           "\r\nFrom: " + sip_header(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                           sip_header(request, "Call-ID") + "\r\nCSeq: " + sip_header(request, "CSeq") + "\r\n" + extra;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        else
            text += "Content-Length: 0\r\n\r\n";
        deliver(text, from_host);
    }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        for (const event& e : events)
            if (e.word != "STATE") out.push_back(e.word + (e.a1.empty() ? "" : " " + e.a1));
        return out;
    }
    // The last of words(); "(none)" when there is none.
    std::string last_word() {
        const std::vector<std::string> all = words();
        return all.empty() ? "(none)" : all.back();
    }
    bool has_call() { return agent().find_connection(str("c1")) != agent().connections.end(); }
    // The requests of that method the phone sent in the dialog of that To tag.
    size_t sent_in_dialog(const std::string& method, const std::string& tag) {
        size_t n = 0;
        for (const std::string& r : sent_requests(method)) n += sip_header(r, "To").find(";tag=" + tag) != std::string::npos;
        return n;
    }
    const sip_connection* dialog_of(const std::string& tag) {
        for (const sip_connection& c : agent().connections)
            if (to_std(c.remote_address.tag) == tag && !c.finished) return &c;
        return nullptr;
    }
};

}  // namespace agent_test

#endif
