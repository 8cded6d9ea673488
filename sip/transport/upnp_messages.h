// The messages the phone's UPnP client exchanges with a home router acting as
// an Internet Gateway Device, as pure functions and small records: the SSDP
// search datagrams and the reading of their answers, the HTTP request for the
// device description and the walk through it to the control URL of the WAN
// connection service, the SOAP requests GetExternalIPAddress, AddPortMapping
// and DeletePortMapping and the reading of their answers, and the bounded
// buffer that collects an HTTP answer from a TCP tunnel.
//
// Everything read here comes from the local network and is checked before it
// is handed on: URLs must name a plain host and a port in 1 to 65535 and a
// path without blanks or control bytes (they go into request lines and LPCP
// headers), an external address must be a usable IPv4 address, and an HTTP
// answer may not grow beyond a fixed size. Which host a URL may name is the
// client's to check (upnp_names_host): only the phone's gateway, whose answer
// to the search was taken.
#ifndef SIP_TRANSPORT_UPNP_MESSAGES_H
#define SIP_TRANSPORT_UPNP_MESSAGES_H

#include "foundation/str.h"

// ---- SSDP search ----------------------------------------------------------

// Where the search datagrams go.
extern const char* const upnp_ssdp_remote;  // "239.255.255.250:1900"
// The three search targets, asked in this order in every pass.
constexpr int upnp_search_target_count = 3;
extern const char* const upnp_search_targets[upnp_search_target_count];

// The M-SEARCH datagram for search target `index` (0 to 2); empty for any
// other index.
str upnp_search_request(int index);

// What an SSDP answer (or announcement) says.
enum class upnp_ssdp_verdict {
    usable,            // a gateway at a usable location
    other_target,      // neither ST nor NT names one of the search targets
    no_location,       // no LOCATION header
    strange_location,  // a LOCATION that is no http:// URL with host and path
};

struct upnp_ssdp_answer {
    upnp_ssdp_verdict verdict = upnp_ssdp_verdict::other_target;
    str location;   // the LOCATION header as received (trimmed)
    str host_port;  // "host:port" of the location, when usable
    str path;       // path of the location, when usable
};

// Reads an SSDP datagram: its "ST" or "NT" header (names without regard to
// case) must equal one of the search targets, and its "LOCATION" header must
// split into a host, a port and a path. A strange location is logged.
upnp_ssdp_answer upnp_read_ssdp_answer(const str& datagram);

// ---- URLs and the description ---------------------------------------------

// Splits an "http://" URL (scheme without regard to case) into "host:port"
// (":80" added when the URL names no port) and the path from the first "/"
// on. Both outputs are empty for any other URL, for a host with characters
// other than letters, digits, '.', '-' and '_', for a port that is not a
// decimal number in 1 to 65535, and for a path holding blanks or control
// bytes; a URL without a path gives the host and port and an empty path.
void upnp_split_url(const str& url, str& host_port, str& path);

// True when "host:port" names `host` (an address as the daemon reports the
// source of a datagram), whatever its port. Hosts compare as written: a name,
// or an address written another way, is another host.
bool upnp_names_host(const str& host_port, const str& host);

// The GET request for the device description at `path` of `host_port`;
// the Host header leaves out the port when it is 80.
str upnp_description_request(const str& host_port, const str& path);

// What the device description yields.
struct upnp_description {
    bool is_xml = false;  // the body is one well-formed element
    // The URLBase when the description has one that splits into a host and
    // port; it then replaces the SSDP location. Empty otherwise.
    str url_base;
    // The control URL of the chosen WANIPConnection or WANPPPConnection
    // service; empty when the description offers none.
    str control_url;
    int ip_connection = 0;  // 1: WANIPConnection, 0: WANPPPConnection
};

// Walks a device description: the root device's deviceList, each
// WANDevice in it (and the first WANDevice of an InternetGatewayDevice in
// it), each WANConnectionDevice of a WANDevice and its serviceList. Within a
// WANDevice the first WANIPConnection or WANPPPConnection service with a
// control URL wins; a later WANDevice that yields one replaces an earlier.
// A body that is no XML is logged.
upnp_description upnp_parse_description(const str& body);

// ---- SOAP requests and answers ---------------------------------------------

// The service type that every SOAP text names.
str upnp_service_type(int ip_connection);

// Bodies of the three requests. Texts put into them are XML-escaped.
str upnp_external_ip_body(int ip_connection);
str upnp_add_mapping_body(int internal_port, int external_port, const str& internal_client, const str& label,
                          int ip_connection);
str upnp_delete_mapping_body(int external_port, int ip_connection);

// A SOAP request ready to go out on a new TCP tunnel.
struct upnp_soap_request {
    str host_port;  // where to send it; empty when no request could be made
    str request;    // the whole HTTP request
};

// Builds the POST of `action` with `body` to the control URL. A relative
// control URL is posted to the host and port of `location`; a path that
// begins with "//" loses its first character. No request comes out (and a
// line is logged) when the control URL is an http:// URL that does not split,
// or a relative one whose location does not, or when the path is empty or
// holds blanks or control bytes.
upnp_soap_request upnp_make_soap_request(const str& action, const str& body, const str& control_url,
                                         const str& location, int ip_connection);

// What a SOAP answer says.
struct upnp_soap_answer {
    bool is_xml = false;  // the body is one well-formed element
    // Content of the envelope's Body (an element named "<prefix>:Body").
    str body;
    // NewExternalIPAddress of a GetExternalIPAddressResponse, only when it is
    // a usable IPv4 address in dotted decimal; empty otherwise.
    str external_address;
    // The errorCode of a SOAP fault's UPnPError detail; 0 without a fault or
    // without a number.
    int fault_code = 0;
    str fault_description;  // its errorDescription
};

// Reads the body of a SOAP answer. A body that is no XML is logged; so is a
// GetExternalIPAddressResponse whose address is refused.
upnp_soap_answer upnp_parse_soap_answer(const str& body);

// The content of the first element at the front of `text` whose name has a
// prefix and, after the ":", is `name` (without regard to case): "s:Body"
// matches "Body", "Body" does not. Empty when none matches.
str upnp_find_element(const str& text, const str& name);

// True for four decimal numbers 0 to 255 joined by dots, nothing else, that
// make an address a gateway can have outside: not 0.x.x.x, not loopback, not
// multicast or above.
bool upnp_is_public_ipv4(const str& text);

// ---- HTTP answers ----------------------------------------------------------

// Largest HTTP answer the client keeps (a device description is a few
// kilobytes).
constexpr int upnp_max_http_answer = 64 * 1024;

enum class upnp_http_state {
    incomplete,  // wait for more data or for the close of the tunnel
    complete,    // an answer with a numeric Content-Length has arrived
    too_large,   // the answer exceeds the bound: give up this exchange
};

// The receive buffer of the current TCP tunnel.
class upnp_http_reader {
public:
    explicit upnp_http_reader(int max_size = upnp_max_http_answer) : limit(max_size) {}

    // Appends data and looks for a complete answer at the front: the header
    // block and as many bytes as its Content-Length names. An answer without
    // a numeric Content-Length is complete only at the close. On complete,
    // `answer` holds the answer and its bytes leave the buffer; on too_large
    // the buffer is emptied (and a line logged).
    upnp_http_state receive(const str& data, str& answer);
    // The tunnel has closed: everything received so far, and the buffer is
    // emptied.
    str take_all();
    void clear() { buffer = str(); }
    bool is_empty() const { return buffer.is_empty(); }

private:
    int limit;
    str buffer;
};

// The status code of an HTTP answer: the second blank-separated field of its
// first line as a number; 0 when that field is not a three-digit number.
int upnp_http_status(const str& answer);

// ---- mappings --------------------------------------------------------------

// The 4-character tag of this phone in mapping descriptions: the last six
// hexadecimal digits of its MAC address as three bytes, in Base64 ("ESIz"
// for 02AB12112233). Empty when those digits are missing or not hexadecimal.
str upnp_mapping_label(const str& mac);

#endif
