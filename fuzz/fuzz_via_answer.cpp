// Requests from arbitrary bytes, sent to a started phone by a stranger at
// 198.51.100.71 in three legs: as a datagram, as the same datagram again (a
// repetition, which the phone may answer by sending its answer again), and
// as a message on a connection the stranger opened. Whatever the top Via (or
// anything else) says, every message the phone sends in answer goes to the
// stranger's host, and over TCP on the stranger's connection or on one to
// that host. The phone talks to this program as to its daemon, so the
// answers are read as the daemon would take them: the LPCP requests that
// carry them.
//
// The datagram and the connection legs each carry a Call-ID and branches of
// their own: the same transaction from the same host would be a repetition,
// which the phone drops unanswered over TCP, and the connection leg would
// never reach the stack. So that a harness gone blind is seen, the replay of
// the seeds fails when a leg got no answer past the Via check over all of
// them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The ways each input reaches the phone.
enum leg { by_datagram, repeated_datagram, on_connection, leg_count };
const char* const leg_names[leg_count] = {"datagram", "repeated datagram", "connection"};

// The SIP answers the phone sent over the run, by leg: all of them, and
// those past the Via check (every status but the 400 that refuses an
// unreadable Via before the phone looks at the transaction).
struct answer_counts {
    int all[leg_count] = {};
    int past_via_check[leg_count] = {};
    int inputs = 0;
};
answer_counts counts;

// At the end of the replay of the seeds: a leg that carried no request past
// the Via check tests nothing of the stack behind it. The repeated datagram
// is answered only where the phone keeps an answer to send again, so it is
// counted, not required.
void check_every_leg_answered() {
    for (int l = 0; l < leg_count; l++)
        fprintf(stderr, "%s leg: %d answers, %d past the Via check, over %d inputs\n", leg_names[l],
                counts.all[l], counts.past_via_check[l], counts.inputs);
    for (const leg l : {by_datagram, on_connection}) {
        if (counts.past_via_check[l] > 0) continue;
        fprintf(stderr, "the %s leg got no answer past the Via check: it reaches nothing of the stack\n",
                leg_names[l]);
        abort();
    }
}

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
    if (replaying_seeds()) atexit(check_every_leg_answered);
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

// Whether the SIP message `body` is an answer, and whether one past the Via
// check.
void count_answer(const std::string& body, leg l) {
    const std::string version = "SIP/2.0 ";
    if (body.compare(0, version.size(), version) != 0) return;
    counts.all[l]++;
    if (body.compare(version.size(), 4, "400 ") != 0) counts.past_via_check[l]++;
}

// Every LPCP request that carries SIP, or opens a connection for it, names
// the stranger: a datagram to its host, a connection to its host, a PDU on
// the stranger's own connection or on one the phone opened to its host.
void check_destinations(const std::string& stream, std::set<std::string>& to_stranger, leg l) {
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t end = stream.find("\r\n\r\n", pos);
        check(end != std::string::npos);
        const std::string head = stream.substr(pos, end + 2 - pos);
        const std::string length = header(head, "Content-Length");
        const size_t body_length = length.empty() ? 0 : std::stoul(length);
        check(end + 4 + body_length <= stream.size());
        const std::string body = stream.substr(end + 4, body_length);
        pos = end + 4 + body_length;
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::string name = header(head, "Name");
        if (line == "TUNNEL UDP PDU LPCP/1.1" && name == "SIP") {
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
            count_answer(body, l);
        } else if (line == "TUNNEL TCP RSETUP LPCP/1.1" && !header(head, "Remote").empty()) {
            // (One without a remote is the phone's own SIP listener.)
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
            to_stranger.insert(name);
        } else if (line == "TUNNEL TCP PDU LPCP/1.1") {
            check(name == tunnel || to_stranger.count(name) == 1);
            count_answer(body, l);
        }
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether the header line `line` is a Call-ID (in either form); a folded
// line, which starts with a blank, is none.
bool is_call_id_line(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    size_t name_end = colon;
    while (name_end > 0 && is_blank(line[name_end - 1])) name_end--;
    std::string name = line.substr(0, name_end);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name == "call-id" || name == "i";
}

// The request as one leg sends it: `mark` put after the magic cookie of
// every branch in the head and in front of every Call-ID value, so that the
// phone takes the leg for a transaction of its own. The mark is a token
// inside a value, so every Via keeps the form the input gave it (its blanks,
// quotes, backslashes, commas and lines); an empty Call-ID stays empty.
// Built in one pass: an input full of cookies costs no more than its length.
std::string own_transaction(const std::string& request, const std::string& mark) {
    size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) head_end = request.find("\n\n");
    if (head_end == std::string::npos) head_end = request.size();

    const std::string cookie = "z9hG4bK";
    std::string head;
    size_t from = 0;
    for (size_t at = request.find(cookie); at != std::string::npos && at + cookie.size() <= head_end;
         at = request.find(cookie, from)) {
        head.append(request, from, at + cookie.size() - from);
        head += mark;
        from = at + cookie.size();
    }
    head.append(request, from, head_end - from);

    // Line by line; the request line is no header.
    std::string out;
    for (size_t start = 0; start <= head.size();) {
        const size_t line_end = std::min(head.find('\n', start), head.size());
        std::string line = head.substr(start, line_end - start);
        if (start > 0 && is_call_id_line(line)) {
            size_t value = line.find(':') + 1;
            while (value < line.size() && is_blank(line[value])) value++;
            if (value < line.size() && line[value] != '\r') line.insert(value, mark);
        }
        out += line;
        if (line_end < head.size()) out += '\n';
        start = line_end + 1;
    }
    return out + request.substr(head_end);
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
    // Marks of this input alone, so that no leg repeats an earlier input's
    // transaction either.
    const std::string number = std::to_string(counts.inputs++);
    const std::string datagram = own_transaction(request, "u" + number + "-");
    const std::string on_connection_request = own_transaction(request, "t" + number + "-");

    const std::string udp = "Name: SIP\r\nHost: " + stranger + ":5099\r\n";
    feed(p, lpcp("TUNNEL UDP PDU", udp, datagram, p.cseq++));
    check_destinations(written(p), p.to_stranger, by_datagram);
    feed(p, lpcp("TUNNEL UDP PDU", udp, datagram, p.cseq++));
    check_destinations(written(p), p.to_stranger, repeated_datagram);

    feed(p, lpcp("TUNNEL TCP ACCEPT", "Name: " + tunnel + "\r\nRemote: " + connection_peer + "\r\n", "", p.cseq++));
    feed(p, lpcp("TUNNEL TCP PDU", "Name: " + tunnel + "\r\n", on_connection_request, p.cseq++));
    check_destinations(written(p), p.to_stranger, on_connection);
    feed(p, lpcp("TUNNEL TCP CLOSE", "Name: " + tunnel + "\r\n", "", p.cseq++));
    check_destinations(written(p), p.to_stranger, on_connection);
    return 0;
}
