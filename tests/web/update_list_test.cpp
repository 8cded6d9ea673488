// The update description read into the phone's three lists, directly and as
// the answer of a web client request.
#include <gtest/gtest.h>

#include "web/update_list.h"
#include "web_client_fixture.h"

using namespace test_support;

namespace {

// Copies the list into standard strings, so that a whole list can be compared in one check and a
// mismatch prints its entries.
std::vector<std::string> all(const list_str& list) {
    std::vector<std::string> out;
    for (const str& s : list) out.push_back(text(s));
    return out;
}

// The second entry has its tag in capitals, a CRLF and a tab between tags, and an entity that must
// come out as "&"; it still has to be read like the first. The note element is passed over, and
// the third entry lacks its annotation, so it is left out and logged once.
const char* const two_and_a_half =
    "<?xml version=\"1.0\"?>\n<updates>\n"
    "  <update><url>http://u/a.bin</url><description>First</description><annotation>A</annotation></update>\n"
    "  <note>skipped</note>\n"
    "  <UPDATE>\r\n\t<url>http://u/b.bin</url><description>Second &amp; more</description>"
    "<annotation>B</annotation></UPDATE>\n"
    "  <update><url>http://u/c.bin</url><description>No annotation</description></update>\n"
    "</updates>\n";

}  // namespace

TEST(UpdateList, ReadsTheDescriptionTable) {
    struct read_case {
        const char* name;
        const char* document;
        bool read;
        std::vector<std::string> urls;
        std::vector<std::string> descriptions;
        int incomplete_lines;
    } cases[] = {
        {"two complete, one without annotation", two_and_a_half, true, {"http://u/a.bin", "http://u/b.bin"},
         {"First", "Second & more"}, 1},
        {"another root keeps the old lists", "<firmware><update/></firmware>", false, {"old"}, {"old text"}, 0},
        {"not XML keeps the old lists", "HTTP garbage", false, {"old"}, {"old text"}, 0},
        {"an empty list empties it", "<updates></updates>", true, {}, {}, 0},
    };
    install_log_hooks();
    set_log_level(9);
    // The lists start with one old entry in each case, which separates a refused document from an
    // empty one: "HTTP garbage" leaves "old" in place, while an empty updates element leaves
    // nothing.
    for (const auto& c : cases) {
        log_buffer_clear();
        update_list list;
        list.urls.push_back(str("old"));
        list.descriptions.push_back(str("old text"));
        list.annotations.push_back(str("x"));
        EXPECT_EQ(list.read(str(c.document)), c.read) << c.name;
        EXPECT_EQ(all(list.urls), c.urls) << c.name;
        EXPECT_EQ(all(list.descriptions), c.descriptions) << c.name;
        // The three lists belong together by index, so an entry left out for its missing
        // annotation must be missing from all three.
        EXPECT_EQ(list.annotations.size(), list.urls.size()) << c.name;
        EXPECT_EQ(log_lines_with("Received incomplete update description"), c.incomplete_lines) << c.name;
    }
    update_list list;
    list.read(str(two_and_a_half));
    EXPECT_EQ(text(list.url(1)), "http://u/b.bin");
    EXPECT_EQ(text(list.annotation(0)), "A");
    // Two entries were stored, so index 2 is one past the last; the accessor answers with empty
    // text.
    EXPECT_EQ(text(list.description(2)), "");
    set_log_level(0);
}

using UpdateCheck = web_client_fixture;

// The messages of the start are read away first, so the two that follow are the tunnel's setup and
// the request sent through it. The second check opens tunnel 2, hence pdu(2).
TEST_F(UpdateCheck, FetchesTheDescriptionIntoThePhonesList) {
    the_phone->settings.set(setting_id::updates_url, str("http://192.0.2.8:8080/drux710/updates.xml"), true);
    messages();
    update_check();
    const auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].header("Remote"), "192.0.2.8:8080");
    EXPECT_EQ(m[1].body.rfind("GET /drux710/updates.xml HTTP/1.1\r\n", 0), 0u);
    const std::string document = two_and_a_half;
    pdu(1, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document);
    EXPECT_EQ(all(the_phone->updates.urls), (std::vector<std::string>{"http://u/a.bin", "http://u/b.bin"}));

    // A failed fetch leaves the list and names the host and file.
    update_check();
    pdu(2, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(the_phone->updates.size(), 2);
    EXPECT_EQ(log_lines_with("Update: Retrieving update description from host 192.0.2.8:8080 file "
                             "/drux710/updates.xml failed"),
              1);
}
