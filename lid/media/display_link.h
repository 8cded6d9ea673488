// The display link: the display's controller, the hook switch and the
// casing speaker amplifier hang on general-purpose pins of the port device;
// the LEDs are on the LED device.
#ifndef LID_MEDIA_DISPLAY_LINK_H
#define LID_MEDIA_DISPLAY_LINK_H

class TLD {
public:
    // Opens the port device read-only and keeps its handle; returns it (-1
    // when it cannot be opened).
    static int open_device(const char* path);
    // The hook switch input (port 2 pin 11) and the casing speaker
    // amplifier (port 2 pin 12, driven high as an output).
    static void hook_init();
    // 'y' on hook (the pin reads non-zero, or cannot be read), 'z' off hook.
    static int keyb_get_hook();
    // Switches LED n (1 to 8) on, or LED -n off, on the LED device handle;
    // any other number sends an empty mask.
    static void put_led_drux_display(int handle, int n);
    // The port device's handle; -1 before open_device.
    static int fd;
};

// Pins of the display link (port, pin).
constexpr int hook_port = 2;
constexpr int hook_pin = 11;
constexpr int speaker_amplifier_port = 2;
constexpr int speaker_amplifier_pin = 12;

#endif
