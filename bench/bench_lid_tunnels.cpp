// The daemon's bound on the output of all TCP tunnels together: once their
// queues hold max_total_tunnel_output, every TCP PDU of the application asks
// which host holds the most and which of its connections is the fullest.
// Here the tunnels are real loopback connections, four per source address,
// whose peers read nothing; each holds an equal share of the bound, and the
// first one twice that, so that every PDU written to it finds it the one to
// go (make_room_for_output answers false and nothing changes between
// iterations). The time is per PDU, for 16 to 256 tunnels.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/tcp.h"
#include "lid/core/tunnels.h"

namespace {

constexpr int tunnels_per_host = 4;

// A TCP connection from the source address to the loopback port; -1 when it
// fails.
int connect_from(const std::string& source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `count` tunnels accepted on a loopback listener, their queues filled as
// the head says; the peers' sockets are closed and the tunnels removed when
// it goes.
class full_tunnels {
public:
    explicit full_tunnels(int count) {
        if (!listener.set_port(0, str("127.0.0.1"))) return;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(listener.descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        const int port = ntohs(address.sin_port);
        const int share = static_cast<int>(max_total_tunnel_output / count);
        for (int i = 0; i < count; i++) {
            const int fd = connect_from("127.0.1." + std::to_string(1 + i / tunnels_per_host), port);
            if (fd < 0) return;
            peers.push_back(fd);
            tcp_port_entry entry;
            entry.connection = tcp::connection(listener, tcp::mode::queued);
            if (entry.connection.descriptor() < 0) return;
            entry.Name = str("HTTP ") + str(i, 0);
            entry.listener = "HTTP";
            entry.flow = 1;
            if (!entry.connection.append_pdu(str('x', i == 0 ? 2 * share : share))) return;
            tcp_ports.push_back(entry);
        }
        ready = true;
    }
    ~full_tunnels() {
        tcp_ports.clear();
        for (const int fd : peers) close(fd);
    }
    full_tunnels(const full_tunnels&) = delete;
    full_tunnels& operator=(const full_tunnels&) = delete;

    bool ready = false;

private:
    tcp listener;
    std::vector<int> peers;
};

void BM_TcpPduPastTheBound(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    full_tunnels tunnels(count);
    if (!tunnels.ready) {
        state.SkipWithError("cannot set up the loopback tunnels");
        return;
    }
    const auto writer = tcp_ports.begin();
    const str pdu('b', 1000);
    for (auto _ : state) {
        const bool room = make_room_for_output(writer, pdu.length());
        benchmark::DoNotOptimize(room);
        if (room || tcp_ports.size() != count) {
            state.SkipWithError("the PDU did not find its own tunnel the one to go");
            break;
        }
    }
    state.counters["tunnels"] = count;
}
BENCHMARK(BM_TcpPduPastTheBound)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
