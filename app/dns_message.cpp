// Writing the resolver's queries and reading the replies. Every read is
// checked against the end of the message and, inside a record, against the
// end of its data: a reply is either read completely or refused.
#include "app/dns_message.h"

#include <algorithm>
#include <cstdint>

#include "app/dns_resolver.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

namespace {

int byte_at(const str& p, int i) { return static_cast<unsigned char>(p.at(i)); }

int u16_at(const str& p, int i) { return (byte_at(p, i) << 8) | byte_at(p, i + 1); }

int32_t s32_at(const str& p, int i) {
    const uint32_t v = (static_cast<uint32_t>(byte_at(p, i)) << 24) | (static_cast<uint32_t>(byte_at(p, i + 1)) << 16) |
                       (static_cast<uint32_t>(byte_at(p, i + 2)) << 8) | static_cast<uint32_t>(byte_at(p, i + 3));
    return static_cast<int32_t>(v);
}

// A TTL the cache keeps: negative counts as 0 (RFC 2181), and none is
// longer than the cache keeps an answer.
int usable_ttl(int32_t ttl) {
    if (ttl < 0) return 0;
    return ttl > dns_resolver::max_ttl ? dns_resolver::max_ttl : ttl;
}

bool is_label_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Already labels joined by single dots, with nothing to trim.
bool in_query_form(const str& name) {
    const int n = name.length();
    if (n == 0 || name[0] == '.' || name[n - 1] == '.') return false;
    for (int i = 0; i < n; i++) {
        if (is_label_blank(name[i])) return false;
        if (name[i] == '.' && name[i + 1] == '.') return false;
    }
    return true;
}

// Text fields of a record line: a blank or a line end inside one would
// split or add lines of the cached set.
bool is_valid_field(const char* text, int length) {
    for (int i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x21 || c == 0x7F) return false;
    }
    return true;
}

// A target name: a name of at least one label.
bool is_valid_target(const str& name) { return !name.is_empty() && dns_resolver::is_valid_name(name); }

void log_invalid(const str& name) {
    debug_log(1, "Received invalid address specification %s\n", utils::bin2hex(name, false).c_str());
}

// A name that lies inside the record data (its pointers may lead before).
bool read_data_name(const str& p, int position, int end, str& name) {
    int next = 0;
    return position < end && dns_resolver::read_name(p, position, name, next) && next <= end;
}

str field_or_dash(const str& text) { return text.is_empty() ? str("-") : text; }

int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The line of an SRV (33) or NAPTR (35) record whose data runs from
// `rdata` to `end`: 1 when it is one (written to `line` when given), 0 when
// the record is left out for a name or field the set must not hold (logged),
// -1 when its data cannot be read. Reading without a line checks the record
// as a whole; the line is written only for the records a set keeps.
int read_set_line(const str& p, int type, int rdata, int end, str* line) {
    if (type == 33) {
        str target;
        if (end - rdata < 7 || !read_data_name(p, rdata + 6, end, target)) return -1;
        // The target "." says that the service is not offered there.
        if (!is_valid_target(target)) {
            if (!line) log_invalid(target);
            return 0;
        }
        if (line)
            *line = str(u16_at(p, rdata), 0) + str::space + str(u16_at(p, rdata + 2), 0) + str::space + target +
                    str::space + str(u16_at(p, rdata + 4), 0) + str::crlf;
        return 1;
    }
    // The flags, the services and the expression: character-strings,
    // checked where they lie and taken out only for a line.
    if (end - rdata < 4) return -1;
    int field[3];
    int next = rdata + 4;
    bool fields_valid = true;
    for (int& at : field) {
        if (next >= end || next + 1 + byte_at(p, next) > end) return -1;
        at = next;
        fields_valid = fields_valid && is_valid_field(p.data() + at + 1, byte_at(p, at));
        next = at + 1 + byte_at(p, at);
    }
    str replacement;
    if (!read_data_name(p, next, end, replacement)) return -1;
    const auto text = [&](int f) { return p.substr(field[f] + 1, byte_at(p, field[f])); };
    if (!fields_valid || !dns_resolver::is_valid_name(replacement)) {
        if (!line) log_invalid(text(0) + str::space + text(1) + str::space + text(2) + str::space + replacement);
        return 0;
    }
    if (line)
        *line = str(u16_at(p, rdata), 0) + str::space + str(u16_at(p, rdata + 2), 0) + str::space +
                field_or_dash(text(0)) + str::space + field_or_dash(text(1)) + str::space + field_or_dash(text(2)) +
                str::space + replacement + str::crlf;
    return 1;
}

bool refuse(dns_reply& r, const char* why) {
    r.readable = false;
    r.problem = why;
    return false;
}

// One answer record with its data from `rdata` to `end`, added to the
// records of the reply whatever its owner; false when its data cannot be
// read.
bool read_record(const str& p, const str& owner, int type, int ttl, int rdata, int end, dns_reply& r) {
    switch (type) {
    case 1: {  // A
        if (end - rdata != 4) return refuse(r, "address record not of 4 bytes");
        if (!is_valid_target(owner)) {
            log_invalid(owner);
            return true;
        }
        str address;
        for (int i = 0; i < 4; i++) {
            if (i) address += '.';
            address += str(byte_at(p, rdata + i), 0);
        }
        r.records.push_back(dns_reply_record{owner, dns_resolver::type_a, ttl, address});
        return true;
    }
    case 5: {  // CNAME
        str canonical;
        if (!read_data_name(p, rdata, end, canonical)) return refuse(r, "canonical name unreadable");
        if (!is_valid_target(owner) || !is_valid_target(canonical)) {
            log_invalid(is_valid_target(owner) ? canonical : owner);
            return true;
        }
        r.records.push_back(dns_reply_record{owner, dns_resolver::type_cname, ttl, canonical});
        return true;
    }
    case 33:  // SRV
    case 35: {  // NAPTR
        // The line is written when the set is made, for the records kept.
        const int read = read_set_line(p, type, rdata, end, nullptr);
        if (read < 0) return refuse(r, type == 33 ? "service record unreadable" : "naming authority record unreadable");
        if (read == 0) return true;
        dns_reply_record rec{owner, type == 33 ? dns_resolver::type_srv : dns_resolver::type_naptr, ttl, str()};
        rec.data = rdata;
        rec.data_end = end;
        r.records.push_back(rec);
        return true;
    }
    default:
        return true;
    }
}

bool holds(const list_str& names, const str& name) {
    for (const str& n : names)
        if (n == name) return true;
    return false;
}

// The question name and the names its CNAME records in the answer lead to,
// in any order of the records, at most as many as a chain is followed.
list_str question_names(const dns_reply& r) {
    list_str names;
    names.push_back(r.question_name);
    for (bool grew = true; grew && names.size() <= dns_resolver::max_cname_hops;) {
        grew = false;
        for (const dns_reply_record& c : r.records) {
            if (c.type != dns_resolver::type_cname || !holds(names, c.name) || holds(names, c.value)) continue;
            names.push_back(c.value);
            grew = true;
            if (names.size() > dns_resolver::max_cname_hops) break;
        }
    }
    return names;
}

// The fields of a record of a set are read in place while the set is
// ranked: its data was read whole before (read_record), so every length
// and pointer in it leads where it should, and only the records the set
// keeps have their line written.

// The fixed fields of two records (numbers), byte for byte.
bool same_numbers(const str& p, int a, int b, int n) {
    for (int i = 0; i < n; i++)
        if (byte_at(p, a + i) != byte_at(p, b + i)) return false;
    return true;
}

// Where the labels of a name go on at `at`: past its compression pointers.
int name_labels(const str& p, int at) {
    while (byte_at(p, at) >= 0xC0) at = ((byte_at(p, at) & 0x3F) << 8) | byte_at(p, at + 1);
    return at;
}

// The characters of a name of the message as its line writes it, its
// labels joined by dots, letter case aside: a label "e.a" and the two
// labels "e" and "a" write the same line, and so are the same name.
class written_name {
public:
    written_name(const str& p, int at) : p_(p), at_(at) {}

    // The next character, or -1 past the last label.
    int next() {
        if (left_ == 0) {
            at_ = name_labels(p_, at_);
            left_ = byte_at(p_, at_++);
            if (left_ == 0) return -1;
            if (started_) return '.';
            started_ = true;
        }
        left_--;
        return lower(byte_at(p_, at_++));
    }

private:
    const str& p_;
    int at_;
    int left_ = 0;
    bool started_ = false;
};

// A character-string of the message at `at` as its line writes it: an
// empty one as "-". `at` is moved past it.
int written_field(const str& p, int& at, const char*& text) {
    const int n = byte_at(p, at);
    text = n == 0 ? "-" : p.data() + at + 1;
    at += 1 + n;
    return n == 0 ? 1 : n;
}

// Two names of the message that write the same text, wherever their labels lie.
bool same_name(const str& p, int a, int b) {
    written_name x(p, a), y(p, b);
    for (;;) {
        const int c = x.next();
        if (c != y.next()) return false;
        if (c < 0) return true;
    }
}

// Two character-strings of the message that write the same text; `a` and
// `b` are moved past them.
bool same_string(const str& p, int& a, int& b) {
    const char* x = nullptr;
    const char* y = nullptr;
    const auto n = written_field(p, a, x);
    if (written_field(p, b, y) != n) return false;
    for (int i = 0; i < n; i++)
        if (lower(static_cast<unsigned char>(x[i])) != lower(static_cast<unsigned char>(y[i]))) return false;
    return true;
}

// Two records of a set that would write the same line: a copy of a record.
bool same_data(const str& p, const dns_reply_record& x, const dns_reply_record& y) {
    if (x.type == dns_resolver::type_srv)
        return same_numbers(p, x.data, y.data, 6) && same_name(p, x.data + 6, y.data + 6);
    int a = x.data + 4;
    int b = y.data + 4;
    return same_numbers(p, x.data, y.data, 4) && same_string(p, a, b) && same_string(p, a, b) &&
           same_string(p, a, b) && same_name(p, a, b);
}

// A digest of what sets records of the same rank apart (an SRV record's
// port and target, a NAPTR record's expression and replacement), FNV-1a
// over the text their line writes, letter case aside: records of other
// digests are no copies of each other, and only records whose digests meet
// are compared in full (same_data).
uint32_t add_char(uint32_t h, int c) { return (h ^ static_cast<uint32_t>(c)) * 16777619u; }

uint32_t add_name(uint32_t h, const str& p, int at) {
    written_name name(p, at);
    for (int c = name.next(); c >= 0; c = name.next()) h = add_char(h, c);
    return h;
}

uint32_t line_digest(const str& p, const dns_reply_record& rec) {
    constexpr uint32_t start = 2166136261u;
    if (rec.type == dns_resolver::type_srv) {
        const uint32_t port = add_char(add_char(start, byte_at(p, rec.data + 4)), byte_at(p, rec.data + 5));
        return add_name(port, p, rec.data + 6);
    }
    int at = rec.data + 4;
    for (int f = 0; f < 2; f++) at += 1 + byte_at(p, at);  // past the flags and services
    const char* expression = nullptr;
    const auto n = written_field(p, at, expression);
    uint32_t h = start;
    for (int i = 0; i < n; i++) h = add_char(h, lower(static_cast<unsigned char>(expression[i])));
    return add_name(add_char(h, ' '), p, at);
}

// A record offered to a set: its key, and the digest of its line, worked
// out once when a record of its rank is held.
struct candidate {
    const dns_reply_record& rec;
    uint64_t key;
    uint32_t digest = 0;
    bool digested = false;

    uint32_t line_digest_in(const str& p) {
        if (!digested) digest = line_digest(p, rec);
        digested = true;
        return digest;
    }
};

// What route resolution follows of a NAPTR record (followed_naptr_services),
// by its services word read in place (past the flags).
int followed_services(const str& p, const dns_reply_record& rec) {
    const int services = rec.data + 5 + byte_at(p, rec.data + 4);
    return followed_naptr_services(p.data() + services + 1, byte_at(p, services));
}

// The order in which a caller tries a record of a set, as one number, the
// lower the sooner: its priority (NAPTR order), then its weight (SRV
// weight, NAPTR preference: set_record_weight, the heavier first, as route
// resolution draws it most often first); then its place in the answer. The
// top 16 bits are the group of which a set keeps one record at least: the
// priority or the order.
uint64_t set_key(const str& p, const dns_reply_record& rec, uint32_t place) {
    const uint64_t first = static_cast<uint64_t>(u16_at(p, rec.data));
    const uint64_t within = 0xFFFF - set_record_weight(static_cast<unsigned>(u16_at(p, rec.data + 2)));
    return (first << 48) | (within << 32) | place;
}

uint64_t key_group(uint64_t key) { return key >> 48; }

// The few records that come first by their key among many, kept in a
// fixed array as they stream past: a record goes in at the cost of one pass
// over the array, so picking from n records costs n times the bound. The
// records are ranked by their fixed fields and compared in place; none has
// its line written here.
struct first_records {
    static constexpr int most = dns_resolver::max_answer_records;
    explicit first_records(const str& message) : p(message) {}
    const str& p;
    uint64_t key[most];
    // The record (records of the same data are one record), the digest of
    // its line, and the smallest TTL of it and its copies.
    const dns_reply_record* rec[most];
    uint32_t digest[most];
    int ttl[most];
    int count = 0;
    // When full, the place of the last by key, where a better record goes,
    // and a TTL no record held exceeds.
    int worst = 0;
    int longest_ttl = 0;

    int last() const {
        int at = 0;
        for (int i = 1; i < count; i++)
            if (key[i] > key[at]) at = i;
        return at;
    }
    // A copy of a record held (the same data) is not held again: a copy
    // ranks just behind its record (its place is later), and copies must
    // not push out another target of the same rank. Its TTL still bounds
    // the record's. A copy that comes after its record was pushed out ranks
    // behind all that pushed it out.
    bool is_copy(int i, candidate& c) const {
        return key[i] >> 32 == c.key >> 32 && digest[i] == c.line_digest_in(p) && same_data(p, *rec[i], c.rec);
    }
    void fold(int i, const candidate& c) { ttl[i] = std::min(ttl[i], c.rec.ttl); }
    void put(int at, candidate& c) {
        key[at] = c.key;
        rec[at] = &c.rec;
        digest[at] = c.line_digest_in(p);
        ttl[at] = c.rec.ttl;
        if (count < most) return;
        worst = last();
        longest_ttl = *std::max_element(ttl, ttl + count);
    }
    // A record that is no copy of one held: it takes a free place, or the
    // place of the last when it comes before it.
    void add(candidate& c) {
        if (count < most) {
            count++;
            put(count - 1, c);
        } else if (c.key < key[worst]) {
            put(worst, c);
        }
    }
    void offer(candidate& c) {
        if (count == most) {
            // Of a rank after the last one held, a record is no copy of one
            // held and comes after them all. One that does not come in
            // could, as a copy, only shorten its record's TTL.
            if (c.key >> 32 > key[worst] >> 32) return;
            if (c.key >= key[worst] && c.rec.ttl >= longest_ttl) return;
        }
        for (int i = 0; i < count; i++) {
            if (!is_copy(i, c)) continue;
            fold(i, c);
            return;
        }
        add(c);
    }
    // The best record of each group, for the groups that come first: a
    // group already held keeps its better record (a copy of it is in its
    // group); a new group pushes out the group that comes last.
    void offer_group(candidate& c) {
        // A group after the last one held is not held and comes after them.
        if (count == most && key_group(c.key) > key_group(key[worst])) return;
        for (int i = 0; i < count; i++) {
            if (key_group(key[i]) != key_group(c.key)) continue;
            // Behind the record of its group, it could only shorten that
            // one's TTL as a copy.
            if (c.key >= key[i] && c.rec.ttl >= ttl[i]) return;
            if (is_copy(i, c))
                fold(i, c);
            else if (c.key < key[i])
                put(i, c);
            return;
        }
        add(c);
    }
    bool holds(uint64_t k) const {
        for (int i = 0; i < count; i++)
            if (key[i] == k) return true;
        return false;
    }
    // Takes the records of `from` by their key, first first, until it holds
    // `up_to` records.
    void fill_from(const first_records& from, int up_to = most) {
        bool taken[most] = {};
        while (count < std::min(up_to, most)) {
            int best = -1;
            for (int i = 0; i < from.count; i++)
                if (!taken[i] && !holds(from.key[i]) && (best < 0 || from.key[i] < from.key[best])) best = i;
            if (best < 0) return;
            taken[best] = true;
            rec[count] = from.rec[best];
            digest[count] = from.digest[best];
            ttl[count] = from.ttl[best];
            key[count++] = from.key[best];
        }
    }
};

// Makes the set of one type from the records of the question's names, of
// at most max_answer_records, so that no answer makes a set of thousands of
// lines however many records it carries. Of more, the set keeps those that
// leave a caller the servers it would try:
// - the best record of each priority (NAPTR order) present, the lowest
//   first, so that a backup behind many dead targets stays;
// - then the rest by the order a caller tries them (within a priority or
//   an order the heaviest first, a NAPTR preference read as a weight as
//   route resolution draws it, then the earlier in the answer);
// - NAPTR records serve one of two steps: a host's route follows SIP+D2U
//   and SIP+D2T, an ENUM domain's E2U+sip (followed_naptr_services). Each
//   step's records are ranked apart, and of a name that holds both kinds
//   each keeps half the set at least, so that records of one step never
//   push out those of the other;
// - NAPTR records of services route resolution does not follow come last.
// Copies of a record (the same data) count once. The records are ranked by
// their fixed fields and compared in place, each at the cost of one pass
// over three arrays of that bound; only the lines of the records kept are
// written. The lines keep the order of the answer (the callers order
// them); the set's TTL is the smallest of theirs, a TTL of 0 as well.
void make_set(const str& p, const dns_reply& r, const list_str& names, int type, str& text, int& ttl) {
    constexpr int most = dns_resolver::max_answer_records;
    // Per step: a host's (every SRV record) and an ENUM domain's.
    first_records groups[2] = {first_records(p), first_records(p)};
    first_records usable[2] = {first_records(p), first_records(p)};
    first_records others(p);
    int seen = 0;
    for (const dns_reply_record& rec : r.records) {
        if (rec.type != type || !holds(names, rec.name)) continue;
        candidate c{rec, set_key(p, rec, static_cast<uint32_t>(seen++))};
        int step = 0;
        if (type == dns_resolver::type_naptr) {
            const int followed = followed_services(p, rec);
            if (followed == 0) {
                others.offer(c);
                continue;
            }
            step = followed & (naptr_d2u | naptr_d2t) ? 0 : 1;
        }
        groups[step].offer_group(c);
        usable[step].offer(c);
    }
    for (int step = 0; step < 2; step++) groups[step].fill_from(usable[step]);
    first_records kept(p);
    kept.fill_from(groups[0], groups[1].count > 0 ? most / 2 : most);
    kept.fill_from(groups[1]);
    kept.fill_from(groups[0]);
    kept.fill_from(others);
    // Back in the order of the answer: the low 32 bits of a key are the
    // record's place.
    bool written[most] = {};
    for (int n = 0; n < kept.count; n++) {
        int next = -1;
        for (int i = 0; i < kept.count; i++)
            if (!written[i] && (next < 0 || static_cast<uint32_t>(kept.key[i]) < static_cast<uint32_t>(kept.key[next])))
                next = i;
        written[next] = true;
        if (text.is_empty() || kept.ttl[next] < ttl) ttl = kept.ttl[next];
        str line;
        read_set_line(p, type == dns_resolver::type_srv ? 33 : 35, kept.rec[next]->data, kept.rec[next]->data_end,
                      &line);
        text += line;
    }
    if (seen > most)
        debug_log(3, "DNS: %d %s records for %s, the %d that rank first taken\n", seen,
                  dns_resolver::type_name(type).c_str(), str(r.question_name).c_str(), most);
}

// Leaves the records that answer the question, and makes the SRV and NAPTR
// sets of them. Anything owned by a name outside the question and its alias
// chain is a record the reply was not asked for, which a resolver must not
// take from it (RFC 5452 section 6). The records of the names the chain
// leads to answer the question too, but they are kept under the question's
// name, not their own, and the aliases themselves are not kept: a reply for
// a name in a domain a stranger controls may alias it to the registrar's
// name and give that name an address, which must not be what the phone
// finds when it looks up the registrar. Only a chain that ends without a
// record is kept, as one alias from the question's name to the chain's end,
// whose records the phone asks for in their own query.
void keep_question_records(const str& p, dns_reply& r) {
    const list_str names = question_names(r);
    list_dns_reply_record kept;
    str first_left_out;
    // The smallest TTL of the chain's records; -1 while none came. A TTL of
    // 0 is the chain's too: what it leads to is used for this answer and
    // not kept, as a record of TTL 0 is not.
    int chain_ttl = -1;
    for (const dns_reply_record& rec : r.records) {
        if (!holds(names, rec.name)) {
            if (r.records_left_out++ == 0) first_left_out = rec.name;
            continue;
        }
        if (rec.type == dns_resolver::type_cname) {
            if (chain_ttl < 0 || rec.ttl < chain_ttl) chain_ttl = rec.ttl;
            continue;
        }
        // The sets are made below, of the records they keep.
        if (rec.type == dns_resolver::type_srv || rec.type == dns_resolver::type_naptr) continue;
        kept.push_back(dns_reply_record{r.question_name, rec.type, rec.ttl, rec.value});
    }
    make_set(p, r, names, dns_resolver::type_srv, r.srv_text, r.srv_ttl);
    make_set(p, r, names, dns_resolver::type_naptr, r.naptr_text, r.naptr_ttl);
    // What the chain led to lasts no longer than the chain.
    if (chain_ttl >= 0) {
        for (dns_reply_record& rec : kept)
            if (rec.ttl > chain_ttl) rec.ttl = chain_ttl;
        if (r.srv_ttl > chain_ttl) r.srv_ttl = chain_ttl;
        if (r.naptr_ttl > chain_ttl) r.naptr_ttl = chain_ttl;
    }
    // The chain ends at its last name unless that name is an alias again.
    for (const dns_reply_record& rec : r.records)
        if (rec.type == dns_resolver::type_cname && rec.name == names.back()) r.chain_unended = true;
    if (r.chain_unended) {
        debug_log(2, "DNS: the aliases of %s in the answer do not end at a name, answer not taken\n",
                  str(r.question_name).c_str());
        kept.clear();
        r.srv_text = str();
        r.naptr_text = str();
    } else if (kept.empty() && r.srv_text.is_empty() && r.naptr_text.is_empty() && names.size() > 1) {
        kept.push_back(dns_reply_record{r.question_name, dns_resolver::type_cname, chain_ttl, names.back()});
    }
    r.chain_hops = names.size() - 1;
    r.records = kept;
    if (r.records_left_out > 0)
        debug_log(3, "DNS: %d records of the answer for %s are about other names (first %s), left out\n",
                  r.records_left_out, str(r.question_name).c_str(), first_left_out.c_str());
}

bool read_reply(const str& p, dns_reply& r) {
    const int length = p.length();
    if (length > dns_max_reply) return refuse(r, "longer than a datagram");
    if (length < 12) return refuse(r, "shorter than a header");
    r.rcode = byte_at(p, 3) & 0x0F;
    r.success = (byte_at(p, 2) & 0xF8) == 0x80 && r.rcode == 0;
    r.question_count = u16_at(p, 4);
    const int answer_count = u16_at(p, 6);

    int position = 12;
    for (int i = 0; i < r.question_count; i++) {
        str name;
        int next = 0;
        if (!dns_resolver::read_name(p, position, name, next)) return refuse(r, "question name unreadable");
        if (next + 4 > length) return refuse(r, "question cut short");
        r.question_name = name;
        r.question_type = u16_at(p, next);
        r.question_class = u16_at(p, next + 2);
        position = next + 4;
    }
    if (!r.success) {
        r.readable = true;
        return true;
    }

    for (int i = 0; i < answer_count; i++) {
        str owner;
        int next = 0;
        if (!dns_resolver::read_name(p, position, owner, next)) return refuse(r, "record name unreadable");
        if (next + 10 > length) return refuse(r, "record cut short");
        const int type = u16_at(p, next);
        const int record_class = u16_at(p, next + 2);
        const int ttl = usable_ttl(s32_at(p, next + 4));
        const int rdata = next + 10;
        const int end = rdata + u16_at(p, next + 8);
        if (end > length) return refuse(r, "record data cut short");
        position = end;
        if (owner == r.question_name) r.owner_matched = true;
        if (record_class != 1) continue;
        if (!read_record(p, owner, type, ttl, rdata, end, r)) return false;
    }
    keep_question_records(p, r);
    r.readable = true;
    return true;
}

}  // namespace

str dns_resolver::query_name(const str& name) {
    if (in_query_form(name)) return name;
    const int n = name.length();
    str out;
    int i = 0;
    for (;;) {
        while (i < n && name[i] == '.') i++;
        if (i >= n) break;
        int j = i;
        while (j < n && name[j] != '.') j++;
        int a = i;
        int b = j;
        while (a < b && is_label_blank(name[a])) a++;
        while (b > a && is_label_blank(name[b - 1])) b--;
        if (a == b) break;  // the first empty label ends the name
        if (!out.is_empty()) out += '.';
        out.append(name.data() + a, b - a);
        i = j;
    }
    return out;
}

int dns_resolver::question_type(int type) {
    if (type == type_srv) return 33;
    if (type == type_naptr) return 35;
    return 1;
}

str dns_resolver::make_query(const str& name, int id, int type) {
    const str labels = query_name(name);
    // Each dot becomes a length byte; one more in front and the final zero.
    if (labels.is_empty() || labels.length() + 2 > dns_max_name) {
        debug_log(1, "DNS: cannot query the name %s\n", str(name).c_str());
        return str();
    }
    str q;
    q += static_cast<char>((id >> 8) & 0xFF);
    q += static_cast<char>(id & 0xFF);
    q += str('\x01', '\x00');  // RD
    q += str('\x00', '\x01');  // QDCOUNT
    q += str('\x00', 6);       // ANCOUNT, NSCOUNT, ARCOUNT
    const int n = labels.length();
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && labels[j] != '.') j++;
        if (j - i > 63) {
            debug_log(1, "DNS: cannot query the name %s: label longer than 63 bytes\n", str(name).c_str());
            return str();
        }
        q += static_cast<char>(j - i);
        q.append(labels.data() + i, j - i);
        i = j + 1;
    }
    q += '\0';
    const int qtype = question_type(type);
    q += static_cast<char>(qtype >> 8);
    q += static_cast<char>(qtype & 0xFF);
    q += str('\x00', '\x01');  // IN
    return q;
}

int dns_resolver::reply_id(const str& packet) { return u16_at(packet, 0); }

bool dns_resolver::read_name(const str& packet, int position, str& name, int& next) {
    const int length = packet.length();
    str text;
    int at = position;
    // Pointers must lead before the start of the labels being read, so each
    // jump goes further back and no loop is possible.
    int segment = position;
    int jumps = 0;
    int wire = 1;  // the final zero
    bool jumped = false;
    for (;;) {
        if (at < 0 || at >= length) return false;
        const int n = byte_at(packet, at);
        if (n == 0) {
            if (!jumped) next = at + 1;
            break;
        }
        if (n >= 0xC0) {
            if (at + 1 >= length) return false;
            const int target = ((n & 0x3F) << 8) | byte_at(packet, at + 1);
            if (target >= segment || ++jumps > dns_max_jumps) return false;
            if (!jumped) next = at + 2;
            jumped = true;
            at = segment = target;
            continue;
        }
        if (at + 1 + n > length) return false;
        wire += n + 1;
        if (wire > dns_max_name) return false;
        if (!text.is_empty()) text += '.';
        text.append(packet.data() + at + 1, n);
        at += 1 + n;
    }
    name = text;
    return true;
}

bool dns_resolver::is_valid_name(const str& name) {
    for (int i = 0; i < name.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x21 || c == 0x7F || c >= 0xC0) return false;
    }
    return true;
}

dns_reply read_dns_reply(const str& packet) {
    dns_reply r;
    r.id = dns_resolver::reply_id(packet);
    read_reply(packet, r);
    return r;
}

int followed_naptr_services(const char* services, int length) {
    // A token of three bytes as one number of them, letters in lower case.
    constexpr auto word = [](char a, char b, char c) { return static_cast<uint32_t>((a << 16) | (b << 8) | c); };
    bool sip = false;
    int followed = 0;
    uint32_t token = 0;
    int token_length = 0;
    for (int i = 0; i <= length; i++) {
        const char c = i < length ? services[i] : ':';
        if (c != ':' && c != '+') {
            token = (token << 8) | static_cast<uint32_t>(lower(static_cast<unsigned char>(c)));
            token_length++;
            continue;
        }
        if (token_length == 3) {
            if (token == word('s', 'i', 'p'))
                sip = true;
            else if (token == word('d', '2', 'u'))
                followed |= naptr_d2u;
            else if (token == word('d', '2', 't'))
                followed |= naptr_d2t;
            else if (token == word('e', '2', 'u'))
                followed |= naptr_e2u;
        }
        token = 0;
        token_length = 0;
    }
    return sip ? followed : 0;
}

int followed_naptr_services(const str& services) {
    return followed_naptr_services(services.data(), services.length());
}

bool is_ip_address(const str& text) {
    const str dot(".");
    for (int i = 0; i < 4; i++) {
        const str field = text.get_field(i, dot);
        if (field.is_empty() || field.length() > 3) return false;
        for (int k = 0; k < field.length(); k++)
            if (field[k] < '0' || field[k] > '9') return false;
        if (field.value() > 255) return false;
    }
    return text.get_field(4, dot).is_empty();
}

bool same_host(const str& a, const str& b) {
    if (!is_ip_address(a) || !is_ip_address(b)) return a == b;
    const str dot(".");
    for (int i = 0; i < 4; i++)
        if (a.get_field(i, dot).value() != b.get_field(i, dot).value()) return false;
    return true;
}
