#include "lid/core/packet_capture.h"

#include <sys/socket.h>

int pcap = 0;
int pcap_socket = -1;

namespace {
bool capturing() { return pcap && pcap_socket >= 0 && pcap_socket < FD_SETSIZE; }
}  // namespace

void pcap_prepare_select(fd_set& read_set, int& highest) {
    if (!capturing()) return;
    FD_SET(pcap_socket, &read_set);
    if (pcap_socket > highest) highest = pcap_socket;
}

void pcap_after_select(const fd_set& read_set) {
    if (!capturing() || !FD_ISSET(pcap_socket, &read_set)) return;
    // Capturing is not switched on yet by any command; a frame is read and
    // dropped so that the socket does not stay ready.
    char frame[15000];
    recv(pcap_socket, frame, sizeof frame, MSG_DONTWAIT);
}
