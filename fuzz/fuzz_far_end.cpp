// What the other party of a call the user placed may send, read from the
// input as a sequence of steps, against a started phone whose line is
// registering: its REGISTER waits at a registrar that has not answered, and
// the user dialled bob at 192.0.2.9. Each step is one of: provisional
// answers to the INVITE with a chosen To tag, reliable or not with a chosen
// RSeq; 2xx answers with a tag; a failure answer; requests in a dialog of
// the call (REFER with a Refer-To of chosen length, INFO, BYE, re-INVITE);
// the answer of a transfer's target to the INVITE a REFER drew; challenges
// (401, 407) to the INVITE, of new realms, the same realm again or a stale
// nonce, with a To tag or without; the user's hang-up; a repetition of the
// last message; a step of the clock. Tags, branches and bodies are of
// lengths the input chooses, up to tens of KB, so that the stores' budgets
// are reached. Each step may repeat its message with new tags or new
// requests, so that a few input bytes make a flood.
//
// After every step the phone holds at most 8 dialogs of
// the call (one more only while the step's 2xx is taken as the call's
// answer: it ends the early dialogs, which go with the timers that run next);
// it sends at most one PRACK per dialog and RSeq, and only for the next RSeq
// of the dialog; it sends an INVITE of a transfer only for a REFER it
// accepted, and none for a dialog whose last transfer is under way (its
// INVITE has had no final answer, its call is held and was not placed anew
// for another REFER); it sends at most five INVITEs of the call (the first
// and four answers to challenges), and none once the user hung up; the
// stores hold their budgets; and the REGISTER's record is never pushed out. At the end the registrar's 401 comes and
// draws the REGISTER with credentials.
//
// Each input gets a fresh phone. So that a harness gone blind is seen, the
// replay of the seeds counts what the seeds reached as a whole and checks
// at its end that each path was taken (check_every_path_reached).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/phone.h"
#include "app/settings_store.h"
#include "app/tables/setting_ids.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_phone.h"
#include "sip/agent/sip.h"
#include "tests/support/timers.h"

namespace {

using namespace fuzz_phone;

const std::string phone_address = "10.0.0.2";
const std::string registrar = "192.0.2.1:5060";
const std::string far_end = "192.0.2.9";
const std::string transfer_target = "192.0.2.77";
// The REGISTER waits for the registrar's answer until its transaction times
// out (64 x T1, 32 s): the clock the input moves stays well within.
constexpr int64_t clock_budget_ms = 25000;
// What an input may make the far end send, so that one input takes seconds.
constexpr size_t sent_budget = 12 * 1024 * 1024;
// Room the pending store may take past its byte budget: a record kept past
// the budget when only higher ones are left, as large as a datagram. The
// received store refuses a record that does not fit.
constexpr size_t budget_slack = 64 * 1024;
// The far end's To tags are of a few dozen: past the bound of dialogs.
constexpr int tag_count = 32;
// The dialogs of one INVITE the phone keeps, written out rather than read
// from the constant it guards, which a raised bound would follow.
constexpr int dialog_bound = 8;

bool tracing() {
    static const bool on = getenv("FUZZ_FAR_END_TRACE") != nullptr;
    return on;
}

// The longest tag, branch or field the far end sends.
constexpr int max_length = 60000;

// The input, read a byte at a time; zeros past its end.
struct input_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    int byte() { return at < size ? data[at++] : 0; }
    // A length: one byte below 128 is itself; a byte from 128 and the next
    // make an even one of up to 60000, so that a message that carries it
    // still fits a datagram and the stores fill with few of them.
    int length() {
        const int first = byte();
        if (first < 128) return first;
        const int twice = ((first - 128) << 8 | byte()) * 2;
        return twice < max_length ? twice : max_length;
    }
};

// A SIP text the phone sent and where to.
struct sip_sent {
    std::string remote;
    std::string text;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The tag parameter of a From or To value; empty when it has none.
std::string tag_of(const std::string& address) {
    const size_t at = address.find(";tag=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + 5;
    const size_t end = address.find(';', start);
    return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first number of a header value ("12 INVITE", "3 1 INVITE").
uint32_t first_number(const std::string& value) { return static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10)); }

// Whether the phone's text is `text`, compared in place: the tags run to
// tens of KB and are compared after every step.
bool same(const str& phone_text, const std::string& text) {
    return static_cast<size_t>(phone_text.length()) == text.size() &&
           (text.empty() || memcmp(phone_text.data(), text.data(), text.size()) == 0);
}

// What the seeds reached as a whole (printed at the end of each input when
// tracing, and checked at the end of the replay).
struct path_counts {
    int forks_kept = 0;           // provisional answers that started a dialog
    int forks_past_bound = 0;     // provisional answers with a new tag past the bound, drawing nothing
    int first_2xx_past_bound = 0; // the call's answer taken with the bound of early dialogs held
    int extra_2xx_ended = 0;      // 2xx past the bound acknowledged and ended with BYE
    int pracks = 0;               // PRACKs sent
    int reliable_not_next = 0;    // reliable answers in a kept dialog that drew no PRACK
    int refers_accepted = 0;      // REFERs answered 202
    int refers_refused = 0;       // REFERs answered 491
    int transfer_invites = 0;     // INVITEs of a transfer
    int pending_budget_full = 0;  // inputs that took the pending store near its budget
    int received_budget_full = 0; // inputs that took the received store near its budget
    int registers_with_credentials = 0;
    int challenges_answered = 0;  // challenges that drew the INVITE with credentials
    int challenges_refused = 0;   // challenges to the INVITE that drew none
    int hang_ups = 0;             // inputs in which the user hung up
};
path_counts reached;

// One To tag of the far end's: its text once used, the last RSeq it sent,
// and what the phone acknowledged in the dialog of the tag.
struct far_dialog {
    std::string tag;
    uint32_t rseq = 0;
    int answers_2xx = 0;  // 2xx the far end sent with the tag
    // RSeqs the phone sent PRACK for in the dialog as it is now, and the last.
    std::set<uint32_t> pracked;
    uint32_t last_pracked = 0;
};

// A REFER of the far end's: the dialog (tag index) it came in, and whether
// the phone accepted it (answered 202; a repetition the phone no longer
// knew may be answered anew).
struct refer_sent {
    int dialog = -1;
    bool accepted = false;
    bool refused = false;
};

// A transfer the phone started: the dialog of the REFER that drew it, its
// INVITE as sent, and whether it is over: its target answered it finally,
// the phone let its call go, or placed it anew for another REFER (the
// phone keeps one replacement call per call it places).
struct transfer {
    int dialog = -1;
    std::string call_id;
    std::string invite;
    bool ended = false;
};

class far_end_run {
public:
    explicit far_end_run(daemon_link& link) : link_(link), agent_(link.the_phone->agent) {}

    // Sets the phone up: alice registering at the registrar, then calling bob.
    void start();
    void run(input_reader& in);
    void finish();

private:
    void step(input_reader& in);
    // Sends a SIP text from host:port, reads what the phone wrote, runs the
    // timers due, checks. `is_2xx`: a 2xx to the phone's INVITE.
    void deliver(const std::string& text, const std::string& from, bool is_2xx = false);
    void advance(int64_t ms);
    void run_timers(int64_t ms);
    void take_output();
    void take_sip(const sip_sent& s);
    void check_state(bool taking_answer);

    far_dialog& dialog(int index, int length);
    std::string answer_to_invite(int status, const std::string& tag, const std::string& extra) const {
        return answer_to(invite_, status, tag, extra);
    }
    std::string answer_to(const std::string& invite, int status, const std::string& tag,
                          const std::string& extra) const;
    std::string far_request(const std::string& method, far_dialog& d, const std::string& extra,
                            const std::string& body, int branch_length);
    int dialogs_held() const;
    bool call_confirmed() const;
    bool holds_tag(const std::string& tag) const;
    bool call_held(const std::string& call_id) const;

    daemon_link& link_;
    sip& agent_;
    int lpcp_cseq_ = 1000;
    int64_t clock_used_ = 0;
    size_t sent_bytes_ = 0;
    std::string last_message_, last_from_;
    bool last_2xx_ = false;

    std::string register_text_, register_call_id_;
    std::string invite_, call_id_;
    std::string first_invite_;  // the INVITE as the user's dialling sent it
    far_dialog dialogs_[tag_count];
    std::map<std::string, int> tag_index_;
    uint32_t far_cseq_ = 100;
    int next_branch_ = 1;

    std::vector<refer_sent> refers_;
    std::vector<transfer> transfers_;
    std::map<uint32_t, int> refer_by_cseq_;  // the far end's CSeq of each REFER
    std::set<size_t> seen_requests_;         // the phone's requests, by a hash of their text
    // The requests of the call the phone sent (repetitions aside), and the
    // ACKs and BYEs among them by To tag.
    int call_requests_ = 0;
    std::map<std::string, int> acks_, byes_;
    std::string credentials_;                        // a REGISTER with Authorization
    bool pending_near_full_ = false, received_near_full_ = false;
    int most_dialogs_ = 0;
    // The INVITEs of the call the phone sent (repetitions aside), and
    // whether the user hung up.
    int call_invites_ = 0;
    bool hung_up_ = false;
    int challenge_count_ = 0;  // for new realms and nonces
};

void far_end_run::start() {
    settings_store& s = link_.the_phone->settings;
    s.set(setting_id::ip_adr, str(phone_address.c_str()), true);
    s.set(setting_id::nat_detection, str("static"), true);
    s.set_indexed(setting_id::user_name, 1, str("alice"), true);
    s.set_indexed(setting_id::user_host, 1, str(registrar.c_str()), true);
    s.set_indexed(setting_id::user_pass, 1, str("secret"), true);
    set_log_level(tracing() ? 9 : 0);
    take_output();
    if (register_text_.empty()) {
        current_phone = phones.begin();
        agent_.send_register(0, 3600);
        take_output();
    }
    check(!register_text_.empty());
    register_call_id_ = header(register_text_, "Call-ID");
    current_phone = phones.begin();
    agent_.command(str("DIAL"), str("c1"), str(("sip:bob@" + far_end).c_str()), str(), str(), str(), str());
    take_output();
    check(!invite_.empty());
    call_id_ = header(invite_, "Call-ID");
    first_invite_ = invite_;
}

void far_end_run::take_output() {
    for_each_message(written(link_), [this](const std::string& head, const std::string& body) {
        if (first_line(head) == "TUNNEL UDP PDU LPCP/1.1" && header(head, "Name") == "SIP")
            take_sip({header(head, "Remote"), body});
    });
}

// One SIP text the phone sent: the invariants that concern each message.
void far_end_run::take_sip(const sip_sent& s) {
    const std::string line = first_line(s.text);
    const std::string call_id = header(s.text, "Call-ID");
    const std::string cseq = header(s.text, "CSeq");
    if (tracing())
        fprintf(stderr, "  phone -> %s: %.100s (Call-ID %.24s, CSeq %s, To tag %.12s)\n", s.remote.c_str(),
                line.c_str(), call_id.c_str(), cseq.c_str(), tag_of(header(s.text, "To")).c_str());
    if (line.compare(0, 8, "SIP/2.0 ") == 0) {
        // The phone's answer to a REFER.
        const size_t blank = cseq.find(' ');
        if (blank == std::string::npos || cseq.substr(blank + 1) != "REFER") return;
        const auto refer = refer_by_cseq_.find(first_number(cseq));
        if (refer == refer_by_cseq_.end()) return;
        refer_sent& r = refers_[refer->second];
        const int status = atoi(line.c_str() + 8);
        if (status == 202 && !r.accepted) reached.refers_accepted++;
        if (status == 491 && !r.refused) reached.refers_refused++;
        r.accepted = r.accepted || status == 202;
        r.refused = r.refused || status == 491;
        return;
    }
    const std::string method = line.substr(0, line.find(' '));
    // A repetition is the same text again: only the first counts.
    if (!seen_requests_.insert(std::hash<std::string>()(s.text)).second) return;
    if (method == "REGISTER") {
        if (register_text_.empty()) register_text_ = s.text;
        if (!header(s.text, "Authorization").empty()) credentials_ = s.text;
        return;
    }
    if (method == "INVITE" && (call_id_.empty() || call_id == call_id_)) {
        invite_ = s.text;
        // A challenge draws the INVITE once more, a few times in all, and
        // never after the hang-up.
        call_invites_++;
        check(call_invites_ <= 5);
        check(!hung_up_);
        return;
    }
    if (method == "INVITE") {
        // An INVITE of a transfer: its Request-URI names the REFER that
        // drew it ("sip:r<number>x...").
        reached.transfer_invites++;
        const size_t at = line.find("sip:r");
        check(at != std::string::npos);
        const size_t number = strtoul(line.c_str() + at + 5, nullptr, 10);
        check(number < refers_.size());
        const refer_sent& r = refers_[number];
        // Only a REFER the phone accepted draws a call; a refused one
        // starts nothing.
        check(r.accepted);
        for (transfer& other : transfers_) {
            // None while the last transfer of the REFER's dialog is under way.
            check(other.dialog != r.dialog || other.ended);
            if (other.call_id == call_id) other.ended = true;
        }
        transfers_.push_back({r.dialog, call_id, s.text, false});
        return;
    }
    const std::string to_tag = tag_of(header(s.text, "To"));
    const auto index = tag_index_.find(to_tag);
    if (call_id != call_id_ || index == tag_index_.end()) return;
    far_dialog& d = dialogs_[index->second];
    call_requests_++;
    if (method == "ACK") acks_[to_tag]++;
    if (method == "BYE") byes_[to_tag]++;
    if (method == "PRACK") {
        reached.pracks++;
        const uint32_t rseq = first_number(header(s.text, "RAck"));
        if (tracing()) fprintf(stderr, "  PRACK of RSeq %u in dialog %d\n", rseq, index->second);
        // One PRACK per reliable answer a dialog the phone keeps takes:
        // never twice for an RSeq, never for one the far end did not send,
        // and only for the next one after the last acknowledged. (It is read
        // before the timers run, which may end the dialog.)
        check(holds_tag(to_tag));
        check(rseq != 0 && rseq <= d.rseq);
        check(d.pracked.insert(rseq).second);
        check(d.last_pracked == 0 || rseq == d.last_pracked + 1);
        d.last_pracked = rseq;
    }
}

int far_end_run::dialogs_held() const {
    int n = 0;
    for (const sip_connection& c : agent_.connections) n += same(c.call_id, call_id_) ? 1 : 0;
    return n;
}

bool far_end_run::holds_tag(const std::string& tag) const {
    for (const sip_connection& c : agent_.connections)
        if (same(c.call_id, call_id_) && same(c.remote_address.tag, tag)) return true;
    return false;
}

bool far_end_run::call_held(const std::string& call_id) const {
    for (const sip_connection& c : agent_.connections)
        if (!c.finished && same(c.call_id, call_id)) return true;
    return false;
}

// Whether a dialog of the call was confirmed (and not removed since): a 2xx
// then is no longer the call's answer.
bool far_end_run::call_confirmed() const {
    for (const sip_connection& c : agent_.connections)
        if (same(c.call_id, call_id_) && c.dialog_state == dialog_confirmed) return true;
    return false;
}

// The invariants that concern what the phone holds, after each message and
// after each step. `taking_answer`: the message was a 2xx taken as the
// call's answer (no dialog was confirmed before it), and the timers that
// follow it have not run: its dialog is made before the early ones end.
void far_end_run::check_state(bool taking_answer) {
    const int held = dialogs_held();
    if (held > most_dialogs_) most_dialogs_ = held;
    check(held <= dialog_bound + (taking_answer ? 1 : 0));
    check(!agent_.pending_with_call(str(register_call_id_.c_str())).empty());
    const size_t pending = agent_.pending_budget().bytes();
    const size_t received = agent_.received_budget().bytes();
    check(pending <= max_pending_bytes + budget_slack);
    check(received <= max_received_bytes);
    check(agent_.pending_packets.size() <= max_pending_packets + 1);
    check(agent_.received_packets.size() <= max_received_packets + 1);
    // Near the budget: a record of a datagram's size would not fit.
    if (pending > max_pending_bytes - 2 * budget_slack) pending_near_full_ = true;
    if (received > max_received_bytes - 2 * budget_slack) received_near_full_ = true;
    if (taking_answer) return;
    // A dialog the phone no longer holds starts anew with a later answer of
    // its tag; a transfer whose call the phone let go is over.
    for (far_dialog& d : dialogs_) {
        if (d.tag.empty() || holds_tag(d.tag)) continue;
        d.pracked.clear();
        d.last_pracked = 0;
    }
    for (transfer& t : transfers_)
        if (!call_held(t.call_id)) t.ended = true;
}

void far_end_run::deliver(const std::string& text, const std::string& from, bool is_2xx) {
    last_message_ = text;
    last_from_ = from;
    last_2xx_ = is_2xx;
    const bool call_answer = is_2xx && !call_confirmed();
    sent_bytes_ += text.size();
    if (tracing()) fprintf(stderr, "far end -> phone: %.100s (%zu bytes)\n", first_line(text).c_str(), text.size());
    feed(link_, lpcp("TUNNEL UDP PDU", "Name: SIP\r\nHost: " + from + "\r\n", text, lpcp_cseq_++));
    take_output();
    check_state(call_answer);
    run_timers(0);
}

void far_end_run::advance(int64_t ms) {
    if (ms > clock_budget_ms - clock_used_) ms = clock_budget_ms - clock_used_;
    clock_used_ += ms;
    run_timers(ms);
}

// Moves the stopped clock by `ms`, running each timer when it falls due and
// reading what it made the phone write before the next runs: the phone
// writes to its daemon as it goes, and a burst of repetitions would fill
// the connection while nobody reads.
void far_end_run::run_timers(int64_t ms) {
    for (;;) {
        while (!timeout::empty() && test_support::ms_to_next_timer() == 0) {
            timeout::next();
            take_output();
        }
        if (timeout::empty()) break;
        const int64_t until = test_support::ms_to_next_timer();
        if (until > ms) break;
        clock_advance(until);
        ms -= until;
    }
    clock_advance(ms);
    check_state(false);
}

far_dialog& far_end_run::dialog(int index, int length) {
    far_dialog& d = dialogs_[index % tag_count];
    if (d.tag.empty()) {
        // The index leads, so that tags of any length differ.
        const std::string head = "t" + std::to_string(index % tag_count) + "-";
        d.tag = head + std::string(static_cast<size_t>(length), 'k');
        tag_index_[d.tag] = index % tag_count;
    }
    return d;
}

// The far end's answer to the phone's INVITE (its Via, From, To, Call-ID and
// CSeq), with a To tag and further header lines.
std::string far_end_run::answer_to(const std::string& invite, int status, const std::string& tag,
                                   const std::string& extra) const {
    std::string to = header(invite, "To");
    if (!tag.empty()) to += ";tag=" + tag;
    return "SIP/2.0 " + std::to_string(status) + " Far\r\nVia: " + header(invite, "Via") +
           "\r\nFrom: " + header(invite, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + call_id_ +
           "\r\nCSeq: " + header(invite, "CSeq") + "\r\nContact: <sip:bob@" + far_end + ">\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// A request of the far end's in the dialog of tag `d`, with a branch of
// `branch_length` characters past its number.
std::string far_end_run::far_request(const std::string& method, far_dialog& d, const std::string& extra,
                                     const std::string& body, int branch_length) {
    const uint32_t cseq = far_cseq_++;
    const std::string branch = "z9hG4bK-far" + std::to_string(next_branch_++) + "-" +
                               std::string(static_cast<size_t>(branch_length), 'b');
    std::string target = header(invite_, "Contact");
    if (target.size() > 2 && target.front() == '<') target = target.substr(1, target.find('>') - 1);
    return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + far_end + ":5060;branch=" + branch +
           "\r\nFrom: " + header(invite_, "To") + ";tag=" + d.tag + "\r\nTo: " + header(invite_, "From") +
           "\r\nCall-ID: " + call_id_ + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContact: <sip:bob@" + far_end + ">\r\nMax-Forwards: 70\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void far_end_run::step(input_reader& in) {
    const int op = in.byte();
    const int times = 1 + (op >> 4);  // the message again, with new tags or new requests
    const std::string from = far_end + ":5060";
    switch (op & 15) {
    case 0:
    case 1: {  // provisional answers, reliable or not
        static const int statuses[] = {180, 183, 181, 182};
        const int choice = in.byte();
        const int status = statuses[choice & 3];
        const bool reliable = (choice & 4) != 0;
        const int rseq_mode = (choice >> 3) & 3;
        const int first = in.byte();
        const int length = in.length();
        for (int n = 0; n < times; n++) {
            far_dialog& d = dialog(first + n, length);
            std::string extra;
            if (reliable) {
                // The next RSeq, the same again, one past the next, or one
                // back (none before the second). The phone takes an answer
                // of the status the dialog had for a repetition, whatever
                // its RSeq: the order is seen across statuses.
                const uint32_t rseq = rseq_mode == 0   ? d.rseq + 1
                                      : rseq_mode == 1 ? (d.rseq ? d.rseq : 1)
                                      : rseq_mode == 2 ? d.rseq + 2
                                                       : (d.rseq > 1 ? d.rseq - 1 : 0);
                if (rseq > d.rseq) d.rseq = rseq;
                extra = "Require: 100rel\r\n" + (rseq ? "RSeq: " + std::to_string(rseq) + "\r\n" : std::string());
            }
            const bool was_held = holds_tag(d.tag);
            const int dialogs_before = dialogs_held();
            const int pracks_before = reached.pracks;
            const int requests_before = call_requests_;
            deliver(answer_to_invite(status, d.tag, extra), from);
            const bool held = holds_tag(d.tag);
            if (!was_held && held) reached.forks_kept++;
            if (!was_held && !held && dialogs_before >= dialog_bound) {
                // Past the bound a new tag starts no dialog and draws nothing.
                check(call_requests_ == requests_before);
                reached.forks_past_bound++;
            }
            if (reliable && held && reached.pracks == pracks_before) reached.reliable_not_next++;
        }
        break;
    }
    case 2:
    case 3: {  // 2xx answers
        const int first = in.byte();
        const int length = in.length();
        for (int n = 0; n < times; n++) {
            far_dialog& d = dialog(first + n, length);
            const bool was_held = holds_tag(d.tag);
            const int dialogs_before = dialogs_held();
            const bool confirmed = call_confirmed();
            bool answered = false;
            for (const sip_connection& c : agent_.connections)
                if (same(c.call_id, call_id_) && c.dialog_state == dialog_confirmed && !c.finished) answered = true;
            const int acks = acks_[d.tag], byes = byes_[d.tag];
            const bool first_of_tag = d.answers_2xx++ == 0;
            deliver(answer_to_invite(200, d.tag, ""), from, true);
            if (!was_held && !confirmed && dialogs_before >= dialog_bound && holds_tag(d.tag))
                reached.first_2xx_past_bound++;
            if (!was_held && answered && !holds_tag(d.tag) && first_of_tag) {
                // A 2xx of a dialog the answered call does not keep is
                // acknowledged and its dialog ended at once: below the
                // bound from a dialog it keeps until its BYE went, past it
                // from none. (Its repetitions draw our ACK again, or nothing.)
                check(acks_[d.tag] > acks && byes_[d.tag] > byes);
                if (dialogs_before >= dialog_bound) reached.extra_2xx_ended++;
            }
        }
        break;
    }
    case 4: {  // a failure answer
        static const int statuses[] = {486, 404, 603, 480, 500, 487, 408, 503};
        const int choice = in.byte();
        far_dialog& d = dialog(in.byte(), in.length());
        deliver(answer_to_invite(statuses[choice & 7], (choice & 8) ? d.tag : "", ""), from);
        break;
    }
    case 5:
    case 6: {  // REFERs in a dialog
        far_dialog& d = dialog(in.byte(), 8);
        const int length = in.length();
        for (int n = 0; n < times; n++) {
            refer_by_cseq_[far_cseq_] = static_cast<int>(refers_.size());
            refers_.push_back({tag_index_[d.tag], false, false});
            const std::string target = "<sip:r" + std::to_string(refers_.size() - 1) + "x" +
                                       std::string(static_cast<size_t>(length), 'u') + "@" + transfer_target + ">";
            deliver(far_request("REFER", d, "Refer-To: " + target + "\r\nReferred-By: <sip:bob@" + far_end + ">\r\n",
                                "", 0),
                    from);
        }
        break;
    }
    case 7: {  // INFOs in a dialog, with a body and a branch of chosen lengths
        far_dialog& d = dialog(in.byte(), 8);
        const int body = in.length();
        const int branch = in.length();
        for (int n = 0; n < times; n++)
            deliver(far_request("INFO", d, "Content-Type: application/dtmf-relay\r\n",
                                std::string(static_cast<size_t>(body), 'i'), branch),
                    from);
        break;
    }
    case 8:  // BYE in a dialog
        deliver(far_request("BYE", dialog(in.byte(), 8), "", "", 0), from);
        break;
    case 9: {  // re-INVITE in a dialog, with an offer
        far_dialog& d = dialog(in.byte(), 8);
        const std::string offer = "v=0\r\no=bob 1 2 IN IP4 " + far_end + "\r\ns=-\r\nc=IN IP4 " + far_end +
                                  "\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
        deliver(far_request("INVITE", d, "Content-Type: application/sdp\r\n", offer, in.length()), from);
        break;
    }
    case 10: {  // the target of the last transfer answers its INVITE
        static const int statuses[] = {180, 200, 486, 603};
        const int status = statuses[in.byte() & 3];
        for (auto t = transfers_.rbegin(); t != transfers_.rend(); ++t) {
            if (t->ended) continue;
            const std::string& invite = t->invite;
            const std::string to = header(invite, "To") + ";tag=target";
            deliver("SIP/2.0 " + std::to_string(status) + " Target\r\nVia: " + header(invite, "Via") +
                        "\r\nFrom: " + header(invite, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                        header(invite, "Call-ID") + "\r\nCSeq: " + header(invite, "CSeq") + "\r\nContact: <sip:carol@" +
                        transfer_target + ">\r\nContent-Length: 0\r\n\r\n",
                    transfer_target + ":5060");
            if (status >= 200) t->ended = true;
            break;
        }
        break;
    }
    case 11:  // the last message again
        if (!last_message_.empty())
            for (int n = 0; n < times; n++) deliver(last_message_, last_from_, last_2xx_);
        break;
    case 12: {  // challenges to the INVITE
        const int choice = in.byte();
        const int status = (choice & 1) ? 407 : 401;
        const int realm_mode = (choice >> 1) & 3;
        const bool tagged = (choice & 8) != 0;
        // To the first INVITE, which its first challenge drew again: a
        // forking proxy's other branches.
        const std::string& invite = (choice & 16) ? first_invite_ : invite_;
        const int first = in.byte();
        const int length = in.length();
        for (int n = 0; n < times; n++) {
            const int number = challenge_count_++;
            // A new realm each time, one realm again with a new nonce, that
            // realm with a stale nonce, or one of three realms.
            const std::string realm = realm_mode == 0   ? "r" + std::to_string(number)
                                      : realm_mode == 3 ? "r" + std::to_string(number % 3)
                                                        : std::string("edge");
            const std::string nonce = std::to_string(number) + "-" + std::string(static_cast<size_t>(length), 'n');
            const std::string header = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
            const int invites = call_invites_;
            deliver(answer_to(invite, status, tagged ? dialog(first + n, 8).tag : "px" + std::to_string(first + n),
                              header + ": Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"" +
                                  (realm_mode == 2 ? ", stale=true" : "") + "\r\n"),
                    from);
            if (call_invites_ > invites)
                reached.challenges_answered++;
            else
                reached.challenges_refused++;
        }
        break;
    }
    case 13:  // the user hangs up
        if (!hung_up_) {
            current_phone = phones.begin();
            agent_.command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
            take_output();
            hung_up_ = true;
            reached.hang_ups++;
            check_state(false);
        }
        break;
    default:  // the clock moves
        advance(static_cast<int64_t>(in.byte()) * 20 * times);
        break;
    }
}

void far_end_run::run(input_reader& in) {
    while (!in.done() && sent_bytes_ < sent_budget) step(in);
}

// The registrar's 401 comes at last: the REGISTER kept its record through
// whatever the far end did, so the challenge draws it with credentials.
void far_end_run::finish() {
    check(!agent_.pending_with_call(str(register_call_id_.c_str())).empty());
    const std::string& r = register_text_;
    deliver("SIP/2.0 401 Unauthorized\r\nVia: " + header(r, "Via") + "\r\nFrom: " + header(r, "From") +
                "\r\nTo: " + header(r, "To") + ";tag=reg\r\nCall-ID: " + register_call_id_ + "\r\nCSeq: " +
                header(r, "CSeq") + "\r\nWWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\"\r\n" +
                "Content-Length: 0\r\n\r\n",
            registrar);
    check(!credentials_.empty());
    reached.registers_with_credentials++;
    if (pending_near_full_) reached.pending_budget_full++;
    if (received_near_full_) reached.received_budget_full++;
    if (tracing())
        fprintf(stderr, "most dialogs held at once: %d; pending %zu bytes, received %zu bytes\n", most_dialogs_,
                agent_.pending_budget().bytes(), agent_.received_budget().bytes());
}

void print_reached() {
    const path_counts& r = reached;
    fprintf(stderr,
            "all inputs: %d forks kept, %d past the bound, %d first 2xx past the bound, %d extra 2xx ended, "
            "%d PRACKs, %d reliable answers not next, %d REFERs accepted, %d refused, %d transfer INVITEs, "
            "%d inputs near the pending budget, %d near the received budget, %d REGISTERs with credentials, "
            "%d challenges answered, %d refused, %d hang-ups\n",
            r.forks_kept, r.forks_past_bound, r.first_2xx_past_bound, r.extra_2xx_ended, r.pracks,
            r.reliable_not_next, r.refers_accepted, r.refers_refused, r.transfer_invites, r.pending_budget_full,
            r.received_budget_full, r.registers_with_credentials, r.challenges_answered, r.challenges_refused,
            r.hang_ups);
}

// At the end of the replay of the seeds: a path no seed took tests nothing.
void check_every_path_reached() {
    print_reached();
    const path_counts& r = reached;
    const struct {
        int count;
        const char* what;
    } paths[] = {
        {r.forks_kept, "no provisional answer started a dialog"},
        {r.forks_past_bound, "no provisional answer came past the bound of dialogs"},
        {r.first_2xx_past_bound, "no call's answer came with the bound of early dialogs held"},
        {r.extra_2xx_ended, "no 2xx past the bound was acknowledged and ended"},
        {r.pracks, "no PRACK went out"},
        {r.reliable_not_next, "no reliable answer out of order was met"},
        {r.refers_accepted, "no REFER was accepted"},
        {r.refers_refused, "no REFER was refused while a transfer was under way"},
        {r.transfer_invites, "no INVITE of a transfer went out"},
        {r.pending_budget_full, "no input took the pending store to its budget"},
        {r.received_budget_full, "no input took the received store to its budget"},
        {r.registers_with_credentials, "no REGISTER went out with credentials"},
        {r.challenges_answered, "no challenge drew the INVITE with credentials"},
        {r.challenges_refused, "no challenge to the INVITE was left unanswered"},
        {r.hang_ups, "no input hung up"},
    };
    for (const auto& p : paths) {
        if (p.count > 0) continue;
        fprintf(stderr, "%s: the seeds miss a path\n", p.what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static daemon_link link;
    static bool first = true;
    if (first) {
        first = false;
        // A stopped clock, which the input moves.
        const clock_time now = clock_now();
        clock_stop(now.seconds, now.microseconds);
        if (replaying_seeds()) atexit(check_every_path_reached);
    }
    start_phone(link);
    {
        far_end_run run(link);
        run.start();
        input_reader in{data, size};
        run.run(in);
        run.finish();
    }
    end_phone(link);
    if (tracing()) print_reached();
    return 0;
}
