// The application's TCP sockets: `tcp` is a listening socket (the LPCP port),
// `tcp::connection` a connection accepted from it. Both are handles on a
// shared record: copies share the socket, and the socket is closed once, when
// the last handle goes. A connection keeps its listener's record alive, so the
// listening socket stays open while any connection accepted from it lives.
#ifndef FOUNDATION_TCP_H
#define FOUNDATION_TCP_H

#include <memory>

#include "foundation/str.h"

class tcp {
    struct listener_record;

public:
    // A handle on a new, closed listening socket.
    tcp();

    // Opens the listening socket on the port (all local IPv4 addresses,
    // non-blocking); false on any failure, nothing logged.
    bool set_port(int port);

    // The listening socket's descriptor for `select`; -1 when none is open.
    int descriptor() const;

    class connection {
    public:
        // Accepts one pending connection on the listener. When none is
        // pending, or the accept fails, the descriptor is -1 and the remote
        // text empty; the caller checks the descriptor.
        explicit connection(const tcp& listener);

        // Closes the socket of every handle on this connection.
        void close();

        // One read of at most 2048 bytes; empty at end of stream and on any
        // error. Read only after `select` has reported the descriptor.
        str get_pdu();

        // Writes the whole text, resuming after partial writes and signals;
        // false (with a log line) when the connection is closed or the write
        // fails.
        bool send_pdu(const str& text);

        // The accepted socket's descriptor for `select`; -1 when closed.
        int descriptor() const;
        // The peer as "a.b.c.d:port"; empty when the accept failed.
        const str& remote() const;

    private:
        struct con_ref;
        std::shared_ptr<con_ref> ref;
    };

private:
    std::shared_ptr<listener_record> record;
};

#endif
