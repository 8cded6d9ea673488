// Packet capture: the application switches it on and off with PCAP START and
// PCAP STOP; while it is on, every frame of the interface (ethernet_device)
// is read from a packet socket and goes to the application as one PCAP PDU,
// already a record of the libpcap file format: time stamp (seconds,
// microseconds), captured length, length on the wire (the same), all 32-bit
// little-endian, then the frame from its Ethernet header on, cut to 15000
// bytes. No buffering and no filter.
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

// Opens the capture socket and binds it to the interface for all protocols;
// the result of the step that failed, or of the bind. Only the interface's
// frames are received, from the bind on. A socket whose interface cannot be
// found is bound to every interface (it then sees them all). An open socket
// is kept: a second start does not open another.
int pcap_init();
// Closes the capture socket when it is open.
void pcap_close();

// The libpcap record of a frame received at the given time.
str pcap_record(long seconds, long microseconds, const str& frame);

// The main loop's hooks; they do nothing while capturing is off.
void pcap_prepare_select(fd_set& read_set, int& highest);
void pcap_after_select(const fd_set& read_set);

#endif
