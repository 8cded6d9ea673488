#include "app/syslog_client.h"

void syslog_client::set_server(const str& text) {
    server = text;
    resolved = str();
}

void syslog_client::send(const str&, const struct tm&) {
    // Lines are not sent until the name of the server is resolved.
}
