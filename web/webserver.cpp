#include "web/webserver.h"

#include "foundation/debug_log.h"

void webserver::start() {
    http_connections = https_connections = xml_connections = tls_sessions = 0;
}

void webserver::receive(int connection, const str& data, int is_https) {
    debug_log(6, "webserver: %d bytes on %s connection %d not served\n", data.length(), is_https ? "HTTPS" : "HTTP",
              connection);
}

void webserver::accept(int connection, const str&, int is_xml) {
    if (is_xml) debug_log(6, "webserver: XML connection %d not served\n", connection);
}

void webserver::close(int, int, int) {}

str webserver::print_statistics() const {
    str s("http connections: ");
    s += str(http_connections, 0);
    s += "\r\nhttps connections: ";
    s += str(https_connections, 0);
    s += "\r\nxml connections: ";
    s += str(xml_connections, 0);
    s += "\r\ntls sessions: ";
    s += str(tls_sessions, 0);
    s += "\r\n";
    return s;
}
