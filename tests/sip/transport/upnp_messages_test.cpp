// UPnP gateway messages: SSDP search and answers, URL splitting, the walk
// through device descriptions to the control URL, the SOAP requests as they
// go out and the answers and faults as they come back, and the bounded
// reading of HTTP answers from a TCP tunnel.
#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/xml_element.h"
#include "gtest/gtest.h"
#include "sip/transport/upnp_messages.h"

namespace {

// Copies by length, so NUL bytes inside the text survive, and puts "" in place of a null data
// pointer, which the std::string constructor must not be given.
std::string to_std(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }
// Hands over the length explicitly, so the datagrams, descriptions and HTTP pieces built as
// std::string are not measured by a terminator. The size is narrowed to int, which is ample for
// the texts used here.
str from_std(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// Looks for part as a substring of a single line, walking the shared log buffer from index 0. An
// empty line counts as the end of the buffer, so nothing behind one would be found, and a text
// spread over two lines never matches.
bool log_has(const std::string& part) {
    for (int i = 0;; i++) {
        const str line = log_buffer_line(i);
        if (line.is_empty()) return false;
        if (to_std(line).find(part) != std::string::npos) return true;
    }
}

// The log buffer and the log level are global, so each test starts with an emptied buffer and the
// level raised to 9, and leaves the level at 0 for whatever runs next. Tests that use log_has rely
// on this, since it cannot tell which call wrote a line.
class Upnp : public ::testing::Test {
protected:
    void SetUp() override {
        log_buffer_clear();
        set_log_level(9);
    }
    void TearDown() override { set_log_level(0); }
};

// ---- SSDP ------------------------------------------------------------------

TEST_F(Upnp, SearchRequestsNameEachTargetWithItsWaitTime) {
    // The argument is an index that picks the search target: 0 the gateway device, 1 the IP
    // connection service, 2 the PPP one. Index 0 is compared as a whole, which fixes the header
    // order, the CRLF line ends and the closing blank line; for 1 and 2 only the lines that differ
    // are checked, the target and the shorter wait of 2.
    EXPECT_EQ(to_std(upnp_search_request(0)),
              "M-SEARCH * HTTP/1.1\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "MX: 3\r\n"
              "\r\n");
    EXPECT_NE(to_std(upnp_search_request(1)).find("ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"),
              std::string::npos);
    EXPECT_NE(to_std(upnp_search_request(1)).find("MX: 2\r\n"), std::string::npos);
    EXPECT_NE(to_std(upnp_search_request(2)).find("ST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n"),
              std::string::npos);
    EXPECT_NE(to_std(upnp_search_request(2)).find("MX: 2\r\n"), std::string::npos);
    // An index on either side of 0 to 2 gives an empty request, so a loop over the targets can use
    // emptiness as its end.
    EXPECT_TRUE(upnp_search_request(3).is_empty());
    EXPECT_TRUE(upnp_search_request(-1).is_empty());
}

// One datagram with the verdict expected for it. For every verdict other than usable the table
// expects an empty host_port and path, so a refused answer leaves nothing that could be connected
// to.
struct ssdp_case {
    const char* name;
    std::string datagram;
    upnp_ssdp_verdict verdict;
    const char* host_port;
    const char* path;
};

// The target is judged before the location: an empty datagram has neither and counts as
// other_target, while the looped-back search has a target but no location and counts as
// no_location. Only when both are present is the URL itself checked.
TEST_F(Upnp, SsdpAnswersAreTakenOnlyWithATargetAndAUsableLocation) {
    // Common first lines without the closing blank line; a case that uses them adds its own target
    // and location headers and then the empty line that ends the message.
    const std::string head = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n";
    const std::string igd = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
    const std::vector<ssdp_case> cases = {
        {"gateway answer", head + igd + "SERVER: Linux/2.6 UPnP/1.0 router/1.0\r\n"
                                        "LOCATION: http://192.168.1.1:5431/dyndev/uuid\r\n"
                                        "USN: uuid:0011-2233::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
         upnp_ssdp_verdict::usable, "192.168.1.1:5431", "/dyndev/uuid"},
        {"service target in capitals, lower-case header names",
         "HTTP/1.1 200 OK\r\nst: URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1\r\n"
         "location:http://10.0.0.138/rootDesc.xml\r\n\r\n",
         upnp_ssdp_verdict::usable, "10.0.0.138:80", "/rootDesc.xml"},
        {"announcement with NT and LF line ends",
         "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nNT: urn:schemas-upnp-org:service:WANPPPConnection:1\n"
         "NTS: ssdp:alive\nLocation:   http://192.168.0.1:49152/gatedesc.xml  \n\n",
         upnp_ssdp_verdict::usable, "192.168.0.1:49152", "/gatedesc.xml"},
        {"root device target", head + "ST: upnp:rootdevice\r\nLOCATION: http://192.168.1.1/d.xml\r\n\r\n",
         upnp_ssdp_verdict::other_target, "", ""},
        {"media server", head + "ST: urn:schemas-upnp-org:device:MediaServer:1\r\nLOCATION: http://h/d\r\n\r\n",
         upnp_ssdp_verdict::other_target, "", ""},
        {"target only as a prefix",
         head + "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:12\r\nLOCATION: http://h/d\r\n\r\n",
         upnp_ssdp_verdict::other_target, "", ""},
        {"no target header", head + "LOCATION: http://192.168.1.1/d.xml\r\n\r\n", upnp_ssdp_verdict::other_target,
         "", ""},
        {"empty datagram", "", upnp_ssdp_verdict::other_target, "", ""},
        {"our own search looped back", to_std(upnp_search_request(1)), upnp_ssdp_verdict::no_location, "", ""},
        {"empty location", head + igd + "LOCATION:   \r\n\r\n", upnp_ssdp_verdict::no_location, "", ""},
        {"https location", head + igd + "LOCATION: https://192.168.1.1/d.xml\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
        {"location without path", head + igd + "LOCATION: http://192.168.1.1:5000\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
        {"location without host", head + igd + "LOCATION: http:///d.xml\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
        {"port out of range", head + igd + "LOCATION: http://192.168.1.1:65536/d.xml\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
        {"port zero", head + igd + "LOCATION: http://192.168.1.1:0/d.xml\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
        {"blank in the path", head + igd + "LOCATION: http://192.168.1.1/d xml\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
        {"odd host", head + igd + "LOCATION: http://user@192.168.1.1/d.xml\r\n\r\n",
         upnp_ssdp_verdict::strange_location, "", ""},
    };
    for (const ssdp_case& c : cases) {
        SCOPED_TRACE(c.name);
        const upnp_ssdp_answer answer = upnp_read_ssdp_answer(from_std(c.datagram));
        // Compared as integers so that a mismatch prints two plain numbers in the failure message.
        EXPECT_EQ(static_cast<int>(answer.verdict), static_cast<int>(c.verdict));
        EXPECT_EQ(to_std(answer.host_port), c.host_port);
        EXPECT_EQ(to_std(answer.path), c.path);
    }
    // Relies on the loop not clearing the log: the line was written when the https case was read,
    // and the refused URL has to appear in it in full.
    EXPECT_TRUE(log_has("Received strange location URL https://192.168.1.1/d.xml"));
}

// ---- URLs ------------------------------------------------------------------

TEST_F(Upnp, UrlsSplitIntoCheckedHostPortAndPath) {
    struct split_case {
        const char* url;
        const char* host_port;
        const char* path;
    };
    // The port comes out normalised: absent becomes 80 and 080 becomes 80, so equal addresses
    // compare equal as text. 65535 is the last port taken, 65536 is refused, and 99999999999,
    // which does not fit in 32 bits, must be refused as well and not wrap into some other number.
    // The scheme is matched in any letter case while the host keeps its spelling. A line break in
    // the path refuses the whole URL, since the path is later written into a request line.
    const split_case cases[] = {
        {"http://192.168.1.1:5431/dyndev/uuid", "192.168.1.1:5431", "/dyndev/uuid"},
        {"http://192.168.1.1/desc.xml", "192.168.1.1:80", "/desc.xml"},
        {"HTTP://Router.local:8080/a/b?c=d", "Router.local:8080", "/a/b?c=d"},
        {"http://192.168.1.1:49000/", "192.168.1.1:49000", "/"},
        {"http://192.168.1.1", "192.168.1.1:80", ""},
        {"http://192.168.1.1:65535/x", "192.168.1.1:65535", "/x"},
        {"http://192.168.1.1:080/x", "192.168.1.1:80", "/x"},
        {"http://192.168.1.1:65536/x", "", ""},
        {"http://192.168.1.1:99999999999/x", "", ""},
        {"http://192.168.1.1:/x", "", ""},
        {"http://192.168.1.1:-1/x", "", ""},
        {"http://192.168.1.1:1:2/x", "", ""},
        {"http://[fe80::1]:80/x", "", ""},
        {"http:///x", "", ""},
        {"http://", "", ""},
        {"ftp://192.168.1.1/x", "", ""},
        {"/upnp/control/WANIPConn1", "", ""},
        {"", "", ""},
        {"http://192.168.1.1/x\r\nHost: evil", "", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.url);
        // Both outputs start with a leftover value, so a refusal has to clear them. If
        // upnp_split_url returned early without touching them, "stale" would show up here, and a
        // caller reusing its variables would keep the previous host.
        str host_port("stale");
        str path("stale");
        upnp_split_url(c.url, host_port, path);
        EXPECT_EQ(to_std(host_port), c.host_port);
        EXPECT_EQ(to_std(path), c.path);
    }
}

// The host and port arrive joined, as upnp_split_url delivers them, and the default port is
// dropped again for the Host header. The SOAP requests further down differ in this: they keep :80
// in theirs.
TEST_F(Upnp, DescriptionRequestNamesThePortOnlyWhenItIsNot80) {
    EXPECT_EQ(to_std(upnp_description_request("192.168.1.1:80", "/desc.xml")),
              "GET /desc.xml HTTP/1.1\r\n"
              "Host: 192.168.1.1\r\n"
              "Accept: */*\r\n"
              "Accept-Language: en-us\r\n"
              "Connection: Keep-Alive\r\n"
              "Keep-Alive: 15\r\n"
              "User-Agent: Mozilla/4.0 (compatible; drux)\r\n"
              "\r\n");
    const std::string other = to_std(upnp_description_request("192.168.1.1:5431", "/dyndev/uuid"));
    // Searching backwards from position 0 can match only at the very start, so comparing the
    // result with 0 is a prefix test. The same idiom is used for the other requests.
    EXPECT_EQ(other.rfind("GET /dyndev/uuid HTTP/1.1\r\nHost: 192.168.1.1:5431\r\n", 0), 0u);
}

// ---- device descriptions ---------------------------------------------------

// A gateway description as routers write it: the IGD as root device, a
// WANDevice in its list, a WANConnectionDevice in that, whose service list
// is given by the test.
std::string description(const std::string& url_base, const std::string& services) {
    // Both arguments are pasted in as they are: url_base between specVersion and the root device,
    // so it has to be a complete element or empty, and services into the innermost list. The
    // Layer3Forwarding and WANCommonInterfaceConfig services also carry control URLs, at the outer
    // two levels, so a search that simply took the first controlURL in the text would return the
    // wrong one.
    return "<?xml version=\"1.0\"?>\r\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
           "  <specVersion><major>1</major><minor>0</minor></specVersion>\r\n" +
           url_base +
           "  <device>\r\n"
           "    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\r\n"
           "    <friendlyName>Home Router</friendlyName>\r\n"
           "    <UDN>uuid:11111111-2222-3333-4444-555555555555</UDN>\r\n"
           "    <serviceList><service>\r\n"
           "      <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>\r\n"
           "      <controlURL>/upnp/control/L3F</controlURL>\r\n"
           "    </service></serviceList>\r\n"
           "    <deviceList>\r\n"
           "      <device>\r\n"
           "        <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\r\n"
           "        <serviceList><service>\r\n"
           "          <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>\r\n"
           "          <controlURL>/upnp/control/WANCommonIFC1</controlURL>\r\n"
           "        </service></serviceList>\r\n"
           "        <deviceList>\r\n"
           "          <device>\r\n"
           "            <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\r\n"
           "            <serviceList>\r\n" +
           services +
           "            </serviceList>\r\n"
           "          </device>\r\n"
           "        </deviceList>\r\n"
           "      </device>\r\n"
           "    </deviceList>\r\n"
           "    <presentationURL>http://192.168.1.1/</presentationURL>\r\n"
           "  </device>\r\n"
           "</root>\r\n";
}

// The type is given without its urn prefix and version, which are added here. The control URL is
// not escaped, so a test that wants an ampersand in it has to write &amp; itself.
std::string service(const std::string& type, const std::string& control_url) {
    return "              <service>\r\n"
           "                <serviceType>urn:schemas-upnp-org:service:" +
           type +
           ":1</serviceType>\r\n"
           "                <serviceId>urn:upnp-org:serviceId:" +
           type +
           "</serviceId>\r\n"
           "                <controlURL>" +
           control_url +
           "</controlURL>\r\n"
           "                <eventSubURL>/upnp/event/x</eventSubURL>\r\n"
           "                <SCPDURL>/x.xml</SCPDURL>\r\n"
           "              </service>\r\n";
}

// A WANDevice whose one WANConnectionDevice offers the given services.
std::string wan_device(const std::string& services) {
    // The result is a bare device element, to be placed inside a deviceList. With empty services
    // it is still a complete WANDevice, only one that has no control URL to offer, which the cases
    // on choosing between several devices need.
    return "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
           services + "</serviceList></device></deviceList></device>";
}

// ip_connection is expected as 1 for WANIPConnection and 0 for WANPPPConnection, but it is also 0
// when no service was found. Only an empty control_url tells that last case apart.
struct description_case {
    const char* name;
    std::string body;
    const char* url_base;
    const char* control_url;
    int ip_connection;
};

// The walk goes from the root device through its device list to a WANDevice, on to a
// WANConnectionDevice and its service list, and also accepts an InternetGatewayDevice one level
// below the root. Finding nothing is a valid outcome, with is_xml still true.
TEST_F(Upnp, DescriptionWalkFindsTheWanConnectionService) {
    // Where several services qualify, document order decides and not the type, so a PPP service
    // listed first beats an IP one; a blank control URL does not qualify. With several WANDevices
    // the place matters. Inside a nested IGD the first one is final, even when it offers nothing.
    // Directly in the root's list a later one with a control URL replaces an earlier one, so
    // /first gives way to /second, and the empty one that follows does not wipe it.
    const std::vector<description_case> cases = {
        {"IP connection, relative URL", description("", service("WANIPConnection", "/upnp/control/WANIPConn1")), "",
         "/upnp/control/WANIPConn1", 1},
        {"PPP connection only", description("", service("WANPPPConnection", "/ctl/PPP")), "", "/ctl/PPP", 0},
        {"PPP listed before IP wins",
         description("", service("WANPPPConnection", "/ctl/PPP") + service("WANIPConnection", "/ctl/IP")), "",
         "/ctl/PPP", 0},
        {"a service without control URL is passed over",
         description("", service("WANIPConnection", "  ") + service("WANPPPConnection", "/ctl/PPP")), "",
         "/ctl/PPP", 0},
        {"absolute control URL",
         description("", service("WANIPConnection", "http://192.168.1.1:5431/uuid:0011/WANIPConnection:1")), "",
         "http://192.168.1.1:5431/uuid:0011/WANIPConnection:1", 1},
        {"URLBase with relative URL",
         description("  <URLBase>http://192.168.1.1:49000/</URLBase>\r\n",
                     service("WANIPConnection", "/upnp/control/WANIPConn1")),
         "http://192.168.1.1:49000/", "/upnp/control/WANIPConn1", 1},
        {"unusable URLBase is ignored",
         description("<URLBase>https://192.168.1.1/</URLBase>", service("WANIPConnection", "/c")), "", "/c", 1},
        {"escaped control URL", description("", service("WANIPConnection", "/ctl?a=1&amp;b=2")), "",
         "/ctl?a=1&b=2", 1},
        {"no connection service", description("", service("WANEthernetLinkConfig", "/ctl/eth")), "", "", 0},
        {"empty service list", description("", ""), "", "", 0},
        {"root device wraps an IGD",
         "<root><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><deviceList>"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>" +
             wan_device(service("WANIPConnection", "/igd/ip")) +
             "</deviceList></device></deviceList></device></root>",
         "", "/igd/ip", 1},
        {"IGD walk stops at its first WANDevice",
         "<root><device><deviceList>"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>" +
             wan_device("") + wan_device(service("WANIPConnection", "/second")) +
             "</deviceList></device></deviceList></device></root>",
         "", "", 0},
        {"a later WANDevice with a control URL replaces an earlier one",
         "<root><device><deviceList>" + wan_device(service("WANIPConnection", "/first")) +
             wan_device(service("WANPPPConnection", "/second")) + wan_device("") + "</deviceList></device></root>",
         "", "/second", 0},
        {"prefixed element names", "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:deviceList>"
                                   "<d:device><d:deviceType>urn:schemas-upnp-org:device:WANDevice:1</d:deviceType>"
                                   "<d:deviceList><d:device><d:deviceType>urn:schemas-upnp-org:device:"
                                   "WANConnectionDevice:1</d:deviceType><d:serviceList><d:service><d:serviceType>"
                                   "urn:schemas-upnp-org:service:WANIPConnection:1</d:serviceType><d:controlURL>/p"
                                   "</d:controlURL></d:service></d:serviceList></d:device></d:deviceList>"
                                   "</d:device></d:deviceList></d:device></d:root>",
         "", "/p", 1},
    };
    for (const description_case& c : cases) {
        SCOPED_TRACE(c.name);
        const upnp_description d = upnp_parse_description(from_std(c.body));
        // Separates a readable description without a usable service from one that could not be
        // parsed, which the next test covers.
        EXPECT_TRUE(d.is_xml);
        EXPECT_EQ(to_std(d.url_base), c.url_base);
        EXPECT_EQ(to_std(d.control_url), c.control_url);
        EXPECT_EQ(d.ip_connection, c.ip_connection);
    }
    // The buffer was not cleared between the cases, so this line may stem from either of the two
    // cases that use this control URL.
    EXPECT_TRUE(log_has("UPnP: retrieved Control URL /upnp/control/WANIPConn1"));
}

// A body is taken whole or not at all: is_xml stays false and no control URL is handed out, even
// if one could have been read before the error.
TEST_F(Upnp, MalformedDescriptionsAreRefused) {
    const std::string good = description("", service("WANIPConnection", "/c"));
    // Balanced and otherwise well formed, but one level deeper than xml_max_depth, so that depth
    // alone can be the reason for the refusal.
    std::string deep;
    for (int i = 0; i < xml_max_depth + 1; i++) deep += "<device>";
    for (int i = 0; i < xml_max_depth + 1; i++) deep += "</device>";
    // Each body breaks one thing: no markup at all, a root left open, a document cut in half,
    // crossed tags, an unquoted attribute, two root elements, a prolog with no element after it,
    // and too much depth.
    const std::vector<std::string> bodies = {
        "",
        "Not Found",
        "<html><body>Unauthorized</body>",
        good.substr(0, good.size() / 2),
        "<root><device></root></device>",
        "<root attr=unquoted><device/></root>",
        "<root/><root/>",
        "<?xml version=\"1.0\"?>",
        deep,
    };
    for (const std::string& body : bodies) {
        // Only the first 60 characters are traced, because the deep body would flood the failure
        // message.
        SCOPED_TRACE(body.substr(0, 60));
        // Cleared for each body, so that the log line checked below must come from this one and
        // not from an earlier refusal.
        log_buffer_clear();
        const upnp_description d = upnp_parse_description(from_std(body));
        EXPECT_FALSE(d.is_xml);
        EXPECT_TRUE(d.control_url.is_empty());
        EXPECT_TRUE(log_has("UPnP: Received illegal answer"));
    }
}

TEST_F(Upnp, DeeplyNestedDeviceListsStayWithinTheWalk) {
    // Devices nested as deep as the parser allows, each claiming to be an
    // IGD: the walk looks at two levels only and finds nothing.
    std::string body = "<root><device><deviceList>";
    // Each round opens two levels, a device and its list, on top of the three already open, so the
    // deepest element sits at 3 + 2 * levels. With a bound of 64, for example, that gives 30
    // rounds and a depth of 63, just within what the parser accepts. Adding rounds would turn this
    // into a test of the parser's refusal.
    const int levels = xml_max_depth / 2 - 2;
    for (int i = 0; i < levels; i++)
        body += "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>";
    for (int i = 0; i < levels; i++) body += "</deviceList></device>";
    body += "</deviceList></device></root>";
    const upnp_description d = upnp_parse_description(from_std(body));
    // Must hold first: were the body refused for its depth, the empty control URL would prove
    // nothing about the walk.
    EXPECT_TRUE(d.is_xml);
    EXPECT_TRUE(d.control_url.is_empty());
}

// ---- SOAP requests ---------------------------------------------------------

const std::string envelope_ns = "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n";
// Ends with the bracket that closes the opening Envelope tag, so in the expected texts it has to
// come last of the tag's parts.
const std::string encoding = "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n";

// The bodies are compared byte for byte, including indentation and CRLF, so any change in their
// layout has to be made here as well.
TEST_F(Upnp, SoapBodiesAreTheExactTexts) {
    // The internal port is passed before the external one, and since both are plain ints a swap
    // would compile. 10001 therefore has to land in NewInternalPort and 21235 in NewExternalPort.
    // The description line joins the label, the internal address and port, the external port and
    // the protocol. The final argument chooses the service in the namespace, 1 for IP and 0 for
    // PPP.
    EXPECT_EQ(to_std(upnp_add_mapping_body(10001, 21235, "192.168.1.20", "s2ESIz", 1)),
              "<s:Envelope\r\n" + envelope_ns + encoding +
                  "  <s:Body>\r\n"
                  "    <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                  "      <NewRemoteHost></NewRemoteHost>\r\n"
                  "      <NewExternalPort>21235</NewExternalPort>\r\n"
                  "      <NewProtocol>UDP</NewProtocol>\r\n"
                  "      <NewInternalPort>10001</NewInternalPort>\r\n"
                  "      <NewInternalClient>192.168.1.20</NewInternalClient>\r\n"
                  "      <NewEnabled>1</NewEnabled>\r\n"
                  "      <NewPortMappingDescription>s2ESIz (192.168.1.20:10001) 21235 UDP"
                  "</NewPortMappingDescription>\r\n"
                  "      <NewLeaseDuration>0</NewLeaseDuration>\r\n"
                  "    </u:AddPortMapping>\r\n"
                  "  </s:Body>\r\n"
                  "</s:Envelope>\r\n");
    // A mapping is removed by remote host, external port and protocol alone; neither the internal
    // address nor the internal port is sent.
    EXPECT_EQ(to_std(upnp_delete_mapping_body(21235, 0)),
              "<s:Envelope\r\n" + envelope_ns + encoding +
                  "  <s:Body>\r\n"
                  "    <u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">\r\n"
                  "      <NewRemoteHost></NewRemoteHost>\r\n"
                  "      <NewExternalPort>21235</NewExternalPort>\r\n"
                  "      <NewProtocol>UDP</NewProtocol>\r\n"
                  "    </u:DeletePortMapping>\r\n"
                  "  </s:Body>\r\n"
                  "</s:Envelope>\r\n");
    // This body indents its namespace line by four blanks where the other two have none, hence the
    // extra blanks in front of the shared constant.
    EXPECT_EQ(to_std(upnp_external_ip_body(1)),
              "<s:Envelope\r\n    " + envelope_ns + encoding +
                  "  <s:Body>\r\n"
                  "    <u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                  "    </u:GetExternalIPAddress>\r\n"
                  "  </s:Body>\r\n"
                  "</s:Envelope>\r\n");
    // Whatever goes in, the bodies stay well-formed XML.
    const str odd = upnp_add_mapping_body(1, 2, "<a&b>", "\"s0\"", 0);
    EXPECT_NE(to_std(odd).find("<NewInternalClient>&lt;a&amp;b&gt;</NewInternalClient>"), std::string::npos);
    // Each body is parsed back and its root name read. An address or label that got in unescaped
    // would make the text malformed.
    for (const str& body : {odd, upnp_external_ip_body(0), upnp_delete_mapping_body(5, 1)})
        EXPECT_EQ(to_std(xml_element(body, true).name()), "s:Envelope");
}

// The control URL supplies the path and, when it is absolute, the host and port too; otherwise
// these come from the location. The caller gets host_port separately, because it needs it to open
// the connection before sending the request.
TEST_F(Upnp, SoapRequestGoesToTheControlUrlOrTheLocationsGateway) {
    // A real body and not a placeholder, so that the CONTENT-LENGTH below is checked against the
    // actual number of bytes.
    const str body = upnp_external_ip_body(1);
    const upnp_soap_request relative = upnp_make_soap_request(
        "GetExternalIPAddress", body, "/upnp/control/WANIPConn1", "http://192.168.1.1/desc.xml", 1);
    EXPECT_EQ(to_std(relative.host_port), "192.168.1.1:80");
    EXPECT_EQ(to_std(relative.request),
              "POST /upnp/control/WANIPConn1 HTTP/1.1\r\n"
              "HOST: 192.168.1.1:80\r\n"
              "CONTENT-LENGTH: " +
                  std::to_string(body.length()) +
                  "\r\n"
                  "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                  "SOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n"
                  "\r\n" +
                  to_std(body));

    // A URLBase that replaced the location decides the port.
    const upnp_soap_request based =
        upnp_make_soap_request("AddPortMapping", "x", "/ctl", "http://192.168.1.1:49000/", 0);
    EXPECT_EQ(to_std(based.host_port), "192.168.1.1:49000");
    // With 0 as the last argument the quoted action names the PPP service. It has to agree with
    // the namespace in the body, which takes the same flag.
    EXPECT_NE(to_std(based.request).find("SOAPACTION: \"urn:schemas-upnp-org:service:WANPPPConnection:1#"
                                         "AddPortMapping\"\r\n"),
              std::string::npos);

    const upnp_soap_request absolute = upnp_make_soap_request(
        "DeletePortMapping", "x", "http://192.168.1.1:5431/uuid:0011/WANIPConnection:1", "http://10.0.0.1/d", 1);
    EXPECT_EQ(to_std(absolute.host_port), "192.168.1.1:5431");
    EXPECT_EQ(to_std(absolute.request).rfind("POST /uuid:0011/WANIPConnection:1 HTTP/1.1\r\n", 0), 0u);

    // A doubled leading slash is reduced to one before the path goes into the request line, and
    // the change is logged. Host and port still come from the location.
    const upnp_soap_request strange = upnp_make_soap_request("A", "x", "//ctl", "http://192.168.1.1:80/d", 1);
    EXPECT_EQ(to_std(strange.request).rfind("POST /ctl HTTP/1.1\r\nHOST: 192.168.1.1:80\r\n", 0), 0u);
    EXPECT_TRUE(log_has("Fix strange resource //ctl"));
}

// A refusal shows as an empty host_port together with an empty request, so a caller that tests
// either one will not send half a message.
TEST_F(Upnp, SoapRequestIsRefusedForUnusableUrls) {
    struct refused_case {
        const char* control_url;
        const char* location;
    };
    // The first two fail in the absolute control URL, by port and by missing path; the next two in
    // the location, which a relative control URL depends on. The last three fail in the relative
    // URL itself. A line break there would end the request line and start a header of its own, and
    // a blank would split the request line into too many fields.
    const refused_case cases[] = {
        {"http://192.168.1.1:70000/ctl", "http://192.168.1.1/d"},
        {"http://192.168.1.1:5000", "http://192.168.1.1/d"},
        {"/ctl", "ftp://192.168.1.1/d"},
        {"/ctl", ""},
        {"", "http://192.168.1.1/d"},
        {"/ctl\r\nX-Injected: 1", "http://192.168.1.1/d"},
        {"/c t l", "http://192.168.1.1/d"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.control_url);
        const upnp_soap_request r = upnp_make_soap_request("A", "x", c.control_url, c.location, 1);
        EXPECT_TRUE(r.host_port.is_empty());
        EXPECT_TRUE(r.request.is_empty());
    }
}

// ---- SOAP answers ----------------------------------------------------------

std::string soap_envelope(const std::string& body_content) {
    // Wraps the content unescaped and declares only the s prefix. The content has to be
    // well-formed XML on its own, otherwise the answer is refused as a whole and the test checks
    // something else.
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
           "<s:Body>\r\n" +
           body_content + "\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

// The address is inserted as it stands, so markup characters in a case have to be written as
// entities, as in the one with &lt; and &gt;.
std::string external_ip_response(const std::string& address) {
    return soap_envelope(
        "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
        "<NewExternalIPAddress>" +
        address + "</NewExternalIPAddress>\r\n</u:GetExternalIPAddressResponse>");
}

TEST_F(Upnp, ExternalAddressIsTakenOnlyWhenItIsAUsableIpv4Address) {
    // An empty taken means the address is refused.
    struct address_case {
        const char* given;
        const char* taken;
    };
    const address_case cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {" 198.51.100.1\r\n", "198.51.100.1"},
        {"10.64.0.2", "10.64.0.2"},  // a carrier-side private address is still the gateway's outside
        {"223.255.255.255", "223.255.255.255"},
        {"", ""},
        {"0.0.0.0", ""},
        {"127.0.0.1", ""},
        {"224.0.0.1", ""},
        {"255.255.255.255", ""},
        {"256.1.1.1", ""},
        {"1.2.3", ""},
        {"1.2.3.4.5", ""},
        {"1.2.3.4x", ""},
        {"01.2.3.4", ""},
        {"1.2.3.-4", ""},
        {"1..2.3", ""},
        {"1.2.3.4 5", ""},
        {"router.example", ""},
        {"&lt;1.2.3.4&gt;", ""},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.given);
        const upnp_soap_answer a = upnp_parse_soap_answer(from_std(external_ip_response(c.given)));
        // A refused address does not make the answer unreadable: is_xml remains true and only
        // external_address stays empty.
        EXPECT_TRUE(a.is_xml);
        EXPECT_EQ(to_std(a.external_address), c.taken);
    }
    EXPECT_TRUE(log_has("UPnP: Refusing external address 0.0.0.0"));
}

TEST_F(Upnp, SoapAnswersFaultsAndForeignShapes) {
    // The error sits three levels down, inside detail and UPnPError, and the code and text are
    // read from there, not from the outer faultcode and faultstring.
    const upnp_soap_answer fault = upnp_parse_soap_answer(from_std(soap_envelope(
        "<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>718</errorCode>\r\n"
        "<errorDescription>ConflictInMappingEntry</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n"
        "</s:Fault>")));
    EXPECT_TRUE(fault.is_xml);
    EXPECT_EQ(fault.fault_code, 718);
    EXPECT_EQ(to_std(fault.fault_description), "ConflictInMappingEntry");
    EXPECT_TRUE(fault.external_address.is_empty());

    const upnp_soap_answer odd_code = upnp_parse_soap_answer(
        from_std(soap_envelope("<s:Fault><detail><UPnPError><errorCode>-1</errorCode></UPnPError></detail>"
                               "</s:Fault>")));
    // A code that is not a positive number is reported as 0, the same value an answer without any
    // fault has, as the next answer shows.
    EXPECT_EQ(odd_code.fault_code, 0);

    // A successful mapping returns no data, only an empty element. What shows it is the element's
    // name in the body, together with a fault code of 0.
    const upnp_soap_answer added = upnp_parse_soap_answer(from_std(soap_envelope(
        "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\"/>")));
    EXPECT_TRUE(added.is_xml);
    EXPECT_NE(to_std(added.body).find("AddPortMappingResponse"), std::string::npos);
    EXPECT_TRUE(added.external_address.is_empty());
    EXPECT_EQ(added.fault_code, 0);

    // Another prefix is as good; an unprefixed Body is not what gateways send.
    const upnp_soap_answer other_prefix = upnp_parse_soap_answer(
        "<SOAP-ENV:Envelope><SOAP-ENV:Body><m:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.9"
        "</NewExternalIPAddress></m:GetExternalIPAddressResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    // Neither prefix is declared in this text, so names are matched by what follows the colon and
    // namespaces are not resolved.
    EXPECT_EQ(to_std(other_prefix.external_address), "203.0.113.9");
    const upnp_soap_answer unprefixed = upnp_parse_soap_answer(
        "<Envelope><Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.9"
        "</NewExternalIPAddress></u:GetExternalIPAddressResponse></Body></Envelope>");
    // The text is well-formed, hence is_xml, but no body was recognised, and the address is not
    // looked for outside one.
    EXPECT_TRUE(unprefixed.is_xml);
    EXPECT_TRUE(unprefixed.body.is_empty());
    EXPECT_TRUE(unprefixed.external_address.is_empty());

    for (const char* body : {"", "<html>", "HTTP error", "<s:Envelope><s:Body></s:Envelope>"}) {
        SCOPED_TRACE(body);
        log_buffer_clear();
        EXPECT_FALSE(upnp_parse_soap_answer(body).is_xml);
        EXPECT_TRUE(log_has("Received illegal answer"));
    }
}

// The search works on raw text, not on a parsed document: the sample has four elements side by
// side and no common root.
TEST_F(Upnp, FindElementMatchesPrefixedNamesOnly) {
    const str text = "<a:Other>1</a:Other><Body>2</Body><S:BODY>3</S:BODY><s:Body>4</s:Body>";
    // Three rules meet in this line: the unprefixed Body is skipped, letter case is ignored, and
    // the first match wins, so the result is 3 and neither 2 nor 4.
    EXPECT_EQ(to_std(upnp_find_element(text, "Body")), "3");
    EXPECT_EQ(to_std(upnp_find_element(text, "other")), "1");
    EXPECT_TRUE(upnp_find_element(text, "Missing").is_empty());
    EXPECT_TRUE(upnp_find_element(text, "").is_empty());
    // Without a closing tag there is no content to return, so the open text is not handed out.
    EXPECT_TRUE(upnp_find_element("<s:Body>unclosed", "Body").is_empty());
}

// ---- HTTP answers ----------------------------------------------------------

const std::string answer_body = "<root>ok</root>";
// Built at namespace scope from answer_body, so it has to stay below it; constants in one source
// file are initialised in the order they are written.
const std::string answer = "HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/xml\r\nContent-Length: " +
                           std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body;

// The answer is 78 bytes long and is cut at 10, within the status line, and at 60, between the CR
// and LF that end the Content-Length line. The reader therefore has to join pieces before it looks
// for line ends. The third piece brings the last 18 bytes and eight more that no longer belong to
// the answer.
TEST_F(Upnp, HttpAnswerSplitOverThreeMessagesCompletesOnce) {
    upnp_http_reader reader;
    str out;
    EXPECT_EQ(reader.receive(from_std(answer.substr(0, 10)), out), upnp_http_state::incomplete);
    EXPECT_EQ(reader.receive(from_std(answer.substr(10, 50)), out), upnp_http_state::incomplete);
    // Nothing is delivered before the answer is complete, so the caller never sees a part of it.
    EXPECT_TRUE(out.is_empty());
    EXPECT_EQ(reader.receive(from_std(answer.substr(60) + "HTTP/1.1"), out), upnp_http_state::complete);
    EXPECT_EQ(to_std(out), answer);
    EXPECT_EQ(upnp_http_status(out), 200);
    // What followed the answer stays for the close.
    EXPECT_EQ(to_std(reader.take_all()), "HTTP/1.1");
    // take_all hands over the rest and also empties the reader, which leaves it ready for another
    // connection.
    EXPECT_TRUE(reader.is_empty());
}

// Without a usable length the reader cannot know where the body ends and keeps reporting
// incomplete, even though the whole body is there. The caller has to fetch the text with take_all
// once the tunnel closes. A length that is not a number is treated like a missing one.
TEST_F(Upnp, HttpAnswerWithoutNumericLengthWaitsForTheClose) {
    for (const std::string& head : {std::string("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"),
                                    std::string("HTTP/1.1 200 OK\r\nContent-Length: twelve\r\n\r\n")}) {
        upnp_http_reader reader;
        str out;
        EXPECT_EQ(reader.receive(from_std(head + answer_body), out), upnp_http_state::incomplete);
        EXPECT_TRUE(out.is_empty());
        EXPECT_EQ(to_std(reader.take_all()), head + answer_body);
    }
    upnp_http_reader compact;
    str out;
    // The one-letter header l, the compact form of Content-Length known from SIP, is accepted too.
    // With a length of 2, only "ok" of "okrest" belongs to the answer.
    EXPECT_EQ(compact.receive(from_std("HTTP/1.1 200 OK\r\nl: 2\r\n\r\nokrest"), out), upnp_http_state::complete);
    EXPECT_EQ(to_std(out), "HTTP/1.1 200 OK\r\nl: 2\r\n\r\nok");
}

TEST_F(Upnp, HttpAnswersBeyondTheBoundAreDropped) {
    str out;
    // A length announced beyond the bound is refused before the body comes.
    upnp_http_reader announced(256);
    EXPECT_EQ(announced.receive("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", out),
              upnp_http_state::too_large);
    // Reporting too_large also discards what was collected, so the caller has nothing to clean up.
    EXPECT_TRUE(announced.is_empty());

    // Data without an end grows to the bound and no further.
    upnp_http_reader endless(256);
    // 17 bytes of status line and 200 more make 217, still below the bound of 256. The next 100
    // would make 317 and are refused.
    EXPECT_EQ(endless.receive(from_std("HTTP/1.1 200 OK\r\n" + std::string(200, 'a')), out),
              upnp_http_state::incomplete);
    EXPECT_EQ(endless.receive(from_std(std::string(100, 'b')), out), upnp_http_state::too_large);
    EXPECT_TRUE(endless.is_empty());
    EXPECT_TRUE(log_has("UPnP: HTTP answer longer than 256 bytes"));

    // The default bound holds an ordinary description and refuses a huge one.
    upnp_http_reader reader;
    // As long as the default bound itself, so together with the 30 bytes of header already held it
    // goes over.
    const std::string big(upnp_max_http_answer, 'x');
    EXPECT_EQ(reader.receive(from_std("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"), out), upnp_http_state::incomplete);
    EXPECT_EQ(reader.receive(from_std(big), out), upnp_http_state::too_large);
    EXPECT_TRUE(reader.take_all().is_empty());

    // After a refusal the reader serves the next exchange.
    EXPECT_EQ(reader.receive(from_std(answer), out), upnp_http_state::complete);
    EXPECT_EQ(to_std(out), answer);
}

// A result of 0 means that no status could be read, so callers comparing with 200 need no separate
// error check.
TEST_F(Upnp, HttpStatusIsTheThreeDigitCode) {
    struct status_case {
        const char* answer;
        int status;
    };
    // The code has to follow the version on the first line, have exactly three digits and not
    // start with 0. It may be ended by a blank, a line end or the end of the text. 2000 must give
    // 0 and not 200, and a 200 on the second line does not count.
    const status_case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.1 500 Internal Server Error\r\n", 500},
        {"HTTP/1.0 401\r\n", 401},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.1 20 OK", 0},
        {"HTTP/1.1 2000 OK", 0},
        {"HTTP/1.1 099 OK", 0},
        {"HTTP/1.1 OK", 0},
        {"HTTP/1.1\r\n200 OK", 0},
        {"", 0},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(upnp_http_status(c.answer), c.status);
    }
}

TEST_F(Upnp, MappingLabelIsBase64OfTheMacTail) {
    EXPECT_EQ(to_std(upnp_mapping_label("02AB12112233")), "ESIz");
    EXPECT_EQ(to_std(upnp_mapping_label("02ab12112233")), "ESIz");
    // Six digits are enough by themselves; a full address is not required.
    EXPECT_EQ(to_std(upnp_mapping_label("FFFFFF")), "////");
    // Five digits are too few for three bytes, and a character that is not hexadecimal spoils the
    // tail. Both give an empty label, as an empty address does.
    EXPECT_TRUE(upnp_mapping_label("12345").is_empty());
    EXPECT_TRUE(upnp_mapping_label("02AB1211223G").is_empty());
    EXPECT_TRUE(upnp_mapping_label("").is_empty());
}

}  // namespace
