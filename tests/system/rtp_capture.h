// The RTP datagrams of a system test's network namespace as its loopback
// carries them: a packet socket on "lo", opened in the namespace of the
// thread that opens it, takes the UDP datagrams from or to a range of ports
// (the phone's media ports; the kernel filters the rest out) and keeps the
// RTP header of each with its ports. A thread of its own reads. The kernel
// counts what the socket had no room for: a judgement of what was lost
// never takes a datagram the capture missed for one the path lost.
#ifndef TESTS_SYSTEM_RTP_CAPTURE_H
#define TESTS_SYSTEM_RTP_CAPTURE_H

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace system_test {

class rtp_capture {
public:
    struct packet {
        int source_port = 0;
        int destination_port = 0;
        unsigned sequence = 0;
        uint32_t timestamp = 0;
        uint32_t ssrc = 0;
        int payload_type = 0;
        int payload_bytes = 0;
    };

    ~rtp_capture() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    // Starts capturing the datagrams whose source or destination port is
    // within [first_port, last_port]; false (and error()) when the socket
    // or its filter cannot be had.
    bool open(int first_port, int last_port) {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd < 0) return failed("packet socket");
        // Room for minutes of a call's datagrams, should the reader stall.
        const int room = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 &&
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) != 0)
            return failed("SO_RCVBUF");
        // Each datagram once (loopback shows it leaving and arriving: the
        // arrival is kept), IPv4 UDP, not a fragment, a port in the range.
        const uint32_t first = static_cast<uint32_t>(first_port), last = static_cast<uint32_t>(last_port);
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 12, 0),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 10),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 8, 0),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),  // source port
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1),
            BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 0, 3),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),  // destination port
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 2),
            BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
            return failed("SO_ATTACH_FILTER");
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (at.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return failed("bind");
        // What passed the filter before it was attached is read and thrown
        // away: the socket took every datagram until then.
        char scrap[2048];
        while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
        }
        tpacket_stats stats{};
        socklen_t length = sizeof stats;
        getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length);  // counts anew from here
        worker = std::thread([this] { run(); });
        return true;
    }

    // The datagrams kept so far, in their order of arrival.
    std::vector<packet> packets() {
        std::lock_guard<std::mutex> lock(mutex);
        return kept;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return kept.size();
    }
    // Forgets the datagrams kept so far (a new call starts).
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        kept.clear();
    }
    // Datagrams that passed the filter but found no room in the socket,
    // since it opened.
    long long missed() const { return dropped; }

    const std::string& error() const { return error_; }

private:
    bool failed(const std::string& what) {
        error_ = what + ": " + std::strerror(errno);
        return false;
    }

    void run() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                unsigned char d[2048];
                const ssize_t n = recv(fd, d, sizeof d, MSG_DONTWAIT);
                if (n > 0) take(d, static_cast<size_t>(n));
            }
            tpacket_stats stats{};
            socklen_t length = sizeof stats;
            if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) dropped += stats.tp_drops;
        }
    }

    // An IPv4 datagram: its UDP ports and, when it carries RTP (version 2,
    // not RTCP), the header's fields.
    void take(const unsigned char* d, size_t n) {
        if (n < 20) return;
        const size_t ip = static_cast<size_t>(d[0] & 15) * 4;
        if (n < ip + 8 + 12) return;
        const unsigned char* u = d + ip;
        const unsigned char* r = u + 8;
        const int payload_type = r[1] & 127;
        if ((r[0] & 0xC0) != 0x80 || (payload_type >= 72 && payload_type <= 76)) return;
        packet p;
        p.source_port = u[0] << 8 | u[1];
        p.destination_port = u[2] << 8 | u[3];
        p.sequence = static_cast<unsigned>(r[2] << 8 | r[3]);
        p.timestamp = static_cast<uint32_t>(r[4]) << 24 | static_cast<uint32_t>(r[5]) << 16 |
                      static_cast<uint32_t>(r[6]) << 8 | r[7];
        p.ssrc = static_cast<uint32_t>(r[8]) << 24 | static_cast<uint32_t>(r[9]) << 16 |
                 static_cast<uint32_t>(r[10]) << 8 | r[11];
        p.payload_type = payload_type;
        p.payload_bytes = static_cast<int>(n - ip - 8 - 12 - 4 * (r[0] & 15));
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(p);
    }

    int fd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<long long> dropped{0};
    std::mutex mutex;
    std::vector<packet> kept;
    std::string error_;
};

}  // namespace system_test

#endif
