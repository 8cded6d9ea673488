#include "web/webclient.h"

#include "foundation/debug_log.h"

void webclient::receive(const str& data, int number) {
    debug_log(6, "webclient: %d bytes on WC%d without a request\n", data.length(), number);
}

void webclient::close(int) {}

void webclient::flow_control(int) {}

int webclient::split_url(const str& url, str& host, str& path) {
    host = str();
    path = str();
    const int colon = url.find(str("://"));
    if (colon < 0) return 0;
    const str scheme = url.substr(0, colon);
    const bool https = scheme == "https";
    if (!https && scheme != "http") return 0;
    const str rest = url.substr(colon + 3, -1);
    const int slash = rest.find(str("/"));
    host = slash < 0 ? rest : rest.substr(0, slash);
    path = slash < 0 ? str("/") : rest.substr(slash, -1);
    // A bracketed IPv6 host has colons of its own: only a colon after the
    // bracket names a port.
    const int bracket = host.find(str("]"));
    const str after = bracket < 0 ? host : host.substr(bracket, -1);
    if (after.find(str(":")) < 0) host += https ? ":443" : ":80";
    return https ? 1 : 0;
}

void webclient::get(const str& host, const str& path, const str& method, const str&, const str&, reply_handler,
                    void*, int tls) {
    // The requests themselves travel once the client has its tunnels.
    str h(host), p(path), m(method);
    debug_log(4, "webclient: %s %s%s%s (not sent)\n", m.c_str(), tls ? "https://" : "http://", h.c_str(), p.c_str());
}
