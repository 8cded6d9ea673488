// Real file servers of the Debian packages for system tests, each started in
// a network namespace of the test (so that TFTP's fixed port 69 and HTTP's
// port 80 are free whatever else runs) and stopped by its process id: the
// TFTP server of tftpd-hpa, Python's http.server, and nginx as a forward
// proxy. Each is ready once `start` returns true; a server whose program is
// missing makes `start` false with a reason in `missing`, and the test skips
// (START_FILE_SERVER); a server that is there and does not start fails it.
#ifndef TESTS_SYSTEM_FILE_SERVERS_H
#define TESTS_SYSTEM_FILE_SERVERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "system/network_namespace.h"

// In a test: starts the server with the arguments given; the test skips when
// the server's program is missing and fails when the server does not start.
#define START_FILE_SERVER(server, ...)                                       \
    do {                                                                     \
        if (!(server).start(__VA_ARGS__)) {                                  \
            if (!(server).missing.empty()) GTEST_SKIP() << (server).missing; \
            FAIL() << #server " did not start";                              \
        }                                                                    \
    } while (false)

namespace system_test {

// 127.0.0.1 and the port.
inline sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// True once, within the time, a socket of the type made inside the namespace
// meets a server on the loopback port: a TCP connect succeeds, or a UDP bind
// finds the port taken.
inline bool server_on_port(const network_namespace& ns, int type, int port, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    namespace_guard inside(ns);
    if (!inside.entered()) return false;
    const sockaddr_in a = loopback_address(port);
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&a);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const bool found = fd >= 0 && (type == SOCK_STREAM ? connect(fd, address, sizeof a) == 0
                                                           : bind(fd, address, sizeof a) != 0);
        if (fd >= 0) close(fd);
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Gives the namespace an interface with an address other than loopback (a
// veth pair of its own, 10.99.0.1/24): tftpd-hpa looks its address up with
// AI_ADDRCONFIG, which finds nothing where loopback is the only interface.
inline bool add_lan_address(network_namespace& ns) {
    return ns.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
           ns.add_address("v0", "10.99.0.1/24") && ns.ip({"link", "set", "v0", "up"}) &&
           ns.ip({"link", "set", "v1", "up"});
}

// tftpd-hpa on 127.0.0.1:69 of the namespace, serving a folder; the
// namespace needs add_lan_address first.
class tftp_server {
public:
    bool start(const network_namespace& ns, const std::string& folder, const std::string& log) {
        const std::string program = installed_program("in.tftpd");
        if (program.empty()) {
            missing = "in.tftpd (tftpd-hpa) is not installed";
            return false;
        }
        // As root the server changes to its user; root keeps the test's
        // private folder readable.
        return server.start(ns, {program, "--foreground", "--address", "127.0.0.1:69", "--user", "root", "--secure",
                                 folder},
                            log) &&
               server_on_port(ns, SOCK_DGRAM, 69, std::chrono::seconds(10));
    }
    std::string missing;

private:
    namespace_program server;
};

// Python's http.server on 127.0.0.1:<port> of the namespace, serving a
// folder; it answers 404 for a missing file and 301 for a folder named
// without its final "/".
class http_file_server {
public:
    bool start(const network_namespace& ns, int port, const std::string& folder, const std::string& log) {
        const std::string python = installed_program("python3");
        if (python.empty()) {
            missing = "python3 is not installed";
            return false;
        }
        return server.start(ns, {python, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                 "--directory", folder},
                            log) &&
               server_on_port(ns, SOCK_STREAM, port, std::chrono::seconds(10));
    }
    std::string missing;

private:
    namespace_program server;
};

// nginx as a forward proxy on 127.0.0.1:<port> of the namespace: it passes a
// request to the host of its Host line (port 80) and adds "X-Proxy:
// nginx-forward" to the answer; "nginx-access.log" in the folder lists the
// requests it passed.
class nginx_forward_proxy {
public:
    bool start(const network_namespace& ns, int port, const std::string& folder) {
        const std::string program = installed_program("nginx");
        if (program.empty()) {
            missing = "nginx is not installed";
            return false;
        }
        const std::string config = folder + "/nginx-forward-proxy.conf";
        if (!write_config(folder, port)) return false;
        return server.start(ns, {program, "-p", folder, "-c", config}, folder + "/nginx.log") &&
               server_on_port(ns, SOCK_STREAM, port, std::chrono::seconds(10));
    }
    std::string missing;

    // Writes "nginx-forward-proxy.conf" into the folder: the proxy on
    // 127.0.0.1:<port>, run as "nginx -p <folder> -c <that file>".
    static bool write_config(const std::string& folder, int port) {
        const std::string config = folder + "/nginx-forward-proxy.conf";
        std::ofstream out(config);
        out << "daemon off;\nuser root;\npid nginx.pid;\nerror_log stderr info;\nworker_processes 1;\n"
            << "events { worker_connections 64; }\nhttp {\n  access_log nginx-access.log;\n"
            << "  client_body_temp_path tmp-body;\n  proxy_temp_path tmp-proxy;\n"
            << "  fastcgi_temp_path tmp-fcgi;\n  uwsgi_temp_path tmp-uwsgi;\n  scgi_temp_path tmp-scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n"
            << "      proxy_pass http://$http_host$request_uri;\n      proxy_set_header Host $http_host;\n"
            << "      proxy_buffering off;\n      add_header X-Proxy nginx-forward always;\n    }\n  }\n}\n";
        return static_cast<bool>(out);
    }

private:
    namespace_program server;
};

}  // namespace system_test

#endif
