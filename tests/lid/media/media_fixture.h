// A fresh simulated board with the devices that the media layer uses open,
// as the daemon's start-up opens them.
#ifndef TESTS_LID_MEDIA_MEDIA_FIXTURE_H
#define TESTS_LID_MEDIA_MEDIA_FIXTURE_H

#include <fcntl.h>

#include "board/board_fixture.h"
#include "lid/media/device_handles.h"
#include "lid/media/display_link.h"

class media_fixture : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        kbd_fd = board_open("/dev/keypad", O_RDONLY);
        fd_inca_cmd = board_open("/dev/oakcmd", O_RDWR);
        ASSERT_GE(kbd_fd, 0);
        ASSERT_GE(fd_inca_cmd, 0);
    }
    void TearDown() override {
        kbd_fd = -1;
        fd_inca_cmd = -1;
        TLD::fd = -1;
        board_fixture::TearDown();  // closes every device
    }
};

#endif
