// Requests from arbitrary bytes, sent to a started phone by a stranger at
// 198.51.100.71 in three legs: as a datagram, as the same datagram again (a
// repetition, which the phone may answer by sending its answer again), and
// as a message on a connection the stranger opened and then closes. After
// the legs, an INVITE's call on the connection leg is cancelled by a
// datagram, and the clock moves past the ringing time and on until the
// input's transactions have run out: the phone ends every call the input
// made, answering the connection leg's INVITE on a connection it opens to
// the stranger's host, as the stranger's own is gone. Whatever the top Via
// (or anything else) says, every message the phone sends in answer goes to
// the stranger's host, and over TCP on the stranger's connection while it
// is open or on one the phone opened to that host. The phone talks to this
// program as to its daemon, so the answers are read as the daemon would
// take them: the LPCP requests that carry them; the harness sets up every
// connection the phone asks for, as the daemon would.
//
// The datagram and the connection legs each carry a Call-ID and branches of
// their own: the same transaction from the same host would be a repetition,
// which the phone drops unanswered over TCP, and the connection leg would
// never reach the stack. Each input ends its calls before the next starts,
// so none meets the bound of waiting calls per source that earlier inputs
// filled (which would refuse its INVITEs straight from the request), and
// none of its calls may be left waiting.
//
// So that a harness gone blind is seen, the replay of the seeds checks each
// seed (check_seed) and, at its end, what the seeds drew as a whole. A
// fuzzer's input may draw nothing: it is held to the destinations and to
// ending its calls only.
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
#include <utility>
#include <vector>

#include "app/phone.h"
#include "app/settings_store.h"
#include "app/tables/setting_ids.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/timers.h"

namespace {

const std::string stranger = "198.51.100.71";
const std::string tunnel = "SIP 7";
const std::string connection_peer = stranger + ":40007";
// The phone's user: an INVITE with this request line rings.
const std::string ringing_request_line = "INVITE sip:alice@10.0.0.2 ";

// The ways each input reaches the phone.
enum leg { by_datagram, repeated_datagram, on_connection, leg_count };
const char* const leg_names[leg_count] = {"datagram", "repeated datagram", "connection"};

// The SIP answers one leg drew. While the legs are sent an answer counts for
// the leg just sent; after them (the CANCEL, the clock) by its transport: a
// datagram answers the datagram legs, a stream message the connection leg.
struct leg_answers {
    // While the legs were sent: all answers, those past the Via check (all
    // but the 400 that refuses an unreadable Via before the phone looks at
    // the transaction) and those built from a call (is_call_answer).
    int all = 0;
    int past_via_check = 0;
    int from_call = 0;
    // After them: all answers and those that ended a call.
    int late = 0;
    int from_call_late = 0;
    // The statuses of the answers to an INVITE the leg drew so far.
    std::set<int> invite_statuses;
};

struct answer_counts {
    leg_answers legs[leg_count];
    void add(const answer_counts& other) {
        for (int l = 0; l < leg_count; l++) {
            legs[l].all += other.legs[l].all;
            legs[l].past_via_check += other.legs[l].past_via_check;
            legs[l].from_call += other.legs[l].from_call;
            legs[l].late += other.legs[l].late;
            legs[l].from_call_late += other.legs[l].from_call_late;
        }
    }
};
answer_counts run_counts;
int inputs = 0;

void print_counts(const char* whose, const answer_counts& counts) {
    for (int l = 0; l < leg_count; l++) {
        const leg_answers& a = counts.legs[l];
        fprintf(stderr,
                "%s %s leg: %d answers, %d past the Via check, %d from a call; after the legs %d, %d ending a call\n",
                whose, leg_names[l], a.all, a.past_via_check, a.from_call, a.late, a.from_call_late);
    }
}

// At the end of the replay of the seeds: a leg that carried no request past
// the Via check, or whose calls never ended with an answer, tests nothing of
// the stack behind it. The repeated datagram is answered only where the
// phone keeps an answer to send again, so it is counted, not required.
void check_every_leg_answered() {
    print_counts("all inputs:", run_counts);
    for (const leg l : {by_datagram, on_connection}) {
        if (run_counts.legs[l].past_via_check > 0 && run_counts.legs[l].from_call_late > 0) continue;
        fprintf(stderr,
                "the %s leg got no answer past the Via check or none ending a call: it reaches nothing of the stack\n",
                leg_names[l]);
        abort();
    }
}

// Each seed of the replay is a request the phone answers on both legs, and
// both legs agree on whether its Via was readable: a leg with no answer, or
// refused where the other was not, is a leg gone blind. A seed that rings
// the phone's user (and whose Via was readable) draws answers from its call
// on both legs while they are sent, and an answer ending it on both after
// them: the connection leg's on a connection the phone opened once the
// stranger's was closed (check_destinations holds where it goes).
void check_seed(const std::string& request, const answer_counts& seed) {
    const leg_answers& datagram = seed.legs[by_datagram];
    const leg_answers& connection = seed.legs[on_connection];
    const bool rings = request.compare(0, ringing_request_line.size(), ringing_request_line) == 0 &&
                       datagram.past_via_check > 0;
    bool blind = datagram.all == 0 || connection.all == 0 ||
                 (datagram.past_via_check > 0) != (connection.past_via_check > 0);
    if (rings)
        blind = blind || datagram.from_call == 0 || connection.from_call == 0 || datagram.from_call_late == 0 ||
                connection.from_call_late == 0;
    if (!blind) return;
    print_counts("this seed:", seed);
    fprintf(stderr, "a leg of this seed went blind%s\n", rings ? " (it rings the phone's user)" : "");
    abort();
}

// The phone of the run and the daemon's end of its LPCP connection.
struct started_phone {
    tcp listener;
    int daemon = -1;
    phone* the_phone = nullptr;
    int cseq = 1;
    int ringing_ms = 0;
    // The tunnels the phone opened, all to the stranger's host, while open.
    std::set<std::string> to_stranger;
    // The set-ups the phone asked for and the harness has not answered:
    // tunnel name and CSeq.
    std::vector<std::pair<std::string, std::string>> setups;
};

started_phone& the_phone() {
    static started_phone p;
    if (p.the_phone) return p;
    // A stopped clock, which each input moves past the ringing time at once.
    const clock_time now = clock_now();
    clock_stop(now.seconds, now.microseconds);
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
    // The phone's user, alice. With no language set the phone stays in its
    // set-up wizard, whose screen refuses no call as busy: the INVITEs of
    // both legs ring.
    settings_store& s = p.the_phone->settings;
    s.set(setting_id::ip_adr, str("10.0.0.2"), true);
    s.set_indexed(setting_id::user_name, 1, str("alice"), true);
    s.set_indexed(setting_id::user_host, 1, str("10.0.0.2"), true);
    set_log_level(0);
    p.ringing_ms = ringing_time_ms(s.get(setting_id::ringing_time));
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

// The status of the SIP answer `body` and the method of its CSeq.
int status_of(const std::string& body) { return atoi(body.c_str() + 8); }

std::string cseq_method(const std::string& body) {
    const std::string cseq = header(body, "CSeq");
    const size_t blank = cseq.find(' ');
    return blank == std::string::npos ? std::string() : cseq.substr(blank + 1);
}

// Whether the phone built the answer from the record of an incoming call
// rather than straight from the request. While the legs are sent: the
// progress or success of an INVITE (a 486 may be either, as past the bound
// of waiting calls per source the phone refuses an INVITE with it straight
// from the request). After them: a final answer to an INVITE that the leg
// had not drawn before, which ends a call (cancelled, or whose ringing time
// ran out); a refusal straight from the request went out at once, and what
// follows of it are repetitions.
bool is_call_answer(const std::string& body, bool late, const std::set<int>& earlier_statuses) {
    if (cseq_method(body) != "INVITE") return false;
    const int status = status_of(body);
    if (!late) return status == 180 || status == 183 || status == 200;
    return status >= 200 && status != 400 && earlier_statuses.count(status) == 0;
}

void count_answer(const std::string& body, leg l, bool late, answer_counts& counts) {
    const std::string version = "SIP/2.0 ";
    if (body.compare(0, version.size(), version) != 0) return;
    leg_answers& a = counts.legs[l];
    const bool from_call = is_call_answer(body, late, a.invite_statuses);
    if (late) {
        a.late++;
        if (from_call) a.from_call_late++;
    } else {
        a.all++;
        if (status_of(body) != 400) a.past_via_check++;
        if (from_call) a.from_call++;
    }
    if (cseq_method(body) == "INVITE") a.invite_statuses.insert(status_of(body));
}

// Every LPCP request that carries SIP, or opens a connection for it, names
// the stranger: a datagram to its host, a connection to its host, a PDU on
// the stranger's own connection while it is open or on one the phone opened
// to its host. The answers count for leg `sent`, or after the legs (`late`)
// by their transport.
void check_destinations(const std::string& stream, started_phone& p, leg sent, bool late, bool stranger_closed,
                        answer_counts& counts) {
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
            count_answer(body, late ? by_datagram : sent, late, counts);
        } else if (line == "TUNNEL TCP RSETUP LPCP/1.1" && !header(head, "Remote").empty()) {
            // (One without a remote is the phone's own SIP listener.)
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
            p.to_stranger.insert(name);
            p.setups.emplace_back(name, header(head, "CSeq"));
        } else if (line == "TUNNEL TCP PDU LPCP/1.1") {
            check((name == tunnel && !stranger_closed) || p.to_stranger.count(name) == 1);
            count_answer(body, late ? on_connection : sent, late, counts);
        } else if (line == "TUNNEL TCP CLOSE LPCP/1.1") {
            p.to_stranger.erase(name);
        }
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The name of the header line `line`, in lower case; a folded line, which
// starts with a blank, has none.
std::string header_name(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    size_t name_end = colon;
    while (name_end > 0 && is_blank(line[name_end - 1])) name_end--;
    std::string name = line.substr(0, name_end);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

// Whether the header line `line` is a Call-ID (in either form).
bool is_call_id_line(const std::string& line) {
    const std::string name = header_name(line);
    return name == "call-id" || name == "i";
}

// Where the head of a request ends (its length when it has no end).
size_t head_end_of(const std::string& request) {
    size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) head_end = request.find("\n\n");
    return head_end == std::string::npos ? request.size() : head_end;
}

// The CANCEL of an INVITE: its request line and its CSeq lines with the
// method CANCEL (the last "INVITE" of each), the rest as the INVITE had it,
// so that it names the INVITE's transaction. Empty for any other request.
std::string as_cancel(const std::string& request) {
    const std::string invite = "INVITE";
    const std::string cancel = "CANCEL";
    if (request.compare(0, invite.size() + 1, invite + " ") != 0) return std::string();
    std::string out = request;
    out.replace(0, invite.size(), cancel);
    const size_t head_end = head_end_of(request);
    for (size_t start = out.find('\n'); start != std::string::npos && start < head_end;
         start = out.find('\n', start)) {
        start++;
        const size_t line_end = std::min(out.find('\n', start), head_end);
        const std::string line = out.substr(start, line_end - start);
        const size_t method = line.rfind(invite);
        if (header_name(line) == "cseq" && method != std::string::npos)
            out.replace(start + method, invite.size(), cancel);
    }
    return out;
}

// The request as one leg sends it: `mark` put after the magic cookie of
// every branch in the head and in front of every Call-ID value, so that the
// phone takes the leg for a transaction of its own. The mark is a token
// inside a value, so every Via keeps the form the input gave it (its blanks,
// quotes, backslashes, commas and lines); an empty Call-ID stays empty.
// Built in one pass: an input full of cookies costs no more than its length.
std::string own_transaction(const std::string& request, const std::string& mark) {
    const size_t head_end = head_end_of(request);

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

// Reads what the phone wrote, checks it, and sets up every connection it
// asked for, as the daemon would, until no set-up waits: what the phone
// queued for a connection is sent once its local port is known.
void look(started_phone& p, leg sent, bool late, bool stranger_closed, answer_counts& counts) {
    check_destinations(written(p), p, sent, late, stranger_closed, counts);
    for (int rounds = 0; !p.setups.empty() && rounds < 16; rounds++) {
        const std::vector<std::pair<std::string, std::string>> setups = std::move(p.setups);
        p.setups.clear();
        for (const auto& setup : setups)
            feed(p, "LPCP/1.1 200 OK\r\nCSeq: " + setup.second + "\r\nLocal-Port: " +
                        std::to_string(46000 + p.to_stranger.size()) + "\r\nContent-Length: 0\r\n\r\n");
        check_destinations(written(p), p, sent, late, stranger_closed, counts);
    }
}

// The stranger's incoming calls neither answered nor refused yet.
int waiting_calls(const started_phone& p) {
    int waiting = 0;
    for (const sip_connection& call : p.the_phone->agent.connections)
        if (!call.outgoing && !call.no_session && !call.answered && !call.finished &&
            call.source_host == stranger.c_str())
            waiting++;
    return waiting;
}

// Ends the calls the input made, after its legs: the clock moves past the
// ringing time, so that the phone refuses every call still ringing, then on
// past the life of every transaction and connection the input made. No call
// of the stranger's is left waiting: one that outlived its ringing time
// would keep a place of the source's few for good.
void end_calls(started_phone& p, answer_counts& counts) {
    test_support::advance_timers(p.ringing_ms + 1000);
    look(p, by_datagram, true, true, counts);
    test_support::advance_timers(5 * 60 * 1000);
    look(p, by_datagram, true, true, counts);
    check(waiting_calls(p) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    started_phone& p = the_phone();
    const std::string request(reinterpret_cast<const char*>(data), size);
    written(p);
    // Marks of this input alone, so that no leg repeats an earlier input's
    // transaction either.
    const std::string number = std::to_string(inputs++);
    const std::string datagram = own_transaction(request, "u" + number + "-");
    const std::string on_connection_request = own_transaction(request, "t" + number + "-");
    answer_counts counts;

    const std::string udp = "Name: SIP\r\nHost: " + stranger + ":5099\r\n";
    feed(p, lpcp("TUNNEL UDP PDU", udp, datagram, p.cseq++));
    look(p, by_datagram, false, false, counts);
    feed(p, lpcp("TUNNEL UDP PDU", udp, datagram, p.cseq++));
    look(p, repeated_datagram, false, false, counts);

    feed(p, lpcp("TUNNEL TCP ACCEPT", "Name: " + tunnel + "\r\nRemote: " + connection_peer + "\r\n", "", p.cseq++));
    feed(p, lpcp("TUNNEL TCP PDU", "Name: " + tunnel + "\r\n", on_connection_request, p.cseq++));
    look(p, on_connection, false, false, counts);
    feed(p, lpcp("TUNNEL TCP CLOSE", "Name: " + tunnel + "\r\n", "", p.cseq++));
    look(p, on_connection, false, true, counts);

    // An INVITE of the connection leg cancelled by a datagram: the phone
    // ends the call at once, answering the INVITE on a connection it opens.
    // (One whose CSeq as_cancel cannot rewrite, as a folded one, is refused;
    // the call then rings until the clock moves.)
    const std::string cancel = as_cancel(request);
    if (!cancel.empty()) {
        feed(p, lpcp("TUNNEL UDP PDU", udp, own_transaction(cancel, "t" + number + "-"), p.cseq++));
        look(p, by_datagram, true, true, counts);
    }
    end_calls(p, counts);
    run_counts.add(counts);
    if (replaying_seeds()) check_seed(request, counts);
    return 0;
}
