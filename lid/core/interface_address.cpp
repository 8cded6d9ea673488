#include "lid/core/interface_address.h"

#include "board/board.h"

str ethernet_device("eth0");

void set_ethernet_device(const str& address, const str& netmask, const str& gateway, const str& device) {
    // The board applies the whole set-up (address, netmask, the broadcast
    // address that follows from them, and the route) in one request.
    board_set_interface(device, address, netmask, gateway);
}
