// Listening and accepted TCP sockets over IPv4.
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "foundation/debug_log.h"

namespace {

constexpr int receive_size = 2048;

// The main loop watches every descriptor with `select`, which cannot take
// descriptors at or above FD_SETSIZE.
bool fits_select(int fd) { return fd < FD_SETSIZE; }

// The first line of a text, NUL-free, for log lines: the whole of an
// outgoing message may carry settings such as passwords.
str first_line(const str& text) {
    str line = text.get_line(0, false);
    for (int i = 0; i < line.length(); i++)
        if (line[i] == 0) return line.substr(0, i);
    return line;
}

}  // namespace

// ---- listening socket --------------------------------------------------------

struct tcp::listener_record {
    int descriptor = -1;

    listener_record() = default;
    listener_record(const listener_record&) = delete;
    listener_record& operator=(const listener_record&) = delete;
    ~listener_record() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

tcp::tcp() : record(std::make_shared<listener_record>()) {}

int tcp::descriptor() const { return record->descriptor; }

bool tcp::set_port(int port) {
    if (record->descriptor >= 0) {
        ::close(record->descriptor);
        record->descriptor = -1;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!fits_select(fd)) {
        ::close(fd);
        return false;
    }
    record->descriptor = fd;

    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return false;
    if (listen(fd, 1) < 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

// ---- accepted connection -----------------------------------------------------

struct tcp::connection::con_ref {
    int descriptor = -1;
    // Keeps the listening socket open while this connection lives.
    std::shared_ptr<listener_record> server;
    str remote;

    explicit con_ref(std::shared_ptr<listener_record> listener) : server(std::move(listener)) {}
    con_ref(const con_ref&) = delete;
    con_ref& operator=(const con_ref&) = delete;
    ~con_ref() { close(); }

    void close() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }
};

tcp::connection::connection(const tcp& listener) : ref(std::make_shared<con_ref>(listener.record)) {
    const int listening = listener.record->descriptor;
    if (listening < 0) return;
    sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) return;

    char address[INET_ADDRSTRLEN] = "";
    if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    str remote(address);
    remote += ':';
    remote += str(static_cast<int>(ntohs(peer.sin_port)), 0);

    if (!fits_select(fd)) {
        debug_log(1, "Refusing TCP connection from %s: descriptor %d is beyond the select limit\n",
                  remote.c_str(), fd);
        ::close(fd);
        return;
    }
    ref->descriptor = fd;
    ref->remote = remote;
}

void tcp::connection::close() { ref->close(); }

int tcp::connection::descriptor() const { return ref->descriptor; }

const str& tcp::connection::remote() const { return ref->remote; }

str tcp::connection::get_pdu() {
    if (ref->descriptor < 0) return str();
    char buffer[receive_size];
    ssize_t n;
    do {
        n = recv(ref->descriptor, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return str();
    return str(buffer, static_cast<int>(n));
}

bool tcp::connection::send_pdu(const str& text) {
    if (ref->descriptor < 0) {
        debug_log(1, "Could not set via TCP:\n%s\n", first_line(text).c_str());
        return false;
    }
    const char* p = text.data();
    size_t left = static_cast<size_t>(text.length());
    while (left > 0) {
        const ssize_t n = send(ref->descriptor, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            debug_log(1, "TCP send to %s failed: %s\n", ref->remote.c_str(), std::strerror(error));
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
