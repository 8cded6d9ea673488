#include "lid/core/packet_capture.h"

#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "board/board.h"
#include "lid/core/capture_exclusion.h"
#include "lid/core/ctimestamp.h"
#include "lid/core/interface_address.h"
#include "lid/core/lpcp.h"

int pcap = 0;
int pcap_socket = -1;

namespace {

// The reply to a START whose capture could not be set up: the device is
// there but cannot do what was asked, as with flash that is not written.
const str capture_refused("503 Capture not started");

constexpr int all_protocols = 0x0300;  // ETH_P_ALL (3) in network byte order

bool capturing() { return pcap && pcap_socket >= 0 && pcap_socket < FD_SETSIZE; }

// The log line of a capture that does not start.
void refuse_capture(const char* why) {
    board_log_call(str("lid: packet capture on ") + ethernet_device + " refused: " + why);
}

void put_le32(str& out, unsigned long value) {
    for (int i = 0; i < 4; i++) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// The socket is opened for no protocol, so that it receives nothing until
// the bind names the interface and all protocols: one opened for all
// protocols would take every interface's frames until the bind, and keep
// those that came meanwhile (the daemon's own LPCP traffic on loopback
// among them) in its queue as if they were the interface's.
//
// A capture that cannot be bound to the interface itself is refused, never
// widened: a packet socket bound to index 0 takes the frames of every
// interface. So a name that is not found (a VLAN interface that was never
// made), an index of 0 or a failed bind closes the socket again.
int pcap_init() {
    if (pcap_socket >= 0) return 0;
    const int fd = board_packet_socket(SOCK_RAW, 0);
    if (fd < 0) {
        refuse_capture("no packet socket");
        return fd;
    }
    ifreq request {};
    const int n = ethernet_device.length() < IFNAMSIZ - 1 ? ethernet_device.length() : IFNAMSIZ - 1;
    memcpy(request.ifr_name, ethernet_device.data(), static_cast<size_t>(n));
    if (board_interface_ioctl(fd, SIOCGIFINDEX, &request) < 0 || request.ifr_ifindex <= 0) {
        close(fd);
        refuse_capture("the interface is not there");
        return -1;
    }
    sockaddr_ll address {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = all_protocols;
    address.sll_ifindex = request.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        refuse_capture("the socket cannot be bound to the interface");
        return -1;
    }
    pcap_socket = fd;
    return 0;
}

void pcap_close() {
    if (pcap_socket < 0) return;
    close(pcap_socket);
    pcap_socket = -1;
}

str pcap_record(long seconds, long microseconds, const str& frame) {
    str record;
    put_le32(record, static_cast<unsigned long>(seconds));
    put_le32(record, static_cast<unsigned long>(microseconds));
    put_le32(record, static_cast<unsigned long>(frame.length()));
    put_le32(record, static_cast<unsigned long>(frame.length()));
    record += frame;
    return record;
}

void pcap_prepare_select(fd_set& read_set, int& highest) {
    if (!capturing()) return;
    FD_SET(pcap_socket, &read_set);
    if (pcap_socket > highest) highest = pcap_socket;
}

void pcap_after_select(const fd_set& read_set) {
    if (!capturing() || !FD_ISSET(pcap_socket, &read_set)) return;
    char frame[pcap_receive_size];
    const ssize_t n = recv(pcap_socket, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) return;
    const int captured = n > pcap_receive_size ? pcap_receive_size : static_cast<int>(n);
    const str taken(frame, captured);
    if (frame_of_lpcp(taken)) return;
    const ctimestamp now = ctimestamp::now();
    theSP.pcap_pdu(pcap_record(now.seconds, now.microseconds, taken));
}

void LPCP::lpcp_pcap_command(const str& message) {
    const str sub = message.get_field(1, ' ');
    if (sub == "START") {
        if (pcap_init() < 0) {
            pcap = 0;
            SendResponse(message, capture_refused);
            return;
        }
        pcap = 1;
    } else if (sub == "STOP") {
        pcap_close();
        pcap = 0;
    } else {
        SendResponse(message, str("500 Bad Request"));
        return;
    }
    SendResponse(message, str("200 Ok"));
}

void LPCP::pcap_pdu(const str& record) { send_message(str("PCAP PDU LPCP/1.1"), str(), &record); }
