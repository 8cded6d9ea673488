// The boot loader environment: its CRC-32, finding and setting variables in
// a block, the hardware address read from /dev/mtd1, rewriting a variable
// there, and erasing flash partitions.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "flash_fixture.h"
#include "lid/core/boot_environment.h"
#include "lid/core/mtd_flash.h"
#include "support/python.h"

namespace flash_test {
namespace {

using test_support::boot_environment;

// An environment block in memory: four CRC bytes, then the entries.
std::string block_of(const std::string& entries, size_t size = 64) {
    std::string block(4, '\0');
    block += entries;
    block.resize(size, '\xFF');
    return block;
}

std::string get(const std::string& block, const char* name) {
    return text(inca_get_env(block.data(), static_cast<int>(block.size()), str(name)));
}

TEST(BootEnvironment, Crc32) {
    EXPECT_EQ(inca_crc32(0, "123456789", 9), 0xCBF43926ul);
    EXPECT_EQ(inca_crc32(inca_crc32(0, "1234", 4), "56789", 5), 0xCBF43926ul);
    EXPECT_EQ(inca_crc32(0, "", 0), 0ul);
    EXPECT_EQ(inca_crc32(0, nullptr, 9), 0ul);
    const std::string block = boot_environment({"bootdelay=3", "ethaddr=02:5A:C3:01:02:0A"});
    EXPECT_EQ(inca_crc32(0, block.data() + 4, 65532), test_support::stored_crc(block));
}

TEST(BootEnvironment, FindingVariables) {
    using namespace std::string_literals;
    struct row {
        std::string entries;
        const char* name;
        std::string value;
    };
    const row rows[] = {
        {"bootdelay=3\0ethaddr=02:5A:C3:01:02:0A\0\0"s, "ethaddr=", "02:5A:C3:01:02:0A"},
        {"bootdelay=3\0ethaddr=02:5A:C3:01:02:0A\0\0"s, "bootdelay=", "3"},
        {"bootdelay=3\0\0"s, "ethaddr=", ""},
        // A reference to the variable ("$") is skipped, the real value found.
        {"bootargs=ethaddr=$ethaddr\0ethaddr=00:11:22:33:44:55\0\0"s, "ethaddr=", "00:11:22:33:44:55"},
        // Only values beginning with "0" count as a hardware address.
        {"ethaddr=FF:FF:FF:FF:FF:FF\0\0"s, "ethaddr=", ""},
        {"ethaddr=FF:FF:FF:FF:FF:FF\0ethaddr=02:00:00:00:00:01\0\0"s, "ethaddr=", "02:00:00:00:00:01"},
        {"ip=$x\0ip=10.0.0.1\0\0"s, "ip=", "10.0.0.1"},
        // The name may stand anywhere, also inside another entry.
        {"myethaddr=01\0\0"s, "ethaddr=", "01"},
    };
    for (const row& r : rows) EXPECT_EQ(get(block_of(r.entries), r.name), r.value) << r.entries << r.name;

    // A value that runs to the end of the block ends there.
    const std::string open_end = std::string(4, '\0') + "name=abc";
    EXPECT_EQ(get(open_end, "name="), "abc");
    EXPECT_EQ(get(open_end.substr(0, 9), "name="), "");
    EXPECT_EQ(text(inca_get_env(nullptr, 10, str("a="))), "");
}

TEST(BootEnvironment, SettingVariables) {
    using namespace std::string_literals;
    struct row {
        const char* what;
        std::string entries;
        const char* name;
        std::string value;
        int result;
        std::string after;  // the block's entries afterwards
    };
    const row rows[] = {
        {"same length", "a=1\0ethaddr=02:00:00:00:00:01\0b=2\0\0"s, "ethaddr=", "02:5A:C3:00:00:09", 1,
         "a=1\0ethaddr=02:5A:C3:00:00:09\0b=2\0\0"s},
        {"shorter", "a=123\0b=2\0\0"s, "a=", "9", 1, "a=9\0b=2\0\0"s},
        {"longer", "a=1\0b=2\0\0"s, "a=", "12345", 1, "a=12345\0b=2\0\0"s},
        {"emptied", "a=1\0b=2\0\0"s, "a=", "", 1, "a=\0b=2\0\0"s},
        {"added", "a=1\0\0"s, "b=", "2", 1, "a=1\0b=2\0\0"s},
        {"added to an empty list", "\0\0"s, "b=", "2", 1, "b=2\0\0"s},
        {"a value that is no address is not replaced but followed",
         "ethaddr=FF:FF:FF:FF:FF:FF\0\0"s, "ethaddr=", "02:00:00:00:00:07", 1,
         "ethaddr=FF:FF:FF:FF:FF:FF\0ethaddr=02:00:00:00:00:07\0\0"s},
        {"no room", "a=1\0\0"s, "b=", std::string(60, 'x'), 0, "a=1\0\0"s},
        {"no end of the list", ""s, "b=", "2", 0, ""s},
        {"a NUL in the value", "a=1\0\0"s, "a=", "x\0y"s, 0, "a=1\0\0"s},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string block = block_of(r.entries);
        const int result = inca_set_env(&block[0], static_cast<int>(block.size()), make(r.name), make(r.value));
        EXPECT_EQ(result, r.result);
        const std::string expected = block_of(r.after);
        // Bytes freed at the end of a shorter list are cleared.
        EXPECT_EQ(block.substr(0, 4 + r.after.size()), expected.substr(0, 4 + r.after.size()));
        if (result == 1) {
            EXPECT_EQ(get(block, r.name), r.value);
        }
    }
}

using BootEnvironmentOnBoard = FlashFixture;

TEST_F(BootEnvironmentOnBoard, HardwareAddressFromTheEnvironment) {
    struct row {
        std::vector<std::string> entries;
        const char* mac;
    };
    const row rows[] = {
        {{"bootdelay=3", "ethaddr=02:5A:C3:01:02:0A"}, "025AC301020A"},
        {{"ethaddr=02:5a:c3:ab:cd:ef"}, "025AC3ABCDEF"},
        {{"bootargs=console=ttyS0 ethaddr=$ethaddr", "ethaddr=02:5A:C3:12:34:56"}, "025AC3123456"},
        {{"ethaddr=0:5A:C3:12:3:45"}, "005AC3120045"},  // one digit counts as 0
        {{"ethaddr=02:5A:C3:xy:00:01"}, "025AC3000001"},
        {{"ethaddr=FF:FF:FF:FF:FF:FF"}, "FFFFFFFFFFFF"},
        {{"bootdelay=3"}, "FFFFFFFFFFFF"},
    };
    for (const row& r : rows) {
        ASSERT_TRUE(test_support::write_boot_environment(dir, r.entries));
        EXPECT_EQ(text(ReadMacFromBootEnv()), r.mac) << r.entries.back();
    }
    // The CRC is not checked on reading: a boot loader that sums a shorter
    // block still has its address read.
    std::string bad = boot_environment({"ethaddr=02:5A:C3:01:02:0A"});
    bad[0] ^= 1;
    write_partition(1, bad);
    EXPECT_EQ(text(ReadMacFromBootEnv()), "025AC301020A");
    // No partition at all.
    board_shutdown();
    EXPECT_EQ(text(ReadMacFromBootEnv()), "000000000000");
    ASSERT_TRUE(board_init(dir.c_str()));
}

TEST_F(BootEnvironmentOnBoard, RewritingTheHardwareAddress) {
    ASSERT_TRUE(test_support::write_boot_environment(dir, {"bootdelay=3", "ethaddr=02:5A:C3:00:00:01", "x=y"}));
    EXPECT_EQ(WriteBootEnv(str("ethaddr="), str("02:5A:C3:12:34:56")), boot_env_write::written);
    EXPECT_EQ(text(ReadMacFromBootEnv()), "025AC3123456");
    const std::string block = partition(1);
    EXPECT_EQ(block.substr(4, 43), std::string("bootdelay=3\0ethaddr=02:5A:C3:12:34:56\0x=y\0\0", 43));
    EXPECT_TRUE(test_support::crc_matches(block));
    // The CRC as Python's zlib computes it.
    char expected[16];
    snprintf(expected, sizeof expected, "%08X\n", test_support::stored_crc(block));
    EXPECT_EQ(test_support::run_python("import zlib\nprint('%08X' % zlib.crc32(open('" + path("mtd1") +
                                       "','rb').read()[4:]))\n"),
              expected);
    EXPECT_EQ(calls_with("erase mtd1 0x0 length 0x10000"), 1u);
    EXPECT_EQ(calls_with("not erased before"), 0u);

    // A block whose CRC does not match keeps every other variable, and
    // leaves with a valid CRC.
    std::string mismatched = boot_environment({"bootcmd=run flash", "ethaddr=02:5A:C3:00:00:01", "serial=7"});
    mismatched[3] ^= 0x55;
    write_partition(1, mismatched);
    EXPECT_EQ(WriteBootEnv(str("ethaddr="), str("02:5A:C3:AB:CD:EF")), boot_env_write::written);
    const std::string rewritten = partition(1);
    EXPECT_EQ(rewritten.substr(4, 53),
              std::string("bootcmd=run flash\0ethaddr=02:5A:C3:AB:CD:EF\0serial=7\0\0", 53));
    EXPECT_TRUE(test_support::crc_matches(rewritten));

    // An erased partition gets a new list with the variable.
    write_partition(1, std::string(65536, '\xFF'));
    EXPECT_EQ(WriteBootEnv(str("ethaddr="), str("02:5A:C3:00:00:02")), boot_env_write::written);
    EXPECT_EQ(text(ReadMacFromBootEnv()), "025AC3000002");
    EXPECT_EQ(WriteBootEnv(str("big="), make(std::string(70000, 'b'))), boot_env_write::not_set);
    EXPECT_EQ(text(ReadMacFromBootEnv()), "025AC3000002");
    board_shutdown();
    EXPECT_EQ(WriteBootEnv(str("ethaddr="), str("02:5A:C3:00:00:03")), boot_env_write::unreadable);
    ASSERT_TRUE(board_init(dir.c_str()));
}

TEST_F(BootEnvironmentOnBoard, ErasingPartitions) {
    const flash_device log("/dev/mtd4", O_RDWR);
    ASSERT_TRUE(log.write(100, str("data")));
    EXPECT_TRUE(inca_erase_flash(log.descriptor(), 0, 1, false));
    EXPECT_EQ(partition(4), std::string(65536, '\xFF'));
    const flash_device applications("/dev/mtd5", O_RDWR);
    EXPECT_TRUE(inca_erase_flash(applications.descriptor(), 65536, 2, false));
    EXPECT_TRUE(inca_erase_flash(applications.descriptor(), 3 * 65536, -1, false));
    EXPECT_FALSE(inca_erase_flash(-1, 0, 1, false));
    EXPECT_EQ(log_lines("calls.log"),
              (std::vector<std::string>{"erase mtd4 0x0 length 0x10000", "erase mtd5 0x10000 length 0x10000",
                                        "erase mtd5 0x20000 length 0x10000", "erase mtd5 0x30000 length 0x3D0000"}));
}

}  // namespace
}  // namespace flash_test
