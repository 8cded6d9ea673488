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
#include "foundation/debug_log.h"

namespace {

constexpr int batch_messages = 64;

// A phone accepted on loopback from a listener of the benchmark, started and
// past its settings load, with the daemon's end of the connection.
class bench_phone {
public:
    bench_phone() {
        if (!listener.set_port(0)) fail("cannot open a listening socket");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener.descriptor(), reinterpret_cast<sockaddr*>(&a), &len);
        daemon_fd = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(daemon_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot connect");
        pollfd p{listener.descriptor(), POLLIN, 0};
        poll(&p, 1, 5000);
        owned = std::make_unique<phone>(listener);
        if (owned->connection.descriptor() < 0) fail("cannot accept");
        // As the main loop does for every daemon it accepts.
        const int one = 1;
        setsockopt(owned->connection.descriptor(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        phones.push_front(owned.get());
        current_phone = phones.begin();
        owned->start();
        owned->receive_lpcp(str("SETTINGS INFO LPCP/1.1\r\nCSeq: 1\r\n\r\nSETTINGS END LPCP/1.1\r\nCSeq: 2\r\n\r\n"));
        current_phone = list_phonep::iterator();
        drain();
    }
    bench_phone(const bench_phone&) = delete;
    bench_phone& operator=(const bench_phone&) = delete;
    ~bench_phone() {
        phones.pop_front();
        current_phone = list_phonep::iterator();
        owned.reset();
        close(daemon_fd);
    }

    // Everything the phone has written so far; the number of answers in it.
    int drain() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(daemon_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        static const std::string answer = "LPCP/1.1 200 Ok\r\n";
        int answers = 0;
        size_t keep_from = 0;
        for (size_t at = received.find(answer); at != std::string::npos; at = received.find(answer, at + 1)) {
            answers++;
            keep_from = at + answer.size();
        }
        // Keep a tail that may hold the start of an answer.
        if (received.size() - keep_from > answer.size()) keep_from = received.size() - answer.size();
        received.erase(0, keep_from);
        return answers;
    }

    phone& the_phone() { return *owned; }
    int daemon() const { return daemon_fd; }

private:
    static void fail(const char* what) {
        std::fprintf(stderr, "bench_lpcp: %s\n", what);
        std::exit(1);
    }

    tcp listener;
    int daemon_fd = -1;
    std::unique_ptr<phone> owned;
    std::string received;
};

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
