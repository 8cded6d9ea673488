// dnsmasq as the name server of a system test: in the foreground on port 53
// of a loopback address of the test's own (so that runs side by side do not
// meet), authoritative for a local test domain, with the records the test
// gives it as options.
#ifndef TESTS_SYSTEM_DNSMASQ_PEER_H
#define TESTS_SYSTEM_DNSMASQ_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/lid_process.h"
#include "system/network_namespace.h"
#include "system/scripted_dns_server.h"

namespace system_test {

inline std::string dnsmasq_path() { return program_path({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"}); }

// The question section for a name and a record type (class IN).
inline std::string dns_question(const std::string& dotted, int type) {
    return wire_name(dotted) + std::string("\0", 1) + static_cast<char>(type) + std::string("\0\x01", 2);
}

// dnsmasq on port 53 of `address`, answering for `local_domain` with the
// records of `records` (dnsmasq options such as --host-record=...), logging
// every query.
class dnsmasq_server {
public:
    bool start(const std::string& program, const std::string& listen_address, const std::string& local_domain,
               const std::vector<std::string>& records, const std::string& log) {
        address = listen_address;
        domain = local_domain;
        log_path = log;
        std::vector<std::string> arguments = {program, "--keep-in-foreground", "--port=53",
                                              "--listen-address=" + address, "--bind-interfaces", "--no-resolv",
                                              "--no-hosts", "--pid-file=", "--user=root", "--log-queries",
                                              "--log-facility=-", "--local=/" + domain + "/",
                                              "--local-ttl=" + std::to_string(local_ttl)};
        arguments.insert(arguments.end(), records.begin(), records.end());
        return process.start(std::string(), arguments, log);
    }

    // True once it answers a query for a name of its domain (it answers even
    // for a name it has no record of).
    bool serving() const {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const std::string query =
            std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + dns_question("ready." + domain, 1);
        bool answered = false;
        for (int i = 0; i < 50 && !answered; i++) {
            sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLIN, 0};
            answered = poll(&p, 1, 100) > 0;
        }
        close(fd);
        return answered;
    }

    // The number of log lines that hold `word` (as "query[SRV]
    // _sip._udp.example.test").
    int logged(const std::string& word) const {
        std::ifstream in(log_path);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(word) != std::string::npos;
        return n;
    }

    std::string address;
    // The TTL of the records given as options that name none (SRV records
    // and aliases among them); set before start.
    int local_ttl = 300;

private:
    std::string domain;
    std::string log_path;
    namespace_program process;
};

// dnsmasq as the DHCP server of a namespace: on `interface`, leasing from
// the range with the lease time and options given (dnsmasq options such as
// --dhcp-option=...), without a name service, logging every exchange.
class dhcp_server {
public:
    bool start(const network_namespace& ns, const std::string& program, const std::string& interface,
               const std::string& range, const std::vector<std::string>& options, const std::string& directory) {
        log_path = directory + "/dnsmasq-dhcp.log";
        std::vector<std::string> arguments = {program, "--keep-in-foreground", "--port=0", "--interface=" + interface,
                                              "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
                                              "--user=root", "--log-dhcp", "--log-facility=-",
                                              "--dhcp-authoritative", "--dhcp-range=" + range,
                                              "--dhcp-leasefile=" + directory + "/dnsmasq.leases"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return process.start(ns, arguments, log_path);
    }

    // The log lines that hold `word` (as "DHCPACK(lan0)").
    std::vector<std::string> log_lines_with(const std::string& word) const {
        std::ifstream in(log_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.find(word) != std::string::npos) out.push_back(line);
        return out;
    }

    std::string log() const {
        std::ifstream in(log_path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // Ends dnsmasq (its leases go with it), so that another server can take
    // port 67.
    void stop() { process.stop(); }

private:
    std::string log_path;
    namespace_program process;
};

}  // namespace system_test

#endif
