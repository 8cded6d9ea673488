// The display link: the display's dot-matrix controller hangs on
// general-purpose pins of the port device, and the daemon drives its 8-bit
// bus and control lines pin by pin (each pin change is one port request).
// On the same port device sit the hook switch and the casing speaker
// amplifier; the LEDs are on the LED device.
//
// Pins (port, pin): data bits 0 to 7 on port 2 pins 0, 6, 7, 8, 9, 3, 2, 1;
// command (0) or data (1) select on port 1 pin 17; chip select (active low)
// port 1 pin 16; write strobe (low) pin 13; read strobe (low) pin 15;
// controller reset (low) pin 12; hook switch input port 2 pin 11; speaker
// amplifier port 2 pin 12.
//
// The controller's memory has pages of 8 rows: command 0xB0 + page chooses
// a page, 0x00 + (column & 0x0F) and 0x10 + (column >> 4) a column; data
// bytes then fill successive columns, bit 0 the page's top row.
//
// Blocks reach the controller as records fed through write_drux_display:
//   graphics record: first column, page, count n (1 to 255), n data bytes
//   text record:     text column (0 to 23), text row (0, 1), 0, count m,
//                    m character codes drawn with `text_font`
// The parser keeps its state between calls, so a record may come in pieces.
// Results of port requests are not looked at: without the port device the
// display stays dark.
#ifndef LID_MEDIA_DISPLAY_LINK_H
#define LID_MEDIA_DISPLAY_LINK_H

class TLD {
public:
    // Opens the port device read-only and keeps its handle; returns it (-1
    // when it cannot be opened).
    static int open_device(const char* path);
    // Tells the console the handle, resets the controller in full (pins,
    // reset line, the set-up commands, contrast register 32, all pages
    // dark) and empties the record parser; 0.
    static int init_drux_display();
    // Feeds n bytes to the record parser; -1 for a negative n, else n.
    static int write_drux_display(const unsigned char* bytes, int n);
    // A text record at the text cursor with the text's characters, up to
    // its end or 24 characters.
    static void writeln_drux_display(const unsigned char* text);
    // Darkens pages 0 to 2 and puts the text cursor at (0, 0).
    static void clear_drux_display();
    // The contrast register one step up (at most 63) when up is non-zero,
    // else one down (at least 0), and sends it to the controller.
    static void inc_contrast_drux_display(int up);
    // Switches LED n (1 to 8) on, or LED -n off, on the LED device handle;
    // any other number sends an empty mask.
    static void put_led_drux_display(int handle, int n);
    // The hook switch input (port 2 pin 11) and the casing speaker
    // amplifier (port 2 pin 12, driven high as an output).
    static void hook_init();
    // 'y' on hook (the pin reads non-zero, or cannot be read), 'z' off hook.
    static int keyb_get_hook();

    // The port device's handle; -1 before open_device.
    static int fd;
    // The controller's contrast register as the link last set it.
    static int contrast();
    // Forgets the parser's, cursor's and contrast state (a new board).
    static void reset_state();
};

// Pins of the display link (port, pin).
constexpr int hook_port = 2;
constexpr int hook_pin = 11;
constexpr int speaker_amplifier_port = 2;
constexpr int speaker_amplifier_pin = 12;

#endif
