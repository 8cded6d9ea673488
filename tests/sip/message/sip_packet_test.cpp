// SIP messages: start lines, compact and folded headers, body framing, the
// number tests and required parts that make a message malformed, header
// lookups and changes, the fixed print order, the retransmission test, and
// messages captured from sipp and baresip read and written back.
#include "sip/message/sip_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "packet_test_support.h"
#include "sip/message/param_text.h"
#include "sip/message/transaction_mark.h"

using sip_test::crlf;
using sip_test::make;
using sip_test::text;
using sip_test::texts;

namespace {

// A complete request; `extra` lines go before the empty line.
std::string request(const std::string& extra = "", const std::string& body = "") {
    // The lines given in extra each need their own "\n" and are read after the request's own
    // headers, so an extra CSeq replaces "1 INVITE" and an extra Via comes second. The body is
    // appended outside crlf and keeps its bytes unchanged. No Content-Length is added, so a test
    // that wants the body read must supply one.
    return crlf("INVITE sip:bob@pbx SIP/2.0\n"
                "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1\n"
                "From: <sip:alice@pbx>;tag=a1\n"
                "To: <sip:bob@pbx>\n"
                "Call-ID: c1@10.0.0.5\n"
                "CSeq: 1 INVITE\n" +
                extra + "\n") +
           body;
}

// Keeps the order and the spelling of the names as stored, so the tests can check both.
std::vector<std::pair<std::string, std::string>> pairs(const list_header_field& l) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const header_field& h : l) out.emplace_back(text(h.name), text(h.value));
    return out;
}

TEST(SipPacket, StartLines) {
    // One start line with the fields expected from it. Requests fill uri and version, responses
    // fill status and reason, and the other pair stays empty or 0.
    struct start_case {
        const char* line;
        int is_request;
        const char* method;
        const char* uri;
        const char* version;
        int status;
        const char* reason;
    };
    // For a response the method field holds "SIP/2.0", in capitals even when the line has
    // "sip/2.0". Runs of blanks and a tab separate the parts, and blanks at the end are dropped. A
    // status that is no number gives 0.
    const start_case cases[] = {
        {"INVITE sip:bob@pbx SIP/2.0", 1, "INVITE", "sip:bob@pbx", "SIP/2.0", 0, ""},
        {"OPTIONS  sip:x  SIP/2.0  ", 1, "OPTIONS", "sip:x", "SIP/2.0", 0, ""},
        {"SIP/2.0 486 Busy Here", 0, "SIP/2.0", "", "", 486, "Busy Here"},
        {"sip/2.0 200 OK", 0, "SIP/2.0", "", "", 200, "OK"},
        {"SIP/2.0 100 ", 0, "SIP/2.0", "", "", 100, ""},
        {"SIP/2.0 180\tRinging \t", 0, "SIP/2.0", "", "", 180, "Ringing"},
        {"SIP/2.0 x", 0, "SIP/2.0", "", "", 0, ""},
    };
    for (const start_case& c : cases) {
        sip_packet p(make(std::string(c.line) + "\r\nCall-ID: x\r\n\r\n"));
        EXPECT_EQ(p.is_request, c.is_request) << c.line;
        EXPECT_EQ(text(p.method), c.method) << c.line;
        EXPECT_EQ(text(p.uri), c.uri) << c.line;
        EXPECT_EQ(text(p.version), c.version) << c.line;
        EXPECT_EQ(p.status, c.status) << c.line;
        EXPECT_EQ(text(p.reason), c.reason) << c.line;
        // The Call-ID shows that the start line ended at the right place and the header after it
        // was still read.
        EXPECT_EQ(text(p.call_id), "x") << c.line;
    }
}

TEST(SipPacket, LeadingEmptyLineMakesTheRequestLineAHeader) {
    // The text begins with a line end, so the start line is empty: the packet counts as a request
    // with no method. "BYE now" has no colon and is stored as a header name with an empty value.
    sip_packet p(make(crlf("\nBYE now\nX: 1\n\n")));
    EXPECT_EQ(p.is_request, 1);
    EXPECT_EQ(text(p.method), "");
    EXPECT_EQ(pairs(p.headers), (std::vector<std::pair<std::string, std::string>>{{"BYE now", ""}, {"X", "1"}}));
    EXPECT_EQ(p.malformed, 1);
}

TEST(SipPacket, StatusBeyond32BitsIsMalformed) {
    // 2^32 + 200 would wrap into 200.
    sip_packet p(make(crlf("SIP/2.0 4294967496 OK\nFrom: <sip:a@b>;tag=1\nTo: <sip:c@d>\nCall-ID: x\n"
                           "CSeq: 1 INVITE\n\n")));
    EXPECT_EQ(p.malformed, 1);
    // 4294967295 is 2^32 - 1, the largest status accepted. Both messages carry the required
    // headers, so the mark above can only come from the number.
    sip_packet ok(make(crlf("SIP/2.0 4294967295 OK\nFrom: <sip:a@b>;tag=1\nTo: <sip:c@d>\nCall-ID: x\n"
                            "CSeq: 1 INVITE\n\n")));
    EXPECT_EQ(ok.malformed, 0);
}

TEST(SipPacket, LongAndCompactHeaderNamesInAnyCase) {
    const std::string via = "SIP/2.0/UDP h;branch=z9hG4bK-x";
    // The rows are used by index when the message is built, so a name must stay in its column.
    // CSeq has no compact form and varies only in case.
    const char* const sets[][8] = {
        // Via, From, To, Call-ID, Contact, Content-Type, Content-Length, CSeq
        {"Via", "From", "To", "Call-ID", "Contact", "Content-Type", "Content-Length", "CSeq"},
        {"v", "f", "t", "i", "m", "c", "l", "CSeq"},
        {"V", "F", "T", "I", "M", "C", "L", "cseq"},
        {"VIA", "from", "TO", "call-id", "CONTACT", "content-TYPE", "CONTENT-length", "CSEQ"},
    };
    for (const auto& n : sets) {
        // The spacing differs on purpose: To has no blank after the colon and Call-ID has one
        // before it. The body is followed by "junk", which the length of 4 must cut off.
        const std::string message = std::string("MESSAGE sip:x SIP/2.0\r\n") + n[0] + ": " + via + "\r\n" + n[1] +
                                    ": <sip:a@b>;tag=f\r\n" + n[2] + ":<sip:c@d>\r\n" + n[3] + " : id-1\r\n" + n[4] +
                                    ": <sip:e@f>\r\n" + n[5] + ": text/plain\r\n" + n[6] + ": 4\r\n" + n[7] +
                                    ": 7 MESSAGE\r\n\r\nbodyjunk";
        sip_packet p(make(message));
        EXPECT_EQ(p.malformed, 0) << n[0];
        EXPECT_EQ(texts(p.via), std::vector<std::string>{via}) << n[0];
        EXPECT_EQ(text(p.from.uri), "sip:a@b") << n[0];
        EXPECT_EQ(text(p.from.tag), "f") << n[0];
        EXPECT_EQ(text(p.to.uri), "sip:c@d") << n[0];
        EXPECT_EQ(text(p.call_id), "id-1") << n[0];
        ASSERT_EQ(p.contact.size(), 1) << n[0];
        EXPECT_EQ(text(p.contact.front().uri), "sip:e@f") << n[0];
        EXPECT_EQ(text(p.content_type), "text/plain") << n[0];
        EXPECT_EQ(text(p.body), "body") << n[0];
        EXPECT_EQ(text(p.cseq), "7") << n[0];
        EXPECT_EQ(text(p.cseq_method), "MESSAGE") << n[0];
        // Headers with a field of their own are not stored a second time in the general list.
        EXPECT_TRUE(p.headers.empty()) << n[0];
    }
}

TEST(SipPacket, FoldedLines) {
    // The extra lines follow the request's own, so the folded Via is the second one and "9 BYE"
    // replaces "1 INVITE".
    sip_packet p(make(request("Subject: first\n second\nVia: SIP/2.0/TCP a\n\t;branch=z9hG4bK-2\n"
                              "Max-Forwards:\n 70\nCSeq: 9\n  BYE\n")));
    // A general header keeps the line end and the blank of its fold inside the value.
    EXPECT_EQ(text(p.get_header("Subject", "s")), "first\r\n second");
    EXPECT_EQ(texts(p.via),
              (std::vector<std::string>{"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1", "SIP/2.0/TCP a\r\n\t;branch=z9hG4bK-2"}));
    // Here the fold stands before the value and is dropped with the other leading blanks. The CSeq
    // below is folded between number and method, where the fold serves as the separator.
    EXPECT_EQ(text(p.max_forwards), "70");
    EXPECT_EQ(text(p.cseq), "9");
    EXPECT_EQ(text(p.cseq_method), "BYE");
    // The parameter begins on the continuation line, so the lookup has to read across the fold.
    EXPECT_EQ(text(via_param(p.via.back(), "branch")), "z9hG4bK-2");
    // A folded value prints with its fold and reads back the same.
    sip_packet again(p.print());
    EXPECT_EQ(text(again.get_header("Subject", "s")), "first\r\n second");
    EXPECT_EQ(texts(again.via), texts(p.via));
}

TEST(SipPacket, BodyFramedByContentLength) {
    // One body length case: the header lines, the raw bytes after the empty line, and the body to
    // expect.
    struct body_case {
        const char* name;
        const char* length_lines;
        std::string after_empty_line;
        std::string body;
        int malformed;  // a length the message cannot meet
    };
    // 4294967301 is 2^32 + 5, so the case yields five bytes but must also be marked. A length
    // beyond the available bytes gives what is there and a mark, a negative one gives no body and
    // a mark. Text instead of a number gives an empty body without a mark, and so does a missing
    // line without being an error. The binary case states its size of 6 because the literal
    // contains a zero byte.
    const body_case cases[] = {
        {"shorter than the bytes", "Content-Length: 5\n", "12345678", "12345", 0},
        {"exactly the bytes", "Content-Length: 8\n", "12345678", "12345678", 0},
        {"longer than the bytes", "Content-Length: 50\n", "12345678", "12345678", 1},
        {"compact form", "l: 3\n", "12345678", "123", 0},
        {"last line wins", "Content-Length: 2\nl: 4\n", "12345678", "1234", 0},
        {"no line", "", "12345678", "", 0},
        {"zero", "Content-Length: 0\n", "12345678", "", 0},
        {"negative", "Content-Length: -999\n", "12345678", "", 1},
        {"beyond 32 bits", "Content-Length: 4294967301\n", "12345678", "12345", 1},
        {"not a number", "Content-Length: many\n", "12345678", "", 0},
        {"blank first byte", "Content-Length: 4\n", " a\r\nb", " a\r\n", 0},
        {"binary", "Content-Length: 6\n", std::string("\0\r\x01\n\xff\r", 6), std::string("\0\r\x01\n\xff\r", 6), 0},
    };
    for (const body_case& c : cases) {
        // The length lines go through crlf inside request, but the bytes after the empty line are
        // appended unchanged. Otherwise the counts in the table would no longer fit.
        sip_packet p(make(request(c.length_lines) + c.after_empty_line));
        EXPECT_EQ(text(p.body), c.body) << c.name;
        EXPECT_EQ(p.malformed, c.malformed) << c.name;
        // The length is used for framing and then dropped, in both its long and compact form.
        // print works out a new one from the body.
        EXPECT_TRUE(p.get_header("Content-Length", "l").is_empty()) << c.name;
    }
    // Header block without an empty line: no body, all headers read.
    sip_packet cut(make(crlf("SIP/2.0 200 OK\nCall-ID: x\nContent-Length: 9")));
    EXPECT_EQ(text(cut.call_id), "x");
    EXPECT_TRUE(cut.body.is_empty());
}

TEST(SipPacket, LineEndsOtherThanCrLf) {
    for (const char* end : {"\n", "\r", "\n\r"}) {
        // Each '$' stands for one line end, so "$$" becomes the end of the last header followed by
        // the empty line. The loop below finishes because none of the replacements contains a '$'.
        std::string m = "SIP/2.0 200 OK$From: <sip:a@b>;tag=1$To: <sip:c@d>$Call-ID: x$CSeq: 2 BYE$l: 2$$ok";
        for (size_t p; (p = m.find('$')) != std::string::npos;) m.replace(p, 1, end);
        sip_packet p(make(m));
        EXPECT_EQ(p.malformed, 0);
        EXPECT_EQ(text(p.cseq_method), "BYE");
        // The body is right only if the empty line is recognised in each style. For "\n\r" the
        // parser must not take a part of the line end for the first body byte.
        EXPECT_EQ(text(p.body), "ok");
    }
}

TEST(SipPacket, NumberTestsAndRequiredParts) {
    struct malformed_case {
        const char* name;
        std::string message;
        int malformed;
    };
    const std::string ok = request();
    // Removes one header line from the complete request, with the two extra bytes being its CR LF.
    // The line has to occur in the request exactly as given, because erase throws when find has
    // found nothing.
    auto without = [&ok](const std::string& line) {
        std::string m = ok;
        m.erase(m.find(line), line.size() + 2);
        return m;
    };
    // The limits lie at 256 for Max-Forwards and at 2^32 - 1 for CSeq and Expires. Letters in
    // place of a number are not marked, and a CSeq of letters still counts as present. Once set,
    // the mark remains even when a later, valid CSeq replaces the bad one.
    const malformed_case cases[] = {
        {"complete", ok, 0},
        {"Max-Forwards 256", request("Max-Forwards: 256\n"), 0},
        {"Max-Forwards 257", request("Max-Forwards: 257\n"), 1},
        {"Max-Forwards beyond 32 bits", request("Max-Forwards: 99999999999\n"), 1},
        {"CSeq 4294967295", request("CSeq: 4294967295 INVITE\n"), 0},
        {"CSeq 4294967296", request("CSeq: 4294967296 INVITE\n"), 1},
        {"CSeq of letters", request("CSeq: abc INVITE\n"), 0},
        {"Expires 4294967296", request("Expires: 4294967296\n"), 1},
        {"Expires of letters", request("Expires: soon\n"), 0},
        {"mark stays when replaced", request("CSeq: 4294967296 INVITE\nCSeq: 2 INVITE\n"), 1},
        {"no From", without("From: <sip:alice@pbx>;tag=a1"), 1},
        {"no To", without("To: <sip:bob@pbx>"), 1},
        {"no Call-ID", without("Call-ID: c1@10.0.0.5"), 1},
        {"no CSeq", without("CSeq: 1 INVITE"), 1},
        {"From without URI", request("From: ;tag=x\n"), 0},  // the first From's URI stays
        {"empty text", "", 1},
    };
    for (const malformed_case& c : cases) EXPECT_EQ(sip_packet(make(c.message)).malformed, c.malformed) << c.name;

    // A value beyond the limit sets the mark but is still kept and printed as it came.
    sip_packet mf(make(request("Max-Forwards: 257\n")));
    EXPECT_EQ(text(mf.max_forwards), "257");
    EXPECT_NE(text(mf.print()).find("\r\nMax-Forwards: 257\r\n"), std::string::npos);

    // The mark belongs to reading text. Packets made without a text are not marked although their
    // required parts are empty, whereas the empty text in the table above is.
    EXPECT_EQ(sip_packet().malformed, 0);
    EXPECT_EQ(sip_packet(1, sip_address(), sip_address(), str(), str(), str()).malformed, 0);
}

TEST(SipPacket, ViaLists) {
    // The header lines of one message and the Via values expected from it, in order.
    struct via_case {
        const char* name;
        const char* lines;
        std::vector<std::string> via;
    };
    // Items are divided at commas outside quotes and trimmed. An empty item ends just the header
    // value it stands in: in the second case b is lost, but c from the next Via line is still
    // read.
    const via_case cases[] = {
        {"two lines, three values", "Via: SIP/2.0/UDP a, SIP/2.0/UDP b\nv: SIP/2.0/TCP c\n",
         {"SIP/2.0/UDP a", "SIP/2.0/UDP b", "SIP/2.0/TCP c"}},
        {"empty item ends the value", "Via: SIP/2.0/UDP a, ,SIP/2.0/UDP b\nVia: SIP/2.0/UDP c\n",
         {"SIP/2.0/UDP a", "SIP/2.0/UDP c"}},
        {"quoted comma", "Via: SIP/2.0/UDP a;x=\"1,2\", SIP/2.0/UDP b\n", {"SIP/2.0/UDP a;x=\"1,2\"", "SIP/2.0/UDP b"}},
        // The Via grammar escapes only inside quotes: a backslash before a
        // comma does not keep it from splitting.
        {"backslash before a comma", "Via: SIP/2.0/UDP a;x=1\\,SIP/2.0/UDP b\n",
         {"SIP/2.0/UDP a;x=1\\", "SIP/2.0/UDP b"}},
        {"escaped quote", "Via: SIP/2.0/UDP a;x=\"1\\\",2\", SIP/2.0/UDP b\n",
         {"SIP/2.0/UDP a;x=\"1\\\",2\"", "SIP/2.0/UDP b"}},
        {"empty value", "Via:\n", {}},
    };
    for (const via_case& c : cases) {
        // The message lacks From, To and the other required parts, so it is malformed, yet its Via
        // lines are read all the same.
        sip_packet p(make(crlf(std::string("OPTIONS sip:x SIP/2.0\n") + c.lines + "\n")));
        EXPECT_EQ(texts(p.via), c.via) << c.name;
    }
    // Calls the splitting function directly, with the same rule: a and b are trimmed, and the
    // empty item before c ends the list.
    list_str l;
    split_comma_list(l, " a ,b,, c");
    EXPECT_EQ(texts(l), (std::vector<std::string>{"a", "b"}));
}

TEST(SipPacket, AddressListsKeepTextOrder) {
    // The Route values are spread over two lines with a Record-Route between them, and one Contact
    // line uses the compact name. Order matters because a route is followed from front to back.
    sip_packet p(make(request("Route: <sip:p1;lr>, <sip:p2;lr>\nRecord-Route: <sip:r1;lr>\nRoute: <sip:p3;lr>\n"
                              "Contact: <sip:c1@h>;expires=60, \"Bob, Jr\" <sip:c2@h>\nm: sip:c3@h\n")));
    auto uris = [](const list_sip_address& l) {
        std::vector<std::string> out;
        for (const sip_address& a : l) out.push_back(text(a.uri));
        return out;
    };
    EXPECT_EQ(uris(p.route), (std::vector<std::string>{"sip:p1;lr", "sip:p2;lr", "sip:p3;lr"}));
    EXPECT_EQ(uris(p.record_route), std::vector<std::string>{"sip:r1;lr"});
    EXPECT_EQ(uris(p.contact), (std::vector<std::string>{"sip:c1@h", "sip:c2@h", "sip:c3@h"}));
    // The expires parameter stands outside the brackets and so belongs to the contact, not to its
    // URI.
    EXPECT_EQ(text(p.contact.front().get_param("expires")), "60");
}

TEST(SipPacket, OtherHeaders) {
    sip_packet p(make(request("X-Num: 1\nAllow: INVITE, ACK,BYE\nx-num: 2\nAllow: \"A,B\",CANCEL\nX-Num: 3\n")));
    // With several headers of one name, the first one is returned. Names are compared without
    // regard to case.
    EXPECT_EQ(text(p.get_header("X-NUM", "")), "1");
    EXPECT_EQ(text(p.get_header("Missing", "")), "");
    EXPECT_EQ(pairs(p.find_headers("x-num", "")),
              (std::vector<std::pair<std::string, std::string>>{{"X-Num", "1"}, {"x-num", "2"}, {"X-Num", "3"}}));
    // Splitting here works differently from the Via lists: the blank before ACK stays, and the
    // quotes around "A,B" are removed while its comma does not divide.
    EXPECT_EQ(texts(p.get_headers("Allow", "", ',')),
              (std::vector<std::string>{"INVITE", " ACK", "BYE", "A,B", "CANCEL"}));
    EXPECT_EQ(p.headers.size(), 5);  // find_headers copies

    // The compact name matches as an alternative; an empty one matches nothing.
    p.append_header("s", "", "short");
    // This nameless header is what a lookup with an empty compact name would wrongly find if empty
    // names were compared.
    p.append_header("", "", "nameless");
    EXPECT_EQ(text(p.get_header("Subject", "s")), "short");
    EXPECT_EQ(text(p.get_header("Subject", "")), "");
    // Neither "s" nor the nameless header is meant by this call, so the "s" header must still be
    // there afterwards.
    p.delete_headers("Subject", "");
    EXPECT_EQ(p.find_headers("s", "").size(), 1);

    // The three X-Num headers are removed and one new header is added at the end of the list, so
    // the place of the old ones is not kept.
    p.set_header("X-Num", "", "new");
    EXPECT_EQ(pairs(p.find_headers("X-Num", "")), (std::vector<std::pair<std::string, std::string>>{{"X-Num", "new"}}));
    EXPECT_EQ(text(p.headers.back().name), "X-Num");

    list_str values;
    values.push_back("a");
    values.push_back("b");
    // set_headers replaces the Allow lines from the message with one line for each value.
    // add_headers then adds behind them, which gives a, b, a, b.
    p.set_headers("Allow", "", values);
    p.add_headers("Allow", values);
    EXPECT_EQ(texts(p.get_headers("allow", "", ',')), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(SipPacket, AddHeaderLinesStopsAtTheEmptyLine) {
    sip_packet p;
    // The lines are added to a packet made without a text. Known names such as Contact go to their
    // own fields, others to the general list.
    p.add_header_lines(make(crlf("Subject: hello\n world\nContact: <sip:x@y>\nContent-Length: 5\n\nX-After: no\n")));
    EXPECT_EQ(text(p.get_header("Subject", "")), "hello\r\n world");
    EXPECT_EQ(p.contact.size(), 1);
    // Unlike when a whole message is read, there is no body to frame here, so Content-Length is
    // kept as an ordinary header.
    EXPECT_EQ(text(p.get_header("Content-Length", "")), "5");
    EXPECT_EQ(text(p.get_header("X-After", "")), "");
}

TEST(SipPacket, PrintWritesTheFixedOrder) {
    // The names are in lower case or compact, and the order is far from the printed one. The body
    // is the five bytes "v=0" and CR LF, which fits "l: 5".
    const std::string scrambled = crlf(
        "SIP/2.0 200 OK\n"
        "content-type: application/sdp\n"
        "expires: 60 \n"
        "X-A: 1\n"
        "contact: <sip:bob@10.0.0.9>;expires=60\n"
        "max-forwards: 69\n"
        "cseq: 5 INVITE\n"
        "call-id: abc\n"
        "t: \"Bob\" <sip:bob@pbx>;tag=b2\n"
        "f: sip:alice@pbx;tag=a1\n"
        "record-route: <sip:rr;lr>\n"
        "route: <sip:r;lr>\n"
        "v: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-1\n"
        "X-B: 2\n"
        "l: 5\n"
        "\n"
        "v=0\n");
    sip_packet p(make(scrambled));
    // Names come out in their long form whatever the input used. The general headers stand
    // together between Contact and Expires and keep their order. The blank after "60" is gone, and
    // the From address stays without brackets as it came.
    EXPECT_EQ(text(p.print()), crlf("SIP/2.0 200 OK\n"
                                    "Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK-1\n"
                                    "Route: <sip:r;lr>\n"
                                    "Record-Route: <sip:rr;lr>\n"
                                    "From: sip:alice@pbx;tag=a1\n"
                                    "To: \"Bob\" <sip:bob@pbx>;tag=b2\n"
                                    "Call-ID: abc\n"
                                    "CSeq: 5 INVITE\n"
                                    "Max-Forwards: 69\n"
                                    "Contact: <sip:bob@10.0.0.9>;expires=60\n"
                                    "X-A: 1\n"
                                    "X-B: 2\n"
                                    "Expires: 60\n"
                                    "Content-Type: application/sdp\n"
                                    "Content-Length: 5\n"
                                    "\n"
                                    "v=0\n"));
}

TEST(SipPacket, PrintBuiltRequestAndBodies) {
    // The first argument makes this a request. The last one fills both the method of the request
    // line and that of the CSeq.
    sip_packet r(1, sip_address("\"Alice\" <sip:alice@pbx>;tag=a1"), sip_address("<sip:bob@pbx>"), "id", "3", "BYE");
    // The blanks around the URI must not reach the request line, where blanks separate the parts.
    r.uri = " sip:bob@10.0.0.9 ";
    EXPECT_EQ(text(r.method), "BYE");
    EXPECT_EQ(text(r.cseq_method), "BYE");
    // Headers without a value, here Via, Max-Forwards and Contact among them, leave no line
    // behind. Content-Length is written even without a body.
    EXPECT_EQ(text(r.print()), crlf("BYE sip:bob@10.0.0.9 SIP/2.0\n"
                                    "From: \"Alice\" <sip:alice@pbx>;tag=a1\n"
                                    "To: <sip:bob@pbx>\n"
                                    "Call-ID: id\n"
                                    "CSeq: 3 BYE\n"
                                    "Content-Length: 0\n"
                                    "\n"));

    // With 0 the packet is a response, so the method field gets "SIP/2.0" and the given method
    // goes to the CSeq.
    sip_packet answer(0, sip_address("<sip:a@b>"), sip_address("<sip:c@d>"), "id", "3", "INVITE");
    EXPECT_EQ(text(answer.method), "SIP/2.0");
    answer.status = 180;
    answer.reason = "Ringing";
    answer.version = "SIP/9.9";  // never printed
    answer.body = "unseen";      // no Content-Type: neither body nor its length
    std::string out = text(answer.print());
    // 22 bytes cover the 19 of the status line, its CR LF and one more. That last "F" shows that
    // From follows at once, as the packet has no Via.
    EXPECT_EQ(out.substr(0, 22), "SIP/2.0 180 Ringing\r\nF");
    // The last 23 bytes hold the length line with the line ends around it, so the unprinted body
    // would show up here.
    EXPECT_EQ(out.substr(out.size() - 23), "\r\nContent-Length: 0\r\n\r\n");

    // The opposite case: with a type but an empty body, the type is still written and the length
    // is 0.
    answer.content_type = "application/sdp";
    answer.body = str();
    out = text(answer.print());
    EXPECT_EQ(out.substr(out.size() - 54), "\r\nContent-Type: application/sdp\r\nContent-Length: 0\r\n\r\n");

    // Five bytes now, because the CR LF of the body counts as part of it.
    answer.body = "v=0\r\n";
    out = text(answer.print());
    EXPECT_EQ(out.substr(out.size() - 26), "Content-Length: 5\r\n\r\nv=0\r\n");
}

TEST(SipPacket, ClearKeepsFlagsAndRouting) {
    // The message fills the fields that clear must empty, including a body of two bytes and a
    // general header.
    sip_packet p(make(request("Max-Forwards: 70\nContent-Type: text/plain\nContent-Length: 2\nX: y\n", "hi")));
    p.route_plan = "udp 10.0.0.1 5060";
    p.branch = ";branch=z9hG4bK-7";
    p.line = 3;
    p.local_answer = 1;
    p.hop_by_request_uri = 0;
    p.no_outbound_proxy = 1;
    p.clear();
    EXPECT_TRUE(p.text.is_empty() && p.method.is_empty() && p.uri.is_empty() && p.call_id.is_empty());
    EXPECT_TRUE(p.from.uri.is_empty() && p.to.uri.is_empty() && p.cseq.is_empty() && p.body.is_empty());
    EXPECT_TRUE(p.via.empty() && p.contact.empty() && p.headers.empty() && p.content_type.is_empty());
    EXPECT_EQ(p.is_request, 1);
    // Max-Forwards was read from the message, yet it survives clear together with the routing
    // fields that were set by hand.
    EXPECT_EQ(text(p.max_forwards), "70");
    EXPECT_EQ(text(p.route_plan), "udp 10.0.0.1 5060");
    EXPECT_EQ(text(p.branch), ";branch=z9hG4bK-7");
    EXPECT_EQ(p.line, 3);
    EXPECT_EQ(p.local_answer, 1);
    EXPECT_EQ(p.hop_by_request_uri, 0);
    EXPECT_EQ(p.no_outbound_proxy, 1);
}

TEST(SipPacket, CopiesAreIndependent) {
    sip_packet a(make(request("X: 1\n")));
    // The changes below touch a list, the general headers and a member of an address, because each
    // of these could end up shared if a copy were not complete.
    sip_packet b = a;
    b.via.push_back("SIP/2.0/UDP other");
    b.set_header("X", "", "2");
    b.from.tag = "changed";
    EXPECT_EQ(a.via.size(), 1);
    EXPECT_EQ(text(a.get_header("X", "")), "1");
    EXPECT_EQ(text(a.from.tag), "a1");
    // Assignment to a packet that already holds values replaces them: the Via count is 2, not the
    // 3 that adding would give.
    a = b;
    EXPECT_EQ(a.via.size(), 2);
    EXPECT_EQ(text(a.from.tag), "changed");
}

TEST(SipPacket, SameTransaction) {
    // The Route line is there so that a case below can change the number of routes.
    const std::string invite = request("Route: <sip:p;lr>\n");
    const std::string ok = crlf("SIP/2.0 200 OK\n"
                                "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1\n"
                                "From: <sip:alice@pbx>;tag=a1\n"
                                "To: <sip:bob@pbx>;tag=b1\n"
                                "Call-ID: c1@10.0.0.5\n"
                                "CSeq: 1 INVITE\n\n");
    // A provisional answer with an RSeq, which takes part in the comparison here but not in that
    // of a final answer.
    const std::string reliable = crlf("SIP/2.0 183 Session Progress\n"
                                      "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1\n"
                                      "From: <sip:alice@pbx>;tag=a1\n"
                                      "To: <sip:bob@pbx>;tag=b1\n"
                                      "Call-ID: c1@10.0.0.5\n"
                                      "CSeq: 1 INVITE\n"
                                      "Require: 100rel\n"
                                      "RSeq: 1\n\n");
    // Replaces the first occurrence in a copy, so the base message stays as it is. The text to
    // replace has to occur, since replace throws when find has found nothing.
    auto changed = [](std::string m, const std::string& from, const std::string& to) {
        m.replace(m.find(from), from.size(), to);
        return m;
    };
    // Two messages and whether they count as the same transaction.
    struct transaction_case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    // Requests and responses are compared by different parts. A changed CSeq number separates two
    // requests but not two responses, whose CSeq method still counts. For responses the status,
    // the To tag, the branch and the number of Via values must agree too. The added lines contain
    // "\r\n" themselves, as crlf has already been applied to the base messages.
    const transaction_case cases[] = {
        {"retransmitted INVITE", invite, invite, true},
        {"case of texts ignored", invite, changed(invite, "Call-ID: c1", "Call-ID: C1"), true},
        {"To tag added", invite, changed(invite, "To: <sip:bob@pbx>", "To: <sip:bob@pbx>;tag=x"), false},
        {"other branch", invite, changed(invite, "z9hG4bK-1", "z9hG4bK-2"), false},
        {"other CSeq", invite, changed(invite, "CSeq: 1", "CSeq: 2"), false},
        {"other Request-URI", invite, changed(invite, "INVITE sip:bob@pbx", "INVITE sip:bob@pbx2"), false},
        {"other Route count", invite, changed(invite, "Route: <sip:p;lr>", "Route: <sip:p;lr>,<sip:q;lr>"), false},
        {"request and response", invite, ok, false},
        {"response retransmitted", ok, ok, true},
        {"responses differ only in CSeq number", ok, changed(ok, "CSeq: 1", "CSeq: 2"), true},
        {"other status", ok, changed(ok, "200 OK", "180 Ringing"), false},
        {"response branch", ok, changed(ok, "z9hG4bK-1", "z9hG4bK-9"), false},
        {"response To tag", ok, changed(ok, "tag=b1", "tag=b2"), false},
        {"response CSeq method", ok, changed(ok, "1 INVITE", "1 CANCEL"), false},
        {"extra Via", ok, changed(ok, "\r\nFrom", "\r\nVia: SIP/2.0/UDP x\r\nFrom"), false},
        // Each reliable provisional answer of a dialog is one of its own.
        {"reliable answer repeated", reliable, reliable, true},
        {"next reliable answer", reliable, changed(reliable, "RSeq: 1", "RSeq: 2"), false},
        {"reliable answer and one without RSeq", reliable, changed(reliable, "RSeq: 1\r\n", ""), false},
        {"final answers ignore an RSeq", ok, changed(ok, "CSeq: 1 INVITE", "CSeq: 1 INVITE\r\nRSeq: 7"), true},
        // A response's branch is read after the first ';' of its Via, which
        // here is in the protocol word: the branches compared differ.
        {"response branch after a ';' in the protocol",
         changed(ok, "SIP/2.0/UDP 10.0.0.5", "SIP/2.0/UDP;branch=n1 10.0.0.5"),
         changed(ok, "SIP/2.0/UDP 10.0.0.5", "SIP/2.0/UDP;branch=n2 10.0.0.5"), false},
    };
    for (const transaction_case& c : cases) {
        // Each pair is compared in both directions, because the answer must not depend on which
        // message came first.
        EXPECT_EQ(sip_packet(make(c.a)).same_transaction(sip_packet(make(c.b))), c.same) << c.name;
        EXPECT_EQ(sip_packet(make(c.b)).same_transaction(sip_packet(make(c.a))), c.same) << c.name;
        // The filter's index key covers just what is compared: one key for
        // one transaction, another as soon as a compared part differs.
        EXPECT_EQ(transaction_mark(sip_packet(make(c.a))).key() == transaction_mark(sip_packet(make(c.b))).key(), c.same)
            << c.name;
    }

    // The buffer is emptied and the level raised before the call, so that the message found below
    // was logged by this comparison and was not filtered out.
    log_buffer_clear();
    set_log_level(9);
    sip_packet no_via(make(changed(ok, "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1\r\n", "")));
    // Without a Via there is no branch to compare, so the packet does not even match itself.
    EXPECT_FALSE(no_via.same_transaction(no_via));
    bool logged = false;
    // The number of logged lines is not known in advance. The first empty line marks the end of
    // what the buffer holds.
    for (int i = 0; !log_buffer_line(i).is_empty(); i++)
        if (text(log_buffer_line(i)).find("Message without via!") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
    set_log_level(0);
}

// Whole messages captured from sipp and baresip: read, written in our order
// and read again to the same values.
TEST(SipPacket, CapturedPeerMessages) {
    for (const char* name : {"sipp_offer.sip", "sipp_answer.sip", "baresip_offer.sip", "baresip_answer.sip"}) {
        std::string bytes;
        ASSERT_TRUE(sip_test::read_file(sip_test::fixture_dir() + "/" + name, bytes)) << name;
        sip_packet p(make(bytes));
        EXPECT_EQ(p.malformed, 0) << name;
        EXPECT_EQ(text(p.content_type), "application/sdp") << name;
        // The expected body is simply what follows the first empty line of the file, so the length
        // the peer wrote must cover it exactly.
        EXPECT_EQ(text(p.body), bytes.substr(bytes.find("\r\n\r\n") + 4)) << name;
        EXPECT_FALSE(p.via.empty()) << name;
        const str printed = p.print();
        sip_packet back(printed);
        EXPECT_EQ(back.malformed, 0) << name;
        // The printed text is not compared with the captured bytes, since header order and name
        // forms may differ. Instead, reading and printing it once more must change nothing.
        EXPECT_EQ(text(back.print()), text(printed)) << name;
        // The parts that identify the transaction, such as branch, tags and Call-ID, must have
        // survived the rewriting.
        EXPECT_TRUE(back.same_transaction(p)) << name;
        EXPECT_EQ(text(back.body), text(p.body)) << name;
    }
}

}  // namespace
