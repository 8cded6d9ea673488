// The UPnP client's search for a gateway and its description: what the
// phone sends to find it, which answers it takes, and the hosts it agrees to
// talk to afterwards.
#include <set>
#include <string>
#include <vector>

#include "upnp_client_fixture.h"

using namespace upnp_test;

namespace {

TEST_F(UpnpClient, SearchDescriptionAndExternalAddressReachTheGatewayAsItExpects) {
    load();
    EXPECT_EQ(agent().upnp.state, 2);
    advance(499);
    EXPECT_TRUE(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").empty());
    advance(1);
    const std::vector<lpcp_message> search = requests("TUNNEL UDP PDU LPCP/1.1", "UPNP");
    ASSERT_EQ(search.size(), 3u);
    const char* targets[] = {"InternetGatewayDevice:1\r\nMAN", "WANIPConnection:1\r\nMAN", "WANPPPConnection:1\r\nMAN"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(search[i].header("Remote"), "239.255.255.250:1900");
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
    EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 3u);
    // A second gateway answering later changes nothing.
    deliver_ssdp(recorded("ssdp_answer.txt"));
    EXPECT_EQ(requests("TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);

    // The description's control URL is relative: posted to the location's
    // host; the tunnel of the description is closed once it is complete.
    respond(recorded("description.http"));
    EXPECT_EQ(requests("TUNNEL TCP CLOSE LPCP/1.1", "UPNP1 1").size(), 1u);
    const posted p = last_post();
    EXPECT_EQ(p.tunnel, "UPNP2 1");
    EXPECT_EQ(p.action, "GetExternalIPAddress");
    EXPECT_EQ(p.text.rfind("POST /ctl/IPConn HTTP/1.1\r\nHOST: 192.168.77.1:5000\r\n", 0), 0u);
    EXPECT_EQ(requests("TUNNEL TCP RSETUP LPCP/1.1").back().header("Remote"), "192.168.77.1:5000");
    EXPECT_EQ(agent().upnp.state, 4);

    respond(recorded("external_ip.http"));
    EXPECT_EQ(log_lines_with("UPnP: Found mapped address 45.76.10.1"), 1);
    EXPECT_EQ(to_std(agent().upnp.external_address), "45.76.10.1");
    EXPECT_EQ(last_post().action, "AddPortMapping");
    EXPECT_EQ(agent().upnp.state, 5);
}

TEST_F(UpnpClient, TheDescriptionChoosesWhereAndAsWhatTheRequestsArePosted) {
    // The recorded description with its WANIPConnection service replaced
    // by a PPP one before it, and with a URLBase naming another port.
    const std::string description = edited_description([](std::string& xml) {
        const std::string ppp =
            "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:WANPPPConn1</serviceId><controlURL>//ctl/PPPConn</controlURL>"
            "<eventSubURL>/evt/PPPConn</eventSubURL><SCPDURL>/WANPPPCn.xml</SCPDURL></service>";
        const size_t ip_service = xml.rfind("<service>", xml.find("WANIPConnection"));
        ASSERT_NE(ip_service, std::string::npos);
        xml.insert(ip_service, ppp);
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
    EXPECT_NE(last_post().text.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">"),
              std::string::npos);
}

// The search reaches every host of the LAN; only the phone's gateway may
// map its ports. An answer from another host is passed over whatever it
// says, the gateway's own still counts, and without a gateway none does.
TEST_F(UpnpClient, OnlyTheGatewaysAnswerCounts) {
    struct answer_case {
        const char* gateway;   // the setting: configured, or the router DHCP gave
        const char* source;    // as the daemon reports it
        const char* location;  // what the answer says
        const char* log;
    };
    const char* const other_host = "UPnP: Ignoring the answer of 192.168.77.81: not the gateway 192.168.77.1";
    const char* const no_gateway = "UPnP: Ignoring the answer of 192.168.77.1: the phone has no gateway";
    const answer_case cases[] = {
        {"192.168.77.1", "192.168.77.81:1900", "http://192.168.77.81:5000/rootDesc.xml", other_host},
        // The text claims the gateway; the source does not.
        {"192.168.77.1", "192.168.77.81:1900", "http://192.168.77.1:5000/rootDesc.xml", other_host},
        {" 192.168.77.1 ", "192.168.77.81:1900", "http://192.168.77.81:5000/rootDesc.xml", other_host},
        // An address that begins as the gateway's is another.
        {"192.168.77.1", "192.168.77.10:1900", "http://192.168.77.10:5000/rootDesc.xml",
         "UPnP: Ignoring the answer of 192.168.77.10: not the gateway 192.168.77.1"},
        {"", "192.168.77.1:1900", "http://192.168.77.1:5000/rootDesc.xml", no_gateway},
        {"0.0.0.0", "192.168.77.1:1900", "http://192.168.77.1:5000/rootDesc.xml", no_gateway},
    };
    const std::string answer = recorded("ssdp_answer.txt");
    const size_t at = answer.find("http://192.168.77.1:5000/rootDesc.xml");
    ASSERT_NE(at, std::string::npos);
    for (const answer_case& c : cases) {
        SCOPED_TRACE(std::string(c.gateway) + " " + c.source + " " + c.location);
        begin_case();
        set(setting_id::gateway, c.gateway);
        load();
        advance(500);
        std::string other = answer;
        other.replace(at, 37, c.location);
        deliver_ssdp(other, c.source);
        EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
        EXPECT_EQ(log_lines_with(c.log), 1);
        EXPECT_TRUE(agent().upnp.location.is_empty());
        EXPECT_EQ(agent().upnp.state, 2);
        if (c.log == other_host) {
            // The gateway's answer, coming later, is taken.
            deliver_ssdp(answer);
            EXPECT_EQ(connected_hosts(requests("TUNNEL TCP RSETUP LPCP/1.1")), std::set<std::string>{"192.168.77.1"});
            EXPECT_EQ(agent().upnp.state, 3);
            continue;
        }
        // Nothing else counts: the search ends, and nothing is published.
        advance(10000);
        EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
        EXPECT_EQ(log_lines_with("UPnP: No answer, giving up."), 1);
        EXPECT_EQ(agent().upnp.state, 0);
        EXPECT_EQ(agent().nat_mode, 4);
        EXPECT_EQ(setting(setting_id::ip_adr2), "");
    }
}

// A host other than the gateway that answers like one, with its description
// and its SOAP answers ready: the phone asks it nothing and keeps its own
// address in what it registers.
TEST_F(UpnpClient, AnotherHostAnsweringAsAGatewayIsNeverAsked) {
    // What it would answer to each request, should the phone ask it any.
    const std::vector<std::string> replies = {recorded("description.http"), external_ip_answer("203.0.113.99"),
                                              recorded("add_accepted.http"), recorded("add_accepted.http"),
                                              recorded("add_accepted.http"), recorded("add_accepted.http"),
                                              recorded("add_accepted.http")};
    std::string answer = recorded("ssdp_answer.txt");
    const size_t at = answer.find("http://192.168.77.1:5000/rootDesc.xml");
    ASSERT_NE(at, std::string::npos);
    answer.replace(at, 37, "http://192.168.77.81:5000/rootDesc.xml");
    load();
    advance(500);
    size_t answered = 0;
    for (int pass = 0; pass < 7; pass++) {
        deliver_ssdp(answer, "192.168.77.81:1900");
        while (answered < posts().size() && answered < replies.size()) respond(replies[answered++]);
        advance(1000);
    }
    EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(log_lines_with("UPnP: Ignoring the answer of 192.168.77.81: not the gateway 192.168.77.1"), 6);
    EXPECT_EQ(log_lines_with("UPnP: No answer, giving up."), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "");
    EXPECT_NE(agent().nat_mode, 6);
    EXPECT_GE(reregisters(), 1);
}

TEST_F(UpnpClient, AnAnswerThatNamesAnotherHostSendsNothingThere) {
    // The gateway's SSDP answers whose location is not the gateway are
    // passed over, and the search goes on until one is.
    const char* const foreign[] = {
        "http://10.9.9.9:5000/rootDesc.xml",
        "http://router.lan:5000/rootDesc.xml",
        "http://192.168.077.001:5000/rootDesc.xml",
    };
    begin_case();
    load();
    advance(500);
    std::string answer = recorded("ssdp_answer.txt");
    const size_t at = answer.find("http://192.168.77.1:5000/rootDesc.xml");
    ASSERT_NE(at, std::string::npos);
    for (const char* location : foreign) {
        SCOPED_TRACE(location);
        std::string forged = answer;
        forged.replace(at, 37, location);
        deliver_ssdp(forged);
        EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
        EXPECT_EQ(log_lines_with(std::string("UPnP: Ignoring the answer of 192.168.77.1: its location ") + location +
                                 " names another host"),
                  1);
        EXPECT_EQ(agent().upnp.state, 2);
    }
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
        begin_case();
        load();
        advance(500);
        deliver_ssdp(answer);
        const std::string url = c.url;
        respond(edited_description([&url](std::string& xml) {
            const size_t control = xml.find("<controlURL>/ctl/IPConn</controlURL>");
            ASSERT_NE(control, std::string::npos);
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
    const unsolicited_case cases[] = {{"none", ""}, {"stunclient", ""}, {"upnp", "stunclient"}};
    for (const unsolicited_case& c : cases) {
        SCOPED_TRACE(std::string(c.detection) + " " + c.switched_to);
        begin_case();
        load(c.detection);
        advance(500);
        if (*c.switched_to) set(setting_id::nat_detection, c.switched_to);
        deliver_ssdp(recorded("ssdp_answer.txt"));
        EXPECT_TRUE(requests("TUNNEL TCP RSETUP LPCP/1.1").empty());
        EXPECT_EQ(log_lines_with("UPnP: Ignoring an SSDP answer outside a search"), 1);
        EXPECT_TRUE(agent().upnp.location.is_empty());
        EXPECT_NE(agent().upnp.state, 3);
        EXPECT_NE(agent().nat_mode, 6);
    }
}

TEST_F(UpnpClient, WhenNoGatewayAnswersThePhoneFallsBack) {
    struct fallback_case {
        const char* detection;
        int nat_mode;
    };
    const fallback_case cases[] = {{"upnp", 4}, {"auto", 1}};
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.detection);
        begin_case();
        load(c.detection);
        set(setting_id::ip_adr2, "198.51.100.9");
        advance(5499);
        EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 15u);
        advance(1);
        EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 18u);  // six passes
        // The last pass has its second to be answered, as every pass has.
        advance(999);
        EXPECT_EQ(agent().upnp.state, 2);
        EXPECT_EQ(log_lines_with("UPnP: No answer, giving up."), 0);
        log_buffer_clear();
        advance(1);
        EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 18u);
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
        EXPECT_EQ(agent().upnp.connection_number, 0);
        EXPECT_TRUE(posts().empty());
    }
}

TEST_F(UpnpClient, TheGatewayMayAnswerTheLastPass) {
    load();
    advance(5500);
    EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 18u);
    advance(999);
    deliver_ssdp(recorded("ssdp_answer.txt"));
    const std::vector<lpcp_message> setup = requests("TUNNEL TCP RSETUP LPCP/1.1");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].header("Remote"), "192.168.77.1:5000");
    EXPECT_EQ(agent().upnp.state, 3);
    advance(10000);
    EXPECT_EQ(log_lines_with("UPnP: No answer, giving up."), 0);
    EXPECT_EQ(requests("TUNNEL UDP PDU LPCP/1.1", "UPNP").size(), 18u);
}

TEST_F(UpnpClient, AGatewayThatCannotBeUsedMakesUpnpUnavailable) {
    struct failure_case {
        const char* what;
        std::string answer;  // to the description request
        const char* log;
    };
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
    EXPECT_EQ(html.rfind("<p>Sent UDP</p>\n<pre>M-SEARCH&#32;*&#32;HTTP/1.1\nHOST:&#32;239.255.255.250:1900\n", 0),
              0u);
    EXPECT_NE(html.find("</pre><hr>\n<p>Sent UDP</p>"), std::string::npos);
    deliver_ssdp(std::string("a\0b\r\n\r\nc", 8));
    EXPECT_NE(to_std(agent().upnp_trace_html()).find("<p>Received UDP</p>\n<pre>a&#0;b\n\nc</pre>"),
              std::string::npos);
    for (int i = 0; i < 60; i++) deliver_ssdp("x" + std::to_string(i));
    EXPECT_EQ(agent().upnp_trace.size(), 51);
    const std::string all = to_std(agent().upnp_trace_html());
    EXPECT_EQ(all.rfind("<p>Received UDP</p>\n<pre>x9</pre>", 0), 0u);
}

}  // namespace
