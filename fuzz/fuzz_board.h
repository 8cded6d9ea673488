// The simulated board of the targets that run the daemon's code: a folder of
// its own under /tmp, removed when the run ends, so that replaying the seeds
// in every test run leaves nothing behind.
#ifndef FUZZ_FUZZ_BOARD_H
#define FUZZ_FUZZ_BOARD_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "board/board.h"

inline bool open_temporary_board(const char* name) {
    static std::string folder;
    folder = std::string("/tmp/") + name + "-XXXXXX";
    if (!mkdtemp(folder.data())) return false;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return board_init(str(folder.c_str()));
}

#endif
