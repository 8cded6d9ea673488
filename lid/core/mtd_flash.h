// The board's flash partitions (/dev/mtd0 .. /dev/mtd5) as the daemon uses
// them: NOR flash whose erased bytes read 0xFF, erased in whole erase blocks;
// a write can only clear bits. Every write goes through board_write.
#ifndef LID_CORE_MTD_FLASH_H
#define LID_CORE_MTD_FLASH_H

#include "foundation/str.h"

struct mtd_geometry {
    int size = 0;        // bytes of the partition
    int erase_size = 0;  // bytes of one erase block
};

// Erases on the open flash device fd either `count` erase blocks from byte
// offset `start`, or, with a negative count, everything from `start` to the
// end of the partition in one request. Nothing is erased when the device
// does not report its geometry (fd -1 after a failed open, for example).
// The last argument has no effect. True when every erase request succeeded.
bool inca_erase_flash(int fd, int start, int count, bool unused = false);

// One open flash partition, closed when the object goes.
class flash_device {
public:
    // flags: O_RDONLY or O_RDWR.
    flash_device(const char* device, int flags);
    ~flash_device();
    flash_device(const flash_device&) = delete;
    flash_device& operator=(const flash_device&) = delete;

    bool is_open() const { return fd >= 0; }
    int descriptor() const { return fd; }

    // False when the device reports no geometry.
    bool geometry(mtd_geometry& out) const;
    // n bytes from offset into out; false on an error or a short read (out
    // then holds what was read).
    bool read(int offset, int n, str& out) const;
    // The bytes at offset in one write; true when all of them were written.
    bool write(int offset, const str& bytes) const;
    // `count` erase blocks from `start`, or the rest of the partition for a
    // negative count.
    bool erase(int start, int count) const { return inca_erase_flash(fd, start, count); }

private:
    int fd;
};

// True when every byte of the text is 0xFF (an empty text too).
bool is_erased(const str& bytes);

#endif
