// LPCP messages per second through a phone's reader: key presses (KEYS DOWN
// and KEYS UP) and 200-byte TUNNEL UDP PDU datagrams, as a device daemon
// sends them. Each message is framed, answered "LPCP/1.1 200 Ok" on the
// connection and dispatched.
//
// "reader": the bytes are handed to phone::receive_lpcp in 2048-byte pieces,
// as the main loop reads them; the answers are read back from the daemon's
// socket after each batch.
// "loop": the daemon writes the batch on its socket and the application's
// main loop (select, read, reader) takes it in until every message is
// answered.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/main_loop.h"
#include "app/phone.h"
#include "bench_phone.h"
#include "foundation/debug_log.h"

namespace {

constexpr int batch_messages = 64;

std::string keys_batch() {
    std::string out;
    for (int i = 0; i < batch_messages; i += 2) {
        const std::string cseq = std::to_string(100 + i);
        out += "KEYS DOWN LPCP/1.1\r\nKey: 5\r\nTime: 1780000000\r\nCSeq: " + cseq + "\r\n\r\n";
        out += "KEYS UP LPCP/1.1\r\nKey: 5\r\nTime: 1780000001\r\nCSeq: " + std::to_string(101 + i) + "\r\n\r\n";
    }
    return out;
}

std::string pdu_batch() {
    const std::string datagram(200, 'd');
    std::string out;
    for (int i = 0; i < batch_messages; i++)
        out += "TUNNEL UDP PDU LPCP/1.1\r\nName: SIP\r\nRemote: 192.0.2.10:5060\r\nContent-Length: 200\r\nCSeq: " +
               std::to_string(1000 + i) + "\r\n\r\n" + datagram;
    return out;
}

void through_reader(benchmark::State& state, const std::string& batch) {
    bench_phone b;
    phone& p = b.the_phone();
    for (auto _ : state) {
        current_phone = phones.begin();
        for (size_t at = 0; at < batch.size(); at += 2048)
            p.receive_lpcp(str(batch.data() + at, static_cast<int>(std::min<size_t>(2048, batch.size() - at))));
        if (b.drain() != batch_messages) state.SkipWithError("answers missing");
    }
    current_phone = list_phonep::iterator();
    state.SetItemsProcessed(state.iterations() * batch_messages);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}

void through_loop(benchmark::State& state, const std::string& batch) {
    bench_phone b;
    for (auto _ : state) {
        if (send(b.daemon(), batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
            state.SkipWithError("write failed");
            break;
        }
        // The loop runs while the phone has input; the answers are then
        // awaited on the daemon's side.
        int answers = 0;
        while (answers < batch_messages) {
            pollfd input{b.the_phone().connection.descriptor(), POLLIN, 0};
            if (poll(&input, 1, 0) == 1) {
                main_loop_pass();
            } else {
                pollfd answer{b.daemon(), POLLIN, 0};
                if (poll(&answer, 1, 5000) != 1) break;
            }
            answers += b.drain();
        }
        if (answers < batch_messages) {
            state.SkipWithError("answers missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch_messages);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}

void bm_keys_reader(benchmark::State& state) { through_reader(state, keys_batch()); }
void bm_tunnel_pdu_reader(benchmark::State& state) { through_reader(state, pdu_batch()); }
void bm_keys_loop(benchmark::State& state) { through_loop(state, keys_batch()); }
void bm_tunnel_pdu_loop(benchmark::State& state) { through_loop(state, pdu_batch()); }

}  // namespace

BENCHMARK(bm_keys_reader);
BENCHMARK(bm_tunnel_pdu_reader);
BENCHMARK(bm_keys_loop);
BENCHMARK(bm_tunnel_pdu_loop);

BENCHMARK_MAIN();
