// The torture messages of RFC 4475 (read from the shared test data at test
// time): every valid message parses and prints back to an equivalent
// message; every invalid one is marked malformed or parses with the values
// on which the user agent rejects it; none crashes. Printed messages are
// also handed to tshark (when installed), which must decode each as SIP
// without a malformed-packet or error mark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packet_test_support.h"
#include "support/command_output.h"
#include "sip/message/param_text.h"
#include "sip/message/sdp_session.h"
#include "sip/message/sip_packet.h"

using sip_test::make;
using sip_test::text;
using sip_test::texts;

namespace {

// One index row whose file could be read, with the file's bytes. The tests select by comparing
// kind with a fixed word, so a row whose kind is spelt differently is taken up by no test.
struct torture_file {
    std::string name;
    std::string kind;  // valid, invalid, semantic, extra
    std::string bytes;
};

// Looks for the index alone. The tests skip when it is missing; once it exists, unreadable message
// files count as failures through the fixed totals 13 and 19.
bool torture_available() {
    struct stat st;
    return stat((std::string(sip_test::torture_dir()) + "/INDEX.md").c_str(), &st) == 0;
}

// The files named in the index table, with their class.
std::vector<torture_file> torture_files() {
    std::vector<torture_file> files;
    std::string index;
    // An unreadable index gives an empty list, not an error. The tests that compare a total at
    // their end fail on it.
    if (!sip_test::read_file(std::string(sip_test::torture_dir()) + "/INDEX.md", index)) return files;
    std::istringstream lines(index);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with start position 0 can match at the beginning of the line only, so this is a
        // prefix test. The table's heading row passes it too and is dropped by the ".dat" test
        // below.
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar makes the first column cell 0. "| a.dat | 3.1 | valid |" gives
        // the cells "a.dat", "3.1" and "valid"; nothing follows the last bar, so no fourth cell
        // appears.
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) {
            // A cell of blanks has no first non-blank and is stored as an empty string, which
            // keeps the later columns at their positions.
            const size_t a = cell.find_first_not_of(' ');
            const size_t b = cell.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        // The length test must come before the substr: with fewer than four characters, size() - 4
        // would wrap around and substr would throw. The kind is read from cell 2, hence at least
        // three cells.
        if (cells.size() < 3 || cells[0].size() < 5 || cells[0].substr(cells[0].size() - 4) != ".dat") continue;
        torture_file f{cells[0], cells[2], ""};
        // A listed file that cannot be read is left out of the list instead of being returned with
        // empty bytes.
        if (sip_test::read_file(std::string(sip_test::torture_dir()) + "/" + f.name, f.bytes)) files.push_back(f);
    }
    return files;
}

// Reduces each address to "uri|tag", so two lists compare as plain strings in list order. Display
// names and other parameters are not part of the comparison.
std::vector<std::string> address_uris(const list_sip_address& l) {
    std::vector<std::string> out;
    for (const sip_address& a : l) out.push_back(text(a.uri) + "|" + text(a.tag));
    return out;
}

// Keeps the list order and the spelling of the names, so a printed message that reorders or
// renames these headers does not compare equal.
std::vector<std::string> header_lines(const list_header_field& l) {
    std::vector<std::string> out;
    for (const header_field& h : l) out.push_back(text(h.name) + ": " + text(h.value));
    return out;
}

// Two messages carry the same values (the text they came from aside).
void expect_equivalent(const sip_packet& a, const sip_packet& b, const std::string& name) {
    // EXPECT instead of ASSERT lets one run report each field that differs. The name is appended
    // to each check because the callers loop over many files.
    EXPECT_EQ(a.is_request, b.is_request) << name;
    EXPECT_EQ(text(a.method), text(b.method)) << name;
    EXPECT_EQ(text(a.uri), text(b.uri)) << name;
    EXPECT_EQ(a.status, b.status) << name;
    EXPECT_EQ(text(a.reason), text(b.reason)) << name;
    EXPECT_EQ(text(a.from.display), text(b.from.display)) << name;
    EXPECT_EQ(text(a.from.uri), text(b.from.uri)) << name;
    EXPECT_EQ(text(a.from.tag), text(b.from.tag)) << name;
    EXPECT_EQ(text(a.to.display), text(b.to.display)) << name;
    EXPECT_EQ(text(a.to.uri), text(b.to.uri)) << name;
    EXPECT_EQ(text(a.to.tag), text(b.to.tag)) << name;
    EXPECT_EQ(text(a.call_id), text(b.call_id)) << name;
    // The sequence number is compared as text, so leading zeros such as those of "0009" have to
    // survive printing.
    EXPECT_EQ(text(a.cseq), text(b.cseq)) << name;
    EXPECT_EQ(text(a.cseq_method), text(b.cseq_method)) << name;
    EXPECT_EQ(text(a.max_forwards), text(b.max_forwards)) << name;
    EXPECT_EQ(text(a.expires), text(b.expires)) << name;
    EXPECT_EQ(texts(a.via), texts(b.via)) << name;
    // The address lists are compared through address_uris, which is looser than the From and To
    // checks above: a display name lost from a Contact goes unnoticed here.
    EXPECT_EQ(address_uris(a.route), address_uris(b.route)) << name;
    EXPECT_EQ(address_uris(a.record_route), address_uris(b.record_route)) << name;
    EXPECT_EQ(address_uris(a.contact), address_uris(b.contact)) << name;
    EXPECT_EQ(header_lines(a.headers), header_lines(b.headers)) << name;
    EXPECT_EQ(text(a.content_type), text(b.content_type)) << name;
    EXPECT_EQ(text(a.body), text(b.body)) << name;
    EXPECT_EQ(a.malformed, b.malformed) << name;
}

TEST(SipTorture, ValidMessagesPrintBackEquivalent) {
    if (!torture_available()) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    int valid = 0;
    for (const torture_file& f : torture_files()) {
        if (f.kind != "valid") continue;
        valid++;
        // The message goes through parse, print, parse and print. The first two packets are
        // compared by value and the two printed texts byte for byte, because the received text may
        // differ from the printed form in folding or blanks.
        const sip_packet p(make(f.bytes));
        EXPECT_EQ(p.malformed, 0) << f.name;
        const str printed = p.print();
        const sip_packet back(printed);
        expect_equivalent(p, back, f.name);
        // Printing is stable once the message is in our form.
        EXPECT_EQ(text(back.print()), text(printed)) << f.name;
        // The reparsed message must still match the one it came from, so printing may not change
        // what transaction matching reads.
        EXPECT_TRUE(back.same_transaction(p)) << f.name;
    }
    // The total keeps the test from passing when the index was misread and the loop checked few
    // files or none.
    EXPECT_EQ(valid, 13);
}

// What the valid messages must give beyond parsing cleanly.
TEST(SipTorture, ValuesOfValidMessages) {
    if (!torture_available()) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    // Checks keyed by file name. Each entry is erased once its file was seen, so what is left at
    // the end names files that never turned up.
    std::map<std::string, std::function<void(const sip_packet&)>> checks = {
        {"wsinv.dat",
         [](const sip_packet& p) {
             // Three values are expected from fewer header lines, since two of them share one
             // folded header; the parser has to split it.
             EXPECT_EQ(p.via.size(), 3);
             EXPECT_EQ(text(p.cseq), "0009");
             EXPECT_EQ(text(p.cseq_method), "INVITE");
             EXPECT_EQ(text(p.max_forwards), "0068");
             // The display name comes out with its escapes resolved: the text is J Rosenberg, a
             // blank, one backslash and one quote.
             EXPECT_EQ(text(p.from.display), "J Rosenberg \\\"");
             EXPECT_EQ(text(p.contact.front().display), "Quoted string \"\"");
             EXPECT_EQ(text(p.get_header("Subject", "s")), "");
             EXPECT_EQ(text(via_param(p.via.back(), "branch")), "z9hG4bK30239");
             EXPECT_EQ(p.body.length(), 150);
         }},
        {"longreq.dat", [](const sip_packet& p) { EXPECT_EQ(p.via.size(), 34); }},
        {"dblreq.dat",
         [](const sip_packet& p) {
             EXPECT_EQ(text(p.method), "REGISTER");
             EXPECT_TRUE(p.body.is_empty());  // the bytes after it are junk
         }},
        {"esc02.dat", [](const sip_packet& p) { EXPECT_EQ(text(p.method), "RE%47IST%45R"); }},
        {"mpart01.dat",
         [](const sip_packet& p) {
             EXPECT_EQ(p.body.length(), 553);
             // The body has to appear unchanged in the printed message. The search runs on strings
             // of known length, so it does not depend on a terminating zero byte.
             EXPECT_NE(text(p.print()).find(text(p.body)), std::string::npos);
         }},
        {"noreason.dat",
         [](const sip_packet& p) {
             EXPECT_EQ(p.status, 100);
             EXPECT_EQ(text(p.reason), "");
         }},
        {"unreason.dat", [](const sip_packet& p) { EXPECT_EQ(p.status, 200); }},
        {"transports.dat", [](const sip_packet& p) { EXPECT_EQ(p.via.size(), 5); }},
    };
    for (const torture_file& f : torture_files()) {
        auto c = checks.find(f.name);
        if (c == checks.end()) continue;
        // The checks do not know which file they run on; the trace adds its name to their
        // failures.
        SCOPED_TRACE(f.name);
        c->second(sip_packet(make(f.bytes)));
        // Erasing comes after the call because the function being run lives in this map entry. It
        // also ends the iterator, which is looked up afresh for the next file.
        checks.erase(c);
    }
    EXPECT_TRUE(checks.empty());
}

// Invalid messages: the parser marks those it can tell; the others parse
// with the values on which the user agent answers them (version, method,
// Request-URI), and print without the faults they arrived with.
TEST(SipTorture, InvalidMessagesAreMarkedOrCarryWhatRejectsThem) {
    if (!torture_available()) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    // Typed as std::function, so it can stand in the table beside the wrapped lambdas.
    const std::function<void(const sip_packet&)> malformed = [](const sip_packet& p) { EXPECT_EQ(p.malformed, 1); };
    // Wraps a check so that the message must first have parsed without the malformed mark. The
    // check is captured by value, since the parameter is gone by the time the returned lambda
    // runs.
    auto parsed = [](std::function<void(const sip_packet&)> check) {
        return [check](const sip_packet& p) {
            EXPECT_EQ(p.malformed, 0);
            check(p);
        };
    };
    // Compares the beginning of the printed message, which shows the start line with surplus
    // blanks removed. Table entries capture it by reference, so it has to be declared before the
    // table and outlive it.
    auto starts_with = [](const sip_packet& p, const std::string& line) {
        EXPECT_EQ(text(p.print()).substr(0, line.size()), line);
    };
    std::map<std::string, std::function<void(const sip_packet&)>> expected = {
        {"clerr.dat", malformed},     // Content-Length beyond the bytes
        {"ncl.dat", malformed},       // negative Content-Length
        {"scalar02.dat", malformed},  // CSeq and Max-Forwards too large
        {"scalarlg.dat", malformed},  // CSeq beyond 32 bits
        {"bigcode.dat", malformed},   // status beyond 32 bits
        {"badvers.dat", parsed([](const sip_packet& p) { EXPECT_EQ(text(p.version), "SIP/7.0"); })},
        {"lwsruri.dat", parsed([](const sip_packet& p) { EXPECT_EQ(text(p.version), "lr"); })},
        {"mismatch01.dat", parsed([](const sip_packet& p) { EXPECT_NE(text(p.method), text(p.cseq_method)); })},
        {"mismatch02.dat", parsed([](const sip_packet& p) { EXPECT_NE(text(p.method), text(p.cseq_method)); })},
        {"ltgtruri.dat", parsed([](const sip_packet& p) { EXPECT_EQ(text(p.uri), "<sip:user@example.com>"); })},
        {"lwsstart.dat",
         parsed([&](const sip_packet& p) { starts_with(p, "INVITE sip:user@example.com SIP/2.0\r\n"); })},
        {"trws.dat",
         parsed([&](const sip_packet& p) { starts_with(p, "OPTIONS sip:remote-target@example.com SIP/2.0\r\n"); })},
        {"escruri.dat",
         parsed([](const sip_packet& p) {
             EXPECT_TRUE(p.route.empty());  // URI headers never become headers
             EXPECT_TRUE(p.get_header("Route", "").is_empty());
         })},
        {"badinv01.dat", parsed([](const sip_packet& p) { EXPECT_EQ(p.via.size(), 2); })},
        {"quotbal.dat", parsed([](const sip_packet& p) { EXPECT_EQ(text(p.call_id), "quotbal.aksdj"); })},
        {"baddate.dat",
         parsed([](const sip_packet& p) { EXPECT_EQ(text(p.get_header("Date", "")), "Fri, 01 Jan 2010 16:00:00 EST"); })},
        {"regbadct.dat", parsed([](const sip_packet& p) { EXPECT_EQ(p.contact.size(), 1); })},
        {"badaspec.dat", parsed([](const sip_packet& p) { EXPECT_EQ(text(p.to.uri), "sip:t.watson@example.org"); })},
        {"baddn.dat", parsed([](const sip_packet& p) { EXPECT_EQ(text(p.from.display), "Bell, Alexander"); })},
    };
    int invalid = 0;
    for (const torture_file& f : torture_files()) {
        if (f.kind != "invalid") continue;
        invalid++;
        SCOPED_TRACE(f.name);
        auto e = expected.find(f.name);
        // An invalid file without a table entry ends the test here, as the end iterator must not
        // be dereferenced below. The opposite case, an entry without a file, shows in the total:
        // the table has 19 entries.
        ASSERT_NE(e, expected.end());
        const sip_packet p(make(f.bytes));
        e->second(p);
        // Whatever came in, the printed form frames itself.
        const std::string out = text(p.print());
        // The first empty line ends the headers; a message printed without one could not be
        // measured, hence the ASSERT below.
        const size_t end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        // The bytes after the four of the empty line are the body. With 454 bytes in all and the
        // empty line at 300, the header must read Content-Length: 150. This holds for messages
        // marked malformed as well.
        EXPECT_NE(out.find("\r\nContent-Length: " + std::to_string(out.size() - end - 4) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(invalid, 19);
}

TEST(SipTorture, SemanticAndExtraMessagesParse) {
    if (!torture_available()) GTEST_SKIP() << "no torture messages at " << sip_test::torture_dir();
    for (const torture_file& f : torture_files()) {
        if (f.kind != "semantic" && f.kind != "extra") continue;
        SCOPED_TRACE(f.name);
        const sip_packet p(make(f.bytes));
        // Two of these files lack required parts, so for them the malformed mark is the expected
        // result.
        const bool lacks_parts = f.name == "insuf.dat" || f.name == "test.dat";
        EXPECT_EQ(p.malformed, lacks_parts ? 1 : 0);
        sip_packet again(p.print());
        // A message without a content type prints without its body, so the reparsed body is then
        // empty even if the first parse found one.
        EXPECT_EQ(text(again.body), p.content_type.is_empty() ? "" : text(p.body));
        // The SDP bodies read as descriptions (inv2543.dat has no
        // Content-Length, so no body).
        if (!lacks_parts && !p.body.is_empty() && text(p.content_type) == "application/sdp") {
            sdp_session s;
            s.parse(p.body);
            EXPECT_FALSE(s.media.empty());
        }
    }
}

// ---- tshark ------------------------------------------------------------------

bool have_program(const char* name) {
    // The shell looks the name up on its path and exits with 0 when found. Its output is discarded
    // to keep the test log readable.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string run(const std::string& command) { return test_support::command_output(command); }

// Printed messages, one datagram each, in a capture made with text2pcap and
// decoded by tshark: each must be read as SIP, none marked malformed (no
// malformed-packet mark, no expert note of the Malformed group such as a
// header without colon or an invalid Content-Length) and no expert error.
TEST(SipTorture, PrintedMessagesDecodeInTshark) {
    // Torture data is not required here: without it the loop below adds nothing, and the fixtures
    // and the built messages are still decoded.
    if (!have_program("tshark") || !have_program("text2pcap")) GTEST_SKIP() << "tshark or text2pcap missing";
    // The order matters: message n of this list becomes frame n + 1 of the capture, which is how a
    // decoded row gets its name back.
    std::vector<std::pair<std::string, std::string>> messages;
    for (const torture_file& f : torture_files())
        if (f.kind == "valid") messages.emplace_back(f.name, text(sip_packet(make(f.bytes)).print()));
    for (const char* name : {"sipp_offer.sip", "sipp_answer.sip", "baresip_offer.sip", "baresip_answer.sip"}) {
        std::string bytes;
        // Unlike the torture messages, these fixtures must be there; a missing one fails the test.
        ASSERT_TRUE(sip_test::read_file(sip_test::fixture_dir() + "/" + name, bytes));
        messages.emplace_back(name, text(sip_packet(make(bytes)).print()));
    }
    // A message built by the stack, with an SDP body of its own.
    sip_packet built(1, sip_address("\"Front \\\"Desk\\\"\" <sip:201@pbx>;tag=1a"), sip_address("<sip:202@pbx>"),
                     "built@10.0.0.5", "7", "INVITE");
    // The first constructor argument, 1 here and 0 for the answer below, tells a request from a
    // response. The start line still needs its URI here, and its status and reason there.
    built.uri = "sip:202@pbx";
    built.via.push_back("SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-built;rport");
    built.max_forwards = "70";
    built.contact.push_back(sip_address("<sip:201@10.0.0.5:5060;transport=udp;line=k3v9q0xz>"));
    built.append_header("Allow", "", "INVITE, ACK, CANCEL, BYE");
    sdp_session offer;
    offer.origin_address = "10.0.0.5";
    offer.connection_address = "10.0.0.5";
    offer.timing = "0 0";
    sdp_media audio;
    audio.media = "audio";
    audio.port = "10000";
    // Payload types 0 and 8 are static, so the missing rtpmap for 8 is legal; 101 is dynamic and
    // needs the mapping given below.
    audio.formats = "0 8 101";
    audio.attributes.push_back("rtpmap:0 PCMU/8000");
    audio.attributes.push_back("rtpmap:101 telephone-event/8000");
    audio.attributes.push_back("ptime:20");
    offer.media.push_back(audio);
    offer.direction = "sendrecv";
    built.content_type = "application/sdp";
    built.body = offer.print();
    messages.emplace_back("built INVITE", text(built.print()));
    // A response without body type: Content-Length 0 and no body.
    sip_packet answer(0, built.from, built.to, built.call_id, built.cseq, "INVITE");
    answer.status = 180;
    answer.reason = "Ringing";
    // Taking over the Via list, addresses, Call-ID and CSeq makes this the answer to the INVITE
    // above.
    answer.via = built.via;
    answer.body = "not sent";
    messages.emplace_back("built 180", text(answer.print()));

    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char dir_template[] = "/tmp/sip_tshark_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    {
        std::string hex;
        char line[32];
        for (const auto& m : messages) {
            for (size_t i = 0; i < m.second.size(); i++) {
                if (i % 16 == 0) {
                    // Each row of 16 bytes starts with its offset. The line break goes before each
                    // row but the first, since the previous message already ended with one. The
                    // widest offset, 16 digits, still fits the buffer.
                    snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                    hex += line;
                }
                // The cast keeps bytes from 0x80 up at two digits; a negative char would be
                // widened and print as eight.
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(m.second[i]));
                hex += line;
            }
            // The next message starts again at offset 000000 on a line of its own, which text2pcap
            // takes as the start of a new packet.
            hex += "\n";
        }
        FILE* f = fopen((dir + "/messages.txt").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(hex.data(), 1, hex.size(), f);
        // Closing flushes the dump, so text2pcap, started below, reads the whole of it.
        fclose(f);
    }
    // text2pcap puts a UDP header with port 5060 on both sides before each packet, by which tshark
    // chooses its SIP decoder.
    run("text2pcap -q -u 5060,5060 " + dir + "/messages.txt " + dir + "/messages.pcap 2>&1");
    // One row per frame, with the five fields separated by tabs in the order named. The loop below
    // reads them by position.
    const std::string summary = run("tshark -n -r " + dir + "/messages.pcap -T fields -e frame.number -e sip.Method "
                                    "-e sip.Status-Code -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
    const std::string detail = run("tshark -n -V -r " + dir + "/messages.pcap 2>/dev/null");
    // Both outputs are in memory by now, so removing the directory before the checks means a
    // failing ASSERT below cannot leave it behind.
    std::system(("rm -rf " + dir).c_str());

    std::istringstream rows(summary);
    std::string row;
    size_t frames = 0;
    while (std::getline(rows, row)) {
        std::vector<std::string> cells;
        std::istringstream cols(row);
        std::string cell;
        while (std::getline(cols, cell, '\t')) cells.push_back(cell);
        // Splitting loses an empty last column: a clean request row holds the number, the method
        // and three empty fields, and gives four cells. Hence the size tests before cells 3 and 4
        // are read.
        ASSERT_GE(cells.size(), 3u) << row;
        const size_t frame = std::stoul(cells[0]);
        // The frame number is used as an index, so both bounds are checked first.
        ASSERT_GE(frame, 1u);
        ASSERT_LE(frame, messages.size());
        const std::string& name = messages[frame - 1].first;
        // A request fills the method column and a response the status column; with both empty the
        // frame was not read as SIP.
        EXPECT_TRUE(!cells[1].empty() || !cells[2].empty()) << name << ": not decoded as SIP";
        if (cells.size() > 3) {
            EXPECT_TRUE(cells[3].empty()) << name << ": malformed";
        }
        // Expert severities: 0x00800000 is an error (0x00600000 a warning).
        if (cells.size() > 4) {
            // 8388608 is 0x00800000 in decimal. A frame with several notes lists several
            // severities in one cell, so the value is searched for, not compared.
            EXPECT_EQ(cells[4].find("8388608"), std::string::npos) << name << ": " << row;
        }
        frames++;
    }
    // Equal totals show that no message was lost and none was split into two packets.
    EXPECT_EQ(frames, messages.size()) << summary;
    EXPECT_EQ(detail.find("Malformed Packet"), std::string::npos) << detail;
    // The group name closes the bracket of an expert note, so this also finds warnings of the
    // Malformed group, which the severity check above lets pass.
    EXPECT_EQ(detail.find("/Malformed)"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("[Expert Info (Error"), std::string::npos) << detail;
}

}  // namespace
