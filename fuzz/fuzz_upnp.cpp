// UPnP gateway messages from arbitrary bytes, read as an SSDP answer, a
// device description, a SOAP answer and an HTTP stream: nothing crashes,
// every URL handed on splits into a checked host and port and a clean path,
// an external address is always a usable IPv4 address, a SOAP request built
// from a received control URL has a single request line, and the HTTP
// reader never holds more than its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "sip/transport/upnp_messages.h"

namespace {

bool is_clean(const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 127) return false;
    }
    return true;
}

// A split URL: both parts empty, or a host and port and (maybe) a path.
void check_split(const str& url) {
    str host_port;
    str path;
    upnp_split_url(url, host_port, path);
    if (host_port.is_empty()) {
        check(path.is_empty());
        return;
    }
    check(is_clean(host_port));
    const int port = host_port.get_field(1, ':').value();
    check(port >= 1 && port <= 65535);
    check(path.is_empty() || (path[0] == '/' && is_clean(path)));
}

// The request line of a built request ends at the first CR LF.
void check_request(const upnp_soap_request& r) {
    if (r.host_port.is_empty()) {
        check(r.request.is_empty());
        return;
    }
    const str line = r.request.get_line(0, false);
    check(line.get_field(0, ' ') == "POST");
    check(is_clean(line.get_field(1, ' ')));
    check(line.get_rest(2, ' ').compare_sensitiv("HTTP/1.1"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    set_log_level(9);
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const upnp_ssdp_answer ssdp = upnp_read_ssdp_answer(input);
    if (ssdp.verdict == upnp_ssdp_verdict::usable) {
        check(!ssdp.host_port.is_empty() && !ssdp.path.is_empty());
        check_split(ssdp.location);
        check(upnp_description_request(ssdp.host_port, ssdp.path).length() > 0);
    } else {
        check(ssdp.host_port.is_empty() && ssdp.path.is_empty());
    }

    const upnp_description description = upnp_parse_description(input);
    check(description.is_xml || description.control_url.is_empty());
    check(description.ip_connection == 0 || description.ip_connection == 1);
    if (!description.url_base.is_empty()) check_split(description.url_base);
    check_request(upnp_make_soap_request("GetExternalIPAddress", upnp_external_ip_body(description.ip_connection),
                                         description.control_url, "http://192.168.1.1:5000/d.xml",
                                         description.ip_connection));
    check_request(upnp_make_soap_request("AddPortMapping", "x", input, input, 1));
    check_split(input);

    const upnp_soap_answer soap = upnp_parse_soap_answer(input);
    check(soap.external_address.is_empty() || upnp_is_public_ipv4(soap.external_address));
    check(soap.fault_code >= 0);
    check(soap.is_xml || (soap.body.is_empty() && soap.fault_code == 0));

    // The input as a stream in pieces of varying size, read with a small
    // bound so that refusals happen too.
    upnp_http_reader reader(512);
    int offset = 0;
    int step = 1;
    while (offset < input.length()) {
        const int n = step < input.length() - offset ? step : input.length() - offset;
        str answer;
        const upnp_http_state state = reader.receive(input.substr(offset, n), answer);
        check(answer.length() <= 512);
        check((state == upnp_http_state::complete) != answer.is_empty());
        if (state == upnp_http_state::complete) {
            const int status = upnp_http_status(answer);
            check(status == 0 || (status >= 100 && status <= 999));
        }
        offset += n;
        step = step * 3 + 1;
    }
    check(reader.take_all().length() <= 512);

    upnp_is_public_ipv4(input);
    const str label = upnp_mapping_label(input);
    check(label.is_empty() || label.length() == 4);
    return 0;
}
