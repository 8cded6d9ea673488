// Listening and accepted TCP sockets over IPv4.
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "foundation/debug_log.h"
#include "foundation/utils.h"

namespace {

// These sizes are the upper limits of one `get_pdu` read. Its stack buffer is sized by the queued
// value, so the blocking value must not be raised above it.
constexpr int blocking_receive_size = 2048;
constexpr int queued_receive_size = 4000;
// Connections a listener lets wait for their accept: a burst of clients
// queues instead of being dropped and retried by the clients' SYN timers.
constexpr int listen_backlog = 128;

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
    // -1 stands for "no socket", since 0 is a valid descriptor. The destructor and `set_port`
    // close only values from 0 up.
    int descriptor = -1;

    listener_record() = default;
    // The record owns its descriptor. A copy would close the same number a second time, by when it
    // may belong to another socket or file.
    listener_record(const listener_record&) = delete;
    listener_record& operator=(const listener_record&) = delete;
    ~listener_record() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

// The record exists before any socket does, so copies of this handle and connections made from it
// see the socket that a later `set_port` puts into it.
tcp::tcp() : record(std::make_shared<listener_record>()) {}

int tcp::descriptor() const { return record->descriptor; }

// The old socket goes first, so a failed call leaves no listener rather than the previous one. The
// change reaches the copies of this handle, as they share the record.
bool tcp::set_port(int port, const str& local_address) {
    if (record->descriptor >= 0) {
        ::close(record->descriptor);
        // Cleared at once because several returns below come before a new socket is stored. With
        // the old number left in place, the record's destructor would close it again.
        record->descriptor = -1;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!local_address.is_empty()) {
        str dotted = local_address;
        // Checked before the socket is created, so a refused address leaves nothing to close.
        // `inet_pton` returns 1 only for a valid dotted address; a host name gives 0.
        if (inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) != 1) return false;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!fits_select(fd)) {
        ::close(fd);
        return false;
    }
    record->descriptor = fd;

    const int one = 1;
    const int flags = fcntl(fd, F_GETFL);
    // The chain stops at the first step that fails. SO_REUSEADDR must precede `bind` to have an
    // effect on it: it lets a restarted program take the port while old connections still linger
    // in TIME_WAIT. O_NONBLOCK keeps an accept from hanging when the client has gone between
    // `select` and the accept.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd, listen_backlog) == 0 &&
        flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0)
        return true;
    // A socket that does not listen is no listener: selecting on it would
    // report it readable for ever.
    ::close(fd);
    record->descriptor = -1;
    return false;
}

// ---- connections -------------------------------------------------------------

struct tcp::connection::con_ref {
    int descriptor = -1;
    tcp::mode io_mode = tcp::mode::blocking;
    // Bytes accepted for sending and not yet written (queued mode).
    str output;
    // Counts bytes for the whole life of the record. `connect` makes a new record, so its count
    // starts at 0 again.
    long long dropped = 0;
    // Keeps the listening socket open while this connection lives.
    std::shared_ptr<listener_record> server;
    str remote;
    // A connect was started and its outcome not yet read by check_error.
    bool connecting = false;

    con_ref(std::shared_ptr<listener_record> listener, tcp::mode m) : io_mode(m), server(std::move(listener)) {}
    con_ref(const con_ref&) = delete;
    con_ref& operator=(const con_ref&) = delete;
    ~con_ref() { close(); }

    // May be called repeatedly: after the first call the descriptor is -1, so the destructor that
    // follows an explicit close does nothing.
    void close() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

    // The limit is tested by subtraction, which cannot overflow because the queue never exceeds
    // `max_queued`; adding the two lengths could. With 16777000 bytes queued, 216 are free: a text
    // of 216 bytes is taken, one of 217 is dropped whole.
    bool queue(const str& text) {
        if (text.is_empty()) return true;
        if (text.length() > max_queued - output.length()) {
            dropped += text.length();
            return false;
        }
        output += text;
        return true;
    }
};

namespace {

// `remote` returns a reference, so a handle without a record needs a text that outlives the call.
const str no_remote;

bool make_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

// Messages go out as soon as they are written: an answer followed by a
// request of its own would otherwise wait for the peer's delayed
// acknowledgement of the answer.
void send_at_once(int fd) {
    // The result is ignored on purpose of the connection's survival: without the option, messages
    // still arrive, only later.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// The shared record is made before the accept is tried. A failed accept therefore still leaves a
// record, with descriptor -1, in which `append_pdu` and `send_pdu` can count what they drop.
tcp::connection::connection(const tcp& listener, mode m) : ref(std::make_shared<con_ref>(listener.record, m)) {
    const int listening = listener.record->descriptor;
    if (listening < 0) return;
    sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener. Blocking mode
    // relies on that, and queued mode has to set the flag itself below. SOCK_CLOEXEC keeps the
    // socket out of programs started with exec.
    const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) return;

    char address[INET_ADDRSTRLEN] = "";
    if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    str remote(address);
    remote += ':';
    remote += str(static_cast<int>(ntohs(peer.sin_port)), 0);

    if (!fits_select(fd)) {
        if (m == mode::blocking)
            debug_log(1, "Refusing TCP connection from %s: descriptor %d is beyond the select limit\n",
                      remote.c_str(), fd);
        ::close(fd);
        return;
    }
    if (m == mode::queued && !make_non_blocking(fd)) {
        ::close(fd);
        return;
    }
    send_at_once(fd);
    // Stored only once all checks have passed. Until here the record does not own the socket,
    // which is why the failure paths above close `fd` themselves.
    ref->descriptor = fd;
    ref->remote = remote;
}

// Builds a fresh record instead of reusing the old one, so the queue, the drop count and the
// remote text start empty, and other handles on an earlier queued connection keep it undisturbed.
bool tcp::connection::connect(const str& host, int port) {
    close();
    ref = std::make_shared<con_ref>(nullptr, mode::queued);
    sockaddr_in peer;
    if (!utils::setinetadr(peer, port, host)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!fits_select(fd)) {
        ::close(fd);
        return false;
    }
    // A non-blocking connect interrupted by a signal goes on like one in
    // progress.
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (result < 0 && errno != EINPROGRESS && errno != EINTR) {
        ::close(fd);
        return false;
    }
    send_at_once(fd);
    ref->descriptor = fd;
    // A connect that succeeded at once has no outcome left to read, so the flag is set only for
    // one still under way.
    ref->connecting = result < 0;
    str remote = host;
    remote += ':';
    remote += str(port, 0);
    ref->remote = remote;
    return true;
}

// In blocking mode the record stays, so `remote` still names the peer and the other handles see
// descriptor -1. In queued mode this handle loses the record, and the socket closes in the
// destructor of `con_ref` once no handle is left.
void tcp::connection::close() {
    if (!ref) return;
    if (ref->io_mode == mode::blocking) {
        ref->close();
    } else {
        ref.reset();
    }
}

int tcp::connection::descriptor() const { return ref ? ref->descriptor : -1; }

// The reference points into the shared record. Copy the text if it is needed after a `close` or
// `connect` that may release that record.
const str& tcp::connection::remote() const { return ref ? ref->remote : no_remote; }

str tcp::connection::get_pdu() {
    if (!ref || ref->descriptor < 0) return str();
    char buffer[queued_receive_size];
    const size_t size = ref->io_mode == mode::queued ? queued_receive_size : blocking_receive_size;
    ssize_t n;
    do {
        // A read interrupted by a signal is repeated, as the empty text would otherwise look like
        // the end of the stream to the caller.
        n = recv(ref->descriptor, buffer, size, ref->io_mode == mode::queued ? MSG_DONTWAIT : 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return str();
    return str(buffer, static_cast<int>(n));
}

bool tcp::connection::append_pdu(const str& text) {
    if (!ref) return false;
    if (ref->descriptor < 0) {
        ref->dropped += text.length();
        return false;
    }
    return ref->queue(text);
}

bool tcp::connection::has_output() const { return ref && !ref->output.is_empty(); }

int tcp::connection::queued_bytes() const { return ref ? ref->output.length() : 0; }

long long tcp::connection::dropped_bytes() const { return ref ? ref->dropped : 0; }

long long tcp::connection::pending_bytes() const {
    if (!ref) return 0;
    int in_socket = 0;
    // SIOCOUTQ reports the bytes in the socket's send queue, and a failed query counts as 0. With
    // 300 bytes in `output` and 1200 in the socket, the result is 1500.
    if (ref->descriptor < 0 || ioctl(ref->descriptor, SIOCOUTQ, &in_socket) != 0) in_socket = 0;
    return ref->output.length() + static_cast<long long>(in_socket);
}

int tcp::connection::local_port() const {
    if (!ref || ref->descriptor < 0) return 0;
    sockaddr_in local;
    socklen_t n = sizeof local;
    if (getsockname(ref->descriptor, reinterpret_cast<sockaddr*>(&local), &n) < 0) return 0;
    return ntohs(local.sin_port);
}

str tcp::connection::local_address() const {
    if (!ref || ref->descriptor < 0) return str();
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (getsockname(ref->descriptor, reinterpret_cast<sockaddr*>(&local), &n) < 0 || local.sin_family != AF_INET ||
        local.sin_addr.s_addr == INADDR_ANY)
        return str();
    char text[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return str();
    return str(text);
}

bool tcp::connection::peer_in_local_network() const {
    if (!ref || ref->descriptor < 0) return false;
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(ref->descriptor, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        getpeername(ref->descriptor, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return false;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    bool inside = false;
    for (const ifaddrs* i = interfaces; i && !inside; i = i->ifa_next) {
        // `getifaddrs` may list entries without an address or netmask, and entries of other
        // families; reading those as IPv4 would follow a null pointer or misread the data.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (own != local.sin_addr.s_addr) continue;
        const uint32_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        inside = (peer.sin_addr.s_addr & mask) == (own & mask);
    }
    freeifaddrs(interfaces);
    return inside;
}

bool tcp::connection::check_error() {
    if (!ref || !ref->connecting) return false;
    // Cleared before the error is read, so the outcome is reported once at most. A call made
    // before the socket is writable would find no error yet and use up that one report.
    ref->connecting = false;
    int error = 0;
    socklen_t n = sizeof error;
    if (getsockopt(ref->descriptor, SOL_SOCKET, SO_ERROR, &error, &n) < 0) return false;
    return error > 0;
}

namespace {

// One non-blocking write of the queue; what the socket took leaves its front.
bool flush_queue(int fd, str& output) {
    if (output.is_empty()) return true;
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        n = send(fd, output.data(), static_cast<size_t>(output.length()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full socket is no failure: the queue stays as it is and waits for the next flush.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // After a partial write the rest moves to the front. With 5000 bytes queued and 3000 taken,
    // the last 2000 remain.
    output = output.substr(static_cast<int>(n), -1);
    return true;
}

}  // namespace

bool tcp::connection::send_pdu(const str& text) {
    if (!ref) return false;
    if (ref->io_mode == mode::queued) {
        if (ref->descriptor < 0) {
            // Both the waiting bytes and the new text are lost here, so both are counted before
            // the queue is emptied.
            ref->dropped += ref->output.length() + text.length();
            ref->output = str();
            return false;
        }
        // A text that does not fit is counted by `queue`, and the bytes already waiting are still
        // written. The value returned tells only how the write went.
        ref->queue(text);
        return flush_queue(ref->descriptor, ref->output);
    }

    if (ref->descriptor < 0) {
        debug_log(1, "Could not set via TCP:\n%s\n", first_line(text).c_str());
        return false;
    }
    // Output queued earlier by `append_pdu` goes in front, so the peer receives the bytes in the
    // order of the calls.
    const str whole = ref->output.is_empty() ? text : ref->output + text;
    ref->output = str();
    const char* p = whole.data();
    size_t left = static_cast<size_t>(whole.length());
    while (left > 0) {
        const ssize_t n = send(ref->descriptor, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the calls made for the log line may change `errno`.
            const int error = errno;
            debug_log(1, "TCP send to %s failed: %s\n", ref->remote.c_str(), std::strerror(error));
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
