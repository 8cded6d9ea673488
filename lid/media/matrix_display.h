// The daemon's display: what the rest of the daemon draws with. Text goes
// into a grid of 24 columns and two lines, bitmaps and stored pictures at
// any pixel position, animations cycle stored pictures on a timer; all of it
// is drawn into one picture of 132 x 17 dots whose changed 32 x 8 blocks a
// flush sends to the display link. It also steps the display's contrast and
// switches and blinks the six LEDs.
//
// Nothing here fails: a drawing that does not fit the picture draws
// nothing, an unknown LED or state does nothing. Callers that take
// positions and sizes from outside check them first (the DISPLAY command).
#ifndef LID_MEDIA_MATRIX_DISPLAY_H
#define LID_MEDIA_MATRIX_DISPLAY_H

#include <list>
#include <vector>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "lid/media/raster_image.h"

class MatrixDisplay {
public:
    static constexpr int columns = 24;
    static constexpr int lines = 2;
    static constexpr int line_height = 9;  // text line l starts at pixel row 9 l
    // The left pixel column of each text column: columns 7 to 16 are 6
    // pixels apart, the others 5.
    static const int column_x[columns];
    static constexpr int led_count = 6;
    static constexpr int glyph_count = 256;

    // The picture dark, no glyphs (SetDevice builds them), contrast steps
    // 38, no stored pictures, no animations.
    MatrixDisplay();
    MatrixDisplay(const MatrixDisplay&) = delete;
    MatrixDisplay& operator=(const MatrixDisplay&) = delete;

    // Darkens the picture (shown at the next flush), opens the display's
    // port device (which also carries the hook switch), initialises the
    // controller, sets the contrast steps to 38 and builds the glyphs.
    void SetDevice(const str& path);
    // Opens the LED device write-only.
    void SetLedDevice(const str& path);
    // Darkens the whole picture; shown at the next flush.
    void Clear();
    // Draws text from the column on the line (0 or 1), without flushing.
    // Code 14 starts inverse glyphs and 15 ends them; 11 and 12 draw
    // nothing and take no column; characters past column 23 are dropped; on
    // a line other than 0 and 1 characters take their column but draw
    // nothing. The inverse mark stays set between calls (the DISPLAY command
    // closes it at the end of its text).
    void Print(int column, int line, const str& text);
    // Sends the changed blocks of the picture. The argument has no effect.
    void Flush(bool unused = false);
    // Draws a bitmap text of width x height at (x, y), then flushes.
    void Show(int x, int y, int width, int height, const str& bits);
    // Draws stored picture number (the empty image when there is none) at
    // (x, y), without flushing.
    void Show(int x, int y, int number);
    // Starts an animation of the stored pictures `numbers` at (x, y), one
    // every delay ms, once or repeating; nothing when one runs at (x, y).
    void Show(int x, int y, int delay, int count, const int* numbers, bool repeat);
    // Ends every animation, darkens the largest area each one drew, flushes.
    void ClearAnimations();
    // Stores a picture under a number, replacing one of that number.
    void SetStoredPicture(int number, int width, int height, const str& bits);
    // Deletes the first stored picture of that number; a number below 1
    // deletes them all.
    void DeleteStoredPicture(int number);
    // The stored picture of that number; RasterImage::Empty when none.
    const RasterImage* GetStoredPicture(int number) const;
    bool HasStoredPicture(int number) const;
    // Steps the contrast to a value of 0 to 31: two controller steps per
    // value, two values less on the hardware addresses 22:00:73 to 22:13:68.
    void SetContrast(int value);
    // LED 1 to 6 "on", "off" or "blink" (states ignoring case): blinking
    // toggles every freq / 2 ms (freq 0: 250), and toggles once and stays
    // when the half-period is 5 s or more. Other LEDs and states: nothing.
    void SetLedState(const str& led, const str& state, int freq);

    // The state as drawn so far.
    const RasterImage& Picture() const { return picture; }
    int LedHandle() const { return led_fd; }
    int ContrastSteps() const { return contrast_steps; }
    int Animations() const { return static_cast<int>(animations.size()); }
    bool Inverse() const { return inverse != 0; }
    // Back to the state after construction, the glyphs and devices kept:
    // blink timers stopped, stored pictures and animations gone, the
    // picture dark with no block marked (tests start each case from it).
    void Reset();

private:
    struct StoredPicture {
        int number;
        RasterImage image;
    };
    struct Sequence {
        bool repeat = false;
        std::vector<int> numbers;
        int index = 0;
        int delay = 0;
        int x = 0, y = 0;
        int largest_width = 0, largest_height = 0;
        timeout timer;
    };
    struct led_blink {
        int state = 0;
        int half_period = 0;  // ms
        timeout timer;
    };
    static void OnAnimationTimeout(void* display, void* sequence);
    static void led_blink_toggle(void* display, void* index);

    RasterImage picture;
    int led_fd = -1;
    int contrast_steps = 38;
    int inverse = 0;
    std::list<StoredPicture> stored;  // newest first
    std::list<Sequence> animations;   // newest first
    RasterImage glyphs[glyph_count];
    led_blink leds[led_count];
};

// The daemon's one display.
extern MatrixDisplay theDisplay;

#endif
