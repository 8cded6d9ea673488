// The display's contrast steps and the LEDs of MatrixDisplay.
#include <cstdint>

#include "foundation/utils.h"
#include "lid/core/flash_settings.h"
#include "lid/media/display_link.h"
#include "lid/media/matrix_display.h"

namespace {

// Hardware addresses whose display sits two contrast values higher.
constexpr uint32_t bright_first = 0x220073;
// The range includes both ends, and SetContrast compares it with the number from mac_tail.
constexpr uint32_t bright_last = 0x221368;

// The last three bytes of the hardware address setting, as one number.
uint32_t mac_tail() {
    const str mac = ReadSetting("mac");
    // A setting of six characters or fewer is used whole. An address ending in 220073 gives
    // 0x220073, the first of the range, and an empty one gives 0, which lies outside it.
    const str tail = mac.length() > 6 ? mac.substr(mac.length() - 6, 6) : mac;
    const str bytes = utils::hex2bin(tail);
    uint32_t m = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the bytes
    // already gathered.
    for (int i = 0; i < bytes.length() && i < 3; i++) m = (m << 8) | static_cast<unsigned char>(bytes[i]);
    return m;
}

}  // namespace

void MatrixDisplay::SetContrast(int value) {
    const uint32_t m = mac_tail();
    if (m >= bright_first && m <= bright_last) value -= 2;
    // One contrast value is two controller steps, and contrast_steps remembers where the
    // controller stands, so just the difference is sent. Value 5 gives target 10, or 6 for an
    // address within the range.
    const int target = 2 * value;
    while (contrast_steps < target) {
        TLD::inc_contrast_drux_display(1);
        contrast_steps++;
    }
    while (contrast_steps > target) {
        TLD::inc_contrast_drux_display(0);
        contrast_steps--;
    }
}

void MatrixDisplay::SetLedState(const str& led, const str& state, int freq) {
    const int n = led.value();
    // LEDs are numbered from 1 while the array starts at 0; numbers outside 1 to led_count are
    // ignored.
    if (n < 1 || n > led_count) return;
    led_blink& blink = leds[n - 1];
    if (state == "on") {
        TLD::put_led_drux_display(led_fd, n);
        blink.timer.clear();
    } else if (state == "off") {
        TLD::put_led_drux_display(led_fd, -n);
        blink.timer.clear();
    } else if (state == "blink") {
        // Starting from 0 makes the direct call below light the LED at once. A freq of 500 gives a
        // half-period of 250, and 0 gives 125.
        blink.state = 0;
        blink.half_period = (freq != 0 ? freq : 250) / 2;
        led_blink_toggle(this, reinterpret_cast<void*>(static_cast<intptr_t>(n - 1)));
    }
}

// Flips one LED and arms its timer for the next flip; the index travels inside the pointer value
// itself. A half-period outside 1 to 4999 clears the timer, so an LED started that way stays lit.
void MatrixDisplay::led_blink_toggle(void* display, void* index) {
    MatrixDisplay& d = *static_cast<MatrixDisplay*>(display);
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(index));
    led_blink& blink = d.leds[i];
    blink.state = 1 - blink.state;
    TLD::put_led_drux_display(d.led_fd, blink.state == 1 ? i + 1 : -(i + 1));
    if (blink.half_period >= 1 && blink.half_period <= 4999) {
        blink.timer.callback(blink.half_period, led_blink_toggle, display, index);
    } else {
        blink.timer.clear();
    }
}
