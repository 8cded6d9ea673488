#include "lid/core/boot_environment.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "foundation/utils.h"
#include "lid/core/mtd_flash.h"

namespace {

const char* const boot_env_device = "/dev/mtd1";

// Where a variable's value lies in the block: from `start` up to `end` (the
// NUL after it, or the end of the block).
struct env_value {
    int start = 0;
    int end = 0;
};

// The first value of `name` whose occurrence begins at or after `from` and
// before `limit`, skipping what inca_get_env skips.
bool find_value(const char* block, int size, const str& name, int from, int limit, env_value& found) {
    const int n = name.length();
    const bool hardware_address = name.compare_sensitiv("ethaddr=");
    for (int i = from; i < limit && i + n <= size; i++) {
        if (memcmp(block + i, name.data(), static_cast<size_t>(n)) != 0) continue;
        env_value v;
        v.start = i + n;
        v.end = v.start;
        while (v.end < size && block[v.end] != 0) v.end++;
        const char first = v.start < v.end ? block[v.start] : 0;
        if (first == '$' || (hardware_address && first != '0')) {
            i = v.start - 1;  // the scan goes on behind the occurrence
            continue;
        }
        found = v;
        return true;
    }
    return false;
}

bool holds_nul(const str& text) {
    for (int i = 0; i < text.length(); i++)
        if (text[i] == 0) return true;
    return false;
}

uint32_t crc_table_entry(uint32_t n) {
    for (int k = 0; k < 8; k++) n = (n & 1) ? 0xEDB88320u ^ (n >> 1) : n >> 1;
    return n;
}

struct crc_table {
    uint32_t entries[256];
    crc_table() {
        for (uint32_t n = 0; n < 256; n++) entries[n] = crc_table_entry(n);
    }
};

// The block of /dev/mtd1; false when it cannot be read whole.
bool read_block(const flash_device& device, std::vector<char>& block) {
    str bytes;
    if (!device.read(0, boot_env_size, bytes)) return false;
    block.assign(bytes.data(), bytes.data() + bytes.length());
    return true;
}

}  // namespace

str inca_get_env(const char* block, int size, const str& name) {
    if (!block || size <= 0 || name.is_empty()) return str();
    env_value v;
    if (!find_value(block, size, name, 0, size, v)) return str();
    return v.end > v.start ? str(block + v.start, v.end - v.start) : str();
}

int inca_set_env(char* block, int size, const str& name, const str& value) {
    if (!block || size < 6 || name.is_empty() || holds_nul(name) || holds_nul(value)) return 0;
    // The end of the list: the NUL of the last entry, followed by the NUL of
    // the empty entry. A NUL at offset 4 is an empty first entry: no entries.
    int last_nul = -1;
    bool empty_list = block[4] == 0;
    if (!empty_list) {
        for (int i = 4; i + 1 < size; i++) {
            if (block[i] == 0 && block[i + 1] == 0) {
                last_nul = i;
                break;
            }
        }
    }
    const int list_end = empty_list ? 4 : last_nul;  // occurrences begin before it
    const int used_end = empty_list ? 5 : last_nul + 2;
    const int m = value.length();

    env_value v;
    const int limit = list_end >= 0 ? list_end : size;
    if (find_value(block, size, name, 4, limit, v)) {
        const int delta = m - (v.end - v.start);
        if (list_end < 0) {
            // No end of the list to move: only a value of the same length,
            // which keeps its NUL.
            if (delta != 0 || v.end >= size) return 0;
            memcpy(block + v.start, value.data(), static_cast<size_t>(m));
            return 1;
        }
        if (used_end + delta > size) return 0;
        memmove(block + v.start + m, block + v.end, static_cast<size_t>(used_end - v.end));
        if (m > 0) memcpy(block + v.start, value.data(), static_cast<size_t>(m));
        if (delta < 0) memset(block + used_end + delta, 0, static_cast<size_t>(-delta));
        return 1;
    }
    if (list_end < 0) return 0;
    const int at = empty_list ? 4 : last_nul + 1;
    const int n = name.length();
    if (at + n + m + 2 > size) return 0;
    memcpy(block + at, name.data(), static_cast<size_t>(n));
    if (m > 0) memcpy(block + at + n, value.data(), static_cast<size_t>(m));
    block[at + n + m] = 0;
    block[at + n + m + 1] = 0;
    return 1;
}

unsigned long inca_crc32(unsigned long crc, const char* data, unsigned int length) {
    if (!data) return 0;
    static const crc_table table;
    uint32_t c = static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    for (unsigned int i = 0; i < length; i++) c = table.entries[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

str ReadMacFromBootEnv() {
    str bytes(static_cast<char>(0), 6);
    const flash_device device(boot_env_device, O_RDONLY);
    if (device.is_open()) {
        std::vector<char> block;
        str text;
        // The CRC is not checked: a boot loader that sums a shorter block
        // would otherwise make every start look like an unprogrammed board.
        if (read_block(device, block)) text = inca_get_env(block.data(), boot_env_size, str("ethaddr="));
        if (text.is_empty()) text = str("FF:FF:FF:FF:FF:FF");
        for (int i = 0; i < 6; i++) {
            const str b = utils::hex2bin(text.get_field(i, ':'));
            bytes.set_character(i, b.is_empty() ? 0 : b[0]);
        }
    }
    return utils::bin2hex(bytes, true);
}

boot_env_write WriteBootEnv(const str& name, const str& value) {
    const flash_device device(boot_env_device, O_RDWR);
    std::vector<char> block;
    if (!device.is_open() || !read_block(device, block)) return boot_env_write::unreadable;
    // An erased partition holds no list to keep: the variable starts one.
    if (std::all_of(block.begin() + 4, block.end(), [](char c) { return c == static_cast<char>(0xFF); })) {
        block[4] = 0;
        block[5] = 0;
    }
    if (!inca_set_env(block.data(), boot_env_size, name, value)) return boot_env_write::not_set;
    const unsigned long crc = inca_crc32(0, block.data() + 4, boot_env_size - 4);
    for (int i = 0; i < 4; i++) block[static_cast<size_t>(i)] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    const str bytes(block.data(), boot_env_size);
    str back;
    if (!device.erase(0, -1) || !device.write(0, bytes) || !device.read(0, boot_env_size, back) ||
        !back.compare_sensitiv(bytes))
        return boot_env_write::not_written;
    return boot_env_write::written;
}
