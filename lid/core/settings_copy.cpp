#include "lid/core/settings_copy.h"

#include <fcntl.h>

#include "board/board.h"
#include "lid/core/boot_environment.h"
#include "lid/core/mtd_flash.h"
#include "lid/core/settings_log.h"

namespace {

const char* const spare_device = "/dev/mtd3";

// The copy: a 16-byte mark, the image's length (32 bits, big-endian), the
// CRC-32 of the length bytes and the image, a word that stays 0xFFFFFFFF
// until the log has been rewritten (then it is cleared), the image.
const str copy_mark("lid settings cp1");
constexpr int done_offset = 24;
constexpr int header_size = 28;

// Where the spare area lies: whole erase blocks at the end of the partition
// that hold a header and a full log.
struct spare_area {
    int start = 0;
    int size = 0;
    int erase_size = 0;
};

bool locate(const flash_device& device, spare_area& area) {
    mtd_geometry g;
    if (!device.geometry(g)) return false;
    const int needed = header_size + settings_log_size;
    area.erase_size = g.erase_size;
    area.size = (needed + g.erase_size - 1) / g.erase_size * g.erase_size;
    area.start = g.size - area.size;
    return area.start >= 0;
}

str big_endian(uint32_t n) {
    return str(static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n));
}

uint32_t read_big_endian(const str& bytes, int at) {
    uint32_t n = 0;
    for (int i = 0; i < 4; i++) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

uint32_t copy_crc(const str& length_bytes, const str& image) {
    const unsigned long crc = inca_crc32(0, length_bytes.data(), 4);
    return static_cast<uint32_t>(
        inca_crc32(crc, image.is_empty() ? "" : image.data(), static_cast<unsigned int>(image.length())));
}

bool marked(const str& area) { return area.length() >= header_size && area.substr(0, 16).compare_sensitiv(copy_mark); }

// The image of a complete copy in the bytes of the spare area, whose log
// was not known to be rewritten.
bool parse_copy(const str& area, str& image) {
    if (!marked(area) || !is_erased(area.substr(done_offset, 4))) return false;
    const uint32_t length = read_big_endian(area, 16);
    if (length > static_cast<uint32_t>(settings_log_size) || header_size + static_cast<int>(length) > area.length())
        return false;
    const str candidate = area.substr(header_size, static_cast<int>(length));
    if (copy_crc(area.substr(16, 4), candidate) != read_big_endian(area, 20)) return false;
    image = candidate;
    return true;
}

}  // namespace

bool read_settings_copy(str& image) {
    image = str();
    const flash_device device(spare_device, O_RDONLY);
    spare_area area;
    if (!device.is_open() || !locate(device, area)) return false;
    str bytes;
    device.read(area.start, area.size, bytes);
    return parse_copy(bytes, image);
}

settings_copy_write write_settings_copy(const str& image) {
    const flash_device device(spare_device, O_RDWR);
    spare_area area;
    str bytes;
    if (!device.is_open() || !locate(device, area) || image.length() > settings_log_size ||
        !device.read(area.start, area.size, bytes))
        return settings_copy_write::none;
    if (!marked(bytes) && !is_erased(bytes)) {
        board_log_call(str("settings: the spare area of ") + spare_device + " holds other data; no copy is kept");
        return settings_copy_write::none;
    }
    // Erase what is not erased yet, the block with the mark first.
    bool ok = true;
    for (int at = 0; at < area.size && ok; at += area.erase_size) {
        if (!is_erased(bytes.substr(at, area.erase_size))) ok = device.erase(area.start + at, 1);
    }
    const str length = big_endian(static_cast<uint32_t>(image.length()));
    str copy = copy_mark + length + big_endian(copy_crc(length, image)) + str(static_cast<char>(0xFF), 4) + image;
    str back;
    if (ok && device.write(area.start, copy) && device.read(area.start, copy.length(), back) &&
        back.compare_sensitiv(copy))
        return settings_copy_write::written;

    // Whatever is there must not pass for a copy: clearing the mark's bits
    // needs no erase.
    board_log_call(str("settings: the copy of the log in ") + spare_device + " could not be written");
    const str zeros(static_cast<char>(0), header_size);
    device.write(area.start, zeros);
    str now;
    device.read(area.start, area.size, now);
    str ignored;
    return parse_copy(now, ignored) ? settings_copy_write::stale : settings_copy_write::none;
}

void retire_settings_copy() {
    const flash_device device(spare_device, O_RDWR);
    spare_area area;
    str bytes;
    if (!device.is_open() || !locate(device, area) || !device.read(area.start, header_size, bytes) || !marked(bytes))
        return;
    device.write(area.start + done_offset, str(static_cast<char>(0), 4));
}
