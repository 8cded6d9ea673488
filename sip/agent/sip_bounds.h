// The bounds of what peers can make the user agent keep: received and
// pending packets, calls and their forks, the incoming calls waiting for an
// answer and the records of those that ended.
#ifndef SIP_AGENT_SIP_BOUNDS_H
#define SIP_AGENT_SIP_BOUNDS_H

#include <cstddef>
#include <cstdint>

// Bounds of the lists that grow with what peers send. What tells a received
// request's transaction is kept with the phone's answer for 64 x T1 to catch
// repetitions; 4096 of them hold a flood of 128 requests a second for that
// time in about 6 MB (an INVITE of 600 bytes with its answer in about
// 1.45 kB). Each list has a byte budget beside its count (store_budget): a
// host whose every request is as large as a datagram allows (64 KiB, its
// Call-ID, tags and branch echoed in the answer) would make 4096 records
// hold some 500 MB. The budgets, 512 bytes a received record and 1.5 KiB a
// pending one on average, leave messages of usual sizes bounded by the
// count (a mark of some 300 bytes, an answer of 1 kB) and hold the largest
// to 2 MiB of marks and 6 MiB of answers. What a record is charged is its
// texts and a fixed part for the record (received_bytes in
// sip_transactions.cpp, pending_bytes in pending_records.cpp). When
// either bound is reached a stranger's record
// gives way first, the oldest: the phone's own records (its requests, the
// answers to them, the records of the calls the user placed or answered; a
// ringing call is any stranger's to make, so it shields nothing) go only
// when they fill the list themselves, and never for a stranger's record.
// The receive benchmark raises them to measure lookups among more stored
// packets.
inline int max_received_packets = 4096;
inline int max_pending_packets = 4096;
inline size_t max_received_bytes = 2 * 1024 * 1024;
inline size_t max_pending_bytes = 6 * 1024 * 1024;
// The strangers' records a full list looks at, oldest first, for one that
// has since become a record of a call the user took (it joins the calls'
// records) before the oldest of them gives way whatever its call: a full
// list costs a bounded walk per message, and no number of own records hides
// a stranger's, which are kept in an order of their own.
constexpr int max_records_passed_over = 64;
// Pending packets one Call-ID may hold: a dialog's requests and answers of
// the last minute. A call with a DTMF INFO every 300 ms holds 200; past the
// bound the oldest of the Call-ID's lowest owner gives way (record_owner):
// the other party of a user's call, who drives the answers filed as the
// call's, cannot push out the user's own requests in it (the INVITE a
// CANCEL needs, the BYE). A record never makes one of a higher owner go:
// when only those are left, it is kept past the bound, and the next one
// that asks pushes it out first.
constexpr int max_pending_per_call = 256;
constexpr int max_connections = 64;
// Dialogs that the answers to one INVITE the phone sent may make (forks, one
// per To tag): a forking proxy gives a few. They count against
// max_connections too. Past the bound a provisional answer with a new To
// tag starts no dialog and draws nothing; a 2xx is acknowledged and its
// dialog ended with BYE at once, and none of it is kept. The first 2xx,
// which answers the call and ends its early dialogs, is always taken.
constexpr int max_forked_dialogs = 8;
// Challenges one request and the requests resent for it may answer in all:
// a proxy and a registrar (or two proxies in a chain) each ask once, and a
// nonce gone stale costs one more. A server that asks anew each time (a new
// realm, a stale nonce again and again) ends the request as a refusal once
// these are spent, instead of drawing a resend per challenge.
constexpr int max_challenge_answers = 4;
// The largest message a datagram carries: the payload of an IPv4 packet of
// 65,535 bytes past its IP and UDP headers. The daemon's socket refuses a
// larger one, which then never leaves.
constexpr int max_datagram_bytes = 65507;
// The largest message one stream record (TCP or TLS) takes or queues.
constexpr int max_stream_message_bytes = 65536;
// Incoming calls not yet answered nor refused that one source address may
// hold at a time; past it an INVITE is answered 486 at once. The addresses
// of the configured registrars and outbound proxies, through which every
// caller comes, are held to max_connections only.
constexpr int max_waiting_calls_per_source = 4;
// What the large INVITEs (past ordinary_invite_bytes) of incoming calls not
// yet answered nor refused hold together at most (the call's fields are
// pieces of its INVITE); past it a large INVITE from a host that is no
// configured server is answered 486 at once, as past the bound per source:
// no ringing call gives way. The bound is what 64 INVITEs of 32 KiB hold,
// so that it binds only on INVITEs larger than that (the largest
// datagrams, and TCP). An INVITE of ordinary size is never refused by it: a few hosts that
// fill it with large INVITEs refuse only other large ones.
constexpr size_t max_waiting_call_bytes = 2 * 1024 * 1024;
// An INVITE up to this size is of ordinary size: it counts against the
// bound of calls alone, never against max_waiting_call_bytes, so that large
// INVITEs that fill the bytes (33 of 64 KiB) still leave the places the count
// allows to ordinary callers. What ordinary INVITEs hold beside the byte
// bound is at most max_connections of them, 1 MiB.
constexpr size_t ordinary_invite_bytes = 16 * 1024;
// Incoming calls that ended, whose INVITE's repetitions start no new call
// for 64 x T1 after the end: each record is of fixed size (the hash of the
// INVITE's transaction and its end), so a peer with long Call-IDs cannot
// make them large. Calls end faster than they ring (a caller may cancel at
// once), so the records are a few times the calls the phone keeps; a
// record that gives way lets a repetition of its INVITE be taken as a new
// call. One source host holds at most a share of them: past it, its own
// oldest gives way. Past the bound (which hosts at their share fill), the
// oldest record of the host that holds the most gives way: hosts that end
// calls as fast as they can push out their own records, never those of a
// caller that holds fewer. A configured registrar or outbound proxy, whose
// address every real call comes from, is held to neither: its records give
// way only to its own newer ones (or another configured server's).
constexpr int max_ended_invites = 4 * max_connections;
constexpr int max_ended_invites_per_source = 4 * max_waiting_calls_per_source;

// What is kept of an incoming call that ended (max_ended_invites): the key
// of its INVITE's transaction (transaction_mark::key, which covers the
// Call-ID, the From tag, the CSeq, the top branch and the source host) and
// when the record ends, on the clock of clock_now in ms.
struct ended_invite {
    size_t key = 0;
    size_t source = 0;  // text_hash of the host the INVITE came from
    bool from_server = false;  // that host is a configured registrar or outbound proxy
    int64_t expires_ms = 0;
};

#endif
