#ifndef WEB_WEBSERVER_H
#define WEB_WEBSERVER_H

#include "foundation/str.h"

// The web server of a phone: HTTP, HTTPS and the XML socket, reached through
// the daemon's TCP tunnels.
class webserver {
public:
    void start();
    void receive(int connection, const str& data, int is_https);
    void accept(int connection, const str& remote, int is_xml);
    void close(int connection, int is_https, int is_xml);
    str print_statistics() const;

    int language = 0;  // current web language: a column of the web text table
    int http_connections = 0;
    int https_connections = 0;
    int xml_connections = 0;
    int tls_sessions = 0;
};

#endif
