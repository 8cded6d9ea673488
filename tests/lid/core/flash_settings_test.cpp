// The daemon's settings list: one entry per name whatever its case, newest
// first, read-only entries, the two phone types, and names that are refused.
#include <gtest/gtest.h>

#include <string>

#include "lid/core/flash_settings.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

class Settings : public ::testing::Test {
protected:
    void SetUp() override { settings.clear(); }
    void TearDown() override { settings.clear(); }

    std::string names() const {
        std::string out;
        for (auto it = settings.begin(); it != settings.end(); ++it) out += text(it->name) + ":" + text(it->permission) + " ";
        return out;
    }
};

TEST_F(Settings, LoadGivesTheReadOnlyHardwareAddress) {
    LoadFlashSettings();
    ASSERT_EQ(settings.size(), 1);
    EXPECT_EQ(names(), "mac:R ");
    const std::string mac = text(ReadSetting(str("MAC")));
    EXPECT_EQ(mac.size(), 12u);
    EXPECT_EQ(mac.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Neither unprogrammed nor the factory default, which would start the
    // hardware test.
    EXPECT_NE(mac, "FFFFFFFFFFFF");
    EXPECT_NE(mac, "025AC322FFFF");
    StoreSetting(str("mac"), str("025AC3FFFFFF"), str("RW"));
    EXPECT_EQ(text(ReadSetting(str("mac"))), mac);
    EXPECT_EQ(names(), "mac:R ");
    EXPECT_TRUE(GarbageCollection());
}

TEST_F(Settings, StoreAndRead) {
    StoreSetting(str("dhcp"), str("on"), str(""));
    StoreSetting(str("vantserver1"), str("10.0.0.1:1298"), str("RW"));
    StoreSetting(str("DHCP"), str("off"), str(""));  // the existing entry, its name kept
    EXPECT_EQ(names(), "vantserver1:RW dhcp:RW ");
    EXPECT_EQ(text(ReadSetting(str("dhcp"))), "off");
    EXPECT_EQ(text(ReadSetting(str("vantserver1"))), "10.0.0.1:1298");
    EXPECT_EQ(text(ReadSetting(str("missing"))), "");
    EXPECT_TRUE(GetSetting(str("missing")) == settings.end());

    // Names of letters, digits and "_" only.
    StoreSetting(str("my-setting"), str("x"), str(""));
    StoreSetting(str(""), str("x"), str(""));
    StoreSetting(str("a\r\nb"), str("x"), str(""));
    EXPECT_EQ(settings.size(), 2);
    EXPECT_TRUE(IsSettingName(str("user_pass1")));
    EXPECT_FALSE(IsSettingName(str("user pass")));

    // A permission without W makes a setting read-only; deleting still
    // works.
    StoreSetting(str("fixed"), str("1"), str("R"));
    StoreSetting(str("fixed"), str("2"), str("RW"));
    EXPECT_EQ(text(ReadSetting(str("fixed"))), "1");
    StoreSetting(str("dhcp"), str("on"), str("rw"));  // lower-case w is not W
    StoreSetting(str("dhcp"), str("off"), str(""));
    EXPECT_EQ(text(ReadSetting(str("dhcp"))), "on");
    DeleteSetting(str("FIXED"));
    DeleteSetting(str("absent"));
    EXPECT_EQ(names(), "vantserver1:RW dhcp:rw ");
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

}  // namespace
