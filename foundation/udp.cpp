// UDP sockets over IPv4 for the device daemon.
#include "foundation/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/utils.h"

namespace {

// One buffer for every UDP receive of the process; the datagram is copied
// out at once.
unsigned char receive_buffer[udp::receive_size];

// The result of shutdown is ignored, so the descriptor is given up whatever it reports.
void shut_and_close(int fd) {
    shutdown(fd, SHUT_RD);
    ::close(fd);
}

}  // namespace

// The record owns the descriptor and is therefore not copyable: two records with the same number
// would close it twice, and the second close could hit a descriptor opened since. Handles share
// one record through the shared_ptr instead.
struct udp::socket_reference {
    int fd = -1;
    sockaddr_in destination;
    int destination_port = 0;
    str destination_host;

    // A zero sin_port marks the destination as not set; send_pdu and destination_address test for
    // it.
    socket_reference() { std::memset(&destination, 0, sizeof destination); }
    socket_reference(const socket_reference&) = delete;
    socket_reference& operator=(const socket_reference&) = delete;
    ~socket_reference() { close(); }

    // Resetting fd to -1 makes a repeated close harmless, so the destructor may follow an explicit
    // close.
    void close() {
        if (fd >= 0) shut_and_close(fd);
        fd = -1;
    }
};

udp::udp() : ref(std::make_shared<socket_reference>()) {}

// Acts on the shared record, so every copy of this handle loses its socket too.
void udp::close() { ref->close(); }

int udp::descriptor() const { return ref->fd; }

bool udp::set_port(int port, const str& group, int n) {
    if (port < 0 || port > 65535) return false;
    ref->close();
    // Close-on-exec keeps the socket out of programs the process starts.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The main loop watches the socket with select.
    if (fd >= FD_SETSIZE) {
        ::close(fd);
        return false;
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        ::close(fd);
        return false;
    }
    // Stored only once bound, so a failure above leaves the record at -1, while a multicast
    // failure below returns false with a socket that still works for unicast.
    ref->fd = fd;
    if (group.is_empty()) return true;

    sockaddr_in group_address;
    // Only a numeric group passes, since setinetadr looks up no names; the membership takes the
    // address alone and ignores n.
    if (!utils::setinetadr(group_address, n, group)) return false;
    ip_mreq membership;
    std::memset(&membership, 0, sizeof membership);
    membership.imr_multiaddr = group_address.sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) return false;
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any) == 0;
}

void udp::get_pdu(unsigned char* buffer, int length, int& received, sockaddr_in& from) {
    received = 0;
    // The sender may be filled in even for a dropped datagram, so callers must judge by
    // `received`, not by `from`.
    std::memset(&from, 0, sizeof from);
    if (ref->fd < 0 || length < 0) return;
    socklen_t from_length = sizeof from;
    ssize_t n;
    do {
        n = recvfrom(ref->fd, buffer, static_cast<size_t>(length), MSG_TRUNC | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &from_length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Closing sets the shared descriptor to -1, so a select loop must ask descriptor() again
        // after a receive.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) ref->close();
        return;
    }
    // With MSG_TRUNC the result is the datagram's full length, which may
    // exceed the buffer: such a datagram is incomplete and dropped.
    if (n > length) return;
    // A 150-byte datagram for a 100-byte buffer gave n = 150 and has returned above; here n is at
    // most length, so the cast loses nothing.
    received = static_cast<int>(n);
}

str udp::get_pdu(sockaddr_in& from) {
    int received = 0;
    get_pdu(receive_buffer, receive_size, received, from);
    // A datagram without payload also ends here and looks the same as no datagram.
    if (received <= 0) return str();
    return str(reinterpret_cast<const char*>(receive_buffer), received);
}

bool udp::conv(int port, const str& host, sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    if (port < 0 || port > 65535) return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (host.is_empty()) {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    // Numeric texts skip the resolver, including the short forms inet_aton accepts: "127.1"
    // becomes 127.0.0.1. On failure the port is already filled in, so the failure paths below
    // reset it to 0.
    if (utils::setinetadr(out, port, host)) return true;
    // A name: refuse one with a NUL byte inside, which the resolver would
    // read only in part.
    str name = host;
    for (int i = 0; i < name.length(); i++) {
        if (name[i] == 0) {
            out.sin_port = 0;
            return false;
        }
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // The lookup is synchronous: the caller waits until the resolver answers or gives up.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        out.sin_port = 0;
        return false;
    }
    out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// The port and host are kept even when conv fails, and conv writes straight into the shared
// record, so a failed call also replaces the earlier destination for every copy.
bool udp::set_destination(int port, const str& host) {
    if (!ref) return false;
    ref->destination_port = port;
    ref->destination_host = host;
    return conv(port, host, ref->destination);
}

void udp::get_destination(int& port, str& host) const {
    port = ref->destination_port;
    host = ref->destination_host;
}

str udp::destination_address() const {
    if (!ref || ref->destination.sin_port == 0) return str();
    char text[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &ref->destination.sin_addr, text, sizeof text)) return str();
    return str(text);
}

bool udp::send_pdu(const unsigned char* data, int length) {
    if (ref->destination.sin_port == 0 || ref->fd < 0 || length < 0) return false;
    ssize_t n;
    do {
        n = sendto(ref->fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&ref->destination), sizeof ref->destination);
    } while (n < 0 && errno == EINTR);
    // A full send buffer gives -1 and so false; unlike a failed receive, a failed send leaves the
    // socket open.
    return n == length;
}

bool udp::send_pdu(const str& data) {
    return send_pdu(reinterpret_cast<const unsigned char*>(data.data()), data.length());
}

int udp::get_port() const {
    if (ref->fd < 0) return 0;
    sockaddr_in local;
    socklen_t n = sizeof local;
    // Asking the kernel yields the real port after set_port(0), where it chose one itself.
    if (getsockname(ref->fd, reinterpret_cast<sockaddr*>(&local), &n) < 0) return 0;
    return ntohs(local.sin_port);
}

// The option belongs to the open socket, so it must be set again after set_port opens a new one;
// without a socket the call fails with -1.
int udp::set_tos(unsigned char tos) {
    const int value = tos;
    return setsockopt(ref->fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
}
