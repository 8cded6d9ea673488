// The address of the phone's interface at start-up (by DHCP or from the
// stored settings), and the DHCP socket that the main loop serves afterwards
// for lease renewals.
#ifndef LID_CORE_DHCP_CLIENT_H
#define LID_CORE_DHCP_CLIENT_H

#include "foundation/str.h"
#include "foundation/udp.h"

// 0 discovering, 1 requesting, 2 bound (also for a static address), 3 failed.
extern int dhcp_state;
// The UDP socket on port 68 for renewals; closed until the address is set.
extern udp dhcp_port;

// Configures the interface's address; true when it has one (dhcp_state 2).
bool get_ip_identity();
// Handles one DHCP packet: a whole Ethernet frame when is_frame is true, a
// UDP payload from dhcp_port otherwise. False when it is not for this
// client.
bool process_dhcp_packet(const str& packet, bool is_frame);

#endif
