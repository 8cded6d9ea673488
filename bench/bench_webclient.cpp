// The web client's cost for one answer of 1 MiB, handed over in the pieces
// the daemon's tunnels read (4000 bytes), with the cost of the same bytes
// in the Node.js HTTP parser (libhttp-parser) beside it when installed.
//
// "length": the body with a Content-Length.
// "chunked_1": the same body in chunks of one byte each (six bytes on the
// wire for every byte of the body).
// "chunked_4k": the same body in chunks of 4096 bytes.
// "lpcp_length", "lpcp_chunked_1": the first two as the application's
// thread meets them: the daemon's TUNNEL TCP PDU messages read by the
// phone's LPCP reader, which answers each.
// The argument is the body's size in KiB, so that the growth with the size
// shows too.
// "head_by_bytes": a header block of the largest size the client takes,
// handed over a byte at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/phone.h"
#include "bench_phone.h"

#ifdef HAVE_HTTP_PARSER
#include <http_parser.h>
#endif

namespace {

constexpr size_t tunnel_piece = 4000;

std::string body_of(size_t size) {
    std::string body(size, 'b');
    for (size_t i = 0; i < size; i += 61) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

std::string with_length(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& body, size_t chunk) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    static const char digits[] = "0123456789abcdef";
    for (size_t at = 0; at < body.size(); at += chunk) {
        const size_t n = std::min(chunk, body.size() - at);
        std::string size_text;
        for (size_t v = n; v > 0; v /= 16) size_text.insert(size_text.begin(), digits[v % 16]);
        out += size_text + "\r\n";
        out.append(body, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string answer_of(int kind, size_t size) {
    const std::string body = body_of(size);
    if (kind == 0) return with_length(body);
    return chunked(body, kind == 1 ? 1 : 4096);
}

int answered_bytes = -1;
void on_answer(void*, const str&, const str&, int status, const str& body) {
    answered_bytes = status == 200 ? body.length() : -1;
}

// The answer cut into tunnel pieces: each as the web client gets it, or
// (`as_lpcp`) as the daemon's TUNNEL TCP PDU message for the tunnel.
std::vector<std::string> pieces_of(const std::string& answer, int tunnel, bool as_lpcp) {
    std::vector<std::string> out;
    for (size_t at = 0; at < answer.size(); at += tunnel_piece) {
        const std::string piece = answer.substr(at, tunnel_piece);
        out.push_back(!as_lpcp ? piece
                               : "TUNNEL TCP PDU LPCP/1.1\r\nName: WC" + std::to_string(tunnel) +
                                     " 1\r\nContent-Length: " + std::to_string(piece.size()) + "\r\nCSeq: 7\r\n\r\n" +
                                     piece);
    }
    return out;
}

// One GET to an address, whose answer comes in tunnel pieces: handed to
// the web client, or (`as_lpcp`) read by the phone from the daemon's
// messages, as the application's thread meets them.
void web_client_answer(benchmark::State& state, int kind, bool as_lpcp) {
    const size_t size = static_cast<size_t>(state.range(0)) * 1024;
    const std::string answer = answer_of(kind, size);
    bench_phone p;
    webclient& client = p.the_phone().web_client;
    int tunnel = 0;
    std::vector<std::string> pieces = pieces_of(answer, 1, as_lpcp);
    for (auto _ : state) {
        if (as_lpcp && tunnel > 0) {
            state.PauseTiming();
            pieces = pieces_of(answer, tunnel + 1, as_lpcp);
            state.ResumeTiming();
        }
        current_phone = phones.begin();
        answered_bytes = -1;
        client.get(str("192.0.2.1:80"), str("/file"), str("GET"), str(), str(), &on_answer, nullptr, 0,
                   static_cast<int>(size) + 4096);
        tunnel++;
        for (const std::string& piece : pieces) {
            const str bytes(piece.data(), static_cast<int>(piece.size()));
            if (as_lpcp) {
                p.the_phone().receive_lpcp(bytes);
                p.drain();  // its answers, so that the socket never fills
            } else {
                client.receive(bytes, tunnel);
            }
        }
        current_phone = list_phonep::iterator();
        if (answered_bytes != static_cast<int>(size)) state.SkipWithError("the answer did not complete");
        p.drain();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetLabel("ours");
}

void length(benchmark::State& state) { web_client_answer(state, 0, false); }
void chunked_1(benchmark::State& state) { web_client_answer(state, 1, false); }
void chunked_4k(benchmark::State& state) { web_client_answer(state, 2, false); }
void lpcp_length(benchmark::State& state) { web_client_answer(state, 0, true); }
void lpcp_chunked_1(benchmark::State& state) { web_client_answer(state, 1, true); }
BENCHMARK(length)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(chunked_1)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(chunked_4k)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(lpcp_length)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(lpcp_chunked_1)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// A header block of the largest size the client takes, a byte per piece.
void head_by_bytes(benchmark::State& state) {
    const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(webclient::max_head - 64, 'h') +
                             "\r\nContent-Length: 0\r\n\r\n";
    bench_phone p;
    webclient& client = p.the_phone().web_client;
    int tunnel = 0;
    for (auto _ : state) {
        current_phone = phones.begin();
        answered_bytes = -1;
        client.get(str("192.0.2.1:80"), str("/file"), str("GET"), str(), str(), &on_answer, nullptr, 0);
        tunnel++;
        for (const char c : head) client.receive(str(&c, 1), tunnel);
        current_phone = list_phonep::iterator();
        if (answered_bytes != 0) state.SkipWithError("the answer did not complete");
        p.drain();
    }
    state.SetLabel("ours");
}
BENCHMARK(head_by_bytes)->Unit(benchmark::kMillisecond);

#ifdef HAVE_HTTP_PARSER
// The peer keeps the body as our client does: appended piece by piece.
int peer_body(http_parser* parser, const char* at, size_t n) {
    static_cast<std::string*>(parser->data)->append(at, n);
    return 0;
}

void peer_answer(benchmark::State& state, int kind) {
    const size_t size = static_cast<size_t>(state.range(0)) * 1024;
    const std::string answer = answer_of(kind, size);
    http_parser_settings settings{};
    settings.on_body = &peer_body;
    for (auto _ : state) {
        std::string body;
        http_parser parser;
        http_parser_init(&parser, HTTP_RESPONSE);
        parser.data = &body;
        for (size_t at = 0; at < answer.size(); at += tunnel_piece) {
            const size_t n = std::min(tunnel_piece, answer.size() - at);
            if (http_parser_execute(&parser, &settings, answer.data() + at, n) != n) state.SkipWithError("parse error");
        }
        if (body.size() != size) state.SkipWithError("the answer did not complete");
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetLabel("libhttp-parser");
}

void peer_length(benchmark::State& state) { peer_answer(state, 0); }
void peer_chunked_1(benchmark::State& state) { peer_answer(state, 1); }
void peer_chunked_4k(benchmark::State& state) { peer_answer(state, 2); }
BENCHMARK(peer_length)->Name("length")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_chunked_1)->Name("chunked_1")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_chunked_4k)->Name("chunked_4k")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
