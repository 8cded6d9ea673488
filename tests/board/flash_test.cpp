// Flash partitions of the simulated board: geometry, erase and NOR writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include "board/board_fixture.h"
#include "board/board_requests.h"
#include "support/python.h"

namespace {

// Opens the simulated partitions as /dev/mtdN through the board calls and compares what the calls
// return with the backing files mtdN in the state directory. A check usually writes or erases
// through a descriptor, then reads the file afresh, so it sees the stored bytes and not only the
// result code. The rule behind many of the cases is that a write can only turn 1 bits into 0, and
// an erase puts a whole block back to 0xFF. Some tests shut the board down and start it again on
// the same directory to see what a start keeps, repairs or narrows.
class flash_test : public board_fixture {
protected:
    // Reads the whole backing file on each call, so the result shows the latest write. An offset
    // past the end of the file makes substr throw, and a count that runs over the end gives a
    // shorter string.
    std::string partition_bytes(int n, off_t offset, size_t count) {
        std::string all = read_file("mtd" + std::to_string(n));
        return all.substr(static_cast<size_t>(offset), count);
    }
};

TEST_F(flash_test, new_partitions_are_erased_with_their_geometry) {
    // The index is the partition number, so the order of the sizes matters.
    const int sizes[6] = {256 << 10, 64 << 10, 1 << 20, 2 << 20, 64 << 10, 4 << 20};
    for (int n = 0; n < 6; n++) {
        SCOPED_TRACE(n);
        const std::string content = read_file("mtd" + std::to_string(n));
        ASSERT_EQ(content.size(), static_cast<size_t>(sizes[n]));
        // mtd1 is left out because a new board already has its boot environment there; the next
        // test checks that content.
        if (n != 1) { EXPECT_EQ(content.find_first_not_of('\xFF'), std::string::npos); }

        const std::string device = "/dev/mtd" + std::to_string(n);
        const int fd = board_open(device.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Both the phone's request code and the host's give the geometry.
        for (unsigned long request : {flash_request_get_info, static_cast<unsigned long>(MEMGETINFO)}) {
            // Cleared for each request, so the second code cannot pass on values the first one
            // filled in.
            mtd_info_user info {};
            ASSERT_EQ(board_ioctl(fd, request, &info), 0);
            EXPECT_EQ(info.type, MTD_NORFLASH);
            EXPECT_EQ(info.size, static_cast<uint32_t>(sizes[n]));
            EXPECT_EQ(info.erasesize, static_cast<uint32_t>(board_flash_erase_size(n)));
            // Erases take whole blocks only, so the block size has to divide the partition without
            // a remainder.
            EXPECT_EQ(info.size % info.erasesize, 0u);
        }
        board_close(fd);
    }
    // The settings log is erased as one block.
    EXPECT_EQ(board_flash_erase_size(4), 64 << 10);
}

TEST_F(flash_test, new_boot_environment_holds_a_hardware_address_and_its_crc) {
    const std::string block = read_file("mtd1");
    ASSERT_EQ(block.size(), 65536u);
    // The text is 25 characters long; the explicit length of 26 keeps the closing NUL in the
    // search, so a longer value with the same beginning does not match.
    EXPECT_NE(block.find(std::string("ethaddr=02:5A:C3:00:00:01\0", 26)), std::string::npos);
    // The checksum is stored with its highest byte first. Each char goes through unsigned char, as
    // a negative one would spread its sign over the higher bytes.
    const unsigned stored = (static_cast<unsigned char>(block[0]) << 24) | (static_cast<unsigned char>(block[1]) << 16) |
                            (static_cast<unsigned char>(block[2]) << 8) | static_cast<unsigned char>(block[3]);
    // Python works out the checksum independently, over everything after the four stored bytes:
    // 65536 - 4 = 65532 bytes.
    const std::string crc = test_support::run_python(
        "import zlib\nprint('%08X' % zlib.crc32(open('" + path("mtd1") + "','rb').read()[4:]))\n");
    char expected[16];
    // The same eight-digit format as in the script, leading zeros included, with the newline that
    // print adds.
    snprintf(expected, sizeof expected, "%08X\n", stored);
    EXPECT_EQ(crc, expected);
}

TEST_F(flash_test, writes_only_clear_bits_until_an_erase) {
    const int fd = board_open("/dev/mtd4", O_RDWR);
    ASSERT_GE(fd, 0);
    struct step {
        const char* what;
        unsigned char data;     // written at offset 10, or 0 for an erase
        bool erase;
        unsigned char expect;  // the byte afterwards
    };
    // The steps share one byte and build on each other, so their order matters. A write leaves old
    // AND new: 0xFF & 0x0F = 0x0F, then 0x0F & 0xF0 = 0x00. After the erase, 0xFF & 0xA5 = 0xA5,
    // and writing 0xFF over that leaves 0xA5.
    const step steps[] = {
        {"on erased flash", 0x0F, false, 0x0F},
        {"over written bits: the missing erase shows", 0xF0, false, 0x00},
        {"erase", 0, true, 0xFF},
        {"after the erase", 0xA5, false, 0xA5},
        {"same data again", 0xA5, false, 0xA5},
        {"setting a bit needs an erase", 0xFF, false, 0xA5},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.erase) {
            // Start 0 and length 65536 cover all of mtd4, which is a single block.
            erase_info_user erase {0, 65536};
            ASSERT_EQ(board_ioctl(fd, flash_request_erase, &erase), 0);
        } else {
            // The write before left the position at 11, so each write has to seek back to 10.
            ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
            ASSERT_EQ(board_write(fd, &s.data, 1), 1);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 11);  // the position advances
        }
        EXPECT_EQ(static_cast<unsigned char>(partition_bytes(4, 10, 1)[0]), s.expect);
        EXPECT_EQ(static_cast<unsigned char>(partition_bytes(4, 9, 1)[0]), 0xFF);   // neighbours untouched
        EXPECT_EQ(static_cast<unsigned char>(partition_bytes(4, 11, 1)[0]), 0xFF);
    }
    board_close(fd);
    // Writes that could not set bits are reported, and the erase is recorded.
    bool warned = false;
    bool erased = false;
    // A find result of 0 means that the line begins with the text. Offset 10 is logged as 0xA, and
    // the erase length 65536 as 0x10000.
    for (const std::string& line : log_lines("calls.log")) {
        if (line.find("mtd4: write of 1 bytes at 0xA") == 0 && line.find("not erased") != std::string::npos) warned = true;
        if (line == "erase mtd4 0x0 length 0x10000") erased = true;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(erased);
}

TEST_F(flash_test, erase_works_on_whole_blocks_inside_the_partition) {
    const int fd = board_open("/dev/mtd5", O_RDWR);
    ASSERT_GE(fd, 0);
    // Zeros over the first 0x40000 bytes make an erased block stand out; the rest of the partition
    // stays at 0xFF.
    const std::string zeros(256 << 10, '\0');
    ASSERT_EQ(board_write(fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));

    struct erase_case {
        uint32_t start, length;
        int result;
    };
    // The two accepted erases together clear 0x10000 up to 0x40000. The last case starts inside
    // the 0x400000 bytes but would end at 0x410000.
    const erase_case cases[] = {
        {0x10000, 0x10000, 0},        // one block
        {0x20000, 0x20000, 0},        // two blocks
        {0x100, 0x10000, -1},         // start not on a block
        {0x10000, 0x100, -1},         // length not whole blocks
        {0, 0, -1},                   // nothing
        {0x3F0000, 0x20000, -1},      // past the end
    };
    for (const erase_case& c : cases) {
        erase_info_user erase {c.start, c.length};
        EXPECT_EQ(board_ioctl(fd, MEMERASE, &erase), c.result) << c.start << "+" << c.length;
    }
    const std::string content = read_file("mtd5");
    // The first block still holds its zeros, so the refused erase that started at 0x100 changed
    // nothing there.
    EXPECT_EQ(content.substr(0, 0x10000), std::string(0x10000, '\0'));
    EXPECT_EQ(content.substr(0x10000, 0x30000), std::string(0x30000, '\xFF'));
    EXPECT_EQ(content[0x40000], '\xFF');  // never written
    board_close(fd);

    // A partition opened read-only can be neither erased nor written.
    const int reader = board_open("/dev/mtd5", O_RDONLY);
    erase_info_user erase {0, 0x10000};
    EXPECT_EQ(board_ioctl(reader, flash_request_erase, &erase), -1);
    // errno is read straight after the failed call, before another call can overwrite it.
    EXPECT_EQ(errno, EPERM);
    const char byte = 0;
    EXPECT_EQ(board_write(reader, &byte, 1), -1);
    board_close(reader);
}

TEST_F(flash_test, writes_stop_at_the_end_of_the_partition) {
    const int fd = board_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string data(16, '\0');
    // Four bytes are left from here, so the first write of 16 is cut to 4. The second starts at
    // the very end, has no room at all and fails.
    ASSERT_EQ(lseek(fd, 65536 - 4, SEEK_SET), 65536 - 4);
    EXPECT_EQ(board_write(fd, data.data(), data.size()), 4);
    EXPECT_EQ(board_write(fd, data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_file("mtd1").size(), 65536u);
    board_close(fd);
}

TEST_F(flash_test, partitions_keep_their_content_across_starts) {
    const int fd = board_open("/dev/mtd4", O_RDWR);
    ASSERT_GE(fd, 0);
    // The literal is split after \x0C because the d that follows is a hex digit and would join the
    // escape. The length is given since the first byte is a NUL: 2 + 10 = 12.
    ASSERT_EQ(board_write(fd, "\x00\x0C" "dhcp:RW:on", 12), 12);
    board_close(fd);
    // A partition file of a wrong size is brought to its size, erased bytes
    // added at its end.
    std::filesystem::resize_file(path("mtd0"), 100);
    board_shutdown();
    ASSERT_TRUE(board_init(dir.c_str()));
    EXPECT_EQ(partition_bytes(4, 0, 12), std::string("\x00\x0C" "dhcp:RW:on", 12));
    const std::string boot = read_file("mtd0");
    ASSERT_EQ(boot.size(), 256u << 10);
    EXPECT_EQ(boot.substr(0, 100), std::string(100, '\xFF'));
}

// The partitions hold the passwords: the directory and its files are the
// owner's alone, also where an earlier run left them readable to all.
TEST_F(flash_test, state_directory_and_files_are_private_and_wider_ones_are_narrowed) {
    // lstat describes a link itself and not its target. The mask drops the file type and leaves
    // the permission bits.
    auto mode = [&](const std::string& name) {
        struct stat info {};
        EXPECT_EQ(lstat(path(name).c_str(), &info), 0) << name;
        return info.st_mode & 07777;
    };
    // Makes sure that calls.log exists before its mode is read.
    board_log_call("a line");
    EXPECT_EQ(mode(""), 0700u);
    for (int n = 0; n < 6; n++) EXPECT_EQ(mode("mtd" + std::to_string(n)), 0600u) << n;
    EXPECT_EQ(mode("calls.log"), 0600u);

    // The modes are widened while the board is down, so the next start meets them as an earlier
    // run would have left them.
    board_shutdown();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("mtd4").c_str(), 0644), 0);
    ASSERT_EQ(chmod(path("calls.log").c_str(), 0666), 0);
    {
        std::ofstream script(path("tool.sh"));
        script << "#!/bin/sh\n";
    }
    ASSERT_EQ(chmod(path("tool.sh").c_str(), 0755), 0);
    // A link and what it names outside the directory are left alone.
    const std::string outside = dir + "-outside";
    {
        std::ofstream f(outside);
    }
    ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
    ASSERT_EQ(symlink(outside.c_str(), path("link").c_str()), 0);

    ASSERT_TRUE(board_init(dir.c_str()));
    EXPECT_EQ(mode(""), 0700u);
    EXPECT_EQ(mode("mtd4"), 0600u);
    EXPECT_EQ(mode("calls.log"), 0600u);
    // 0755 loses only the bits of group and others and becomes 0700; a flat 0600 would have taken
    // the owner's right to run it.
    EXPECT_EQ(mode("tool.sh"), 0700u) << "the owner keeps what he had";
    struct stat info {};
    ASSERT_EQ(stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    unlink(outside.c_str());

    // A state directory made anew, parents included, is private too.
    board_shutdown();
    // Neither a nor a/b exists yet, so the start has to create both levels.
    const std::string nested = dir + "/a/b";
    ASSERT_TRUE(board_init(nested.c_str()));
    EXPECT_EQ(mode("a"), 0700u);
    EXPECT_EQ(mode("a/b"), 0700u);
    EXPECT_EQ(mode("a/b/mtd1"), 0600u);
    board_shutdown();
    // Leaves the board running on the test's own directory, as the test found it.
    ASSERT_TRUE(board_init(dir.c_str()));
}

TEST_F(flash_test, a_write_only_partition_still_writes_as_flash) {
    // Combining a write with the old byte needs a read, which a write-only descriptor does not
    // allow by itself. The result must still be 0x0F & 0xF1 = 0x01.
    const int fd = board_open("/dev/mtd3", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(board_write(fd, "\x0F", 1), 1);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(board_write(fd, "\xF1", 1), 1);
    EXPECT_EQ(partition_bytes(3, 0, 2), std::string("\x01\xFF", 2));
    board_close(fd);
}

TEST_F(flash_test, read_through_the_descriptor) {
    const int fd = board_open("/dev/mtd4", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(board_write(fd, "abc", 3), 3);
    char back[4] = {};
    // A plain pread works on the descriptor that board_open returned. It takes its own offset, so
    // the position of 3 left by the write does not matter; the fourth byte is still erased.
    ASSERT_EQ(pread(fd, back, 4, 0), 4);
    EXPECT_EQ(std::string(back, 4), std::string("abc\xFF"));
    board_close(fd);
}

}  // namespace
