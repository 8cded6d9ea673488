// NAPTR records found for a route candidate: for a URL, the records of its
// host with the services SIP+D2U and SIP+D2T become SRV, address or URL
// candidates; for an ENUM domain, a record with the service E2U and the
// flag "u" or "p" yields a SIP URI to which the message is redirected by a
// local "302 ENUM Redirection" answer. Which records these are is
// followed_naptr_services, the check by which a DNS set of many records
// keeps them before all others.
#ifndef SIP_TRANSPORT_NAPTR_H
#define SIP_TRANSPORT_NAPTR_H

#include "app/dns_message.h"
#include "foundation/str.h"
#include "sip/agent/sip.h"
#include "sip/message/sip_uri.h"

void parse_naptr_flags(const str& flags, bool& s, bool& a, bool& u, bool& p);

// The URL step: removes the "url" candidate at the head of the record's list
// and puts the candidates of the first record that yields any in front.
void naptr_url_step(pending_packet& record, const str& printed_uri, bool sips, const str& answer);

// The ENUM step, after the "enum" candidate was removed: true when the
// message was redirected locally (its routing ends there).
bool naptr_enum_step(sip& agent, pending_packet& record, sip_uri& domain, const str& answer);

#endif
