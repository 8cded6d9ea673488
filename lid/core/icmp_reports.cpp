#include "lid/core/icmp_reports.h"

#include <sys/socket.h>
#include <unistd.h>

int icmp_socket = -1;

// On the simulated board the interface's redirect switch and the raw socket
// belong to the host: neither is touched, and no report is made.
void icmp_init() {}

void icmp_prepare_select(fd_set& read_set, int& highest) {
    if (icmp_socket < 0 || icmp_socket >= FD_SETSIZE) return;
    FD_SET(icmp_socket, &read_set);
    if (icmp_socket > highest) highest = icmp_socket;
}

void icmp_after_select(const fd_set& read_set) {
    if (icmp_socket < 0 || icmp_socket >= FD_SETSIZE || !FD_ISSET(icmp_socket, &read_set)) return;
    // Read the message so that the socket does not stay ready.
    char buffer[2048];
    recv(icmp_socket, buffer, sizeof buffer, MSG_DONTWAIT);
}
