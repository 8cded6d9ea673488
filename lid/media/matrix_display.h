// The daemon's display: a grid of 24 columns and two lines of display
// character codes that every module prints into and flushes, and the LEDs.
// This form keeps the text grid and hands it to the board on a flush; the
// picture, the bitmaps and the display controller come with the raster
// images.
#ifndef LID_MEDIA_MATRIX_DISPLAY_H
#define LID_MEDIA_MATRIX_DISPLAY_H

#include "foundation/str.h"
#include "foundation/timeout.h"

class MatrixDisplay {
public:
    static constexpr int columns = 24;
    static constexpr int lines = 2;

    // The devices stay open for the life of the program; the board closes
    // them when it shuts down.
    MatrixDisplay();
    MatrixDisplay(const MatrixDisplay&) = delete;
    MatrixDisplay& operator=(const MatrixDisplay&) = delete;

    // Opens the display's port device (which also carries the hook switch).
    void SetDevice(const str& path);
    // Opens the LED device write-only.
    void SetLedDevice(const str& path);
    // Darkens the whole display; shown at the next flush.
    void Clear();
    // Draws text from the column on the line (0 or 1), without flushing.
    // Code 14 starts inverse characters and 15 ends them (the flag stays set
    // between calls); 11 and 12 draw nothing; characters past column 23 are
    // dropped; a line other than 0 and 1 draws nothing.
    void Print(int column, int line, const str& text);
    // Shows what was drawn.
    void Flush(bool unused = false);
    // LED 1 to 6 "on", "off" or "blink" (names ignoring case): blinking
    // toggles every freq / 2 ms (freq 0: 250), and toggles once and stays
    // when the half-period is 5 s or more. Other LEDs and states: nothing.
    void SetLedState(const str& led, const str& state, int freq);

    // The text of a line as drawn so far (display character codes).
    str Line(int line) const;
    int LedHandle() const { return led_fd; }
    int ContrastSteps() const { return contrast_steps; }

    static constexpr int led_count = 6;

private:
    struct led_blink {
        int state = 0;
        int half_period = 0;  // ms
        timeout timer;
    };
    static void led_blink_toggle(void* display, void* index);

    char grid[lines][columns];
    led_blink leds[led_count];
    int led_fd = -1;
    int contrast_steps = 38;
    int inverse = 0;
};

// The daemon's one display.
extern MatrixDisplay theDisplay;

#endif
