#ifndef TESTS_SIP_AGENT_TUNNEL_FIXTURE_H
#define TESTS_SIP_AGENT_TUNNEL_FIXTURE_H

#include <string>
#include <vector>

#include "agent_fixture.h"

namespace agent_test {

// The LPCP side of the SIP stack's stream tunnels: the requests the phone
// writes, the daemon's replies and reports.
class tunnel_fixture : public agent_fixture {
protected:
    // The LPCP requests of a kind the phone wrote since the last look.
    std::vector<lpcp_message> written(const std::string& line) {
        take();
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : others)
            if (m.line() == line + " LPCP/1.1") out.push_back(m);
        return out;
    }
    void reply(int cseq, const std::string& status, const std::string& local_port) {
        feed("LPCP/1.1 " + status + "\r\nCSeq: " + std::to_string(cseq) +
             (local_port.empty() ? "" : "\r\nLocal-Port: " + local_port) + "\r\n\r\n");
        take();
    }
    void tcp(const std::string& subcommand, const std::string& name, const std::string& body = "",
             const std::string& remote = "") {
        feed("TUNNEL TCP " + subcommand + " LPCP/1.1\r\nName: " + name + "\r\n" +
             (remote.empty() ? "" : "Remote: " + remote + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
             "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + body);
        take();
    }
    // A request with a TCP Contact, sent to 192.0.2.20:5060 over TCP.
    void send_tcp(const std::string& method, const std::string& call_id, const char* plan = "tcp 192.0.2.20 5060") {
        std::string text = request(method, "sip:bob@192.0.2.20");
        text.replace(text.find("Call-ID: call-1@10.0.0.2"), 24, "Call-ID: " + call_id);
        text.insert(text.find("Content-Length"), "Contact: <sip:alice@10.0.0.2:5060;transport=tcp>\r\n");
        send(text, plan);
    }
};

}  // namespace agent_test

#endif
