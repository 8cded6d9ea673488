// Functions on messages and calls that the files of the user agent share:
// where a request comes from, the headers a URI may carry into a call, the
// dialog state a message moves, and the tags, Call-IDs and capability
// headers of the messages the phone makes.
#ifndef SIP_AGENT_MESSAGE_HELPERS_H
#define SIP_AGENT_MESSAGE_HELPERS_H

#include <cstdint>

#include "foundation/str.h"
#include "sip/calls/sip_connection.h"
#include "sip/message/sip_packet.h"

class sip;

// The header lines ("name: value" CR LF) of a URI's "?" part (a 3xx Contact,
// a Refer-To) that may go into the next INVITE: only those that describe the
// call (Subject, Priority, Replaces and informational ones), none holding a
// line break; the others are dropped with a log line.
str forwardable_header_lines(const str& uri_headers);
// True when the URI names a host (a name or an address) a call can go to.
bool callable_uri(const str& uri);
// Whether a received request comes from the caller of the INVITE the phone
// received in that call: from the host that INVITE came from (as the
// transport saw both), with the INVITE's From tag (the call's remote tag).
// A call the phone placed received no INVITE (unless a re-INVITE of its
// peer), so no request comes from its caller.
bool from_invites_caller(const sip_connection& call, const sip_packet& request);
// Whether a received CANCEL names the INVITE the phone received in that
// call: it comes from that INVITE's caller, with no To tag or the phone's
// own, the INVITE's CSeq number and, when both carry a branch of the RFC
// 3261 form, the INVITE's top Via branch.
bool cancels_received_invite(const sip_connection& call, const sip_packet& cancel);
// Moves the call's dialog state for an INVITE-transaction message or a BYE
// request, received or being sent.
void update_dialog_state(sip& agent, sip_connection& call, const sip_packet& message);
// The status line "SIP/2.0", the status and the reason phrase when there is
// one: how the owner hears of an answer (STATE).
str status_line(int status, const str& reason);
// The name of a dialog state in dialog-info documents ("trying" ...
// "terminated"; any other value is "terminated").
str dialog_state_name(int state);
// True when one of the values (Supported or Require items) names the option
// tag before its first ';'.
bool has_option_tag(const list_str& values, const str& tag);
// 10 random characters for a From or To tag; empty should the kernel refuse.
str make_tag();
// Gives an address without tag a new one (make_tag) and rebuilds its text.
void ensure_tag(sip_address& address);
// A new Call-ID: time id "-" 12 random characters "@" the phone's address
// with '-' for '.'; empty without an address or random bytes.
str make_call_id(const sip& agent);
// The value of User-Agent (and Server) headers.
str user_agent_string();
// The fixed capability headers of every message of the stack.
extern const char* const allow_value;
extern const char* const allow_events_value;

// Timer and resolver callbacks carry ids as pointer-sized integers.
inline void* id_pointer(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
inline int pointer_id(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

#endif
