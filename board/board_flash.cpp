// The flash partitions of the simulated board: one file each in the state
// directory, with the behaviour of NOR flash. An erase sets whole erase
// blocks to 0xFF; a write can only clear bits (new = old & data), so data
// written without an erase before shows as the AND of old and new.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/board_internal.h"
#include "board/board_requests.h"
#include "foundation/debug_log.h"

namespace board_detail {

namespace {

// Sizes in bytes, indexed by partition number. Each size is a whole multiple of the erase size,
// which the range check in flash_ioctl relies on to let a full partition be erased. A partition of
// one block, such as mtd4, can only be erased whole.
struct partition_geometry {
    int size;
    int erase_size;
};

constexpr int kib = 1024;
constexpr partition_geometry geometry[6] = {
    {256 * kib, 64 * kib},   // mtd0: boot loader
    {64 * kib, 64 * kib},    // mtd1: boot loader environment
    {1024 * kib, 64 * kib},  // mtd2: kernel
    {2048 * kib, 64 * kib},  // mtd3: ramdisk
    {64 * kib, 64 * kib},    // mtd4: settings log
    {4096 * kib, 64 * kib},  // mtd5: applications
};

// The boot loader environment of a new board: a programmed hardware address.
const char new_environment[] = "bootdelay=3\0ethaddr=02:5A:C3:00:00:01\0";

str partition_path(const str& dir, int partition) { return dir + "/mtd" + str(partition, 1); }

// Bitwise CRC-32, lowest bit first: 0u - (crc & 1u) is all ones when the low bit is set and 0
// otherwise, so the polynomial is mixed in without a branch.
uint32_t crc32(const unsigned char* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Goes on after short writes and signals. A write of 0 bytes counts as failure, or the loop might
// never end. pwrite leaves the descriptor's file position alone, so callers that need it moved
// must do so themselves.
bool write_all(int fd, const unsigned char* data, size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, data, n, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

// Writes 0xFF over [from, to) in pieces of at most 64 KiB. An empty range succeeds without a
// write.
bool fill_erased(int fd, off_t from, off_t to) {
    const std::vector<unsigned char> block(64 * kib, 0xFF);
    while (from < to) {
        const size_t n = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(block.size())));
        if (!write_all(fd, block.data(), n, from)) return false;
        from += static_cast<off_t>(n);
    }
    return true;
}

// Makes a missing partition, or brings one of another size to its size.
bool prepare_partition(const str& dir, int partition) {
    str path = partition_path(dir, partition);
    const int size = geometry[partition].size;
    struct stat info {};
    // Asked before the open below, because O_CREAT would make the file and hide that it was
    // missing.
    const bool exists = stat(path.c_str(), &info) == 0;
    // The partitions hold the passwords: the owner's alone.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        debug_log(1, "board: cannot open the flash partition %s", path.c_str());
        return false;
    }
    bool ok = true;
    // An empty file is treated like a missing one, so both get the full erased image.
    if (!exists || info.st_size == 0) {
        ok = fill_erased(fd, 0, size);
        if (ok && partition == 1) {
            std::vector<unsigned char> block(static_cast<size_t>(size), 0xFF);
            // The first 4 bytes are left for the checksum. The array's own closing zero follows
            // the one written in the text, so two zeros end the list of settings.
            memcpy(block.data() + 4, new_environment, sizeof new_environment);
            // The checksum covers all bytes after its own field, the 0xFF filling included, and is
            // stored highest byte first.
            const uint32_t crc = crc32(block.data() + 4, block.size() - 4);
            for (int i = 0; i < 4; i++) block[static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
            ok = write_all(fd, block.data(), block.size(), 0);
        }
    } else if (info.st_size < size) {
        debug_log(2, "board: flash partition %s grown to %d bytes", path.c_str(), size);
        // Only the added tail is filled; the bytes already in the file stay as they are.
        ok = fill_erased(fd, info.st_size, size);
    } else if (info.st_size > size) {
        debug_log(2, "board: flash partition %s cut to %d bytes", path.c_str(), size);
        ok = ftruncate(fd, size) == 0;
    }
    close(fd);
    if (!ok) debug_log(1, "board: cannot prepare the flash partition %s", path.c_str());
    return ok;
}

bool writable(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

bool flash_prepare(const str& dir) {
    for (int partition = 0; partition < 6; partition++) {
        if (!prepare_partition(dir, partition)) return false;
    }
    return true;
}

// Only the access mode of the flags is kept; others, such as O_CREAT or O_TRUNC, are dropped. The
// file must therefore exist already, which flash_prepare sees to.
int flash_open(int partition, int flags) {
    str path = partition_path(board().dir, partition);
    // A write has to read the old bytes, as the flash itself does: a
    // write-only partition is opened for reading too.
    const int mode = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    return open(path.c_str(), mode | O_CLOEXEC);
}

// Information and erase requests are each accepted under two codes, the board's own and the Linux
// MTD one, with the same argument layout. Anything else fails with ENOTTY.
int flash_ioctl(device& d, unsigned long request, void* arg) {
    const partition_geometry& g = geometry[d.index];
    if (request == flash_request_get_info || request == static_cast<unsigned long>(MEMGETINFO)) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        mtd_info_user info {};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = static_cast<uint32_t>(g.size);
        info.erasesize = static_cast<uint32_t>(g.erase_size);
        info.writesize = 1;
        info.oobsize = 0;
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    if (request == flash_request_erase || request == static_cast<unsigned long>(MEMERASE)) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        erase_info_user erase {};
        memcpy(&erase, arg, sizeof erase);
        // Widened to 64 bits so that start + length cannot wrap past the size check. On mtd0
        // (0x40000 bytes), start 0x30000 with length 0x10000 passes, while length 0x20000 ends at
        // 0x50000 and gives EINVAL.
        const uint64_t start = erase.start;
        const uint64_t length = erase.length;
        if (length == 0 || start % static_cast<uint64_t>(g.erase_size) != 0 ||
            length % static_cast<uint64_t>(g.erase_size) != 0 || start + length > static_cast<uint64_t>(g.size)) {
            errno = EINVAL;
            return -1;
        }
        if (!writable(d.fd)) {
            errno = EPERM;
            return -1;
        }
        char text[80];
        snprintf(text, sizeof text, "erase mtd%d 0x%llX length 0x%llX", d.index,
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
        // Logged before the erase is done, so one that then fails with EIO is in the log too.
        write_log(log_file::calls, text);
        if (!fill_erased(d.fd, static_cast<off_t>(start), static_cast<off_t>(start + length))) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Writes at the descriptor's current position by reading the old bytes, clearing bits in them and
// putting them back. The position moves on only after the whole write succeeded.
ssize_t flash_write(device& d, const void* data, size_t n) {
    const partition_geometry& g = geometry[d.index];
    if (!writable(d.fd)) {
        errno = EBADF;
        return -1;
    }
    if (n > 0 && !data) {
        errno = EFAULT;
        return -1;
    }
    const off_t position = lseek(d.fd, 0, SEEK_CUR);
    if (position < 0) return -1;
    if (n == 0) return 0;
    if (position >= g.size) {
        errno = ENOSPC;
        return -1;
    }
    // A write that runs over the end is cut to what fits, and the shorter count is returned; only
    // one that starts at or past the end fails with ENOSPC.
    const size_t count = std::min(n, static_cast<size_t>(g.size - position));
    std::vector<unsigned char> bytes(count, 0xFF);
    const ssize_t got = pread(d.fd, bytes.data(), count, position);
    if (got < 0) return -1;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t stuck_bits = 0;
    for (size_t i = 0; i < count; i++) {
        const unsigned char wanted = in[i];
        // Counts bits wanted as 1 that are already 0, which a write cannot set. Old 0x0F with data
        // 0x3C counts 2 bits (0x30) and stores 0x0C.
        stuck_bits += static_cast<size_t>(__builtin_popcount(wanted & ~bytes[i] & 0xFF));
        bytes[i] &= wanted;
    }
    if (!write_all(d.fd, bytes.data(), count, position)) {
        errno = EIO;
        return -1;
    }
    // pread and pwrite did not move the position, so it is advanced here for the next write to
    // follow on.
    lseek(d.fd, position + static_cast<off_t>(count), SEEK_SET);
    if (stuck_bits > 0) {
        char text[120];
        snprintf(text, sizeof text, "mtd%d: write of %zu bytes at 0x%llX left %zu bits cleared (not erased before)",
                 d.index, count, static_cast<unsigned long long>(position), stuck_bits);
        write_log(log_file::calls, text);
    }
    return static_cast<ssize_t>(count);
}

}  // namespace board_detail

// Gives 0 for a number outside 0 to 5, which keeps the table from being read out of bounds.
int board_flash_size(int partition) {
    if (partition < 0 || partition > 5) return 0;
    return board_detail::geometry[partition].size;
}

int board_flash_erase_size(int partition) {
    if (partition < 0 || partition > 5) return 0;
    return board_detail::geometry[partition].erase_size;
}
