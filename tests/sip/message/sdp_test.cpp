// SDP descriptions: the phone's defaults, parsing of received descriptions
// (direction, attributes, key, first c= line), the fixed print order, and
// descriptions captured from real peers read and written back.
#include "sip/message/sdp_session.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "foundation/field_reader.h"
#include "packet_test_support.h"

using sip_test::crlf;
using sip_test::make;
using sip_test::text;
using sip_test::texts;

namespace {

// Feeds SDP text to sdp_session::parse, compares the fields it fills, and checks what print writes
// from them. A session can be parsed into repeatedly: the media list is replaced by each
// description, while the key stays when no k= line comes and the direction stays when no media
// section comes. Most bodies are written with "\n" and pass through crlf first. This sample is
// shared by two tests; it has a c= line at both levels with different addresses, and its direction
// line stands among the media attributes.
const char* const offer =
    "v=0\n"
    "o=alice 2890844526 2890844527 IN IP4 host.example.com\n"
    "s=-\n"
    "c=IN IP4 10.0.0.5\n"
    "t=0 0\n"
    "m=audio 49170 RTP/AVP 0 8 101\n"
    "c=IN IP4 10.0.0.6\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=ptime:20\n"
    "a=sendonly\n";

TEST(SdpSession, DefaultsPrintTheFixedSkeleton) {
    sdp_session s;
    EXPECT_EQ(s.defaults_only, 1);
    EXPECT_EQ(s.session_id, s.session_version);
    // The id is not a fixed number, so the expected text is built from the value the session
    // holds. Empty fields still print their lines, such as "t=" with nothing behind it.
    const std::string id = std::to_string(s.session_id);
    EXPECT_EQ(text(s.print()), crlf("v=0\no=root " + id + " " + id + " IN IP4 \ns=call\nc=IN IP4 \nt=\n"));
}

TEST(SdpSession, PrintsMediaKeyAndDirectionInFixedOrder) {
    sdp_session s;
    s.session_id = 7;
    // The largest 32-bit unsigned value; printed as signed it would come out as -1.
    s.session_version = 4294967295u;
    s.origin_address = "192.168.1.20";
    s.connection_address = "192.168.1.20";
    s.timing = "0 0";
    // The length 4 is given explicitly because the first byte is NUL and would otherwise end the
    // string at once.
    s.key = make(std::string("\x00\x01\xfe\xff", 4));
    sdp_media audio;
    audio.media = "audio";
    audio.port = "5004";  // no formats: written as "0"
    audio.attributes.push_back("ptime:20");
    sdp_media video;
    video.media = "video";
    video.port = "5006";
    video.formats = "96";
    s.media.push_back(audio);
    s.media.push_back(video);
    // The direction is held once per session and printed once, after the last section. The key is
    // also held once, but its k= line is repeated in each section, ahead of the attributes.
    s.direction = "sendonly";
    EXPECT_EQ(text(s.print()), crlf("v=0\n"
                                    "o=root 7 4294967295 IN IP4 192.168.1.20\n"
                                    "s=call\n"
                                    "c=IN IP4 192.168.1.20\n"
                                    "t=0 0\n"
                                    "m=audio 5004 RTP/AVP 0\n"
                                    "k=base64:AAH+/w==\n"
                                    "a=ptime:20\n"
                                    "m=video 5006 RTP/AVP 96\n"
                                    "k=base64:AAH+/w==\n"
                                    "a=sendonly\n"));
}

TEST(SdpSession, LongKeyStaysOnOneLine) {
    sdp_session s;
    s.key = make(std::string(90, 'k'));
    // The k= lines are printed below m= lines, so the session needs a section, even an empty one,
    // for the key to appear.
    s.media.push_back(sdp_media());
    const std::string out = text(s.print());
    const size_t k = out.find("k=base64:");
    ASSERT_NE(k, std::string::npos);
    // Cuts from "k=" to the next CR LF. A key wrapped as in MIME, at 76 characters, would come out
    // shorter than the 9 characters of "k=base64:" plus 120.
    const std::string line = out.substr(k, out.find("\r\n", k) - k);
    EXPECT_EQ(line.size(), 9u + 120u);  // 90 bytes are 120 Base64 characters
    sdp_session back;
    back.parse(make(out));
    EXPECT_EQ(text(back.key), std::string(90, 'k'));
}

TEST(SdpSession, ParsesOriginConnectionAndAttributes) {
    sdp_session s;
    s.parse(make(crlf(offer)));
    EXPECT_EQ(s.defaults_only, 0);
    EXPECT_EQ(text(s.user), "alice");
    // Both numbers lie above 2147483647 and would not fit a signed 32-bit field.
    EXPECT_EQ(s.session_id, 2890844526u);
    EXPECT_EQ(s.session_version, 2890844527u);
    EXPECT_EQ(text(s.origin_address), "host.example.com");
    EXPECT_EQ(text(s.session_name), "-");
    EXPECT_EQ(text(s.timing), "0 0");
    EXPECT_EQ(text(s.connection_address), "10.0.0.5");  // the first c= line counts
    EXPECT_EQ(text(s.direction), "sendonly");
    ASSERT_EQ(s.media.size(), 1);
    const sdp_media& m = s.media.front();
    EXPECT_EQ(text(m.media), "audio");
    EXPECT_EQ(text(m.port), "49170");
    EXPECT_EQ(text(m.formats), "0 8 101");
    // "sendonly" is missing from the list on purpose: parse moves the direction line into
    // s.direction.
    EXPECT_EQ(texts(m.attributes), (std::vector<std::string>{"rtpmap:0 PCMU/8000", "rtpmap:8 PCMA/8000",
                                                            "rtpmap:101 telephone-event/8000", "ptime:20"}));
    // The result is the whole value behind "rtpmap:", payload type included. An unknown type gives
    // an empty text.
    EXPECT_EQ(text(m.rtpmap("0")), "0 PCMU/8000");
    EXPECT_EQ(text(m.rtpmap("101")), "101 telephone-event/8000");
    EXPECT_EQ(text(m.rtpmap("9")), "");
    EXPECT_EQ(text(m.ptime()), "20");
    EXPECT_EQ(text(m.setup()), "");
}

TEST(SdpSession, AttributeReaders) {
    struct reader_case {
        const char* attribute;
        std::string (*read)(const sdp_media&);
        const char* expected;
    };
    const reader_case cases[] = {
        {"srcadr:10.1.1.1:4000", [](const sdp_media& m) { return text(m.source_address()); }, "10.1.1.1"},
        {"x-private:10.1.1.2", [](const sdp_media& m) { return text(m.source_address()); }, "10.1.1.2"},
        {"setup:actpass", [](const sdp_media& m) { return text(m.setup()); }, "actpass"},
        {"SETUP:active:x", [](const sdp_media& m) { return text(m.setup()); }, "active"},
        {"x-ssrc:12345678", [](const sdp_media& m) { return text(m.ssrc()); }, "12345678"},
        {"PTIME:30", [](const sdp_media& m) { return text(m.ptime()); }, "30"},
        {"ptimex:30", [](const sdp_media& m) { return text(m.ptime()); }, ""},
        {"rtpmap:18 G729/8000", [](const sdp_media& m) { return text(m.rtpmap("18")); }, "18 G729/8000"},
        {"rtpmap:18 G729/8000", [](const sdp_media& m) { return text(m.rtpmap("1")); }, ""},
    };
    for (const reader_case& c : cases) {
        sdp_media m;
        // An unrelated line comes first, so a reader that looks only at the front of the list
        // fails.
        m.attributes.push_back("sendrecv-not");
        m.attributes.push_back(c.attribute);
        EXPECT_EQ(c.read(m), c.expected) << c.attribute;
    }
}

TEST(SdpSession, RtpmapIndexKeepsTheFirstLineOfEachType) {
    sdp_media m;
    // Type 96 occurs twice and the opus line, being first, must win. "rtpmap:99" has no codec but
    // still counts as an entry, whereas "rtpmapx:98" is another attribute and leaves 98 unknown.
    for (const char* a : {"rtpmap:96 opus/48000/2", "fmtp:96 useinbandfec=1", "RTPMAP:97 speex/8000",
                          "rtpmap:96 PCMU/8000", "rtpmapx:98 x/8000", "rtpmap:", "rtpmap:99"})
        m.attributes.push_back(a);
    // Built only after the last attribute is added, so that it covers all of them.
    const sdp_rtpmap_index rtpmaps(m);
    const char* const types[][2] = {
        {"96", "96 opus/48000/2"}, {"97", "97 speex/8000"}, {"98", ""}, {"99", "99"}, {"0", ""}, {"", ""},
    };
    for (const auto& t : types) {
        EXPECT_EQ(text(rtpmaps.find(make(t[0]))), t[1]) << t[0];
        // The direct walk over the attributes must give the same answers as the index, including
        // the first-line rule.
        EXPECT_EQ(text(m.rtpmap(make(t[0]))), t[1]) << t[0];
    }
}

TEST(SdpSession, SavpIsReadAndWrittenAsAvp) {
    sdp_session s;
    s.parse(make(crlf("v=0\no=- 1 1 IN IP4 a\ns=x\nc=IN IP4 a\nt=0 0\nm=audio 4000 RTP/SAVP 0 18\n")));
    ASSERT_EQ(s.media.size(), 1);
    EXPECT_EQ(text(s.media.front().port), "4000");
    EXPECT_EQ(text(s.media.front().formats), "0 18");
    // The profile of the m= line is not kept: SAVP goes in and AVP comes out, with port and
    // formats unchanged.
    EXPECT_NE(text(s.print()).find("m=audio 4000 RTP/AVP 0 18\r\n"), std::string::npos);
}

TEST(SdpSession, DirectionFollowsTheAudioSection) {
    struct direction_case {
        const char* name;
        const char* before;  // direction held before the parse
        const char* body;
        const char* expected;
    };
    // An audio section decides the direction, also by having no such line: "sendonly" held before
    // becomes empty. Without any section the old value stays. Direction lines at session level or
    // in a video section do not count.
    const direction_case cases[] = {
        {"audio sets it", "", "m=audio 1 RTP/AVP 0\na=recvonly\n", "recvonly"},
        {"case of the word ignored", "", "m=audio 1 RTP/AVP 0\na=Inactive\n", "Inactive"},
        {"audio without a line clears it", "sendonly", "m=audio 1 RTP/AVP 0\na=ptime:20\n", ""},
        {"no section keeps it", "sendonly", "", "sendonly"},
        {"session level is passed over", "", "a=sendonly\nm=audio 1 RTP/AVP 0\n", ""},
        {"video does not set it", "", "m=video 1 RTP/AVP 96\na=sendonly\n", ""},
        {"video after audio keeps audio's", "", "m=audio 1 RTP/AVP 0\na=sendonly\nm=video 2 RTP/AVP 96\n",
         "sendonly"},
    };
    for (const direction_case& c : cases) {
        sdp_session s;
        s.direction = c.before;
        s.parse(make(crlf(std::string("v=0\no=- 1 1 IN IP4 a\ns=-\nc=IN IP4 a\nt=0 0\n") + c.body)));
        EXPECT_EQ(text(s.direction), c.expected) << c.name;
        // The word is kept out of the attributes even where it sets nothing, as in the video case;
        // otherwise it would be printed again as an ordinary attribute.
        for (const sdp_media& m : s.media)
            for (const str& a : m.attributes) EXPECT_NE(text(a), "sendonly") << c.name;
    }
}

TEST(SdpSession, KeyLines) {
    sdp_session s;
    EXPECT_EQ(s.key_given, 0);
    // The two k= lines carry different keys, so reading the wrong one shows.
    s.parse(make(crlf("v=0\nk=base64:c2Vzc2lvbg==\nm=audio 1 RTP/AVP 0\nk=base64:a2V5\n")));
    EXPECT_EQ(text(s.key), "key");  // a k= line before the first m= line is passed over
    EXPECT_EQ(s.key_given, 1);
    s.parse(make(crlf("v=0\nm=audio 1 RTP/AVP 0\nk=clear\n")));
    EXPECT_EQ(text(s.key), "");  // no ':' empties the key
    s.key = "kept";
    // Without a k= line, parse leaves both the key and key_given as they were, so a session used
    // again still holds those of an earlier description.
    s.parse(make(crlf("v=0\nm=audio 1 RTP/AVP 0\n")));
    EXPECT_EQ(text(s.key), "kept");
    EXPECT_EQ(s.key_given, 1);
}

// A k= line asks for SRTP; its key is read only from plain Base64 of the
// base64 method: a key with a byte left out or shifted would be a wrong key.
TEST(SdpSession, KeysAreReadFromPlainBase64Only) {
    // The key is a std::string and not a literal because one row expects a NUL byte inside it.
    struct row {
        const char* line;
        std::string key;
    } rows[] = {
        {"k=base64:a2V5", "key"},
        {"k=BASE64:a2V5", "key"},
        {"k=base64:a2V5MQ==", "key1"},
        {"k=base64: a2V5MQ== ", "key1"},
        {"k=base64:CgAN", std::string("\n\0\r", 3)},
        {"k=base64:a2*V5", ""},
        {"k=base64:a2 V5", ""},
        {"k=base64:a2V5MQ===", ""},
        {"k=base64:a2V=5MQ", ""},
        {"k=base64:", ""},
        {"k=clear:a2V5", ""},
        {"k=prompt", ""},
    };
    // Each row gets a new session, so key_given can only come from its own line. It is 1 for
    // refused keys too, which lets a caller tell an unusable key from no k= line. Blanks around
    // the value are dropped, but one inside it, as in "a2 V5", empties the key, as do a wrong
    // number of '=' and a method other than base64.
    for (const row& r : rows) {
        sdp_session s;
        s.parse(make(crlf(std::string("v=0\nm=audio 1 RTP/AVP 0\n") + r.line + "\n")));
        EXPECT_EQ(text(s.key), r.key) << r.line;
        EXPECT_EQ(s.key_given, 1) << r.line;
    }
}

TEST(SdpSession, DescriptionWithoutMediaAndOddLines) {
    sdp_session s;
    // The section put in beforehand must disappear although the description has no m= line.
    s.media.push_back(sdp_media());
    s.parse(make(crlf("v=0\no=bob 5 6 IN IP4 b\ns=y\nc=IN IP4 b\nt=0 0\n")));
    EXPECT_TRUE(s.media.empty());
    EXPECT_EQ(text(s.connection_address), "b");

    // Short lines, lines without '=', bare LF and c=/b=/i= lines in a section.
    s.parse(make("v=0\nm=audio 9 RTP/AVP 8\nx\n\nab\nc=IN IP4 q\nb=AS:64\ni=info\na=rtpmap:8 PCMA/8000"));
    // "x", the empty line and "ab" are skipped without ending the section, and the last line is
    // read although no line end follows it. The b= and i= lines do not become attributes.
    ASSERT_EQ(s.media.size(), 1);
    EXPECT_EQ(texts(s.media.front().attributes), std::vector<std::string>{"rtpmap:8 PCMA/8000"});
    // With no c= line at session level, the one inside the section is the first and supplies the
    // address.
    EXPECT_EQ(text(s.connection_address), "q");
    // The parse before had set it to 5, so a description without an o= line resets the number.
    EXPECT_EQ(s.session_id, 0u);  // no o= line

    // Empty text: nothing but the flag changes.
    sdp_session e;
    e.parse(str());
    EXPECT_EQ(e.defaults_only, 0);
    EXPECT_TRUE(e.media.empty());
}

TEST(SdpSession, PrintedDescriptionReadsBackTheSame) {
    sdp_session s;
    s.parse(make(crlf(offer)));
    const str printed = s.print();
    sdp_session again;
    again.parse(printed);
    // The second print is compared with the first and not with the offer, because the c= line of
    // the section is not written back. From the first print on, the text has to stay the same.
    EXPECT_EQ(text(again.print()), text(printed));
    EXPECT_EQ(text(printed), crlf("v=0\n"
                                  "o=alice 2890844526 2890844527 IN IP4 host.example.com\n"
                                  "s=-\n"
                                  "c=IN IP4 10.0.0.5\n"
                                  "t=0 0\n"
                                  "m=audio 49170 RTP/AVP 0 8 101\n"
                                  "a=rtpmap:0 PCMU/8000\n"
                                  "a=rtpmap:8 PCMA/8000\n"
                                  "a=rtpmap:101 telephone-event/8000\n"
                                  "a=ptime:20\n"
                                  "a=sendonly\n"));
}

// Descriptions captured from sipp and baresip (tests/sip/message/fixtures/
// *.sdp): every one is read, written in our order and read again to the same
// values, and the values a call needs are there.
TEST(SdpSession, CapturedPeerDescriptions) {
    const std::string dir = sip_test::fixture_dir();
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The length check keeps the subtraction from wrapping for short names and leaves out a
        // file called just ".sdp".
        if (name.size() > 4 && name.substr(name.size() - 4) == ".sdp") files.push_back(name);
    }
    closedir(d);
    // Without this, a directory with no descriptions would pass with nothing tested.
    ASSERT_FALSE(files.empty());
    for (const std::string& name : files) {
        std::string body;
        ASSERT_TRUE(sip_test::read_file(dir + "/" + name, body)) << name;
        sdp_session s;
        // The body goes in as read, without crlf, so that the line ends are those of the capture.
        s.parse(make(body));
        ASSERT_FALSE(s.media.empty()) << name;
        EXPECT_FALSE(s.connection_address.is_empty()) << name;
        EXPECT_FALSE(s.origin_address.is_empty()) << name;
        const sdp_media& audio = s.media.front();
        EXPECT_EQ(text(audio.media), "audio") << name;
        // Port 0 in SDP means that the stream is refused or switched off, which would be no use
        // for a call.
        EXPECT_GT(audio.port.value(), 0) << name;
        EXPECT_FALSE(audio.formats.is_empty()) << name;
        const std::string first_format = text(audio.formats.get_field(0, ' '));
        // RTP payload types from 96 on are dynamic and have no codec without an rtpmap line; lower
        // ones may do without it. The empty check comes first because std::stoi throws on an empty
        // text.
        if (!first_format.empty() && std::stoi(first_format) >= 96) {
            EXPECT_FALSE(audio.rtpmap(make(first_format)).is_empty()) << name;
        }

        // The index of the rtpmap lines answers as the walk over them does.
        const sdp_rtpmap_index rtpmaps(audio);
        field_reader formats(audio.formats, ' ');
        // An empty field marks the end of the format list.
        for (str format = formats.next(); !format.is_empty(); format = formats.next())
            EXPECT_EQ(text(rtpmaps.find(format)), text(audio.rtpmap(format))) << name << " " << text(format);

        const str printed = s.print();
        sdp_session back;
        back.parse(printed);
        EXPECT_EQ(text(back.print()), text(printed)) << name;
        // Equal prints alone would not show a value that was already lost in the first print, so
        // the fields are also compared with those read from the capture.
        EXPECT_EQ(text(back.user), text(s.user)) << name;
        EXPECT_EQ(back.session_id, s.session_id) << name;
        EXPECT_EQ(back.session_version, s.session_version) << name;
        EXPECT_EQ(text(back.connection_address), text(s.connection_address)) << name;
        EXPECT_EQ(text(back.direction), text(s.direction)) << name;
        // This has to be an ASSERT: the loop below moves an iterator over s.media in step with
        // back.media, and with more sections in back it would run past the end.
        ASSERT_EQ(back.media.size(), s.media.size()) << name;
        auto a = s.media.begin();
        for (const sdp_media& m : back.media) {
            EXPECT_EQ(text(m.media), text(a->media)) << name;
            EXPECT_EQ(text(m.port), text(a->port)) << name;
            EXPECT_EQ(text(m.formats), text(a->formats)) << name;
            EXPECT_EQ(texts(m.attributes), texts(a->attributes)) << name;
            ++a;
        }
    }
}

}  // namespace
