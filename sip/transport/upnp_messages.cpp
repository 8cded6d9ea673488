/*
 * Builds the texts a UPnP client sends to a home router and reads what comes back, without any
 * network traffic of its own. An SSDP answer gives the location, the description found there gives
 * the control URL and the kind of service, and these shape the SOAP requests, whose answers give
 * the external address or a fault. The kind, ip_connection, must be the same for a body and for
 * the POST that carries it, since both name the service. The functions keep no state between
 * calls; only upnp_http_reader does, holding bytes until an answer is complete.
 */
#include "sip/transport/upnp_messages.h"

#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "foundation/xml_element.h"
#include "foundation/xml_escape.h"

const char* const upnp_ssdp_remote = "239.255.255.250:1900";

// Compared whole, version included, with the ST or NT header of a datagram, so one that names only
// WANIPConnection:2 does not match.
const char* const upnp_search_targets[upnp_search_target_count] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

namespace {

// The MX value for the search target at the same index: the longest time, in seconds, a device may
// delay its answer. A new target needs an entry here too, or its slot would be a null pointer.
const char* const search_wait[upnp_search_target_count] = {"3", "2", "2"};

const char* const soap_envelope_namespace = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const soap_encoding_namespace = "http://schemas.xmlsoap.org/soap/encoding/";

// The two arguments of "%.*s" for a text.
int log_length(const str& s) { return s.length(); }
// Keeps a null pointer from reaching "%.*s" when a text has no data, even though its length is
// then 0.
const char* log_text(const str& s) { return s.data() ? s.data() : ""; }

bool starts_with(const str& text, const char* prefix, bool ignore_case) {
    for (int i = 0; prefix[i]; i++) {
        char a = text.at(i);  // 0 past the end, which no prefix holds
        char b = prefix[i];
        if (ignore_case) {
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        }
        if (a != b) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' || c == '_';
}

// A path may go into a request line: no blanks, no control bytes.
bool is_clean_path(const str& path) {
    if (path.is_empty()) return false;
    for (int i = 0; i < path.length(); i++) {
        // Where char is signed, bytes from 0x80 up would be negative and count as blanks; as
        // unsigned values they pass, so a path may hold UTF-8.
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c <= ' ' || c == 127) return false;
    }
    return true;
}

// The value of a decimal port in 1 to 65535 (at most five digits, no
// sign); 0 for any other text.
int port_value(const str& text) {
    // Five digits make at most 99999, so the sum below cannot overflow. Leading zeros are
    // accepted: "00080" gives 80.
    if (text.is_empty() || text.length() > 5) return 0;
    int value = 0;
    for (int i = 0; i < text.length(); i++) {
        if (!is_digit(text[i])) return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value <= 65535 ? value : 0;
}

// "host:port" from the authority of a URL, ":80" added without a port;
// empty when the host or port is unusable.
str checked_host_port(const str& authority) {
    int colon = -1;
    for (int i = 0; i < authority.length(); i++) {
        const char c = authority[i];
        if (c == ':') {
            if (colon >= 0) return str();  // a second ':'
            colon = i;
        } else if (colon < 0 && !is_host_char(c)) {
            // This also refuses a user name with '@' and an IPv6 address in brackets. What follows
            // the colon is left to port_value.
            return str();
        }
    }
    const str host = colon < 0 ? authority : authority.substr(0, colon);
    // Only an authority without any colon gets port 80; "router:" has an empty port text, which
    // gives 0 and is refused.
    const int port = colon < 0 ? 80 : port_value(authority.substr(colon + 1, -1));
    if (host.is_empty() || port == 0) return str();
    // The port is written anew from its number, so "router:0080" becomes "router:80".
    // upnp_description_request relies on this when it compares the port with "80".
    return host + ":" + str(port, 1);
}

str trimmed(const str& text) { return text.strip_whitespace(str::lws); }

// The name after the prefix, or the whole name when it has none.
str local_name(const str& name) {
    for (int i = 0; i < name.length(); i++)
        if (name[i] == ':') return name.substr(i + 1, -1);
    return name;
}

// Calls `visit` with each well-formed element at the front of `text` whose
// local name (prefix or not) is `name`, until it returns true.
template <typename visitor>
void for_each_element(const str& text, const str& name, visitor visit) {
    // A copy, because the loop uses it up while the caller's text stays whole.
    str rest = text;
    while (!rest.is_empty()) {
        // xml_next_element has to take what it returns off the front of rest: nothing else here
        // shortens it, and the loop ends only when rest is empty or visit returns true.
        const xml_element element(xml_next_element(rest), false);
        // A piece that does not parse has an empty name and is passed over; the search goes on
        // with what is left.
        if (!element.name().is_empty() && local_name(element.name()) == name && visit(element)) return;
    }
}

// The content of the first element `name` at the front of `text`; empty
// when absent.
str content_of(const str& text, const str& name) {
    str content;
    for_each_element(text, name, [&](const xml_element& element) {
        content = element.content();
        // Ends the search, so a second element of the same name is not looked at. Callers cannot
        // tell an empty element from an absent one.
        return true;
    });
    return content;
}

// The text of the first element `name` at the front of `text`, unescaped
// and trimmed.
str text_of(const str& text, const str& name) {
    str value;
    for_each_element(text, name, [&](const xml_element& element) {
        value = trimmed(element.text());
        return true;
    });
    return value;
}

// Fourth ":"-separated field of a type URN: "WANDevice" of
// "urn:schemas-upnp-org:device:WANDevice:1".
str urn_type(const str& urn) { return urn.get_field(3, ':'); }

str device_type(const xml_element& device) { return urn_type(text_of(device.content(), "deviceType")); }

// What the walk functions hand upwards. An empty url means nothing was found, and ip_connection
// then says nothing.
struct control_point {
    str url;
    int ip_connection = 0;
};

// The first WANIPConnection or WANPPPConnection service with a control URL
// among the WANConnectionDevices of a WANDevice.
control_point upnp_walk_wan_device(const xml_element& wan_device) {
    debug_log(4, "UPnP: Get WANDevice description\n");
    control_point found;
    for_each_element(content_of(wan_device.content(), "deviceList"), "device", [&](const xml_element& device) {
        if (device_type(device) != "WANConnectionDevice") return false;
        const str services = content_of(device.content(), "serviceList");
        for_each_element(services, "service", [&](const xml_element& service) {
            const str type = urn_type(text_of(service.content(), "serviceType"));
            const str url = text_of(service.content(), "controlURL");
            // Tested before found is touched, so that ip_connection and url come from the same
            // service. Which kind wins depends only on the order in the description; neither is
            // preferred.
            if (url.is_empty()) return false;
            if (type == "WANIPConnection") {
                found.ip_connection = 1;
            } else if (type == "WANPPPConnection") {
                found.ip_connection = 0;
            } else {
                return false;
            }
            found.url = url;
            return true;
        });
        // Goes on to the next WANConnectionDevice as long as none has given a control URL.
        return !found.url.is_empty();
    });
    if (!found.url.is_empty())
        debug_log(4, "UPnP: retrieved Control URL %.*s\n", log_length(found.url), log_text(found.url));
    return found;
}

// The first WANDevice of an InternetGatewayDevice nested in the root device.
control_point upnp_walk_igd(const xml_element& igd) {
    debug_log(4, "UPnP: Get IGD description\n");
    control_point found;
    for_each_element(content_of(igd.content(), "deviceList"), "device", [&](const xml_element& device) {
        if (device_type(device) != "WANDevice") return false;
        found = upnp_walk_wan_device(device);
        // Stops at the first WANDevice even if it gave no control URL; a second one in the same
        // InternetGatewayDevice is not tried.
        return true;
    });
    return found;
}

// Every WANDevice and InternetGatewayDevice in the root device's list; a
// later one that yields a control URL replaces an earlier one.
control_point upnp_walk_root_device(const str& root_device) {
    debug_log(4, "UPnP: Get description\n");
    control_point chosen;
    // The type of the root device itself is not looked at. When the root is the
    // InternetGatewayDevice, its WANDevice stands directly in this list and takes the first
    // branch.
    for_each_element(content_of(root_device, "deviceList"), "device", [&](const xml_element& device) {
        const str type = device_type(device);
        control_point found;
        if (type == "WANDevice")
            found = upnp_walk_wan_device(device);
        else if (type == "InternetGatewayDevice")
            found = upnp_walk_igd(device);
        // A device without a control URL must not wipe out the result of an earlier one.
        if (!found.url.is_empty()) chosen = found;
        return false;
    });
    return chosen;
}

// A non-negative decimal number of at most nine digits; 0 otherwise.
int small_number(const str& text) {
    // Nine digits stay below 2147483647, so the number fits an int.
    if (text.is_empty() || text.length() > 9) return 0;
    for (int i = 0; i < text.length(); i++)
        if (!is_digit(text[i])) return 0;
    return text.value();
}

str envelope_head(bool indented_namespace) {
    str out("<s:Envelope\r\n");
    // The flag changes only the blanks before the attribute, not the meaning of the XML.
    // GetExternalIPAddress sets it; the two mapping requests do not.
    out += indented_namespace ? "    xmlns:s=\"" : "xmlns:s=\"";
    out += soap_envelope_namespace;
    out += "\"\r\n    s:encodingStyle=\"";
    out += soap_encoding_namespace;
    out += "\">\r\n  <s:Body>\r\n";
    return out;
}

str envelope_tail() { return str("  </s:Body>\r\n</s:Envelope>\r\n"); }

// Binds the prefix u to the service type and leaves the element open; action_close must get the
// same action name, or the envelope is not well-formed.
str action_open(const char* action, int ip_connection) {
    str out("    <u:");
    out += action;
    out += " xmlns:u=\"";
    out += upnp_service_type(ip_connection);
    out += "\">\r\n";
    return out;
}

str action_close(const char* action) {
    str out("    </u:");
    out += action;
    out += ">\r\n";
    return out;
}

// Remote host, external port and protocol identify a mapping at the router. AddPortMapping and
// DeletePortMapping share this text so that a deletion names the mapping exactly as it was added.
str mapping_key(int external_port) {
    str out("      <NewRemoteHost></NewRemoteHost>\r\n      <NewExternalPort>");
    out += str(external_port, 1);
    out += "</NewExternalPort>\r\n      <NewProtocol>UDP</NewProtocol>\r\n";
    return out;
}

}  // namespace

// ---- SSDP -------------------------------------------------------------------

str upnp_search_request(int index) {
    if (index < 0 || index >= upnp_search_target_count) return str();
    str out("M-SEARCH * HTTP/1.1\r\nHOST: ");
    out += upnp_ssdp_remote;
    out += "\r\nST: ";
    out += upnp_search_targets[index];
    // The quotation marks are part of the MAN value. The empty line after MX ends the datagram,
    // which has no body.
    out += "\r\nMAN: \"ssdp:discover\"\r\nMX: ";
    out += search_wait[index];
    out += "\r\n\r\n";
    return out;
}

upnp_ssdp_answer upnp_read_ssdp_answer(const str& datagram) {
    upnp_ssdp_answer answer;
    // A search answer carries its target in ST, an announcement in NT, so one of the two is
    // normally empty.
    const str st = datagram.get_record_content("st", ':', str::lws);
    const str nt = datagram.get_record_content("nt", ':', str::lws);
    bool wanted = false;
    for (const char* target : upnp_search_targets)
        if ((!st.is_empty() && st == target) || (!nt.is_empty() && nt == target)) wanted = true;
    // The verdict still has its default here, other_target.
    if (!wanted) return answer;

    answer.location = datagram.get_record_content("location", ':', str::lws);
    if (answer.location.is_empty()) {
        answer.verdict = upnp_ssdp_verdict::no_location;
        return answer;
    }
    upnp_split_url(answer.location, answer.host_port, answer.path);
    if (answer.host_port.is_empty() || answer.path.is_empty()) {
        debug_log(5, "Received strange location URL %.*s\n", log_length(answer.location), log_text(answer.location));
        answer.host_port = str();
        answer.path = str();
        answer.verdict = upnp_ssdp_verdict::strange_location;
        return answer;
    }
    answer.verdict = upnp_ssdp_verdict::usable;
    return answer;
}

// ---- URLs and the description -------------------------------------------------

void upnp_split_url(const str& url, str& host_port, str& path) {
    // Cleared first, so that each early return below leaves both empty. For the same reason url
    // must not be the same object as either output.
    host_port = str();
    path = str();
    if (!starts_with(url, "http://", true)) return;
    const str rest = url.substr(7, -1);
    int slash = 0;
    while (slash < rest.length() && rest[slash] != '/') slash++;
    // A rest that begins with "/" has no host at all.
    if (slash == 0) return;
    const str checked = checked_host_port(rest.substr(0, slash));
    if (checked.is_empty()) return;
    if (slash < rest.length()) {
        const str p = rest.substr(slash, -1);
        if (!is_clean_path(p)) return;
        path = p;
    }
    // Set last, after the path has passed its check, so a host never comes out of a URL whose path
    // was refused.
    host_port = checked;
}

bool upnp_names_host(const str& host_port, const str& host) {
    // Without the test for empty, an unknown host could match an empty host_port.
    return !host.is_empty() && host_port.get_field(0, ':').compare_sensitiv(host);
}

str upnp_description_request(const str& host_port, const str& path) {
    // Neither argument is checked here. They should come from upnp_split_url, which puts a port
    // into each host_port it returns and lets no line break through.
    const str port = host_port.get_field(1, ':');
    str out("GET ");
    out += path;
    out += " HTTP/1.1\r\nHost: ";
    out += port == "80" ? host_port.get_field(0, ':') : host_port;
    out += "\r\nAccept: */*\r\nAccept-Language: en-us\r\nConnection: Keep-Alive\r\nKeep-Alive: 15\r\n"
           "User-Agent: Mozilla/4.0 (compatible; drux)\r\n\r\n";
    return out;
}

upnp_description upnp_parse_description(const str& body) {
    upnp_description result;
    const xml_element root(body, true);
    if (root.name().is_empty()) {
        debug_log(1, "UPnP: Received illegal answer\n%.*s\n", log_length(body), log_text(body));
        return result;
    }
    result.is_xml = true;

    const str base = text_of(root.content(), "URLBase");
    // An unusable URLBase does not end the reading: it is logged, url_base stays empty and the
    // walk still runs.
    if (!base.is_empty()) {
        str host_port;
        str path;
        upnp_split_url(base, host_port, path);
        if (host_port.is_empty())
            debug_log(5, "UPnP: Ignoring unusable URLBase %.*s\n", log_length(base), log_text(base));
        else
            result.url_base = base;
    }

    // The control URL is passed on as written and may be relative; upnp_make_soap_request resolves
    // and checks it.
    const control_point found = upnp_walk_root_device(content_of(root.content(), "device"));
    result.control_url = found.url;
    result.ip_connection = found.ip_connection;
    return result;
}

// ---- SOAP -----------------------------------------------------------------------

str upnp_service_type(int ip_connection) {
    // Any value other than 1 selects WANPPPConnection.
    return str(ip_connection == 1 ? "urn:schemas-upnp-org:service:WANIPConnection:1"
                                  : "urn:schemas-upnp-org:service:WANPPPConnection:1");
}

str upnp_external_ip_body(int ip_connection) {
    return envelope_head(true) + action_open("GetExternalIPAddress", ip_connection) +
           action_close("GetExternalIPAddress") + envelope_tail();
}

str upnp_add_mapping_body(int internal_port, int external_port, const str& internal_client, const str& label,
                          int ip_connection) {
    // Escaped once and used twice below, as the mapping's target and inside its description.
    const str client = xml_escape(internal_client, true);
    str out = envelope_head(false) + action_open("AddPortMapping", ip_connection) + mapping_key(external_port);
    out += "      <NewInternalPort>";
    out += str(internal_port, 1);
    out += "</NewInternalPort>\r\n      <NewInternalClient>";
    out += client;
    out += "</NewInternalClient>\r\n      <NewEnabled>1</NewEnabled>\r\n      <NewPortMappingDescription>";
    out += xml_escape(label, true);
    out += " (";
    out += client;
    out += ":";
    out += str(internal_port, 1);
    out += ") ";
    out += str(external_port, 1);
    // A lease duration of 0 asks for a mapping that does not expire by itself, so it has to be
    // removed with DeletePortMapping.
    out += " UDP</NewPortMappingDescription>\r\n      <NewLeaseDuration>0</NewLeaseDuration>\r\n";
    out += action_close("AddPortMapping");
    out += envelope_tail();
    return out;
}

str upnp_delete_mapping_body(int external_port, int ip_connection) {
    return envelope_head(false) + action_open("DeletePortMapping", ip_connection) + mapping_key(external_port) +
           action_close("DeletePortMapping") + envelope_tail();
}

upnp_soap_request upnp_make_soap_request(const str& action, const str& body, const str& control_url,
                                         const str& location, int ip_connection) {
    upnp_soap_request result;
    str host_port;
    str path;
    upnp_split_url(control_url, host_port, path);
    if (host_port.is_empty()) {
        // An absolute URL that did not split must stop here. Taken as relative, its whole text
        // would be posted to the gateway as a path.
        if (starts_with(control_url, "http://", true)) {
            debug_log(2, "UPnP: Unusable control URL %.*s\n", log_length(control_url), log_text(control_url));
            return result;
        }
        // A relative control URL: the path on the gateway named by the location.
        path = control_url;
        str location_path;
        upnp_split_url(location, host_port, location_path);
        if (host_port.is_empty()) {
            debug_log(2, "UPnP: No gateway address in location %.*s\n", log_length(location), log_text(location));
            return result;
        }
    }
    if (starts_with(path, "//", false)) {
        debug_log(5, "Fix strange resource %.*s\n", log_length(path), log_text(path));
        // Drops exactly one slash: "//ctl/IPConn" becomes "/ctl/IPConn".
        path = path.substr(1, -1);
    }
    // A relative control URL has not been through the path check of upnp_split_url, and an
    // absolute one may have no path at all. A line break let through here would end the request
    // line early.
    if (!is_clean_path(path)) {
        debug_log(2, "UPnP: Unusable control path %.*s\n", log_length(path), log_text(path));
        return result;
    }

    str request("POST ");
    request += path;
    request += " HTTP/1.1\r\nHOST: ";
    request += host_port;
    request += "\r\nCONTENT-LENGTH: ";
    // Counts the bytes of the very text appended below; the router finds the end of the request by
    // it.
    request += str(body.length(), 1);
    request += "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"";
    // Must name the same service as the xmlns:u in body, so the body has to be built with the same
    // ip_connection.
    request += upnp_service_type(ip_connection);
    request += "#";
    request += action;
    request += "\"\r\n\r\n";
    request += body;
    result.host_port = host_port;
    result.request = request;
    return result;
}

str upnp_find_element(const str& text, const str& name) {
    // An empty name would otherwise equal the missing second field of an element without a prefix.
    if (name.is_empty()) return str();
    str rest = text;
    while (!rest.is_empty()) {
        const xml_element element(xml_next_element(rest), false);
        if (!element.name().is_empty() && element.name().get_field(1, ':') == name) return element.content();
    }
    return str();
}

upnp_soap_answer upnp_parse_soap_answer(const str& body) {
    upnp_soap_answer answer;
    const xml_element root(body, true);
    if (root.name().is_empty()) {
        debug_log(1, "Received illegal answer\n%.*s\n", log_length(body), log_text(body));
        return answer;
    }
    answer.is_xml = true;
    answer.body = upnp_find_element(root.content(), "Body");

    const str response = upnp_find_element(answer.body, "GetExternalIPAddressResponse");
    const xml_element address(response, false);
    // The address element is wanted without a prefix, whereas upnp_find_element above matches only
    // names that have one.
    if (address.name() == "NewExternalIPAddress") {
        const str value = trimmed(address.text());
        if (upnp_is_public_ipv4(value))
            answer.external_address = value;
        else if (!value.is_empty())
            debug_log(2, "UPnP: Refusing external address %.*s\n", log_length(value), log_text(value));
    }

    const str fault = upnp_find_element(answer.body, "Fault");
    if (!fault.is_empty()) {
        // Fault is found by its prefixed name, but content_of compares local names, so detail and
        // UPnPError match with or without a prefix.
        const str error = content_of(content_of(fault, "detail"), "UPnPError");
        // A missing element gives an empty text at each step, which ends here as 0.
        answer.fault_code = small_number(text_of(error, "errorCode"));
        answer.fault_description = text_of(error, "errorDescription");
    }
    return answer;
}

bool upnp_is_public_ipv4(const str& text) {
    int octets[4] = {0, 0, 0, 0};
    int count = 0;
    int i = 0;
    const int n = text.length();
    // Each pass reads at most three digits, so value stays within 999. A fourth digit is refused:
    // it stands where a dot must be or is left over after the last number.
    while (count < 4) {
        const int start = i;
        int value = 0;
        while (i < n && is_digit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
        const int digits = i - start;
        // A leading zero is refused because some readers take such a number as octal: "010" could
        // mean 10 or 8.
        if (digits == 0 || (digits > 1 && text[start] == '0') || value > 255) return false;
        octets[count++] = value;
        if (count < 4) {
            if (i >= n || text[i] != '.') return false;
            i++;
        }
    }
    if (i != n) return false;
    // Private ranges such as 10.x.x.x and 192.168.x.x pass; only a first number of 0, 127 or 224
    // and above is ruled out.
    return octets[0] != 0 && octets[0] != 127 && octets[0] < 224;
}

// ---- HTTP answers -------------------------------------------------------------

upnp_http_state upnp_http_reader::receive(const str& data, str& answer) {
    answer = str();
    // Written as a subtraction so that the two lengths are not added and cannot overflow. With a
    // limit of 65536 and 65000 bytes held, 536 more are taken and 537 are too many.
    if (buffer.length() > limit - data.length()) {
        debug_log(2, "UPnP: HTTP answer longer than %d bytes, dropped\n", limit);
        buffer = str();
        return upnp_http_state::too_large;
    }
    buffer += data;
    // Looks at the whole buffer on each call, so an answer may arrive in pieces of any size.
    const framed_packet framed = utils::frame_first_packet(buffer, false, limit);
    if (framed.status == framing_status::too_large) {
        buffer = str();
        return upnp_http_state::too_large;
    }
    // Without a numeric length the answer ends with the tunnel.
    if (framed.status != framing_status::complete) return upnp_http_state::incomplete;
    const str head = utils::get_head(framed.packet);
    // The buffer is left as it is on this return, so that take_all can hand out the whole answer
    // at the close.
    if (head.get_record_content("Content-Length", "l", ':', str::lws).is_empty()) return upnp_http_state::incomplete;
    answer = framed.packet;
    // Bytes after the answer stay in the buffer and are looked at only when receive is called
    // again.
    buffer = buffer.substr(framed.consumed, -1);
    return upnp_http_state::complete;
}

str upnp_http_reader::take_all() {
    const str all = buffer;
    buffer = str();
    return all;
}

int upnp_http_status(const str& answer) {
    // In "HTTP/1.1 200 OK" the first loop stops at 8, start becomes 9 and the digits end at 12,
    // which gives 200.
    int i = 0;
    const int n = answer.length();
    while (i < n && answer[i] != ' ' && answer[i] != '\r' && answer[i] != '\n') i++;
    while (i < n && answer[i] == ' ') i++;
    const int start = i;
    while (i < n && is_digit(answer[i])) i++;
    // The count is tested first, so answer[start] is read only when a digit stands there; an empty
    // answer or a line without a second field gives 0.
    if (i - start != 3 || answer[start] == '0') return 0;
    // Refuses a field that goes on after its three digits, such as "200x".
    if (i < n && answer[i] != ' ' && answer[i] != '\r' && answer[i] != '\n') return 0;
    return answer.substr(start, 3).value();
}

// ---- mappings --------------------------------------------------------------------

str upnp_mapping_label(const str& mac) {
    const str digits = trimmed(mac);
    if (digits.length() < 6) return str();
    const str bytes = utils::hex2bin(digits.substr(digits.length() - 6, 6));
    // Any other length means the six characters were not all hexadecimal digits.
    if (bytes.length() != 3) return str();
    // Three bytes fill exactly four Base64 characters, so the tag has no '=' padding.
    return utils::base64_encode(bytes).substr(0, 4);
}
