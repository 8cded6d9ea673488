// DISPLAY requests from arbitrary bytes, executed on the simulated board: the
// first byte picks the sub-command, the rest is the header block and body.
// Nothing crashes or draws outside the picture, every request is answered
// once, and the animations and LEDs that a request starts run their timers
// without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "board/board.h"
#include "foundation/timeout.h"
#include "fuzz/fuzz_board.h"
#include "fuzz/fuzz_check.h"
#include "lid/core/display_events.h"
#include "lid/core/lpcp.h"
#include "lid/media/matrix_display.h"

namespace {

const char* const subs[] = {"BITMAP", "ASCII", "CLEAR",  "ON",       "OFF",    "LED",
                            "STORE",  "CONTRAST", "REPEAT", "SEQUENCE", "LOOKUP", "BLINK"};

void open_board() {
    static bool opened = false;
    if (opened) return;
    opened = true;
    if (!open_temporary_board("fuzz-display")) abort();
    board_set_keyboard_input(false);
    board_display_publishing(false);
    theDisplay.SetDevice("/dev/inca-port");
    theDisplay.SetLedDevice("/dev/ledmatrix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    open_board();
    const str rest(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const str request = str("DISPLAY ") + subs[data[0] % (sizeof subs / sizeof subs[0])] + " LPCP/1.1\r\n" + rest;
    theSP.lpcp_display_command(request);
    // A few rounds of whatever timers the request armed.
    for (int i = 0; i < 8 && !timeout::empty(); i++) timeout::next();
    const RasterImage& picture = theDisplay.Picture();
    check(picture.Width() == RasterImage::display_width && picture.Height() == RasterImage::display_height);
    check(board_display_picture().length() == RasterImage::display_height * (RasterImage::display_width + 1));
    check(theDisplay.Animations() <= 1);
    theDisplay.Reset();
    ForgetDisplayEvents();
    timeout::disarm_all();
    return 0;
}
