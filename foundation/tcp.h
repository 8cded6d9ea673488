// TCP sockets of both programs: `tcp` is a listening socket, and
// `tcp::connection` a connection accepted from it or, in the device daemon,
// opened with `connect`. Both are handles on a shared record: copies share
// the socket, and the socket is closed once, when the last handle goes. A
// connection keeps its listener's record alive, so the listening socket stays
// open while any connection accepted from it lives.
//
// A connection works in one of two modes, fixed when it is made:
// - blocking (the application's LPCP connection): `send_pdu` writes the whole
//   text before it returns, `get_pdu` reads at most 2048 bytes, and `close`
//   closes the socket for every handle;
// - queued (the device daemon's connections): the socket never blocks;
//   `append_pdu` queues output, `send_pdu` appends and writes as much of the
//   queue as the socket takes, the main loop flushes the rest when the socket
//   is writable; `get_pdu` reads at most 4000 bytes; `close` drops only this
//   handle's share of the record.
#ifndef FOUNDATION_TCP_H
#define FOUNDATION_TCP_H

#include <memory>

#include "foundation/str.h"

class tcp {
    struct listener_record;

public:
    // A handle on a new, closed listening socket.
    tcp();

    // Opens the listening socket on the port (non-blocking), on the dotted
    // IPv4 address given, or on all local IPv4 addresses when it is empty;
    // false on any failure (an address that is not dotted IPv4 included),
    // nothing logged.
    bool set_port(int port, const str& address = str());

    // The listening socket's descriptor for `select`; -1 when none is open.
    int descriptor() const;

    enum class mode { blocking, queued };

    class connection {
    public:
        // Most bytes a queued connection holds unsent; output appended
        // beyond it is dropped whole (and counted), so that a peer that stops
        // reading cannot make the queue grow without end.
        static constexpr int max_queued = 16 * 1024 * 1024;

        // A handle without a connection (descriptor -1); `connect` gives it
        // one.
        connection() = default;

        // Accepts one pending connection on the listener. When none is
        // pending, or the accept fails, the descriptor is -1 and the remote
        // text empty; the caller checks the descriptor. A queued connection's
        // socket is made non-blocking.
        explicit connection(const tcp& listener, mode m = mode::blocking);

        // Queued mode: drops this handle's share of its connection first,
        // then starts a non-blocking connect to a numeric IPv4 host (no name
        // lookup). True when a socket exists afterwards: connected, or still
        // connecting (`check_error` tells later); false for a host that is
        // not a numeric address and on any socket failure, leaving the handle
        // on a record without socket.
        bool connect(const str& host, int port);

        // Blocking mode: closes the socket of every handle on this
        // connection. Queued mode: this handle lets go of the connection,
        // which is closed when no other handle shares it.
        void close();

        // One read of at most 2048 bytes (blocking mode) or 4000 bytes
        // (queued mode); empty at end of stream and on any error. Read only
        // after `select` has reported the descriptor.
        str get_pdu();

        // Blocking mode: writes queued output and then the text whole,
        // resuming after partial writes and signals; false (with a log line)
        // when the connection is closed or the write fails.
        // Queued mode: false, with the queue emptied, when there is no
        // socket; otherwise appends the text and makes one non-blocking write
        // of the queue, keeping what the socket did not take; false when the
        // write failed for another reason than a full socket (the queue
        // keeps its bytes). The main loop flushes with an empty text.
        bool send_pdu(const str& text);

        // Appends to the output queue without writing. Dropped (false) when
        // the handle has no socket or the queue would pass `max_queued`.
        bool append_pdu(const str& text);
        // True while queued output waits to be written.
        bool has_output() const;
        // Bytes of the output queue (not those the socket holds).
        int queued_bytes() const;
        // Bytes that `append_pdu` and `send_pdu` dropped on this connection.
        long long dropped_bytes() const;
        // Bytes on their way to the peer: the queue (queued mode) and what
        // the socket holds unsent or unacknowledged.
        long long pending_bytes() const;

        // The socket's local port; 0 without socket or when it cannot be
        // read.
        int local_port() const;
        // The socket's local IPv4 address as dotted text; empty without
        // socket, before a connect has given it one, or when it cannot be
        // read.
        str local_address() const;

        // True when the peer's address lies in the network of the local
        // address the connection came in on (that address's interface and
        // netmask); false without socket, when either address cannot be
        // read, and when no interface holds the local address.
        bool peer_in_local_network() const;

        // True exactly once for a connect that failed: the first call after
        // the socket of a `connect` in progress became writable reads the
        // socket's error; every later call, and every call on a connection
        // not made by `connect`, is false.
        bool check_error();

        // The socket's descriptor for `select`; -1 when there is none.
        int descriptor() const;
        // The peer as "a.b.c.d:port" (accepted), or the host and port given
        // to `connect`; empty when there is no connection.
        const str& remote() const;

    private:
        struct con_ref;
        std::shared_ptr<con_ref> ref;
    };

private:
    std::shared_ptr<listener_record> record;
};

#endif
