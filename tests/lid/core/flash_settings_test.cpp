// The daemon's settings list and its log in flash: one entry per name
// whatever its case, read-only entries, the two phone types; loading a log
// (overrides, deletions, values with colons and blanks, the hardware address
// from the boot environment), the record format, records cut short at the
// end of the log, compaction when the log is full, values the log cannot
// hold, and a rewrite cut off between its copy and the log.
#include <gtest/gtest.h>

#include <string>

#include "flash_fixture.h"

namespace flash_test {
namespace {

using Settings = FlashFixture;

TEST_F(Settings, StoreAndReadInMemory) {
    StoreSetting(str("dhcp"), str("on"), str(""));
    StoreSetting(str("vantserver1"), str("10.0.0.1:1298"), str("RW"));
    StoreSetting(str("DHCP"), str("off"), str(""));  // the existing entry, its name kept
    EXPECT_EQ(names(), "vantserver1:RW dhcp:RW ");
    EXPECT_EQ(text(ReadSetting(str("dhcp"))), "off");
    EXPECT_EQ(text(ReadSetting(str("vantserver1"))), "10.0.0.1:1298");
    EXPECT_EQ(text(ReadSetting(str("missing"))), "");
    EXPECT_TRUE(GetSetting(str("missing")) == settings.end());

    // Names of letters, digits and "_" only; permissions of letters, and
    // never the deletion mark.
    EXPECT_EQ(StoreSetting(str("my-setting"), str("x"), str("")), setting_store::ignored);
    EXPECT_EQ(StoreSetting(str(""), str("x"), str("")), setting_store::ignored);
    EXPECT_EQ(StoreSetting(str("a\r\nb"), str("x"), str("")), setting_store::ignored);
    EXPECT_EQ(StoreSetting(str("deleted"), str("x"), str("D")), setting_store::ignored);
    EXPECT_EQ(StoreSetting(str("odd"), str("x"), str("R\r\nW")), setting_store::ignored);
    EXPECT_EQ(settings.size(), 2);
    EXPECT_TRUE(IsSettingName(str("user_pass1")));
    EXPECT_FALSE(IsSettingName(str("user pass")));

    // A permission without W makes a setting read-only; deleting still
    // works.
    StoreSetting(str("fixed"), str("1"), str("R"));
    EXPECT_EQ(StoreSetting(str("fixed"), str("2"), str("RW")), setting_store::ignored);
    EXPECT_EQ(text(ReadSetting(str("fixed"))), "1");
    StoreSetting(str("dhcp"), str("on"), str("rw"));  // lower-case w is not W
    StoreSetting(str("dhcp"), str("off"), str(""));
    EXPECT_EQ(text(ReadSetting(str("dhcp"))), "on");
    DeleteSetting(str("FIXED"));
    DeleteSetting(str("absent"));
    EXPECT_EQ(names(), "vantserver1:RW dhcp:rw ");
    UnlockSettings();
    EXPECT_EQ(names(), "vantserver1:RW dhcp:RW ");
}

TEST_F(Settings, PhoneTypeTakesOnlyTheTwoTypes) {
    const std::pair<const char*, const char*> rows[] = {
        {"drux710-SIP", "drux710-SIP"},
        {"DRUX710-h323", "DRUX710-h323"},
        {"foo", "drux710-SIP"},
        {"", "drux710-SIP"},
    };
    for (const auto& r : rows) {
        StoreSetting(str("phone_type"), str(r.first), str("RW"));
        EXPECT_EQ(text(ReadSetting(str("phone_type"))), r.second) << r.first;
    }
}

TEST_F(Settings, ErasedLogLoadsTheHardwareAddressAloneAndRecordsFollowTheFormat) {
    restart();
    EXPECT_EQ(names(), "mac:R ");
    EXPECT_EQ(text(ReadSetting(str("MAC"))), "025AC3000001");  // the new board's environment
    EXPECT_EQ(FlashLogOffset(), 0);
    EXPECT_EQ(StoreSetting(str("mac"), str("025AC3FFFFFF"), str("RW"), true), setting_store::ignored);
    EXPECT_EQ(partition(4), std::string(65536, '\xFF')) << "a read-only setting writes no record";

    // The first record at offset 0; an odd length gets a pad byte; a store
    // of the same value appends again.
    EXPECT_EQ(StoreSetting(str("dhcp"), str("on"), str("RW"), true), setting_store::stored);
    EXPECT_EQ(StoreSetting(str("abc"), str(""), str("RW"), true), setting_store::stored);  // "abc:RW:", 7 bytes
    EXPECT_EQ(StoreSetting(str("dhcp"), str("on"), str("RW"), true), setting_store::stored);
    const std::string expected = std::string("\x00\x0C" "dhcp:RW:on", 12) + std::string("\x00\x09" "abc:RW:\xFF", 10) +
                                 std::string("\x00\x0C" "dhcp:RW:on", 12);
    EXPECT_EQ(partition(4).substr(0, 40), expected + std::string(6, '\xFF'));
    EXPECT_EQ(FlashLogOffset(), 34);
}

TEST_F(Settings, LoadingTheLog) {
    struct row {
        const char* what;
        std::vector<std::string> log;
        std::map<std::string, std::string> loaded;
    };
    const row rows[] = {
        {"a later record overrides", {"dhcp:RW:on", "dhcp:RW:off"}, {{"mac", "025AC3000001"}, {"dhcp", "off"}}},
        {"a deletion removes", {"dhcp:RW:on", "dhcp:RW:off", "dhcp:D:"}, {{"mac", "025AC3000001"}}},
        {"colons stay in values", {"vantserver1:RW:10.0.0.1:1298"},
         {{"mac", "025AC3000001"}, {"vantserver1", "10.0.0.1:1298"}}},
        {"blanks at both ends go", {"x:RW:  a b  ", "y:RW:\t\r\n"}, {{"mac", "025AC3000001"}, {"x", "a b"}, {"y", ""}}},
        {"the hardware address is the boot environment's",
         {"mac:RW:025AC3FFFFFF", "mac:D:"},
         {{"mac", "025AC3000001"}}},
        {"a NUL ends a text", {std::string("n:RW:ab\0cd", 10)}, {{"mac", "025AC3000001"}, {"n", "ab"}}},
        {"names keep their first case", {"Dhcp:RW:on", "DHCP:RW:off"}, {{"mac", "025AC3000001"}, {"Dhcp", "off"}}},
        {"phone types", {"phone_type:RW:foo"}, {{"mac", "025AC3000001"}, {"phone_type", "drux710-SIP"}}},
        {"no setting names, no permissions",
         {"a b:RW:1", "x\r\ny:RW:2", ":RW:3", "p::4", "q:R W:5", "ok:RW:6"},
         {{"mac", "025AC3000001"}, {"ok", "6"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_partition(4, test_support::settings_log(r.log));
        restart();
        EXPECT_EQ(values(), r.loaded);
    }
    // A record's permission is not taken over: loaded settings are writable.
    write_partition(4, test_support::settings_log({"locked:R:1"}));
    restart();
    EXPECT_EQ(names(), "locked:RW mac:R ");
}

// The ends a power cut (or a bad record) leaves, after two good records.
TEST_F(Settings, RecordCutShortOrBadIsDroppedAndTheLogCompacted) {
    const std::string good = test_support::settings_record("a:RW:1") + test_support::settings_record("b:RW:two");
    struct row {
        const char* what;
        std::string tail;
    };
    const row rows[] = {
        {"length word 3", std::string("\x00\x03", 2) + test_support::settings_record("c:RW:3")},
        {"length word 8097", std::string("\x1F\xA1" "c:RW:3", 8)},
        {"text cut off after a whole length word", std::string("\x00\x0C" "dhcp:R", 8)},
        {"only the low byte of the length word", std::string("\xFF\x0C" "dhcp:RW:on", 12)},
        {"text without its length word", std::string("\xFF\xFF" "dhcp:RW:on", 12)},
        {"text that is no record", test_support::settings_record("not a record")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string image = good + r.tail;
        image.resize(65536, '\xFF');
        write_partition(4, image);
        restart();
        EXPECT_EQ(values(), (std::map<std::string, std::string>{{"mac", "025AC3000001"}, {"a", "1"}, {"b", "two"}}));
        // Compacted from memory at once: one record per setting, newest
        // name first, and the rest erased.
        bool clean = false;
        EXPECT_EQ(log_texts(&clean), (std::vector<std::string>{"b:RW:two", "a:RW:1", "mac:R:025AC3000001"}));
        EXPECT_TRUE(clean);
        // The next record lands behind them and reads back.
        EXPECT_EQ(StoreSetting(str("c"), str("3"), str("RW"), true), setting_store::stored);
        restart();
        EXPECT_EQ(values(),
                  (std::map<std::string, std::string>{{"mac", "025AC3000001"}, {"a", "1"}, {"b", "two"}, {"c", "3"}}));
    }
}

TEST_F(Settings, FullLogIsCompactedInPlaceOfTheAppend) {
    // One setting written over and over up to offset 65,520: 4,680 records
    // of 14 bytes.
    std::vector<std::string> log(4680, "f:RW:1234567");
    write_partition(4, test_support::settings_log(log));
    restart();
    ASSERT_EQ(FlashLogOffset(), 65520);
    EXPECT_EQ(calls_with("erase mtd4"), 0u);

    // 14 text bytes: L = 16 and 65,520 + 16 > 65,533.
    EXPECT_EQ(StoreSetting(str("abc"), str("1234567"), str("RW"), true), setting_store::stored);
    EXPECT_EQ(calls_with("erase mtd4"), 1u);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"abc:RW:1234567", "f:RW:1234567", "mac:R:025AC3000001"}));
    EXPECT_EQ(FlashLogOffset(), 16 + 14 + 20);
    const std::map<std::string, std::string> before = values();
    restart();
    EXPECT_EQ(values(), before);
}

TEST_F(Settings, ValuesTheLogCannotHoldAreRefusedAndChangeNothing) {
    restart();
    ASSERT_EQ(StoreSetting(str("kept"), str("old"), str("RW"), true), setting_store::stored);
    const std::string log_before = partition(4);
    // "name:RW:" and the value: at most 8,094 text bytes in a record.
    const int longest = 8094 - 8;
    struct row {
        std::string value;
        setting_store result;
    };
    const row rows[] = {
        {std::string(longest + 1, 'v'), setting_store::too_long},
        {std::string(20000, 'v'), setting_store::too_long},
        {std::string("a\0b", 3), setting_store::bad_value},
        {std::string("ab\xFF"), setting_store::bad_value},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value.size());
        EXPECT_EQ(StoreSetting(str("kept"), make(r.value), str("RW"), true), r.result);
        EXPECT_EQ(text(ReadSetting(str("kept"))), "old");
        EXPECT_EQ(partition(4), log_before);
    }
    EXPECT_EQ(calls_with("settings: kept is not stored: its value of 8087 bytes is longer than a flash record holds "
                         "(8086 bytes)"),
              1u);
    EXPECT_EQ(calls_with("settings: kept is not stored: its value holds a NUL byte"), 1u);

    // The longest value that fits is written and reads back whole; a 0xFF
    // inside a value is kept.
    const std::string value = std::string(longest - 3, 'v') + "\xFF:z";
    EXPECT_EQ(StoreSetting(str("kept"), make(value), str("RW"), true), setting_store::stored);
    restart();
    EXPECT_EQ(text(ReadSetting(str("kept"))), value);
}

TEST_F(Settings, SettingsThatWouldNotFitTogetherAreRefused) {
    restart();
    const std::string big(8000, 'b');
    int stored = 0;
    for (int i = 0; i < 10; i++) {
        const setting_store r = StoreSetting(make("big" + std::to_string(i)), make(big), str("RW"), true);
        if (r == setting_store::stored) stored++;
        else EXPECT_EQ(r, setting_store::full);
    }
    EXPECT_EQ(stored, 8);  // 8 records of 8,016 bytes fit into 65,533, 9 do not
    EXPECT_EQ(calls_with("is not stored: the settings would no longer fit"), 2u);
    // Changing a stored one keeps fitting, and every stored one reads back.
    EXPECT_EQ(StoreSetting(str("big3"), str("small"), str("RW"), true), setting_store::stored);
    const std::map<std::string, std::string> before = values();
    restart();
    EXPECT_EQ(values(), before);
    EXPECT_EQ(values().size(), 9u);
}

TEST_F(Settings, CompactionThatCannotWriteEverythingSaysSo) {
    restart();
    // Changes kept in memory alone can outgrow the log.
    for (int i = 0; i < 9; i++) StoreSetting(make("big" + std::to_string(i)), make(std::string(8000, 'b')), str("RW"));
    StoreSetting(str("huge"), make(std::string(9000, 'h')), str("RW"));
    EXPECT_FALSE(GarbageCollection());
    EXPECT_EQ(calls_with("GC failed"), 1u);
    EXPECT_EQ(calls_with("huge is longer than a record holds"), 1u);
    // The log holds those that fit, from the front of the list, and loads.
    const std::vector<std::string> texts = log_texts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0].substr(0, 8), "big8:RW:");
    restart();
    EXPECT_EQ(values().size(), 9u);  // eight of them and mac
}

TEST_F(Settings, LogThatCannotBeReadWholeIsNeverWritten) {
    const std::string part = test_support::settings_log({"a:RW:1", "b:RW:2"}).substr(0, 14);
    write_partition(4, part);  // the board reads it short, the second record cut
    restart();
    EXPECT_EQ(values(), (std::map<std::string, std::string>{{"mac", "025AC3000001"}, {"a", "1"}}));
    EXPECT_EQ(calls_with("cannot be read whole"), 1u);
    EXPECT_EQ(StoreSetting(str("c"), str("3"), str("RW"), true), setting_store::not_written);
    EXPECT_EQ(text(ReadSetting(str("c"))), "3") << "kept in memory";
    EXPECT_FALSE(GarbageCollection());
    EXPECT_EQ(partition(4), part);
    EXPECT_EQ(calls_with("erase"), 0u);
}

TEST_F(Settings, DeletionRecordsAndReadOnlySettings) {
    restart();
    StoreSetting(str("gone"), str("1"), str("RW"), true);
    EXPECT_EQ(DeleteStoredSetting(str("GONE")), setting_store::stored);
    EXPECT_EQ(DeleteStoredSetting(str("mac")), setting_store::ignored);
    EXPECT_EQ(DeleteStoredSetting(str("bad-name")), setting_store::ignored);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"gone:RW:1", "GONE:D:"}));
    restart();
    EXPECT_EQ(values(), (std::map<std::string, std::string>{{"mac", "025AC3000001"}}));
    // Compaction leaves deletion records out.
    EXPECT_TRUE(GarbageCollection());
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"mac:R:025AC3000001"}));
}

TEST_F(Settings, ResetLeavesTheDefaultsInMemoryAndInFlash) {
    write_partition(4, test_support::settings_log({"dhcp:RW:off", "phone_type:RW:drux710-H323", "extra:RW:1"}));
    restart();
    EXPECT_TRUE(ResetSettings(true));
    const std::map<std::string, std::string> defaults{
        {"mac", "025AC3000001"}, {"dhcp", "on"}, {"phone_type", "drux710-SIP"}};
    EXPECT_EQ(values(), defaults);
    EXPECT_EQ(log_texts(),
              (std::vector<std::string>{"mac:R:025AC3000001", "dhcp:RW:on", "phone_type:RW:drux710-SIP"}));
    restart();
    EXPECT_EQ(values(), defaults);
}

// A rewrite writes the copy in the spare area of mtd3 first, then erases and
// writes the log, reads it back and marks the copy done. These are the
// states a power cut can leave.
class Rewrite : public FlashFixture {
protected:
    static constexpr size_t spare = 2 * 1024 * 1024 - 128 * 1024;

    // The copy as it is until the log has been written whole.
    void copy_not_done() {
        std::string ramdisk = partition(3);
        ramdisk.replace(spare + 24, 4, "\xFF\xFF\xFF\xFF");
        write_partition(3, ramdisk);
    }
};

TEST_F(Rewrite, CutOffLogIsLoadedFromItsCopy) {
    write_partition(4, test_support::settings_log({"a:RW:1", "b:RW:2", "a:RW:3"}));
    restart();
    ASSERT_TRUE(GarbageCollection());
    const std::string ramdisk = partition(3);
    EXPECT_EQ(ramdisk.substr(spare, 16), "lid settings cp1");
    EXPECT_EQ(ramdisk.substr(spare + 24, 4), std::string(4, '\0')) << "marked done";
    EXPECT_EQ(ramdisk.find_first_not_of('\xFF'), spare) << "the rest of the partition is left alone";
    const std::map<std::string, std::string> expected{{"mac", "025AC3000001"}, {"a", "3"}, {"b", "2"}};

    // Cut after the erase of the log, in the middle of its write, and
    // before its last byte.
    for (const int written : {0, 5, -1}) {
        const std::string complete = partition(4);
        size_t image_end = 0;
        test_support::settings_log_texts(complete, &image_end);
        const size_t keep = written < 0 ? image_end - 1 : static_cast<size_t>(written);
        SCOPED_TRACE(keep);
        std::string cut(65536, '\xFF');
        cut.replace(0, keep, complete.substr(0, keep));
        write_partition(4, cut);
        copy_not_done();
        std::filesystem::remove(path("calls.log"));
        restart();
        EXPECT_EQ(values(), expected);
        EXPECT_EQ(calls_with("its copy is loaded"), 1u);
        // Rewritten at once: the next start loads the log itself.
        restart();
        EXPECT_EQ(values(), expected);
        EXPECT_EQ(calls_with("its copy is loaded"), 1u);
    }

    // Cut after the log was written whole but before the copy was marked
    // done, and records appended since: the log counts.
    copy_not_done();
    EXPECT_EQ(StoreSetting(str("c"), str("4"), str("RW"), true), setting_store::stored);
    restart();
    EXPECT_EQ(values().at("c"), "4");
    EXPECT_EQ(calls_with("its copy is loaded"), 1u) << "only the one before";

    // A cut while the copy is written: its CRC fails, the old log counts.
    std::string torn_copy = partition(3);
    torn_copy.replace(spare + 24, 4, "\xFF\xFF\xFF\xFF");
    torn_copy[spare + 30] ^= 0x01;
    write_partition(3, torn_copy);
    write_partition(4, test_support::settings_log({"old:RW:1"}));
    restart();
    EXPECT_EQ(values(), (std::map<std::string, std::string>{{"mac", "025AC3000001"}, {"old", "1"}}));
}

TEST_F(Rewrite, SpareAreaHoldingOtherDataIsLeftAlone) {
    std::string ramdisk = partition(3);
    ramdisk.replace(ramdisk.size() - 1000, 4, "data");
    write_partition(3, ramdisk);
    write_partition(4, test_support::settings_log({"a:RW:1", "a:RW:2"}));
    restart();
    EXPECT_TRUE(GarbageCollection());
    EXPECT_EQ(partition(3), ramdisk);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"a:RW:2", "mac:R:025AC3000001"}));
    EXPECT_EQ(calls_with("the log is rewritten without a copy"), 1u);
}

}  // namespace
}  // namespace flash_test
