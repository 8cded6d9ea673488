// A fresh simulated board with the devices that the media layer uses open,
// as the daemon's start-up opens them, and the display link's state reset.
#ifndef TESTS_LID_MEDIA_MEDIA_FIXTURE_H
#define TESTS_LID_MEDIA_MEDIA_FIXTURE_H

#include <fcntl.h>

#include <string>

#include "board/board_fixture.h"
#include "lid/media/device_handles.h"
#include "lid/media/display_link.h"
#include "lid/media/raster_image.h"

inline std::string text_of(const str& s) {
    return s.is_empty() ? std::string() : std::string(s.data(), static_cast<size_t>(s.length()));
}

// A picture of 132 x 17 dots as text, dark but for the lit dots listed.
inline std::string dark_picture_with(std::initializer_list<std::pair<int, int>> lit = {}) {
    std::string out;
    for (int y = 0; y < RasterImage::display_height; y++)
        out += std::string(RasterImage::display_width, '.') + "\n";
    for (const auto& dot : lit) out[static_cast<size_t>(dot.second * (RasterImage::display_width + 1) + dot.first)] = '#';
    return out;
}

class media_fixture : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        TLD::reset_state();
        RasterImage::ForgetTouched();
        kbd_fd = board_open("/dev/keypad", O_RDONLY);
        fd_inca_cmd = board_open("/dev/oakcmd", O_RDWR);
        ASSERT_GE(kbd_fd, 0);
        ASSERT_GE(fd_inca_cmd, 0);
    }
    void TearDown() override {
        kbd_fd = -1;
        fd_inca_cmd = -1;
        TLD::fd = -1;
        TLD::reset_state();
        RasterImage::ForgetTouched();
        board_fixture::TearDown();  // closes every device
    }

    // The board's picture as the controller shows it.
    static std::string board_picture() { return text_of(board_display_picture()); }
    // The marked blocks, as indexes band + 3 x block.
    static std::vector<int> touched_blocks() {
        std::vector<int> out;
        for (int i = 0; i < RasterImage::block_count; i++)
            if (RasterImage::touched[i]) out.push_back(i);
        return out;
    }
};

#endif
