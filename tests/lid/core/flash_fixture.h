// A fresh simulated board for each test of the daemon's flash code, with the
// daemon's settings list emptied, and helpers to write and read its
// partitions and to restart the settings as the daemon does at start-up.
#ifndef TESTS_LID_CORE_FLASH_FIXTURE_H
#define TESTS_LID_CORE_FLASH_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "lid/core/flash_settings.h"
#include "support/flash_images.h"

namespace flash_test {

inline std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }
inline str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

class FlashFixture : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        settings.clear();
    }
    void TearDown() override {
        settings.clear();
        board_fixture::TearDown();
    }

    // The settings as the daemon holds them after a start: loaded from flash.
    void restart() {
        settings.clear();
        LoadFlashSettings();
    }

    // Every setting as name -> value.
    static std::map<std::string, std::string> values() {
        std::map<std::string, std::string> out;
        for (const setting_packet& s : settings) out[text(s.name)] = text(s.value);
        return out;
    }

    // "name:permission " for each setting, in list order.
    static std::string names() {
        std::string out;
        for (const setting_packet& s : settings) out += text(s.name) + ":" + text(s.permission) + " ";
        return out;
    }

    std::string partition(int n) const { return read_file("mtd" + std::to_string(n)); }
    void write_partition(int n, const std::string& bytes) {
        ASSERT_TRUE(test_support::write_binary(path("mtd" + std::to_string(n)), bytes));
    }

    // The record texts of the settings log, and whether everything after
    // them is erased.
    std::vector<std::string> log_texts(bool* clean_end = nullptr) const {
        const std::string image = partition(4);
        size_t end = 0;
        std::vector<std::string> texts = test_support::settings_log_texts(image, &end);
        if (clean_end) *clean_end = image.find_first_not_of('\xFF', end) == std::string::npos;
        return texts;
    }

    // Lines of calls.log that contain the text.
    size_t calls_with(const std::string& part) const {
        size_t n = 0;
        for (const std::string& line : log_lines("calls.log"))
            if (line.find(part) != std::string::npos) n++;
        return n;
    }
};

}  // namespace flash_test

#endif
