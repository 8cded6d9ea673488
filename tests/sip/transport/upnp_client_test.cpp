// The UPnP client of the SIP agent on a stopped clock. The gateway's answers
// are the ones a real gateway gave (fixtures/upnp, recorded from miniupnpd by
// capture_upnp_fixtures.sh); they are fed back on the TCP tunnel of the
// newest request as the daemon hands them over.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "transport_fixture.h"

using namespace transport_test;
using test_support::log_lines_with;

namespace {

// Reads in binary so that the CRLF line ends and byte counts stay as recorded; the clients'
// Content-Length handling depends on them. A missing or empty fixture marks the test failed but
// still returns an empty string, so the test goes on and may report follow-up failures.
std::string recorded(const std::string& name) {
    std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/tests/sip/transport/fixtures/upnp/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// Plain text search, no XML parser: it takes what lies between the first exact opening tag and the
// next closing tag. A tag with attributes is not matched, and an absent element gives an empty
// string.
std::string element(const std::string& text, const std::string& name) {
    const size_t start = text.find("<" + name + ">");
    if (start == std::string::npos) return std::string();
    // The 2 stands for the angle brackets around the name.
    const size_t from = start + name.size() + 2;
    return text.substr(from, text.find("</" + name + ">", from) - from);
}

// An absent element becomes -1, which no port can be, so a request without port fields is told
// apart from one that sends 0. Text that does not start with a number makes std::stoi throw.
int number(const std::string& text) { return text.empty() ? -1 : std::stoi(text); }

// A SOAP request the phone posted.
struct posted {
    std::string tunnel;  // "UPNP<n> 1"
    // Stays empty for the GET of the description, which has no such header.
    std::string action;  // from the SOAPACTION header
    int external = -1;
    int internal = -1;
    std::string description;
    std::string text;
};

// An HTTP answer as the gateway writes it.
std::string http_answer(const std::string& status, const std::string& body) {
    // The length is computed from the body, so the client can recognise the answer as complete as
    // soon as it is delivered.
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string external_ip_answer(const std::string& address) {
    std::string a = recorded("external_ip.http");
    const size_t at = a.find("45.76.10.1");
    // 10 is the length of the recorded address 45.76.10.1.
    a.replace(at, 10, address);
    const size_t length = a.find("Content-Length: ") + 16;
    // Located before the header is rewritten: a length with more or fewer digits would move the
    // body, while the size of the body itself stays the same.
    const size_t body = a.find("\r\n\r\n") + 4;
    a.replace(length, a.find("\r\n", length) - length, std::to_string(a.size() - body));
    return a;
}

// Where the phone connects: the hosts of every tunnel it asked the daemon for.
std::set<std::string> connected_hosts(const std::vector<lpcp_message>& setups) {
    std::set<std::string> hosts;
    // Remote is host:port; the port is cut off, and the set folds repeated connections to one host
    // into one entry.
    for (const lpcp_message& m : setups) hosts.insert(m.header("Remote").substr(0, m.header("Remote").find(':')));
    return hosts;
}

// The recorded description with `edit` applied to its XML, as an answer.
template <typename edit_function>
std::string edited_description(edit_function edit) {
    // Only the XML is edited. The recorded headers are dropped and written anew by http_answer, so
    // the length fits whatever the edit inserted.
    const std::string recorded_answer = recorded("description.http");
    std::string xml = recorded_answer.substr(recorded_answer.find("\r\n\r\n") + 4);
    edit(xml);
    return http_answer("200 OK", xml);
}

// Plays the daemon and the gateway for one phone. A test sets its settings, calls load(), moves
// the clock with advance(), feeds answers in through deliver_ssdp(), respond() and closed(), and
// reads what the phone sent through requests() and posts(). The message lists grow from load() on,
// so the counts in the tests are totals since then and not since the last step.
class UpnpClient : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        // A fatal assertion in the base class only leaves that function, so it has to be checked
        // here before the phone is used.
        if (HasFatalFailure()) return;
        // A fixed seed gives the same rand() sequence on each run, and again for each phone that
        // begin_case() builds.
        srand(7);
        set(setting_id::mac, "02AB12112233");
        set(setting_id::ip_adr, "192.168.77.2");
    }

    // Ends the settings load: the replay starts the search in 500 ms.
    void load(const char* detection = "upnp") {
        set(setting_id::nat_detection, detection);
        // Settings that should be part of the start must be set before this call; those set after
        // it act as changes on a running phone.
        the_phone->settings.enable_notify(true);
        set_log_level(9);
        take();
        // Drops what the phone sent while starting, so that counts begin at zero here.
        questions.clear();
        others.clear();
    }

    // Returns the matching messages since load(), oldest first, without removing them; calling it
    // twice gives the same messages again. An empty name matches any tunnel.
    std::vector<lpcp_message> requests(const std::string& line, const std::string& name = "") {
        take();
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : others)
            if (m.line() == line && (name.empty() || m.header("Name") == name)) out.push_back(m);
        return out;
    }

    // Covers all data sent on TCP tunnels, so the GET of the description is included. After a
    // normal start the order is 0 the description, 1 the external address, 2 the SIP mapping, 3
    // and 4 the first RTP/RTCP pair, 5 and 6 the second; the tests index by it.
    std::vector<posted> posts() {
        std::vector<posted> out;
        for (const lpcp_message& m : requests("TUNNEL TCP PDU LPCP/1.1")) {
            posted p;
            p.tunnel = m.header("Name");
            const size_t at = m.body.find("SOAPACTION: ");
            if (at != std::string::npos) {
                // The header value is a quoted service type, a hash and the action:
                // "urn:schemas-upnp-org:service:WANPPPConnection:1#GetExternalIPAddress" gives
                // GetExternalIPAddress.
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
    // On an empty list it records a failure and returns an empty request, because back() on an
    // empty vector is undefined.
    posted last_post() {
        const std::vector<posted> all = posts();
        if (all.empty()) {
            ADD_FAILURE() << "nothing posted";
            return posted();
        }
        return all.back();
    }

    // The Host header carries the sender of the datagram, which the client compares with the
    // location inside it. The length is taken from the string, so a datagram may contain zero
    // bytes.
    void deliver_ssdp(const std::string& datagram, const std::string& source = "192.168.77.1:1900") {
        feed("TUNNEL UDP PDU LPCP/1.1\r\nName: UPNP\r\nHost: " + source + "\r\nContent-Length: " +
             std::to_string(datagram.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + datagram);
        take();
    }

    // Hands the answer over on the given tunnel, by default the newest.
    void respond(const std::string& answer, std::string tunnel = "") {
        // Looked up at the time of the call: each answer can make the client open a new tunnel, so
        // successive calls without a name walk through the exchange.
        if (tunnel.empty()) tunnel = last_post_tunnel();
        feed("TUNNEL TCP PDU LPCP/1.1\r\nName: " + tunnel + "\r\nContent-Length: " + std::to_string(answer.size()) +
             "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + answer);
        take();
    }
    // The daemon's report that the far end closed the tunnel, as opposed to the TUNNEL TCP CLOSE
    // the phone itself sends.
    void closed(const std::string& tunnel) {
        feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + tunnel + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        take();
    }
    // Empty when nothing has been posted yet.
    std::string last_post_tunnel() {
        const std::vector<lpcp_message> all = requests("TUNNEL TCP PDU LPCP/1.1");
        return all.empty() ? std::string() : all.back().header("Name");
    }

    // Search, answer and description: the client then asks for the
    // external address.
    void discover() {
        // Needs load() first and no time advanced since, because the search is sent 500 ms after
        // it. The steps take the client's state from 2 (searching) through 3 (description) to 4
        // (address).
        advance(500);
        deliver_ssdp(recorded("ssdp_answer.txt"));
        respond(recorded("description.http"));
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(last_post().action, "GetExternalIPAddress");
    }

    // The whole set-up with every answer accepted.
    void set_up_mappings() {
        discover();
        respond(recorded("external_ip.http"));
        // One SIP mapping and two RTP/RTCP pairs, 1 + 2 * 2 = 5. The client posts the next mapping
        // only after the previous answer, so each pass answers a different request.
        for (int i = 0; i < 5; i++) respond(recorded("add_accepted.http"));
        ASSERT_EQ(log_lines_with("UPnP Setup done."), 1);
    }

    // A table's cases each run on a phone of their own.
    void begin_case() {
        // The first case uses the phone the framework has already set up; the later ones replace
        // it. A test that wants a fresh phone must call this before its settings, since they go
        // with the old phone.
        if (cases_begun++ == 0) return;
        TearDown();
        SetUp();
    }
    // Outlives the phones: TearDown and SetUp are called on the same fixture object, so the count
    // is not reset between cases.
    int cases_begun = 0;

    std::string setting(int id) { return to_std(the_phone->settings.get(id)); }
    // Counted from the log, so log_buffer_clear() starts it again at zero.
    int reregisters() { return log_lines_with("sip::command: REREGISTER"); }
};

TEST_F(UpnpClient, SearchDescriptionAndExternalAddressReachTheGatewayAsItExpects) {
    load();
    // The client counts as searching from the load on, before its first packet is out.
    EXPECT_EQ(agent().upnp.state, 2);
    advance(499);
    EXPECT_TRUE(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").empty());
    advance(1);
    const std::vector<lpcp_message> search = requests("TUNNEL UDP PDU LPCP/1.1", "UPNP");
    // One pass of the search is three packets, one for each device or service type.
    ASSERT_EQ(search.size(), 3u);
    // The MAN header is part of the pattern so that the search target has to end right after its
    // version.
    const char* targets[] = {"InternetGatewayDevice:1\r\nMAN", "WANIPConnection:1\r\nMAN", "WANPPPConnection:1\r\nMAN"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(search[i].header("Remote"), "239.255.255.250:1900");
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(search[i].body.rfind("M-SEARCH * HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(search[i].body.find(targets[i]), std::string::npos) << search[i].body;
    }

    // The gateway's answer: the description is fetched on tunnel 1.
    deliver_ssdp(recorded("ssdp_answer.txt"));
    const std::vector<lpcp_message> setup = requests("TUNNEL TCP RSETUP LPCP/1.1");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].header("Name"), "UPNP1 1");
    EXPECT_EQ(setup[0].header("Remote"), "192.168.77.1:5000");
    std::vector<lpcp_message> data = requests("TUNNEL TCP PDU LPCP/1.1");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].header("Name"), "UPNP1 1");
    EXPECT_EQ(data[0].body.rfind("GET /rootDesc.xml HTTP/1.1\r\nHost: 192.168.77.1:5000\r\n", 0), 0u);
    EXPECT_EQ(agent().upnp.state, 3);
    // The search is over: no further passes.
    advance(10000);
    // Still the three packets of the first pass; a search that went on would have sent more within
    // these ten seconds.
    EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 3u);
    // A second gateway answering later changes nothing.
    deliver_ssdp(recorded("ssdp_answer.txt"));
    EXPECT_EQ(requests("TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);

    // The description's control URL is relative: posted to the location's
    // host; the tunnel of the description is closed once it is complete.
    respond(recorded("description.http"));
    // The client closes the tunnel itself and takes the next number, so the following request goes
    // out on UPNP2.
    EXPECT_EQ(requests("TUNNEL TCP CLOSE LPCP/1.1", "UPNP1 1").size(), 1u);
    const posted p = last_post();
    EXPECT_EQ(p.tunnel, "UPNP2 1");
    EXPECT_EQ(p.action, "GetExternalIPAddress");
    EXPECT_EQ(p.text.rfind("POST /ctl/IPConn HTTP/1.1\r\nHOST: 192.168.77.1:5000\r\n", 0), 0u);
    EXPECT_EQ(requests("TUNNEL TCP RSETUP LPCP/1.1").back().header("Remote"), "192.168.77.1:5000");
    EXPECT_EQ(agent().upnp.state, 4);

    respond(recorded("external_ip.http"));
    EXPECT_EQ(log_lines_with("UPnP: Found mapped address 45.76.10.1"), 1);
    // The address is known to the client here but is published to the settings only after the
    // mappings are accepted.
    EXPECT_EQ(to_std(agent().upnp.external_address), "45.76.10.1");
    EXPECT_EQ(last_post().action, "AddPortMapping");
    EXPECT_EQ(agent().upnp.state, 5);
}

TEST_F(UpnpClient, TheDescriptionChoosesWhereAndAsWhatTheRequestsArePosted) {
    // The recorded description with its WANIPConnection service replaced
    // by a PPP one before it, and with a URLBase naming another port.
    const std::string description = edited_description([](std::string& xml) {
        // The double slash in the control URL is deliberate: the client must reduce it to one
        // before posting.
        const std::string ppp =
            "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:WANPPPConn1</serviceId><controlURL>//ctl/PPPConn</controlURL>"
            "<eventSubURL>/evt/PPPConn</eventSubURL><SCPDURL>/WANPPPCn.xml</SCPDURL></service>";
        // Searches backwards from the name of the IP service to the tag that opens it, so that the
        // PPP service lands in front as a complete element. The IP service stays in the
        // description, and the client has to pick the PPP one.
        const size_t ip_service = xml.rfind("<service>", xml.find("WANIPConnection"));
        ASSERT_NE(ip_service, std::string::npos);
        xml.insert(ip_service, ppp);
        // The location names port 5000, so port 49000 in a later request can come only from this
        // URLBase.
        xml.insert(xml.find("<specVersion>"), "<URLBase>http://192.168.77.1:49000/</URLBase>");
    });
    load();
    advance(500);
    deliver_ssdp(recorded("ssdp_answer.txt"));
    respond(description);
    const posted p = last_post();
    EXPECT_EQ(p.text.rfind("POST /ctl/PPPConn HTTP/1.1\r\nHOST: 192.168.77.1:49000\r\n", 0), 0u) << p.text;
    EXPECT_NE(p.text.find("SOAPACTION: \"urn:schemas-upnp-org:service:WANPPPConnection:1#GetExternalIPAddress\""),
              std::string::npos);
    EXPECT_EQ(log_lines_with("Fix strange resource //ctl/PPPConn"), 1);
    EXPECT_EQ(requests("TUNNEL TCP RSETUP LPCP/1.1").back().header("Remote"), "192.168.77.1:49000");
    respond(recorded("external_ip.http"));
    // The chosen service type has to be used for the mappings too, not only for the address
    // request.
    EXPECT_NE(last_post().text.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">"),
              std::string::npos);
}

TEST_F(UpnpClient, AnAnswerThatNamesAnotherHostSendsNothingThere) {
    // SSDP answers whose location is not the host that sent them are passed
    // over, and the search goes on until one is.
    struct ssdp_case {
        const char* source;
        const char* location;
    };
    // The location and the sender have to be the same address. The second case has a plausible
    // location but another sender; the third is a host name, which is refused whatever it would
    // resolve to; the fourth is the gateway's address padded with zeros, which does not count as
    // equal.
    const ssdp_case foreign[] = {
        {"192.168.77.1:1900", "http://10.9.9.9:5000/rootDesc.xml"},
        {"192.168.77.9:1900", "http://192.168.77.1:5000/rootDesc.xml"},
        {"192.168.77.1:1900", "http://router.lan:5000/rootDesc.xml"},
        {"192.168.77.1:1900", "http://192.168.077.001:5000/rootDesc.xml"},
    };
    begin_case();
    load();
    advance(500);
    std::string answer = recorded("ssdp_answer.txt");
    const size_t at = answer.find("http://192.168.77.1:5000/rootDesc.xml");
    ASSERT_NE(at, std::string::npos);
    for (const ssdp_case& c : foreign) {
        SCOPED_TRACE(c.location);
        // A fresh copy each time: the locations differ in length, so replacing inside an already
        // changed answer would go wrong.
        std::string forged = answer;
        // 37 is the length of the recorded location URL.
        forged.replace(at, 37, c.location);
        deliver_ssdp(forged, c.source);
        EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
        const std::string source = std::string(c.source).substr(0, std::string(c.source).find(':'));
        EXPECT_EQ(log_lines_with("UPnP: Ignoring the answer of " + source + ": its location " + c.location +
                                 " names another host"),
                  1);
        // The four cases share one phone on purpose: a refused answer must leave the search
        // running for the next one.
        EXPECT_EQ(agent().upnp.state, 2);
    }
    // After four refusals the genuine answer is still accepted, and it is the only one that led to
    // a connection.
    deliver_ssdp(answer);
    EXPECT_EQ(connected_hosts(requests("TUNNEL TCP RSETUP LPCP/1.1")), std::set<std::string>{"192.168.77.1"});

    // A URLBase naming another host is not taken: the requests go to the
    // location's host and port.
    respond(edited_description([](std::string& xml) {
        xml.insert(xml.find("<specVersion>"), "<URLBase>http://10.9.9.9:49000/</URLBase>");
    }));
    EXPECT_EQ(log_lines_with("UPnP: Ignoring the URLBase http://10.9.9.9:49000/: it names another host than the "
                             "gateway 192.168.77.1"),
              1);
    // Falls back to port 5000 of the location; not even the port of the refused URLBase is kept.
    EXPECT_EQ(last_post().text.rfind("POST /ctl/IPConn HTTP/1.1\r\nHOST: 192.168.77.1:5000\r\n", 0), 0u);
    EXPECT_EQ(connected_hosts(requests("TUNNEL TCP RSETUP LPCP/1.1")), std::set<std::string>{"192.168.77.1"});

    // A control URL naming another host is refused, and UPnP given up; one
    // on another port of the gateway is fine.
    struct control_case {
        const char* url;
        const char* remote;  // empty: refused
    };
    const control_case controls[] = {
        {"http://10.9.9.9:5000/ctl/IPConn", ""},
        {"http://192.168.77.10:5000/ctl/IPConn", ""},
        {"http://192.168.77.1:6000/ctl/IPConn", "192.168.77.1:6000"},
    };
    for (const control_case& c : controls) {
        SCOPED_TRACE(c.url);
        // The phone used above has already been counted by begin_case(), so the first control case
        // also gets a new one.
        begin_case();
        load();
        advance(500);
        deliver_ssdp(answer);
        const std::string url = c.url;
        respond(edited_description([&url](std::string& xml) {
            const size_t control = xml.find("<controlURL>/ctl/IPConn</controlURL>");
            ASSERT_NE(control, std::string::npos);
            // 12 skips the opening controlURL tag, and 11 is the length of /ctl/IPConn.
            xml.replace(control + 12, 11, url);
        }));
        const std::vector<lpcp_message> setups = requests("TUNNEL TCP RSETUP LPCP/1.1");
        if (*c.remote) {
            EXPECT_EQ(setups.back().header("Remote"), c.remote);
            EXPECT_EQ(last_post().action, "GetExternalIPAddress");
            EXPECT_EQ(agent().upnp.state, 4);
            continue;
        }
        EXPECT_EQ(setups.size(), 1u);  // the description's only
        EXPECT_EQ(connected_hosts(setups), std::set<std::string>{"192.168.77.1"});
        EXPECT_EQ(log_lines_with("UPnP: Refusing the control URL " + url +
                                 ": it names another host than the gateway 192.168.77.1"),
                  1);
        // State 0 is where the client ends when it gives up; a refused control URL does not lead
        // back to the search.
        EXPECT_EQ(agent().upnp.state, 0);
        EXPECT_EQ(log_lines_with("UPnP: No UPnP available"), 1);
    }
}

// An answer counts only during a search of the phone's own: one that comes
// while UPnP is not the chosen detection, or after the search was called
// off, neither reaches the gateway it names nor publishes anything.
TEST_F(UpnpClient, AnAnswerOutsideASearchIsIgnored) {
    struct unsolicited_case {
        const char* detection;
        const char* switched_to;  // during the search; empty: not switched
    };
    // The first two never start a UPnP search; the last has one running that the change of the
    // setting calls off.
    const unsolicited_case cases[] = {{"none", ""}, {"stunclient", ""}, {"upnp", "stunclient"}};
    for (const unsolicited_case& c : cases) {
        SCOPED_TRACE(std::string(c.detection) + " " + c.switched_to);
        begin_case();
        load(c.detection);
        advance(500);
        // After the search packets went out, so the answer that follows is one the phone did ask
        // for but no longer wants.
        if (*c.switched_to) set(setting_id::nat_detection, c.switched_to);
        deliver_ssdp(recorded("ssdp_answer.txt"));
        EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
        EXPECT_EQ(log_lines_with("UPnP: Ignoring an SSDP answer outside a search"), 1);
        EXPECT_TRUE(agent().upnp.location.is_empty());
        // State 3 would mean the description is being fetched, and mode 6 is the one the phone
        // takes once its mappings are set up.
        EXPECT_NE(agent().upnp.state, 3);
        EXPECT_NE(agent().nat_mode, 6);
    }
}

TEST_F(UpnpClient, FirstStartMapsRandomPortsAndTheNextStartAsksForThemAgain) {
    load();
    set_up_mappings();
    std::vector<posted> all = posts();
    ASSERT_EQ(all.size(), 7u);  // description, address, five mappings
    // Points into all, so it must not be used any more once all is assigned again further down.
    const posted* m = &all[2];
    // SIP: any port of 10000 to 65535; RTP: even ports; RTCP the next.
    EXPECT_EQ(m[0].internal, 5060);
    EXPECT_GE(m[0].external, 10000);
    EXPECT_LE(m[0].external, 65535);
    EXPECT_EQ(m[0].description, "s0ESIz (192.168.77.2:5060) " + std::to_string(m[0].external) + " UDP");
    const int internal[] = {5060, 10000, 10001, 10002, 10003};
    for (int i = 1; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].internal, internal[i]);
        EXPECT_EQ(m[i].description.substr(0, 8), "s" + std::to_string(i) + "ESIz (");
        // Odd entries are RTP ports and even ones the RTCP port of the same pair: entry 1 maps
        // 10000, and entry 2 maps 10001 to the external port right after it.
        if (i % 2) {
            EXPECT_EQ(m[i].external % 2, 0);
            EXPECT_GE(m[i].external, 10000);
            // One less than for SIP, so that the RTCP port after it is at most 65535.
            EXPECT_LE(m[i].external, 65534);
        } else {
            EXPECT_EQ(m[i].external, m[i - 1].external + 1);
        }
    }
    // Published, stored, in UPnP mode, the UPNP tunnel closed.
    EXPECT_EQ(setting(setting_id::ip_adr2), "45.76.10.1");
    EXPECT_EQ(setting(setting_id::sip_port2), std::to_string(m[0].external));
    // The same port is held twice: sip_port2 is what the phone announces, upnp_sip what it asks
    // for at the next start.
    EXPECT_EQ(setting(setting_id::upnp_sip), std::to_string(m[0].external));
    EXPECT_EQ(setting(setting_id::upnp_rtp0), std::to_string(m[1].external));
    // Entry 3, because entry 2 is the RTCP port of the first pair; RTCP ports are not stored, as
    // they follow from the RTP port.
    EXPECT_EQ(setting(setting_id::upnp_rtp1), std::to_string(m[3].external));
    // The daemon must be told to store the port, or it would not outlast a restart.
    EXPECT_EQ(requests("SETTINGS STORE LPCP/1.1", "upnp_sip").size(), 1u);
    EXPECT_EQ(agent().nat_mode, 6);
    EXPECT_GE(reregisters(), 1);
    EXPECT_EQ(requests("TUNNEL UDP CLOSE LPCP/1.1", "UPNP").size(), 1u);
    EXPECT_EQ(log_lines_with("UPnP: SIP port mapped to 45.76.10.1:" + std::to_string(m[0].external)), 1);
    EXPECT_EQ(log_lines_with("UPnP: RTP/RTCP ports 1 port mapped to 45.76.10.1:" + std::to_string(m[3].external) +
                             "/" + std::to_string(m[4].external) + " (local 10002/10003)"),
              1);
    EXPECT_EQ(agent().upnp.state, 7);

    // Calls take turns on the two mapped pairs and announce their external
    // ports.
    int local[3];
    // The pairs alternate, starting with the second: 10002, 10000, then 10002 again.
    for (int& port : local) {
        agent().allocate_rtp(str("STACK"), str("c"), str("ACCEPT"), str("c"), str(), str(), str(), str());
        port = agent().next_rtp_port;
    }
    EXPECT_EQ(local[0], 10002);
    EXPECT_EQ(local[1], 10000);
    EXPECT_EQ(local[2], 10002);
    // The lookup goes by local port and gives the external one that callers outside have to use.
    EXPECT_EQ(agent().upnp_public_port(10000), m[1].external);
    EXPECT_EQ(agent().upnp_public_port(10002), m[3].external);

    // The next start of a phone with these settings asks for the same ports.
    const std::string sip = setting(setting_id::upnp_sip);
    const std::string rtp0 = setting(setting_id::upnp_rtp0);
    const std::string rtp1 = setting(setting_id::upnp_rtp1);
    // Called directly because this test has not used begin_case(), whose first call would keep the
    // current phone.
    TearDown();
    SetUp();
    set(setting_id::upnp_sip, sip.c_str());
    set(setting_id::upnp_rtp0, rtp0.c_str());
    set(setting_id::upnp_rtp1, rtp1.c_str());
    load();
    set_up_mappings();
    all = posts();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::to_string(all[2].external), sip);
    EXPECT_EQ(std::to_string(all[3].external), rtp0);
    // Index 5 is the RTP port of the second pair, behind its description, address, SIP and first
    // pair.
    EXPECT_EQ(std::to_string(all[5].external), rtp1);
}

TEST_F(UpnpClient, PortsFromTheSettingsAreTakenEvenAndOnlyWhenTheyCanBePorts) {
    struct port_case {
        const char* upnp_sip;
        const char* upnp_rtp0;
        int sip;   // -1: a random port
        int rtp0;  // -1: an even random port
    };
    // An odd RTP port is rounded down, 20001 to 20000 and 65535 to 65534, while the SIP port is
    // taken as it is. An RTP setting of 1 would round down to 0 and so counts as unusable, like
    // values out of range or with trailing letters; these get a random port instead.
    const port_case cases[] = {
        {"30001", "20001", 30001, 20000},
        {"65535", "65535", 65535, 65534},
        {"0", "1", -1, -1},
        {"70000", "-20000", -1, -1},
        {"5x", "123456", -1, -1},
    };
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.upnp_sip);
        begin_case();
        set(setting_id::upnp_sip, c.upnp_sip);
        set(setting_id::upnp_rtp0, c.upnp_rtp0);
        load();
        discover();
        respond(recorded("external_ip.http"));
        respond(recorded("add_accepted.http"));
        const std::vector<posted> all = posts();
        // Description, address, SIP mapping and the first RTP mapping; the last is still
        // unanswered.
        ASSERT_EQ(all.size(), 4u);
        if (c.sip > 0) EXPECT_EQ(all[2].external, c.sip);
        EXPECT_GE(all[2].external, 10000);
        EXPECT_LE(all[2].external, 65535);
        if (c.rtp0 > 0) EXPECT_EQ(all[3].external, c.rtp0);
        EXPECT_EQ(all[3].external % 2, 0);
        // A port from the settings may be below 10000; only the random ones are bound to that
        // range.
        EXPECT_GE(all[3].external, c.rtp0 > 0 ? 2 : 10000);
        EXPECT_LE(all[3].external, 65534);
        EXPECT_EQ(all[3].internal, 10000);
        respond(recorded("add_accepted.http"));
        // Even from the top of the range the RTCP port fits: 65534 + 1 = 65535.
        EXPECT_EQ(last_post().external, all[3].external + 1);
    }
}

TEST_F(UpnpClient, ARefusedSipMappingIsAskedAgainWithNewPortsAndGivenUpAfterTenRetries) {
    load();
    discover();
    respond(recorded("external_ip.http"));
    // Holds the port of the first try; each of the ten retries adds its own.
    std::set<int> ports{last_post().external};
    for (int i = 0; i < 10; i++) {
        respond(recorded("add_refused.http"));  // 500 with UPnP error 718
        const posted p = last_post();
        EXPECT_EQ(p.action, "AddPortMapping");
        EXPECT_EQ(p.internal, 5060);
        EXPECT_EQ(p.description.substr(0, 6), "s0ESIz");
        EXPECT_GE(p.external, 10000);
        ports.insert(p.external);
        EXPECT_EQ(agent().upnp.state, 5);
    }
    // Eleven tries were made; asking for 10 different ports leaves room for one random repeat.
    EXPECT_GE(ports.size(), 10u);  // new random ports, not the same one again
    // The description, the address request and eleven tries for SIP: 2 + 11 = 13.
    EXPECT_EQ(posts().size(), 13u);
    respond(recorded("add_refused.http"));
    EXPECT_EQ(posts().size(), 13u);  // no twelfth try
    EXPECT_EQ(agent().upnp.state, 0);
    EXPECT_EQ(log_lines_with("UPnP: Gateway refused the SIP mapping 11 times, giving up"), 1);
    // The trace page writes spaces as character references, so the text has to be searched for in
    // that form.
    EXPECT_NE(to_std(agent().upnp_trace_html()).find("Gateway&#32;refused&#32;the&#32;SIP&#32;mapping"),
              std::string::npos);
    EXPECT_EQ(log_lines_with("UPnP: No UPnP available"), 1);
    // With nat_detection "upnp" the phone goes on with its own address.
    EXPECT_EQ(agent().nat_mode, 4);
    // Nothing was published on the way, although the external address was already known.
    EXPECT_EQ(setting(setting_id::ip_adr2), "");
    EXPECT_GE(reregisters(), 1);
    EXPECT_EQ(requests("TUNNEL UDP CLOSE LPCP/1.1", "UPNP").size(), 1u);
}

TEST_F(UpnpClient, RefusedRtpAndRtcpPortsOfAPairAreAskedAgainWithNewEvenPorts) {
    load();
    discover();
    respond(recorded("external_ip.http"));
    respond(recorded("add_accepted.http"));
    const posted rtp = last_post();
    ASSERT_EQ(rtp.internal, 10000);

    // A refused RTP port: the same mapping with a new even port.
    respond(recorded("add_refused.http"));
    const posted again = last_post();
    EXPECT_EQ(again.internal, 10000);
    EXPECT_EQ(again.external % 2, 0);
    EXPECT_NE(again.external, rtp.external);
    EXPECT_EQ(again.description.substr(0, 6), "s1ESIz");

    // A refused RTCP port: the pair's RTP mapping goes, and the pair starts
    // again with a new even port.
    respond(recorded("add_accepted.http"));
    ASSERT_EQ(last_post().internal, 10001);
    respond(recorded("add_refused.http"));
    const posted removal = last_post();
    EXPECT_EQ(removal.action, "DeletePortMapping");
    // Names the port accepted on the second try, not the first one that was refused. Without the
    // removal the gateway would keep a mapping the phone does not use.
    EXPECT_EQ(removal.external, again.external);
    // State 8 waits for the answer to the removal; the pair is started again only after it.
    EXPECT_EQ(agent().upnp.state, 8);
    respond(recorded("delete_accepted.http"));
    const posted fresh = last_post();
    EXPECT_EQ(fresh.action, "AddPortMapping");
    EXPECT_EQ(fresh.internal, 10000);
    EXPECT_EQ(fresh.external % 2, 0);
    EXPECT_EQ(agent().upnp.state, 6);

    // Refusals of a pair count together: eight more make ten retries, the
    // next refusal gives up.
    for (int i = 0; i < 8; i++) respond(recorded("add_refused.http"));
    EXPECT_EQ(agent().upnp.state, 6);
    // The eleventh refusal. The accepted RTP mapping in between did not set the count back.
    respond(recorded("add_refused.http"));
    EXPECT_EQ(agent().upnp.state, 0);
    EXPECT_EQ(log_lines_with("UPnP: Gateway refused the RTP mapping 11 times, giving up"), 1);
}

TEST_F(UpnpClient, TheAddressCheckEveryFiveMinutesPublishesANewAddress) {
    load();
    set_up_mappings();
    const std::string sip_port = setting(setting_id::sip_port2);
    const size_t before = posts().size();
    // One millisecond short of five minutes, then the last one: this pins the interval exactly.
    advance(299999);
    EXPECT_EQ(posts().size(), before);
    advance(1);
    EXPECT_EQ(last_post().action, "GetExternalIPAddress");
    // State 9 marks a check of the address, apart from state 4, which asks for it during the
    // set-up and goes on to the mappings.
    EXPECT_EQ(agent().upnp.state, 9);

    // The same address: nothing is published again.
    log_buffer_clear();
    respond(recorded("external_ip.http"));
    // After a check the client rests in state 10, after a set-up in state 7.
    EXPECT_EQ(agent().upnp.state, 10);
    EXPECT_EQ(reregisters(), 0);
    // An answer in the idle state is only logged.
    respond(recorded("external_ip.http"), "UPNP" + std::to_string(agent().upnp.connection_number) + " 1");
    EXPECT_EQ(log_lines_with("UPnP is state idle"), 1);

    advance(300000);
    ASSERT_EQ(agent().upnp.state, 9);
    respond(external_ip_answer("45.76.10.77"));
    EXPECT_EQ(log_lines_with("Changing IP address from 45.76.10.1 to 45.76.10.77"), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "45.76.10.77");
    // Only the address has changed; the mappings and their external ports are kept.
    EXPECT_EQ(setting(setting_id::sip_port2), sip_port);
    EXPECT_GE(reregisters(), 1);
    EXPECT_EQ(agent().upnp.state, 10);

    // An address that is no usable IPv4 address is never published.
    advance(300000);
    // The earlier change of address must not be counted in the last expectation of this test.
    log_buffer_clear();
    respond(external_ip_answer("0.0.0.0"));
    EXPECT_EQ(log_lines_with("UPnP: Could not find IP address"), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "");  // given up: the phone's own address
    EXPECT_EQ(log_lines_with("Changing IP address"), 0);
}

TEST_F(UpnpClient, TheHourlyRenewalRunsTheMappingsAgainWithTheStoredPorts) {
    load();
    set_up_mappings();
    const std::vector<posted> first = posts();
    // The checks of the hour; the first answer comes 5 s late, which moves
    // the following checks past the renewal.
    advance(300000);
    advance(5000);
    respond(recorded("external_ip.http"));
    for (int i = 0; i < 10; i++) {
        advance(300000);
        ASSERT_EQ(last_post().action, "GetExternalIPAddress");
        respond(recorded("external_ip.http"));
    }
    // Now at 3599.999 s: the next check is due at 3605 s, so the renewal at 3600 s comes first and
    // is seen on its own.
    advance(294999);
    EXPECT_EQ(last_post().action, "GetExternalIPAddress");
    advance(1);
    const posted renewal = last_post();
    ASSERT_EQ(renewal.action, "AddPortMapping");
    // The renewal starts with the SIP mapping straight away, without a new search or address
    // request, and asks for the port it already has.
    EXPECT_EQ(renewal.external, first[2].external);
    EXPECT_EQ(agent().upnp.state, 5);
    log_buffer_clear();
    for (int i = 0; i < 5; i++) respond(recorded("add_accepted.http"));
    const std::vector<posted> all = posts();
    // The last five posts are the renewal; its entry 0, the SIP port, was compared above, so the
    // loop covers the RTP and RTCP ports against entries 3 to 6 of the first set-up.
    for (int i = 1; i <= 4; i++) EXPECT_EQ(all[all.size() - 5 + i].external, first[2 + i].external);
    EXPECT_EQ(log_lines_with("UPnP Setup done."), 1);
    EXPECT_EQ(agent().upnp.state, 7);
}

TEST_F(UpnpClient, OnlyTheNewestTunnelIsListenedTo) {
    load();
    discover();
    respond(recorded("external_ip.http"));
    const std::string sip_tunnel = last_post_tunnel();  // the SIP mapping
    // A check posted meanwhile takes over.
    agent().upnp_check_address();
    const std::string check_tunnel = last_post_tunnel();
    ASSERT_NE(check_tunnel, sip_tunnel);
    // Received packets are entered in the trace, so an unchanged size shows that the old tunnel's
    // data was dropped before it was looked at.
    const size_t trace = static_cast<size_t>(agent().upnp_trace.size());
    respond(recorded("add_accepted.http"), sip_tunnel);
    closed(sip_tunnel);
    EXPECT_EQ(static_cast<size_t>(agent().upnp_trace.size()), trace);
    // Had the accepted mapping been taken as the answer, the client would have left the check.
    EXPECT_EQ(agent().upnp.state, 9);
    EXPECT_TRUE(requests("TUNNEL TCP CLOSE LPCP/1.1", sip_tunnel).empty());
    respond(recorded("external_ip.http"), check_tunnel);
    EXPECT_EQ(agent().upnp.state, 10);
}

TEST_F(UpnpClient, AnswersInPiecesAndAnswersEndedByTheClose) {
    load();
    advance(500);
    deliver_ssdp(recorded("ssdp_answer.txt"));
    const std::string description = recorded("description.http");
    // Rounded down; the remainder goes into the last piece, so the three pieces make up the whole
    // answer for any length.
    const size_t third = description.size() / 3;
    respond(description.substr(0, third));
    respond(description.substr(third, third));
    EXPECT_EQ(agent().upnp.state, 3);
    respond(description.substr(2 * third));
    EXPECT_EQ(agent().upnp.state, 4);
    // The fetch and one address request: the pieces before the last triggered nothing.
    EXPECT_EQ(posts().size(), 2u);

    // Without Content-Length the answer ends with the tunnel.
    std::string answer = recorded("external_ip.http");
    const size_t at = answer.find("Content-Length: ");
    // The 2 removes the line end with the header, since a blank line left behind would end the
    // headers early.
    answer.erase(at, answer.find("\r\n", at) + 2 - at);
    // Kept because the close makes the client post the next request, after which the newest tunnel
    // is another one.
    const std::string tunnel = last_post_tunnel();
    respond(answer);
    // Without a length the client cannot know that the answer is complete, so it has to wait.
    EXPECT_EQ(agent().upnp.state, 4);
    closed(tunnel);
    EXPECT_EQ(agent().upnp.state, 5);
    EXPECT_EQ(requests("TUNNEL TCP CLOSE LPCP/1.1", tunnel).size(), 1u);
}

TEST_F(UpnpClient, AnExchangeThatEndsOrStallsWithoutAnAnswerMakesUpnpUnavailable) {
    struct drop_case {
        const char* subcommand;
        const char* log;
    };
    // In the first case the connection was there and ended; in the second it never came about.
    // Both have to end in the phone's own address, mode 4.
    const drop_case cases[] = {
        {"CLOSE", "UPnP: The connection to the gateway ended without an answer"},
        {"CONN_REFUSED", "UPnP: No connection to the gateway"},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.subcommand);
        begin_case();
        load();
        discover();
        const std::string tunnel = last_post_tunnel();
        feed(std::string("TUNNEL TCP ") + c.subcommand + " LPCP/1.1\r\nName: " + tunnel +
             "\r\nRemote: 192.168.77.1:5000\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        take();
        EXPECT_EQ(log_lines_with(c.log), 1);
        EXPECT_EQ(agent().upnp.state, 0);
        EXPECT_EQ(agent().nat_mode, 4);
    }
    // A gateway that takes the request and stays silent is given up after
    // 30 s; what it sent by then counts as its answer.
    begin_case();
    load();
    discover();
    advance(29999);
    EXPECT_EQ(agent().upnp.state, 4);
    advance(1);
    EXPECT_EQ(log_lines_with("UPnP: No complete answer from the gateway in 30 s"), 1);
    EXPECT_EQ(agent().upnp.state, 0);
    // UPNP2 carries the address request. The client closes it itself, as the gateway has not.
    EXPECT_EQ(requests("TUNNEL TCP CLOSE LPCP/1.1", "UPNP2 1").size(), 1u);
    begin_case();
    load();
    discover();
    std::string no_length = recorded("external_ip.http");
    const size_t at = no_length.find("Content-Length: ");
    no_length.erase(at, no_length.find("\r\n", at) + 2 - at);
    respond(no_length);
    advance(30000);
    // The same silence of 30 s, but with an answer received: here it takes the place of the
    // missing close and the set-up goes on.
    EXPECT_EQ(agent().upnp.state, 5);
    EXPECT_EQ(last_post().action, "AddPortMapping");

    // The close that follows a complete answer is no failure.
    begin_case();
    load();
    set_up_mappings();
    closed(last_post_tunnel());
    // Nor is the time after it, when no request is out.
    advance(60000);
    EXPECT_EQ(agent().upnp.state, 7);
    EXPECT_EQ(agent().nat_mode, 6);
}

TEST_F(UpnpClient, WhenNoGatewayAnswersThePhoneFallsBack) {
    struct fallback_case {
        const char* detection;
        int nat_mode;
    };
    // With "upnp" there is no other method to try, so the phone uses its own address; "auto" goes
    // on to STUN.
    const fallback_case cases[] = {{"upnp", 4}, {"auto", 1}};
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.detection);
        begin_case();
        load(c.detection);
        set(setting_id::ip_adr2, "198.51.100.9");
        advance(5499);
        // Five passes of three packets. The first goes out at 500 ms and the sixth at 5500 ms, one
        // millisecond from here, which fits one pass a second.
        EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 15u);
        EXPECT_EQ(agent().upnp.state, 2);
        log_buffer_clear();
        advance(1);
        EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 18u);  // six passes
        // The sixth pass and the giving up fall on the same millisecond; no time is left for
        // answers to the last packets.
        EXPECT_EQ(log_lines_with("UPnP: No answer, giving up."), 1);
        EXPECT_EQ(agent().upnp.state, 0);
        EXPECT_EQ(agent().nat_mode, c.nat_mode);
        EXPECT_EQ(requests("TUNNEL UDP CLOSE LPCP/1.1", "UPNP").size(), 1u);
        if (c.nat_mode == 4) {
            EXPECT_EQ(setting(setting_id::ip_adr2), "");
            EXPECT_GE(reregisters(), 1);
        } else {
            EXPECT_EQ(log_lines_with("Starting STUN determination"), 1);
            EXPECT_TRUE(agent().stun_timer.armed());
        }
        // A late answer is ignored.
        deliver_ssdp(recorded("ssdp_answer.txt"));
        // Zero means that no TCP tunnel was ever opened.
        EXPECT_EQ(agent().upnp.connection_number, 0);
        EXPECT_TRUE(posts().empty());
    }
}

TEST_F(UpnpClient, AGatewayThatCannotBeUsedMakesUpnpUnavailable) {
    struct failure_case {
        const char* what;
        std::string answer;  // to the description request
        const char* log;
    };
    // Well-formed XML for a gateway device that lists no service, so parsing succeeds and only the
    // search for the control URL fails.
    const std::string no_wan = http_answer(
        "200 OK", "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:"
                  "InternetGatewayDevice:1</deviceType></device></root>");
    const failure_case cases[] = {
        {"no XML", http_answer("200 OK", "not xml at all"), "UPnP: Received illegal answer"},
        {"no control URL", no_wan, "UPnP failed, could not find Control URL"},
        {"too long", "HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + std::string(70000, 'x'),
         "UPnP: HTTP answer longer than"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        begin_case();
        load();
        advance(500);
        deliver_ssdp(recorded("ssdp_answer.txt"));
        respond(c.answer);
        EXPECT_EQ(log_lines_with(c.log), 1);
        EXPECT_EQ(agent().upnp.state, 0);
        EXPECT_EQ(log_lines_with("UPnP: No UPnP available"), 1);
        EXPECT_EQ(posts().size(), 1u);  // nothing posted after the description request
    }
}

TEST_F(UpnpClient, TheTraceKeepsTheLast51PacketsEscaped) {
    load();
    advance(500);
    const std::string html = to_std(agent().upnp_trace_html());
    // Entries run from oldest to newest. Carriage returns are left out and spaces become character
    // references, so the text differs from the packet as sent.
    EXPECT_EQ(html.rfind("<p>Sent UDP</p>\n<pre>M-SEARCH&#32;*&#32;HTTP/1.1\nHOST:&#32;239.255.255.250:1900\n", 0),
              0u);
    EXPECT_NE(html.find("</pre><hr>\n<p>Sent UDP</p>"), std::string::npos);
    // The length is given because a plain literal would end at the zero byte; the escape, two
    // letters and two line ends make 8 bytes with the last letter.
    deliver_ssdp(std::string("a\0b\r\n\r\nc", 8));
    EXPECT_NE(to_std(agent().upnp_trace_html()).find("<p>Received UDP</p>\n<pre>a&#0;b\n\nc</pre>"),
              std::string::npos);
    for (int i = 0; i < 60; i++) deliver_ssdp("x" + std::to_string(i));
    EXPECT_EQ(agent().upnp_trace.size(), 51);
    const std::string all = to_std(agent().upnp_trace_html());
    // 60 packets, x0 to x59, are more than the trace holds: the search packets and x0 to x8 have
    // been pushed out, 60 - 51 = 9, so x9 is now the oldest.
    EXPECT_EQ(all.rfind("<p>Received UDP</p>\n<pre>x9</pre>", 0), 0u);
}

TEST_F(UpnpClient, TheClockEntryOfTheSystemTestsMovesTheSchedulesOnlyWithTestHooks) {
    load();
    set_up_mappings();
    const size_t before = posts().size();
    const auto skip = [this](const std::string& value) {
        feed("TEST CLOCK LPCP/1.1\r\nSkip: " + value + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        // Moves the clock by nothing, just to run the timers that the skip has made due.
        advance(0);
    };
    unsetenv("VANT710_TEST_HOOKS");
    // A usable value, so it is the missing variable alone that gets it refused.
    skip("300000");
    EXPECT_EQ(log_lines_with("TEST CLOCK refused: test hooks are off"), 1);
    EXPECT_EQ(posts().size(), before);
    // The phone is already running, so the variable has to be read when the message arrives and
    // not once at the start.
    setenv("VANT710_TEST_HOOKS", "1", 1);
    skip("-5");
    skip("12x");
    EXPECT_EQ(log_lines_with("TEST CLOCK: unusable Skip header"), 2);
    EXPECT_EQ(posts().size(), before);
    skip("300000");
    // Taken back before the last check, because the environment belongs to the process and would
    // carry over into the tests after this one.
    unsetenv("VANT710_TEST_HOOKS");
    // The skip of 300000 ms reaches the five-minute address check, though the test's own clock has
    // not moved.
    EXPECT_EQ(last_post().action, "GetExternalIPAddress");
}

}  // namespace
