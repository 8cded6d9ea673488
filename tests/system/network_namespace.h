// Network namespaces for system tests: a namespace per role (a LAN, a router,
// the internet side) that lives as long as its object, veth links between
// namespaces, nftables rulesets inside one, programs started inside one, and
// a guard that moves the calling thread into a namespace for a while so that
// the sockets it creates there stay there (a relay, a listener of the test).
//
// Names carry the test process's id, so that parallel runs never meet, and
// a namespace whose process is gone (a crashed run) is removed by the next
// run before it makes its own. Without root, or without ip and nft, the
// tests skip with the reason that network_namespace_unavailable gives.
//
// Typical use:
//     network_namespace lan("lan"), router("router");
//     connect_namespaces(lan, "eth0", "10.0.0.2/24", router, "lan0", "10.0.0.1/24");
//     lan.add_route("default", "10.0.0.1");
//     router.enable_forwarding();
//     router.apply_ruleset("table ip nat { ... }");
//     namespace_program server(router, {"/usr/sbin/prog", "-x"}, "/tmp/prog.log");
//     { namespace_guard inside(lan); /* sockets made here live in lan */ }
#ifndef TESTS_SYSTEM_NETWORK_NAMESPACE_H
#define TESTS_SYSTEM_NETWORK_NAMESPACE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace system_test {

namespace netns_detail {

constexpr const char* name_prefix = "vtst-";
constexpr const char* netns_directory = "/run/netns/";

inline std::string path_of(const std::string& name) { return netns_directory + name; }

// Moves the calling thread into the namespace of that path; false when it
// cannot. Allocates nothing, so a child forked from a test's threads may
// call it.
inline bool enter_path(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// Moves the calling thread into the named namespace; false when it cannot.
inline bool enter(const std::string& name) { return enter_path(path_of(name).c_str()); }

}  // namespace netns_detail

// Moves the calling thread (a forked child, typically) into the named
// namespace. Used between fork and exec.
inline bool enter_network_namespace(const std::string& name) { return netns_detail::enter(name); }

// The full path of an installed program found in the usual system
// directories; empty when it is not installed.
inline std::string installed_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// Runs a program to its end, inside the named namespace when one is given,
// with `input` on its standard input; its standard output and error go to
// `output` when given. The exit status; -1 when it could not run, ended by a
// signal, or took longer than `within` (it is then killed).
inline int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                       const std::string& netns = std::string(), const std::string& input = std::string(),
                       std::chrono::milliseconds within = std::chrono::seconds(20)) {
    if (argv.empty()) return -1;
    int out_pipe[2];
    int in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string netns_path = netns.empty() ? std::string() : netns_detail::path_of(netns);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(out_pipe[1], STDERR_FILENO);
        if (!netns_path.empty() && !netns_detail::enter_path(netns_path.c_str())) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return -1;
    }
    // The input is small (a ruleset); a program that does not read it gets
    // EPIPE, which is ignored.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out_pipe[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = text;
    if (timed_out || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace netns_detail {

inline std::string ip_path() { return installed_program("ip"); }

// The process ids inside a namespace.
inline std::vector<pid_t> pids_in(const std::string& name) {
    std::string out;
    std::vector<pid_t> pids;
    if (run_program({ip_path(), "netns", "pids", name}, &out) != 0) return pids;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const long pid = std::strtol(out.c_str() + at, nullptr, 10);
        if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
        at = end + 1;
    }
    return pids;
}

// Ends what runs inside the namespace and removes it.
inline void remove(const std::string& name) {
    for (const pid_t pid : pids_in(name)) {
        if (pid == getpid()) continue;  // a thread of the test inside it
        kill(pid, SIGKILL);
        // Reaps it when it is a child of ours; returns at once otherwise.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    run_program({ip_path(), "netns", "del", name});
}

// True while the process runs (a zombie that waits to be reaped has ended).
inline bool process_runs(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return true;
    buffer[n] = '\0';
    const char* end = std::strrchr(buffer, ')');  // the name may hold blanks
    return !(end && end[1] == ' ' && end[2] == 'Z');
}

// Removes the namespaces that earlier test processes left behind when they
// crashed: ours carry the process id after the prefix. Once per process.
inline void remove_leftovers() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    DIR* d = opendir(netns_directory);
    if (!d) return;
    std::vector<std::string> stale;
    const std::string prefix = name_prefix;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || pid == getpid()) continue;
        if (!process_runs(static_cast<pid_t>(pid))) stale.push_back(name);
    }
    closedir(d);
    for (const std::string& name : stale) remove(name);
}

}  // namespace netns_detail

// A network namespace of its own, with loopback up, removed (with whatever
// still runs inside it) on destruction. The role is part of the name, for
// the eye: "lan", "nat", "wan".
class network_namespace {
public:
    explicit network_namespace(const std::string& role) {
        static std::atomic<int> counter{0};
        netns_detail::remove_leftovers();
        name_ = std::string(netns_detail::name_prefix) + std::to_string(getpid()) + "-" +
                std::to_string(counter++) + "-" + role;
        // A namespace of this name can only be left from a crashed process
        // that had our process id.
        if (access(netns_detail::path_of(name_).c_str(), F_OK) == 0) netns_detail::remove(name_);
        if (!ip({"netns", "add", name_}, false)) return;
        created = true;
        ok_ = ip({"link", "set", "lo", "up"});
    }
    ~network_namespace() {
        if (created) netns_detail::remove(name_);
    }
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    // True when the namespace exists and every step so far succeeded.
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The output of the last step that failed.
    const std::string& error() const { return error_; }

    // `ip -n <name> args...`; false (and error()) when it fails.
    bool ip(const std::vector<std::string>& args, bool inside = true) {
        std::vector<std::string> argv{netns_detail::ip_path()};
        if (inside) {
            argv.push_back("-n");
            argv.push_back(name_);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return check(argv, run_program(argv, &last_output));
    }

    // A program run to its end inside the namespace; false when it fails.
    bool run(const std::vector<std::string>& argv, std::string* output = nullptr,
             const std::string& input = std::string()) {
        const int status = run_program(argv, &last_output, name_, input);
        if (output) *output = last_output;
        return check(argv, status);
    }

    // An address in CIDR form ("10.0.0.1/24") on an interface.
    bool add_address(const std::string& interface, const std::string& cidr) {
        return ip({"addr", "add", cidr, "dev", interface});
    }
    bool remove_address(const std::string& interface, const std::string& cidr) {
        return ip({"addr", "del", cidr, "dev", interface});
    }
    // A route to `destination` ("default" or a CIDR) through `via`.
    bool add_route(const std::string& destination, const std::string& via) {
        return ip({"route", "add", destination, "via", via});
    }

    // IPv4 forwarding between the namespace's interfaces (a router).
    bool enable_forwarding() {
        return run({"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    }

    // Adds an nftables ruleset (`nft -f -` inside the namespace).
    bool apply_ruleset(const std::string& ruleset) {
        const std::string nft = installed_program("nft");
        if (nft.empty()) return check({"nft"}, -1);
        return run({nft, "-f", "-"}, nullptr, ruleset);
    }
    // Replaces every rule of the namespace with the ruleset at once.
    bool replace_ruleset(const std::string& ruleset) { return apply_ruleset("flush ruleset\n" + ruleset); }

    // The ruleset in place, for failure messages.
    std::string ruleset() {
        std::string out;
        run({installed_program("nft"), "list", "ruleset"}, &out);
        return out;
    }

private:
    bool check(const std::vector<std::string>& argv, int status) {
        if (status == 0) return true;
        error_ = "in " + name_ + ":";
        for (const std::string& a : argv) error_ += " " + a;
        error_ += " -> " + std::to_string(status) + ": " + last_output;
        ok_ = false;
        return false;
    }

    std::string name_;
    bool created = false;
    bool ok_ = false;
    std::string error_;
    std::string last_output;
};

// A veth pair: `a_interface` in `a` with the address `a_cidr`, `b_interface`
// in `b` with `b_cidr` (either address may be empty), both up. Interface
// names are per namespace, so every test may use the same ones.
inline bool connect_namespaces(network_namespace& a, const std::string& a_interface, const std::string& a_cidr,
                               network_namespace& b, const std::string& b_interface, const std::string& b_cidr) {
    if (!a.ip({"link", "add", a_interface, "type", "veth", "peer", "name", b_interface, "netns", b.name()}))
        return false;
    if (!a_cidr.empty() && !a.add_address(a_interface, a_cidr)) return false;
    if (!b_cidr.empty() && !b.add_address(b_interface, b_cidr)) return false;
    return a.ip({"link", "set", a_interface, "up"}) && b.ip({"link", "set", b_interface, "up"});
}

// Why tests in network namespaces cannot run here; empty when they can.
// Tries one namespace once per process, since root alone is not enough in
// some containers.
inline std::string network_namespace_unavailable() {
    static const std::string reason = [] {
        if (geteuid() != 0) return std::string("network namespaces need root");
        if (netns_detail::ip_path().empty()) return std::string("ip is not installed (Debian package iproute2)");
        if (installed_program("nft").empty()) return std::string("nft is not installed (Debian package nftables)");
        network_namespace probe("probe");
        if (!probe.ok()) return "cannot make a network namespace: " + probe.error();
        if (!probe.apply_ruleset("table inet probe { }\n"))
            return "cannot apply nftables rules in a namespace: " + probe.error();
        return std::string();
    }();
    return reason;
}

// The states (two hex digits of the kernel's table: "01" established, "04"
// closing with our FIN unanswered...) of the TCP sockets of the process's
// network namespace whose local address is `address` (dotted IPv4),
// listeners aside.
inline std::vector<std::string> tcp_states_from(pid_t pid, const std::string& address) {
    std::vector<std::string> states;
    unsigned int value = 0;
    if (inet_pton(AF_INET, address.c_str(), &value) != 1) return states;
    // The table prints the address as the 32-bit value in memory.
    char wanted[16];
    snprintf(wanted, sizeof wanted, "%08X:", value);
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/net/tcp").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return states;
    std::string table;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) table.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // Each row: slot, local address:port, remote address:port, state.
    for (size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size(); at = table.find('\n', at + 1)) {
        char local[64] = "", remote[64] = "", state[8] = "";
        if (sscanf(table.c_str() + at + 1, " %*s %63s %63s %7s", local, remote, state) != 3) continue;
        if (std::strncmp(local, wanted, 9) == 0 && std::strcmp(state, "0A") != 0) states.push_back(state);
    }
    return states;
}

// Moves the calling thread into a namespace until destruction, when it goes
// back to where it was. Sockets made meanwhile stay in the namespace, and
// so do threads started meanwhile (they inherit the namespace).
class namespace_guard {
public:
    explicit namespace_guard(const network_namespace& ns) : namespace_guard(ns.name()) {}
    explicit namespace_guard(const std::string& name) {
        saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved >= 0) entered_ = netns_detail::enter(name);
    }
    ~namespace_guard() {
        if (entered_) setns(saved, CLONE_NEWNET);
        if (saved >= 0) ::close(saved);
    }
    namespace_guard(const namespace_guard&) = delete;
    namespace_guard& operator=(const namespace_guard&) = delete;

    bool entered() const { return entered_; }

private:
    int saved = -1;
    bool entered_ = false;
};

// A program running inside a namespace (or, given no namespace name, where
// the test runs), with standard output and error in a log file; killed on
// destruction.
class namespace_program {
public:
    namespace_program() = default;
    namespace_program(const network_namespace& ns, const std::vector<std::string>& argv, const std::string& log) {
        start(ns, argv, log);
    }
    ~namespace_program() { stop(); }
    namespace_program(const namespace_program&) = delete;
    namespace_program& operator=(const namespace_program&) = delete;

    bool start(const network_namespace& ns, const std::vector<std::string>& argv, const std::string& log) {
        return start(ns.name(), argv, log);
    }
    bool start(const std::string& name, const std::vector<std::string>& argv, const std::string& log) {
        stop();
        if (argv.empty()) return false;
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string netns_path = name.empty() ? std::string() : netns_detail::path_of(name);
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // A group of its own, so that stop ends the processes it starts
            // too (a server's workers outlive a killed master).
            setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0) _exit(127);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            if (!netns_path.empty() && !netns_detail::enter_path(netns_path.c_str())) _exit(126);
            execvp(args[0], args.data());
            _exit(127);
        }
        setpgid(pid, pid);
        group = pid;
        return true;
    }

    // True while it runs.
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (group > 0) kill(-group, SIGKILL);
        group = -1;
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t process() const { return pid; }
    // The process was waited for elsewhere: nothing is left to stop.
    void forget() { pid = -1; }

private:
    pid_t pid = -1;
    pid_t group = -1;  // the program's process group, ended with it
};

}  // namespace system_test

#endif
