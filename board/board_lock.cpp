// The hold of one process on the board's state directory: a lock (flock) on
// the file "lock" in it, with the holder's process id as its text. The
// kernel drops the lock when the holder ends, whatever way it ends, so a
// crash leaves nothing to clean up; a later daemon takes the lock and writes
// its own id over the old one. Two daemons on one directory would share its
// flash partitions and control socket, and each would erase and rewrite the
// other's partitions.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "board/board_internal.h"
#include "foundation/debug_log.h"

namespace board_detail {

namespace {

int lock_fd = -1;
// Whether another process's lock stopped the last hold_directory, and whose:
// -1 when none did (the hold was taken, went on without a lock, failed for
// another reason, or none was tried yet); else the id that process wrote
// into the lock file, 0 when none could be read within the reads below.
long holder_pid = -1;

// A holder that has just taken the lock writes its id a moment later: the
// text is read again for up to a second until it holds one.
constexpr int id_reads = 20;
constexpr long id_read_pause_ns = 50L * 1000 * 1000;

long read_holder(int fd) {
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && (*end == '\n' || *end == 0) ? pid : 0;
}

bool write_own_id(int fd) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n;
}

}  // namespace

bool hold_directory(const str& dir) {
    release_directory();
    holder_pid = -1;
    str path = dir + "/lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        debug_log(1, "board: cannot open %s", path.c_str());
        return false;
    }
    for (int earlier_reads = 0;; earlier_reads++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        // A file system without locks cannot keep a second daemon out; the
        // board runs on without the hold rather than not at all.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            debug_log(1, "board: cannot lock %s; the directory is not held", path.c_str());
            close(fd);
            return true;
        }
        const long pid = read_holder(fd);
        if (pid > 0 || earlier_reads + 1 >= id_reads) {
            holder_pid = pid;
            close(fd);
            return false;
        }
        timespec pause {0, id_read_pause_ns};
        nanosleep(&pause, nullptr);
    }
    // The id is for the next daemon's message only: the lock holds also
    // when it cannot be written.
    if (!write_own_id(fd)) debug_log(1, "board: cannot write the process id into %s", path.c_str());
    lock_fd = fd;
    return true;
}

void release_directory() {
    if (lock_fd < 0) return;
    close(lock_fd);
    lock_fd = -1;
}

}  // namespace board_detail

bool board_held_elsewhere(long& pid) {
    if (board_detail::holder_pid < 0) return false;
    pid = board_detail::holder_pid;
    return true;
}
