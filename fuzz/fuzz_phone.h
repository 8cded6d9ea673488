// A started phone for the fuzz targets that drive the whole application:
// the target plays its daemon on one end of a loopback connection, hands it
// LPCP messages as the daemon would (feed) and reads back what it wrote
// (written). The listener stays for the process; a target may start a phone
// once and keep it, or start a fresh one for each input and end it after.
#ifndef FUZZ_FUZZ_PHONE_H
#define FUZZ_FUZZ_PHONE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/phone.h"
#include "foundation/tcp.h"
#include "fuzz/fuzz_check.h"

namespace fuzz_phone {

struct daemon_link {
    tcp listener;
    int port = 0;      // the listener's, once it is bound
    int daemon = -1;   // the daemon's end of the phone's connection
    phone* the_phone = nullptr;
};

// Connects the daemon's end to the listener, binding it on a free port of
// 41000 to 41999 the first time: false when no port or no connection.
inline bool connect_daemon(daemon_link& link) {
    for (int port = link.port ? link.port : 41000; port < 42000 && link.daemon < 0; port++) {
        if (!link.port && !link.listener.set_port(port, str("127.0.0.1"))) continue;
        link.port = port;
        link.daemon = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(link.daemon, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        close(link.daemon);
        link.daemon = -1;
        if (link.port) return false;
    }
    if (link.daemon < 0) return false;
    fcntl(link.daemon, F_SETFL, O_NONBLOCK);
    return true;
}

// A phone on a new connection of the listener, first of the process's
// phones and the current one, started: it has sent its first requests.
inline void start_phone(daemon_link& link) {
    check(connect_daemon(link));
    // The listener is non-blocking: wait until the connection is there.
    for (int i = 0; i < 100 && !link.the_phone; i++) {
        phones.push_front(new phone(link.listener));
        if (phones.front()->connection.descriptor() >= 0) {
            link.the_phone = phones.front();
        } else {
            delete phones.front();
            phones.pop_front();
            usleep(10000);
        }
    }
    check(link.the_phone != nullptr);
    current_phone = phones.begin();
    link.the_phone->start();
}

// Ends the phone and its connection; the listener stays for the next.
inline void end_phone(daemon_link& link) {
    if (link.the_phone) {
        for (auto it = phones.begin(); it != phones.end(); ++it) {
            if (*it != link.the_phone) continue;
            phones.erase(it);
            break;
        }
        delete link.the_phone;
        link.the_phone = nullptr;
        current_phone = list_phonep::iterator();
    }
    if (link.daemon >= 0) close(link.daemon);
    link.daemon = -1;
}

// What the phone wrote to its daemon since the last look. A burst that
// filled the socket is still on its way after the phone's writes returned:
// read until the phone's side holds nothing unsent.
inline std::string written(daemon_link& link) {
    std::string out;
    char buffer[65536];
    for (int waits = 0; waits < 200;) {
        const ssize_t n = read(link.daemon, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (link.the_phone->connection.pending_bytes() == 0) break;
        pollfd w{link.daemon, POLLIN, 0};
        poll(&w, 1, 10);
        waits++;
    }
    return out;
}

// An LPCP message: start line (without the version), header lines, body.
inline std::string lpcp(const std::string& start, const std::string& headers, const std::string& body, int cseq) {
    return start + " LPCP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n" + body;
}

// Hands bytes to the phone's reader as the main loop would.
inline void feed(daemon_link& link, const std::string& bytes) {
    current_phone = phones.begin();
    link.the_phone->receive_lpcp(str(bytes.data(), static_cast<int>(bytes.size())));
}

// The value of the first header line `name` of an LPCP or SIP head, empty
// when there is none.
inline std::string header(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Each LPCP message of what the phone wrote, in order: its head (start
// line and headers, through the last line's CR LF) and its body, as long as
// its Content-Length says. A stream that does not split so is a failure.
template <typename Take>
void for_each_message(const std::string& stream, Take take) {
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t end = stream.find("\r\n\r\n", pos);
        check(end != std::string::npos);
        const std::string head = stream.substr(pos, end + 2 - pos);
        const std::string length = header(head, "Content-Length");
        const size_t body_length = length.empty() ? 0 : std::stoul(length);
        check(end + 4 + body_length <= stream.size());
        pos = end + 4 + body_length;
        take(head, stream.substr(end + 4, body_length));
    }
}

}  // namespace fuzz_phone

#endif
