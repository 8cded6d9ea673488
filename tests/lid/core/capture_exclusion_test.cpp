// The frames the packet capture leaves out: those of the LPCP connection,
// in either direction, with or without VLAN tags; every other frame stays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "lid/core/capture_exclusion.h"
#include "lid/core/daemon_sockets.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

// Address and port are stored in network byte order, so frame() can copy their bytes into the
// packet unchanged.
sockaddr_in endpoint(const char* address, int port) {
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// High byte first, as the headers carry it: 0x0800 gives the bytes 08 00. Bits above the low 16
// are dropped.
std::string u16(int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// An Ethernet frame (with the tags' types before IPv4) holding an IPv4
// packet of the protocol from one endpoint to the other, with 8 bytes of
// the transport header.
std::string frame(const sockaddr_in& from, const sockaddr_in& to, int protocol = 6, std::string tags = "",
                  int header_words = 5, int fragment = 0x4000) {
    // Twelve bytes stand for both MAC addresses, so the first tag, or the IPv4 type when there are
    // no tags, begins at offset 12.
    std::string out(12, '\x02');
    out += tags + u16(0x0800);
    std::string ip;
    // Version 4 in the upper half, the header length in 32-bit words in the lower: 5 gives 0x45,
    // 20 bytes. With 4 the byte claims 16 bytes, though 20 are still written.
    ip += static_cast<char>(0x40 | header_words);
    // The total length stays 40 and the checksum 0 whatever the arguments, so no expected result
    // may rest on them. The default fragment field 0x4000 is "don't fragment" at offset 0; 0x0010
    // is an offset of 16 units, 128 bytes into the packet, where the bytes in the ports' place are
    // payload.
    ip += '\0' + u16(40) + u16(1) + u16(fragment) + '\x40' + static_cast<char>(protocol) + u16(0);
    ip.append(reinterpret_cast<const char*>(&from.sin_addr), 4);
    ip.append(reinterpret_cast<const char*>(&to.sin_addr), 4);
    // No-operation options: 7 words add 8 bytes, which moves the ports of an untagged frame from
    // offset 34 to 42.
    if (header_words > 5) ip += std::string(static_cast<size_t>(header_words - 5) * 4, '\x01');
    ip.append(reinterpret_cast<const char*>(&from.sin_port), 2);
    ip.append(reinterpret_cast<const char*>(&to.sin_port), 2);
    return out + ip + std::string(4, '\0');
}

TEST(CaptureExclusion, FramesOfTheConnectionAndNoOthers) {
    const sockaddr_in phone = endpoint("10.77.0.2", 40000);
    const sockaddr_in application = endpoint("10.77.0.1", 1298);
    const std::string vlan = u16(0x8100) + u16(5);
    const std::string outer = u16(0x88A8) + u16(7);
    // Kept whole so that rows can cut it: 35 bytes hold the 34 of the headers and one of the
    // source port, 13 end inside the type field.
    const std::string lpcp = frame(phone, application);
    struct row {
        const char* what;
        std::string frame;
        bool left_out;
    } rows[] = {
        {"from the phone", lpcp, true},
        {"to the phone", frame(application, phone), true},
        {"one VLAN tag", frame(phone, application, 6, vlan), true},
        {"two VLAN tags", frame(application, phone, 6, outer + vlan), true},
        {"IP options", frame(phone, application, 6, "", 7), true},
        {"UDP between the same endpoints", frame(phone, application, 17), false},
        {"another port of the phone", frame(endpoint("10.77.0.2", 40001), application), false},
        {"the application's port from another host", frame(endpoint("10.77.0.3", 40000), application), false},
        {"the phone to itself", frame(phone, phone), false},
        {"a later fragment", frame(phone, application, 6, "", 5, 0x0010), false},
        {"three VLAN tags", frame(phone, application, 6, vlan + vlan + vlan), false},
        {"cut before the ports", lpcp.substr(0, 35), false},
        {"cut in the Ethernet header", lpcp.substr(0, 13), false},
        {"empty", std::string(), false},
        {"an IPv6 type", lpcp.substr(0, 12) + u16(0x86DD) + lpcp.substr(14), false},
        {"an IP header length below 20", frame(phone, application, 6, "", 4), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(frame_of_connection(make(r.frame), phone, application), r.left_out) << r.what;
}

// The endpoints are those of thePort as it stands: its frames are known,
// and none once it is closed.
TEST_F(LpcpPeer, FramesOfTheLpcpConnectionAsItStands) {
    sockaddr_in local {}, remote {};
    socklen_t n = sizeof local;
    ASSERT_EQ(getsockname(thePort.descriptor(), reinterpret_cast<sockaddr*>(&local), &n), 0);
    // getsockname wrote the length it used into n, so the full size is set again for the next
    // call.
    n = sizeof remote;
    ASSERT_EQ(getpeername(thePort.descriptor(), reinterpret_cast<sockaddr*>(&remote), &n), 0);
    EXPECT_TRUE(frame_of_lpcp(make(frame(local, remote))));
    EXPECT_TRUE(frame_of_lpcp(make(frame(remote, local))));
    // The same host with the next port: the address alone must not match.
    EXPECT_FALSE(frame_of_lpcp(make(frame(local, endpoint("127.0.0.1", ntohs(remote.sin_port) + 1)))));
    // The endpoints were read beforehand, as the descriptor is gone after this; the frame checked
    // next is one that matched above.
    thePort.close();
    EXPECT_FALSE(frame_of_lpcp(make(frame(local, remote))));
}

}  // namespace
}  // namespace lpcp_test
