#ifndef WEB_WEBSERVER_H
#define WEB_WEBSERVER_H

#include "foundation/str.h"
#include "security/tls_connection.h"

// The web server of a phone: HTTP, HTTPS and the XML socket, reached through
// the daemon's TCP tunnels.
class webserver {
public:
    void start();
    // The HTTPS certificate and key, for every server-role TLS connection:
    // those of `webserver_cert`; when it is empty (the phone's first start)
    // a pair of the phone's own is made on this first use and stored there.
    const tls_identity& https_identity();
    // The server-role TLS connection of a new HTTPS connection: it presents
    // `https_identity`, and speaks the weak suites only when the setting
    // `tls_weak_suites` is on.
    tls_connection new_https_tls();
    void receive(int connection, const str& data, int is_https);
    void accept(int connection, const str& remote, int is_xml);
    void close(int connection, int is_https, int is_xml);
    str print_statistics() const;

    tls_identity identity;  // the HTTPS server's certificate and key
    bool identity_loaded = false;

    int language = 0;  // current web language: a column of the web text table
    int http_connections = 0;
    int https_connections = 0;
    int xml_connections = 0;
    int tls_sessions = 0;
};

#endif
