// The UPnP client of the SIP agent on a stopped clock. The gateway's answers
// are the ones a real gateway gave (fixtures/upnp, recorded from miniupnpd by
// capture_upnp_fixtures.sh); they are fed back on the TCP tunnel of the
// newest request as the daemon hands them over.
#ifndef TESTS_SIP_TRANSPORT_UPNP_CLIENT_FIXTURE_H
#define TESTS_SIP_TRANSPORT_UPNP_CLIENT_FIXTURE_H

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace upnp_test {

using namespace transport_test;
using test_support::log_lines_with;

inline std::string recorded(const std::string& name) {
    std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/tests/sip/transport/fixtures/upnp/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

inline std::string element(const std::string& text, const std::string& name) {
    const size_t start = text.find("<" + name + ">");
    if (start == std::string::npos) return std::string();
    const size_t from = start + name.size() + 2;
    return text.substr(from, text.find("</" + name + ">", from) - from);
}

inline int number(const std::string& text) { return text.empty() ? -1 : std::stoi(text); }

// A SOAP request the phone posted.
struct posted {
    std::string tunnel;  // "UPNP<n> 1"
    std::string action;  // from the SOAPACTION header
    int external = -1;
    int internal = -1;
    std::string description;
    std::string text;
};

// An HTTP answer as the gateway writes it.
inline std::string http_answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string external_ip_answer(const std::string& address) {
    std::string a = recorded("external_ip.http");
    const size_t at = a.find("45.76.10.1");
    a.replace(at, 10, address);
    const size_t length = a.find("Content-Length: ") + 16;
    const size_t body = a.find("\r\n\r\n") + 4;
    a.replace(length, a.find("\r\n", length) - length, std::to_string(a.size() - body));
    return a;
}

// Where the phone connects: the hosts of every tunnel it asked the daemon for.
inline std::set<std::string> connected_hosts(const std::vector<lpcp_message>& setups) {
    std::set<std::string> hosts;
    for (const lpcp_message& m : setups) hosts.insert(m.header("Remote").substr(0, m.header("Remote").find(':')));
    return hosts;
}

// The recorded description with `edit` applied to its XML, as an answer.
template <typename edit_function>
std::string edited_description(edit_function edit) {
    const std::string recorded_answer = recorded("description.http");
    std::string xml = recorded_answer.substr(recorded_answer.find("\r\n\r\n") + 4);
    edit(xml);
    return http_answer("200 OK", xml);
}

class UpnpClient : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        if (HasFatalFailure()) return;
        srand(7);
        set(setting_id::mac, "02AB12112233");
        set(setting_id::ip_adr, "192.168.77.2");
        set(setting_id::gateway, "192.168.77.1");
    }

    // Ends the settings load: the replay starts the search in 500 ms.
    void load(const char* detection = "upnp") {
        set(setting_id::nat_detection, detection);
        the_phone->settings.enable_notify(true);
        set_log_level(9);
        take();
        questions.clear();
        others.clear();
    }

    std::vector<lpcp_message> requests(const std::string& line, const std::string& name = "") {
        take();
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : others)
            if (m.line() == line && (name.empty() || m.header("Name") == name)) out.push_back(m);
        return out;
    }

    std::vector<posted> posts() {
        std::vector<posted> out;
        for (const lpcp_message& m : requests("TUNNEL TCP PDU LPCP/1.1")) {
            posted p;
            p.tunnel = m.header("Name");
            const size_t at = m.body.find("SOAPACTION: ");
            if (at != std::string::npos) {
                const size_t hash = m.body.find('#', at);
                p.action = m.body.substr(hash + 1, m.body.find('"', hash) - hash - 1);
            }
            p.external = number(element(m.body, "NewExternalPort"));
            p.internal = number(element(m.body, "NewInternalPort"));
            p.description = element(m.body, "NewPortMappingDescription");
            p.text = m.body;
            out.push_back(p);
        }
        return out;
    }
    posted last_post() {
        const std::vector<posted> all = posts();
        if (all.empty()) {
            ADD_FAILURE() << "nothing posted";
            return posted();
        }
        return all.back();
    }

    void deliver_ssdp(const std::string& datagram, const std::string& source = "192.168.77.1:1900") {
        feed(dns_test::tunnel_datagram("UPNP", source, datagram, cseq++));
        take();
    }

    // Hands the answer over on the given tunnel, by default the newest.
    void respond(const std::string& answer, std::string tunnel = "") {
        if (tunnel.empty()) tunnel = last_post_tunnel();
        feed("TUNNEL TCP PDU LPCP/1.1\r\nName: " + tunnel + "\r\nContent-Length: " + std::to_string(answer.size()) +
             "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + answer);
        take();
    }
    void closed(const std::string& tunnel) {
        feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + tunnel + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        take();
    }
    std::string last_post_tunnel() {
        const std::vector<lpcp_message> all = requests("TUNNEL TCP PDU LPCP/1.1");
        return all.empty() ? std::string() : all.back().header("Name");
    }

    // Search, answer and description: the client then asks for the
    // external address.
    void discover() {
        advance(500);
        deliver_ssdp(recorded("ssdp_answer.txt"));
        respond(recorded("description.http"));
        ASSERT_EQ(last_post().action, "GetExternalIPAddress");
    }

    // The whole set-up with every answer accepted.
    void set_up_mappings() {
        discover();
        respond(recorded("external_ip.http"));
        for (int i = 0; i < 5; i++) respond(recorded("add_accepted.http"));
        ASSERT_EQ(log_lines_with("UPnP Setup done."), 1);
    }

    // A table's cases each run on a phone of their own.
    void begin_case() {
        if (cases_begun++ == 0) return;
        TearDown();
        SetUp();
    }
    int cases_begun = 0;

    std::string setting(int id) { return to_std(the_phone->settings.get(id)); }
    int reregisters() { return log_lines_with("sip::command: REREGISTER"); }
};

}  // namespace upnp_test

#endif
