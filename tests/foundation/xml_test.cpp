// XML escaping, cutting of elements, element parsing, children, attributes,
// printing, and the refusal of malformed documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/xml_element.h"
#include "foundation/xml_escape.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }
// The explicit length lets the one-byte NUL input of the escape cases through as a byte of data.
str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// ---- escaping -----------------------------------------------------------------

struct escape_case {
    std::string in;
    // Covers the tab as well as CR and LF: when set, the three become &#9;, &#13; and &#10;;
    // otherwise they stay as they are.
    bool line_ends;
    std::string out;
};

TEST(XmlEscapeTest, EscapesEachSpecialByte) {
    // Bytes outside printable ASCII are escaped one at a time, without decoding UTF-8: C3 A9
    // becomes &#195;&#169;, not the single reference &#233;.
    const escape_case cases[] = {
        {"<<", false, "&lt;&lt;"},
        {"a'b\"c&d<e>f", false, "a&apos;b&quot;c&amp;d&lt;e&gt;f"},
        {"&&><", false, "&amp;&amp;&gt;&lt;"},
        {"tab\there", false, "tab\there"},
        {"tab\there", true, "tab&#9;here"},
        {"\r\n", false, "\r\n"},
        {"\r\n", true, "&#13;&#10;"},
        {"\xC3\xA9", false, "&#195;&#169;"},
        {std::string(1, '\0'), false, "&#0;"},
        {"\x1F\x7F\xFF", false, "&#31;&#127;&#255;"},
        {" ~", true, " ~"},
        {"", true, ""},
    };
    for (const escape_case& c : cases)
        EXPECT_EQ(text(xml_escape(make(c.in), c.line_ends)), c.out) << c.in << " flag " << c.line_ends;
}

TEST(XmlEscapeTest, UnescapesReferences) {
    // Named references are matched without regard to case. A number is cut to one byte, so 321 -
    // 256 = 65 gives A, and a number without decimal digits gives a NUL byte instead of staying in
    // the text.
    const std::pair<std::string, std::string> cases[] = {
        {"a&lt;b&gt;c", "a<b>c"},
        {"&AMP;&Quot;&apos;", "&\"'"},
        {"&#65;", "A"},
        {"&#321;", "A"},  // low 8 bits of the number
        {"&#x41;", std::string(1, '\0')},  // hexadecimal is not read: no digits
        {"&#;", std::string(1, '\0')},
        {"&nbsp;", "&nbsp;"},  // unknown names stay
        {"&aquot;", "\""},
        {"&amp;lt;", "&lt;"},  // the written '&' is not read again
        {"AT&T", "AT&T"},
        {"&", "&"},
        {"x&;y", "x&;y"},
        {"&amp", "&"},  // a reference may end with the text
        {"&#65&#66;", "A"},  // the name runs to the next ';'
        {"&#233;&#195;&#169;", "\xE9\xC3\xA9"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(xml_unescape(make(c.first))), c.second) << c.first;
}

TEST(XmlEscapeTest, RandomBytesSurviveEscapeAndUnescape) {
    std::mt19937 rng(1111);
    for (int round = 0; round < 2000; round++) {
        std::string s(rng() % 40, '\0');
        // About a quarter of the bytes come from the ten characters that escaping or reference
        // reading treats specially; evenly drawn bytes would seldom put them side by side.
        for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? "&<>'\";#\r\n\t"[rng() % 10] : rng() % 256);
        for (bool line_ends : {false, true}) {
            const str escaped = xml_escape(make(s), line_ends);
            for (int i = 0; i < escaped.length(); i++) {
                const unsigned char b = static_cast<unsigned char>(escaped[i]);
                // What is left must be printable ASCII, plus raw CR, LF and tab when line_ends is
                // off. '<' is printable, so it needs the check of its own below.
                const bool plain = (b >= 32 && b < 127) || (!line_ends && (b == '\r' || b == '\n' || b == '\t'));
                ASSERT_TRUE(plain) << "byte " << int(b) << " left in " << text(escaped);
                ASSERT_NE(b, '<');
            }
            // Must hold for both flags, since xml_unescape is not told which one was used. Text
            // that looks like a reference survives too: &lt; goes out as &amp;lt; and comes back
            // as &lt;.
            ASSERT_EQ(text(xml_unescape(escaped)), s);
        }
    }
}

TEST(XmlEscapeTest, LongTextsWithoutSemicolonsStayLinear) {
    // If each '&' searched to the end for a ';' of its own, this would take some 20,000,000,000
    // steps. No time is measured; such a slowdown would show as a test that hardly ends.
    const str ampersands('&', 200000);
    EXPECT_EQ(text(xml_unescape(ampersands)), text(ampersands));
    // Here one ';' serves all 100,000 ampersands. None of them starts a known name, so the text
    // keeps its full length of 100,001.
    const str references = make(std::string(100000, '&') + ";");
    EXPECT_EQ(xml_unescape(references).length(), 100001);
}

TEST(XmlEscapeTest, QuoteAndUnquote) {
    // Quoting escapes the tab as well, as xml_escape does with line_ends set, so white space in an
    // attribute value is written as references.
    EXPECT_EQ(text(xml_quote("a\"b\tc")), "\"a&quot;b&#9;c\"");
    // References are resolved only when quotes were removed; unquoted text comes back untouched. A
    // lone quote character counts as an empty value.
    const std::pair<std::string, std::string> cases[] = {
        {"'a &amp; b'", "a & b"},
        {"a &amp; b", "a &amp; b"},  // not quoted: unchanged, reference included
        {"\"x&lt;y\"", "x<y"},
        {"\"", ""},
        {"''", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(xml_unquote(make(c.first))), c.second) << c.first;
    EXPECT_EQ(text(xml_unquote(xml_quote("line\r\nbreak & \"q\""))), "line\r\nbreak & \"q\"");
}

// ---- cutting pieces -------------------------------------------------------------

std::vector<std::string> pieces_of(const std::string& s) {
    std::vector<std::string> out;
    str rest = make(s);
    // xml_next_element takes the piece off the front of rest, so the loop ends when everything has
    // been handed out.
    while (!rest.is_empty()) {
        const str piece = xml_next_element(rest);
        EXPECT_FALSE(piece.is_empty());
        out.push_back(text(piece));
    }
    return out;
}

TEST(XmlNextElementTest, CutsOneElementAtATime) {
    // The pieces joined together give back the input. Text in front of an element stays with it,
    // and a '>' outside any element ends a piece. An unclosed element or a leading closing tag
    // takes the whole rest; the cutter does not refuse malformed text.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"<a>x</a><b/>", {"<a>x</a>", "<b/>"}},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<r><i/><i>t</i></r>",
         {"<?xml version=\"1.0\"?>", "\n<!-- c -->", "\n<r><i/><i>t</i></r>"}},
        {"text <a/> tail", {"text <a/>", " tail"}},
        {"<a><b>", {"<a><b>"}},
        {"</a><b/>", {"</a><b/>"}},
        {"no markup", {"no markup"}},
        {"a > b", {"a >", " b"}},
        {"<a x='1'><b></b></a>", {"<a x='1'><b></b></a>"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pieces_of(c.first), c.second) << c.first;
}

// ---- parsing --------------------------------------------------------------------

std::vector<std::string> attributes_of(const xml_element& e) {
    std::vector<std::string> out;
    // These are the raw pieces from the start tag, with their quotes and references still in
    // place.
    for (const str& a : e.attributes()) out.push_back(text(a));
    return out;
}

// The declaration and the root both have a version, 1.0 and 2, so a lookup shows which tag was
// read. The two items share a name to show which of them wins.
const char* const document =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!-- device list -->\r\n"
    "<root version=\"2\">\r\n"
    "  <item>first &amp; one</item>\r\n"
    "  <item>second</item>\r\n"
    "</root>\r\n";

TEST(XmlElementTest, ReadsDocumentAfterProlog) {
    const xml_element root(document, true);
    EXPECT_EQ(text(root.name()), "root");
    EXPECT_EQ(attributes_of(root), std::vector<std::string>{"version=\"2\""});
    // content() is the raw source between the tags: white space is kept and &amp; is not resolved,
    // whereas get_attribute returns resolved text.
    EXPECT_EQ(text(root.content()), "\r\n  <item>first &amp; one</item>\r\n  <item>second</item>\r\n");
    EXPECT_EQ(text(root.get_attribute("VERSION")), "2");

    str item;
    root.get_values("ITEM", item);
    EXPECT_EQ(text(item), "second");  // the last child of a name wins

    // Without skipping, the declaration is not an element.
    EXPECT_TRUE(xml_element(document, false).name().is_empty());
}

TEST(XmlElementTest, ElementShapes) {
    struct shape {
        std::string in;
        // Empty when no element could be read; such rows expect no attributes and no content
        // either.
        std::string name;
        std::vector<std::string> attributes;
        std::string content;
    };
    // Attributes are split at white space outside quotes, so a = "1" falls into three pieces. The
    // end tag may differ from the start tag in case. White space, comments and processing
    // instructions may follow the element, and CDATA stays in the content as written.
    const shape cases[] = {
        {"<empty/>", "empty", {}, ""},
        {"<e></e>", "e", {}, ""},
        {"  \r\n<e>x</e>\t\n", "e", {}, "x"},
        {"<e a='1 2' b=\"3\"/>", "e", {"a='1 2'", "b=\"3\""}, ""},
        {"<e a = \"1\">v</e>", "e", {"a", "=", "\"1\""}, "v"},
        {"<e\ta='1'\n>v</e>", "e", {"a='1'"}, "v"},
        {"< spaced >v</spaced>", "spaced", {}, "v"},
        {"<ns:e-1_x>v</ns:e-1_x>", "ns:e-1_x", {}, "v"},
        {"<a.b>v</a.b>", "", {}, ""},  // names with other characters are not read
        {"<Mixed>v</mIXED>", "Mixed", {}, "v"},
        {"<p>a<b>c</b>d<!-- x --></p>", "p", {}, "a<b>c</b>d<!-- x -->"},
        {"<p><![CDATA[ a < b ]]></p>", "p", {}, "<![CDATA[ a < b ]]>"},
        {"<e/><!-- trailing --> <?pi?>", "e", {}, ""},
        {"</e>", "", {}, ""},
        {"plain text", "", {}, ""},
        {"<!-- only a comment -->", "", {}, ""},
        {"<?xml version=\"1.0\"?>", "", {}, ""},
        {"", "", {}, ""},
    };
    for (const shape& c : cases) {
        const xml_element e(make(c.in), false);
        EXPECT_EQ(text(e.name()), c.name) << c.in;
        EXPECT_EQ(attributes_of(e), c.attributes) << c.in;
        EXPECT_EQ(text(e.content()), c.content) << c.in;
    }
}

TEST(XmlElementTest, Attributes) {
    // The blanks around '=' split spaced into separate pieces, so its value is not found. An empty
    // value and a missing attribute both give an empty text and cannot be told apart.
    const xml_element e("<e plain=\"a&amp;b\" Single='x &lt; y' spaced = \"no\" empty=\"\"/>", false);
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "a&b"}, {"PLAIN", "a&b"}, {"single", "x < y"}, {"spaced", ""}, {"empty", ""}, {"absent", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(e.get_attribute(make(c.first))), c.second) << c.first;
}

TEST(XmlElementTest, FindsChildrenByName) {
    const xml_element e(
        "<dialog id=\"1\">"
        "<state event=\"confirmed\">early&lt;1&gt;</state>"
        "<!-- comment between -->"
        "<local><identity>sip:a@b</identity></local>"
        "text before <hidden>not found</hidden>"
        "<Remote/>"
        "<odd.name>ignored</odd.name>"
        "<state>confirmed</state>"
        "</dialog>",
        false);
    ASSERT_EQ(text(e.name()), "dialog");

    // The starting values tell a target that was left alone from one set to empty: remote goes
    // from "old" to "", while hidden and missing keep what they had.
    str state = "old", remote = "old", hidden = "old", missing = "kept";
    e.get_values("state", state, "remote", remote, "hidden", hidden, "missing", missing);
    EXPECT_EQ(text(state), "confirmed");
    EXPECT_EQ(text(remote), "");  // an empty element has empty text
    EXPECT_EQ(text(hidden), "old");  // mixed content: not found
    EXPECT_EQ(text(missing), "kept");

    // The first matching pair takes a child; the others keep their value.
    str first = "x", second = "y";
    e.get_values("STATE", first, "state", second);
    EXPECT_EQ(text(first), "confirmed");
    EXPECT_EQ(text(second), "y");

    str local;
    // get_elements hands out the child with its own tags, unlike get_values, so the result can be
    // parsed again as a document.
    e.get_elements("local", local);
    EXPECT_EQ(text(local), "<local><identity>sip:a@b</identity></local>");
    str identity;
    // The grandchild is reached by parsing the cut-out element in its turn.
    xml_element(local, false).get_values("identity", identity);
    EXPECT_EQ(text(identity), "sip:a@b");

    // Five pairs.
    str a, b, c, d, f = "none";
    e.get_values("state", a, "local", b, "remote", c, "dialog", d, "none", f);
    EXPECT_EQ(text(a), "confirmed");
    // The value of a child that has children is its inner markup, not just the text in it.
    EXPECT_EQ(text(b), "<identity>sip:a@b</identity>");
    EXPECT_EQ(text(f), "none");
    str whole_state, whole_remote;
    e.get_elements("state", whole_state, "remote", whole_remote);
    EXPECT_EQ(text(whole_state), "<state>confirmed</state>");
    // The name was asked for in lower case, but the element comes back in the spelling of the
    // source.
    EXPECT_EQ(text(whole_remote), "<Remote/>");
}

// ---- printing -------------------------------------------------------------------

TEST(XmlElementTest, PrintsElements) {
    // A text as second argument builds an element from name and content; a bool there makes the
    // first argument a document to parse.
    xml_element empty("e", "");
    empty.add_attribute("a", "x\"y");
    EXPECT_EQ(text(empty.print(false)), "<e a=\"x&quot;y\"/>");

    const xml_element with_text("t", "a<b");
    // The text is given unescaped and escaped on printing. An element with content ends in CR LF,
    // while the empty one above is printed without a line end.
    EXPECT_EQ(text(with_text.print(false)), "<t>a&lt;b</t>\r\n");
    EXPECT_EQ(text(with_text.print(true)), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<t>a&lt;b</t>\r\n");
    EXPECT_EQ(text(with_text.text()), "a<b");

    // An element without a name prints nothing at all, not even the declaration that was asked
    // for. A failed parse behaves the same way.
    EXPECT_TRUE(xml_element().print(true).is_empty());
    EXPECT_TRUE(xml_element("junk", false).print(false).is_empty());
}

TEST(XmlElementTest, PrettyPrintingIndentsChildren) {
    xml_element inner("inner", "");
    inner.set_pretty(true);
    // inner gets its leaf before it joins outer. The two blanks of each level add up: the leaf
    // within inner is printed behind four, the one directly in outer behind two.
    inner.add_child(xml_element("leaf", "1"));
    xml_element outer("outer", "");
    outer.set_pretty(true);
    outer.add_attribute("n", "2");
    outer.add_child(inner);
    outer.add_child(xml_element("leaf", "3"));
    const std::string printed = text(outer.print(false));
    EXPECT_EQ(printed,
              "<outer n=\"2\">\r\n"
              "  <inner>\r\n"
              "    <leaf>1</leaf>\r\n"
              "  </inner>\r\n"
              "  <leaf>3</leaf>\r\n"
              "</outer>\r\n");

    // Text added after a child ends the indentation of the closing tag.
    xml_element flat("f", "");
    // Without set_pretty no line break or blanks go in front of the child, but the CR LF that ends
    // the child's own output remains.
    flat.add_child(xml_element("c", "x"));
    flat.add_text("&");
    EXPECT_EQ(text(flat.print(false)), "<f><c>x</c>\r\n&amp;</f>\r\n");

    // What we print we read back.
    const xml_element reread(make(printed), true);
    // The document was printed without a declaration, so this also shows that skipping a prolog
    // accepts a text that has none.
    EXPECT_EQ(text(reread.get_attribute("n")), "2");
    str leaf;
    reread.get_values("leaf", leaf);
    EXPECT_EQ(text(leaf), "3");
    str inner_text;
    reread.get_elements("inner", inner_text);
    str inner_leaf;
    xml_element(inner_text, false).get_values("leaf", inner_leaf);
    EXPECT_EQ(text(inner_leaf), "1");
}

// ---- malformed input --------------------------------------------------------------

std::string nested(int depth) {
    // Builds depth elements inside each other around one x; nested(2) is <n><n>x</n></n>.
    std::string s;
    for (int i = 0; i < depth; i++) s += "<n>";
    s += "x";
    for (int i = 0; i < depth; i++) s += "</n>";
    return s;
}

TEST(XmlElementTest, MalformedDocumentsGiveEmptyElements) {
    // Each of these must be refused as a whole, with no partial result. <a/><b/> is fine for
    // xml_next_element, which cuts it in two, but not for xml_element, which reads exactly one
    // element.
    const std::string cases[] = {
        "<root><a>x</a>",             // unclosed root
        "<root><a>x</root>",          // unclosed child
        "<root><a></b></root>",       // mismatched end tag
        "<a><b></a></b>",             // crossed nesting
        "<root>a < b</root>",         // stray '<'
        "<root><</root>",
        "<root>x</root",              // truncated end tag
        "<root attr=\"x></root>",     // unterminated value
        "<root attr=x></root>",       // unquoted value
        "<root attr></root>",         // attribute without value
        "<root a='1'b='2'/>",         // no blank between attributes
        "<root/ >",
        "<root><!-- open </root>",    // unterminated comment
        "<root><!DOCTYPE x></root>",
        "<root/>trailing text",
        "<a/><b/>",                   // two elements where one is read
        "</a><b/>",                   // closing tag first
        "<root>" + nested(xml_max_depth) + "</root>",
        nested(100000),
        "<",
        "<a",
        "<a b='",
    };
    for (const std::string& c : cases) {
        // Skipping the prolog must not rescue a broken document by moving on to a later part of
        // it.
        for (bool skip_prolog : {false, true}) {
            const xml_element e(make(c), skip_prolog);
            // The message is cut to 60 characters because the deepest case is several hundred
            // thousand bytes long.
            EXPECT_TRUE(e.name().is_empty()) << c.substr(0, 60) << " skip " << skip_prolog;
            EXPECT_TRUE(e.content().is_empty());
            EXPECT_TRUE(e.attributes().empty());
        }
    }
    // The limit is inclusive: xml_max_depth levels are read, while the case above that wraps one
    // more element around them is refused.
    EXPECT_EQ(text(xml_element(make(nested(xml_max_depth)), false).name()), "n");
}

TEST(XmlElementTest, MalformedElementIsNotSkippedForALaterOne) {
    // Skipping passes over the declaration but stops at the first element. <a></b> is broken, so
    // the result is empty although <c/> would parse.
    EXPECT_TRUE(xml_element("<?xml version='1.0'?><a></b><c/>", true).name().is_empty());
    // A UTF-8 byte order mark in front of the declaration is passed over with the prolog.
    EXPECT_EQ(text(xml_element("\xEF\xBB\xBF<?xml version='1.0'?><c/>", true).name()), "c");
}

TEST(XmlElementTest, EveryTruncationOfADocumentIsRefused) {
    const std::string full = document;
    // 7 is the length of </root>, so root_end lies just behind its '>'. The CR LF after it is left
    // out, because from there on the document is already complete.
    const size_t root_end = full.rfind("</root>") + 7;
    for (size_t n = 0; n < root_end; n++) {
        const xml_element e(make(full.substr(0, n)), true);
        ASSERT_TRUE(e.name().is_empty()) << n;
        // Asking a refused element for a child leaves the target as it was, so no text from the
        // half-read document gets out.
        str item = "kept";
        e.get_values("item", item);
        ASSERT_EQ(text(item), "kept");
    }
    EXPECT_EQ(text(xml_element(make(full.substr(0, root_end)), true).name()), "root");
}

TEST(XmlElementTest, RandomMutationsNeverCrash) {
    std::mt19937 rng(5);
    const std::string base = document;
    for (int round = 0; round < 3000; round++) {
        std::string s = base;
        const int edits = 1 + rng() % 4;
        // The check for empty keeps rng() % s.size() from dividing by zero after erasures.
        for (int k = 0; k < edits && !s.empty(); k++) {
            const size_t at = rng() % s.size();
            switch (rng() % 3) {
            // The count may reach beyond the end of the text; erase then stops at the end.
            case 0: s.erase(at, 1 + rng() % 8); break;
            case 1: s.insert(at, 1, "<>/'\"&;!?-x"[rng() % 11]); break;
            default: s[at] = static_cast<char>(rng() % 256);
            }
        }
        const xml_element e(make(s), true);
        str a, b;
        e.get_values("item", a, "root", b);
        // The results are not looked at: these calls only have to return, whether the mutated text
        // was accepted or refused.
        e.get_elements("item", a);
        (void)e.get_attribute("version");
        (void)e.print(true);
        // A refused element prints nothing, so only accepted ones can be read back.
        if (!e.name().is_empty()) {
            // Whatever is accepted is one element that reads back the same.
            const xml_element again(e.print(false), false);
            ASSERT_EQ(text(again.name()), text(e.name()));
        }
    }
}

}  // namespace
