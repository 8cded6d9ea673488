// The far end of a media channel in a system test: a UDP socket on loopback
// that sends RTP (or anything) and collects what arrives, with the RTP
// header fields read out, and the G.711 and GSM coding a peer needs to make
// and hear audio. Every wait is bounded.
#ifndef TESTS_SYSTEM_RTP_PEER_H
#define TESTS_SYSTEM_RTP_PEER_H

#include <arpa/inet.h>
#include <gsm.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace system_test {

// One received RTP packet.
struct rtp_received {
    int type = 0;
    bool marker = false;
    unsigned sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Starts right after the 12 fixed header bytes, so CSRC entries, a header extension or
    // padding, if the sender used them, are still in it.
    std::string payload;
    std::string bytes;
};

// Reads b[at] to b[at + 3] without a length check, so the caller makes sure they exist. Each byte
// goes through unsigned char first: a plain char of 0x80 or more could be sign-extended and spoil
// the higher bytes.
inline uint32_t big_endian32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 | static_cast<unsigned char>(b[at + 3]);
}

// The first byte 0x80 is version 2 with no padding, extension or CSRC entries. The marker bit
// shares the second byte with the type and stays clear for types below 128. The sequence is cut to
// 16 bits, so a running counter wraps by itself: 65537 goes out as 00 01.
inline std::string rtp_header(int type, unsigned sequence, uint32_t timestamp, uint32_t ssrc) {
    std::string h = {char(0x80), char(type), char(sequence >> 8), char(sequence & 0xFF)};
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((timestamp >> s) & 0xFF);
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((ssrc >> s) & 0xFF);
    return h;
}

// ---- G.711 ------------------------------------------------------------------

inline int16_t ulaw_to_linear(unsigned char u) {
    // The code travels inverted. Worked through: 0xFF becomes 0, t is 0x84 and the result 0; 0x80
    // becomes 0x7F, t is (120 + 132) << 7 = 32256 and the result 32124.
    u = static_cast<unsigned char>(~u);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

inline unsigned char linear_to_ulaw(int s) {
    const int sign = s < 0 ? 0x80 : 0;
    int m = s < 0 ? -s : s;
    // The bias 0x84 guarantees a set bit at 0x80 or above, which the exponent search relies on,
    // and the clip keeps the sum within 15 bits. For 1000, m is 1132, its top bit 1024 gives
    // exponent 3 and the mantissa is 1: 0x31, inverted 0xCE, which decodes to 988.
    m = std::min(m + 0x84, 32635 + 0x84);
    int exponent = 7;
    for (int mask = 0x4000; (m & mask) == 0 && exponent > 0; mask >>= 1) exponent--;
    return static_cast<unsigned char>(~(sign | exponent << 4 | ((m >> (exponent + 3)) & 0x0F)));
}

inline int16_t alaw_to_linear(unsigned char a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    // Adds half a step, so the result lies in the middle of its interval. No code decodes to 0:
    // the quietest ones, 0xD5 and 0x55, give 8 and -8.
    if (segment == 0) t += 8;
    else if (segment == 1) t += 0x108;
    else t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

inline unsigned char linear_to_alaw(int s) {
    static const int segment_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int v = s >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        // Mirrors the negative values onto 0 and up without overlap: -1 to -8 shift to -1 and
        // become 0, and -32768 becomes 4095, still inside the last segment.
        v = -v - 1;
    }
    int segment = 0;
    while (segment < 8 && v > segment_end[segment]) segment++;
    // Reached only by input outside 16 bits, such as 32768 (v = 4096); it gets the loudest code of
    // its sign.
    if (segment >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int a = segment << 4;
    // Segments 0 and 1 have the same step, hence the same shift. For 1000, v is 125, the segment 2
    // and the low bits 15: 0x2F ^ 0xD5 = 0xFA, which decodes to 1008.
    a |= segment < 2 ? (v >> 1) & 0x0F : (v >> segment) & 0x0F;
    return static_cast<unsigned char>(a ^ mask);
}

// Payload types 0, 8 and 3: 160 samples of a frame to a payload and back.
class voice_codec {
public:
    // GSM coding carries state from one frame to the next, separately for each direction, so use
    // one codec per stream and feed it the frames in order. Both states are created for G.711
    // types too, which leaves the destructor without a case to tell apart.
    explicit voice_codec(int payload_type) : type(payload_type), encoder(gsm_create()), decoder(gsm_create()) {}
    ~voice_codec() {
        gsm_destroy(encoder);
        gsm_destroy(decoder);
    }
    // A copy would share the two GSM states and destroy them a second time.
    voice_codec(const voice_codec&) = delete;
    voice_codec& operator=(const voice_codec&) = delete;

    // Reads exactly 160 samples. Type 3 yields 33 bytes, the others 160; a type other than 3 and 8
    // is coded as mu-law.
    std::string encode(const int16_t* samples) {
        if (type == 3) {
            gsm_signal in[160];
            for (int i = 0; i < 160; i++) in[i] = samples[i];
            gsm_byte out[33];
            gsm_encode(encoder, in, out);
            return std::string(reinterpret_cast<const char*>(out), 33);
        }
        std::string out;
        for (int i = 0; i < 160; i++)
            out += static_cast<char>(type == 8 ? linear_to_alaw(samples[i]) : linear_to_ulaw(samples[i]));
        return out;
    }

    // Appends to `out` and keeps what it held, so successive payloads build one recording. With
    // type 3 an incomplete last frame is ignored: 70 bytes give 320 samples, and 4 bytes are left
    // over.
    void decode(const std::string& payload, std::vector<int16_t>& out) {
        if (type == 3) {
            for (size_t at = 0; at + 33 <= payload.size(); at += 33) {
                gsm_signal samples[160] = {};
                gsm_decode(decoder, reinterpret_cast<gsm_byte*>(const_cast<char*>(payload.data() + at)), samples);
                out.insert(out.end(), samples, samples + 160);
            }
            return;
        }
        for (char c : payload)
            out.push_back(type == 8 ? alaw_to_linear(static_cast<unsigned char>(c)) : ulaw_to_linear(static_cast<unsigned char>(c)));
    }

private:
    int type;
    gsm encoder;
    gsm decoder;
};

// ---- the socket -----------------------------------------------------------

class rtp_peer {
public:
    // Bound to a free port of 127.0.0.1, or of another loopback address.
    explicit rtp_peer(const std::string& host = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        // The port in the address is still 0, so the kernel picks a free one and getsockname reads
        // it back. On failure `port` stays 0, which is how a caller can tell.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        }
    }
    ~rtp_peer() {
        if (fd >= 0) close(fd);
    }
    rtp_peer(const rtp_peer&) = delete;
    rtp_peer& operator=(const rtp_peer&) = delete;

    // A UDP port on loopback that nothing is bound to right now.
    static int free_udp_port() {
        // The probe's socket closes on return, which leaves the port free to bind but does not
        // reserve it.
        rtp_peer probe;
        return probe.port;
    }

    void send_to(int to_port, const std::string& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // Every datagram that arrives within the time, with the sender's port;
    // stops early after `enough` datagrams.
    std::vector<std::pair<int, std::string>> datagrams(std::chrono::milliseconds within, size_t enough = SIZE_MAX) {
        std::vector<std::pair<int, std::string>> out;
        // One deadline for the whole call: arriving datagrams shorten the remaining wait and never
        // extend it.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (out.size() < enough) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            char buffer[4096];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            // An error ends the collection with what has arrived so far; an empty datagram (got ==
            // 0) is kept as an empty string.
            if (got < 0) break;
            out.emplace_back(ntohs(from.sin_port), std::string(buffer, static_cast<size_t>(got)));
        }
        return out;
    }

    // The RTP packets among the datagrams of that time.
    std::vector<rtp_received> packets(std::chrono::milliseconds within, size_t enough = SIZE_MAX) {
        std::vector<rtp_received> out;
        // `enough` counts datagrams before the RTP check, so others use it up and fewer packets
        // may come back.
        for (const auto& d : datagrams(within, enough)) {
            const std::string& b = d.second;
            // The length check covers the fixed header reads below. RTCP is version 2 as well and
            // passes when long enough: its type 200 then shows as 72 with the marker set.
            if (b.size() < 12 || (static_cast<unsigned char>(b[0]) & 0xC0) != 0x80) continue;
            rtp_received r;
            r.type = static_cast<unsigned char>(b[1]) & 127;
            r.marker = (static_cast<unsigned char>(b[1]) & 128) != 0;
            r.sequence = static_cast<unsigned>(static_cast<unsigned char>(b[2]) << 8 | static_cast<unsigned char>(b[3]));
            r.timestamp = big_endian32(b, 4);
            r.ssrc = big_endian32(b, 8);
            r.payload = b.substr(12);
            r.bytes = b;
            out.push_back(r);
        }
        return out;
    }

    // Sends `frames` packets of a sine at 20 ms intervals to the port, coded
    // with the payload type; `seal`, when given, makes each packet what goes
    // on the wire (encrypts it). A `stop` that turns true (set by another
    // thread) ends the stream sooner.
    void send_tone(int to_port, int payload_type, double hz, int frames, uint32_t ssrc, unsigned first_sequence = 1,
                   const std::function<std::string(const std::string&)>& seal = {},
                   const std::atomic<bool>* stop = nullptr) {
        voice_codec codec(payload_type);
        int16_t samples[160];
        // Send times are counted from the start, not from the last send, so time spent coding and
        // sealing does not add up to a drift.
        auto next = std::chrono::steady_clock::now();
        for (int f = 0; f < frames && !(stop && *stop); f++) {
            for (int i = 0; i < 160; i++)
                samples[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * (160 * f + i) / 8000.0));
            // The timestamp starts at 0 and grows by 160 a frame, 20 ms at 8000 Hz: frame 3
            // carries 480. The sine's phase likewise runs on from 160 * f, so frames join without
            // a click.
            const std::string packet =
                rtp_header(payload_type, first_sequence + static_cast<unsigned>(f), 160u * static_cast<uint32_t>(f), ssrc) +
                codec.encode(samples);
            send_to(to_port, seal ? seal(packet) : packet);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    int port = 0;
    int fd = -1;
};

}  // namespace system_test

#endif
