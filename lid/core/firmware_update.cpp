/*
 * Fetches a flash image, takes it apart and writes it to the board's partitions, talking to the
 * user through the display and keys as it goes. CheckForUpdate chooses the job from the settings
 * and hands it to update_and_restart, which does not return. In between, FlashImages gets the
 * bytes through GetConfigFile, check_image turns them into a list of checked parts, and write_part
 * takes that list one partition at a time. The step that finds a fault in the image or the flash
 * shows it itself, so its callers just pass false upward. The flag not_found_shown links
 * GetConfigFile to FlashImages.
 */
#include "lid/core/firmware_update.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "board/board.h"
#include "lid/core/flash_settings.h"
#include "lid/core/http_fetch.h"
#include "lid/core/mtd_flash.h"
#include "lid/core/start_up_dialog.h"
#include "lid/core/tftp_client.h"
#include "lid/media/matrix_display.h"

namespace {

constexpr int restart_command = 0x1234567;
constexpr int prompt_seconds = 300;
constexpr int header_size = 16;
// Counts the 16 header bytes too, so an image that passes this bound can have its header words
// read without a further length check.
constexpr int smallest_part = 1025;
constexpr int write_chunk = 8192;

// The part types, the partition each is written to, and what the display
// says meanwhile.
struct part_kind {
    unsigned long type;
    const char* device;
    const char* erase_text;
    const char* write_text;
    bool bootloader;  // allowed in boot loader images (and only there)
};

const part_kind part_kinds[] = {
    {255, "/dev/mtd2", "Erasing linux ...", "Writing linux:", false},
    {254, "/dev/mtd3", "Erasing ramdisk ...", "Writing ramdisk:", false},
    {253, "/dev/mtd5", "Erasing applications...", "Writing applications:", false},
    {252, "/dev/mtd0", "Erasing bootloader...", "Writing bootloader:", true},
};

// A part that passed every check, waiting to be written.
struct checked_part {
    // Points into the constant table part_kinds, so it stays valid however the vector of parts
    // moves its elements.
    const part_kind* kind;
    str data;
};

// Set while the "Not found:" text of a 404 answer has been shown.
bool not_found_shown = false;

void show(const str& line0, const str& line1 = str()) {
    theDisplay.Clear();
    theDisplay.Print(0, 0, line0);
    if (!line1.is_empty()) theDisplay.Print(0, 1, line1);
    theDisplay.Flush();
}

void show_at(int column, int line, const str& text) {
    theDisplay.Print(column, line, text);
    theDisplay.Flush();
}

// nanosleep puts the time still to go into left when a signal interrupts it, so the loop resumes
// with the remainder instead of starting over or ending early.
void sleep_seconds(int seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// Needs at + 3 to lie within bytes. The bytes 00 00 01 02 give 258; the cast to unsigned char
// keeps a byte such as 0x80 from being sign-extended over the higher bytes already gathered.
unsigned long word_at(const str& bytes, int at) {
    unsigned long n = 0;
    for (int i = 0; i < 4; i++) n = (n << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return n;
}

const part_kind* kind_of(unsigned long type, bool bootloader) {
    for (const part_kind& kind : part_kinds)
        if (kind.type == type && kind.bootloader == bootloader) return &kind;
    return nullptr;
}

// The size of a partition; -1 when the device does not report it.
int partition_size(const char* device) {
    const flash_device flash(device, O_RDONLY);
    mtd_geometry geometry;
    return flash.geometry(geometry) ? geometry.size : -1;
}

// The most bytes an image of the kind can need: one part per partition
// that it may write, each at most the partition's size; 0 when none of them
// reports its size.
int image_limit(bool bootloader) {
    // Summed in 64 bits and cut to the largest int at the end, since the sizes together could pass
    // what an int holds. A partition of unknown size adds nothing.
    long long limit = 0;
    for (const part_kind& kind : part_kinds) {
        const int size = kind.bootloader == bootloader ? partition_size(kind.device) : -1;
        if (size > 0) limit += header_size + size;
    }
    return limit > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(limit);
}

// Blocks until a key or the time limit, so the error stays readable before the caller goes on
// towards the restart.
void refuse(const char* line0, const char* line1) {
    show(line0, line1);
    WaitForKey();
    show("Canceled ...");
}

void flash_failed(const part_kind& kind, const char* what) {
    board_log_call(str("update: ") + what + " of " + kind.device + " failed");
    refuse("Flash error - aborted.", "     Press any key");
}

// Takes the image apart and checks every part; false (with the text of the
// fault shown) when any part is bad.
bool check_image(str image, bool bootloader, std::vector<checked_part>& parts) {
    // Each round removes one header and its data from the front. Leftover bytes after the last
    // part are not ignored: 500 of them fail GetImagePart, and the whole image is refused.
    while (!image.is_empty()) {
        str rest;
        unsigned long sum = 0, length = 0, type = 0;
        if (!GetImagePart(image, rest, sum, length, type)) {
            refuse("wrong image - aborted", "    Press any key");
            return false;
        }
        const part_kind* kind = kind_of(type, bootloader);
        if (!kind) {
            board_log_call(str("update: a part of type ") + str(static_cast<unsigned>(type), 0) + " is refused");
            refuse("wrong image - aborted.", "    press any key");
            return false;
        }
        const int size = partition_size(kind->device);
        if (size < 0) {
            flash_failed(*kind, "reading the size");
            return false;
        }
        // Compared as unsigned long before any cast, so a huge length from the header cannot turn
        // negative. Once this passes, length fits an int and the two substr calls below stay
        // within rest.
        if (length > static_cast<unsigned long>(rest.length()) || length > static_cast<unsigned long>(size)) {
            board_log_call(str("update: a part of ") + str(static_cast<unsigned>(length), 0) +
                           " bytes does not fit the image or " + kind->device);
            refuse("wrong image - aborted", "    Press any key");
            return false;
        }
        // CheckCRC has already shown its error and waited for a key, so no second refuse is needed
        // here.
        if (!CheckCRC(rest, length, sum)) return false;
        parts.push_back({kind, rest.substr(0, static_cast<int>(length))});
        image = rest.substr(static_cast<int>(length), -1);
    }
    return true;
}

// Erases the part's partition and writes the data from its start, with the
// progress on the display; false (with the error shown) when the flash fails.
bool write_part(const checked_part& part) {
    const part_kind& kind = *part.kind;
    show(kind.erase_text, "DON'T TURN OFF THE POWER");
    const flash_device flash(kind.device, O_RDWR);
    if (!flash.is_open() || !flash.erase(0, -1)) {
        flash_failed(kind, "the erase");
        return false;
    }
    show(kind.write_text, "Update: 0%");
    const int length = part.data.length();
    int shown = 0;
    for (int written = 0; written < length; written += write_chunk) {
        const str chunk = part.data.substr(written, write_chunk);
        if (!flash.write(written, chunk)) {
            flash_failed(kind, "a write");
            return false;
        }
        // Counts the bytes before the chunk just written: with 81920 bytes the display steps 0,
        // 10, 20 up to 90. The long long factor avoids overflow, which an int would reach above
        // 21474836 bytes.
        const int percent = static_cast<int>(100LL * written / length);
        if (percent != shown) {
            shown = percent;
            // Column 8 is where the number starts after "Update: ", so only the figure is
            // overwritten.
            show_at(8, 1, str(percent, 0) + "%");
        }
    }
    str back;
    // Compares with compare_sensitiv because == on str ignores case and would accept some
    // differing bytes.
    if (!flash.read(0, length, back) || !back.compare_sensitiv(part.data)) {
        flash_failed(kind, "reading back what was written");
        return false;
    }
    return true;
}

// One update attempt: the image, then the flash record that forgets the
// server, then the restart.
[[noreturn]] void update_and_restart(const str& address, const str& server, int reserve, bool bootloader,
                                     const char* server_setting) {
    if (FlashImages(address, server, reserve, bootloader)) {
        show("Update Successful", "Restarting...");
        sleep_seconds(1);
    }
    // Reached after a failed attempt as well, so a bad image or an absent server is not tried
    // again at every start. It must come before the reboot, which ends this run.
    AppendFlash(server_setting, str(), "R");
    board_reboot(restart_command);
}

}  // namespace

bool GetImagePart(const str& image, str& rest, unsigned long& sum, unsigned long& length, unsigned long& type) {
    if (image.length() < smallest_part) return false;
    sum = word_at(image, 0);
    length = word_at(image, 4);
    type = word_at(image, 8);
    rest = image.substr(header_size, -1);
    return true;
}

bool CheckCRC(const str& data, unsigned long length, unsigned long sum) {
    const unsigned long available = static_cast<unsigned long>(data.length());
    const unsigned long words = (length < available ? length : available) / 4;
    // The total wraps at 32 bits, as the header's sum does: the words FFFFFFFF and 00000002 add up
    // to 1.
    uint32_t total = 0;
    for (unsigned long i = 0; i < words; i++) total += static_cast<uint32_t>(word_at(data, static_cast<int>(i * 4)));
    if (total == static_cast<uint32_t>(sum)) return true;
    board_log_call("update: the sum of a part does not match");
    refuse("  CRC error - aborted.", "     Press any key");
    return false;
}

void WaitForKey() {
    // Drops keys pressed earlier, which would otherwise dismiss a message before it could be read.
    dialog_drop_keys();
    char key = 0;
    dialog_wait_key_press(prompt_seconds, key);
}

str GetConfigFile(const str& address, const str& server, bool show_not_found, int reserve, int limit) {
    // Cleared on each call so that FlashImages judges this download and not an earlier one.
    not_found_shown = false;
    if (!(address.substr(0, 4) == "http")) return GetTFTPFile(address, server, reserve, limit);

    const str response = GetHTMLFile(address, server, reserve, limit);
    const str status = response.get_line(0, false).get_field(1, ' ');
    if (status.compare_sensitiv("200")) {
        const int body_at = HTMLDoubleReturn(response);
        if (body_at < 0) return str();
        const str body = response.substr(body_at, -1);
        int announced = 0;
        // A body that differs from the announced length, such as one cut off in transfer, is
        // dropped whole. Without a Content-Length there is nothing to compare and the body is
        // taken as it came.
        if (HTMLContentLength(response.substr(0, 10000), announced) && announced != body.length()) {
            board_log_call("update: the body's length differs from its Content-Length");
            return str();
        }
        return body;
    }
    if (status.compare_sensitiv("404") && show_not_found) {
        theDisplay.Clear();
        theDisplay.Print(0, 0, "Not found:");
        // The address is split over the display: 13 characters after the label, from column 11 up
        // to column 23, and the next 24 on the second line.
        theDisplay.Print(11, 0, address.substr(0, 13));
        theDisplay.Print(0, 1, address.substr(13, 24));
        theDisplay.Flush();
        not_found_shown = true;
        WaitForKey();
        return str();
    }
    if (!response.is_empty()) board_log_call(str("update: the server answered ") + status.substr(0, 8));
    return str();
}

bool ConfirmUpdate(bool bootloader) {
    if (ReadSetting("update_policy") == "auto_update") return true;
    theDisplay.Clear();
    theDisplay.Print(0, 0, bootloader ? "Update new bootloader?" : "Update new firmware?");
    theDisplay.Print(3, 1, "Press Ok or ESC");
    theDisplay.Flush();
    char key = 0;
    // Only 'h' accepts and 'g' declines; another key leaves the prompt up and starts a fresh wait
    // of 300 seconds.
    while (dialog_wait_key_press(prompt_seconds, key)) {
        if (key == 'h') {
            show("Loading ...");
            return true;
        }
        if (key == 'g') {
            show("Canceled ...");
            return false;
        }
    }
    return false;
}

bool FlashImages(const str& address, const str& server, int reserve, bool bootloader) {
    const int limit = image_limit(bootloader);
    if (limit <= 0) board_log_call("update: no flash partition of the image reports its size");
    const str image = GetConfigFile(address, server, true, reserve, limit);
    if (image.is_empty()) {
        // Chooses one message for an empty result. After a 404 the user has already seen and
        // dismissed the address, so nothing more is shown.
        if (download_canceled)
            show("Canceled ...");
        else if (!not_found_shown)
            show("Download failed");
        sleep_seconds(1);
        return false;
    }
    std::vector<checked_part> parts;
    // All parts are checked before the first erase, because a fault found later would leave some
    // partitions new and others old.
    if (!check_image(image, bootloader, parts)) return false;
    for (const checked_part& part : parts)
        if (!write_part(part)) return false;
    return true;
}

void CheckForUpdate() {
    show("Check update");
    // ConfirmUpdate stands last so the user is asked only when both settings are present. After an
    // accepted boot loader update the board restarts, and the firmware gets its turn at the next
    // start; after a refusal it is offered right away.
    if (!ReadSetting("update_host_b").is_empty() && !ReadSetting("bootloader").is_empty() && ConfirmUpdate(true))
        update_and_restart(ReadSetting("bootloader"), ReadSetting("update_host_b"), 294912, true, "update_host_b");
    if (!ReadSetting("update_host_f").is_empty() && !ReadSetting("firmware").is_empty() && ConfirmUpdate(false))
        update_and_restart(ReadSetting("firmware"), ReadSetting("update_host_f"), 3932160, false, "update_host_f");
    theDisplay.Clear();
    theDisplay.Flush();
}
