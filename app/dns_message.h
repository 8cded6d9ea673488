// DNS messages as the phone's resolver writes and reads them (RFC 1035; SRV
// records as in RFC 2782, NAPTR records as in RFC 3403). The resolver sends
// one kind of query: one question, recursion desired, no EDNS. Replies are
// read completely or not at all: a reply that runs past its end, whose
// compression pointers do not lead strictly backwards, or whose names are
// longer than 255 bytes is unreadable, and nothing of it is used.
#ifndef APP_DNS_MESSAGE_H
#define APP_DNS_MESSAGE_H

#include "foundation/list.h"
#include "foundation/str.h"

// One record of a reply, in the resolver's record types: an address, a
// canonical name, or one line of an SRV or NAPTR set.
struct dns_reply_record {
    str name;
    int type = 0;
    int ttl = 0;
    str value;
    // An SRV or NAPTR record while the reply is read: where its data starts
    // and ends in the message. Its line is written only when its set keeps it.
    int data = 0;
    int data_end = 0;
};
using list_dns_reply_record = generic_list<dns_reply_record>;

struct dns_reply {
    int id = 0;
    // False when the reply could not be read; `problem` says why.
    bool readable = false;
    str problem;
    // A standard-query response (QR 1, OPCODE 0) with RCODE 0.
    bool success = false;
    int rcode = 0;
    int question_count = 0;
    // The name, QTYPE and QCLASS of the last question.
    str question_name;
    int question_type = 0;
    int question_class = 0;
    // Some answer record, taken or not, is owned by the question name.
    bool owner_matched = false;
    // The question's alias chain in the answer turns back on itself (a name
    // aliased to itself or to an earlier name of the chain) or is longer
    // than is followed: it leads to no address, and nothing of it is kept.
    bool chain_unended = false;
    // The A records of class IN that answer the question, in the order of
    // the answer, all under the question name: those it owns, and those of
    // the names its CNAME records in the answer lead to (for no longer than
    // the chain's TTL). Records of other owners say nothing about the
    // question and are left out, and the chain's own names get nothing: a
    // reply must not plant addresses for names it was not asked about. A
    // chain that ends without a record leaves one CNAME record instead,
    // from the question name to the chain's end.
    list_dns_reply_record records;
    // Records of the answer left out for their owner.
    int records_left_out = 0;
    // The SRV and NAPTR records of the question name and its chain as one
    // text each, one line per record in the order of the answer, with the
    // TTL of the set: the smallest of its records', 0 included (the set
    // answers the waiting requests and is not kept). Of more records than
    // dns_resolver::max_answer_records a set takes the best record of each
    // SRV priority (NAPTR order) present, the lowest first, then the others
    // a caller tries first (the heaviest by set_record_weight; the earlier
    // in the answer), NAPTR records of services the route does not follow
    // (followed_naptr_services) last of all; when a name holds NAPTR
    // records of a host's route (SIP+D2U, SIP+D2T) and of an ENUM domain
    // (E2U+sip), each kind keeps half the set at least.
    // Records that write the same line as one before them are left out.
    str srv_text;
    int srv_ttl = 0;
    str naptr_text;
    int naptr_ttl = 0;
    // The aliases of the answer between the question name and the names its
    // records belong to (0 when the question name owns them). The resolver
    // counts them with the aliases it followed to ask the question, against
    // one bound for the whole chain.
    int chain_hops = 0;
};

// Largest reply read: a UDP datagram holds no more.
constexpr int dns_max_reply = 65535;
// Jumps through compression pointers allowed in one name.
constexpr int dns_max_jumps = 128;
// Longest name on the wire, length bytes and the final zero included.
constexpr int dns_max_name = 255;

// Reads the header, the questions and, for a successful response, the
// answer records. Records with names that are not valid names are left out
// with a log line, and so are records owned by names outside the question
// (see `records`); the authority and additional sections are not read.
dns_reply read_dns_reply(const str& packet);

// What route resolution follows of a NAPTR record, by its services word
// (tokens split at runs of ':' and '+', letter case aside), as bits: SIP
// over UDP or TCP for a host's records ("SIP+D2U", "SIP+D2T"), a SIP URI for
// an ENUM domain's ("E2U+sip"). 0 for every other record ("SIP+D2W",
// "SIP+D2S", "SIPS+D2T", "E2U+web:http"): the route passes over it, and a
// set of many records gives it up first.
constexpr int naptr_d2u = 1;
constexpr int naptr_d2t = 2;
constexpr int naptr_e2u = 4;
int followed_naptr_services(const char* services, int length);
int followed_naptr_services(const str& services);

// The weight of a record of an SRV or NAPTR set among the records of its
// priority (NAPTR order), from its second word: the SRV weight, and the
// NAPTR preference read the same way. The higher, the likelier a caller
// tries it first (RFC 2782's draw). Route resolution draws by it and a set
// of many records keeps the heaviest, so the record the route most likely
// tries first is the last one a set gives up.
inline unsigned set_record_weight(unsigned second_word) { return second_word & 0xFFFF; }

// True for a dotted-quad IPv4 address: a host that needs no lookup.
bool is_ip_address(const str& text);
// True when both texts are dotted quads of the same address ("10.0.0.1"
// and "10.0.0.01" are), or, when either is not one, the same text.
bool same_host(const str& a, const str& b);

#endif
