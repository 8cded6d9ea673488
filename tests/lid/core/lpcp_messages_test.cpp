// The messages the daemon sends on its own: their exact form, the key-name
// table, the counter shared by all of them, the Hostname of the
// registration, and header values that could break a message.
#include "foundation/clock.h"
#include "lid/core/ctimestamp.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

using LpcpMessages = LpcpPeer;

// Walks all 256 byte values instead of just the listed keys, so a name given to an unlisted byte
// fails as surely as a wrong or missing one. The hook characters 'y' and 'z' are not in the table
// and must yield an empty name.
TEST_F(LpcpMessages, KeyNameTable) {
    const std::pair<char, const char*> rows[] = {
        {'0', "0"},      {'1', "1"},     {'2', "2"},      {'3', "3"},     {'4', "4"},        {'5', "5"},
        {'6', "6"},      {'7', "7"},     {'8', "8"},      {'9', "9"},     {'*', "*"},        {'#', "#"},
        {'a', "F1"},     {'b', "F2"},    {'c', "F3"},     {'d', "P1"},    {'e', "FUNCTION"}, {'f', "P2"},
        {'g', "CANCEL"}, {'h', "ENTER"}, {'r', "RECALL"}, {'m', "BREAK"}, {'k', "SPEAKER"},  {'i', "LEFT"},
        {'j', "RIGHT"},  {'o', "REDIAL"}, {'u', "CLEAR"}, {'v', "P6"},    {'s', "P3"},       {'p', "P4"},
        {'t', "P5"},
    };
    int named = 0;
    for (int c = 0; c < 256; c++) {
        const std::string name = text(LPCP::key_name(static_cast<char>(c)));
        std::string expected;
        // Both sides go through the same cast to char, so the comparison holds whether char is
        // signed or not; without a match, expected stays empty.
        for (const auto& r : rows)
            if (r.first == static_cast<char>(c)) expected = r.second;
        EXPECT_EQ(name, expected) << c;
        if (!name.empty()) named++;
    }
    // Guards the rows themselves: a key dropped from both the table and the rows would pass the
    // loop, but not this count.
    EXPECT_EQ(named, 31);
}

TEST_F(LpcpMessages, KeysAndHook) {
    theSP.key_pressed('e');
    // The high bit marks a release: 'e' is 0x65, so 0xE5 gives KEYS UP with the same key name as
    // the press.
    theSP.key_pressed(static_cast<char>('e' | 0x80));
    theSP.key_pressed('q');                              // no name: nothing
    theSP.key_pressed(static_cast<char>('y' | 0x80));    // a hook character as a release: nothing
    theSP.key_pressed('y');
    theSP.key_pressed('z');
    theSP.key_pressed('#');
    // CSeq runs 1 to 5 without a gap, so the two ignored characters use up no number. Hook
    // messages carry no Key line.
    EXPECT_EQ(output_without_time(),
              "KEYS DOWN LPCP/1.1\r\nTime: T\r\nKey: FUNCTION\r\nCSeq: 1\r\n\r\n"
              "KEYS UP LPCP/1.1\r\nTime: T\r\nKey: FUNCTION\r\nCSeq: 2\r\n\r\n"
              "KEYS ONHOOK LPCP/1.1\r\nTime: T\r\nCSeq: 3\r\n\r\n"
              "KEYS OFFHOOK LPCP/1.1\r\nTime: T\r\nCSeq: 4\r\n\r\n"
              "KEYS DOWN LPCP/1.1\r\nTime: T\r\nKey: #\r\nCSeq: 5\r\n\r\n");
}

// The reply repeats the request's 40 and leaves the counter alone, so the second ETHERNET message
// gets 2.
TEST_F(LpcpMessages, CounterRunsAcrossMessagesAndNotReplies) {
    theSP.ethernet_status(true);
    receive("KEYS CLICK LPCP/1.1\r\nCSeq: 40\r\nValue: off\r\n\r\n");
    receive("LPCP/1.1 200 Ok\r\nCSeq: 1\r\n\r\n");
    theSP.ethernet_status(false);
    EXPECT_EQ(output_without_time(),
              "ETHERNET ON LPCP/1.1\r\nTime: T\r\nCSeq: 1\r\n\r\n"
              "LPCP/1.1 200 Ok\r\nCSeq: 40\r\n\r\n"
              "ETHERNET OFF LPCP/1.1\r\nTime: T\r\nCSeq: 2\r\n\r\n");

    // Without a connection the message is lost, but its number is used.
    thePort.close();
    theSP.key_pressed('1');
    EXPECT_FALSE(thePort.has_output());
    // The counter holds the next number to be used: 1 and 2 went out, 3 went to the lost key
    // message.
    EXPECT_EQ(LPCP::cseq, 4);
}

TEST_F(LpcpMessages, TimeIsTheClockWhenTheMessageIsBuilt) {
    // 1009152000 is midnight UTC on 2001-12-24; three days, one hour, two minutes and five seconds
    // are added.
    clock_stop(1009152000 + 3 * 86400 + 3600 + 120 + 5, 670000);  // 2001-12-27 01:02:05.67 UTC
    const ctimestamp t = ctimestamp::now();
    EXPECT_EQ(t.seconds, 1009152000 + 3 * 86400 + 3600 + 120 + 5);
    EXPECT_EQ(t.microseconds, 670000);
    theSP.key_pressed('5');
    // The clock runs again before the output is read, so the expected stamp must have been fixed
    // when the key was handled. Its last two digits are hundredths: 670000 microseconds give 67.
    clock_run();
    EXPECT_EQ(output(), "KEYS DOWN LPCP/1.1\r\nTime: 2001122701020567\r\nKey: 5\r\nCSeq: 1\r\n\r\n");
}

TEST_F(LpcpMessages, HostnameOfTheRegistration) {
    struct row {
        const char* phone_name;
        const char* domain;
        const char* hostname;
    } rows[] = {
        {"desk", "example.org", "desk.example.org"},
        {"desk", "", "desk"},
        {"", "example.org", "10.1.2.3"},
        {"", "", "10.1.2.3"},
    };
    for (const row& r : rows) {
        // OnRegistration advances the counter and sends the stored settings too, so both are reset
        // for each row; otherwise CSeq: 1 would hold only for the first.
        settings.clear();
        LPCP::cseq = 1;
        StoreSetting(str("ip_adr"), str("10.1.2.3"), str("RW"));
        StoreSetting(str("phone_name"), str(r.phone_name), str("RW"));
        StoreSetting(str("dns_domain"), str(r.domain), str("RW"));
        theSP.OnRegistration();
        const std::string out = output();
        const std::string info = "SETTINGS INFO LPCP/1.1\r\nBuild: 3445\r\nType: \r\nMAC: \r\nIP-Adr: 10.1.2.3\r\nHostname: " +
                                 std::string(r.hostname) + "\r\nCSeq: 1\r\n\r\n";
        // Only the start is compared, because the SETTINGS PARM messages follow in the same
        // output.
        EXPECT_EQ(out.substr(0, info.size()), info) << r.phone_name << " " << r.domain;
    }
}

TEST_F(LpcpMessages, HeaderValuesNeverBreakTheMessage) {
    // The explicit length keeps the zero bytes: 15 counts the one before 'x' and the literal's own
    // terminator. CR, LF and both zeros are dropped from the header, leaving "deskKey: 9x" on one
    // line.
    StoreSetting(str("phone_name"), make(std::string("desk\r\nKey: 9\0x", 15)), str("RW"));
    StoreSetting(str("dns_domain"), str("example.org\n"), str("RW"));
    StoreSetting(str("ip_adr"), str("10.1.2.3\r"), str("RW"));
    theSP.OnRegistration();
    const std::string out = output();
    const std::string info =
        "SETTINGS INFO LPCP/1.1\r\nBuild: 3445\r\nType: \r\nMAC: \r\nIP-Adr: 10.1.2.3\r\n"
        "Hostname: deskKey: 9x.example.org\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(out.substr(0, info.size()), info);

    // A name that is not a setting name is not sent; the value, as the
    // body, is carried whole.
    LPCP::cseq = 1;
    // Neither this name nor the empty one takes a number, so the setting "empty" is sent with
    // CSeq: 1.
    theSP.NotifySettingChange(str("bad\r\nname"), str("v"), str("RW"));
    theSP.NotifySettingChange(str(""), str("v"), str("RW"));
    theSP.NotifySettingChange(str("empty"), str(""), str("RW"));
    // Only header values are stripped: the permission becomes RW, while the body keeps its 20
    // bytes, the last two being zeros.
    theSP.NotifySettingChange(str("vantserver1"), make(std::string("10.0.0.1:1298\r\n\r\nX\0", 20)), str("R\r\nW"));
    EXPECT_EQ(output(),
              "SETTINGS PARM LPCP/1.1\r\nName: empty\r\nPermission: RW\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n"
              "SETTINGS PARM LPCP/1.1\r\nName: vantserver1\r\nPermission: RW\r\nCSeq: 2\r\nContent-Length: 20\r\n\r\n" +
                  std::string("10.0.0.1:1298\r\n\r\nX\0", 20));
}

TEST_F(LpcpMessages, RegistrationSendsOneParmPerSetting) {
    for (int i = 0; i < 40; i++) StoreSetting(make("s" + std::to_string(i)), make(std::to_string(i)), str("RW"));
    theSP.OnRegistration();
    const std::string out = output();
    size_t parms = 0;
    for (size_t at = out.find("SETTINGS PARM"); at != std::string::npos; at = out.find("SETTINGS PARM", at + 1)) parms++;
    EXPECT_EQ(parms, 40u);
    EXPECT_EQ(out.find("SETTINGS INFO"), 0u);
    EXPECT_GT(out.find("SETTINGS END"), out.rfind("SETTINGS PARM"));
    // INFO takes 1, the forty settings take 2 to 41, and END takes 42.
    const std::string end = "SETTINGS END LPCP/1.1\r\nCSeq: 42\r\n\r\n";
    // Stops the test on short output, where the unsigned subtraction below would wrap and substr
    // would throw.
    ASSERT_GT(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    // Newest first.
    EXPECT_LT(out.find("Name: s39\r\n"), out.find("Name: s0\r\n"));
}

}  // namespace
}  // namespace lpcp_test
