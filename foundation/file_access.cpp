#include "foundation/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/debug_log.h"

namespace {

constexpr int chunk_size = 2048;

// A path that holds a NUL byte would name a different file at the system
// call than the one asked for; such a path is treated as one that cannot be
// opened.
bool usable_path(const str& path) {
    return !path.is_empty() && std::memchr(path.data(), 0, static_cast<size_t>(path.length())) == nullptr;
}

// Closes a descriptor when it goes out of scope.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false when the system reports an error.
    bool close() {
        if (fd_ < 0) return true;
        const int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    int fd_;
};

ssize_t read_some(int fd, char* buffer, size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, buffer, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Reads exactly size bytes; false when the file ends early or fails.
bool read_exactly(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t r = read_some(fd, buffer + done, size - done);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Reads until the end of a file that reports no size; false when it grows
// beyond the limit.
bool read_to_end(int fd, str& content) {
    std::vector<char> bytes;
    char chunk[chunk_size];
    for (;;) {
        const ssize_t r = read_some(fd, chunk, sizeof chunk);
        if (r <= 0) break;
        if (bytes.size() + static_cast<size_t>(r) > static_cast<size_t>(file_read_limit)) return false;
        bytes.insert(bytes.end(), chunk, chunk + r);
    }
    content = bytes.empty() ? str() : str(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Creates every directory on the way to the file named by path; errors are
// ignored, so directories that exist do no harm.
void make_parent_directories(const str& path) {
    str so_far = path.at(0) == '/' ? str("/") : str();
    bool first = true;
    const int len = path.length();
    int i = 0;
    for (;;) {
        while (i < len && path[i] == '/') i++;
        if (i >= len) break;
        int j = i;
        while (j < len && path[j] != '/') j++;
        if (!first) {
            str directory = so_far;
            mkdir(directory.c_str(), 0777);
            so_far += '/';
        }
        so_far += path.substr(i, j - i);
        first = false;
        i = j;
    }
}

}  // namespace

str backslash_to_slash(const str& path) {
    str out = path;
    for (int i = 0; i < out.length(); i++)
        if (out[i] == '\\') out.set_character(i, '/');
    return out;
}

str read_file(const str& path) {
    if (path.is_empty()) return str();
    str name = backslash_to_slash(path);
    if (!usable_path(name)) return str();
    // Non-blocking, so that a FIFO or device cannot stall the main loop; it
    // changes nothing for regular files.
    file_descriptor fd(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return str();

    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        debug_log(0, "Could not fstat %s\n", name.c_str());
        return str();
    }

    if (status.st_size > 0) {
        if (status.st_size > file_read_limit) {
            debug_log(0, "Could not read %s\n", name.c_str());
            return str();
        }
        const int size = static_cast<int>(status.st_size);
        std::vector<char> bytes(static_cast<size_t>(size));
        if (!read_exactly(fd.get(), bytes.data(), bytes.size())) {
            debug_log(0, "Could not read %s\n", name.c_str());
            return str();
        }
        return str(bytes.data(), size);
    }

    str content;
    if (!read_to_end(fd.get(), content)) {
        debug_log(0, "Could not read %s\n", name.c_str());
        return str();
    }
    return content;
}

bool write_file(const str& content, const str& path) {
    str name = backslash_to_slash(path);
    if (!usable_path(name)) {
        debug_log(0, "Could not open %s for writing\n", name.c_str());
        return false;
    }
    make_parent_directories(name);

    file_descriptor fd(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        debug_log(0, "Could not open %s for writing\n", name.c_str());
        return false;
    }
    const bool written = write_all(fd.get(), content.data(), static_cast<size_t>(content.length()));
    // A failed close can be the first report of a failed write.
    if (!fd.close() || !written) {
        debug_log(0, "Could not write %s\n", name.c_str());
        return false;
    }
    return true;
}

str list_directory(const str& path) {
    str name = backslash_to_slash(path);
    if (name.length() > 1 && name[name.length() - 1] == '/') name = name.substr(0, name.length() - 1);
    if (!usable_path(name)) return str();
    DIR* directory = opendir(name.c_str());
    if (!directory) return str();
    str names;
    while (const dirent* entry = readdir(directory)) {
        names += entry->d_name;
        names += str::crlf;
    }
    closedir(directory);
    return names;
}

void remove_file(const str& path) {
    str name = path;
    if (!usable_path(name) || unlink(name.c_str()) != 0) debug_log(1, "Cannot remove file %s\n", name.c_str());
}
