// A DNS server of a system test that answers as the test scripts it, for
// the ways of answering that no real server can be made to take (an alias
// to a new name in every answer, an alias alone before forty addresses,
// all of TTL 0). It serves UDP port 53 of a loopback address from a thread
// of the test, answers each question with the records a function of the
// test gives for its name and type, and counts the questions per name.
// While `silent` is set it answers nothing, as a server that is down, but
// still counts the questions; while `failure` is set it answers every
// question with that response code and no record (2 SERVFAIL, 3 name
// error, 5 REFUSED).
#ifndef TESTS_SYSTEM_SCRIPTED_DNS_SERVER_H
#define TESTS_SYSTEM_SCRIPTED_DNS_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace system_test {

// One record of an answer: its owner, its type (1 A, 5 CNAME, 33 SRV), its
// TTL and its data as the wire carries it.
struct scripted_record {
    std::string owner;
    int type;
    uint32_t ttl;
    std::string data;
};

// Labels of a dotted name and the final zero.
inline std::string wire_name(const std::string& dotted) {
    std::string out;
    size_t i = 0;
    while (i < dotted.size()) {
        size_t j = dotted.find('.', i);
        if (j == std::string::npos) j = dotted.size();
        out += static_cast<char>(j - i);
        out += dotted.substr(i, j - i);
        i = j + 1;
    }
    return out + '\0';
}

// The data of an A record for a dotted quad.
inline std::string address_data(const std::string& dotted_quad) {
    in_addr a{};
    inet_pton(AF_INET, dotted_quad.c_str(), &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

// The data of an SRV record.
inline std::string srv_data(int priority, int weight, int port, const std::string& target) {
    std::string out;
    for (int v : {priority, weight, port}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out + wire_name(target);
}

class scripted_dns_server {
public:
    // The records that answer a question for a name (as dotted text) and a
    // QTYPE.
    using script = std::function<std::vector<scripted_record>(const std::string& name, int qtype)>;

    scripted_dns_server() = default;
    scripted_dns_server(const scripted_dns_server&) = delete;
    scripted_dns_server& operator=(const scripted_dns_server&) = delete;
    ~scripted_dns_server() { stop(); }

    // Serves port 53 of `listen_address` (it needs root); false when the
    // port cannot be bound.
    bool start(const std::string& listen_address, script answers) {
        address = listen_address;
        answer = std::move(answers);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        worker = std::thread([this] { serve(); });
        return true;
    }

    void stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Questions for the name so far (any type).
    int questions(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = per_name.find(name);
        return it == per_name.end() ? 0 : it->second;
    }

    // Questions for any name so far.
    int questions() const {
        std::lock_guard<std::mutex> lock(mutex);
        return all;
    }

    // The names asked for so far with their counts, for failure messages.
    std::string asked() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        int shown = 0;
        for (const auto& [name, n] : per_name) {
            if (shown++ == 40) return out + "...\n";
            out += name + " " + std::to_string(n) + "\n";
        }
        return out;
    }

    std::string address;
    // Questions are counted but not answered.
    std::atomic<bool> silent{false};
    // The response code of every answer, without records; 0: the script
    // answers.
    std::atomic<int> failure{0};

private:
    void serve() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[1500];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 12) continue;
            const std::string query(buffer, static_cast<size_t>(n));
            std::string name;
            size_t at = 12;
            while (at < query.size() && query[at] != 0) {
                const size_t length = static_cast<unsigned char>(query[at]);
                if (length >= 64 || at + 1 + length > query.size()) break;
                if (!name.empty()) name += '.';
                name += query.substr(at + 1, length);
                at += 1 + length;
            }
            if (at + 5 > query.size() || query[at] != 0) continue;
            const int qtype =
                (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
            {
                std::lock_guard<std::mutex> lock(mutex);
                per_name[name]++;
                all++;
            }
            if (silent) continue;
            const int rcode = failure;
            const std::vector<scripted_record> records =
                rcode == 0 ? answer(name, qtype) : std::vector<scripted_record>{};
            // The header (QR, RD, RA, the response code), the question as
            // asked and the records, their names written out in full.
            std::string reply = query.substr(0, 2) + static_cast<char>(0x81) + static_cast<char>(0x80 | (rcode & 0x0F)) +
                                std::string("\x00\x01", 2);
            reply += static_cast<char>(records.size() >> 8);
            reply += static_cast<char>(records.size() & 0xFF);
            reply += std::string(4, '\0');
            reply += query.substr(12, at + 5 - 12);
            for (const scripted_record& r : records) {
                reply += wire_name(r.owner);
                const uint32_t ttl = r.ttl;
                const char fixed[] = {static_cast<char>(r.type >> 8), static_cast<char>(r.type & 0xFF), 0, 1,
                                      static_cast<char>(ttl >> 24), static_cast<char>(ttl >> 16),
                                      static_cast<char>(ttl >> 8), static_cast<char>(ttl),
                                      static_cast<char>(r.data.size() >> 8), static_cast<char>(r.data.size() & 0xFF)};
                reply += std::string(fixed, sizeof fixed);
                reply += r.data;
            }
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }

    int fd = -1;
    script answer;
    std::thread worker;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, int> per_name;
    int all = 0;
};

}  // namespace system_test

#endif
