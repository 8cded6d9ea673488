// Received SIP messages per second through a phone's intake (parse, trace,
// retransmission filter, answer, send): an OPTIONS outside any call, and an
// INFO inside a call, each with 0, 1,000, 4,096 and 10,000 received and
// pending packets already stored. The cost per message should not depend on
// how many are stored. An OPTIONS of one Call-ID after 4,096 others of that
// Call-ID (each with a branch of its own, or each with a CSeq of its own
// under one branch, and answered) should cost no more than twice one of a
// fresh Call-ID, and so should one without Via after 4,096 like it. Then
// the heap an INVITE flood holds per stored transaction: 4,096 INVITEs of
// distinct calls, each kept by the retransmission filter with the phone's
// answer to it, whose Call-ID, From tag and branch change length from call
// to call: every second INVITE's transaction mark is exactly one of the
// pool sizes 116 ... 2036 in turn, the others step through every length up
// to past 2036. Further rounds of 4,096 fresh INVITEs push the first ones
// out of the full stores: the heap should then stay where it is.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/tables/setting_ids.h"
#include "bench_phone.h"
#include "sip/calls/sip_agent.h"
#include "sip/message/sip_packet.h"
#include "sip/message/transaction_mark.h"

namespace {

std::string options(int n) {
    const std::string id = std::to_string(n);
    return "OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-o" + id +
           ";rport\r\nFrom: <sip:bob@example.test>;tag=b" + id + "\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: o" + id +
           "@bench\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// OPTIONS of one Call-ID, as a peer that floods the phone under one Call-ID
// sends them: with one CSeq, each with a branch of its own, or with one
// branch, each with a CSeq of its own.
std::string options_of(const std::string& branch, const std::string& cseq) {
    return "OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-s" + branch +
           ";rport\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\n"
           "Call-ID: one@bench\r\nCSeq: " + cseq + " OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}
std::string options_of_one_call(int n) { return options_of(std::to_string(n), "1"); }
std::string options_of_one_branch(int n) { return options_of("1", std::to_string(n)); }

// The same OPTIONS again and again with no Via: of no transaction, never
// a repetition of another.
std::string options_without_via(int) {
    return "OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\n"
           "Call-ID: no-via@bench\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string info(int n) {
    return "INFO sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-i" + std::to_string(n) +
           "\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>;tag=a1\r\nCall-ID: call@bench\r\n"
           "CSeq: " + std::to_string(n + 2) + " INFO\r\nContent-Length: 0\r\n\r\n";
}

std::string invite(int n) {
    const std::string id = std::to_string(n);
    const std::string sdp =
        "v=0\r\no=flood 53655765 2353687637 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\n"
        "m=audio 6000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    return "INVITE sip:alice@10.0.0.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5061;branch=z9hG4bK-f" + id +
           ";rport\r\nFrom: \"Flood\" <sip:flood@192.0.2.8:5061>;tag=" + id + "SIPpTag00" + id +
           "\r\nTo: <sip:alice@10.0.0.2:5060>\r\nCall-ID: " + id + "-4711@192.0.2.8\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:flood@192.0.2.8:5061>\r\nMax-Forwards: 70\r\nSubject: Performance Test\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

str as_str(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// ---- INVITEs whose marks land on every pool size ------------------------------

std::string letters(int from, int n) {
    std::string out;
    for (int k = 0; k < n; k++) out += static_cast<char>('a' + (from + k) % 26);
    return out;
}

// The parts of Call-ID, From tag and branch that every INVITE has: its
// number in 7 digits in the Call-ID and the branch, and their fixed text.
const int fixed_variable = 7 + 10 + 1 + 9 + 7;

// INVITE n whose Call-ID, From tag and branch are together `variable`
// characters long (at least fixed_variable).
std::string invite_of_length(int n, int variable) {
    std::string id = std::to_string(n);
    id.insert(0, 7 - std::min<size_t>(7, id.size()), '0');
    const int free = variable - fixed_variable;
    const int tag = free / 4;
    const int call_id = (free - tag) / 2;
    const int branch = free - tag - call_id;
    std::string m = invite(n);
    const auto replace = [&m](const std::string& from, const std::string& to) { m.replace(m.find(from), from.size(), to); };
    const std::string number = std::to_string(n);
    replace("branch=z9hG4bK-f" + number, "branch=z9hG4bK-f" + letters(n, branch) + id);
    replace("tag=" + number + "SIPpTag00" + number, "tag=" + letters(n + 1, tag) + "t");
    replace("Call-ID: " + number + "-4711@192.0.2.8", "Call-ID: " + letters(n + 2, call_id) + id + "@192.0.2.8");
    return m;
}

// The length of the transaction mark the phone keeps of a message from
// 192.0.2.8.
int mark_length(const std::string& text) {
    sip_packet message(as_str(text));
    message.source_host = str("192.0.2.8");
    const transaction_mark mark(message);
    return mark.call_id().storage()->capacity;
}

// Every second INVITE's mark is one of the sizes in turn; the others step
// through every length from the shortest to past the largest size.
std::vector<std::string> flood_of_lengths(int first, int count) {
    const int sizes[] = {116, 244, 500, 1012, 2036};
    const int base = mark_length(invite_of_length(0, fixed_variable)) - fixed_variable;
    std::vector<int> targets;
    for (int size : sizes)
        if (size - base >= fixed_variable) targets.push_back(size - base);
    const int sweep = 2036 + 8 - base - fixed_variable + 1;
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        const int k = first + i;
        const int variable = k % 2 ? targets[static_cast<size_t>(k / 2) % targets.size()] : fixed_variable + (k / 2) % sweep;
        out.push_back(invite_of_length(k, variable));
    }
    return out;
}

// `stored` makes the messages received before the measure, `make` the
// measured ones.
void receive(benchmark::State& state, std::string (*make)(int), std::string (*stored_message)(int)) {
    bench_phone b;
    current_phone = phones.begin();
    // An address of its own: every request is answered, and the answers are
    // kept as pending packets.
    b.the_phone().settings.set(setting_id::ip_adr, str("10.0.0.2"), true);
    sip_agent& agent = b.the_phone().agent;
    sip_connection call;
    call.name = "c1";
    call.call_id = "call@bench";
    call.local_address = sip_address(str("<sip:alice@10.0.0.2>;tag=a1"));
    call.remote_address = sip_address(str("<sip:bob@example.test>;tag=b1"));
    call.dialog_state = dialog_confirmed;
    agent.connections.push_front(call);
    // The stored messages, each with its answer.
    const int stored = static_cast<int>(state.range(0));
    max_received_packets = 16384;
    max_pending_packets = 16384;
    // Bounded by the count alone: the lookups are measured among that many.
    max_received_bytes = static_cast<size_t>(-1);
    max_pending_bytes = static_cast<size_t>(-1);
    for (int i = 0; i < stored; i++) {
        agent.receive_packet(as_str(stored_message(1000000 + i)), str("udp"), str("192.0.2.9"), 5060);
        if (i % 64 == 0) b.drain();
    }
    b.drain();
    std::vector<str> texts;
    for (int i = 0; i < 4096; i++) texts.push_back(as_str(make(i)));
    int n = 0;
    for (auto _ : state) {
        agent.receive_packet(texts[static_cast<size_t>(n % 4096)], str("udp"), str("192.0.2.8"), 5060);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            // Fresh texts, so that none is taken for a repetition.
            for (int i = 0; i < 4096; i++) texts[static_cast<size_t>(i)] = as_str(make(n + i));
            state.ResumeTiming();
        }
        if (n % 64 == 0) b.drain();
    }
    state.counters["stored"] = static_cast<double>(agent.received_packets.size());
    state.counters["pending_of_call"] =
        static_cast<double>(agent.pending_with_call(sip_packet(as_str(make(0))).call_id).size());
    current_phone = list_phonep::iterator();
    state.SetItemsProcessed(state.iterations());
}

// The heap in use grows by the stored transactions (the texts of the
// INVITEs are made beforehand); the figures are its growth per INVITE in
// the first round, which fills the stores, and in the rounds after it, in
// which each INVITE pushes an older one out.
void bm_invite_flood_memory(benchmark::State& state) {
    bench_phone b;
    current_phone = phones.begin();
    // An address of its own (as above) and the called identity.
    b.the_phone().settings.set(setting_id::ip_adr, str("10.0.0.2"), true);
    b.the_phone().settings.set_indexed(setting_id::user_name, 1, str("alice"), true);
    sip_agent& agent = b.the_phone().agent;
    const int count = 4096;
    max_received_packets = count;
    max_pending_packets = count;
    const int rounds = 6;
    for (auto _ : state) {
        double first_round = 0;
        double later_rounds = 0;
        int64_t invite_bytes = 0;
        for (int round = 0; round < rounds; round++) {
            std::vector<str> texts;
            for (const std::string& t : flood_of_lengths(round * count, count)) {
                texts.push_back(as_str(t));
                invite_bytes += texts.back().length();
            }
            const size_t before = mallinfo2().uordblks;
            for (int i = 0; i < count; i++) {
                agent.receive_packet(texts[static_cast<size_t>(i)], str("udp"), str("192.0.2.8"), 5061);
                if (i % 64 == 0) b.drain();
            }
            b.drain();
            const double growth = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
            if (round == 0)
                first_round = growth;
            else if (round >= 2)
                later_rounds += growth;  // the second round still settles the pools' free lists
        }
        state.counters["received"] = static_cast<double>(agent.received_packets.size());
        state.counters["pending"] = static_cast<double>(agent.pending_packets.size());
        state.counters["invite_bytes"] = static_cast<double>(invite_bytes) / (rounds * count);
        state.counters["bytes_per_transaction"] = first_round / count;
        state.counters["bytes_per_invite_when_full"] = later_rounds / ((rounds - 2) * count);
    }
    current_phone = list_phonep::iterator();
}

void bm_options(benchmark::State& state) { receive(state, options, options); }
void bm_in_dialog_info(benchmark::State& state) { receive(state, info, options); }
void bm_options_one_call_id(benchmark::State& state) { receive(state, options_of_one_call, options_of_one_call); }
void bm_options_one_branch(benchmark::State& state) { receive(state, options_of_one_branch, options_of_one_branch); }
void bm_options_without_via(benchmark::State& state) { receive(state, options_without_via, options_without_via); }

}  // namespace

BENCHMARK(bm_options)->Arg(0)->Arg(1000)->Arg(4096)->Arg(10000)->Iterations(8192);
BENCHMARK(bm_in_dialog_info)->Arg(0)->Arg(1000)->Arg(4096)->Arg(10000)->Iterations(8192);
// Fewer rounds: while one Call-ID's records were read again for every
// message, a round cost milliseconds.
BENCHMARK(bm_options_one_call_id)->Arg(4096)->Iterations(512);
BENCHMARK(bm_options_one_branch)->Arg(4096)->Iterations(512);
BENCHMARK(bm_options_without_via)->Arg(4096)->Iterations(512);

BENCHMARK(bm_invite_flood_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
