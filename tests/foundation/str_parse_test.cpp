// String parsing: lines, fields, records and pieces.
#include "foundation/str.h"
#include "foundation/field_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies by length, so NUL bytes inside a piece survive into the comparison. An empty str becomes
// an empty std::string, so checks made through this helper cannot tell an empty result from one
// that was not found.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// Every line of a text, with get_line, as long as has_line says there is one.
std::vector<std::string> lines_of(const str& s, bool fold) {
    std::vector<std::string> out;
    // has_line ends the loop, not an empty line: "a\r\rb" must still reach "b" after the empty
    // line between the two CRs.
    for (int n = 0; s.has_line(n, fold); n++) out.push_back(text(s.get_line(n, fold)));
    return out;
}

using lines = std::vector<std::string>;

// The input is a std::string because the binary row holds a NUL that a plain C string would end
// at. The folded lines are expected with fold set, the unfolded ones without it.
struct lines_case {
    const char* name;
    std::string s;
    lines folded;
    lines unfolded;
};

// ---- lines -------------------------------------------------------------------

TEST(StrLines, EveryLineEndForm) {
    // A line end is CR LF, LF CR, a lone CR or a lone LF, and a pair is taken before a single
    // byte. So "a\n\r\nb" reads as LF CR and then LF, which leaves one empty line between "a" and
    // "b". A line end at the very end opens no further line. Folding joins lines only over CR LF
    // followed by a blank or tab, and it applies to an empty line too: in "a\r\n\r\n b" the second
    // line is "\r\n b".
    const lines_case cases[] = {
        {"mixed", "a\r\nb\nc", {"a", "b", "c"}, {"a", "b", "c"}},
        {"crlf continued", "x\r\n y\r\nz", {"x\r\n y", "z"}, {"x", " y", "z"}},
        {"tab continued", "x\r\n\ty", {"x\r\n\ty"}, {"x", "\ty"}},
        {"lf not continued", "x\n y", {"x", " y"}, {"x", " y"}},
        {"cr not continued", "x\r y", {"x", " y"}, {"x", " y"}},
        {"lfcr not continued", "x\n\r y", {"x", " y"}, {"x", " y"}},
        {"cr cr", "a\r\rb", {"a", "", "b"}, {"a", "", "b"}},
        {"lf cr", "a\n\rb", {"a", "b"}, {"a", "b"}},
        {"lf lf", "a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
        {"crlf crlf", "a\r\n\r\nb", {"a", "", "b"}, {"a", "", "b"}},
        {"lf cr lf", "a\n\r\nb", {"a", "", "b"}, {"a", "", "b"}},
        {"cr lf cr", "a\r\n\rb", {"a", "", "b"}, {"a", "", "b"}},
        {"trailing crlf", "a\r\n", {"a"}, {"a"}},
        {"trailing cr", "a\r", {"a"}, {"a"}},
        {"trailing lf", "a\n", {"a"}, {"a"}},
        {"trailing lfcr", "a\n\r", {"a"}, {"a"}},
        {"two lines", "a\r\nb", {"a", "b"}, {"a", "b"}},
        {"empty", "", {}, {}},
        {"only crlf", "\r\n", {""}, {""}},
        {"two empty", "\r\n\r\n", {"", ""}, {"", ""}},
        {"double continuation", "x\r\n \r\n y\r\nz", {"x\r\n \r\n y", "z"}, {"x", " ", " y", "z"}},
        {"continued after empty", "a\r\n\r\n b", {"a", "\r\n b"}, {"a", "", " b"}},
        {"binary", std::string("a\0b\r\nc", 6), {std::string("a\0b", 3), "c"}, {std::string("a\0b", 3), "c"}},
    };
    for (const lines_case& c : cases) {
        SCOPED_TRACE(c.name);
        const str s(c.s.data(), static_cast<int>(c.s.size()));
        EXPECT_EQ(lines_of(s, true), c.folded);
        EXPECT_EQ(lines_of(s, false), c.unfolded);
        // Past the last line: empty, the length, no line.
        const int k = static_cast<int>(c.folded.size());
        // The count of folded lines is the first number past the end, since lines are numbered
        // from 0. For the empty text it is 0, where the start offset and the length are both 0.
        EXPECT_TRUE(s.get_line(k, true).is_empty());
        EXPECT_EQ(s.first_letter_of_line(k, true), s.length());
        EXPECT_FALSE(s.has_line(k, true));
    }
}

TEST(StrLines, MixedLineEndsAndLinesPastEitherEnd) {
    const str s("a\r\nb\nc");
    EXPECT_EQ(text(s.get_line(1, false)), "b");
    EXPECT_EQ(text(s.get_line(2, false)), "c");
    EXPECT_EQ(text(s.get_line(3, false)), "");
    EXPECT_EQ(text(s.get_line(-4, false)), "a");
}

struct position_case {
    const char* s;
    int n;
    int first;
    int last;
};

TEST(StrLines, FirstAndLastLetter) {
    const position_case cases[] = {
        {"a\r\nb\nc", 0, 0, 1},   {"a\r\nb\nc", 1, 3, 4},  {"a\r\nb\nc", 2, 5, 6},
        {"a\r\nb\nc", 3, 6, 6},   {"a\r\nb\nc", -1, 0, 1}, {"a\r\nb\nc", 10, 6, 6},
        {"a\r\n\r\nb", 1, 3, 1},  // the empty line: moved back over every line end
        {"\r\n", 0, 0, 0},        {"abc", 0, 0, 3},        {"", 0, 0, 0},
        {"", 2, 0, 0},            {"ab\n\rcd\r", 1, 4, 6},
    };
    for (const position_case& c : cases) {
        SCOPED_TRACE(std::string(c.s) + " line " + std::to_string(c.n));
        const str s(c.s);
        EXPECT_EQ(s.first_letter_of_line(c.n, false), c.first);
        EXPECT_EQ(s.last_letter_of_line(c.n, false), c.last);
    }
    const str folded("x\r\n y\r\nz");
    EXPECT_EQ(folded.first_letter_of_line(1, true), 7);
    EXPECT_EQ(folded.last_letter_of_line(0, true), 5);
    EXPECT_EQ(folded.first_letter_of_line(1, false), 3);
}

TEST(StrLines, LinesAreViews) {
    const str s("first\r\nsecond\r\n");
    const str l = s.get_line(1, true);
    EXPECT_EQ(text(l), "second");
    // Compares the storage itself, not the text, so a get_line that returned a copy would fail
    // here although its text is right.
    EXPECT_EQ(l.storage(), s.storage());
}

struct cut_case {
    const char* s;
    bool fold;
    const char* line;
    const char* rest;
};

// cut_line returns the first line and shortens the str it is called on by that line and exactly
// one line end. "\r\n\r\n" therefore yields an empty line and leaves "\r\n", so a caller can still
// see the second empty line. A last line without a line end leaves nothing.
TEST(StrLines, CutLine) {
    const cut_case cases[] = {
        {"abc\r\n", true, "abc", ""},
        {"abc\r\ndef", true, "abc", "def"},
        {"abc", true, "abc", ""},
        {"", true, "", ""},
        {"abc\n\rdef", true, "abc", "def"},
        {"abc\rdef", true, "abc", "def"},
        {"abc\ndef\n", true, "abc", "def\n"},
        {"a\r\n b\r\nc", true, "a\r\n b", "c"},
        {"a\r\n b\r\nc", false, "a", " b\r\nc"},
        {"\r\nx", true, "", "x"},
        {"\r\n", true, "", ""},
        {"\r\n\r\n", true, "", "\r\n"},
        {"abc\r\n\r\n", true, "abc", "\r\n"},
        {"abc\r\r", true, "abc", "\r"},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.s);
        str s(c.s);
        const str line = s.cut_line(c.fold);
        EXPECT_EQ(text(line), c.line);
        EXPECT_EQ(text(s), c.rest);
    }
}

TEST(StrLines, CutLineLoopSharesBuffer) {
    const str message("LPCP/1.1 200 OK\r\nCSeq: 4\nName: SIP\rRemote: 1.2.3.4:5060\n\r\r\nbody");
    str rest = message;
    std::vector<std::string> got;
    // The loop tests what is left, not the line just cut, so the empty line does not stop it
    // before "body". After the port, LF CR ends the Remote line and the CR LF behind it forms that
    // empty line.
    while (!rest.is_empty()) {
        const str line = rest.cut_line(true);
        // Storage is compared for non-empty lines alone; what an empty line refers to is left
        // open.
        if (!line.is_empty()) {
            EXPECT_EQ(line.storage(), message.storage());
        }
        got.push_back(text(line));
    }
    const lines expected = {"LPCP/1.1 200 OK", "CSeq: 4", "Name: SIP", "Remote: 1.2.3.4:5060", "", "body"};
    EXPECT_EQ(got, expected);
    // Cutting moves the copy named rest, and the message it was made from must keep its full text.
    EXPECT_EQ(text(message).substr(0, 8), "LPCP/1.1");
}

struct edit_case {
    const char* s;
    int n;
    bool fold;
    const char* expected;
};

// A line goes together with the line end behind it, so deleting the last line of "a\r\nb" leaves
// "a\r\n", with the earlier line end in place. A number past the last line gives an empty result,
// not the unchanged text.
TEST(StrLines, DeleteLine) {
    const edit_case cases[] = {
        {"a\r\nb\r\nc", 1, false, "a\r\nc"},
        {"a\r\nb", 1, false, "a\r\n"},
        {"a", 0, false, ""},
        {"a\r\nb\r\nc", 0, false, "b\r\nc"},
        {"a\r\nb\r\nc", 2, false, "a\r\nb\r\n"},
        {"a\r\nb", 5, false, ""},
        {"a\r\n b\r\nc", 0, true, "c"},
        {"a\r\n b\r\nc", 0, false, " b\r\nc"},
        {"a\nb\rc", 1, false, "a\nc"},
        {"a\r\nb\r\n", 1, false, "a\r\n"},
        {"", 0, false, ""},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(std::string(c.s) + " line " + std::to_string(c.n));
        const str s(c.s);
        EXPECT_EQ(text(s.delete_line(c.n, c.fold)), c.expected);
        // The edit comes back as a new value; the str it was called on keeps its text.
        EXPECT_EQ(text(s), c.s);
    }
}

// The new text goes in exactly as given and no line end is added, so the caller supplies one where
// it is needed. insert_line with a number past the end appends, which is why that row puts the CR
// LF in front of the X.
TEST(StrLines, InsertAndReplaceLine) {
    const str s("a\r\nb\r\nc");
    EXPECT_EQ(text(s.insert_line("X\r\n", 0, false)), "X\r\na\r\nb\r\nc");
    EXPECT_EQ(text(s.insert_line("X\r\n", 1, false)), "a\r\nX\r\nb\r\nc");
    EXPECT_EQ(text(s.insert_line("\r\nX", 7, false)), "a\r\nb\r\nc\r\nX");
    // replace_line takes out the old line end as well, so the replacement has to bring its own
    // unless it becomes the last line.
    EXPECT_EQ(text(s.replace_line("X\r\n", 1, false)), "a\r\nX\r\nc");
    EXPECT_EQ(text(s.replace_line("X\r\n", 0, false)), "X\r\nb\r\nc");
    EXPECT_EQ(text(s.replace_line("X", 2, false)), "a\r\nb\r\nX");
    // A number past the last line drops the whole text, as delete_line does, and leaves just the
    // replacement.
    EXPECT_EQ(text(s.replace_line("X", 3, false)), "X");
    EXPECT_EQ(text(s), "a\r\nb\r\nc");
    EXPECT_EQ(text(str().insert_line("X", 0, false)), "X");
}

// ---- fields --------------------------------------------------------------------

struct set_field_case {
    // The field is the n-th piece alone; the rest runs from the start of that same field to the
    // end of the text, trailing separators included.
    std::string s;
    const char* set;
    int n;
    const char* field;
    const char* rest;
};

// Any byte of the set separates, a run of them counts as one separator, and leading ones are
// skipped, so "a,,b" has no empty field in the middle. A negative number means field 0, and one
// past the last gives an empty result. With an empty set the whole text is field 0.
TEST(StrFields, SetForm) {
    const set_field_case cases[] = {
        {"KEYS  DOWN LPCP/1.1", " ", 1, "DOWN", "DOWN LPCP/1.1"},
        {"KEYS  DOWN LPCP/1.1", " ", 2, "LPCP/1.1", "LPCP/1.1"},
        {"KEYS  DOWN LPCP/1.1", " ", 3, "", ""},
        {"KEYS  DOWN LPCP/1.1", " ", -2, "KEYS", "KEYS  DOWN LPCP/1.1"},
        {"  x", " ", 0, "x", "x"},
        {"a \t b", " \t", 1, "b", "b"},
        {"a,,b", ",", 1, "b", "b"},
        {"a  b c ", " ", 1, "b", "b c "},
        {"a b ", " ", 2, "", ""},
        {"", " ", 0, "", ""},
        {"   ", " ", 0, "", ""},
        {"\"a b\" c", " ", 0, "\"a", "\"a b\" c"},  // no quoting
        {"a\r\nb", " ", 0, "a\r\nb", "a\r\nb"},    // CR and LF are ordinary bytes
        {"a\r\nb", "\r\n", 1, "b", "b"},
        {"abc", "", 0, "abc", "abc"},
        {"abc", "", 1, "", ""},
    };
    // Several rows share one text, so the row's index is what identifies a failure.
    int i = 0;
    for (const set_field_case& c : cases) {
        SCOPED_TRACE(i++);
        const str s(c.s.data(), static_cast<int>(c.s.size()));
        EXPECT_EQ(text(s.get_field(c.n, str(c.set))), c.field);
        EXPECT_EQ(text(s.get_rest(c.n, str(c.set))), c.rest);
    }
    // A NUL byte as separator.
    const str z("a\0b", 3);
    // Both strings are built with an explicit length; measured up to the first NUL, the text would
    // end after "a" and the separator would be empty.
    EXPECT_EQ(text(z.get_field(1, str("\0", 1))), "b");
}

struct char_field_case {
    const char* s;
    char c;
    int n;
    const char* field;
    const char* rest;
};

// Unlike the set form, this one honours double quotes: they hide separators and are dropped from
// the field, but stay in the rest. An unclosed quote runs on to the end. CR or LF also ends a
// field, even inside quotes, yet the next field starts only after the next separator: in "a\r\nb
// c" field 0 is "a" and field 1 is "c", so "b" is in neither. Blanks are kept when another
// character separates, as in " 5" after the colon.
TEST(StrFields, CharacterForm) {
    const char_field_case cases[] = {
        {"KEYS  DOWN LPCP/1.1", ' ', 1, "DOWN", "DOWN LPCP/1.1"},
        {"KEYS  DOWN LPCP/1.1", ' ', 3, "", ""},
        {"  x", ' ', 0, "x", "x"},
        {"\"a,b\",c", ',', 0, "a,b", "\"a,b\",c"},
        {"\"a,b\",c", ',', 1, "c", "c"},
        {"\"abc", ',', 0, "abc", "\"abc"},
        {"\"abc", ',', 1, "", ""},
        {"abc\r\ndef", ' ', 0, "abc", "abc\r\ndef"},
        {"a\r\nb c", ' ', 1, "c", "c"},
        {"\"a b\"c d", ' ', 1, "c", "c d"},  // the byte after a closing quote starts a field
        {"\"a b\"c d", ' ', 2, "d", "d"},
        {"\"a\r\nb\" c", ' ', 0, "a", "\"a\r\nb\" c"},
        {"\"a\r\nb\" c", ' ', 1, "c", "c"},
        {"x \"a b\" y", ' ', 1, "a b", "\"a b\" y"},
        {"x \"a b\" y", ' ', 2, "y", "y"},
        {"a  ", ' ', 1, "", ""},
        {"a;b", ';', 1, "b", "b"},
        {"a;;;b;c", ';', 2, "c", "c"},
        {"a  b c ", ' ', 1, "b", "b c "},
        {"\"\" x", ' ', 0, "", "\"\" x"},
        {"\"\" x", ' ', 1, "x", "x"},
        {"", ' ', 0, "", ""},
        {"   ", ' ', 0, "", ""},
        {"Content-Length: 5", ':', 0, "Content-Length", "Content-Length: 5"},
        {"Content-Length: 5", ':', 1, " 5", " 5"},
    };
    int i = 0;
    for (const char_field_case& c : cases) {
        SCOPED_TRACE(std::to_string(i++) + ": " + c.s);
        const str s(c.s);
        EXPECT_EQ(text(s.get_field(c.n, c.c)), c.field);
        EXPECT_EQ(text(s.get_rest(c.n, c.c)), c.rest);
    }
}

// One pass over the fields gives them in get_field's order, up to the
// first empty one where loops stop, with what get_rest gives beside each.
TEST(StrFields, ReaderWalksTheFieldsOnce) {
    struct reader_case {
        std::string s;
        char c;          // 0: the set form with " \t"
        lines fields;    // every field next(str&) gives
        lines rests;
    };
    // The rests start at the field just read, not behind it, so the first rest of "96 97  98" is
    // the whole text.
    const reader_case cases[] = {
        {"96 97  98", ' ', {"96", "97", "98"}, {"96 97  98", "97  98", "98"}},
        {"  a \"b c\" d ", ' ', {"a", "b c", "d"}, {"a \"b c\" d ", "\"b c\" d ", "d "}},
        {"\"\" x", ' ', {"", "x"}, {"\"\" x", "x"}},
        {"a&b&&c", '&', {"a", "b", "c"}, {"a&b&&c", "b&&c", "c"}},
        {"", ' ', {}, {}},
        {"a \t b", 0, {"a", "b"}, {"a \t b", "b"}},
        {"\"x y\"", 0, {"\"x", "y\""}, {"\"x y\"", "y\""}},
    };
    for (const reader_case& c : cases) {
        SCOPED_TRACE(c.s);
        const str s(c.s.data(), static_cast<int>(c.s.size()));
        field_reader fields = c.c ? field_reader(s, c.c) : field_reader(s, str(" \t"));
        lines got, rests;
        str field;
        // The bool tells whether a field was read. A quoted empty field is still a field, so for
        // "\"\" x" the walk goes on to "x", where a loop that stops at an empty field would end at
        // once.
        while (fields.next(field)) {
            got.push_back(text(field));
            rests.push_back(text(fields.rest()));
        }
        EXPECT_EQ(got, c.fields);
        EXPECT_EQ(rests, c.rests);
        // Once the fields are used up the reader stays at its end: both forms of next and rest may
        // be called again and report nothing.
        EXPECT_FALSE(fields.next(field));
        EXPECT_TRUE(fields.next().is_empty());
        EXPECT_TRUE(fields.rest().is_empty());
        // Fetching the fields by number must give the same row, which holds the reader and
        // get_field to one order and one quoting rule.
        for (size_t n = 0; n < c.fields.size(); n++)
            EXPECT_EQ(text(c.c ? s.get_field(static_cast<int>(n), c.c) : s.get_field(static_cast<int>(n), str(" \t"))),
                      c.fields[n]);
    }
}

// Fields and rests refer to the original buffer in both the character and the set form.
TEST(StrFields, FieldsAreViews) {
    const str s("alpha beta");
    EXPECT_EQ(s.get_field(1, ' ').storage(), s.storage());
    EXPECT_EQ(s.get_field(1, str::space).storage(), s.storage());
    EXPECT_EQ(s.get_rest(1, ' ').storage(), s.storage());
}

// ---- records -------------------------------------------------------------------

struct content_case {
    const char* s;
    const char* content;
};

// Names are compared whole and without regard to case, after trimming, so "L :5" matches the
// compact name and "Content-Lengthy" does not. The order in the text decides, not the full name
// before the compact one. A line without the separator gives an empty result, the same as a record
// that is absent.
TEST(StrRecords, ContentWithCompactName) {
    const content_case cases[] = {
        {"INVITE sip:a@b SIP/2.0\r\ncontent-length: 5\r\n\r\n", "5"},
        {"INVITE sip:a@b SIP/2.0\r\nl: 5\r\n\r\n", "5"},
        {"INVITE sip:a@b SIP/2.0\r\nL :5\r\n", "5"},
        {"INVITE sip:a@b SIP/2.0\r\nX: 1\r\n\r\n", ""},
        {"X: 1\r\n\r\ncontent-length: 5", "5"},  // after an empty line too
        {"Content-Length:  120 ", "120"},
        {"Content-Length", ""},
        {"Content-Length:", ""},
        {"l: 1\r\nContent-Length: 2\r\n", "1"},  // the first match wins
        {" Content-Length : 5\r\n", "5"},
        {"A: 1\nContent-Length: 6\rB: 2", "6"},
        {"A: 1\n\rContent-Length: 7\n", "7"},
        {"A: 1\rContent-Length:\t8\t\r\n", "8"},
        {"Content-Lengthy: 9\r\nll: 9\r\n", ""},
        {"Content-Length: 5 6\r\n", "5 6"},
        {"", ""},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.s);
        const str s(c.s);
        EXPECT_EQ(text(s.get_record_content("Content-Length", "l", ':', str::lws)), c.content);
    }
}

TEST(StrRecords, ContinuedHeader) {
    const str s("INVITE sip:x SIP/2.0\r\nSubject: a\r\n b\r\nTo: <sip:x>\r\n\r\n");
    // get_record gives the line as written, with its continuation but without the final line end.
    // The content also keeps the inner CR LF and blank; nothing is unfolded.
    EXPECT_EQ(text(s.get_record("subject", ':', str::lws)), "Subject: a\r\n b");
    EXPECT_EQ(text(s.get_record_content("Subject", ':', str::lws)), "a\r\n b");
    EXPECT_EQ(text(s.get_record_content("To", "t", ':', str::lws)), "<sip:x>");
    EXPECT_EQ(s.get_record_content("To", ':', str::lws).storage(), s.storage());
}

TEST(StrRecords, EmptyAlternativeMatchesNothing) {
    // The empty line has the empty name; an empty alternative must not match it.
    const str s("A: 1\r\n\r\nContent-Length: 5\r\n");
    // The empty line comes before Content-Length here, so a match on it would return an empty
    // record and hide the real one.
    EXPECT_EQ(text(s.get_record("Content-Length", str::empty, ':', str::lws)), "Content-Length: 5");
    EXPECT_EQ(text(s.get_record_content("Content-Length", str(), ':', str::lws)), "5");
    EXPECT_EQ(text(s.get_record_content("Content-Length", ':', str::lws)), "5");
}

// The trim set works on the name as well as on the content. That is why an empty set keeps the
// blanks in " 7 " but fails to find "q", whose name is then followed by a blank.
TEST(StrRecords, OtherSeparatorsAndTrimSets) {
    const str params("expires=3600\r\nq = 0.5\r\nr= 7 \r\n");
    EXPECT_EQ(text(params.get_record_content("EXPIRES", '=', str::lws)), "3600");
    EXPECT_EQ(text(params.get_record_content("q", '=', str::lws)), "0.5");
    EXPECT_EQ(text(params.get_record_content("r", '=', str::empty)), " 7 ");
    EXPECT_EQ(text(params.get_record_content("q", '=', str::empty)), "");  // the name is "q " untrimmed
    const str settings("user_name: alice\nuser_pass:  secret  \n");
    EXPECT_EQ(text(settings.get_record_content("user_pass", ':', str::space)), "secret");
    EXPECT_EQ(text(settings.get_record("USER_NAME", ':', str::lws)), "user_name: alice");
}

// Matching records are joined in text order, each as written and with its line end. The search
// stops at the empty line, so "Via: d" is left out, whereas get_record_content also finds names
// behind an empty line.
TEST(StrRecords, GetRecords) {
    const str s("Via: a\r\nTo: x\r\nv: b\r\nVIA: c\r\n\r\nVia: d\r\n");
    EXPECT_EQ(text(s.get_records("Via", "v", ':', str::lws)), "Via: a\r\nv: b\r\nVIA: c\r\n");
    EXPECT_EQ(text(s.get_records("Via", ':', str::lws)), "Via: a\r\nVIA: c\r\n");
    EXPECT_EQ(text(s.get_records("Route", ':', str::lws)), "");
}

struct set_record_case {
    const char* s;
    const char* name;
    const char* alt;
    const char* expected;
};

// An existing record is changed where it stands and keeps its own name, so "l" is not rewritten to
// "Content-Length". A missing one is added before the empty line, or at the end if there is none.
// A record behind the empty line does not count: "A: 2" there stays, and a new "A: 3" goes in
// ahead of it. The written line ends in CR LF even where the old one ended in LF.
TEST(StrRecords, SetRecordContent) {
    const set_record_case cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nbody", "b", "", "A: 1\r\nB: 3\r\n\r\nbody"},
        {"A: 1\r\n\r\nbody", "C", "", "A: 1\r\nC: 3\r\n\r\nbody"},
        {"A: 1\r\n", "C", "", "A: 1\r\nC: 3\r\n"},
        {"", "C", "", "C: 3\r\n"},
        {"l: 1\r\n", "Content-Length", "l", "l: 3\r\n"},
        {"X: 1\r\n\r\nA: 2\r\n", "A", "", "X: 1\r\nA: 3\r\n\r\nA: 2\r\n"},
        {"A: 1\nB: 2\n", "A", "", "A: 3\r\nB: 2\n"},
    };
    for (const set_record_case& c : cases) {
        SCOPED_TRACE(c.s);
        const str s(c.s);
        // The last argument is the text put between the separator and the new content.
        EXPECT_EQ(text(s.set_record_content(c.name, c.alt, "3", ':', " ")), c.expected);
        EXPECT_EQ(text(s), c.s);
    }
    // The field of the line is kept as written.
    EXPECT_EQ(text(str("A=1").set_record_content("a", "2", '=', str())), "A=2\r\n");
}

// ---- pieces --------------------------------------------------------------------

struct substr_case {
    int pos;
    int len;
    const char* expected;
};

// A negative length means up to the end, and a length that is too large is cut off there. A
// negative position is added to the length first: (-2, 3) leaves 1 and gives "h", (-2, 2) leaves 0
// and gives nothing, but (-10, 3) leaves -7, which counts as up to the end and gives "hello".
TEST(StrPieces, Substr) {
    const str s("hello");
    const substr_case cases[] = {
        {2, -1, "llo"}, {-2, 3, "h"}, {9, 1, ""},     {1, 99, "ello"}, {0, 0, ""},  {0, -1, "hello"},
        {5, -1, ""},    {-10, 3, "hello"}, {4, 1, "o"},    {-1, -1, "hello"}, {0, 5, "hello"},
        {2, -7, "llo"}, {5, 0, ""},   {3, 2, "lo"},   {-2, 2, ""},
    };
    for (const substr_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.len));
        const str p = s.substr(c.pos, c.len);
        EXPECT_EQ(text(p), c.expected);
        if (!p.is_empty()) {
            EXPECT_EQ(p.storage(), s.storage());
        }
    }
    EXPECT_TRUE(str().substr(0, -1).is_empty());
}

struct find_case {
    std::string s;
    std::string what;
    int pos;
};

// The result is the offset of the first match, or -1. An empty search text is found at 0, even in
// an empty str. Case matters, and bytes are compared by length, so a NUL can be part of the match.
// In "aab" the failed try at 0 must not skip the match at 1.
TEST(StrPieces, Find) {
    const find_case cases[] = {
        {"hello", "lo", 3},  {"hello", "x", -1},  {"hello", "", 0},   {"a", "A", -1},
        {"", "", 0},         {"", "a", -1},       {"ab", "abc", -1},  {"abab", "ab", 0},
        {"aab", "ab", 1},    {std::string("a\0b", 3), std::string("\0b", 2), 1},
        {"hello", "hello", 0}, {"hello", "o", 4}, {"\r\n\r\n", "\r\n\r\n", 0},
        {"x\r\n\r\ny", "\r\n\r\n", 1},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.s + " / " + c.what);
        const str s(c.s.data(), static_cast<int>(c.s.size()));
        const str w(c.what.data(), static_cast<int>(c.what.size()));
        EXPECT_EQ(s.find(w), c.pos);
    }
}

struct strip_case {
    std::string s;
    str set;
    const char* expected;
};

// Bytes of the set are removed from both ends, in whatever order they come, up to the first byte
// outside it: with the tab set "\t a\t" keeps its blank. Inner blanks stay, and an empty set
// removes nothing.
TEST(StrPieces, StripWhitespace) {
    const strip_case cases[] = {
        {" \r\n ab c\t", str::lws, "ab c"},
        {"\r\n", str::lws, ""},
        {"abc", str::empty, "abc"},
        {"  abc  ", str(), "  abc  "},
        {"", str::lws, ""},
        {"xxaxx", str("x"), "a"},
        {"ab", str::lws, "ab"},
        {" a b ", str::space, "a b"},
        {"\t a\t", str::tab, " a"},
    };
    for (const strip_case& c : cases) {
        SCOPED_TRACE(c.s);
        const str s(c.s.data(), static_cast<int>(c.s.size()));
        const str r = s.strip_whitespace(c.set);
        EXPECT_EQ(text(r), c.expected);
        if (!r.is_empty()) {
            EXPECT_EQ(r.storage(), s.storage());
        }
    }
}

TEST(StrPieces, PieceThenAppendLeavesText) {
    const str msg("REGISTER sip:example.com SIP/2.0\r\nTo: <sip:alice@example.com>\r\n");
    str method = msg.get_field(0, ' ');
    str to = msg.get_record_content("to", "t", ':', str::lws);
    // The method is a view into the message, so appending has to move it to storage of its own.
    // Written in place, "-X" would overwrite the " s" that follows REGISTER, which the last check
    // would show.
    method += "-X";
    to += ";tag=1";
    EXPECT_EQ(text(method), "REGISTER-X");
    EXPECT_EQ(text(to), "<sip:alice@example.com>;tag=1");
    EXPECT_EQ(text(msg), "REGISTER sip:example.com SIP/2.0\r\nTo: <sip:alice@example.com>\r\n");
}

}  // namespace
