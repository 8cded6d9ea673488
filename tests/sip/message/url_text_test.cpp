// URL and Contact text functions: splitting URLs and name-addresses, list
// items and parameters, auth-params, escapes and URL building; values of
// the RFC 4475 torture messages; bounds on hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "sip/message/url_text.h"
#include "tests/sip/message/packet_test_support.h"
#include "tests/sip/message/torture_headers.h"

namespace {

using sip_test::make;
using sip_test::text;

// "scheme|user|host|port|params|headers"
std::string split_url(const std::string& url) {
    // Joining with bars makes an empty part visible and fixes its place: "sip:alice@pbx" gives
    // "sip|alice|pbx|||", with port, params and headers empty.
    str scheme, user, host, port, params, headers;
    parse_url(make(url), scheme, user, host, port, params, headers);
    return text(scheme) + "|" + text(user) + "|" + text(host) + "|" + text(port) + "|" + text(params) + "|" +
           text(headers);
}

// "display|url|params|result"
std::string split_contact(const std::string& value, int url_only) {
    str display, url, params;
    // In the rows below the result is 1 when the value has a bracketed URL or opens with a quote,
    // and 0 for a bare URL or an empty value.
    const int r = parse_contact(make(value), display, url, params, url_only);
    return text(display) + "|" + text(url) + "|" + text(params) + "|" + std::to_string(r);
}

// An empty list gives an empty string, which is how the rows state that nothing was parsed.
std::string pairs(const list_header_field& l) {
    std::string out;
    for (const header_field& f : l) out += "(" + text(f.name) + "," + text(f.value) + ")";
    return out;
}

bool log_holds(const std::string& needle) {
    // Reads the buffer from index 0 until an empty line comes back. The loop has no other bound,
    // so it relies on the log giving an empty line past its last entry.
    for (int i = 0;; i++) {
        const str line = log_buffer_line(i);
        if (line.is_empty()) return false;
        if (text(line).find(needle) != std::string::npos) return true;
    }
}

// For tests that check what was logged. Level and buffer are shared by the whole process, so they
// are set up before each test and put back after it.
class UrlTextLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The old level has to be saved before it is overwritten.
        saved_level = log_level();
        set_log_level(8);
        // Lines of earlier tests would otherwise satisfy log_holds, or break the checks that
        // expect a line to be absent.
        log_buffer_clear();
    }
    void TearDown() override {
        set_log_level(saved_level);
        log_buffer_clear();
    }
    int saved_level = 0;
};

TEST(UrlText, ParseUrlSplitsEveryPart) {
    struct row {
        const char* url;
        const char* parts;
    };
    // The '@' is looked for before ';' and '?', so both may stand in the user part. An unclosed
    // '[' does not protect colons: "sip:[::1" gives the host "[" and, after the next colon, the
    // port ":1".
    const row rows[] = {
        {"sip:alice@pbx", "sip|alice|pbx|||"},
        {"sip:alice:secret@pbx:5070", "sip|alice:secret|pbx|5070||"},
        {"sip:alice@pbx:5070;transport=tcp?Subject=x", "sip|alice|pbx|5070|transport=tcp|Subject=x"},
        // A name followed by a port has no scheme.
        {"pbx:5060;transport=udp", "||pbx|5060|transport=udp|"},
        {"sip:5060", "||sip|5060||"},
        {"1234", "||1234|||"},
        {"tel:+4930123", "tel||+4930123|||"},
        // Escapes in the user part; a broken escape ends it, and the byte
        // after it is dropped with the '@' position.
        {"sip:a%40b@pbx", "sip|a@b|pbx|||"},
        {"sip:a%4@pbx", "sip|a|4@pbx|||"},
        // An '@' anywhere makes what comes before it the user part.
        {"sip:pbx?Refer-To=x@y", "sip|pbx?Refer-To=x|y|||"},
        {"sip:pbx?h=1", "sip||pbx|||h=1"},
        {"sip:pbx;lr;maddr=x?h=1", "sip||pbx||lr;maddr=x|h=1"},
        {"  sip:bob@pbx;;lr;  ", "sip|bob|pbx||lr|"},
        // Capital schemes and schemes with dots (RFC 3986) are schemes.
        {"SIP:bob@pbx", "SIP|bob|pbx|||"},
        {"soap.beep://192.0.2.103:3002", "soap.beep||//192.0.2.103|3002||"},
        // IPv6 references keep their colons in the host.
        {"sip:[2001:db8::1]:5070;transport=tcp", "sip||[2001:db8::1]|5070|transport=tcp|"},
        {"sip:alice@[::1]", "sip|alice|[::1]|||"},
        {"[2001:db8::1]", "||[2001:db8::1]|||"},
        {"sip:[::1", "sip||[||:1|"},
        {"", "|||||"},
        {"sip:alice@", "sip|alice||||"},
        {"sip:user;par=u%40example.net@example.com", "sip|user;par=u@example.net|example.com|||"},
    };
    // The whole joined string is compared, so text that moves from one part to another fails even
    // when nothing was lost.
    for (const row& r : rows) EXPECT_EQ(split_url(r.url), r.parts) << r.url;
}

TEST(UrlText, OutputsMayBeTheInput) {
    // Callers may pass one variable as input and output. The functions must therefore finish
    // reading before they write; otherwise the scheme "sip" stored in s would replace the URL
    // while host and port are still to be cut from it.
    str s("sip:bob@pbx:5070"), user, host, port, params, headers;
    parse_url(s, s, user, host, port, params, headers);
    EXPECT_EQ(text(s) + " " + text(user) + " " + text(host) + " " + text(port), "sip bob pbx 5070");
    str c("Bob <sip:b@pbx>;lr"), display, url;
    // Here the URL output is the input; in the split_host_port call further down it is the port.
    parse_contact(c, display, c, params, 0);
    EXPECT_EQ(text(display) + " " + text(c) + " " + text(params), "Bob sip:b@pbx lr");
    str hp("pbx:5070");
    split_host_port(hp, host, hp);
    EXPECT_EQ(text(host) + " " + text(hp), "pbx 5070");
}

TEST_F(UrlTextLog, ParseContactSplitsNameAddresses) {
    struct row {
        const char* value;
        // Decides who owns the parameters of a URL without brackets: with 0 "tag=7" is returned as
        // params, with 1 it stays in the URL. Bracketed URLs come out the same either way.
        int url_only;
        const char* parts;
    };
    const row rows[] = {
        {"\"Bob \\\"B\\\" Smith\" <sip:b@pbx>;expires=60", 0, "Bob \"B\" Smith|sip:b@pbx|expires=60|1"},
        {"Bob <sip:b@pbx>;expires=60", 0, "Bob|sip:b@pbx|expires=60|1"},
        {"sip:ab@pbx;tag=7", 0, "|sip:ab@pbx|tag=7|0"},
        {"sip:ab@pbx;tag=7", 1, "|sip:ab@pbx;tag=7||0"},
        {"<sip:b@pbx> ; lr", 1, "|sip:b@pbx|lr|1"},
        {"caller<sip:caller@example.com>;tag=323", 0, "caller|sip:caller@example.com|tag=323|1"},
        {"< sip:t.watson@example.org >", 0, "|sip:t.watson@example.org||1"},
        {"\"\" <sip:pbx>", 0, "|sip:pbx||1"},
        // A '<' inside a quoted parameter value does not start a bracketed
        // URL, unless the quotes do not pair up.
        {"sip:b@pbx;+sip.instance=\"<urn:uuid:1>\"", 0, "|sip:b@pbx|+sip.instance=\"<urn:uuid:1>\"|0"},
        {"Bob \"X\" <sip:b@pbx>", 0, "Bob \"X\"|sip:b@pbx||1"},
        {"Bob \"X <sip:b@pbx>", 0, "Bob \"X|sip:b@pbx||1"},
        // An unclosed quoted name: all after the quote is the name, and the
        // value, quote included, is split as a bare URL.
        {"\"Mr. J. User <sip:j.user@example.com>", 0,
         "Mr. J. User <sip:j.user@example.com>|\"Mr. J. User <sip:j.user@example.com>||1"},
        {"\"trailing\\", 0, "trailing\\|\"trailing\\||1"},
        {"\"", 0, "|\"||1"},
        {"", 0, "|||0"},
    };
    for (const row& r : rows) EXPECT_EQ(split_contact(r.value, r.url_only), r.parts) << r.value;
    // This must come before the unclosed '<' below, whose log line would stay in the buffer. The
    // rows above, unclosed quotes included, log nothing.
    EXPECT_FALSE(log_holds("Strange contact"));

    // Without a closing '>' the rest of the value is taken as the URL and the result is still 1;
    // the log line is the sign that something was odd.
    EXPECT_EQ(split_contact("<sip:ab@pbx", 0), "|sip:ab@pbx||1");
    EXPECT_TRUE(log_holds("Strange contact: <sip:ab@pbx"));
}

TEST(UrlText, ListItemsRespectQuotesAndBackslashes) {
    // Items count from 0 and keep their quotes. The ';' between b and c is inside quotes, so the
    // list has three items, not four.
    const str list("a;\"b;c\";d");
    EXPECT_EQ(text(get_list_item(list, 0, ';')), "a");
    EXPECT_EQ(text(get_list_item(list, 1, ';')), "\"b;c\"");
    EXPECT_EQ(text(get_list_item(list, 2, ';')), "d");
    // An index past the end and a negative one both give an empty string, the same as an empty
    // item; get_list_item cannot tell these cases apart.
    EXPECT_EQ(text(get_list_item(list, 3, ';')), "");
    EXPECT_EQ(text(get_list_item(list, -1, ';')), "");
    EXPECT_EQ(text(get_list_item(str(), 0, ';')), "");
    // In these lists a backslash outside quotes also keeps the separator from splitting, and it
    // stays in the item. Via parameters, tested further down, treat it differently.
    EXPECT_EQ(text(get_list_item(str("a\\;b;c"), 0, ';')), "a\\;b");
    EXPECT_EQ(text(get_list_item(str("\"x\\\";y\";z"), 0, ';')), "\"x\\\";y\"");
    EXPECT_EQ(text(get_list_item(str("\"x\\\";y\";z"), 1, ';')), "z");
    // Blanks around an item are kept; a caller that needs them gone has to trim.
    EXPECT_EQ(text(get_list_item(str(" <sip:a>, \"B, b\" <sip:b> ,"), 1, ',')), " \"B, b\" <sip:b> ");

    // The reader gives the same items in one pass.
    list_item_reader reader(str("a,,b,"), ',');
    // The return value of next tells an empty item from the end: "a,,b," has four items, the
    // second and the last of them empty.
    std::vector<std::string> items;
    str item;
    while (reader.next(item)) items.push_back(text(item));
    EXPECT_EQ(items, (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(UrlText, ParameterLookups) {
    struct row {
        const char* list;
        const char* name;
        const char* value;
    };
    const row rows[] = {
        {"transport=tcp;lr;maddr=x", "maddr", "x"},
        {" TRANSPORT = TCP ; lr", "transport", "TCP"},
        {"a=\"q v;w\";b=2", "a", "q v;w"},
        {"a=\"q v;w\";b=2", "b", "2"},
        {"transport=tcp;lr", "LR", ""},  // no value: not found
        {"a=1;;b=2", "b", ""},           // an empty item ends the search
        {"a;a=2", "a", "2"},             // an item without value does not count
        {"a=\"\"", "a", ""},
        {"a=\"", "a", ""},
        {"a=\"open", "a", "open"},
        {"", "a", ""},
    };
    // An empty result can mean a missing name, a name without value or an empty value. Where that
    // matters, has_param is the one to ask.
    for (const row& r : rows) EXPECT_EQ(text(get_param(str(r.list), str(r.name), ';')), r.value) << r.list;

    // Finds names that have no value and ignores their case.
    EXPECT_TRUE(has_param(str("transport=tcp;lr"), str("LR")));
    EXPECT_TRUE(has_param(str("lr"), str("lr")));
    EXPECT_TRUE(has_param(str("transport=tcp; lr"), str("lr")));
    // Values are not searched: "tcp" is present, but not as a name.
    EXPECT_FALSE(has_param(str("transport=tcp"), str("tcp")));
    // As in get_param, an empty item ends the search, so the lr after it is not seen.
    EXPECT_FALSE(has_param(str("a;;lr"), str("lr")));
    EXPECT_FALSE(has_param(str(), str("lr")));

    // Takes a whole URL instead of a parameter list and reads the part between the host and the
    // '?'.
    EXPECT_EQ(text(url_param(str("sip:pbx;transport=tcp;lr?x=1"), str("transport"))), "tcp");
}

TEST(UrlText, ViaParameters) {
    const str via("SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport");
    EXPECT_EQ(text(via_param(via, str("branch"))), "z9hG4bK-1");
    // rport is present without a value, which gives the same empty text as a missing parameter.
    EXPECT_EQ(text(via_param(via, str("rport"))), "");
    // Blanks around the slashes of the protocol part do not disturb the search for the first
    // parameter.
    EXPECT_EQ(text(via_param(str("SIP / 2.0 / UDP 192.0.2.2;branch=390skdjuw"), str("branch"))), "390skdjuw");
    // The colons and brackets of IPv6 addresses are plain bytes here; the value runs to the next
    // ';'.
    EXPECT_EQ(text(via_param(str("SIP/2.0/UDP [2001:db8::1]:5060;received=[2001:db8::2];branch=x"),
                             str("received"))),
              "[2001:db8::2]");
    EXPECT_EQ(text(via_param(str("SIP/2.0/UDP host"), str("branch"))), "");
    EXPECT_EQ(text(via_param(str(), str("branch"))), "");
}

// The one reading of Via parameters that the receive path writes by and the
// answer path reads by: empty items and an unclosed quote are read past
// (where the general parameter lists stop), blanks around items and around
// '=' do not count, and a quoted ';' does not split.
TEST(UrlText, ViaParametersReadPastEmptyItemsAndUnclosedQuotes) {
    const struct {
        const char* via;
        const char* name;
        const char* value;
        // Whether the reader comes across the name at all. It separates "rport" without value
        // (true) from a missing parameter (false), which via_param gives the same empty text for.
        bool has;
        // Whether the reader passed over something on its way: an empty item, a trailing ';' or an
        // item with an unclosed quote.
        bool skipped;
    } rows[] = {
        {"SIP/2.0/UDP h;branch=b;;received=192.0.2.9", "received", "192.0.2.9", true, true},
        {"SIP/2.0/UDP h;branch=b; ;received=192.0.2.9", "received", "192.0.2.9", true, true},
        {"SIP/2.0/UDP h;branch=b;\t;rport=5062", "rport", "5062", true, true},
        {"SIP/2.0/UDP h;branch=b;;", "received", "", false, true},
        {"SIP/2.0/UDP h;;branch=b", "branch", "b", true, true},
        {"SIP/2.0/UDP h;branch=b;", "branch", "b", true, true},
        // An unclosed quote holds the rest of the value: no parameter.
        {"SIP/2.0/UDP h;branch=b;x=\"", "x", "", false, true},
        {"SIP/2.0/UDP h;branch=b;x=\";received=192.0.2.9", "received", "", false, true},
        {"SIP/2.0/UDP h;branch=b;x=\";received=192.0.2.9", "branch", "b", true, true},
        // Ordinary forms.
        {"SIP/2.0/UDP h;branch=b;received=192.0.2.9", "received", "192.0.2.9", true, false},
        {"SIP/2.0/UDP h ; branch = b ; rport", "branch", "b", true, false},
        {"SIP/2.0/UDP h;branch=b;rport", "rport", "", true, false},
        {"SIP/2.0/UDP h;branch=b;RPORT=7", "rport", "7", true, false},
        {"SIP/2.0/UDP h;x=\"a;received=1\";received=192.0.2.9", "received", "192.0.2.9", true, false},
        {"SIP/2.0/UDP h;x=\"a;received=1\";received=192.0.2.9", "x", "a;received=1", true, false},
        {"SIP/2.0/UDP h", "branch", "", false, false},
        {"SIP/2.0/UDP h;branch=b", "branchx", "", false, false},
        // A backslash escapes only inside quotes: elsewhere it is a byte of
        // its item, and the ';' after it splits.
        {"SIP/2.0/UDP h;branch=b\\", "branch", "b\\", true, false},
        {"SIP/2.0/UDP h;branch=b\\;received=192.0.2.9", "received", "192.0.2.9", true, false},
        {"SIP/2.0/UDP h;branch=b;rport\\;received=192.0.2.9", "received", "192.0.2.9", true, false},
        {"SIP/2.0/UDP h;x=\"q\"\\;received=192.0.2.9", "received", "192.0.2.9", true, false},
        {"SIP/2.0/UDP h;x=\"a\\\";b\";received=192.0.2.9", "x", "a\\\";b", true, false},
        {"SIP/2.0/UDP h;x=\"a\\\";b\";received=192.0.2.9", "received", "192.0.2.9", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.via);
        const str via(r.via);
        EXPECT_EQ(text(via_param(via, str(r.name))), r.value) << r.name;
        // The rows are read a second time through the reader itself, so that it and via_param have
        // to agree on the same Via value.
        via_param_reader reader(via);
        str item;
        bool has = false;
        // Runs to the end even after the name was found, because skipped() has to cover the whole
        // value: in "h;branch=b;" the empty item comes after the match.
        while (reader.next(item)) {
            EXPECT_FALSE(item.is_empty());
            // The row with "RPORT=7" is looked up as "rport", so this comparison has to hold
            // regardless of case.
            has = has || param_name(item) == str(r.name);
        }
        EXPECT_EQ(has, r.has) << r.name;
        EXPECT_EQ(reader.skipped(), r.skipped);
    }
}

TEST(UrlText, AuthParams) {
    struct row {
        const char* text;
        const char* pairs;
    };
    // An unquoted value runs to the comma and keeps its blanks, as in "MD5 "; a quoted one ends at
    // its quote and loses its escapes. An empty name ends the parse, so "=x, realm=y" yields no
    // pair. A missing closing quote lets the value run to the end.
    const row rows[] = {
        {"realm=\"pbx\", nonce=\"a\\\"b\", qop=auth", "(realm,pbx)(nonce,a\"b)(qop,auth)"},
        {"algorithm=MD5 , realm=\"x\"", "(algorithm,MD5 )(realm,x)"},
        {"a=1\\,2,b=3", "(a,1\\,2)(b,3)"},
        {"Realm = \"spaced\" , Nonce=n", "(Realm,spaced)(Nonce,n)"},
        {"realm=\"unterminated", "(realm,unterminated)"},
        {"realm=\"ends in backslash\\", "(realm,ends in backslash\\)"},
        {"=x, realm=y", ""},
        {"noequals", ""},
        {"a=", "(a,)"},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(pairs(parse_auth_params(str(r.text))), r.pairs) << r.text;

    const str challenge("realm=\"pbx\", nonce=\"abc\", opaque=\"o\", qop=\"auth\"");
    // Names are matched without regard to case, and quoted values come back without their quotes.
    EXPECT_EQ(text(get_auth_param(challenge, str("NONCE"))), "abc");
    EXPECT_EQ(text(get_auth_param(challenge, str("qop"))), "auth");
    EXPECT_EQ(text(get_auth_param(challenge, str("domain"))), "");
}

TEST(UrlText, EscapesAndHeaders) {
    // An escape that is cut short or has no hex digits is left as it stands, so unescaping cannot
    // fail.
    EXPECT_EQ(text(url_unescape(str("100%"))), "100%");
    EXPECT_EQ(text(url_unescape(str("%zz"))), "%zz");
    EXPECT_EQ(text(url_unescape(str("%4"))), "%4");
    EXPECT_EQ(text(url_unescape(str("%41%4a%4A"))), "AJJ");
    // An escaped zero byte becomes a real one and counts: 'a', zero and 'b' make length 3. Code
    // that takes the result for a zero-terminated string would see only 'a'.
    EXPECT_EQ(url_unescape(str("a%00b")).length(), 3);

    EXPECT_EQ(text(url_escape(str("a b"))), "a%20b");
    // The percent sign itself is escaped; otherwise unescaping the result could not give back the
    // input. The byte 0xff comes out as two digits.
    EXPECT_EQ(text(url_escape(str("a@b:c%\xff"))), "a%40b%3ac%25%ff");
    EXPECT_EQ(text(url_escape(str("-_.!~*'()&=+$,;?/"))), "-_.!~*'()&=+$,;?/");
    // Header values also need ';' and '=' escaped, which url_escape leaves alone. The digits are
    // upper case here and lower case there.
    EXPECT_EQ(text(header_escape(str("a;b=c d"))), "a%3Bb%3Dc%20d");

    const str headers("Replaces=abc%40pbx%3Bto-tag%3D1&&Subject=hi");
    // The list is split at '&' before escapes are resolved, so an escaped separator cannot split a
    // value. The empty item between the two '&' is not counted, which puts Subject at index 1.
    EXPECT_EQ(text(get_url_header(headers, 0)), "Replaces=abc@pbx;to-tag=1");
    EXPECT_EQ(text(get_url_header(headers, 1)), "Subject=hi");
    EXPECT_EQ(text(get_url_header(headers, 2)), "");
}

TEST(UrlText, BuildUrl) {
    struct row {
        const char *scheme, *user, *host, *port, *params, *headers, *url;
    };
    // An empty scheme becomes sip, and the ';' before params is added unless it is already there.
    // Brackets stay as they are around an IPv6 address; around other text they are escaped like
    // the rest of the host.
    const row rows[] = {
        {"", "alice smith", "pbx", "", "", "", "sip:alice%20smith@pbx"},
        {"sips", "bob", "pbx.example.com", "5061", ";lr", "", "sips:bob@pbx.example.com:5061;lr"},
        {"sip", "", "10.0.0.1", "", "lr", "x=1", "sip:10.0.0.1;lr?x=1"},
        {"sip", "bob", "[2001:db8::1]", "5060", "", "", "sip:bob@[2001:db8::1]:5060"},
        {"sip", "", "p x", "", "", "", "sip:p%20x"},
        {"sip", "", "[not v6]", "", "", "", "sip:%5bnot%20v6%5d"},
    };
    for (const row& r : rows)
        EXPECT_EQ(text(build_url(str(r.scheme), str(r.user), str(r.host), str(r.port), str(r.params),
                                 str(r.headers))),
                  r.url);
}

TEST(UrlText, QuoteString) {
    EXPECT_EQ(text(quote_string(str("Bob"))), "\"Bob\"");
    // A quote and a backslash each get a backslash in front, the form that parse_contact resolves
    // again.
    EXPECT_EQ(text(quote_string(str("a\"b\\c"))), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(text(quote_string(str("tab\there"))), "\"tab\there\"");
    // A control byte is escaped with a backslash, whereas the tab above passes unchanged.
    EXPECT_EQ(text(quote_string(str("\x01"))), "\"\\\x01\"");
    // UTF-8 goes as it is; a line end cannot be quoted and becomes a blank.
    EXPECT_EQ(text(quote_string(str("caf\xc3\xa9"))), "\"caf\xc3\xa9\"");
    // Carriage return and line feed become one blank each, so the quoted text stays on its header
    // line and "Via: x" cannot start a header of its own.
    EXPECT_EQ(text(quote_string(str("a\r\nVia: x"))), "\"a  Via: x\"");
    EXPECT_EQ(text(quote_string(str())), "\"\"");
}

TEST(UrlText, HostNamesAndHostPorts) {
    EXPECT_TRUE(is_host_name(str("pbx.example-1.com")));
    // An empty name counts as a host name, so a caller that needs a host has to test for emptiness
    // itself.
    EXPECT_TRUE(is_host_name(str()));
    EXPECT_FALSE(is_host_name(str("a_b")));
    EXPECT_FALSE(is_host_name(str("[::1]")));

    struct row {
        const char *text, *host, *port;
    };
    // Without a port the SIP default 5060 is filled in, even for an empty text. A ';' or '>' ends
    // the search: in "pbx;lr:5" the 5 is not taken as the port.
    const row rows[] = {
        {"pbx:5070", "pbx", "5070"}, {"pbx", "pbx", "5060"},         {"pbx;lr:5", "pbx", "5060"},
        {"pbx>:5", "pbx", "5060"},   {"[::1]:5070", "[::1]", "5070"}, {"[::1]", "[::1]", "5060"},
        {"", "", "5060"},
    };
    for (const row& r : rows) {
        str host, port;
        split_host_port(str(r.text), host, port);
        EXPECT_EQ(text(host), r.host) << r.text;
        EXPECT_EQ(text(port), r.port) << r.text;
    }
}

TEST(UrlText, ContactParts) {
    // An empty user leaves the '@' in front of the host, whereas an empty host, two checks below,
    // leaves the user without one.
    EXPECT_EQ(text(contact_user_host(str("<sip:10.0.0.9>"))), "@10.0.0.9");
    // A password stays with the user part; port, parameters and display name are dropped.
    EXPECT_EQ(text(contact_user_host(str("\"Bob\" <sip:bob:pw@pbx:5070;transport=tcp>;tag=1"))), "bob:pw@pbx");
    EXPECT_EQ(text(contact_user_host(str("sip:alice@"))), "alice");
    // The user comes back unescaped, so it may hold blanks and is no longer fit to be put into a
    // URL as it is.
    EXPECT_EQ(text(contact_user(str("Bob <sip:b%20c@pbx>"))), "b c");
    EXPECT_EQ(text(contact_host(str("Bob <sip:b@pbx>"))), "pbx");
    EXPECT_EQ(text(contact_display(str("Bob <sip:b@pbx>"))), "Bob");
    // As a number the missing port also defaults to 5060.
    EXPECT_EQ(contact_port(str("sip:b@pbx")), 5060);
    EXPECT_EQ(contact_port(str("<sip:b@pbx:5070>")), 5070);

    str host, port;
    contact_host_port(str("<sip:10.0.0.9:5062>"), host, port);
    EXPECT_EQ(text(host) + " " + text(port), "10.0.0.9 5062");
    // The same variables are used again on purpose: the port, "5062" from the call before, has to
    // be emptied. With no text after the '@', the user part is what comes back as the host.
    contact_host_port(str("sip:alice@"), host, port);
    EXPECT_EQ(text(host) + " " + text(port), "alice ");
}

TEST_F(UrlTextLog, SameUrlIgnoringPort) {
    EXPECT_TRUE(same_url_ignoring_port(str("sip:a@pbx"), str("SIP:A@PBX")));
    // Checked before the next comparison, which does write such a line.
    EXPECT_FALSE(log_holds("different ports"));
    // A missing port equals an explicit 5060. The URLs still differ as text, so the pair is
    // logged.
    EXPECT_TRUE(same_url_ignoring_port(str("sip:a@pbx"), str("sip:a@pbx:5060")));
    EXPECT_TRUE(log_holds("Received different URL (sip:a@pbx, sip:a@pbx:5060), different ports are ignored"));
    EXPECT_TRUE(same_url_ignoring_port(str("sip:a@pbx:5060;lr"), str("sip:a@pbx")));
    // 5070 against no port is a real difference, as are another user and another scheme.
    // Parameters, by the check above, are not.
    EXPECT_FALSE(same_url_ignoring_port(str("sip:a@pbx:5070"), str("sip:a@pbx")));
    EXPECT_FALSE(same_url_ignoring_port(str("sip:a@pbx"), str("sip:b@pbx")));
    EXPECT_FALSE(same_url_ignoring_port(str("sip:a@pbx"), str("sips:a@pbx")));
}

TEST(UrlText, CompleteUrl) {
    struct row {
        const char *text, *default_host, *url;
    };
    // A default host turns a bare name or number into a URL and leaves complete URLs alone.
    // Without one, "bob" is returned as it is but the number "1234" gives an empty result. For a
    // name-address the URL inside the brackets is returned, without the parameters behind it.
    const row rows[] = {
        {"sip:bob@pbx", "", "sip:bob@pbx"},
        {"bob", "", "bob"},
        {"1234", "", ""},
        {"", "", ""},
        {"1234", "pbx:5070", "sip:1234@pbx:5070"},
        {"alice", "pbx", "sip:alice@pbx"},
        {"Bob <sip:bob@pbx>;expires=3", "gw", "sip:bob@pbx"},
        {"sip:bob@pbx;transport=tcp", "gw", "sip:bob@pbx;transport=tcp"},
    };
    for (const row& r : rows) EXPECT_EQ(text(complete_url(str(r.text), str(r.default_host))), r.url) << r.text;
}

// URLs and name-addresses of the valid torture messages.
TEST(UrlTextTorture, ValuesOfValidMessages) {
    sip_test::torture_message m;
    // If the first message cannot be read the data is taken as not installed and the test skips.
    // The later messages are asserted, so an incomplete set fails.
    if (!sip_test::read_torture("esc01.dat", m)) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();

    // esc01: the escaped user is one user part, not a nested URL.
    EXPECT_EQ(split_url(sip_test::torture_request_uri(m)), "sip|sips:user@example.com|example.net|||");
    EXPECT_EQ(split_url(sip_test::torture_header(m, "To")), "sip|user|example.com|||");
    // parse_contact leaves the escapes of the URL in place, so "%20" is still there; contact_user
    // in the next check resolves them.
    EXPECT_EQ(split_contact(sip_test::torture_header(m, "From"), 0),
              "|sip:I%20have%20spaces@example.net|tag=938|1");
    EXPECT_EQ(text(contact_user(make(sip_test::torture_header(m, "From")))), "I have spaces");
    str display, url, params;
    parse_contact(make(sip_test::torture_header(m, "Contact", "m")), display, url, params, 0);
    // The user part is unescaped, the parameters are not: "%25%34%31" resolves to "%41", and a
    // caller unescaping that again would wrongly get "A".
    EXPECT_EQ(split_url(text(url)), "sip|caller|host5.example.net||%6C%72;n%61me=v%61lue%25%34%31|");

    ASSERT_TRUE(sip_test::read_torture("semiuri.dat", m));
    EXPECT_EQ(split_url(sip_test::torture_request_uri(m)), "sip|user;par=u@example.net|example.com|||");

    ASSERT_TRUE(sip_test::read_torture("intmeth.dat", m));
    // Semicolons, a question mark, commas and a colon all stand before the '@', so they belong to
    // the user; none of them may start a port, params or headers.
    EXPECT_EQ(split_url(sip_test::torture_request_uri(m)),
              "sip|1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)"
              "|example.com|||");
    // The expected text holds a zero byte, so it is put together from pieces of given length; a
    // plain literal would end at that byte.
    EXPECT_EQ(split_contact(sip_test::torture_header(m, "To"), 0),
              std::string("BEL:\x07 NUL:", 10) + std::string(1, '\0') + " DEL:\x7f|"
              "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com||1");

    ASSERT_TRUE(sip_test::read_torture("escnull.dat", m));
    // "%00" becomes a zero byte inside the user, and the length 11 counts it. The next check takes
    // the second Contact, whose user is two zero bytes and nothing else.
    EXPECT_EQ(text(contact_user(make(sip_test::torture_header(m, "To")))), std::string("null-\0-null", 11));
    EXPECT_EQ(text(contact_user(make(sip_test::torture_header(m, "Contact", "m", 1)))), std::string("\0\0", 2));

    ASSERT_TRUE(sip_test::read_torture("lwsdisp.dat", m));
    // There is no blank between the name and '<' in this message; the bracket alone ends the name.
    EXPECT_EQ(text(contact_display(make(sip_test::torture_header(m, "From")))), "caller");

    // wsinv: escaped quotes in display names, blanks around ';' and '=',
    // two Via values in one folded header.
    ASSERT_TRUE(sip_test::read_torture("wsinv.dat", m));
    EXPECT_EQ(split_contact(sip_test::torture_header(m, "From"), 0),
              "J Rosenberg \\\"|sip:jdrosen@example.com|tag = 98asjd8|1");
    parse_contact(make(sip_test::torture_header(m, "From")), display, url, params, 0);
    // The params text keeps its blanks, "tag = 98asjd8", and get_param does the trimming.
    EXPECT_EQ(text(get_param(params, str("tag"), ';')), "98asjd8");
    EXPECT_EQ(split_contact(sip_test::torture_header(m, "To"), 0),
              "|sip:vivekg@chair-dnrc.example.com|tag    = 1918181833n|0");
    const str vias = make(sip_test::torture_header(m, "Via", "v", 1));
    EXPECT_EQ(text(via_param(get_list_item(vias, 0, ','), str("branch"))), "z9hG4bK9ikj8");
    EXPECT_EQ(text(via_param(get_list_item(vias, 1, ','), str("branch"))), "z9hG4bK30239");
    // The header holds two values, so the third index gives an empty text.
    EXPECT_EQ(text(get_list_item(vias, 2, ',')), "");

    // regescrt: an escaped header inside the angle brackets.
    ASSERT_TRUE(sip_test::read_torture("regescrt.dat", m));
    str scheme, user, host, port, url_params, headers;
    parse_contact(make(sip_test::torture_header(m, "Contact", "m")), display, url, params, 0);
    // First the brackets are removed, then the URL is split, and get_url_header resolves the
    // escapes last. Resolved earlier, the '<' and '>' of the Route value would stand among the
    // URL's own delimiters.
    parse_url(url, scheme, user, host, port, url_params, headers);
    EXPECT_EQ(text(get_url_header(headers, 0)), "Route=<sip:sip.example.com>");

    // cparam01 and cparam02: the same parameter outside and inside '<' '>'.
    ASSERT_TRUE(sip_test::read_torture("cparam01.dat", m));
    // Without brackets the parameter belongs to the header and is returned as params. Inside
    // brackets, in the next message, it stays part of the URL.
    EXPECT_EQ(split_contact(sip_test::torture_header(m, "Contact"), 0),
              "|sip:+19725552222@gw1.example.net|unknownparam|0");
    ASSERT_TRUE(sip_test::read_torture("cparam02.dat", m));
    EXPECT_EQ(split_contact(sip_test::torture_header(m, "Contact"), 0),
              "|sip:+19725552222@gw1.example.net;unknownparam||1");

    // novelsc and unkscm: schemes other than sip are recognised as such.
    ASSERT_TRUE(sip_test::read_torture("novelsc.dat", m));
    // "soap.beep|" is ten characters long, so this compares the scheme and its separator and
    // leaves the rest open.
    EXPECT_EQ(split_url(sip_test::torture_request_uri(m)).substr(0, 10), "soap.beep|");
    ASSERT_TRUE(sip_test::read_torture("unkscm.dat", m));
    // The text after an unknown scheme is not interpreted and ends up as the host.
    EXPECT_EQ(split_url(sip_test::torture_request_uri(m)), "nobodyKnowsThisScheme||totallyopaquecontent|||");
}

// Every function's results, joined, for one input.
std::string all_results(const str& s) {
    // The results are joined into one string, so a single comparison notices a change in any of
    // these functions. A new text function needs a line here to be covered.
    std::string out = split_url(text(s)) + "#";
    str a, b, c, d, e, f;
    out += std::to_string(parse_contact(s, a, b, c, 0)) + text(a) + "|" + text(b) + "|" + text(c) + "#";
    out += std::to_string(parse_contact(s, a, b, c, 1)) + text(a) + "|" + text(b) + "|" + text(c) + "#";
    // Three items each for ',' and ';' also ask for items past the end of short inputs.
    for (int n = 0; n < 3; n++) out += text(get_list_item(s, n, ',')) + "|" + text(get_list_item(s, n, ';')) + "#";
    out += text(get_param(s, str("tag"), ';')) + "|" + std::to_string(has_param(s, str("lr"))) + "#";
    out += text(via_param(s, str("branch"))) + "#" + pairs(parse_auth_params(s)) + "#";
    out += text(get_auth_param(s, str("realm"))) + "|" + text(url_unescape(s)) + "|" + text(get_url_header(s, 0));
    out += "|" + text(url_escape(s)) + "|" + text(header_escape(s)) + "|" + text(quote_string(s)) + "#";
    // The input serves as every part of the URL, so each part's escaping meets the same difficult
    // bytes.
    out += text(build_url(s, s, s, s, s, s)) + "|" + std::to_string(is_host_name(s)) + "|" + text(url_param(s, str("x")));
    split_host_port(s, a, b);
    out += "|" + text(a) + "|" + text(b) + "#" + text(contact_user_host(s)) + "|" + text(contact_user(s)) + "|";
    out += text(contact_host(s)) + "|" + text(contact_display(s)) + "|" + std::to_string(contact_port(s)) + "|";
    contact_host_port(s, a, b);
    out += text(a) + "|" + text(b) + "|" + std::to_string(same_url_ignoring_port(s, str("sip:a@b"))) + "|";
    // Called without and with a default host, because the two take different ways for a bare name.
    out += text(complete_url(s, str())) + "|" + text(complete_url(s, str("pbx:5070")));
    (void)d, (void)e, (void)f;
    return out;
}

// Inputs cut short anywhere, hostile bytes, and the same inputs as views on
// a longer buffer: a function that looked past the end of its input would
// see the bytes behind the view and give other results.
TEST(UrlTextRobustness, ResultsDependOnlyOnTheInput) {
    // The characters are those the parsers branch on: brackets, quotes, separators, blanks and hex
    // digits. The extra inputs stop in the middle of a construct, such as a quote followed by a
    // backslash or half an escape, where reading one byte ahead would leave the input.
    const std::vector<std::string> inputs = sip_test::robustness_inputs(
        "<>\";:@?&=%\\,[] \t\r\nsipa0129fF.", 250, {"\"\\", "<", "%", "sip:a%4", "realm=\"a\\"});
    // The result has to exceed 500, which keeps a run that compared next to nothing from passing.
    EXPECT_GT(sip_test::expect_results_depend_only_on_input(inputs, "\"<>;@:?&=%41\\,]sip:x@y", 40, 10, all_results),
              500);
}

}  // namespace
