// Ringers: the choice by phone-book group and identity, distinctive rings,
// sounds fetched by URL with the cache of five, the wait for a download and
// the ringer file.
#include <string>
#include <vector>

#include "ui/core/gui_fixture.h"
#include "ui/screens/ringer_table.h"

namespace {

using test_support::text;

// The 4 steps over the blank line that ends the headers, so the request must contain one.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Tests put a ringing call into the user interface by hand, ask for a ringer and compare what goes
// out. Downloads are played by calling the completion handler, while the web client only shows how
// many fetches were started; together they tell a sound from the cache from one that was fetched
// again.
class GuiRingers : public test_support::gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
        gui().set_mode(mode_settings);  // a screen without a tone of its own: the ringer plays on
        sent();
    }
    // The programs, ringer files (as "FILE <length>") and deletes sent.
    std::vector<std::string> output() {
        // Keeps the order of sending, so a test can see that a ringer file is stored before the
        // program that plays it. Files are reduced to their length, which keeps failure messages
        // short; other requests are left out.
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            if (r.rfind("SPEAKER SYNTH", 0) == 0) out.push_back(body_of(r));
            if (r.rfind("FILE STORE", 0) == 0) out.push_back("FILE " + std::to_string(body_of(r).size()));
            if (r.rfind("FILE DELETE", 0) == 0) out.push_back("DELETE");
        }
        return out;
    }
    // Adds to the list of calls without clearing it, so a test with several calls in turn empties
    // the list first.
    void ringing_call(const char* remote, int identity = 0) {
        gui_call c;
        c.call_id = 5;
        c.state = 3;
        c.remote = str(remote);
        c.identity = identity;
        gui().calls.push_back(c);
        gui().synth_kind = 5;
    }
    // The contact type is the group by which a ringer is chosen when ring_source is "source".
    void phonebook(const char* number, const char* type) {
        phonebook_entry e;
        e.name = str("Friend");
        e.number = str(number);
        e.contact_type = str(type);
        gui().tbook_records.push_back(e);
    }
    // Builds a minimal WAVE file with just a data chunk. The RIFF size covers "WAVE", the 8 bytes
    // of chunk header and the data, so 4 bytes of sound give 16.
    static std::string wave(const std::string& data) {
        auto le32 = [](uint32_t v) {
            std::string s;
            // Lowest byte first, as RIFF wants it: 16 becomes 10 00 00 00 in hexadecimal.
            for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
            return s;
        };
        return "RIFF" + le32(static_cast<uint32_t>(data.size() + 12)) + "WAVEdata" +
               le32(static_cast<uint32_t>(data.size())) + data;
    }
    // Runs the handler only. The request in the web client is not ended by it, whatever the
    // status.
    void downloaded(const char* host, const char* path, int status, const std::string& body) {
        gui_object::ringer_downloaded(&gui(), str(host), str(path), status,
                                      str(body.data(), static_cast<int>(body.size())));
    }
    // As downloaded() ends no request, this number only grows in these tests and serves as a count
    // of the fetches started.
    int fetches() { return the_phone->web_client.requests_in_progress(); }
};

TEST_F(GuiRingers, ChoiceByGroupOrIdentity) {
    // Programs count from 0 and names from 1, so "Ringer4" is program 3.
    const std::string ringer4 = text(ringer_program(3));
    const std::string fallback = text(gui().default_ringer);
    settings().set(setting_id::family_ring_sound, str("Ringer4"), true);
    settings().set(setting_id::vip_ring_sound, str("Silent"), true);
    settings().set(setting_id::colleagues_ring_sound, str("Custom"), true);
    settings().set(setting_id::friends_ring_sound, str("Nonesuch"), true);
    settings().set_indexed(setting_id::user_ringer, 1, str("Custom"), true);
    settings().set_indexed(setting_id::user_ringer, 2, str("Ringer4"), true);
    settings().set_indexed(setting_id::user_ringer, 3, str("Nonesuch"), true);
    settings().set_indexed(setting_id::user_ringer, 4, str("Silent"), true);
    phonebook("mum@home.test", "family");
    phonebook("42", "vip");
    phonebook("col@work.test", "colleagues");
    phonebook("pal@home.test", "friends");
    phonebook("x@y.test", "deny");
    sent();
    // With "source" the caller is looked up in the phone book, by user and host or by the user
    // part alone, as with 42. With "destination" the identity decides, and identity n uses
    // user_ringer n + 1: identity 1 reads entry 2, "Ringer4". Custom without a URL, unknown names
    // and groups without a ringer give the default.
    struct row {
        const char* source;
        const char* remote;
        int identity;
        std::string program;
    } rows[] = {
        {"source", "\"Mum\" <sip:mum@home.test>", 0, ringer4},
        {"source", "<sip:42@pbx.test>", 0, "PLAY 0 0 0\n"},
        {"source", "<sip:stranger@pbx.test>", 0, fallback},
        {"source", "<sip:x@y.test>", 0, fallback},
        {"source", "<sip:col@work.test>", 0, fallback},  // custom without URL
        {"source", "<sip:pal@home.test>", 0, fallback},  // a name without a melody
        {"destination", "<sip:mum@home.test>", 0, fallback},
        {"destination", "<sip:a@b>", 1, ringer4},
        {"destination", "<sip:a@b>", 2, fallback},
        {"destination", "<sip:a@b>", 3, "PLAY 0 0 0\n"},
        {"default", "<sip:mum@home.test>", 0, fallback},
    };
    for (const row& r : rows) {
        settings().set(setting_id::ring_source, str(r.source), true);
        // Only this row's call may ring, since the caller and identity are taken from the list of
        // calls.
        gui().calls.clear();
        ringing_call(r.remote, r.identity);
        sent();
        gui().choose_ringer();
        // Exactly one program and no file: these choices need no sound to be stored.
        EXPECT_EQ(output(), std::vector<std::string>{r.program}) << r.source << " " << r.remote;
    }
}

TEST_F(GuiRingers, DistinctiveRingsByAlertInfo) {
    ringing_call("<sip:a@b>");
    // This host marks the path as the name of a built-in ring and not as something to fetch.
    gui().alert_info_host = str("127.0.0.1");
    // The number after "dr" starts at 2, so dr2 is program 0 and dr5 program 3. Letter case does
    // not matter, and a number beyond the table or another name gives the default ringer.
    struct row {
        const char* path;
        std::string program;
    } rows[] = {
        {"/Bellcore-dr2", text(bellcore_program(0))},
        {"/Bellcore-dr3", text(bellcore_program(1))},
        {"/bellcore-DR5", text(bellcore_program(3))},
        {"/Bellcore-dr9", text(gui().default_ringer)},
        {"/other", text(gui().default_ringer)},
    };
    for (const row& r : rows) {
        gui().alert_info_file = str(r.path);
        sent();
        gui().send_ringer(4);
        const std::vector<std::string> out = output();
        // Ends the test before back() is called on an empty list.
        ASSERT_FALSE(out.empty()) << r.path;
        EXPECT_EQ(out.back(), r.program) << r.path;
    }
    EXPECT_EQ(bellcore_count(), 4);
    EXPECT_EQ(text(bellcore_name(2)), "Bellcore-dr4");
    EXPECT_EQ(text(bellcore_program(3)), "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 10 0\n");
    // Index 4 is one past the last of the four entries and gives an empty name, not a read beyond
    // the table.
    EXPECT_TRUE(bellcore_name(4).is_empty());
}

TEST_F(GuiRingers, SoundFromTheWebIsCachedForTheNextCall) {
    ringing_call("<sip:a@b>");
    gui().alert_info_host = str("192.0.2.5:80");
    gui().alert_info_file = str("/ring.wav");
    sent();
    gui().send_ringer(4);
    EXPECT_EQ(fetches(), 1);
    EXPECT_TRUE(output().empty());  // nothing plays until the sound is in
    downloaded("192.0.2.5:80", "/ring.wav", 200, wave("\x01\x02\x03\x04"));
    // The order matters: the old file is deleted, the new sound stored, and only then the program
    // sent that plays it.
    EXPECT_EQ(output(), (std::vector<std::string>{"DELETE", "FILE 4", text(ringer_program(0))}));
    // The next call with the same Alert-Info plays from the cache.
    gui().send_ringer(4);
    // Still 1, so the second ring made no request and took the sound from the cache.
    EXPECT_EQ(fetches(), 1);
    EXPECT_EQ(output(), (std::vector<std::string>{"DELETE", "FILE 4", text(ringer_program(0))}));
    // Five other sounds later the first one is fetched again.
    for (int i = 0; i < gui_object::ringer_cache_size; i++) {
        // Each path is different and so takes a place of its own. After five of them /ring.wav has
        // been pushed out.
        const std::string path = "/r" + std::to_string(i) + ".wav";
        downloaded("192.0.2.5:80", path.c_str(), 200, wave("ab"));
    }
    sent();
    gui().send_ringer(4);
    EXPECT_EQ(fetches(), 2);
}

TEST_F(GuiRingers, ASlowOrFailedDownloadGivesTheDefaultRinger) {
    ringing_call("<sip:a@b>");
    settings().set(setting_id::ring_source, str("default"), true);
    settings().set(setting_id::custom_melody_url, str("http://192.0.2.5/slow.wav"), true);
    // The last argument is the wait in milliseconds. Advancing the timers by the same 10000 below
    // reaches its end exactly.
    gui().play_ringer_url(str("http://192.0.2.5/slow.wav"), str(), str(), 10000);
    sent();
    test_support::advance_timers(10000);
    // When the wait is over the built-in sound of 38139 bytes is stored in place of the missing
    // one, followed by the default program.
    EXPECT_EQ(output(), (std::vector<std::string>{"DELETE", "FILE 38139", text(gui().default_ringer)}));
    // Arriving late it only fills the cache.
    downloaded("192.0.2.5:80", "/slow.wav", 200, wave("abcd"));
    // The call already rings with the default, so a late sound must not interrupt it.
    EXPECT_TRUE(output().empty());
    // The two bytes of each 16-bit sample are swapped, as WAVE stores the low byte first and the
    // phone wants the high byte first: "ab" "cd" becomes "ba" "dc".
    EXPECT_EQ(text(gui().find_cached_ringer()), "badc");
    // A failed download while the call rings: the built-in sound.
    gui().play_ringer_url(str("http://192.0.2.5/missing.wav"), str(), str(), 10000);
    sent();
    downloaded("192.0.2.5:80", "/missing.wav", 404, "not here");
    // A failure is acted on at once, without waiting for the 10000 ms to pass.
    EXPECT_EQ(output(), (std::vector<std::string>{"DELETE", "FILE 38139", text(gui().default_ringer)}));
    // A body that is no WAVE is cached as a miss.
    gui().play_ringer_url(str("http://192.0.2.5/page.htm"), str(), str(), 10000);
    // Taken after the first request for the page, so the increase by one below belongs to the
    // second request alone.
    const int before = fetches();
    downloaded("192.0.2.5:80", "/page.htm", 200, "<html></html>");
    gui().play_ringer_url(str("http://192.0.2.5/page.htm"), str(), str(), 10000);
    // The useless body was not kept as a sound, so asking for the same URL fetches it again.
    EXPECT_EQ(fetches(), before + 1);
}

TEST_F(GuiRingers, TheRingerFile) {
    // An empty sound stands for the built-in one, which is why a full file is sent.
    gui().store_ringer(str());
    const std::vector<std::string> r = requests_without_cseq();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "FILE DELETE LPCP/1.1\r\nName: RINGER\r\nContent-Length: 0\r\n\r\n");
    // Only the headers are compared here; the body is the sound itself, examined below.
    EXPECT_EQ(r[1].substr(0, r[1].find("\r\n\r\n") + 4),
              "FILE STORE LPCP/1.1\r\nName: RINGER\r\nContent-Length: 38139\r\n\r\n");
    // The built-in sound is a sound: samples that move, never clipped.
    const str sound = builtin_ringer_sound();
    ASSERT_EQ(sound.length(), builtin_ringer_size);
    int loudest = 0;
    // Samples are two bytes wide. The condition on i + 1 leaves out a last byte without a partner,
    // as an odd length has.
    for (int i = 0; i + 1 < sound.length(); i += 2) {
        // High byte first. The casts to unsigned char keep a byte of 0x80 or more from being
        // extended with its sign and spoiling the other half.
        const int v = static_cast<int16_t>((static_cast<unsigned char>(sound[i]) << 8) |
                                           static_cast<unsigned char>(sound[i + 1]));
        // v is an int, so negating -32768 does not overflow.
        loudest = std::max(loudest, v < 0 ? -v : v);
    }
    EXPECT_GT(loudest, 4000);
    // 32767 is the largest 16-bit sample, so staying below it means that no peak reaches the
    // limit.
    EXPECT_LT(loudest, 32767);
    // A plain delete has no Content-Length header, unlike the delete that store_ringer() sends
    // ahead of a file.
    gui().delete_ringer(str());
    EXPECT_EQ(requests_without_cseq(), std::vector<std::string>{"FILE DELETE LPCP/1.1\r\nName: RINGER\r\n\r\n"});
}

}  // namespace
