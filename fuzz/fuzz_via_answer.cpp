// Requests from arbitrary bytes, sent to a started phone by a stranger at
// 198.51.100.71 as a datagram and as a message on a connection the
// stranger opened: whatever the top Via (or anything else) says, every
// message the phone sends in answer goes to the stranger's host, and over
// TCP on a connection to that host. The phone talks to
// this program as to its daemon, so the answers are read as the daemon
// would take them: the LPCP requests that carry them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"

namespace {

const std::string stranger = "198.51.100.71";
const std::string tunnel = "SIP 7";
const std::string connection_peer = stranger + ":40007";

// The phone of the run and the daemon's end of its LPCP connection.
struct started_phone {
    tcp listener;
    int daemon = -1;
    phone* the_phone = nullptr;
    int cseq = 1;
    // The tunnels the phone opened, all to the stranger's host.
    std::set<std::string> to_stranger;
};

started_phone& the_phone() {
    static started_phone p;
    if (p.the_phone) return p;
    for (int port = 41000; port < 42000 && p.daemon < 0; port++) {
        if (!p.listener.set_port(port, str("127.0.0.1"))) continue;
        p.daemon = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(p.daemon, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(p.daemon);
            p.daemon = -1;
        }
    }
    check(p.daemon >= 0);
    fcntl(p.daemon, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 100 && !p.the_phone; i++) {
        phones.push_front(new phone(p.listener));
        if (phones.front()->connection.descriptor() >= 0) {
            p.the_phone = phones.front();
        } else {
            delete phones.front();
            phones.pop_front();
            usleep(10000);
        }
    }
    check(p.the_phone != nullptr);
    current_phone = phones.begin();
    p.the_phone->start();
    settings_store& s = p.the_phone->settings;
    s.set(setting_id::ip_adr, str("10.0.0.2"), true);
    s.set_indexed(setting_id::user_name, 1, str("alice"), true);
    s.set_indexed(setting_id::user_host, 1, str("10.0.0.2"), true);
    set_log_level(0);
    return p;
}

// What the phone wrote to its daemon since the last look.
std::string written(started_phone& p) {
    std::string out;
    char buffer[65536];
    for (int waits = 0; waits < 200;) {
        const ssize_t n = read(p.daemon, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (p.the_phone->connection.pending_bytes() == 0) break;
        pollfd w{p.daemon, POLLIN, 0};
        poll(&w, 1, 10);
        waits++;
    }
    return out;
}

std::string header(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Every LPCP request that carries SIP, or opens a connection for it, names
// the stranger: a datagram to its host, a connection to its host, a PDU on
// the stranger's own connection or on one the phone opened to its host.
void check_destinations(const std::string& stream, std::set<std::string>& to_stranger) {
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t end = stream.find("\r\n\r\n", pos);
        check(end != std::string::npos);
        const std::string head = stream.substr(pos, end + 2 - pos);
        const std::string length = header(head, "Content-Length");
        pos = end + 4 + (length.empty() ? 0 : std::stoul(length));
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::string name = header(head, "Name");
        if (line == "TUNNEL UDP PDU LPCP/1.1" && name == "SIP") {
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
        } else if (line == "TUNNEL TCP RSETUP LPCP/1.1" && !header(head, "Remote").empty()) {
            // (One without a remote is the phone's own SIP listener.)
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
            to_stranger.insert(name);
        } else if (line == "TUNNEL TCP PDU LPCP/1.1") {
            check(name == tunnel || to_stranger.count(name) == 1);
        }
    }
}

std::string lpcp(const std::string& start, const std::string& headers, const std::string& body, int cseq) {
    return start + " LPCP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n" + body;
}

void feed(started_phone& p, const std::string& bytes) {
    current_phone = phones.begin();
    p.the_phone->receive_lpcp(str(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    started_phone& p = the_phone();
    const std::string request(reinterpret_cast<const char*>(data), size);
    written(p);

    feed(p, lpcp("TUNNEL UDP PDU", "Name: SIP\r\nHost: " + stranger + ":5099\r\n", request, p.cseq++));
    check_destinations(written(p), p.to_stranger);

    feed(p, lpcp("TUNNEL TCP ACCEPT", "Name: " + tunnel + "\r\nRemote: " + connection_peer + "\r\n", "", p.cseq++));
    feed(p, lpcp("TUNNEL TCP PDU", "Name: " + tunnel + "\r\n", request, p.cseq++));
    check_destinations(written(p), p.to_stranger);
    feed(p, lpcp("TUNNEL TCP CLOSE", "Name: " + tunnel + "\r\n", "", p.cseq++));
    check_destinations(written(p), p.to_stranger);
    return 0;
}
