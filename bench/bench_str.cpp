// Cost of the string class and of taking text apart.
//
// Per pool class (the argument is the class capacity, the text fills it):
//   copy        copy construction: shares the buffer, no byte is copied
//   assign      assignment between two strings of different buffers
//   cow_append  copy, then append one byte: the copy unshares (one byte copy of
//               the whole text into a buffer of the next class)
//   append      a text built from empty by 16-byte appends up to the capacity:
//               one move per class outgrown
//
// Against message size (SIP-like messages of 200 B to 64 KiB, headers padded
// with X-Pad lines; the argument is the message size):
//   get_field_first   field 1 of the text (the start line's URI): constant
//   get_field_last    the last blank-separated field: scans the whole text
//   get_record_first  get_record_content of a header near the top
//   get_record_last   get_record_content of Content-Length, the last header
//   get_record_absent get_record_content of a header that is not there
//   get_line_last     get_line of the last header line (fold on)
//   cut_line_all      cut_line until the text is empty (every line once)
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/str.h"

namespace {

const int class_capacities[] = {52, 116, 244, 500, 1012, 2036, 4084, 8180, 16372, 32756, 65524, 262132};

void per_class(benchmark::internal::Benchmark* b) {
    for (int c : class_capacities) b->Arg(c);
}

void bm_copy(benchmark::State& state) {
    const str s('x', static_cast<int>(state.range(0)));
    for (auto _ : state) {
        str c(s);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_assign(benchmark::State& state) {
    const str s1('x', static_cast<int>(state.range(0)));
    const str s2('y', static_cast<int>(state.range(0)));
    str a;
    for (auto _ : state) {
        a = s1;
        benchmark::DoNotOptimize(a.data());
        a = s2;
        benchmark::DoNotOptimize(a.data());
    }
    state.SetItemsProcessed(2 * state.iterations());
}

void bm_cow_append(benchmark::State& state) {
    const str s('x', static_cast<int>(state.range(0)));
    for (auto _ : state) {
        str c(s);
        c += '!';
        benchmark::DoNotOptimize(c.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bm_append(benchmark::State& state) {
    const int target = static_cast<int>(state.range(0));
    const char chunk[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (auto _ : state) {
        str t;
        while (t.length() + 16 <= target) t.append(chunk, 16);
        benchmark::DoNotOptimize(t.data());
    }
    state.SetBytesProcessed(state.iterations() * (target / 16 * 16));
}

BENCHMARK(bm_copy)->Apply(per_class);
BENCHMARK(bm_assign)->Apply(per_class);
BENCHMARK(bm_cow_append)->Apply(per_class);
BENCHMARK(bm_append)->Apply(per_class);

// ---- parsing against message size ---------------------------------------------

// A SIP INVITE of `size` bytes: the start line, Via and CSeq, then as many
// of the usual headers and X-Pad headers as fit, a filler header to make up
// the size and, last, Content-Length, then the empty line.
str sip_message(int size) {
    std::string m =
        "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK74bf9\r\n"
        "CSeq: 1 INVITE\r\n";
    const std::string tail = "Content-Length: 0\r\n\r\n";
    const char* usual[] = {
        "From: <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n",
        "To: <sip:bob@biloxi.example.com>\r\n",
        "Call-ID: 3848276298220188511@atlanta.example.com\r\n",
        "Max-Forwards: 70\r\n",
        "Contact: <sip:alice@10.0.0.1:5060;line=k2s9v3x1>\r\n",
    };
    int i = 0;
    for (;;) {
        std::string line;
        if (i < 5) {
            line = usual[i];
        } else {
            line = "X-Pad-" + std::to_string(i) + ": ";
            while (line.size() < 60) line += "abcdefgh ";
            line += "z\r\n";
        }
        if (m.size() + line.size() + tail.size() > static_cast<size_t>(size)) break;
        m += line;
        i++;
    }
    const int room = size - static_cast<int>(m.size() + tail.size());
    if (room >= 8) m += "X-F: " + std::string(static_cast<size_t>(room - 7), 'f') + "\r\n";
    m += tail;
    return str(m.data(), static_cast<int>(m.size()));
}

void message_sizes(benchmark::internal::Benchmark* b) {
    for (int size : {200, 1024, 4096, 16384, 65536}) b->Arg(size);
}

void set_message_counters(benchmark::State& state, const str& m) {
    state.SetBytesProcessed(state.iterations() * m.length());
    state.counters["msg_bytes"] = m.length();
}

void bm_get_field_first(benchmark::State& state) {
    const str m = sip_message(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        str f = m.get_field(1, ' ');
        benchmark::DoNotOptimize(f.data());
    }
    state.counters["msg_bytes"] = m.length();
}

void bm_get_field_last(benchmark::State& state) {
    const str m = sip_message(static_cast<int>(state.range(0)));
    // The index of the last field: the last n whose rest is not empty
    // (a field may itself be empty where a blank precedes a line end).
    int low = 0;
    int high = m.length();
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (m.get_rest(mid, ' ').is_empty())
            high = mid - 1;
        else
            low = mid;
    }
    const int last = low;
    if (!m.get_field(last, ' ').compare_sensitiv("0")) state.SkipWithError("unexpected last field");
    for (auto _ : state) {
        str f = m.get_field(last, ' ');
        benchmark::DoNotOptimize(f.data());
    }
    set_message_counters(state, m);
}

void get_record(benchmark::State& state, const char* name, const char* alt) {
    const str m = sip_message(static_cast<int>(state.range(0)));
    const str n(name);
    const str a(alt);
    for (auto _ : state) {
        str c = m.get_record_content(n, a, ':', str::lws);
        benchmark::DoNotOptimize(c.data());
    }
    set_message_counters(state, m);
}

void bm_get_record_first(benchmark::State& state) { get_record(state, "Via", "v"); }
void bm_get_record_last(benchmark::State& state) { get_record(state, "Content-Length", "l"); }
void bm_get_record_absent(benchmark::State& state) { get_record(state, "Subject", "s"); }

void bm_get_line_last(benchmark::State& state) {
    const str m = sip_message(static_cast<int>(state.range(0)));
    int last = 0;
    while (m.has_line(last + 1, true)) last++;
    last--;  // the line before the empty line: Content-Length
    if (!m.get_line(last, true).compare_sensitiv("Content-Length: 0")) state.SkipWithError("unexpected last line");
    for (auto _ : state) {
        str l = m.get_line(last, true);
        benchmark::DoNotOptimize(l.data());
    }
    set_message_counters(state, m);
}

void bm_cut_line_all(benchmark::State& state) {
    const str m = sip_message(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        str rest = m;
        while (!rest.is_empty()) {
            str l = rest.cut_line(true);
            benchmark::DoNotOptimize(l.data());
        }
    }
    set_message_counters(state, m);
}

BENCHMARK(bm_get_field_first)->Apply(message_sizes);
BENCHMARK(bm_get_field_last)->Apply(message_sizes);
BENCHMARK(bm_get_record_first)->Apply(message_sizes);
BENCHMARK(bm_get_record_last)->Apply(message_sizes);
BENCHMARK(bm_get_record_absent)->Apply(message_sizes);
BENCHMARK(bm_get_line_last)->Apply(message_sizes);
BENCHMARK(bm_cut_line_all)->Apply(message_sizes);

}  // namespace

BENCHMARK_MAIN();
