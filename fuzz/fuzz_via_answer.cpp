// Requests from arbitrary bytes, sent to a started phone by a stranger at
// 198.51.100.71 in three legs: as a datagram, as the same datagram again (a
// repetition, which the phone answers by sending its kept answer again), and
// as a message on a connection the stranger opened and then closes. After
// the legs, an INVITE's call on the connection leg is cancelled by a
// datagram, and the clock moves past the ringing time and on until the
// input's transactions have run out: the phone ends every call the input
// made, answering the connection leg's INVITE on a connection it opens to
// the stranger's host, as the stranger's own is gone. Whatever the top Via
// (or anything else) says, every message the phone sends in answer goes to
// the stranger's host. The phone talks to this program as to its daemon, so
// the answers are read as the daemon would take them: the LPCP requests that
// carry them; the harness sets up every connection the phone asks for, as
// the daemon would.
//
// An answer counts only for a request that came the way it leaves, at the
// time it may leave: while a datagram leg is sent, a datagram answers it;
// while the connection leg is sent, a message on the stranger's connection
// answers it, and a datagram or a message on a connection the phone opened
// is a fault; once the stranger's connection is closed, a message on a
// connection the phone opened answers the connection leg, and a datagram
// the CANCEL or the datagram leg. Every answer carries the CSeq of the
// request it answers and the branch of none of the input's other requests;
// in the replay of the seeds, its own branch too.
//
// The datagram and the connection legs each carry a Call-ID and branches of
// their own: the same transaction from the same host would be a repetition,
// which the phone drops unanswered over TCP, and the connection leg would
// never reach the stack. The CANCEL carries the connection leg's Via and,
// below it, one Via of its own, so that an answer carrying the CANCEL's Via
// is told from one carrying the INVITE's. Each input ends its calls before
// the next starts, so none meets the bound of waiting calls per source that
// earlier inputs filled (which would refuse its INVITEs straight from the
// request), and none of its calls may be left waiting.
//
// So that a harness gone blind is seen, the replay of the seeds checks each
// seed (check_seed) and, at its end, what the seeds drew as a whole. A
// fuzzer's input may draw nothing: it is held to the destinations, to the
// branches and CSeqs of its answers, to a repetition answered as the first
// datagram was, to a CANCEL's 200 and 487 going together, and to ending its
// calls.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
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
#include "fuzz/fuzz_phone.h"
#include "fuzz/via_answer_requests.h"
#include "tests/support/timers.h"

namespace {

using namespace via_answer;
using namespace fuzz_phone;

const std::string stranger = "198.51.100.71";
const std::string tunnel = "SIP 7";
const std::string connection_peer = stranger + ":40007";
// The phone's user: an INVITE with this request line rings.
const std::string ringing_request_line = "INVITE sip:alice@10.0.0.2 ";

// The requests of one input: the datagram (sent twice), the message on the
// stranger's connection, and the CANCEL of the latter's INVITE.
enum request_kind { datagram_request, connection_request, cancel_request, request_count };
const char* const request_names[request_count] = {"datagram", "connection", "CANCEL"};

// When the phone wrote what is read: while each leg was sent, after the
// stranger's connection closed, after the CANCEL, and once the clock moved.
enum phase { datagram_phase, repeat_phase, connection_phase, closing_phase, cancel_phase, clock_phase, phase_count };
const char* const phase_names[phase_count] = {
    "while the datagram was sent", "while the datagram was repeated", "while the connection leg was sent",
    "once the stranger's connection closed", "after the CANCEL", "once the clock moved"};

struct sent_request {
    std::string text;  // as sent; empty when it was not sent
    // The branch marks of the input's requests this one carries (the cookie
    // and the request's mark), and its CSeq as the phone reads it, numbers
    // and method: empty where a plain reading cannot tell.
    std::set<std::string> marks;
    std::string cseq;
};

struct drawn_answer {
    phase when;
    int status;
    std::string text;
};

// One input's requests and the answers each drew.
struct exchange {
    sent_request requests[request_count];
    std::set<std::string> all_marks;
    std::vector<drawn_answer> answers[request_count];
};

// The SIP answers one leg drew: the datagram, its repetition, the
// connection leg and the CANCEL.
enum leg { by_datagram, repeated_datagram, on_connection, by_cancel, leg_count };
const char* const leg_names[leg_count] = {"datagram", "repeated datagram", "connection", "CANCEL"};

struct leg_answers {
    // While the leg was sent (the CANCEL: before the clock moved): all
    // answers, those past the Via check (all but the 400 that refuses an
    // unreadable Via before the phone looks at the transaction) and those
    // built from a call (is_call_answer).
    int all = 0;
    int past_via_check = 0;
    int from_call = 0;
    // After it: all answers and those that ended a call.
    int late = 0;
    int from_call_late = 0;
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
                "%s %s leg: %d answers, %d past the Via check, %d from a call; after the leg %d, %d ending a call\n",
                whose, leg_names[l], a.all, a.past_via_check, a.from_call, a.late, a.from_call_late);
    }
}

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "%s\n", what.c_str());
    abort();
}

// At the end of the replay of the seeds: a leg that carried no request past
// the Via check, or whose calls never ended with an answer, tests nothing of
// the stack behind it; nor does a repetition never answered, or a CANCEL
// never answered 200.
void check_every_leg_answered() {
    print_counts("all inputs:", run_counts);
    for (const leg l : {by_datagram, on_connection}) {
        if (run_counts.legs[l].past_via_check > 0 && run_counts.legs[l].from_call_late > 0) continue;
        fail(std::string("the ") + leg_names[l] +
             " leg got no answer past the Via check or none ending a call: it reaches nothing of the stack");
    }
    if (run_counts.legs[repeated_datagram].all == 0) fail("no repeated datagram was answered again");
    if (run_counts.legs[by_cancel].from_call == 0) fail("no CANCEL was answered 200");
}

// The phone of the run and the daemon's end of its LPCP connection.
struct started_phone {
    daemon_link link;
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
    if (p.link.the_phone) return p;
    // A stopped clock, which each input moves past the ringing time at once.
    const clock_time now = clock_now();
    clock_stop(now.seconds, now.microseconds);
    start_phone(p.link);
    // The phone's user, alice. With no language set the phone stays in its
    // set-up wizard, whose screen refuses no call as busy: the INVITEs of
    // both legs ring.
    settings_store& s = p.link.the_phone->settings;
    s.set(setting_id::ip_adr, str("10.0.0.2"), true);
    s.set_indexed(setting_id::user_name, 1, str("alice"), true);
    s.set_indexed(setting_id::user_host, 1, str("10.0.0.2"), true);
    set_log_level(0);
    p.ringing_ms = ringing_time_ms(s.get(setting_id::ringing_time));
    if (replaying_seeds()) atexit(check_every_leg_answered);
    return p;
}

// The status of the SIP answer `body`, its status line, its CSeq and the
// CSeq's method.
int status_of(const std::string& body) { return atoi(body.c_str() + 8); }

std::string status_line(const std::string& body) { return body.substr(0, body.find("\r\n")); }

std::string cseq_of(const std::string& body) { return collapsed(header(body, "CSeq")); }

std::string cseq_method(const std::string& body) {
    const std::string cseq = cseq_of(body);
    const size_t blank = cseq.find(' ');
    return blank == std::string::npos ? std::string() : cseq.substr(blank + 1);
}

// The Via lines of an answer (the phone writes each value on a line of its
// own), one after the other.
std::string via_lines(const std::string& body) {
    const size_t end = body.find("\r\n\r\n");
    const std::string head = end == std::string::npos ? body : body.substr(0, end + 2);
    const std::string key = "\r\nVia: ";
    std::string out;
    for (size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + key.size()))
        out += head.substr(at + 2, head.find("\r\n", at + 2) - at - 2) + "\n";
    return out;
}

// Whether the phone built the answer from the record of an incoming call
// rather than straight from the request. While the legs are sent: the
// progress or success of an INVITE (a 486 may be either, as past the bound
// of waiting calls per source the phone refuses an INVITE with it straight
// from the request). After them: a final answer to an INVITE that the
// request had not drawn before, which ends a call (cancelled, or whose
// ringing time ran out); a refusal straight from the request went out at
// once, and what follows of it are repetitions.
bool is_call_answer(const std::vector<drawn_answer>& answers, size_t index, bool late) {
    const drawn_answer& answer = answers[index];
    if (cseq_method(answer.text) != "INVITE") return false;
    if (!late) return answer.status == 180 || answer.status == 183 || answer.status == 200;
    if (answer.status < 200 || answer.status == 400) return false;
    return std::none_of(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(index),
                        [&](const drawn_answer& e) {
                            return e.status == answer.status && cseq_method(e.text) == "INVITE";
                        });
}

// Whether two CSeqs are the same: the phone reads a method's name without
// regard to case (an INVITE whose CSeq says "InVITE" rings, and its answers
// say "INVITE"), so the names are compared so too.
bool same_cseq(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
           });
}

// Why the answer `body` cannot answer `request` of `whole`, or empty when
// it can: it carries the branch of another of the input's requests (the
// marks this one lacks), or another CSeq. In the replay of the seeds it
// carries every branch the request carries, too.
std::string mismatch(const std::string& body, const exchange& whole, request_kind request) {
    const sent_request& r = whole.requests[request];
    if (r.text.empty()) return "it was not sent";
    const std::string vias = via_lines(body);
    for (const std::string& mark : whole.all_marks) {
        const bool carried = vias.find(mark) != std::string::npos;
        const bool own = r.marks.count(mark) == 1;
        if (carried && !own) return "its Via carries the branch " + mark + " of another request";
        if (!carried && own && replaying_seeds()) return "its Via lacks the request's branch " + mark;
    }
    if (!r.cseq.empty() && !same_cseq(cseq_of(body), r.cseq)) return "its CSeq is not the request's " + r.cseq;
    if (r.cseq.empty() && replaying_seeds()) return "the seed's CSeq has no plain reading";
    return std::string();
}

// Takes one SIP answer, written `when` on `way`, for the first of
// `candidates` it can answer; one that answers none of them is a fault.
void take_answer(const std::string& body, phase when, const std::string& way,
                 std::initializer_list<request_kind> candidates, exchange& whole) {
    std::string why;
    for (const request_kind request : candidates) {
        const std::string reason = mismatch(body, whole, request);
        if (reason.empty()) {
            whole.answers[request].push_back(drawn_answer{when, status_of(body), body});
            return;
        }
        why += std::string(" Not the ") + request_names[request] + " request's: " + reason + ".";
    }
    fail(std::string("an answer ") + phase_names[when] + " " + way + " answers none of the input's requests:" +
         why + "\n" + body);
}

// Every LPCP request that carries SIP, or opens a connection for it, names
// the stranger: a datagram to its host, a connection to its host, a message
// on the stranger's own connection while it is open or on one the phone
// opened to its host. An answer goes on the stranger's connection while it
// is open and on one the phone opened once it is closed, never while a
// datagram leg is sent; as a datagram, only while a datagram leg is sent
// and after the legs. Each is taken for a request it may answer then
// (take_answer): after the legs a datagram answers the CANCEL, or the
// datagram leg (whose call the CANCEL may name, where the legs share their
// transaction, or which rings until the clock moves).
void check_destinations(const std::string& stream, started_phone& p, phase when, exchange& whole) {
    const bool stranger_open = when <= connection_phase;
    for_each_message(stream, [&](const std::string& head, const std::string& body) {
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::string name = header(head, "Name");
        const bool answer = body.compare(0, 8, "SIP/2.0 ") == 0;
        if (line == "TUNNEL UDP PDU LPCP/1.1" && name == "SIP") {
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
            if (!answer) return;
            if (when == connection_phase || when == closing_phase)
                fail(std::string("an answer as a datagram ") + phase_names[when] + ":\n" + body);
            if (when == datagram_phase || when == repeat_phase)
                take_answer(body, when, "as a datagram", {datagram_request}, whole);
            else
                take_answer(body, when, "as a datagram", {cancel_request, datagram_request}, whole);
        } else if (line == "TUNNEL TCP RSETUP LPCP/1.1" && !header(head, "Remote").empty()) {
            // (One without a remote is the phone's own SIP listener.)
            check(header(head, "Remote").compare(0, stranger.size() + 1, stranger + ":") == 0);
            p.to_stranger.insert(name);
            p.setups.emplace_back(name, header(head, "CSeq"));
        } else if (line == "TUNNEL TCP PDU LPCP/1.1") {
            const bool on_strangers = name == tunnel && stranger_open;
            const bool on_phones = p.to_stranger.count(name) == 1;
            if (!answer) {
                check(on_strangers || on_phones);
                return;
            }
            if (when < connection_phase || !(stranger_open ? on_strangers : on_phones))
                fail("an answer on tunnel " + name + " " + phase_names[when] + ":\n" + body);
            take_answer(body, when, "on tunnel " + name, {connection_request}, whole);
        } else if (line == "TUNNEL TCP CLOSE LPCP/1.1") {
            p.to_stranger.erase(name);
        }
    });
}

// The request as sent, with the marks of the input it carries in its head.
sent_request sent(const std::string& text, const std::set<std::string>& all_marks) {
    sent_request r;
    r.text = text;
    const std::string head = text.substr(0, head_end_of(text));
    for (const std::string& mark : all_marks)
        if (head.find(mark) != std::string::npos) r.marks.insert(mark);
    r.cseq = plain_cseq(text);
    return r;
}

// Reads what the phone wrote, checks it, and sets up every connection it
// asked for, as the daemon would, until no set-up waits: what the phone
// queued for a connection is sent once its local port is known.
void look(started_phone& p, phase when, exchange& whole) {
    check_destinations(written(p.link), p, when, whole);
    for (int rounds = 0; !p.setups.empty() && rounds < 16; rounds++) {
        const std::vector<std::pair<std::string, std::string>> setups = std::move(p.setups);
        p.setups.clear();
        for (const auto& setup : setups)
            feed(p.link, "LPCP/1.1 200 OK\r\nCSeq: " + setup.second + "\r\nLocal-Port: " +
                        std::to_string(46000 + p.to_stranger.size()) + "\r\nContent-Length: 0\r\n\r\n");
        check_destinations(written(p.link), p, when, whole);
    }
}

// The stranger's incoming calls neither answered nor refused yet.
int waiting_calls(const started_phone& p) {
    int waiting = 0;
    for (const sip_connection& call : p.link.the_phone->agent.connections)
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
void end_calls(started_phone& p, exchange& whole) {
    test_support::advance_timers(p.ringing_ms + 1000);
    look(p, clock_phase, whole);
    test_support::advance_timers(5 * 60 * 1000);
    look(p, clock_phase, whole);
    check(waiting_calls(p) == 0);
}

// Whether `answers` hold one of `status` written no later than `until`
// (each carries its request's CSeq: take_answer).
bool drew(const std::vector<drawn_answer>& answers, phase until, int status) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const drawn_answer& a) { return a.when <= until && a.status == status; });
}

// Whether `answers` hold a final one written from `from` to `until`.
bool drew_final(const std::vector<drawn_answer>& answers, phase from, phase until) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const drawn_answer& a) { return a.when >= from && a.when <= until && a.status >= 200; });
}

// What holds for every input once its calls ended. The repetition draws
// only status lines the first datagram drew: the phone answers it from the
// answer it kept (or, where it never looked at the transaction, as it
// answered the first). A CANCEL answered 2xx ends its INVITE before the
// clock moves: the INVITE has its final answer by then (the datagram leg's,
// where the legs share a transaction and the CANCEL names that call), and a
// 487 goes with a 2xx to the CANCEL.
void check_input(const exchange& whole) {
    const std::vector<drawn_answer>& datagram = whole.answers[datagram_request];
    std::set<std::string> first_lines;
    for (const drawn_answer& a : datagram)
        if (a.when == datagram_phase) first_lines.insert(status_line(a.text));
    for (const drawn_answer& a : datagram)
        if (a.when == repeat_phase && first_lines.count(status_line(a.text)) == 0)
            fail("the repeated datagram drew " + status_line(a.text) + ", which the first did not:\n" + a.text);
    const std::vector<drawn_answer>& invite = whole.answers[connection_request];
    const std::vector<drawn_answer>& cancel = whole.answers[cancel_request];
    const bool cancel_ok = std::any_of(cancel.begin(), cancel.end(), [](const drawn_answer& a) {
        return a.when == cancel_phase && a.status >= 200 && a.status < 300;
    });
    // (An INVITE the phone never answered, as one without a Via, cannot be
    // answered 487 either.)
    const bool answerable = !invite.empty() || !datagram.empty();
    if (cancel_ok && answerable && !drew_final(invite, connection_phase, cancel_phase) &&
        !drew_final(datagram, cancel_phase, cancel_phase))
        fail("the CANCEL was answered 2xx, and the INVITE it cancels had no final answer before the clock moved");
    if ((drew(invite, cancel_phase, 487) || drew(datagram, cancel_phase, 487)) && !cancel_ok)
        fail("the INVITE was answered 487 and its CANCEL got no 2xx before the clock moved");
}

// The counts of one input, by leg.
answer_counts counts_of(const exchange& whole) {
    answer_counts counts;
    for (int r = 0; r < request_count; r++) {
        const std::vector<drawn_answer>& answers = whole.answers[r];
        for (size_t i = 0; i < answers.size(); i++) {
            const drawn_answer& a = answers[i];
            leg l = r == cancel_request ? by_cancel : r == connection_request ? on_connection : by_datagram;
            if (a.when == repeat_phase) l = repeated_datagram;
            const bool late = r == cancel_request ? a.when == clock_phase : a.when > connection_phase;
            leg_answers& c = counts.legs[l];
            if (l == by_cancel) {
                // For the CANCEL, "from a call" is its 200 before the clock moved.
                if (late) {
                    c.late++;
                } else {
                    c.all++;
                    if (a.status != 400) c.past_via_check++;
                    if (a.status == 200 && cseq_method(a.text) == "CANCEL") c.from_call++;
                }
                continue;
            }
            const bool from_call = is_call_answer(answers, i, late);
            if (late) {
                c.late++;
                if (from_call) c.from_call_late++;
            } else {
                c.all++;
                if (a.status != 400) c.past_via_check++;
                if (from_call) c.from_call++;
            }
        }
    }
    return counts;
}

// Each seed of the replay is a request the phone answers on both legs, and
// both legs agree on whether its Via was readable: a leg with no answer, or
// refused where the other was not, is a leg gone blind. The repetition
// draws again, word for word, the answer the first datagram drew last. A
// seed that rings the phone's user (and whose Via was readable) draws
// answers from its call on both legs while they are sent; before the clock
// moves, its CANCEL draws a 200 with the CANCEL's CSeq and its INVITE a 487
// with the INVITE's (on a connection the phone opened: check_destinations);
// and the datagram leg's call ends with an answer once the clock moved, as
// does the connection leg's where the CANCEL could not name it.
void check_seed(const std::string& request, const exchange& whole, const answer_counts& seed) {
    const leg_answers& datagram = seed.legs[by_datagram];
    const leg_answers& connection = seed.legs[on_connection];
    const bool rings = request.compare(0, ringing_request_line.size(), ringing_request_line) == 0 &&
                       datagram.past_via_check > 0;
    std::string blind;
    const auto went_blind = [&blind](const std::string& why) { blind += (blind.empty() ? "" : "; ") + why; };
    if (datagram.all == 0 || connection.all == 0) went_blind("a leg drew no answer");
    if ((datagram.past_via_check > 0) != (connection.past_via_check > 0))
        went_blind("one leg's Via was refused and the other's not");

    const std::vector<drawn_answer>& answers = whole.answers[datagram_request];
    std::string kept;
    for (const drawn_answer& a : answers)
        if (a.when == datagram_phase) kept = a.text;
    const int repeats = static_cast<int>(std::count_if(
        answers.begin(), answers.end(), [](const drawn_answer& a) { return a.when == repeat_phase; }));
    if (repeats == 0) went_blind("the repeated datagram drew no answer");
    for (const drawn_answer& a : answers)
        if (a.when == repeat_phase && a.text != kept)
            went_blind("the repeated datagram drew another answer than the kept one:\n" + a.text + "\nnot\n" + kept);

    if (rings) {
        if (datagram.from_call == 0 || connection.from_call == 0) went_blind("a leg drew no answer from its call");
        if (datagram.from_call_late == 0) went_blind("the datagram leg's call never ended with an answer");
        const std::string& cancel_cseq = whole.requests[cancel_request].cseq;
        if (cancel_cseq.size() > 7 && cancel_cseq.compare(cancel_cseq.size() - 7, 7, " CANCEL") == 0) {
            if (!drew(whole.answers[cancel_request], cancel_phase, 200))
                went_blind("the CANCEL got no 200 before the clock moved");
            if (!drew(whole.answers[connection_request], cancel_phase, 487))
                went_blind("the cancelled INVITE got no 487 before the clock moved");
        } else if (connection.from_call_late == 0) {
            went_blind("the connection leg's call never ended with an answer");
        }
    }
    if (blind.empty()) return;
    print_counts("this seed:", seed);
    fail("what this seed drew falls short" + std::string(rings ? " (it rings the phone's user)" : "") + ": " + blind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    started_phone& p = the_phone();
    const std::string request(reinterpret_cast<const char*>(data), size);
    written(p.link);
    // Marks of this input alone, so that no leg repeats an earlier input's
    // transaction either.
    const std::string number = std::to_string(inputs++);
    const std::string datagram_mark = "u" + number + "-";
    const std::string connection_mark = "t" + number + "-";
    const std::string cancel_mark = "c" + number + "-";
    exchange whole;
    whole.all_marks = {cookie + datagram_mark, cookie + connection_mark, cookie + cancel_mark};
    const std::string datagram = own_transaction(request, datagram_mark);
    whole.requests[datagram_request] = sent(datagram, whole.all_marks);
    const std::string on_connection_request = own_transaction(request, connection_mark);
    whole.requests[connection_request] = sent(on_connection_request, whole.all_marks);
    // Bytes past the first message are messages of their own on the stream,
    // whose answers carry their own CSeqs.
    if (!one_stream_message(on_connection_request)) whole.requests[connection_request].cseq.clear();

    const std::string udp = "Name: SIP\r\nHost: " + stranger + ":5099\r\n";
    feed(p.link, lpcp("TUNNEL UDP PDU", udp, datagram, p.cseq++));
    look(p, datagram_phase, whole);
    feed(p.link, lpcp("TUNNEL UDP PDU", udp, datagram, p.cseq++));
    look(p, repeat_phase, whole);

    feed(p.link, lpcp("TUNNEL TCP ACCEPT", "Name: " + tunnel + "\r\nRemote: " + connection_peer + "\r\n", "", p.cseq++));
    feed(p.link, lpcp("TUNNEL TCP PDU", "Name: " + tunnel + "\r\n", on_connection_request, p.cseq++));
    look(p, connection_phase, whole);
    feed(p.link, lpcp("TUNNEL TCP CLOSE", "Name: " + tunnel + "\r\n", "", p.cseq++));
    look(p, closing_phase, whole);

    // An INVITE of the connection leg cancelled by a datagram: the phone
    // ends the call at once, answering the INVITE on a connection it opens.
    // (One whose CSeq as_cancel cannot rewrite, as a folded one, is refused;
    // the call then rings until the clock moves.)
    const std::string cancel = as_cancel(request);
    if (!cancel.empty()) {
        const std::string text = with_last_via(own_transaction(cancel, connection_mark),
                                               "Via: SIP/2.0/UDP " + stranger + ":5099;branch=" + cookie +
                                                   cancel_mark + "cancel");
        whole.requests[cancel_request] = sent(text, whole.all_marks);
        feed(p.link, lpcp("TUNNEL UDP PDU", udp, text, p.cseq++));
        look(p, cancel_phase, whole);
    }
    end_calls(p, whole);
    check_input(whole);
    const answer_counts counts = counts_of(whole);
    run_counts.add(counts);
    if (replaying_seeds()) check_seed(request, whole, counts);
    return 0;
}
