// A small LPCP peer for the system tests: connects to the phone application
// as a device daemon would, writes requests and reads back whole messages.
// Every wait is bounded so that a broken application fails the test instead
// of hanging it.
#ifndef TESTS_SYSTEM_LPCP_CLIENT_H
#define TESTS_SYSTEM_LPCP_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <strings.h>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace system_test {

using clock_type = std::chrono::steady_clock;

// One message as the application wrote it.
struct lpcp_message {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The header's value (names compared without case); empty when absent.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return std::string();
    }
    bool is_reply() const { return start_line.compare(0, 9, "LPCP/1.1 ") == 0; }
    // A request whose line begins with `command` (as "SETTINGS STORE").
    bool is_request(const std::string& command) const {
        return start_line == command + " LPCP/1.1";
    }
    std::string text() const {
        std::string out = start_line + "\r\n";
        for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
        return out + "\r\n" + body;
    }
};

using test_support::free_port;
using test_support::free_media_ports;
using test_support::free_sip_port;
using test_support::free_ports;

// Cuts the first complete LPCP message off the front of `input`; nothing
// while the message is incomplete.
inline std::optional<lpcp_message> cut_lpcp_message(std::string& input) {
    const size_t end = input.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    lpcp_message m;
    size_t line_start = 0;
    bool first = true;
    while (line_start < end) {
        size_t line_end = input.find("\r\n", line_start);
        if (line_end > end) line_end = end;
        const std::string line = input.substr(line_start, line_end - line_start);
        if (first) {
            m.start_line = line;
            first = false;
        } else {
            const size_t colon = line.find(':');
            std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            m.headers.emplace_back(line.substr(0, colon), value);
        }
        line_start = line_end + 2;
    }
    const size_t length = static_cast<size_t>(std::strtoul(m.header("Content-Length").c_str(), nullptr, 10));
    if (input.size() < end + 4 + length) return std::nullopt;
    m.body = input.substr(end + 4, length);
    input.erase(0, end + 4 + length);
    return m;
}

// Writes all of `bytes` to a connection; false when it has ended.
inline bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits until `deadline` for bytes on a connection and appends them to
// `into`. False when none came in time, and when the connection ended (then
// with `closed` set).
inline bool receive_some(int fd, clock_type::time_point deadline, std::string& into, bool& closed) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;  // end of stream or reset
            return false;
        }
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

class lpcp_client {
public:
    lpcp_client() = default;
    lpcp_client(const lpcp_client&) = delete;
    lpcp_client& operator=(const lpcp_client&) = delete;
    lpcp_client(lpcp_client&& other) noexcept
        : fd(std::exchange(other.fd, -1)), input(std::move(other.input)), peer_closed(other.peer_closed) {}
    ~lpcp_client() { disconnect(); }

    // Connects to the loopback port, retrying while the application is still
    // starting; false when nothing accepts within the time.
    bool connect_to(int port, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        disconnect();
        const auto deadline = clock_type::now() + within;
        for (;;) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            disconnect();
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void disconnect() {
        if (fd >= 0) close(fd);
        fd = -1;
        input.clear();
        peer_closed = false;
    }

    bool connected() const { return fd >= 0; }

    // Writes all bytes; false when the application has closed the connection.
    bool send(const std::string& bytes) { return send_all(fd, bytes); }

    // The next whole message, or nothing when none arrives within the time
    // (or the connection ends first).
    std::optional<lpcp_message> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto deadline = clock_type::now() + within;
        for (;;) {
            if (auto m = cut_message()) return m;
            if (!read_more(deadline)) return std::nullopt;
        }
    }

    // Messages until one satisfies `wanted` (which is included last); empty
    // when it does not come within the time.
    template <class predicate>
    std::vector<lpcp_message> until(predicate wanted, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto deadline = clock_type::now() + within;
        std::vector<lpcp_message> seen;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            auto m = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
            if (!m) return {};
            seen.push_back(*m);
            if (wanted(seen.back())) return seen;
        }
    }

    // True when the application ends the connection within the time; what
    // it still sends before is discarded.
    bool closed_by_peer(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto deadline = clock_type::now() + within;
        while (!peer_closed) {
            input.clear();
            if (!read_more(deadline) && !peer_closed) return false;
        }
        return true;
    }

    // Nothing arrives within the time (a short look, for "no answer").
    bool quiet_for(std::chrono::milliseconds span) {
        if (!input.empty()) return false;
        return !read_more(clock_type::now() + span) && !peer_closed && input.empty();
    }

private:
    bool read_more(clock_type::time_point deadline) {
        return fd >= 0 && !peer_closed && receive_some(fd, deadline, input, peer_closed);
    }

    std::optional<lpcp_message> cut_message() { return cut_lpcp_message(input); }

    int fd = -1;
    std::string input;
    bool peer_closed = false;
};

// Request texts as a daemon writes them.
inline std::string request(const std::string& line, int cseq, const std::string& headers = "",
                           const std::string& body = "") {
    std::string out = line + " LPCP/1.1\r\n" + headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "CSeq: " + std::to_string(cseq) + "\r\n\r\n" + body;
}

inline std::string settings_parm(const std::string& name, const std::string& value, int cseq,
                                 const std::string& permission = "RW") {
    return "SETTINGS PARM LPCP/1.1\r\nName: " + name + "\r\nPermission: " + permission +
           "\r\nContent-Length: " + std::to_string(value.size()) + "\r\nCSeq: " + std::to_string(cseq) +
           "\r\n\r\n" + value;
}

}  // namespace system_test

#endif
