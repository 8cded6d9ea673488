// The device daemon's only loop: one select over every descriptor of the
// daemon (LPCP connection, keypad, DSP voice channels, RTP sockets, tunnels,
// ICMP and capture sockets, serial test port, DHCP socket and the simulated
// board's own sources), then the handlers of what is ready, in a fixed
// order. Timers run from the same loop, one per pass.
#ifndef LID_CORE_LID_MAIN_LOOP_H
#define LID_CORE_LID_MAIN_LOOP_H

// True when the interface got its address at start-up: the DHCP socket is
// then served.
extern bool address_configured;

// One pass of the loop.
void lid_main_loop_pass();

[[noreturn]] void lid_main_loop();

#endif
