// The address of the phone's network interface: the interface's name, its
// IPv4 address, netmask, broadcast address and default route, set with the
// system's interface requests through the board (which makes them on a real
// interface and records them otherwise, board/board.h).
#ifndef LID_CORE_INTERFACE_ADDRESS_H
#define LID_CORE_INTERFACE_ADDRESS_H

#include "foundation/str.h"

// The interface that carries the phone's address: "eth0", or "eth0." and
// the VLAN id.
extern str ethernet_device;

// Gives the interface its address, netmask, broadcast address and, unless
// the gateway is "0.0.0.0", a default route through the gateway. A request
// that fails does not stop the following ones and is not reported.
void set_ethernet_device(const str& address, const str& netmask, const str& gateway, const str& device);

// A dotted address as a 32-bit value in network byte order: each of the four
// fields separated by "." read as a decimal number, its low 8 bits one byte;
// missing fields give 0.
void set_inetadr(unsigned int& address, const str& dotted);
// The four bytes of a value in network byte order as dotted decimal text.
str dotted_address(unsigned int address);
// The broadcast address of an address and netmask: each octet of the
// address with the bits of the netmask's octet that are clear set.
str broadcast_address(const str& address, const str& netmask);

// The IPv4 address the interface holds now, as dotted text; empty when it
// has none or the request fails.
str read_interface_address(const str& device);

#endif
