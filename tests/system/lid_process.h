// The device daemon as a child process of a system test: the real lid on a
// simulated board in a scratch directory of its own, with the application it
// starts, a fake application (a listener that takes lid's LPCP connection in
// place of the phone application) and a recording relay between lid and the
// real phone application. Every wait is bounded, so a broken daemon fails
// the test instead of hanging it.
#ifndef TESTS_SYSTEM_LID_PROCESS_H
#define TESTS_SYSTEM_LID_PROCESS_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/child_environment.h"
#include "system/lpcp_client.h"
#include "system/process_readings.h"
#include "system/network_namespace.h"

#ifndef LID_PATH
#error "LID_PATH names the device daemon under test"
#endif
#ifndef VANT710_PATH
#error "VANT710_PATH names the phone application"
#endif

namespace system_test {

using namespace std::chrono_literals;

// Cuts LPCP messages out of a byte stream.
class lpcp_stream {
public:
    void feed(const char* bytes, size_t n) { input.append(bytes, n); }

    std::optional<lpcp_message> cut() { return cut_lpcp_message(input); }

    std::vector<lpcp_message> cut_all() {
        std::vector<lpcp_message> out;
        while (auto m = cut()) out.push_back(*m);
        return out;
    }

private:
    std::string input;
};

inline std::function<bool(const lpcp_message&)> is_request(const std::string& command) {
    return [command](const lpcp_message& m) { return m.is_request(command); };
}
inline bool is_reply(const lpcp_message& m) { return m.is_reply(); }

// A listener on the IPv4 address and on `port` when it is above 0, else on
// a free port, which it stores.
inline int listen_at(const std::string& address, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 0));
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The same on the loopback address.
inline int listen_loopback(int& port) { return listen_at("127.0.0.1", port); }

// A UDP socket bound to the IPv4 address and to `port` when it is above 0,
// else to a free port, which it stores; -1 when it could not be bound.
inline int bind_udp(const std::string& address, int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 0));
    socklen_t len = sizeof a;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A connection accepted within the time; -1 otherwise.
inline int accept_within(int listener, std::chrono::milliseconds within) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// lid's LPCP connection as the fake application sees it.
class lpcp_peer {
public:
    explicit lpcp_peer(int socket) : fd(socket) {}
    lpcp_peer(const lpcp_peer&) = delete;
    lpcp_peer& operator=(const lpcp_peer&) = delete;
    ~lpcp_peer() {
        if (fd >= 0) close(fd);
    }

    bool send(const std::string& bytes) { return send_all(fd, bytes); }

    // The next message, or nothing within the time.
    std::optional<lpcp_message> next(std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        for (;;) {
            if (auto m = stream.cut()) {
                seen.push_back(*m);
                return m;
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }

    // Messages up to the first that satisfies `wanted` (included last);
    // empty when it does not come within the time.
    std::vector<lpcp_message> until(const std::function<bool(const lpcp_message&)>& wanted,
                                    std::chrono::milliseconds within = 10s) {
        const auto deadline = clock_type::now() + within;
        std::vector<lpcp_message> out;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            auto m = next(left.count() > 0 ? left : 0ms);
            if (!m) return {};
            out.push_back(*m);
            if (wanted(*m)) return out;
        }
    }

    // True when lid closes the connection within the time.
    bool closed_by_peer(std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (!peer_closed)
            if (!read_more(deadline) && !peer_closed) return false;
        return true;
    }

    // Every message read so far, in order.
    std::vector<lpcp_message> seen;

private:
    bool read_more(clock_type::time_point deadline) {
        std::string got;
        if (peer_closed || !receive_some(fd, deadline, got, peer_closed)) return false;
        stream.feed(got.data(), got.size());
        return true;
    }

    int fd;
    lpcp_stream stream;
    bool peer_closed = false;
};

// The status line of lid's reply to the request with that CSeq.
inline std::string status_of_reply(lpcp_peer& application, int cseq) {
    const auto messages = application.until(
        [&](const lpcp_message& m) { return m.is_reply() && m.header("CSeq") == std::to_string(cseq); });
    return messages.empty() ? std::string("(no reply)") : messages.back().start_line;
}

// The fake application: listens on the LPCP port in place of the phone
// application, on loopback or on the address given (of a host that lid
// reaches through its network interface, its setting vantserver1).
class fake_application {
public:
    fake_application() { listener = listen_loopback(port); }
    explicit fake_application(const std::string& address) { listener = listen_at(address, port); }
    ~fake_application() {
        if (listener >= 0) close(listener);
    }
    fake_application(const fake_application&) = delete;
    fake_application& operator=(const fake_application&) = delete;

    bool listening() const { return listener >= 0; }
    std::unique_ptr<lpcp_peer> accept(std::chrono::milliseconds within) {
        const int fd = accept_within(listener, within);
        return fd < 0 ? nullptr : std::make_unique<lpcp_peer>(fd);
    }

    int port = -1;

private:
    int listener = -1;
};

// Length of the complete LPCP messages at the front of `bytes`.
// The end of the whole message that starts at `from`; npos while it is not
// all there.
inline size_t message_end(const std::string& bytes, size_t from) {
    const size_t end = bytes.find("\r\n\r\n", from);
    if (end == std::string::npos) return std::string::npos;
    size_t length = 0;
    const std::string head = bytes.substr(from, end - from);
    for (size_t line = 0; line < head.size();) {
        size_t stop = head.find("\r\n", line);
        if (stop == std::string::npos) stop = head.size();
        if (strncasecmp(head.c_str() + line, "Content-Length:", 15) == 0)
            length = std::strtoul(head.c_str() + line + 15, nullptr, 10);
        line = stop + 2;
    }
    return bytes.size() < end + 4 + length ? std::string::npos : end + 4 + length;
}

inline size_t complete_messages(const std::string& bytes) {
    size_t done = 0;
    for (size_t end; (end = message_end(bytes, done)) != std::string::npos;) done = end;
    return done;
}

// A relay between lid and the real phone application that records both
// directions. `cut` ends both connections at once, as if the application
// had gone away; lid's next connection is relayed to a new connection to
// the application. Given an injection, the relay hands it to the
// application once lid's SETTINGS END has passed, between two whole
// messages of lid (settings that the test gives the phone). Every message
// is kept with the time it passed the relay.
class recording_relay {
public:
    struct stamped {
        clock_type::time_point when;
        lpcp_message message;
    };

    explicit recording_relay(int application_port, std::string injection_text = std::string())
        : app_port(application_port), injection(std::move(injection_text)) {
        listener = listen_loopback(port);
        if (listener >= 0) worker = std::thread([this] { run(); });
    }
    ~recording_relay() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (listener >= 0) close(listener);
    }
    recording_relay(const recording_relay&) = delete;
    recording_relay& operator=(const recording_relay&) = delete;

    // Messages lid wrote, and messages the application wrote, so far.
    std::vector<lpcp_message> from_lid() { return without_times(stamped_from_lid()); }
    std::vector<lpcp_message> from_application() { return without_times(stamped_from_application()); }
    // The same with the time each message passed.
    std::vector<stamped> stamped_from_lid() {
        std::lock_guard<std::mutex> lock(mutex);
        return lid_messages;
    }
    std::vector<stamped> stamped_from_application() {
        std::lock_guard<std::mutex> lock(mutex);
        return app_messages;
    }
    // Waits until lid has answered the application's request: it answers a
    // TUNNEL UDP PDU once the datagram is out of its socket, so a datagram
    // seen here is on the wire, and its tunnel's port bound.
    bool lid_answered(const lpcp_message& request, std::chrono::milliseconds within) {
        const std::string cseq = request.header("CSeq");
        for (const auto deadline = clock_type::now() + within;; std::this_thread::sleep_for(20ms)) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const stamped& m : lid_messages)
                    if (m.message.is_reply() && m.message.header("CSeq") == cseq) return true;
            }
            if (clock_type::now() > deadline) return false;
        }
    }
    // lid's SETTINGS END has passed.
    bool settings_loaded() const { return loaded; }
    int connections() const { return relayed; }
    void cut() { cut_requested = true; }
    // Hands bytes (whole LPCP requests) to the application as if lid had
    // written them, between two whole messages of lid.
    void send_to_application(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        to_application += bytes;
    }
    bool injected() const { return done_injecting; }
    // Hands bytes (whole LPCP requests) to lid as if the application had
    // written them, between two whole messages of the application; lid's
    // replies go on to the application, which takes them as replies.
    void send_to_lid(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        to_lid += bytes;
    }
    // Keeps relaying but keeps only the messages, of either side, that
    // `keep` takes from now on (for floods, whose own messages would cost
    // the test too much memory); an empty one keeps them all again.
    void record_only(std::function<bool(const lpcp_message&)> keep) {
        std::lock_guard<std::mutex> lock(mutex);
        kept = std::move(keep);
    }
    // Hands lid's messages that `held` takes to the application only after
    // lid's next message that `release` takes, right behind it (in their
    // order): the application learns of one event in another order than
    // lid tells it. Meanwhile lid's messages pass whole, one by one.
    void hold_back(std::function<bool(const lpcp_message&)> held, std::function<bool(const lpcp_message&)> release) {
        std::lock_guard<std::mutex> lock(mutex);
        holding = std::move(held);
        releasing = std::move(release);
    }
    // Keeps relaying but stops keeping the messages.
    void stop_recording() {
        record_only([](const lpcp_message&) { return false; });
    }

    int port = -1;

private:
    static std::vector<lpcp_message> without_times(const std::vector<stamped>& messages) {
        std::vector<lpcp_message> out;
        out.reserve(messages.size());
        for (const stamped& m : messages) out.push_back(m.message);
        return out;
    }

    void run() {
        while (!stopping) {
            const int lid = accept_within(listener, 50ms);
            if (lid < 0) continue;
            const int app = connect_application();
            if (app < 0) {
                close(lid);
                continue;
            }
            relayed++;
            relay(lid, app);
            close(lid);
            close(app);
        }
    }

    int connect_application() {
        const auto deadline = clock_type::now() + 10s;
        while (!stopping && clock_type::now() < deadline) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(app_port));
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    void relay(int lid, int app) {
        lpcp_stream streams[2];
        {
            std::lock_guard<std::mutex> lock(mutex);
            lid_bytes.clear();  // what the last connection left unfinished
            unsent.clear();
            app_bytes.clear();
        }
        while (!stopping && !cut_requested) {
            std::string handing, handing_lid;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!to_application.empty() && lid_bytes.empty())
                    handing.swap(to_application);
                if (!to_lid.empty() && app_bytes.empty()) handing_lid.swap(to_lid);
            }
            if (!handing.empty() &&
                ::send(app, handing.data(), handing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(handing.size()))
                return;
            if (!handing_lid.empty() && ::send(lid, handing_lid.data(), handing_lid.size(), MSG_NOSIGNAL) !=
                                            static_cast<ssize_t>(handing_lid.size()))
                return;
            pollfd p[2] = {{lid, POLLIN, 0}, {app, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[65536];
                const ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                const auto now = clock_type::now();
                bool inject = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (i == 0) {
                        lid_bytes.append(buffer, static_cast<size_t>(n));
                        lid_bytes.erase(0, complete_messages(lid_bytes));
                    } else {
                        app_bytes.append(buffer, static_cast<size_t>(n));
                        app_bytes.erase(0, complete_messages(app_bytes));
                    }
                    streams[i].feed(buffer, static_cast<size_t>(n));
                    for (lpcp_message& m : streams[i].cut_all()) {
                        if (i == 0 && m.is_request("SETTINGS END")) loaded = true;
                        if (!kept || kept(m))
                            (i == 0 ? lid_messages : app_messages).push_back({now, std::move(m)});
                    }
                    inject = i == 0 && !injection.empty() && !done_injecting && loaded && lid_bytes.empty();
                }
                const int to = i == 0 ? app : lid;
                if (i == 0 && (holding || !unsent.empty())) {
                    if (!pass_holding(app, buffer, static_cast<size_t>(n))) return;
                } else if (::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    return;
                }
                if (inject) {
                    const ssize_t sent = ::send(app, injection.data(), injection.size(), MSG_NOSIGNAL);
                    if (sent != static_cast<ssize_t>(injection.size())) return;
                    done_injecting = true;
                }
            }
        }
        cut_requested = false;
    }

    // lid's bytes while messages are held back: each whole message goes on
    // or waits for the release.
    bool pass_holding(int app, const char* bytes, size_t n) {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            unsent.append(bytes, n);
            size_t done = 0;
            for (size_t end; (end = message_end(unsent, done)) != std::string::npos; done = end) {
                const std::string text = unsent.substr(done, end - done);
                lpcp_stream one;
                one.feed(text.data(), text.size());
                const std::vector<lpcp_message> parsed = one.cut_all();
                if (holding && !parsed.empty() && holding(parsed.front())) {
                    held_back += text;
                    continue;
                }
                out += text;
                if (holding && !parsed.empty() && releasing(parsed.front())) {
                    out += held_back;
                    held_back.clear();
                    holding = nullptr;
                    releasing = nullptr;
                }
            }
            unsent.erase(0, done);
        }
        return out.empty() || ::send(app, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }

    int app_port;
    std::string injection;
    int listener = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> cut_requested{false};
    std::atomic<bool> done_injecting{false};
    std::atomic<int> relayed{0};
    std::atomic<bool> loaded{false};
    std::mutex mutex;
    std::string lid_bytes;  // lid's message under way, to find the boundaries between them
    std::string app_bytes;  // the same of the application's
    std::string to_lid;
    std::function<bool(const lpcp_message&)> kept;  // empty: every message
    std::function<bool(const lpcp_message&)> holding, releasing;  // empty: nothing held back
    std::string unsent;     // lid's message under way while messages are held back
    std::string held_back;  // lid's messages held back, whole
    std::vector<stamped> lid_messages;
    std::vector<stamped> app_messages;
    std::string to_application;
};

// A loopback address of this process in the block 127.<block>/16, so that
// test runs side by side do not meet.
inline std::string own_address(int block) {
    const unsigned n = static_cast<unsigned>(getpid());
    return "127." + std::to_string(block) + "." + std::to_string((n / 254) % 256) + "." +
           std::to_string(n % 254 + 1);
}

// The first of the paths where an executable program stands; empty when the
// program is not installed (the test then skips).
inline std::string program_path(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return std::string();
}

// The tunnel traffic of both programs through a relay, for failure messages.
// The phone's log lines (its syslog datagrams through the relay), in order.
inline std::vector<std::string> phone_log_lines(recording_relay& relay) {
    std::vector<std::string> out;
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SYSLOG") out.push_back(m.body);
    return out;
}

// The same as one text, a line each.
inline std::string phone_log_text(recording_relay& relay) {
    std::string out;
    for (const std::string& line : phone_log_lines(relay)) out += line + "\n";
    return out;
}

// The first log line of the phone that holds `text`, waiting up to `within`
// for one; empty when none comes.
inline std::string wait_logged(recording_relay& relay, const std::string& text, std::chrono::milliseconds within) {
    const auto deadline = clock_type::now() + within;
    for (;;) {
        for (const std::string& line : phone_log_lines(relay))
            if (line.find(text) != std::string::npos) return line;
        if (clock_type::now() >= deadline) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

inline std::string tunnel_traffic(recording_relay& relay) {
    // Both directions in the order they passed; the phone's own log lines
    // are left out (a test shows them apart), a SIP message shows its
    // first line and its CSeq.
    std::vector<std::pair<recording_relay::stamped, const char*>> all;
    for (recording_relay::stamped& s : relay.stamped_from_application()) all.emplace_back(std::move(s), "app");
    for (recording_relay::stamped& s : relay.stamped_from_lid()) all.emplace_back(std::move(s), "lid");
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first.when < b.first.when; });
    std::string out;
    for (const auto& [s, who] : all) {
        const lpcp_message& m = s.message;
        if (m.start_line.compare(0, 6, "TUNNEL") != 0 || m.header("Name") == "SYSLOG") continue;
        out += std::string(who) + ": " + m.start_line + " " + m.header("Name") + " " + m.header("Remote") +
               m.header("Host") + " (" + std::to_string(m.body.size()) + " bytes)";
        if (m.header("Name").compare(0, 3, "SIP") == 0 && !m.body.empty()) {
            out += " " + m.body.substr(0, m.body.find('\r'));
            const size_t cseq = m.body.find("\nCSeq:");
            if (cseq != std::string::npos)
                out += " |" + m.body.substr(cseq + 6, m.body.find('\r', cseq) - cseq - 6);
        }
        out += "\n";
    }
    return out;
}

// A pseudo-terminal whose master side a thread reads into a text, so that
// a program that writes only to a terminal can be watched.
class terminal_capture {
public:
    terminal_capture() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        if (name) slave = name;
        // Keeping a slave open here means the master never sees the end of
        // every writer: the reader stops only when told to.
        keeper = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader = std::thread([this] { read_all(); });
    }
    ~terminal_capture() {
        stopping = true;
        if (reader.joinable()) reader.join();
        if (keeper >= 0) close(keeper);
        if (master >= 0) close(master);
    }
    terminal_capture(const terminal_capture&) = delete;
    terminal_capture& operator=(const terminal_capture&) = delete;

    const std::string& slave_path() const { return slave; }
    // Bytes typed on the terminal's keyboard.
    bool type(const std::string& bytes) {
        return master >= 0 && ::write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    std::string text() const {
        std::lock_guard<std::mutex> hold(lock);
        return captured;
    }

private:
    void read_all() {
        while (!stopping) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> hold(lock);
            captured.append(buffer, static_cast<size_t>(n));
        }
    }

    int master = -1;
    int keeper = -1;
    std::string slave;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::string captured;
    std::thread reader;
};

// lid on a simulated board of its own.
class lid_process {
public:
    lid_process() = default;
    lid_process(const lid_process&) = delete;
    lid_process& operator=(const lid_process&) = delete;
    ~lid_process() {
        stop();
        remove_board();
    }

    // A scratch board directory; made by start when not made before.
    const std::string& board() {
        if (directory.empty()) {
            char pattern[] = "/tmp/lid_system.XXXXXX";
            if (mkdtemp(pattern)) directory = pattern;
        }
        return directory;
    }

    // Makes start give lid a terminal as its standard output, as under
    // ./phone; `terminal_text` reads what lid wrote there. With `keyboard`
    // the terminal is also lid's standard input and the controlling
    // terminal of a session of its own, with lid in its foreground, so that
    // `type` reaches lid's keyboard input.
    void on_terminal(bool keyboard = false) {
        terminal = std::make_unique<terminal_capture>();
        terminal_keyboard = keyboard;
    }
    std::string terminal_text() const { return terminal ? terminal->text() : std::string(); }
    bool type(const std::string& bytes) { return terminal && terminal->type(bytes); }

    // Makes start run lid under the given program, as ./phone does with
    // scripts/supervise_lid.sh: the program is given lid's command line and
    // ends the run with its own status (what exit_status reports).
    void supervised_by(const std::string& supervisor_path) { supervisor = supervisor_path; }

    // Makes start run lid (and so the application it starts) inside the
    // named network namespace, which must outlive this object.
    void run_in_namespace(const std::string& network_namespace_name) { netns = network_namespace_name; }

    // An environment variable that start gives lid (LID_TEST_HOOKS=1 lets
    // the board's "clock" command move lid's clock).
    void set_environment(const std::string& name, const std::string& value) { environment.emplace_back(name, value); }

    // A script in the board directory that starts the real phone
    // application listening on the given LPCP port, with its test entry
    // ("TEST SIPSEND") when asked; empty on failure. lid starts the
    // application with an empty environment: the script also sends the
    // application's sanitizer reports into the board directory, where
    // sanitizer_reports finds them.
    // `extra` is appended to the application's command line as it stands.
    std::string application_wrapper(int application_port, bool test_hooks = false, const std::string& extra = "",
                                    const std::string& asan_extra = "") {
        if (board().empty()) return std::string();
        const std::string wrapper = directory + "/vant710.sh";
        {
            std::ofstream script(wrapper);
            script << "#!/bin/sh\n"
                   << (test_hooks ? "VANT710_TEST_HOOKS=1 " : "") << "ASAN_OPTIONS='log_path=" << directory
                   << "/asan" << asan_extra << "' UBSAN_OPTIONS='log_path=" << directory << "/ubsan:print_stacktrace=1' exec '"
                   << VANT710_PATH << "' \"$@\" --server-port " << application_port << extra << "\n";
            if (!script) return std::string();
        }
        return chmod(wrapper.c_str(), 0700) == 0 ? wrapper : std::string();
    }

    // Starts lid with the given application program on the LPCP port. lid and
    // what it starts form a process group of their own.
    bool start(const std::string& application, int lpcp_port) {
        if (board().empty()) {
            ADD_FAILURE() << "cannot make a board directory";
            return false;
        }
        const std::string port_text = std::to_string(lpcp_port);
        const std::string asan = "log_path=" + directory + "/asan:detect_leaks=1";
        const std::string ubsan = "log_path=" + directory + "/ubsan:print_stacktrace=1:halt_on_error=1";
        const std::string out_path = directory + "/stdout";
        const std::string err_path = directory + "/stderr";
        // Made before fork: the child only opens, duplicates and executes.
        std::vector<std::pair<std::string, std::string>> variables = {
            {"ASAN_OPTIONS", asan}, {"UBSAN_OPTIONS", ubsan}, {"LID_BOARD_APP", application},
            {"LID_TEST_HOOKS", "1"}};  // the board's "clock skip"
        variables.insert(variables.end(), environment.begin(), environment.end());
        const test_support::child_environment child_env(variables, {"LID_BOARD"});
        const std::string out_target = terminal ? terminal->slave_path() : out_path;
        const int out_flags = terminal ? O_WRONLY | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC;
        const std::string netns_path = netns.empty() ? std::string() : netns_detail::path_of(netns);
        std::vector<const char*> argv;
        if (!supervisor.empty()) argv.push_back(supervisor.c_str());
        for (const char* a : {LID_PATH, "--board", directory.c_str(), "--port", port_text.c_str()}) argv.push_back(a);
        argv.push_back(nullptr);
        const bool keyboard = terminal && terminal_keyboard;
        pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return false;
        }
        if (pid == 0) {
            // A session leader's first terminal opened without O_NOCTTY
            // becomes its controlling terminal.
            if (keyboard) setsid();
            else setpgid(0, 0);
            const int in = keyboard ? open(out_target.c_str(), O_RDONLY) : open("/dev/null", O_RDONLY);
            const int out = open(out_target.c_str(), out_flags, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) _exit(127);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (!netns_path.empty() && !netns_detail::enter_path(netns_path.c_str())) _exit(126);
            execve(argv[0], const_cast<char* const*>(argv.data()), child_env.get());
            _exit(127);
        }
        if (!keyboard) setpgid(pid, pid);
        group = pid;
        return true;
    }

    // One line to the board's control socket; the reply line, or empty when
    // there is none within the time.
    std::string control(const std::string& command) {
        const std::string path = directory + "/control";
        const auto deadline = clock_type::now() + 10s;
        int fd = -1;
        while (fd < 0 && clock_type::now() < deadline) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(20ms);
            }
        }
        if (fd < 0) return std::string();
        const std::string line = command + "\n";
        std::string reply;
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            while (reply.find('\n') == std::string::npos && clock_type::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char buffer[4096];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, static_cast<size_t>(n));
            }
        }
        close(fd);
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        return reply;
    }

    // Moves lid's clock forward (the board's control command), so that its
    // timers of seconds and minutes run now.
    bool skip_clock(long long milliseconds) { return control("clock skip " + std::to_string(milliseconds)) == "ok"; }

    // The exit status when lid ends within the time (-1 for a signal).
    std::optional<int> exit_status(std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                kill_group();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (r < 0 || clock_type::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    // A file of the board directory.
    std::string read(const std::string& name) const {
        std::ifstream f(directory + "/" + name);
        std::stringstream content;
        content << f.rdbuf();
        return content.str();
    }

    // The sanitizer reports lid left.
    std::string sanitizer_reports() const {
        std::string out;
        DIR* d = opendir(directory.c_str());
        if (!d) return out;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, 5, "asan.") != 0 && name.compare(0, 6, "ubsan.") != 0) continue;
            out += "--- " + name + ":\n" + read(name);
        }
        closedir(d);
        return out;
    }

    // Ends lid and everything it started.
    void stop() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        kill_group();
    }

    pid_t process() const { return pid; }

    // At a test's end: lid still runs and no sanitizer reported anything.
    void expect_running_clean() {
        EXPECT_FALSE(exit_status(std::chrono::milliseconds(0))) << "lid ended\n" << read("stderr");
        EXPECT_EQ(sanitizer_reports(), "");
    }

private:
    void kill_group() {
        if (group > 0) kill(-group, SIGKILL);
    }

    void remove_board() {
        if (directory.empty()) return;
        nftw(
            directory.c_str(),
            [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    std::string directory;
    std::string netns;
    std::unique_ptr<terminal_capture> terminal;
    bool terminal_keyboard = false;
    std::string supervisor;
    std::vector<std::pair<std::string, std::string>> environment;
    pid_t pid = -1;
    pid_t group = -1;
};

}  // namespace system_test

#endif
