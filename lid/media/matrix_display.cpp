/*
 * Draws text, bitmaps and stored pictures into one in-memory picture, whose changed blocks Flush
 * sends to the display. SetDevice has to run before Print, because it builds the glyph images that
 * Print inserts. Animations run on timers: each step looks up a stored picture by number, inserts
 * it, flushes and arms the next step. Deleting or replacing a stored picture therefore changes
 * what a running animation shows from its next step on.
 */
#include "lid/media/matrix_display.h"

#include <fcntl.h>

#include "board/board.h"
#include "lid/media/display_link.h"
#include "lid/media/fonts.h"

MatrixDisplay theDisplay;

const int MatrixDisplay::column_x[MatrixDisplay::columns] = {0,  5,  10, 15, 20, 25,  30,  36,  42,  48,  54,  60,
                                                             66, 72, 78, 84, 90, 96, 101, 106, 111, 116, 121, 126};

MatrixDisplay::MatrixDisplay() : picture(RasterImage::display_width, RasterImage::display_height, str()) {}

void MatrixDisplay::SetDevice(const str& path) {
    picture.Clear();
    str device = path;
    TLD::open_device(device.c_str());
    contrast_steps = 38;
    TLD::init_drux_display();
    for (int g = 0; g < glyph_count; g++) {
        // Glyph columns to a bitmap text of one byte per row.
        str rows;
        for (int r = 0; r < glyph_rows; r++) {
            unsigned char byte = 0;
            // The font is stored by columns and a bitmap text by rows, so bit r of column c moves
            // to row r, where column 0 is bit 0x80 and column 4 is 0x08.
            for (int c = 0; c < glyph_columns; c++)
                if ((char_code[g][c] >> r) & 1) byte |= static_cast<unsigned char>(0x80 >> c);
            rows += static_cast<char>(byte);
        }
        glyphs[g] = RasterImage(glyph_columns, glyph_rows, rows);
    }
}

void MatrixDisplay::SetLedDevice(const str& path) {
    str device = path;
    // A repeated call closes the earlier handle first, so that it does not leak.
    if (led_fd >= 0) board_close(led_fd);
    led_fd = board_open(device.c_str(), O_WRONLY);
}

void MatrixDisplay::Clear() { picture.Clear(); }

void MatrixDisplay::Print(int column, int line, const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The control codes are tested before the column, so they switch the inverse mark even
        // when the text has run past the grid.
        if (c == 14) {
            inverse = 1;
        } else if (c == 15) {
            inverse = 0;
        } else if (c == 11 || c == 12) {
            // no drawing, no column
        } else if (column < columns) {
            // A column left of the grid takes its place without drawing.
            if (column >= 0) picture.Insert(column_x[column], line_height * line, glyphs[c], inverse != 0);
            column++;
        }
    }
}

void MatrixDisplay::Flush(bool) {
    picture.Flush();
    // The simulated board shows its picture at once, also when the daemon
    // blocks after drawing it.
    board_display_settle();
}

void MatrixDisplay::Show(int x, int y, int width, int height, const str& bits) {
    picture.Insert(x, y, width, height, bits);
    Flush();
}

void MatrixDisplay::Show(int x, int y, int number) { picture.Insert(x, y, *GetStoredPicture(number), false); }

void MatrixDisplay::Show(int x, int y, int delay, int count, const int* numbers, bool repeat) {
    for (const Sequence& s : animations)
        if (s.x == x && s.y == y) return;
    // The timer keeps a pointer to this element. A std::list leaves its elements in place when
    // others are added; a vector could move them.
    animations.emplace_front();
    Sequence& s = animations.front();
    s.repeat = repeat;
    s.numbers.assign(numbers, numbers + (count > 0 ? count : 0));
    s.delay = delay;
    s.x = x;
    s.y = y;
    // The first picture is drawn and flushed within this call, and the timer serves the later
    // ones.
    OnAnimationTimeout(this, &s);
}

void MatrixDisplay::OnAnimationTimeout(void* display, void* sequence) {
    MatrixDisplay& d = *static_cast<MatrixDisplay*>(display);
    Sequence& s = *static_cast<Sequence*>(sequence);
    const int count = static_cast<int>(s.numbers.size());
    // With two pictures the third call finds index 2: a repeating sequence starts again at 0, a
    // single run ends. An ended sequence still blocks a new one at its position until
    // ClearAnimations or Reset.
    if (s.index >= count) {
        if (!s.repeat || count == 0) return;  // stays listed, not armed again
        s.index = 0;
    }
    const RasterImage& image = *d.GetStoredPicture(s.numbers[static_cast<size_t>(s.index)]);
    if (image.Width() > s.largest_width || image.Height() > s.largest_height) {
        s.largest_width = image.Width();
        s.largest_height = image.Height();
    }
    d.picture.Insert(s.x, s.y, image, false);
    d.Flush();
    s.index++;
    s.timer.callback(s.delay, OnAnimationTimeout, display, sequence);
}

void MatrixDisplay::ClearAnimations() {
    // The areas are known only from the sequences, so they are darkened before the list is
    // emptied.
    for (const Sequence& s : animations)
        if (s.largest_width > 0 && s.largest_height > 0) picture.Clear(s.x, s.y, s.largest_width, s.largest_height);
    animations.clear();  // each timer is cleared with its sequence
    Flush();
}

void MatrixDisplay::SetStoredPicture(int number, int width, int height, const str& bits) {
    // Removing the old entry first keeps numbers unique. A number below 1 empties the whole store
    // here before the new picture is added.
    DeleteStoredPicture(number);
    stored.push_front(StoredPicture{number, RasterImage(width, height, bits)});
}

void MatrixDisplay::DeleteStoredPicture(int number) {
    if (number < 1) {
        stored.clear();
        return;
    }
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (it->number == number) {
            stored.erase(it);
            return;
        }
    }
}

const RasterImage* MatrixDisplay::GetStoredPicture(int number) const {
    for (const StoredPicture& p : stored)
        if (p.number == number) return &p.image;
    return &RasterImage::Empty;
}

// The address is compared, not the size, so a stored picture without any pixels still counts as
// present.
bool MatrixDisplay::HasStoredPicture(int number) const { return GetStoredPicture(number) != &RasterImage::Empty; }

void MatrixDisplay::Reset() {
    animations.clear();
    stored.clear();
    for (led_blink& led : leds) led.timer.clear();
    picture.Clear();
    // Clearing the picture marks every block as changed, so the marks have to be dropped after it,
    // not before.
    RasterImage::ForgetTouched();
    inverse = 0;
    contrast_steps = 38;
}
