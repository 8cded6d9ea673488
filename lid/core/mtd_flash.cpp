/*
 * Erases, measures, reads and writes a flash device through the board layer's calls. A
 * flash_device holds one descriptor from its constructor to its destructor; a failed open leaves
 * it negative, which geometry, read and write test before using it. Writing does not erase first,
 * so that step is left to the caller.
 */
#include "lid/core/mtd_flash.h"

#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "board/board.h"
#include "board/board_requests.h"

// A negative count erases from start to the device's end: start 0x20000 of size 0x100000 gives
// length 0xE0000. Otherwise count is in erase blocks, and a failed block makes the result false
// without stopping the rest.
bool inca_erase_flash(int fd, int start, int count, bool) {
    mtd_info_user info{};
    if (fd < 0 || board_ioctl(fd, flash_request_get_info, &info) != 0) return false;
    if (count < 0) {
        if (start < 0 || static_cast<uint32_t>(start) >= info.size) return false;
        erase_info_user erase{static_cast<uint32_t>(start), info.size - static_cast<uint32_t>(start)};
        return board_ioctl(fd, flash_request_erase, &erase) == 0;
    }
    bool ok = true;
    uint32_t at = static_cast<uint32_t>(start);
    for (int i = 0; i < count; i++) {
        erase_info_user erase{at, info.erasesize};
        if (board_ioctl(fd, flash_request_erase, &erase) != 0) ok = false;
        at += info.erasesize;
    }
    return ok;
}

flash_device::flash_device(const char* device, int flags) : fd(board_open(device, flags)) {}

flash_device::~flash_device() {
    if (fd >= 0) board_close(fd);
}

bool flash_device::geometry(mtd_geometry& out) const {
    mtd_info_user info{};
    if (fd < 0 || board_ioctl(fd, flash_request_get_info, &info) != 0) return false;
    out.size = static_cast<int>(info.size);
    out.erase_size = static_cast<int>(info.erasesize);
    return out.size > 0 && out.erase_size > 0;
}

// A short read still leaves the bytes obtained in out, but returns false.
bool flash_device::read(int offset, int n, str& out) const {
    out = str();
    if (fd < 0 || offset < 0 || n < 0) return false;
    std::vector<char> bytes(static_cast<size_t>(n));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    if (done > 0) out = str(bytes.data(), static_cast<int>(done));
    return done == bytes.size();
}

// Moves the descriptor's position. A partial write counts as failure, though some bytes may
// already be stored.
bool flash_device::write(int offset, const str& bytes) const {
    if (fd < 0 || offset < 0) return false;
    if (bytes.is_empty()) return true;
    if (lseek(fd, offset, SEEK_SET) != offset) return false;
    return board_write(fd, bytes.data(), static_cast<size_t>(bytes.length())) == bytes.length();
}

bool is_erased(const str& bytes) {
    for (int i = 0; i < bytes.length(); i++)
        if (static_cast<unsigned char>(bytes[i]) != 0xFF) return false;
    return true;
}
