#ifndef WEB_WEBCLIENT_H
#define WEB_WEBCLIENT_H

#include "foundation/str.h"

// The web client of a phone: documents and sound fetched through the
// daemon's "WC" tunnels.
class webclient {
public:
    void receive(const str& data, int number);
    void close(int number);
    void flow_control(int size);

    // Called when a request ends: the host and port, the path, the HTTP
    // status (404 when the host cannot be resolved) and the body.
    using reply_handler = void (*)(void* context, const str& host, const str& path, int status, const str& body);
    // For an "http" or "https" URL the host with its port (":80" or ":443"
    // added when none is named) and the path ("/" when empty); 1 for
    // "https", else 0. Any other scheme leaves both empty and gives 0.
    static int split_url(const str& url, str& host, str& path);
    // Starts a request in the background; the handler runs when it ends.
    void get(const str& host, const str& path, const str& method, const str& body, const str& extra_headers,
             reply_handler reply, void* context, int tls);
};

#endif
