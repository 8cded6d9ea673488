// The requests of the board's device drivers and the records they take: the
// interface between the daemon and its devices (voice chip, port pins, LED
// matrix, keypad, Ethernet switch, flash partitions). Request codes follow the
// Linux convention of the phone's processor: direction in bits 31 to 29,
// record size in bits 28 to 16, type byte, number byte. Records hold the
// host's own byte order and word size.
#ifndef BOARD_BOARD_REQUESTS_H
#define BOARD_BOARD_REQUESTS_H

#include <cstdint>

// ---- /dev/oakcmd: the voice DSP ------------------------------------------
// Firmware download: {image, byte length}; result 0 when the DSP runs it.
constexpr unsigned long dsp_request_load_firmware = 0x20004F11;
// One DSP command: {packed command words, one word not set, byte length}.
constexpr unsigned long dsp_request_command = 0x20004F04;

struct dsp_firmware_record {
    const void* image;
    unsigned long length;
};

struct dsp_command_record {
    const void* words;  // 32-bit words, each holding two 16-bit command words
    unsigned long unused;
    unsigned long length;  // bytes
};

// ---- /dev/oakvoice0, /dev/oakvoice1: the DSP voice channels --------------
// Read one coded frame: {buffer, buffer, 0, capacity 256 -> frame length, 1}.
constexpr unsigned long voice_request_read = 0x20004F03;
// Hand one frame to the decoder: {data, data, byte length below 256, 0, 0}.
constexpr unsigned long voice_request_write = 0x20004F05;

struct voice_frame_record {
    void* buffer;
    void* same;
    unsigned long first;
    unsigned long length;
    unsigned long last;
};

// ---- /dev/inca-port: general-purpose pins --------------------------------
// All take {port, pin, value}.
constexpr unsigned long port_request_open_drain = 0x800CBF00;
constexpr unsigned long port_request_pull_up = 0x800CBF01;
constexpr unsigned long port_request_pull_enable = 0x800CBF02;
constexpr unsigned long port_request_alternate = 0x800CBF03;
constexpr unsigned long port_request_direction = 0x800CBF04;  // value 1: output
constexpr unsigned long port_request_write = 0x800CBF05;
constexpr unsigned long port_request_read = 0xC00CBF06;  // value filled in
constexpr unsigned long port_request_read_port = 0xC00CBF07;
constexpr unsigned long port_request_write_port = 0xC00CBF08;

struct port_record {
    int port;
    int pin;
    int value;
};

// The display controller's wiring on the port pins: the 8-bit bus on port
// 2, data bit i on pin display_bus_pins[i], and the control lines on port 1
// (select: 0 command, 1 data; the others active low).
constexpr int display_bus_port = 2;
constexpr int display_bus_pins[8] = {0, 6, 7, 8, 9, 3, 2, 1};
constexpr int display_control_port = 1;
constexpr int display_select_pin = 17;
constexpr int display_chip_select_pin = 16;
constexpr int display_write_pin = 13;
constexpr int display_read_pin = 15;
constexpr int display_reset_pin = 12;

// ---- /dev/ledmatrix: the LEDs, the bit mask passed by value ---------------
constexpr unsigned long led_request_on = 0x80045401;
constexpr unsigned long led_request_off = 0x80045402;

// ---- /dev/keypad ----------------------------------------------------------
// Takes one pending key event into a 12-byte record: byte 0 the scan code,
// the 32-bit word at offset 4 is 1 for a press and 0 for a release.
constexpr unsigned long keypad_request_get_event = 0x400C4701;
constexpr int keypad_event_size = 12;

// ---- /dev/inca-switch-lan -------------------------------------------------
// The result is non-zero while the Ethernet link is up.
constexpr unsigned long switch_request_link = 0x8004CF00;

// ---- /dev/mtd0 .. /dev/mtd5: flash partitions ----------------------------
// The phone's codes; the host's own MEMGETINFO and MEMERASE (from
// <mtd/mtd-user.h>) are understood as well. The records are those of
// <mtd/mtd-abi.h>: mtd_info_user and erase_info_user.
constexpr unsigned long flash_request_get_info = 0x40204D01;
constexpr unsigned long flash_request_erase = 0x80084D02;

#endif
