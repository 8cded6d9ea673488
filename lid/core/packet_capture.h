// Packet capture: the application switches it on and off with PCAP START and
// PCAP STOP; while it is on, every frame of the interface (ethernet_device)
// is read from a packet socket and goes to the application as one PCAP PDU,
// already a record of the libpcap file format: time stamp (seconds,
// microseconds), captured length, length on the wire (the same), all 32-bit
// little-endian, then the frame from its Ethernet header on, cut to 15000
// bytes. No buffering; the one filter leaves out the frames of the daemon's
// own LPCP connection (capture_exclusion.h). A capture that cannot be bound
// to the interface itself is refused: START is then answered with an error.
#ifndef LID_CORE_PACKET_CAPTURE_H
#define LID_CORE_PACKET_CAPTURE_H

#include <sys/select.h>

#include "foundation/str.h"

// 1 while capturing is on.
extern int pcap;
// The capture socket; -1 when closed.
extern int pcap_socket;

// Most bytes of a frame that are captured.
constexpr int pcap_receive_size = 15000;

// Opens the capture socket and binds it to the interface for all protocols:
// 0, or below 0 when a step failed (the socket is then closed again and the
// refusal logged). Only the interface's frames are received, from the bind
// on. An interface that is not found, or whose index reads as 0 (which a
// packet socket takes as every interface), is a failure. An open socket is
// kept: a second start does not open another.
int pcap_init();
// Closes the capture socket when it is open.
void pcap_close();

// The libpcap record of a frame received at the given time.
str pcap_record(long seconds, long microseconds, const str& frame);

// The main loop's hooks; they do nothing while capturing is off.
void pcap_prepare_select(fd_set& read_set, int& highest);
void pcap_after_select(const fd_set& read_set);

#endif
