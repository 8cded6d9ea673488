// Whole-file reading and writing, directory listing and removal, on files in
// a fresh temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "foundation/debug_log.h"
#include "foundation/file_access.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make_str(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/file-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        saved_level = log_level();
        set_log_level(8);
        log_buffer_clear();
    }
    void TearDown() override {
        set_log_level(saved_level);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    str spath(const std::string& name) const { return make_str(path(name)); }

    static std::string plain_read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // True when the log holds a line of that level whose message is `message`.
    static bool logged(int level, const std::string& message) {
        const std::string tag = "[" + std::to_string(level) + "]";
        for (int n = 0;; n++) {
            const std::string line = text(log_buffer_line(n));
            if (line.empty()) return false;
            if (line.compare(0, tag.size(), tag) == 0 && line.size() >= message.size() + 2 &&
                line.compare(line.size() - message.size() - 2, std::string::npos, ": " + message) == 0)
                return true;
        }
    }
    static bool log_is_empty() { return log_buffer_line(0).is_empty(); }

    std::string dir;
    int saved_level = 0;
};

}  // namespace

TEST(FileAccessPathTest, BackslashToSlash) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\b\\c", "a/b/c"},
        {"/mnt/html/index.htm", "/mnt/html/index.htm"},
        {"\\\\", "//"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(backslash_to_slash(str(c.in))), c.out) << c.in;
    // The argument itself is left alone.
    const str original("x\\y");
    backslash_to_slash(original);
    EXPECT_EQ(text(original), "x\\y");
}

TEST_F(FileAccessTest, WriteCreatesDirectoriesAndReplacesContent) {
    ASSERT_TRUE(write_file(str("x"), spath("dir1/dir2/f.txt")));
    EXPECT_TRUE(std::filesystem::is_directory(path("dir1/dir2")));
    EXPECT_EQ(text(read_file(spath("dir1/dir2/f.txt"))), "x");

    // A second write replaces the whole content, also when it is shorter.
    ASSERT_TRUE(write_file(str("longer content"), spath("dir1/dir2/f.txt")));
    ASSERT_TRUE(write_file(str("yz"), spath("dir1/dir2/f.txt")));
    EXPECT_EQ(plain_read(path("dir1/dir2/f.txt")), "yz");

    // Backslashes and runs of slashes in the path.
    ASSERT_TRUE(write_file(str("b"), make_str(dir + "\\d3\\\\d4//g.txt")));
    EXPECT_EQ(plain_read(path("d3/d4/g.txt")), "b");
    EXPECT_EQ(text(read_file(make_str(dir + "\\d3\\d4\\g.txt"))), "b");

    // Relative paths create their directories from the working directory.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    EXPECT_TRUE(write_file(str("r"), str("rel1/rel2/h.txt")));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(plain_read(path("rel1/rel2/h.txt")), "r");
    EXPECT_TRUE(log_is_empty());
}

TEST_F(FileAccessTest, BinaryContentRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 10000; i++) bytes += static_cast<char>((i * 7) & 0xff);
    ASSERT_TRUE(write_file(make_str(bytes), spath("blob.bin")));
    EXPECT_EQ(std::filesystem::file_size(path("blob.bin")), bytes.size());
    EXPECT_EQ(text(read_file(spath("blob.bin"))), bytes);
}

// An empty file, a missing one and a failed read all give the empty string;
// only the failed read is logged.
TEST_F(FileAccessTest, EmptyMissingAndUnreadable) {
    ASSERT_TRUE(write_file(str(), spath("empty.txt")));
    EXPECT_EQ(std::filesystem::file_size(path("empty.txt")), 0u);
    EXPECT_TRUE(read_file(spath("empty.txt")).is_empty());

    EXPECT_TRUE(read_file(spath("missing.txt")).is_empty());
    EXPECT_TRUE(read_file(str()).is_empty());
    EXPECT_TRUE(log_is_empty());

    // A directory opens but cannot be read.
    EXPECT_TRUE(read_file(make_str(dir)).is_empty());
    EXPECT_TRUE(logged(0, "Could not read " + dir + "\n"));
}

// A path with a NUL byte would name a shorter path at the system call.
TEST_F(FileAccessTest, PathWithNulByteIsRefused) {
    ASSERT_TRUE(write_file(str("secret"), spath("a")));
    const str with_nul = make_str(path("a") + std::string(1, '\0') + ".txt");
    EXPECT_TRUE(read_file(with_nul).is_empty());
    EXPECT_FALSE(write_file(str("over"), with_nul));
    EXPECT_EQ(plain_read(path("a")), "secret");
    EXPECT_TRUE(logged(0, "Could not open " + path("a") + " for writing\n"));
    remove_file(with_nul);
    EXPECT_TRUE(std::filesystem::exists(path("a")));
}

// Files that report no size are read in pieces until their end.
TEST_F(FileAccessTest, ReadsSizelessProcFiles) {
    struct stat status {};
    ASSERT_EQ(stat("/proc/self/maps", &status), 0);
    ASSERT_EQ(status.st_size, 0);
    const std::string maps = text(read_file(str("/proc/self/maps")));
    EXPECT_GT(maps.size(), 2048u);
    EXPECT_EQ(maps.back(), '\n');
    const std::string plain = plain_read("/proc/self/maps");
    EXPECT_EQ(maps.substr(0, maps.find('\n')), plain.substr(0, plain.find('\n')));

    EXPECT_EQ(text(read_file(str("/proc/self/cmdline"))), plain_read("/proc/self/cmdline"));
}

// A FIFO without writer reads as empty instead of blocking the caller.
TEST_F(FileAccessTest, FifoDoesNotBlock) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(read_file(spath("fifo")).is_empty());
}

TEST_F(FileAccessTest, FileAboveReadLimitIsRefused) {
    const int fd = open(path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(file_read_limit) + 1), 0);  // sparse: costs no disk
    close(fd);
    EXPECT_TRUE(read_file(spath("huge")).is_empty());
    EXPECT_TRUE(logged(0, "Could not read " + path("huge") + "\n"));
}

TEST_F(FileAccessTest, WriteFailuresAreReported) {
    ASSERT_TRUE(write_file(str("x"), spath("plain")));
    // A parent that is a file, and a path that names a directory.
    EXPECT_FALSE(write_file(str("y"), spath("plain/child.txt")));
    EXPECT_TRUE(logged(0, "Could not open " + path("plain/child.txt") + " for writing\n"));
    EXPECT_FALSE(write_file(str("y"), make_str(dir + "\\sub\\")));
    EXPECT_TRUE(logged(0, "Could not open " + path("sub/") + " for writing\n"));
    EXPECT_EQ(plain_read(path("plain")), "x");

    // A full device.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(write_file(str("data"), str("/dev/full")));
        EXPECT_TRUE(logged(0, "Could not write /dev/full\n"));
    }
}

TEST_F(FileAccessTest, ListDirectory) {
    ASSERT_TRUE(write_file(str("1"), spath("list/a.txt")));
    ASSERT_TRUE(write_file(str("2"), spath("list/sub/b.txt")));

    const std::string listing = text(list_directory(spath("list")));
    EXPECT_EQ(text(list_directory(spath("list/"))), listing);
    EXPECT_EQ(text(list_directory(make_str(dir + "\\list"))), listing);

    std::istringstream in(listing);
    std::multiset<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        names.insert(line.substr(0, line.size() - 1));
    }
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "a.txt", "sub"}));
    EXPECT_EQ(listing.size(), std::string(".\r\n..\r\na.txt\r\nsub\r\n").size());

    EXPECT_TRUE(list_directory(spath("nothing-here")).is_empty());
    EXPECT_TRUE(list_directory(spath("list/a.txt")).is_empty());
    // The root keeps its slash.
    EXPECT_NE(text(list_directory(str("/"))).find("tmp\r\n"), std::string::npos);
    EXPECT_TRUE(log_is_empty());
}

TEST_F(FileAccessTest, RemoveFile) {
    ASSERT_TRUE(write_file(str("x"), spath("gone.txt")));
    remove_file(spath("gone.txt"));
    EXPECT_FALSE(std::filesystem::exists(path("gone.txt")));
    EXPECT_TRUE(log_is_empty());

    remove_file(spath("gone.txt"));
    EXPECT_TRUE(logged(1, "Cannot remove file " + path("gone.txt") + "\n"));

    // The path is used as given: a backslash is part of the file name.
    std::ofstream(path("a\\b")) << "z";
    ASSERT_TRUE(write_file(str("keep"), spath("a/b")));
    remove_file(spath("a\\b"));
    EXPECT_FALSE(std::filesystem::exists(path("a\\b")));
    EXPECT_EQ(plain_read(path("a/b")), "keep");

    // Removal is for files; a directory stays.
    log_buffer_clear();
    remove_file(spath("a"));
    EXPECT_TRUE(std::filesystem::is_directory(path("a")));
    EXPECT_TRUE(logged(1, "Cannot remove file " + path("a") + "\n"));
}
