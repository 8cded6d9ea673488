// Name-addresses: display names with escapes, bare and bracketed URIs, tags,
// parameters with and without values, header forms, comma-separated lists;
// the From, To and Contact values of the RFC 4475 torture messages; bounds
// on hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "sip/message/sip_address.h"
#include "tests/sip/message/packet_test_support.h"
#include "tests/sip/message/torture_headers.h"

namespace {

using sip_test::make;
using sip_test::text;

// "display|uri|tag|(name,value)...|name_addr"
std::string fields(const sip_address& a) {
    // Builds one comparable line from the parsed fields, so a single string comparison checks them
    // together. A parameter without a value and one with an empty value both come out as "(lr,)",
    // so this form cannot tell them apart. The text member is left out, and tests that care about
    // it check it separately.
    std::string out = text(a.display) + "|" + text(a.uri) + "|" + text(a.tag) + "|";
    for (const header_field& f : a.params) out += "(" + text(f.name) + "," + text(f.value) + ")";
    return out + "|" + std::to_string(a.name_addr);
}

// Parses the value as a single address, so a comma does not divide it here. Dividing at commas is
// the work of parse_address_list.
std::string split(const std::string& value) { return fields(sip_address(make(value))); }

TEST(SipAddress, SplitsNameAddressesAndBareAddresses) {
    // The second member is the line that fields() must give for the first one.
    struct row {
        const char* value;
        const char* fields;
    };
    // In the first row the quoted name becomes the display without its quotes, the tag goes to its
    // own field instead of the parameter list, and the final 1 is name_addr. Brackets without a
    // name give 1 as well, but an empty quoted name before them gives 0. When the tag occurs
    // twice, the last one is kept, and its name is matched without regard to case.
    const row rows[] = {
        {"\"Bob\" <sip:bob@pbx>;tag=abc", "Bob|sip:bob@pbx|abc||1"},
        {"sip:pbx;tag=9", "|sip:pbx|9||0"},
        {"Bob Smith <sip:bob@pbx>", "Bob Smith|sip:bob@pbx|||1"},
        {"<sip:bob@pbx>", "|sip:bob@pbx|||1"},
        {"\"A \\\"B\\\" C\" <sip:x@y>", "A \"B\" C|sip:x@y|||1"},
        {"\"\" <sip:pbx>", "|sip:pbx|||0"},
        {"  sip:bob@pbx ; lr  ", "|sip:bob@pbx||(lr,)|0"},
        {"<sip:pbx;lr>;expires=60;q;lr", "|sip:pbx;lr||(expires,60)(q,)(lr,)|1"},
        // Quoted values keep blanks and ';', lose their quotes and escapes.
        {"<sip:pbx>;x=\"a b;c\";y=\"q\\\"\"", "|sip:pbx||(x,a b;c)(y,q\")|1"},
        // Blanks around '='; an unquoted value stops at '/', the rest up to
        // the next ';' is skipped.
        {"<sip:pbx>;a = 1 ;b=x/y;c=2", "|sip:pbx||(a,1)(b,x)(c,2)|1"},
        {"<sip:pbx>;tag=1;tag=2", "|sip:pbx|2||1"},
        {"<sip:pbx>;TAG=3;x", "|sip:pbx|3|(x,)|1"},
        // "a=" followed by ';' has an empty value and loses nothing after it.
        {"<sip:pbx>;a=;b=2", "|sip:pbx||(a,)(b,2)|1"},
        {"<sip:pbx>;received=[2001:db8::1];rport", "|sip:pbx||(received,[2001:db8::1])(rport,)|1"},
        // A '<' inside a quoted parameter value does not start a bracketed
        // URI.
        {"sip:bob@pbx;+sip.instance=\"<urn:uuid:1>\"", "|sip:bob@pbx||(+sip.instance,<urn:uuid:1>)|0"},
        // Unterminated quoted values are kept as written.
        {"<sip:pbx>;x=\"abc", "|sip:pbx||(x,\"abc)|1"},
        {"<sip:pbx>;x=\"a\\", "|sip:pbx||(x,\"a\\)|1"},
        {"<sip:pbx>;;;;", "|sip:pbx|||1"},
        {"<sip:pbx>;x=1 junk;y", "|sip:pbx||(x,1)(y,)|1"},
        {"<sip:pbx>;n1 n2=v", "|sip:pbx||(n1,v)|1"},
        // An unterminated display name takes the rest; the value is split
        // as a bare address.
        {"\"Mr. J. User <sip:j.user@example.com>", "Mr. J. User <sip:j.user@example.com>|"
                                                  "\"Mr. J. User <sip:j.user@example.com>|||1"},
        {"\"", "|\"|||0"},
        {"<", "||||1"},
    };
    // The input is added to the failure message, because the loop would otherwise not show which
    // row failed.
    for (const row& r : rows) EXPECT_EQ(split(r.value), r.fields) << r.value;
}

// The log level and the log buffer are shared by the whole test program, so this test saves the
// level and puts it back. The checks are EXPECT and not ASSERT, which lets the restoring lines at
// the end run even when a check fails.
TEST(SipAddress, StrangeContactIsLogged) {
    const int saved = log_level();
    set_log_level(8);
    log_buffer_clear();
    // Without the closing '>' the URI runs to the end of the value. Its ";lr" therefore stays in
    // the URI and does not become a parameter, and name_addr is still 1.
    EXPECT_EQ(split("Bob <sip:bob@pbx;lr"), "Bob|sip:bob@pbx;lr|||1");
    EXPECT_NE(text(log_buffer_line(0)).find("Strange contact: Bob <sip:bob@pbx;lr"), std::string::npos);
    log_buffer_clear();
    set_log_level(saved);
}

// Compares the two ways to write an address. In these rows print puts the URI in brackets each
// time, while print_value leaves a bare address bare as long as its URI has no character that
// would be misread outside brackets.
TEST(SipAddress, PrintForms) {
    struct row {
        const char *value, *print, *print_value;
    };
    // For "sip:pbx;tag=9" print gives "<sip:pbx>;tag=9" and print_value gives the input back. With
    // '?' in the URI both use brackets. An unquoted display name such as Bob comes back in quotes.
    const row rows[] = {
        {"\"Bob\" <sip:bob@pbx>;tag=abc", "\"Bob\" <sip:bob@pbx>;tag=abc", "\"Bob\" <sip:bob@pbx>;tag=abc"},
        {"sip:pbx;tag=9", "<sip:pbx>;tag=9", "sip:pbx;tag=9"},
        {"Bob <sip:bob@pbx>", "\"Bob\" <sip:bob@pbx>", "\"Bob\" <sip:bob@pbx>"},
        {"\"\" <sip:pbx>", "<sip:pbx>", "sip:pbx"},
        {"<sip:pbx>;expires=60;q;lr", "<sip:pbx>;expires=60;q;lr", "<sip:pbx>;expires=60;q;lr"},
        // Escaped quotes go back out escaped.
        {"\"A \\\"B\\\" C\" <sip:x@y>", "\"A \\\"B\\\" C\" <sip:x@y>", "\"A \\\"B\\\" C\" <sip:x@y>"},
        // Values that are not tokens go back in quotes; IPv6 references not.
        {"<sip:pbx>;x=\"a b;c\";methods=\"INVITE,BYE\";received=[::1]",
         "<sip:pbx>;x=\"a b;c\";methods=\"INVITE,BYE\";received=[::1]",
         "<sip:pbx>;x=\"a b;c\";methods=\"INVITE,BYE\";received=[::1]"},
        {"sip:pbx?x=1;tag=2", "<sip:pbx?x=1>;tag=2", "<sip:pbx?x=1>;tag=2"},
        {"sip:bob@pbx;+sip.instance=\"<urn:uuid:1>\"", "<sip:bob@pbx>;+sip.instance=\"<urn:uuid:1>\"",
         "sip:bob@pbx;+sip.instance=\"<urn:uuid:1>\""},
    };
    for (const row& r : rows) {
        // Both forms are taken from one object, so print must leave intact the fields that
        // print_value reads afterwards.
        const sip_address a(make(r.value));
        EXPECT_EQ(text(a.print()), r.print) << r.value;
        EXPECT_EQ(text(a.print_value()), r.print_value) << r.value;
    }

    // A bare address whose URI holds a ';' needs the angle brackets.
    sip_address a(str("sip:pbx"));
    // The field is set directly, so name_addr is still 0 from parsing the bare address and the
    // brackets have to come from looking at the URI itself. Written bare, ";lr" would read back as
    // a parameter of the address.
    a.uri = str("sip:pbx;lr");
    EXPECT_EQ(text(a.print_value()), "<sip:pbx;lr>");

    // A display name cannot end the header line.
    sip_address b(str("<sip:pbx>"));
    // CR and LF are each replaced by one blank, which is why two blanks stand between "Bob" and
    // "Via". Written as they are, they would start a new Via line in the message.
    b.display = str("Bob\r\nVia: x");
    EXPECT_EQ(text(b.print()), "\"Bob  Via: x\" <sip:pbx>");
}

// What print writes reads back into the same fields.
TEST(SipAddress, PrintedTextReadsBack) {
    // The seed is fixed, so each run draws the same sequence and a failure can be repeated.
    std::mt19937 random(3261);
    auto any_bytes = [&random](int min_length) {
        // The length is min_length plus 0 to 9. With the 0 that the callers pass, empty strings
        // occur too.
        std::string s(min_length + random() % 10, ' ');
        for (char& c : s) {
            // CR and LF are drawn again because print turns them into blanks in a display name,
            // and such a name could not read back equal. Other bytes stay in, among them quotes,
            // backslashes and zero bytes.
            do c = static_cast<char>(random() % 256);
            while (c == '\r' || c == '\n');
        }
        return s;
    };
    for (int k = 0; k < 500; k++) {
        sip_address a;
        a.display = make(any_bytes(0));
        a.uri = str("sip:bob@pbx");
        a.add_param(str("x"), make(any_bytes(0)));
        a.add_param(str("y-1"), make(any_bytes(0)));
        // This sets the tag field and adds nothing to params, so the tag is checked through its
        // own place in fields().
        a.add_param(str("tag"), make(any_bytes(0)));
        // print suits this comparison because it writes brackets, which read back as name_addr 1,
        // the value a newly made address already has.
        const sip_address back(a.print());
        ASSERT_EQ(fields(back), fields(a)) << text(a.print());
    }
}

TEST(SipAddress, ParseAddsToHeldParametersAndKeepsTheTag) {
    sip_address a(str("<sip:a>;x=1;tag=t"));
    // The display name and URI are replaced and y is added behind x. The tag "t" remains because
    // the new value brings none.
    a.parse(str("Bob <sip:b>;y=2"));
    EXPECT_EQ(fields(a), "Bob|sip:b|t|(x,1)(y,2)|1");
    EXPECT_EQ(text(a.text), "Bob <sip:b>;y=2");
    // A bare address carries no display name, so "Bob" is cleared and name_addr drops to 0, while
    // parameters and tag are held as before.
    a.parse(str("sip:c"));
    EXPECT_EQ(fields(a), "|sip:c|t|(x,1)(y,2)|0");
    // An empty value differs from the two parses above: it also drops the held parameters and the
    // tag.
    a.parse(str());
    EXPECT_EQ(fields(a), "||||0");  // emptied; name_addr keeps its value
    EXPECT_EQ(text(a.text), "");
}

TEST(SipAddress, ParsesItsOwnFields) {
    sip_address a;
    a.uri = str("\"Bob\" <sip:b@pbx>;tag=1");
    // The argument is a field that parse itself overwrites. The input has to stay readable until
    // the parse is done, or the later pieces would be cut from the new URI.
    a.parse(a.uri);
    EXPECT_EQ(fields(a), "Bob|sip:b@pbx|1||1");
    // The same holds for text, which parse sets as well. The tag is read a second time and
    // replaces itself, so nothing is doubled.
    a.parse(a.text);
    EXPECT_EQ(fields(a), "Bob|sip:b@pbx|1||1");
}

TEST(SipAddress, ParametersTagAndText) {
    sip_address a(str("<sip:pbx>;Expires=60;q=0.5;tag=1"));
    // Parameter names are found without regard to case, although the spelling from the input is
    // what fields() shows further down.
    EXPECT_EQ(text(a.get_param(str("expires"))), "60");
    EXPECT_EQ(text(a.get_param(str("Q"))), "0.5");
    // The tag is not held among the parameters, so asking for it by name gives the same empty
    // result as asking for an unknown one.
    EXPECT_EQ(text(a.get_param(str("tag"))), "");
    EXPECT_EQ(text(a.get_param(str("none"))), "");
    // Adding a tag replaces the one that is there, here 1 by 2, again in any case of the name.
    // Adding another parameter does not replace: after the next line q is held twice, first 0.5
    // and then 1.
    a.add_param(str("Tag"), str("2"));
    a.add_param(str("q"), str("1"));
    EXPECT_EQ(fields(a), "|sip:pbx|2|(Expires,60)(q,0.5)(q,1)|1");

    sip_address bare(str("sip:pbx;tag=9"));
    // remove_tag also rebuilds text from the remaining fields. The bare address stays bare, and
    // the named one below gets quotes around Bob that its input did not have.
    bare.remove_tag();
    EXPECT_EQ(text(bare.text), "sip:pbx");
    sip_address named(str("Bob <sip:b@p>;tag=1"));
    named.remove_tag();
    EXPECT_EQ(text(named.text), "\"Bob\" <sip:b@p>");
    // Setting a field directly needs a call of update_text before text is read. Without a URI the
    // result is empty, even though the display name is still Bob.
    named.uri = str();
    named.update_text();
    EXPECT_EQ(text(named.text), "");

    // An address that was never parsed starts with name_addr 1, and with no URI it prints nothing,
    // not even empty brackets.
    sip_address fresh;
    EXPECT_EQ(fields(fresh), "||||1");
    EXPECT_EQ(text(fresh.print()), "");
}

TEST(SipAddress, AddressLists) {
    struct row {
        const char* value;
        std::vector<std::string> entries;
    };
    // A comma inside a quoted name does not divide the list. An empty entry ends it:
    // "<sip:a>,,<sip:b>" gives just the first address, and a leading comma gives none.
    const row rows[] = {
        {"<sip:pbx1>, <sip:pbx2>", {"|sip:pbx1|||1", "|sip:pbx2|||1"}},
        {"\"Doe, John\" <sip:j@pbx>;expires=5,sip:k@pbx", {"Doe, John|sip:j@pbx||(expires,5)|1", "|sip:k@pbx|||0"}},
        {"<sip:a>,,<sip:b>", {"|sip:a|||1"}},
        {" , <sip:a>", {}},
        {"", {}},
    };
    for (const row& r : rows) {
        list_sip_address list;
        parse_address_list(list, str(r.value));
        std::vector<std::string> got;
        for (const sip_address& a : list) got.push_back(fields(a));
        EXPECT_EQ(got, r.entries) << r.value;
    }
    // Appends to what is there.
    list_sip_address list;
    parse_address_list(list, str("<sip:a>"));
    parse_address_list(list, str("<sip:b>, <sip:c>"));
    EXPECT_EQ(list.size(), 3);
}

// From, To and Contact values of the torture messages.
TEST(SipAddressTorture, ValuesOfTheMessages) {
    sip_test::torture_message m;
    // This first read also finds out whether the message files are present. Once it has succeeded,
    // a file that cannot be read is a failure, so the later reads use ASSERT_TRUE.
    if (!sip_test::read_torture("wsinv.dat", m)) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    EXPECT_EQ(split(sip_test::torture_header(m, "From")), "J Rosenberg \\\"|sip:jdrosen@example.com|98asjd8||1");
    EXPECT_EQ(split(sip_test::torture_header(m, "To")), "|sip:vivekg@chair-dnrc.example.com|1918181833n||0");
    EXPECT_EQ(split(sip_test::torture_header(m, "Contact", "m")),
              "Quoted string \"\"|sip:jdrosen@example.com||(newparam,newvalue)(secondparam,)(q,0.33)|1");
    list_sip_address route;
    parse_address_list(route, make(sip_test::torture_header(m, "Route")));
    // ASSERT is needed here because front() on an empty list would be undefined. The parameters
    // stand inside the brackets and so belong to the URI.
    ASSERT_EQ(route.size(), 1);
    EXPECT_EQ(text(route.front().uri), "sip:services.example.com;lr;unknownwith=value;unknown-no-value");

    ASSERT_TRUE(sip_test::read_torture("intmeth.dat", m));
    EXPECT_EQ(split(sip_test::torture_header(m, "From")),
              "token1~` token2'+_ token3*%!.-|sip:mundane@example.com|_token~1'+`*%!-.|"
              "(fromParam''~+*_!.-%,\xd1\x80\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd0\xb0\xd1\x8e\xd1\x89\xd0\xb8\xd0\xb9)|1");
    EXPECT_EQ(sip_address(make(sip_test::torture_header(m, "To"))).display.length(), 17);

    ASSERT_TRUE(sip_test::read_torture("lwsdisp.dat", m));
    EXPECT_EQ(split(sip_test::torture_header(m, "From")), "caller|sip:caller@example.com|323||1");

    ASSERT_TRUE(sip_test::read_torture("esc01.dat", m));
    // Percent escapes stay as written, in the URI and in the parameter-like text inside the
    // brackets.
    EXPECT_EQ(split(sip_test::torture_header(m, "Contact")),
              "|sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31|||1");

    ASSERT_TRUE(sip_test::read_torture("esc02.dat", m));
    EXPECT_EQ(split(sip_test::torture_header(m, "To")), "%Z%45|sip:resource@example.com|||1");

    ASSERT_TRUE(sip_test::read_torture("escnull.dat", m));
    list_sip_address contacts;
    // The two Contact lines are gathered into one list, which works because parse_address_list
    // appends.
    parse_address_list(contacts, make(sip_test::torture_header(m, "Contact", "m", 0)));
    parse_address_list(contacts, make(sip_test::torture_header(m, "Contact", "m", 1)));
    ASSERT_EQ(contacts.size(), 2);
    // The two URIs must remain distinguishable after parsing.
    EXPECT_NE(text(contacts.front().uri), text(contacts.back().uri));

    ASSERT_TRUE(sip_test::read_torture("unksm2.dat", m));
    // The scheme is not checked, so a URI that is not a SIP one is split in the same way.
    EXPECT_EQ(split(sip_test::torture_header(m, "To")), "|isbn:2983792873|||0");
    EXPECT_EQ(split(sip_test::torture_header(m, "From")), "|http://www.example.com|3234233||1");

    // Invalid messages: the parsers still give bounded, sensible pieces.
    ASSERT_TRUE(sip_test::read_torture("badaspec.dat", m));
    EXPECT_EQ(split(sip_test::torture_header(m, "To")), "Watson, Thomas|sip:t.watson@example.org|||1");
    ASSERT_TRUE(sip_test::read_torture("baddn.dat", m));
    EXPECT_EQ(split(sip_test::torture_header(m, "From")), "Bell, Alexander|sip:a.g.bell@example.com|43||1");
    ASSERT_TRUE(sip_test::read_torture("badinv01.dat", m));
    EXPECT_EQ(split(sip_test::torture_header(m, "Contact")), "Joe|sip:joe@example.org|||1");
    ASSERT_TRUE(sip_test::read_torture("quotbal.dat", m));
    EXPECT_EQ(sip_address(make(sip_test::torture_header(m, "To"))).display.length(), 36);
}

// The From, To, Contact and Route values of the valid messages print into
// header text that reads back into the same fields.
TEST(SipAddressTorture, ValidValuesSurvivePrinting) {
    const char* const valid[] = {"wsinv.dat",  "intmeth.dat", "esc01.dat",      "escnull.dat",  "esc02.dat",
                                 "lwsdisp.dat", "longreq.dat", "semiuri.dat",   "transports.dat", "unreason.dat",
                                 "noreason.dat", "cparam01.dat", "cparam02.dat", "regescrt.dat"};
    sip_test::torture_message m;
    if (!sip_test::read_torture(valid[0], m)) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    int checked = 0;
    for (const char* file : valid) {
        ASSERT_TRUE(sip_test::read_torture(file, m));
        for (const auto& h : m.headers) {
            const std::string& n = h.first;
            // Both long and compact names are accepted. Route and Record-Route have no compact
            // form.
            if (!(sip_test::same_name(n, "From") || sip_test::same_name(n, "f") || sip_test::same_name(n, "To") ||
                  sip_test::same_name(n, "t") || sip_test::same_name(n, "Contact") || sip_test::same_name(n, "m") ||
                  sip_test::same_name(n, "Route") || sip_test::same_name(n, "Record-Route")))
                continue;
            list_sip_address list;
            // From and To hold one address each, but reading them as lists as well keeps one path
            // for the different headers.
            parse_address_list(list, make(h.second));
            for (const sip_address& a : list) {
                // print_value is needed here because fields() includes name_addr. print would put
                // a bare address in brackets, and its 0 would read back as 1.
                EXPECT_EQ(fields(sip_address(a.print_value())), fields(a)) << file << ": " << h.second;
                checked++;
            }
        }
    }
    // Guards against an empty success: if the name filter matched nothing or the lists came back
    // empty, the comparisons above would simply not run.
    EXPECT_GT(checked, 30);
}

// Joins the results of the parsing and printing functions into one string, so that a difference in
// any of these pieces shows in one comparison. remove_tag changes the address and therefore comes
// after both print forms.
std::string all_results(const str& s) {
    sip_address a(s);
    std::string out = fields(a) + "#" + text(a.print()) + "#" + text(a.print_value()) + "#";
    a.remove_tag();
    out += text(a.text) + "#";
    str display, uri, params;
    out += std::to_string(split_name_addr(s, display, uri, params)) + text(display) + "|" + text(uri) + "|" +
           text(params) + "#";
    list_sip_address list;
    parse_address_list(list, s);
    for (const sip_address& e : list) out += fields(e) + ",";
    return out;
}

// Inputs cut short anywhere and hostile bytes, alone and as views on a
// longer buffer: results must not depend on the bytes behind the view.
TEST(SipAddressRobustness, ResultsDependOnlyOnTheInput) {
    // The characters given here are mostly those on which the address parser makes decisions:
    // brackets, quotes, separators, backslash, blanks and line ends.
    const std::vector<std::string> inputs = sip_test::robustness_inputs("<>\";=@,\\ \t\r\nsip:a0[]tag", 1000);
    // The second string would close an open quote or bracket and add a parameter and a tag if a
    // parser ran on into it behind a value cut short.
    sip_test::expect_results_depend_only_on_input(inputs, "\">;a=\"b\\\",tag=x]", 60, 15, all_results);
}

}  // namespace
