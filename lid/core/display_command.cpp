// The DISPLAY command: the application's only way to draw on the display,
// step its contrast and switch its LEDs.
//
// Every position, size, count, text length, picture number and lamp of a
// request is checked before anything is drawn or switched: a request that
// names something outside the picture, a picture that is not stored or a
// lamp the board does not have is answered "500 Bad Request" and changes
// nothing.
#include "foundation/utils.h"
#include "lid/core/display_events.h"
#include "lid/core/lpcp.h"
#include "lid/media/matrix_display.h"

namespace {

const str ok("200 Ok");
const str bad_request("500 Bad Request");

constexpr int display_width = RasterImage::display_width;
constexpr int display_height = RasterImage::display_height;
// An animation holds fewer pictures than this.
constexpr int max_pictures = 64;
// Most bytes of the body of a lamp's statement (the application's longest
// is 35).
constexpr int max_led_body = 512;
// The body of DISPLAY ASCII that clears the display.
const str form_feed("\f");

struct pair_value {
    int first;
    int second;
};

// A position or size header: its first two blank-separated words.
pair_value numbers_of(const str& message, const char* name) {
    const str value = LPCP::request_header(message, name);
    return {value.get_field(0, ' ').value(), value.get_field(1, ' ').value()};
}

bool inside(const pair_value& position) {
    return position.first >= 0 && position.second >= 0 && position.first < display_width &&
           position.second < display_height;
}

// A rectangle of at least one pixel that lies in the picture whole.
bool fits(const pair_value& position, int width, int height) {
    return inside(position) && width >= 1 && height >= 1 && width <= display_width - position.first &&
           height <= display_height - position.second;
}

// A stored picture that lies in the picture whole at the position.
bool stored_fits(const pair_value& position, int number) {
    if (!theDisplay.HasStoredPicture(number)) return false;
    const RasterImage& image = *theDisplay.GetStoredPicture(number);
    return fits(position, image.Width(), image.Height());
}

str bitmap_command(const str& message) {
    const pair_value position = numbers_of(message, "Pos");
    const pair_value size = numbers_of(message, "Size");
    if (!fits(position, size.first, size.second)) return bad_request;
    theDisplay.Show(position.first, position.second, size.first, size.second, utils::get_body_daemon(message));
    return ok;
}

// The grid columns a text takes: every code but the inverse marks and the
// two codes that draw nothing.
int text_columns(const str& text) {
    int columns = 0;
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (c != 11 && c != 12 && c != 14 && c != 15) columns++;
    }
    return columns;
}

str ascii_command(const str& message) {
    const pair_value position = numbers_of(message, "Pos");
    const str text = utils::get_body_daemon(message);
    if (position.first < 0 || position.first >= MatrixDisplay::columns || position.second < 0 ||
        position.second >= MatrixDisplay::lines || text_columns(text) > MatrixDisplay::columns - position.first)
        return bad_request;
    if (text.compare_sensitiv(form_feed)) {
        // The application's clear before it sends both lines anew: the whole
        // text area goes dark. The dark picture shows with the next flush,
        // which the lines bring at once, so the display does not blink.
        // Animations, stored pictures and the call-time events are the
        // business of DISPLAY CLEAR and stay.
        theDisplay.Clear();
        return ok;
    }
    theDisplay.Print(position.first, position.second, text);
    // An inverse mark left open would turn the rest of the display inverse.
    if (theDisplay.Inverse()) theDisplay.Print(position.first, position.second, str("\x0F"));
    theDisplay.Flush();
    return ok;
}

str clear_command(const str& message) {
    ClearEvents();
    theDisplay.ClearAnimations();
    if (!(LPCP::request_header(message, "AnimOnly") == "true")) theDisplay.Clear();
    return ok;
}

// Whether the header block states a lamp: it names any of its fields.
bool header_states_lamp(const str& message) {
    for (const char* name : {"Led", "State", "Freq"})
        if (!LPCP::request_header(message, name).is_empty()) return true;
    return false;
}

// A plain decimal that an int holds: no sign, no other byte, no wrap.
bool is_plain_number(const str& text) {
    if (text.is_empty() || text.length() > 9) return false;
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A lamp is stated in one place: the header block when it names any of the
// fields, else the body (where the application writes them), read as a
// header block is read. Fields are never taken from both places, so half a
// statement in one never completes another. A request that names no LED of
// the board, no state or no usable period switches nothing.
str led_command(const str& message) {
    str statement = message;
    if (!header_states_lamp(message)) {
        statement = utils::get_body_daemon(message);
        // Far longer than any statement of a lamp: not read at all.
        if (statement.length() > max_led_body) return bad_request;
    }
    const str led = LPCP::request_header(statement, "Led");
    const str state = LPCP::request_header(statement, "State");
    const str freq = LPCP::request_header(statement, "Freq");
    const int n = led.value();
    if (!is_plain_number(led) || n < 1 || n > MatrixDisplay::led_count) return bad_request;
    if (!(state == "on" || state == "off" || state == "blink")) return bad_request;
    // The blink period in milliseconds; without one the lamp blinks at its
    // default rate.
    if (!freq.is_empty() && !is_plain_number(freq)) return bad_request;
    theDisplay.SetLedState(led, state, freq.value());
    return ok;
}

str store_command(const str& message) {
    const int number = LPCP::request_header(message, "Number").value();
    if (LPCP::request_header(message, "Size").is_empty()) {
        // Below 1 every stored picture goes; a number that is not stored
        // names nothing to delete.
        if (number >= 1 && !theDisplay.HasStoredPicture(number)) return bad_request;
        theDisplay.DeleteStoredPicture(number);
        return ok;
    }
    const pair_value size = numbers_of(message, "Size");
    // A stored picture is shown somewhere in the picture: it cannot be
    // larger than the display.
    if (number < 0 || !fits(pair_value{0, 0}, size.first, size.second)) return bad_request;
    theDisplay.SetStoredPicture(number, size.first, size.second, utils::get_body_daemon(message));
    return ok;
}

str contrast_command(const str& message) {
    int value = LPCP::request_header(message, "Value").value();
    if (value < 0) value = 0;
    if (value > 31) value = 31;
    theDisplay.SetContrast(value);
    return ok;
}

str animation_command(const str& message, bool repeat) {
    const pair_value position = numbers_of(message, "Pos");
    const int delay = LPCP::request_header(message, "Delay").value();
    const str pictures = LPCP::request_header(message, "Pictures");
    int numbers[max_pictures];
    int count = 0;
    for (; count < max_pictures; count++) {
        const str field = pictures.get_field(count, ' ');
        if (field.is_empty()) break;
        numbers[count] = field.value();
        if (!stored_fits(position, numbers[count])) return bad_request;
    }
    // An empty list shows nothing; one that fills the table is too long; a
    // picture after a pause of no time would be redrawn without end.
    if (count == 0 || count == max_pictures || delay < 1) return bad_request;
    theDisplay.Show(position.first, position.second, delay, count, numbers, repeat);
    return ok;
}

str lookup_command(const str& message) {
    const str event = LPCP::request_header(message, "Event");
    const pair_value position = numbers_of(message, "Pos");
    int largest_digit = 0;
    if (!IsDisplayEvent(event, &largest_digit) || !inside(position)) return bad_request;
    // Every line is checked before the event changes.
    const str body = utils::get_body_daemon(message);
    for (int n = 0;; n++) {
        const str line = body.get_line(n, false);
        if (line.is_empty()) break;
        const str digit = line.get_field(0, ' ');
        const str picture = line.get_field(1, ' ');
        if (picture.is_empty()) continue;
        const int d = digit.value();
        const int p = picture.value();
        if (!digit.is_number() || d < 0 || d > largest_digit) return bad_request;
        if (p != -1 && !stored_fits(position, p)) return bad_request;
    }
    SetEventPosition(event, position.first, position.second);
    for (int n = 0;; n++) {
        const str line = body.get_line(n, false);
        if (line.is_empty()) break;
        const str picture = line.get_field(1, ' ');
        if (!picture.is_empty()) SetEventValue(event, line.get_field(0, ' '), picture.value());
    }
    ResetEvent(event);
    return ok;
}

}  // namespace

void LPCP::lpcp_display_command(const str& message) {
    const str sub = message.get_field(1, ' ');
    str status = bad_request;
    if (sub == "BITMAP") status = bitmap_command(message);
    else if (sub == "ASCII") status = ascii_command(message);
    else if (sub == "CLEAR") status = clear_command(message);
    else if (sub == "ON" || sub == "OFF") {
        theDisplay.Flush();
        status = ok;
    } else if (sub == "LED") status = led_command(message);
    else if (sub == "STORE") status = store_command(message);
    else if (sub == "CONTRAST") status = contrast_command(message);
    else if (sub == "REPEAT") status = animation_command(message, true);
    else if (sub == "SEQUENCE") status = animation_command(message, false);
    else if (sub == "LOOKUP") status = lookup_command(message);
    SendResponse(message, status);
}
