// Packet capture: while capturing is on, every frame of the interface goes
// to the application as PCAP PDU.
#ifndef LID_CORE_PACKET_CAPTURE_H
#define LID_CORE_PACKET_CAPTURE_H

#include <sys/select.h>

// 1 while capturing is on.
extern int pcap;
// The capture socket; -1 when closed.
extern int pcap_socket;

// The main loop's hooks; they do nothing while capturing is off.
void pcap_prepare_select(fd_set& read_set, int& highest);
void pcap_after_select(const fd_set& read_set);

#endif
