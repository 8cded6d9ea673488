// Flash contents for tests, made independently of the daemon's code: the boot
// loader environment of /dev/mtd1 (a CRC-32 over bytes 4 to the end, then
// NUL-ended entries and an empty one) and the settings log of /dev/mtd4
// (records of a big-endian length word, the text, a pad byte 0xFF for an odd
// length; 0xFF after the last record). The board keeps the partition files
// "mtd1" and "mtd4" of its state directory when they have the right size, so
// a test writes them before the board (or lid) starts.
#ifndef TESTS_SUPPORT_FLASH_IMAGES_H
#define TESTS_SUPPORT_FLASH_IMAGES_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

constexpr size_t partition_bytes = 65536;

// zlib's CRC-32.
inline uint32_t crc32_of(const char* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The CRC stored big-endian in the first four bytes of a block.
inline uint32_t stored_crc(const std::string& block) {
    uint32_t crc = 0;
    for (size_t i = 0; i < 4 && i < block.size(); i++) crc = (crc << 8) | static_cast<unsigned char>(block[i]);
    return crc;
}

inline bool crc_matches(const std::string& block) {
    return block.size() == partition_bytes && stored_crc(block) == crc32_of(block.data() + 4, block.size() - 4);
}

// A boot loader environment of the given entries ("name=value"), with its CRC.
inline std::string boot_environment(const std::vector<std::string>& entries) {
    std::string block(4, '\0');
    for (const std::string& e : entries) {
        block += e;
        block += '\0';
    }
    block += '\0';
    block.resize(partition_bytes, '\xFF');
    const uint32_t crc = crc32_of(block.data() + 4, block.size() - 4);
    for (int i = 0; i < 4; i++) block[static_cast<size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
    return block;
}

// One record of the settings log.
inline std::string settings_record(const std::string& text) {
    const size_t length = text.size() + 2;
    std::string record;
    record += static_cast<char>((length >> 8) & 0xFF);
    record += static_cast<char>(length & 0xFF);
    record += text;
    if (length & 1) record += '\xFF';
    return record;
}

// A settings partition holding these records (texts "name:permission:value").
inline std::string settings_log(const std::vector<std::string>& texts) {
    std::string image;
    for (const std::string& t : texts) image += settings_record(t);
    image.resize(partition_bytes, '\xFF');
    return image;
}

// The texts of the records of a settings partition, up to the first length
// word 0xFFFF (or one that cannot be a record); `end` is where that word is.
inline std::vector<std::string> settings_log_texts(const std::string& image, size_t* end = nullptr) {
    std::vector<std::string> texts;
    size_t at = 0;
    while (at + 2 <= image.size()) {
        const size_t length = (static_cast<unsigned char>(image[at]) << 8) | static_cast<unsigned char>(image[at + 1]);
        if (length == 0xFFFF || length < 2 || at + length > image.size()) break;
        texts.push_back(image.substr(at + 2, length - 2));
        at += length + (length & 1);
    }
    if (end) *end = at;
    return texts;
}

inline bool write_binary(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::string read_binary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes a valid environment into the board directory's mtd1.
inline bool write_boot_environment(const std::string& board_dir, const std::vector<std::string>& entries) {
    return write_binary(board_dir + "/mtd1", boot_environment(entries));
}

// Writes a settings log into the board directory's mtd4.
inline bool write_settings_log(const std::string& board_dir, const std::vector<std::string>& texts) {
    return write_binary(board_dir + "/mtd4", settings_log(texts));
}

// The value of the last record of a setting in the board directory's mtd4;
// `none` when no record names it.
inline std::string stored_setting(const std::string& board_dir, const std::string& name,
                                  const std::string& none = std::string()) {
    std::string value = none;
    for (const std::string& record : settings_log_texts(read_binary(board_dir + "/mtd4"))) {
        const size_t colon = record.find(':');
        if (record.substr(0, colon) != name) continue;
        const size_t second = record.find(':', colon + 1);
        value = second == std::string::npos ? std::string() : record.substr(second + 1);
    }
    return value;
}

}  // namespace test_support

#endif
