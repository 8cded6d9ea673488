// STUN servers for system tests (stund, which answers change requests from
// a second address, and coturn in STUN-only mode), started on loopback or
// inside a network namespace, and readers of the STUN traffic that a
// recording relay saw in the daemon's tunnels.
#ifndef TESTS_SYSTEM_STUN_PEERS_H
#define TESTS_SYSTEM_STUN_PEERS_H

#include <string>
#include <vector>

#include "system/lpcp_client.h"
#include "system/network_namespace.h"

namespace system_test {

// stund in the foreground on a primary and a secondary address, the
// secondary port one above the primary.
class stund_server {
public:
    static std::string path() { return installed_program("stund"); }

    // `netns` empty: where the test runs.
    bool start(const std::string& log, const std::string& primary_address, const std::string& secondary_address,
               int primary_port, const std::string& netns = std::string()) {
        primary = primary_address;
        secondary = secondary_address;
        port = primary_port;
        if (port <= 0 || path().empty()) return false;
        return program.start(netns,
                             {path(), "-v", "-h", primary, "-a", secondary, "-p", std::to_string(port), "-o",
                              std::to_string(port + 1)},
                             log);
    }

    // "address:port" of the primary address.
    std::string server() const { return primary + ":" + std::to_string(port); }
    // Ends it: its addresses fall silent.
    void stop() { program.stop(); }

    std::string primary;
    std::string secondary;
    int port = -1;

private:
    namespace_program program;
};

// coturn's turnserver in STUN-only mode on one address.
class coturn_server {
public:
    static std::string path() { return installed_program("turnserver"); }

    bool start(const std::string& log, const std::string& listen_address, int listen_port,
               const std::string& netns = std::string()) {
        address = listen_address;
        port = listen_port;
        if (port <= 0 || path().empty()) return false;
        return program.start(netns,
                             {path(), "-n", "--listening-ip=" + address, "--listening-port=" + std::to_string(port),
                              "--no-tls", "--no-dtls", "--stun-only", "--no-cli", "--log-file=stdout"},
                             log);
    }

    std::string server() const { return address + ":" + std::to_string(port); }
    bool running() { return program.running(); }

    std::string address;
    int port = -1;

private:
    namespace_program program;
};

// The TUNNEL UDP PDU requests of one tunnel among recorded messages.
inline std::vector<lpcp_message> tunnel_pdus(const std::vector<lpcp_message>& messages, const std::string& name) {
    std::vector<lpcp_message> out;
    for (const lpcp_message& m : messages)
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == name) out.push_back(m);
    return out;
}

// The 16-bit big-endian number at a byte offset; -1 past the end.
inline int u16_at(const std::string& bytes, size_t at) {
    return at + 1 < bytes.size()
               ? (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1])
               : -1;
}

// An IPv4 address attribute of a STUN message as "a.b.c.d:port"; empty when
// the message has none of that type.
inline std::string stun_address_attribute(const std::string& message, int wanted_type) {
    size_t at = 20;
    while (at + 4 <= message.size()) {
        const int type = u16_at(message, at);
        const int length = u16_at(message, at + 2);
        if (type == wanted_type && length == 8 && at + 12 <= message.size()) {
            const auto byte = [&](size_t i) { return std::to_string(static_cast<unsigned char>(message[i])); };
            return byte(at + 8) + "." + byte(at + 9) + "." + byte(at + 10) + "." + byte(at + 11) + ":" +
                   std::to_string(u16_at(message, at + 6));
        }
        at += 4 + static_cast<size_t>(length);
    }
    return std::string();
}

// The flags of the CHANGE-REQUEST attribute of a Binding Request; -1 when
// it has none.
inline long change_request_flags(const std::string& request) {
    size_t at = 20;
    while (at + 4 <= request.size()) {
        const int type = u16_at(request, at);
        const int length = u16_at(request, at + 2);
        if (type == 3 && length == 4 && at + 8 <= request.size())
            return (static_cast<long>(u16_at(request, at + 4)) << 16) | u16_at(request, at + 6);
        at += 4 + static_cast<size_t>(length);
    }
    return -1;
}

// The MAPPED-ADDRESS of a Binding Response; empty when it has none.
inline std::string mapped_address(const std::string& response) { return stun_address_attribute(response, 1); }

// Binding Responses (type 0x0101) among recorded tunnel data.
inline std::vector<lpcp_message> binding_responses(const std::vector<lpcp_message>& pdus) {
    std::vector<lpcp_message> out;
    for (const lpcp_message& m : pdus)
        if (u16_at(m.body, 0) == 0x0101) out.push_back(m);
    return out;
}

}  // namespace system_test

#endif
