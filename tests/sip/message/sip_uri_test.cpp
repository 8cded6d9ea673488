// SIP URIs: the deferred split, escapes in users, parameters and headers,
// the rebuilding print with its escape classes, RFC 3261 URI comparison;
// Request-URIs of the RFC 4475 torture messages; bounds on hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sip/message/sip_uri.h"
#include "tests/sip/message/packet_test_support.h"
#include "tests/sip/message/torture_headers.h"

namespace {

using sip_test::make;
using sip_test::text;

// Writes the fields in list order with nothing between them, so order and duplicates show up in a
// comparison. The comma stays when the value is empty: "lr" gives "(lr,)".
std::string fields(const list_header_field& l) {
    std::string out;
    for (const header_field& f : l) out += "(" + text(f.name) + "," + text(f.value) + ")";
    return out;
}

// "scheme|user|password|host|port|params|headers"
std::string parts(sip_uri& u) {
    // The members below are plain fields that do not start the deferred split, so it is run here
    // first; that is also why `u` is not const.
    u.parse();
    return text(u.scheme) + "|" + text(u.user) + "|" + text(u.password) + "|" + text(u.host) + "|" + text(u.port) +
           "|" + fields(u.params) + "|" + fields(u.headers);
}

// Uses a fresh object per call, so no row can see parts left by another.
std::string split(const std::string& s) {
    sip_uri u(make(s));
    return parts(u);
}

TEST(SipUri, SplitsEveryPart) {
    struct row {
        const char* uri;
        const char* parts;
    };
    // Splitting comes before decoding: in "a%3ab:p%40ss@pbx" the bare ':' ends the user, while %3a
    // just becomes a ':' inside it. "gw:5060" and "sip:gw" differ in what the first colon means,
    // host and port in one, scheme and host in the other. A parameter or header without a name,
    // such as "=v", is dropped.
    const row rows[] = {
        {"sip:alice:secret@h:5070;transport=tcp?Subject=x", "sip|alice|secret|h|5070|(transport,tcp)|(Subject,x)"},
        {"gw:5060", "|||gw|5060||"},
        {"sip:gw", "sip|||gw|||"},
        {"alice@pbx", "|alice||pbx|||"},
        {"  sip:bob@pbx  \r\n", "sip|bob||pbx|||"},
        {"tel:+4930123;phone-context=example.com", "tel|||+4930123||(phone-context,example.com)|"},
        // Escapes: decoded in users, passwords, parameters and headers; a
        // '%' without two hex digits stays.
        {"sip:%41lice@pbx", "sip|Alice||pbx|||"},
        {"sip:alice%@pbx", "sip|alice%||pbx|||"},
        {"sip:a%3ab:p%40ss@pbx", "sip|a:b|p@ss|pbx|||"},
        {"sip:a%zz@pbx", "sip|a%zz||pbx|||"},
        {"sip:pbx;n%61me=v%61l%3b?h%61=%26", "sip|||pbx||(name,val;)|(ha,&)"},
        // Parameters without values, a '?' right after a parameter.
        {"sip:gw;lr;maddr=gw", "sip|||gw||(lr,)(maddr,gw)|"},
        {"sip:gw;lr?Replaces=x%3By", "sip|||gw||(lr,)|(Replaces,x;y)"},
        {"sip:gw;;=v;lr", "sip|||gw||(lr,)|"},
        {"sip:gw?a&b=2&&=3", "sip|||gw|||(a,)(b,2)"},
        // IPv6 references.
        {"sip:[2001:db8::1]:5070;transport=tcp", "sip|||[2001:db8::1]|5070|(transport,tcp)|"},
        {"sip:bob@[::1]", "sip|bob||[::1]|||"},
        {"[::1]:5060", "|||[::1]|5060||"},
        {"sip:[zz@pbx]", "sip|[zz||pbx]|||"},  // not an IPv6 reference
        // Schemes in any case.
        {"SIP:bob@pbx", "SIP|bob||pbx|||"},
        {"sips:bob@pbx:5061", "sips|bob||pbx|5061||"},
        {"", "||||||"},
        {"sip:", "sip||||||"},
        {"sip:bob@", "sip|bob|||||"},
    };
    for (const row& r : rows) EXPECT_EQ(split(r.uri), r.parts) << r.uri;
}

TEST(SipUri, SplitIsDeferredAndRepeatedAfterAssign) {
    sip_uri u(make("  sip:bob@pbx;transport=udp  "));
    EXPECT_EQ(u.needs_parse, 1);
    EXPECT_EQ(text(u.print()), "  sip:bob@pbx;transport=udp  ");  // not split yet: as given
    // The getter runs the pending split and ignores the case of the name, hence the flag changes
    // from 1 to 0 here.
    EXPECT_EQ(text(u.get_param(str("TRANSPORT"))), "udp");
    EXPECT_EQ(u.needs_parse, 0);
    EXPECT_EQ(text(u.print()), "sip:bob@pbx;transport=udp");  // split: trimmed
    EXPECT_TRUE(u.has_param(str("transport")));
    EXPECT_FALSE(u.has_param(str("lr")));
    EXPECT_EQ(text(u.get_header(str("subject"))), "");

    u.assign(str("sips:alice@gw?Subject=hi"));
    // New text must make the old split invalid. This getter comes before the read of `u.user`
    // because it performs the new split; reading the member would not.
    EXPECT_EQ(text(u.get_header(str("SUBJECT"))), "hi");
    EXPECT_EQ(text(u.user), "alice");
    EXPECT_FALSE(u.has_param(str("transport")));

    u.clear();
    EXPECT_EQ(parts(u), "||||||");
    EXPECT_TRUE(u.empty());
}

TEST(SipUri, UnchangedUriPrintsItsText) {
    // Bytes outside every class stay as written while nothing changed.
    sip_uri u(make("sip:a b@pbx;x=<y>"));
    // Still empty, since constructing the object does not split the text.
    EXPECT_EQ(text(u.user), "");
    u.parse();
    EXPECT_EQ(text(u.user), "a b");
    EXPECT_EQ(text(u.print()), "sip:a b@pbx;x=<y>");
}

TEST(SipUri, ChangedUriIsRebuiltWithEscapes) {
    struct row {
        const char* uri;
        const char* user;
        const char* printed;
    };
    // '@' and ':' set in a user must be escaped, or the printed text would split elsewhere:
    // "a@b:c" becomes "a%40b%3Ac". A UTF-8 character is escaped byte by byte, and an empty user
    // also drops the '@'.
    const row rows[] = {
        {"sip:bob@pbx", "a b", "sip:a%20b@pbx"},
        {"sip:bob:pw@pbx:5070;lr;maddr=gw", "a@b:c", "sip:a%40b%3Ac:pw@pbx:5070;lr;maddr=gw"},
        {"sip:bob@pbx", "100%", "sip:100%25@pbx"},
        {"sip:bob@pbx", "caf\xc3\xa9", "sip:caf%C3%A9@pbx"},
        {"sip:bob@pbx", "-_.!~*'()&=+$,;?/", "sip:-_.!~*'()&=+$,;?/@pbx"},
        {"sip:bob@pbx", "", "sip:pbx"},
    };
    for (const row& r : rows) {
        sip_uri u(make(r.uri));
        u.parse();
        u.user = str(r.user);
        // Assigning a member directly goes unnoticed, so the flag is set by hand; without it
        // print() would return the old text.
        u.modified = 1;
        EXPECT_EQ(text(u.print()), r.printed) << r.uri;
        EXPECT_EQ(u.modified, 0);
        // The first print keeps the rebuilt text and clears the flag. The second must not escape
        // again: "100%25" stays as it is and does not grow to "100%2525".
        EXPECT_EQ(text(u.print()), r.printed);
    }

    // Parameter values escape ';' and '=' but keep '[', ']' and ':'.
    sip_uri p(make("sip:pbx"));
    p.set_param(str("maddr"), str("[::1]"));
    p.set_param(str("x"), str("a;b=c"));
    EXPECT_EQ(text(p.print()), "sip:pbx;maddr=[::1];x=a%3Bb%3Dc");
    // Replaces the value in place: the parameter keeps its position and its first spelling,
    // "maddr".
    p.set_param(str("MADDR"), str("gw"));
    EXPECT_EQ(text(p.print()), "sip:pbx;maddr=gw;x=a%3Bb%3Dc");

    // The built URI of the parts constructor.
    sip_uri b(str("sip"), str("alice smith"), str("pbx"), str("5060"));
    EXPECT_EQ(text(b.print()), "sip:alice%20smith@pbx:5060");

    // Without a host only scheme and user are written.
    sip_uri h(make("sip:bob@pbx;lr?x=1"));
    h.parse();
    // Parameters and headers are left out along with the host, but the '@' stays, so "sip:bob@"
    // still splits into user "bob" and an empty host.
    h.host = str();
    h.modified = 1;
    EXPECT_EQ(text(h.print()), "sip:bob@");
}

TEST(SipUri, ReplacesHeaderOnATransferTarget) {
    sip_uri u(make("sip:carol@pbx;transport=tcp"));
    // The value's own '@', ';' and '=' are escaped, so the tags stay part of the header. The
    // setters need no `modified` set by the caller.
    u.set_header(str("Replaces"), str("call-1@pbx;to-tag=a;from-tag=b"));
    EXPECT_EQ(text(u.print()), "sip:carol@pbx;transport=tcp?Replaces=call-1%40pbx%3Bto-tag%3Da%3Bfrom-tag%3Db");
    u.set_header(str("replaces"), str("call-2"));
    EXPECT_EQ(text(u.print()), "sip:carol@pbx;transport=tcp?Replaces=call-2");
    // An empty value is written as the bare name, without '='.
    u.set_header(str("Subject"), str(""));
    EXPECT_EQ(text(u.print()), "sip:carol@pbx;transport=tcp?Replaces=call-2&Subject");
    EXPECT_EQ(u.headers.size(), 2);
}

// Every part, with bytes of all values, survives a rebuilding print and a
// new split.
TEST(SipUri, RebuiltTextSplitsIntoTheSameParts) {
    // The fixed seed gives the same byte strings on every run, so a failure can be repeated.
    std::mt19937 random(3261);
    // Lengths run from `min_length` to `min_length` + 11. Parameter and header names ask for at
    // least one byte because the split drops nameless fields.
    auto any_bytes = [&random](int min_length) {
        std::string s(min_length + random() % 12, ' ');
        for (char& c : s) c = static_cast<char>(random() % 256);
        return s;
    };
    for (int k = 0; k < 500; k++) {
        sip_uri u(str("sip"), make(any_bytes(1)), str("pbx.example.com"), str("5060"));
        // Filled in before the first print, while the built URI has yet to be written out; after a
        // print these direct changes would need `modified`.
        u.password = make(any_bytes(0));
        u.params.push_back(header_field(make(any_bytes(1)), make(any_bytes(0))));
        u.params.push_back(header_field(make(any_bytes(1)), make(any_bytes(0))));
        u.headers.push_back(header_field(make(any_bytes(1)), make(any_bytes(0))));
        u.headers.push_back(header_field(make(any_bytes(1)), make(any_bytes(0))));
        // Taken before printing, so it holds the parts as they were set, not as read back from
        // text.
        const std::string before = parts(u);
        sip_uri again(u.print());
        ASSERT_EQ(parts(again), before) << text(u.text);
        ASSERT_TRUE(again == u);
    }
}

TEST(SipUri, ComparisonAfterRfc3261) {
    struct row {
        const char *a, *b;
        bool equal;
    };
    // Parameters found on one side are mostly ignored, as with "security=on" against "newparam=5".
    // A missing port does not equal 5060. Headers with different names may change places, but two
    // Route headers must keep their order.
    const row rows[] = {
        {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
        {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;newparam=5", true},
        {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
         "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
        {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
         "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
        {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp", false},
        {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", false},
        {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
        // Transport: compared when both have it.
        {"sip:bob@pbx;transport=tcp", "sip:bob@pbx;transport=udp", false},
        {"sip:bob@pbx;transport=tcp", "sip:bob@pbx", true},
        // user, ttl, method and maddr must be in both or in neither.
        {"sip:bob@pbx;user=phone", "sip:bob@pbx", false},
        {"sip:bob@pbx", "sip:bob@pbx;maddr=10.0.0.1", false},
        {"sip:bob@pbx;ttl=1", "sip:bob@pbx", false},
        {"sip:bob@pbx;method=INVITE", "sip:bob@pbx;method=invite", true},
        {"sip:bob:pw@pbx", "sip:bob:PW@pbx", false},
        {"sip:bob@[2001:DB8::1]", "sip:bob@[2001:db8::1]", true},
        {"sip:pbx?Route=a&Route=b", "sip:pbx?Route=b&Route=a", false},
        {"sip:pbx;lr;lr=x", "sip:pbx;lr;lr=x", true},
    };
    for (const row& r : rows) {
        const sip_uri a(make(r.a));
        const sip_uri b(make(r.b));
        EXPECT_EQ(a == b, r.equal) << r.a << " == " << r.b;
        // Checked both ways round, since a parameter or header may be present on just one side and
        // must count the same from either.
        EXPECT_EQ(b == a, r.equal) << r.b << " == " << r.a;
    }
}

// Request-URIs and header URIs of the torture messages.
TEST(SipUriTorture, UrisOfTheMessages) {
    sip_test::torture_message m;
    // A missing first file means the collection is absent and skips the test; once it is there, a
    // later missing file is a failure.
    if (!sip_test::read_torture("esc01.dat", m)) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    EXPECT_EQ(split(sip_test::torture_request_uri(m)), "sip|sips:user@example.com||example.net|||");
    // Escapes are decoded once: "%25%34%31" gives "%41", and a second pass would turn that into
    // "A".
    EXPECT_EQ(split("sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31"),
              "sip|caller||host5.example.net||(lr,)(name,value%41)|");

    ASSERT_TRUE(sip_test::read_torture("semiuri.dat", m));
    // A ';' ahead of the '@' belongs to the user and starts no parameter.
    EXPECT_EQ(split(sip_test::torture_request_uri(m)), "sip|user;par=u@example.net||example.com|||");

    ASSERT_TRUE(sip_test::read_torture("intmeth.dat", m));
    EXPECT_EQ(split(sip_test::torture_request_uri(m)),
              "sip|1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*|&it+has=1,weird!*pas$wo~d_too.(doesn't-it)"
              "|example.com|||");

    ASSERT_TRUE(sip_test::read_torture("escnull.dat", m));
    sip_uri null_user(make("sip:null-%00-null@example.com"));
    null_user.parse();
    // The length is given (5 + 1 + 5 = 11) because a plain C string would end at the zero byte.
    EXPECT_EQ(text(null_user.user), std::string("null-\0-null", 11));
    // Forces a rebuild, so "%00" is produced by the escaping and not copied from the input.
    null_user.modified = 1;
    EXPECT_EQ(text(null_user.print()), "sip:null-%00-null@example.com");

    ASSERT_TRUE(sip_test::read_torture("wsinv.dat", m));
    EXPECT_EQ(split(sip_test::torture_request_uri(m)), "sip|vivekg||chair-dnrc.example.com||(unknownparam,)|");
    EXPECT_EQ(split("sip:services.example.com;lr;unknownwith=value;unknown-no-value"),
              "sip|||services.example.com||(lr,)(unknownwith,value)(unknown-no-value,)|");

    ASSERT_TRUE(sip_test::read_torture("escruri.dat", m));
    sip_uri escruri(make(sip_test::torture_request_uri(m)));
    EXPECT_EQ(text(escruri.get_header(str("Route"))), "<sip:example.com>");

    ASSERT_TRUE(sip_test::read_torture("novelsc.dat", m));
    sip_uri novel(make(sip_test::torture_request_uri(m)));
    novel.parse();
    EXPECT_EQ(text(novel.scheme), "soap.beep");
    ASSERT_TRUE(sip_test::read_torture("unkscm.dat", m));
    // An unknown scheme is split like a known one, and text without an '@' lands in the host, as
    // the number of a "tel:" URI does.
    EXPECT_EQ(split(sip_test::torture_request_uri(m)), "nobodyKnowsThisScheme|||totallyopaquecontent|||");
}

// Joins the results into one string for comparison. The first print covers the unchanged text; the
// two setters then force the rebuilding path for the second.
std::string all_results(const str& s) {
    sip_uri u(s);
    std::string out = parts(u) + "#" + text(u.print()) + "#" + std::to_string(u == u);
    u.set_param(str("lr"), str());
    u.set_header(str("h"), str("v"));
    out += "#" + text(u.print()) + "#" + text(u.get_param(str("transport"))) + std::to_string(u.empty());
    return out;
}

// Inputs cut short anywhere and hostile bytes, alone and as views on a
// longer buffer: results must not depend on the bytes behind the view.
TEST(SipUriRobustness, ResultsDependOnlyOnTheInput) {
    const std::vector<std::string> inputs = sip_test::robustness_inputs("<>\";:@?&=%\\,[] \t\r\nsipa0129fF.", 1000);
    // The tail would visibly extend a cut input if it were read: after "sip:gw" it would supply
    // port 5060, and after "sip:[::1" the missing ']'. Inputs over 60 bytes are cut in steps of a
    // fifteenth of their length: 100 bytes gives steps of 6.
    sip_test::expect_results_depend_only_on_input(inputs, ":5060;x=%41?y=1&z@q]", 60, 15, all_results);
}

}  // namespace
