// The DNS message format: the query the resolver sends, names with
// compression, and replies recorded from dnsmasq or written by hand,
// damaged ones included.
#include <string>
#include <vector>

#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "dns_test_support.h"
#include "foundation/debug_log.h"
#include "gtest/gtest.h"

using namespace dns_test;

namespace {

std::string expected_query(int id, const std::string& dotted, int qtype) {
    return message().u16(id).u16(0x0100).u16(1).u16(0).u16(0).u16(0).name(dotted).u16(qtype).u16(1).bytes;
}

bool log_has(const std::string& part) {
    for (int i = 0;; i++) {
        const str line = log_buffer_line(i);
        if (line.is_empty()) return false;
        if (to_std(line).find(part) != std::string::npos) return true;
    }
}

std::vector<std::string> record_lines(const dns_reply& r) {
    std::vector<std::string> out;
    for (const dns_reply_record& rec : r.records)
        out.push_back(to_std(dns_resolver::type_name(rec.type)) + " " + to_std(rec.name) + " " + to_std(rec.value) +
                      " " + std::to_string(rec.ttl));
    return out;
}

class DnsMessage : public ::testing::Test {
protected:
    void SetUp() override {
        log_buffer_clear();
        set_log_level(9);
    }
    void TearDown() override { set_log_level(0); }
};

}  // namespace

TEST_F(DnsMessage, QueryNamesAreSplitIntoLabels) {
    struct row {
        const char* name;
        const char* labels;
    } rows[] = {
        {"sip1.example.test", "sip1.example.test"},
        {"_sip._udp.example.test", "_sip._udp.example.test"},  // underscores as they stand
        {"a..b...c", "a.b.c"},                                 // runs of dots are one separator
        {"example.test.", "example.test"},                     // no empty label at the end
        {"..lead.test", "lead.test"},                          // leading dots skipped
        {" a\t. b \r\n.c", "a.b.c"},                           // blanks around labels removed
        {"a. .b", "a"},                                        // the first empty label ends the name
        {"pbx", "pbx"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(to_std(dns_resolver::make_query(str(r.name), 0x1234, 0)), expected_query(0x1234, r.labels, 1))
            << r.name;
        EXPECT_EQ(to_std(dns_resolver::query_name(str(r.name))), r.labels) << r.name;
    }
    // The question of the reply captured from dnsmasq is the one we send.
    EXPECT_EQ(to_std(dns_resolver::make_query(str("sip1.example.test"), 0x1234, 0)),
              with_id(fixture("a"), 0x1234).substr(0, 2) + std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
                  fixture("a").substr(12, 23));
}

TEST_F(DnsMessage, QueryTypesAndIds) {
    struct row {
        int type;
        int qtype;
    } rows[] = {{0, 1}, {2, 1}, {1, 33}, {3, 35}, {7, 1}};
    for (const row& r : rows)
        EXPECT_EQ(to_std(dns_resolver::make_query(str("x.test"), 65535, r.type)), expected_query(65535, "x.test", r.qtype))
            << r.type;
    EXPECT_EQ(to_std(dns_resolver::make_query(str("x.test"), 0, 0)), expected_query(0, "x.test", 1));
}

TEST_F(DnsMessage, NamesNoQueryCanCarryAreRefused) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 4 labels of 62 and one of 2: 4 * 63 + 3 + 1 = 256 bytes on the wire.
    const std::string long_name = std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                                  std::string(62, 'd') + ".ee";
    const std::string longest = long_name.substr(0, long_name.size() - 1);  // 255 bytes on the wire
    EXPECT_EQ(to_std(dns_resolver::make_query(to_str(label63 + ".test"), 1, 0)), expected_query(1, label63 + ".test", 1));
    EXPECT_EQ(to_std(dns_resolver::make_query(to_str(longest), 1, 0)), expected_query(1, longest, 1));
    for (const std::string& bad : {std::string(), std::string("..."), std::string(" . "), label64 + ".test", long_name})
        EXPECT_TRUE(dns_resolver::make_query(to_str(bad), 1, 0).is_empty()) << bad;
}

TEST_F(DnsMessage, ReplyIdReadsMissingBytesAsZero) {
    EXPECT_EQ(dns_resolver::reply_id(str()), 0);
    EXPECT_EQ(dns_resolver::reply_id(str("\x12", 1)), 0x1200);
    EXPECT_EQ(dns_resolver::reply_id(to_str(fixture("a"))), 0x1234);
}

TEST_F(DnsMessage, NamesFollowCompressionPointersBackwards) {
    message m;
    m.header(1, 0x8180, 0, 0);
    const int example = m.size();  // 12
    m.name("example.test");
    const int sip = m.size();
    m.name_then_pointer("sip", example);
    const int a = m.size();
    m.name_then_pointer("a", sip);
    const int only = m.size();
    m.pointer(sip);
    const int end = m.size();
    const str p = to_str(m.bytes);

    str name;
    int next = -1;
    ASSERT_TRUE(dns_resolver::read_name(p, example, name, next));
    EXPECT_EQ(to_std(name), "example.test");
    EXPECT_EQ(next, sip);
    ASSERT_TRUE(dns_resolver::read_name(p, a, name, next));
    EXPECT_EQ(to_std(name), "a.sip.example.test");  // a pointer to a name that ends in a pointer
    EXPECT_EQ(next, only);
    ASSERT_TRUE(dns_resolver::read_name(p, only, name, next));
    EXPECT_EQ(to_std(name), "sip.example.test");  // a name that is only a pointer
    EXPECT_EQ(next, end);
}

TEST_F(DnsMessage, NamesThatCannotBeReadCompletely) {
    struct row {
        const char* what;
        std::string bytes;
        int position;
    };
    const std::string header = message().header(1, 0x8180, 0, 0).bytes;
    // At 14 a pointer back to 12, where a label of 4 covers that pointer;
    // the pointer after the label leads back to 12 again.
    const std::string loop = header + message().u8(4).u8('a').pointer(12).u8('b').pointer(12).bytes;
    std::vector<row> rows = {
        {"pointer forwards", header + message().pointer(14).name("x").bytes, 12},
        {"pointer to itself", header + message().pointer(12).bytes, 12},
        {"loop of backward pointers", loop, 14},
        {"label past the end", header + message().u8(5).raw("abc").bytes, 12},
        {"no final zero", header + message().u8(3).raw("abc").bytes, 12},
        {"pointer cut in half", header + message().u8(0xC0).bytes, 12},
        {"position past the end", header, 12},
        {"name longer than 255 bytes",
         header + message().name(std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                 std::string(60, 'd') + "." + std::string(60, 'e'))
                      .bytes,
         12},
    };
    // A chain of pointers, each to the one before it: 128 jumps are read,
    // 129 are not.
    message chain;
    chain.raw(header).name("x");
    int previous = 12;
    for (int i = 0; i < 129; i++) {
        const int here = chain.size();
        chain.pointer(previous);
        previous = here;
    }
    str name;
    int next = 0;
    ASSERT_TRUE(dns_resolver::read_name(to_str(chain.bytes), previous - 2, name, next));
    EXPECT_EQ(to_std(name), "x");
    rows.push_back({"129 jumps", chain.bytes, previous});
    for (const row& r : rows) EXPECT_FALSE(dns_resolver::read_name(to_str(r.bytes), r.position, name, next)) << r.what;
}

TEST_F(DnsMessage, ValidNames) {
    struct row {
        std::string name;
        bool valid;
    } rows[] = {
        {"", true},
        {"sip.example.test", true},
        {"_sip._udp.example.test", true},
        {"a-b~!.test", true},
        {"a\x80\xbf.test", true},
        {"a b.test", false},
        {"a\tb", false},
        {"a\r\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"caf\xc3\xa9", false},
        {"\xff", false},
    };
    for (const row& r : rows) EXPECT_EQ(dns_resolver::is_valid_name(to_str(r.name)), r.valid) << r.name;
}

TEST_F(DnsMessage, CapturedAddressReplies) {
    dns_reply r = read_dns_reply(to_str(fixture("a")));
    ASSERT_TRUE(r.readable);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_EQ(to_std(r.question_name), "sip1.example.test");
    EXPECT_EQ(r.question_type, 1);
    EXPECT_TRUE(r.owner_matched);
    EXPECT_EQ(record_lines(r), std::vector<std::string>{"a sip1.example.test 127.0.0.1 300"});

    r = read_dns_reply(to_str(fixture("a_three")));
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(record_lines(r), (std::vector<std::string>{"a multi.example.test 127.0.0.12 300",
                                                         "a multi.example.test 127.0.0.11 300",
                                                         "a multi.example.test 127.0.0.13 300"}));

    r = read_dns_reply(to_str(fixture("cname")));
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(to_std(r.question_name), "www.example.test");
    // The alias's address answers the question, under its name.
    EXPECT_EQ(record_lines(r), std::vector<std::string>{"a www.example.test 127.0.0.1 300"});
}

TEST_F(DnsMessage, CapturedServiceAndNamingAuthorityReplies) {
    dns_reply r = read_dns_reply(to_str(fixture("srv")));
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(to_std(r.question_name), "_sip._udp.example.test");
    EXPECT_EQ(r.question_type, 33);
    EXPECT_TRUE(r.records.empty());  // the additional section is not read
    EXPECT_EQ(to_std(r.srv_text), "20 40 sip2.example.test 5080\r\n10 60 sip1.example.test 5070\r\n");
    EXPECT_EQ(r.srv_ttl, 300);

    r = read_dns_reply(to_str(fixture("naptr")));
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(to_std(r.question_name), "example.test");
    EXPECT_EQ(r.question_type, 35);
    // Empty flags, services and replacement.
    EXPECT_EQ(to_std(r.naptr_text),
              "20 60 - - !^.*$!sip:info@example.test! \r\n10 50 S SIP+D2U - _sip._udp.example.test\r\n");
    EXPECT_EQ(r.naptr_ttl, 300);
}

TEST_F(DnsMessage, CapturedNegativeReplies) {
    dns_reply r = read_dns_reply(to_str(fixture("nxdomain")));
    ASSERT_TRUE(r.readable);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.rcode, 3);
    EXPECT_EQ(to_std(r.question_name), "missing.example.test");

    r = read_dns_reply(to_str(fixture("nodata")));
    ASSERT_TRUE(r.readable);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.owner_matched);
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(r.srv_text.is_empty());
}

TEST_F(DnsMessage, HeaderFlagsDecideSuccess) {
    struct row {
        int flags;
        bool success;
    } rows[] = {
        {0x8180, true},   // QR, RD, RA
        {0x8780, true},   // AA, TC: not looked at
        {0x81F0, true},   // reserved bits: not looked at
        {0x0180, false},  // QR 0
        {0x8980, false},  // OPCODE 1
        {0x8182, false},  // server failure
        {0x8183, false},  // name error
        {0x8185, false},  // refused
    };
    for (const row& r : rows) {
        message m = reply_to(7, "x.test", 1, 1, r.flags);
        m.pointer(12).record(1, 1, 60, a_data(10, 0, 0, 1));
        const dns_reply reply = read_dns_reply(to_str(m.bytes));
        ASSERT_TRUE(reply.readable) << r.flags;
        EXPECT_EQ(reply.success, r.success) << r.flags;
        EXPECT_EQ(reply.records.size(), r.success ? 1 : 0) << r.flags;
        EXPECT_EQ(to_std(reply.question_name), "x.test") << r.flags;
    }
}

TEST_F(DnsMessage, RecordsThatAreLeftOut) {
    message m = reply_to(7, "x.test", 33, 7);
    m.pointer(12).record(1, 3, 60, a_data(10, 0, 0, 1));  // class CH: skipped, but the owner matched
    m.pointer(12).record(16, 1, 60, "\x03txt");            // other types: skipped
    m.pointer(12).record(33, 1, 500, srv_data(10, 1, 5060, "good.test"));
    m.pointer(12).record(33, 1, 100, srv_data(20, 1, 5060, "caf\xc3\xa9.test"));  // byte of 0xC0 or more
    m.pointer(12).record(33, 1, 50, srv_data(30, 1, 5060, ""));                 // "." offers no service
    m.pointer(12).record(5, 1, 60, name_data("bad target.test"));               // blank in a name
    m.name("a b.test").record(1, 1, 60, a_data(10, 0, 0, 2));                  // blank in the owner
    const dns_reply r = read_dns_reply(to_str(m.bytes));
    ASSERT_TRUE(r.readable);
    EXPECT_TRUE(r.owner_matched);
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(to_std(r.srv_text), "10 1 good.test 5060\r\n");
    EXPECT_EQ(r.srv_ttl, 500);  // TTLs of records left out do not count
    EXPECT_TRUE(log_has("Received invalid address specification 636166c3a92e74657374"));
    EXPECT_TRUE(log_has("Received invalid address specification 6261642074617267"));
}

TEST_F(DnsMessage, OnlyRecordsOfTheQuestionAndItsCanonicalNamesAreKept) {
    struct rec {
        std::string owner;
        int type;
        std::string data;
    };
    struct row {
        const char* what;
        const char* question;
        int qtype;
        std::vector<rec> answer;
        std::vector<std::string> kept;
        const char* srv;
        int left_out;
    } rows[] = {
        {"an address of another name", "q.test", 1,
         {{"q.test", 1, a_data(10, 0, 0, 1)}, {"registrar.test", 1, a_data(6, 6, 6, 6)}},
         {"a q.test 10.0.0.1 60"}, "", 1},
        {"letter case does not matter", "q.test", 1, {{"Q.TEST", 1, a_data(10, 0, 0, 1)}}, {"a q.test 10.0.0.1 60"}, "", 0},
        // What a chain leads to answers the question, under its name: the
        // chain's names get nothing (one of them may be the registrar's).
        {"a chain", "q.test", 1,
         {{"q.test", 5, name_data("c1.test")}, {"c1.test", 5, name_data("registrar.test")},
          {"registrar.test", 1, a_data(10, 0, 0, 2)}},
         {"a q.test 10.0.0.2 60"}, "", 0},
        {"a chain in the reverse order", "q.test", 1,
         {{"c1.test", 1, a_data(10, 0, 0, 2)}, {"q.test", 5, name_data("c1.test")}},
         {"a q.test 10.0.0.2 60"}, "", 0},
        {"a chain without an address", "q.test", 1,
         {{"q.test", 5, name_data("c1.test")}, {"c1.test", 5, name_data("c2.test")}},
         {"cname q.test c2.test 60"}, "", 0},
        {"services at the end of a chain", "_sip._udp.q.test", 33,
         {{"_sip._udp.q.test", 5, name_data("_sip._udp.other.test")},
          {"_sip._udp.other.test", 33, srv_data(10, 1, 5060, "a.other.test")}},
         {}, "10 1 a.other.test 5060\r\n", 0},
        {"a canonical name of another name", "q.test", 1,
         {{"q.test", 1, a_data(10, 0, 0, 1)}, {"other.test", 5, name_data("q.test")}, {"other.test", 1, a_data(6, 6, 6, 6)}},
         {"a q.test 10.0.0.1 60"}, "", 2},
        {"services of another name", "_sip._udp.q.test", 33,
         {{"_sip._udp.q.test", 33, srv_data(10, 1, 5060, "a.q.test")}, {"_sip._tcp.q.test", 33, srv_data(5, 1, 5060, "evil.test")}},
         {}, "10 1 a.q.test 5060\r\n", 1},
    };
    for (const row& r : rows) {
        message m = reply_to(7, r.question, r.qtype, static_cast<int>(r.answer.size()));
        for (const rec& a : r.answer) m.name(a.owner).record(a.type, 1, 60, a.data);
        const dns_reply reply = read_dns_reply(to_str(m.bytes));
        ASSERT_TRUE(reply.readable) << r.what;
        EXPECT_EQ(record_lines(reply), r.kept) << r.what;
        EXPECT_EQ(to_std(reply.srv_text), r.srv) << r.what;
        EXPECT_EQ(reply.records_left_out, r.left_out) << r.what;
    }
}

// What a chain leads to lasts no longer than the shortest-lived alias of
// the chain, and an alias of TTL 0 makes it an answer that is not kept.
TEST_F(DnsMessage, ChainTtlsBoundWhatTheChainLeadsTo) {
    struct row {
        std::vector<uint32_t> chain;  // q.test -> c1.test -> c2.test ...
        int end_type;                 // what the last name holds: 1 (A), 33 (SRV) or 0 (nothing)
        uint32_t end_ttl;
        int kept_ttl;
    } rows[] = {
        {{300, 100}, 1, 200, 100},
        {{100, 300}, 1, 200, 100},
        {{300, 500}, 1, 60, 60},  // the record's own TTL when it is the shorter
        {{0}, 1, 60, 0},
        {{60, 0}, 1, 300, 0},
        {{0, 60}, 1, 300, 0},
        {{30}, 33, 300, 30},
        {{0}, 33, 300, 0},  // a set of TTL 0: used once, not kept
        {{120, 45}, 0, 0, 45},
        {{0, 45}, 0, 0, 0},
    };
    for (const row& r : rows) {
        const bool srv = r.end_type == 33;
        const std::string question = srv ? "_sip._udp.q.test" : "q.test";
        const int n = static_cast<int>(r.chain.size());
        const auto link = [&](int i) { return i == 0 ? question : "c" + std::to_string(i) + ".test"; };
        message m = reply_to(7, question, srv ? 33 : 1, n + (r.end_type ? 1 : 0));
        for (int i = 0; i < n; i++) m.name(link(i)).record(5, 1, r.chain[i], name_data(link(i + 1)));
        if (r.end_type == 1) m.name(link(n)).record(1, 1, r.end_ttl, a_data(10, 0, 0, 2));
        if (srv) m.name(link(n)).record(33, 1, r.end_ttl, srv_data(10, 1, 5060, "a.test"));
        const dns_reply reply = read_dns_reply(to_str(m.bytes));
        ASSERT_TRUE(reply.readable);
        EXPECT_EQ(reply.chain_hops, n);
        const std::string ttl = std::to_string(r.kept_ttl);
        const std::string what = std::to_string(r.chain.front()) + "/" + std::to_string(n) + " aliases, end type " +
                                 std::to_string(r.end_type);
        if (srv) {
            EXPECT_EQ(reply.srv_ttl, r.kept_ttl) << what;
            EXPECT_TRUE(reply.records.empty()) << what;
        } else if (r.end_type == 1) {
            EXPECT_EQ(record_lines(reply), std::vector<std::string>{"a q.test 10.0.0.2 " + ttl}) << what;
        } else {
            EXPECT_EQ(record_lines(reply), std::vector<std::string>{"cname q.test " + link(n) + " " + ttl}) << what;
        }
    }
}

TEST_F(DnsMessage, NamingAuthorityFields) {
    message m = reply_to(7, "x.test", 35, 3);
    m.pointer(12).record(35, 1, 60, naptr_data(10, 20, "", "", "!^.*$!sip:a@x.test!", ""));
    m.pointer(12).record(35, 1, 60, naptr_data(30, 40, "s", "SIP+D2T", "", "_sip._tcp.x.test"));
    m.pointer(12).record(35, 1, 60, naptr_data(50, 60, "u", "E2U+sip", "!^.*$!sip:a b@x!", ""));  // blank
    const dns_reply r = read_dns_reply(to_str(m.bytes));
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(to_std(r.naptr_text), "10 20 - - !^.*$!sip:a@x.test! \r\n30 40 s SIP+D2T - _sip._tcp.x.test\r\n");
}

// An SRV or NAPTR set takes at most 8 records, however many the answer
// holds (a datagram holds about 2,500): one of each priority (order) first,
// then those a caller tries first (lowest priority, then heaviest weight;
// lowest order, then highest preference), the earlier in the answer among
// equals, in the order of the answer; the set's TTL is theirs. Records of
// the chain's end count as the question's own, those of other names not at
// all.
TEST_F(DnsMessage, ASetTakesTheEightRecordsThatRankFirst) {
    // A record of the set: its owner, its rank (priority, or order and
    // preference) and its TTL; its place in the answer names its target.
    struct rec {
        const char* owner;
        int first;
        int second;
        uint32_t ttl;
    };
    struct row {
        const char* what;
        int qtype;
        std::vector<rec> set;
        // The places in the answer of the records kept, in order.
        std::vector<int> kept;
        int ttl;
    };
    // `n` records of one rank, the last ten of them of a better one when
    // `best_last`.
    const auto many = [](int n, bool best_last) {
        std::vector<rec> out(static_cast<size_t>(n), rec{"x.test", best_last ? 20 : 10, 5, 60});
        if (best_last)
            for (int i = n - 10; i < n; i++) out[static_cast<size_t>(i)] = rec{"x.test", 10, 5, 300};
        return out;
    };
    // The first record of the worse rank stays beside the first seven of
    // the better one.
    const auto best_places = [](int n) {
        std::vector<int> out = {0};
        for (int i = n - 10; i < n - 3; i++) out.push_back(i);
        return out;
    };
    std::vector<rec> descending;
    for (int i = 0; i < 20; i++) descending.push_back(rec{"x.test", 100 - i, 0, static_cast<uint32_t>(100 + i)});
    std::vector<rec> zero_left_out(9, rec{"x.test", 10, 1, 60});
    zero_left_out[8] = rec{"x.test", 10, 1, 0};
    std::vector<rec> others_first(20, rec{"other.test", 1, 1, 60});
    for (int i = 0; i < 9; i++) others_first.push_back(rec{"end.test", 50, 1, 60});
    const std::vector<int> first_eight = {0, 1, 2, 3, 4, 5, 6, 7};
    // As many records as a datagram holds: 2,500 SRV, 1,800 NAPTR.
    const row rows[] = {
        {"2,500 of one priority", 33, many(2500, false), first_eight, 60},
        {"the best ten last", 33, many(2500, true), best_places(2500), 60},
        {"priorities falling", 33, descending, {12, 13, 14, 15, 16, 17, 18, 19}, 112},
        {"a ninth of TTL 0 left out", 33, zero_left_out, first_eight, 60},
        {"the end of an alias, after other names", 33, others_first, {20, 21, 22, 23, 24, 25, 26, 27}, 60},
        {"1,800 of one order", 35, many(1800, false), first_eight, 60},
        {"the best ten last by order", 35, many(1800, true), best_places(1800), 60},
        {"orders falling", 35, descending, {12, 13, 14, 15, 16, 17, 18, 19}, 112},
    };
    // The line of the record at a place of the answer.
    const auto line = [](int qtype, const rec& x, int place) {
        const std::string target = "t" + std::to_string(place);
        if (qtype == 33)
            return std::to_string(x.first) + " " + std::to_string(x.second) + " " + target + " 5060\r\n";
        return std::to_string(x.first) + " " + std::to_string(x.second) + " s SIP+D2U - " + target + "\r\n";
    };
    for (const row& r : rows) {
        const bool aliased = r.set.back().owner == std::string("end.test");
        message m = reply_to(7, "x.test", r.qtype, static_cast<int>(r.set.size()) + (aliased ? 1 : 0));
        if (aliased) m.pointer(12).record(5, 1, 60, name_data("end.test"));
        for (size_t i = 0; i < r.set.size(); i++) {
            const rec& x = r.set[i];
            const std::string target = "t" + std::to_string(i);
            if (x.owner == std::string("x.test"))
                m.pointer(12);
            else
                m.name(x.owner);
            m.record(r.qtype, 1, x.ttl,
                                   r.qtype == 33 ? srv_data(x.first, x.second, 5060, target)
                                                 : naptr_data(x.first, x.second, "s", "SIP+D2U", "", target));
        }
        ASSERT_LE(m.size(), dns_max_reply) << r.what;
        const dns_reply reply = read_dns_reply(to_str(m.bytes));
        ASSERT_TRUE(reply.readable) << r.what;
        std::string expected;
        for (int place : r.kept) expected += line(r.qtype, r.set[static_cast<size_t>(place)], place);
        EXPECT_EQ(to_std(r.qtype == 33 ? reply.srv_text : reply.naptr_text), expected) << r.what;
        EXPECT_EQ(r.qtype == 33 ? reply.srv_ttl : reply.naptr_ttl, r.ttl) << r.what;
    }
}

// Of a set larger than 8, the records kept leave a caller the server it
// would pick: a backup at a worse priority behind many targets, the one
// record of a priority that has a weight or of an order that has a
// preference (a weight too, as the route draws it), the one NAPTR record
// of a service the route follows behind many it does not (other SIP
// transports among them), a live target behind copies of a dead one (a
// copy is the same record, counted once).
TEST_F(DnsMessage, ASetKeepsTheServersACallerWouldPick) {
    // A record: priority and weight (order and preference), and for NAPTR
    // its services; its place in the answer names its target, unless it
    // names one of its own.
    struct rec {
        int first;
        int second;
        const char* services;
        const char* target = nullptr;
    };
    struct row {
        const char* what;
        int qtype;
        std::vector<rec> set;
        std::vector<int> kept;
    };
    std::vector<rec> dead_then_backup(9, rec{10, 0, ""});
    dead_then_backup.push_back(rec{20, 0, ""});
    std::vector<rec> one_weighted(8, rec{10, 0, ""});
    one_weighted.push_back(rec{10, 1000, ""});
    std::vector<rec> weights;
    for (int i = 0; i < 12; i++) weights.push_back(rec{10, i * 10, ""});
    std::vector<rec> enum_services;
    for (const char* s : {"E2U+email:mailto", "E2U+web:http", "E2U+web:https", "E2U+ft:ftp", "E2U+fax:tel",
                          "E2U+voice:tel", "E2U+sms:tel", "E2U+pres"})
        enum_services.push_back(rec{100, 10, s});
    enum_services.push_back(rec{100, 10, "E2U+sip"});
    std::vector<rec> unfollowed_first(9, rec{10, 10, "E2U+web:http"});
    unfollowed_first.push_back(rec{50, 50, "SIP+D2U"});
    std::vector<rec> nine_orders;
    for (int i = 0; i < 9; i++) nine_orders.push_back(rec{90 - i * 10, 0, "SIP+D2U"});
    nine_orders.push_back(rec{5, 0, "E2U+web:http"});
    std::vector<rec> dead_copies(9, rec{10, 100, "", "dead"});
    dead_copies.push_back(rec{10, 50, "", "live"});
    std::vector<rec> naptr_copies(9, rec{100, 10, "E2U+sip", "dead"});
    naptr_copies.push_back(rec{100, 20, "E2U+sip", "live"});
    std::vector<rec> unfollowed_copies(9, rec{100, 10, "E2U+web:http", "web"});
    unfollowed_copies.push_back(rec{100, 10, "E2U+email:mailto", "mail"});
    unfollowed_copies.push_back(rec{100, 10, "E2U+sip", "live"});
    const std::vector<rec> small_copies = {{10, 0, "", "a"}, {10, 0, "", "a"}, {20, 0, "", "b"}, {10, 0, "", "c"}};
    // SIP services the route does not follow (WebSocket, SCTP, SIPS) ahead
    // of the one it does.
    std::vector<rec> websocket_first(9, rec{10, 10, "SIP+D2W"});
    websocket_first.push_back(rec{10, 5, "SIP+D2U"});
    std::vector<rec> other_transports_at_better_orders;
    for (int i = 0; i < 8; i++)
        other_transports_at_better_orders.push_back(rec{10 + i * 5, 10, i % 2 ? "SIP+D2S" : "SIP+D2W"});
    other_transports_at_better_orders.push_back(rec{50, 10, "SIP+D2U"});
    std::vector<rec> secure_first(9, rec{10, 10, "SIPS+D2T"});
    secure_first.push_back(rec{20, 10, "SIP+D2T"});
    // A host's route follows SIP+D2U and SIP+D2T, an ENUM domain's E2U+sip:
    // records of one step do not push out those of the other.
    std::vector<rec> enum_before_host(9, rec{100, 10, "E2U+sip"});
    enum_before_host.push_back(rec{100, 5, "SIP+D2U"});
    std::vector<rec> host_before_enum(9, rec{100, 10, "SIP+D2T"});
    host_before_enum.push_back(rec{100, 5, "E2U+sip"});
    // Within one order a NAPTR preference is a weight, as the route draws
    // it: the higher, the likelier tried first, so the set keeps the
    // highest.
    std::vector<rec> one_preferred(8, rec{10, 0, "SIP+D2U"});
    one_preferred.push_back(rec{10, 1000, "SIP+D2U"});
    std::vector<rec> host_preferences;
    std::vector<rec> enum_preferences;
    for (int i = 0; i < 12; i++) {
        host_preferences.push_back(rec{10, i * 10, i % 2 ? "SIP+D2T" : "SIP+D2U"});
        enum_preferences.push_back(rec{10, 110 - i * 10, "E2U+sip"});
    }
    const row rows[] = {
        {"nine dead targets, then the registrar a priority worse", 33, dead_then_backup, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"nine of one priority, only the ninth weighted", 33, one_weighted, {0, 1, 2, 3, 4, 5, 6, 8}},
        {"twelve of one priority, the heaviest kept", 33, weights, {4, 5, 6, 7, 8, 9, 10, 11}},
        {"eight ENUM services the phone does not follow before E2U+sip", 35, enum_services, {0, 1, 2, 3, 4, 5, 6, 8}},
        {"services not followed at a better order", 35, unfollowed_first, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"nine orders: the eight lowest, before services not followed", 35, nine_orders, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"nine copies of a dead target, then a live one of the same priority", 33, dead_copies, {0, 9}},
        {"nine copies of a NAPTR record, then another of the same order", 35, naptr_copies, {0, 9}},
        {"copies of a service not followed", 35, unfollowed_copies, {0, 9, 10}},
        {"a copy in a small set", 33, small_copies, {0, 2, 3}},
        {"nine WebSocket records, then UDP a preference worse", 35, websocket_first, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"eight WebSocket and SCTP records at better orders than UDP", 35, other_transports_at_better_orders,
         {0, 1, 2, 3, 4, 5, 6, 8}},
        {"nine SIPS records at a better order than TCP", 35, secure_first, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"nine E2U+sip records, then SIP+D2U a preference worse", 35, enum_before_host, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"nine SIP+D2T records, then E2U+sip a preference worse", 35, host_before_enum, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"nine of one order, only the ninth of a preference", 35, one_preferred, {0, 1, 2, 3, 4, 5, 6, 8}},
        {"twelve host records of one order, the highest preferences kept", 35, host_preferences,
         {4, 5, 6, 7, 8, 9, 10, 11}},
        {"twelve E2U+sip records of one order, the highest preferences kept", 35, enum_preferences,
         {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const row& r : rows) {
        message m = reply_to(7, "x.test", r.qtype, static_cast<int>(r.set.size()));
        std::string expected;
        for (size_t i = 0; i < r.set.size(); i++) {
            const rec& x = r.set[i];
            const std::string target = x.target ? x.target : "t" + std::to_string(i);
            m.pointer(12).record(r.qtype, 1, 60,
                                 r.qtype == 33 ? srv_data(x.first, x.second, 5060, target)
                                               : naptr_data(x.first, x.second, "u", x.services, "", target));
        }
        for (int place : r.kept) {
            const rec& x = r.set[static_cast<size_t>(place)];
            const std::string target = x.target ? x.target : "t" + std::to_string(place);
            expected += std::to_string(x.first) + " " + std::to_string(x.second) + " " +
                        (r.qtype == 33 ? target + " 5060" : std::string("u ") + x.services + " - " + target) + "\r\n";
        }
        const dns_reply reply = read_dns_reply(to_str(m.bytes));
        ASSERT_TRUE(reply.readable) << r.what;
        EXPECT_EQ(to_std(r.qtype == 33 ? reply.srv_text : reply.naptr_text), expected) << r.what;
    }
}

// A copy of a record is the same data however the answer writes it: its
// name through a compression pointer, or in other letter case. Eight such
// copies of a dead target do not push out the live one; the set's TTL is
// the smallest of the record and its copies, a copy that comes once the
// set is full included.
TEST_F(DnsMessage, CopiesWrittenAnotherWayAreOneRecord) {
    message m = reply_to(7, "x.test", 33, 10);
    m.pointer(12).record(33, 1, 60, srv_data(10, 0, 5060, "dead.x.test"));
    for (int i = 0; i < 8; i++) {
        // "dead" and a pointer to the question's name, or the name in capitals.
        const std::string target =
            i % 2 ? message().name("DEAD.X.TEST").bytes : message().name_then_pointer("dead", 12).bytes;
        m.pointer(12).record(33, 1, 30 + i, message().u16(10).u16(0).u16(5060).bytes + target);
    }
    m.pointer(12).record(33, 1, 60, srv_data(10, 0, 5060, "live.x.test"));
    const dns_reply reply = read_dns_reply(to_str(m.bytes));
    ASSERT_TRUE(reply.readable);
    EXPECT_EQ(to_std(reply.srv_text), "10 0 dead.x.test 5060\r\n10 0 live.x.test 5060\r\n");
    EXPECT_EQ(reply.srv_ttl, 30);

    // A full set: a copy of one of its records, last in the answer, still
    // bounds that record's TTL.
    message full = reply_to(7, "x.test", 33, 11);
    std::string expected;
    for (int i = 0; i < 10; i++) {
        const std::string target = "t" + std::to_string(i) + ".x.test";
        full.pointer(12).record(33, 1, 60, srv_data(10, 0, 5060, target));
        if (i < 8) expected += "10 0 " + target + " 5060\r\n";
    }
    full.pointer(12).record(33, 1, 5, message().u16(10).u16(0).u16(5060).name_then_pointer("T3", 12).bytes);
    const dns_reply from_full = read_dns_reply(to_str(full.bytes));
    ASSERT_TRUE(from_full.readable);
    EXPECT_EQ(to_std(from_full.srv_text), expected);
    EXPECT_EQ(from_full.srv_ttl, 5);

    // Copies are what writes the same line: a label holding a dot and the
    // two labels it reads as, an empty NAPTR field and a "-".
    message split = reply_to(7, "x.test", 33, 10);
    split.pointer(12).record(33, 1, 60, srv_data(10, 0, 5060, "dead.x.test"));
    for (int i = 0; i < 8; i++) {
        const std::string one_label("\x06" "dead.x" "\x04" "test" "\x00", 13);
        const std::string target = i % 2 ? one_label : message().name_then_pointer("dead.x", 12 + 2).bytes;
        split.pointer(12).record(33, 1, 60, message().u16(10).u16(0).u16(5060).bytes + target);
    }
    split.pointer(12).record(33, 1, 60, srv_data(10, 0, 5060, "live.x.test"));
    const dns_reply from_split = read_dns_reply(to_str(split.bytes));
    ASSERT_TRUE(from_split.readable);
    EXPECT_EQ(to_std(from_split.srv_text), "10 0 dead.x.test 5060\r\n10 0 live.x.test 5060\r\n");

    message dashes = reply_to(7, "x.test", 35, 10);
    for (int i = 0; i < 9; i++)
        dashes.pointer(12).record(35, 1, 60, naptr_data(10, 10, i % 2 ? "-" : "", "SIP+D2U", i % 3 ? "-" : "", "dead"));
    dashes.pointer(12).record(35, 1, 60, naptr_data(10, 10, "s", "SIP+D2U", "", "live"));
    const dns_reply from_dashes = read_dns_reply(to_str(dashes.bytes));
    ASSERT_TRUE(from_dashes.readable);
    EXPECT_EQ(to_std(from_dashes.naptr_text), "10 10 - SIP+D2U - dead\r\n10 10 s SIP+D2U - live\r\n");

    // Numbers are compared as numbers: ports 5185 and 5217 differ in one
    // bit that letter case would fold.
    message ports = reply_to(7, "x.test", 33, 2);
    ports.pointer(12).record(33, 1, 60, srv_data(10, 0, 5185, "a.x.test"));
    ports.pointer(12).record(33, 1, 60, srv_data(10, 0, 5217, "a.x.test"));
    const dns_reply from_ports = read_dns_reply(to_str(ports.bytes));
    ASSERT_TRUE(from_ports.readable);
    EXPECT_EQ(to_std(from_ports.srv_text), "10 0 a.x.test 5185\r\n10 0 a.x.test 5217\r\n");
}

TEST_F(DnsMessage, TtlsAreBounded) {
    struct row {
        std::vector<uint32_t> srv_ttls;
        int set_ttl;
        uint32_t a_ttl;
        int a_kept;
    } rows[] = {
        {{300}, 300, 300, 300},
        {{300, 100, 200}, 100, 0, 0},
        {{0, 300}, 0, 1, 1},            // a record of TTL 0 makes the set's
        {{300, 0, 200}, 0, 1, 1},
        {{0xFFFFFFFFu}, 0, 0xFFFFFFFFu, 0},  // negative counts as 0
        {{0x7FFFFFFFu}, dns_resolver::max_ttl, 0x80000000u, 0},
        {{2147484}, dns_resolver::max_ttl, 0x7FFFFFFFu, dns_resolver::max_ttl},
        {{86400}, 86400, 86401, 86400},  // one day at most
    };
    for (const row& r : rows) {
        message m = reply_to(7, "x.test", 33, static_cast<int>(r.srv_ttls.size()) + 1);
        for (uint32_t ttl : r.srv_ttls) m.pointer(12).record(33, 1, ttl, srv_data(1, 1, 5060, "t.test"));
        m.pointer(12).record(1, 1, r.a_ttl, a_data(1, 2, 3, 4));
        const dns_reply reply = read_dns_reply(to_str(m.bytes));
        ASSERT_TRUE(reply.readable);
        EXPECT_EQ(reply.srv_ttl, r.set_ttl) << r.srv_ttls.front();
        EXPECT_EQ(reply.records.front().ttl, r.a_kept) << r.a_ttl;
    }
}

TEST_F(DnsMessage, DamagedRepliesAreNotRead) {
    struct row {
        std::string what;
        std::string bytes;
    };
    std::vector<row> rows;
    // Every piece of a captured reply that ends before its answers do.
    const struct {
        const char* name;
        size_t answers_end;
    } captured[] = {{"a", 51}, {"a_three", 84}, {"cname", 81}, {"naptr", 129}, {"srv", 114}, {"nxdomain", 38}, {"nodata", 35}};
    for (const auto& c : captured) {
        const std::string whole = fixture(c.name);
        ASSERT_FALSE(whole.empty()) << c.name;
        ASSERT_TRUE(read_dns_reply(to_str(whole)).readable) << c.name;
        for (size_t n = 0; n < c.answers_end; n++)
            rows.push_back({std::string(c.name) + " cut to " + std::to_string(n), whole.substr(0, n)});
    }
    std::string counts = fixture("a");
    counts[6] = counts[7] = '\xFF';
    rows.push_back({"65535 answers", counts});
    counts = fixture("a");
    counts[4] = counts[5] = '\xFF';
    rows.push_back({"65535 questions", counts});

    message m = reply_to(7, "x.test", 1, 1);
    const int owner = m.size();
    m.u8(4).u8('a').pointer(owner).u8('b').pointer(owner);
    rows.push_back({"looping owner", m.record(1, 1, 60, a_data(1, 2, 3, 4)).bytes});
    m = reply_to(7, "x.test", 1, 1);
    rows.push_back({"owner pointer forwards", m.pointer(m.size() + 2).name("x.test").record(1, 1, 60, a_data(1, 2, 3, 4)).bytes});
    m = reply_to(7, "x.test", 1, 1);
    rows.push_back({"address of 3 bytes", m.pointer(12).record(1, 1, 60, "\x01\x02\x03").bytes});
    m = reply_to(7, "x.test", 33, 1);
    rows.push_back({"service record of 6 bytes", m.pointer(12).record(33, 1, 60, "\x00\x01\x00\x01\x13\xc4").bytes});
    m = reply_to(7, "x.test", 33, 1);
    m.pointer(12).record(33, 1, 60, srv_data(1, 1, 5060, "t.test").substr(0, 8)).raw(std::string("\x04test\x00", 6));
    rows.push_back({"target beyond its record", m.bytes});
    m = reply_to(7, "x.test", 35, 1);
    rows.push_back({"string beyond its record", m.pointer(12).record(35, 1, 60, message().u16(1).u16(1).u8(9).raw("ab").bytes).bytes});
    m = reply_to(7, "x.test", 5, 1);
    rows.push_back({"canonical name looping", m.pointer(12).record(5, 1, 60, message().pointer(m.size() + 10).bytes).bytes});
    rows.push_back({"longer than a datagram", fixture("a") + std::string(dns_max_reply, '\0')});

    for (const row& r : rows) {
        const dns_reply reply = read_dns_reply(to_str(r.bytes));
        EXPECT_FALSE(reply.readable) << r.what;
        EXPECT_FALSE(reply.problem.is_empty()) << r.what;
    }
}

TEST_F(DnsMessage, IpAddresses) {
    struct row {
        const char* text;
        bool address;
    } rows[] = {
        {"10.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},  {"10..0.0.1", true},
        {"256.0.0.1", false}, {"10.0.0", false},          {"1.2.3.4.5", false}, {"", false},
        {"pbx", false},       {"1.2.3.-4", false},        {"1.2.3.4x", false},  {"4294967297.1.1.1", false},
    };
    for (const row& r : rows) EXPECT_EQ(is_ip_address(str(r.text)), r.address) << r.text;
}
