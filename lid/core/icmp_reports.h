// ICMP error reports for the UDP tunnels: a raw ICMP socket whose messages
// about undelivered datagrams are reported to the application as TUNNEL UDP
// ICMP.
#ifndef LID_CORE_ICMP_REPORTS_H
#define LID_CORE_ICMP_REPORTS_H

#include <sys/select.h>

// The raw ICMP socket; -1 when not open.
extern int icmp_socket;

// At start-up, after the interface set-up.
void icmp_init();
// The main loop's hooks: watch the socket, and handle one message.
void icmp_prepare_select(fd_set& read_set, int& highest);
void icmp_after_select(const fd_set& read_set);

#endif
