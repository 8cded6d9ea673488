// What the packet capture leaves out: the frames of the daemon's own LPCP
// connection. When the application runs on another host, that connection
// crosses the captured interface; its frames would carry the application's
// commands (SRTP keys among them) into the trace, and every PCAP PDU sent
// would be captured again as new frames, without end.
#ifndef LID_CORE_CAPTURE_EXCLUSION_H
#define LID_CORE_CAPTURE_EXCLUSION_H

#include <netinet/in.h>

#include "foundation/str.h"

// Whether an Ethernet frame (with up to two VLAN tags) holds an IPv4 TCP
// segment between the two endpoints, in either direction. A frame too short
// for its headers, a later fragment or any other protocol does not.
bool frame_of_connection(const str& frame, const sockaddr_in& one, const sockaddr_in& other);

// Whether the frame belongs to the LPCP connection to the application as it
// stands now; false while that connection is not established.
bool frame_of_lpcp(const str& frame);

#endif
