// SIP URLs and name-addresses (Contact, From, To, Refer-To, Alert-Info) as
// text: taking them apart, escaping and putting them together. Pure functions
// of their arguments; "out" arguments are overwritten.
//
// A URL is scheme ':', user ':' password '@', host ':' port, ';' parameters,
// '?' headers, every part but the host optional. A name-address is an
// optional display name (quoted or plain), the URL in '<' '>', and ';'
// parameters; or a bare URL followed by ';' parameters.
#ifndef SIP_MESSAGE_URL_TEXT_H
#define SIP_MESSAGE_URL_TEXT_H

#include "foundation/str.h"
#include "sip/message/param_text.h"

// Splits a URL. The user output holds the user, and ':' and the password
// when there is one, with %XX escapes resolved. A host, ':' and digits
// without scheme ("pbx:5060") is a host and a port. An IPv6 reference keeps
// its brackets in the host.
void parse_url(const str& text, str& scheme, str& user, str& host, str& port, str& params, str& headers);

// Splits a name-address or bare URL into display name (quotes and escapes
// removed), URL and parameter text. With url_only set a bare URL keeps its
// ';' parts. Returns 1 for a name-address (quoted display name or '<'), 0
// for a bare URL.
int parse_contact(const str& text, str& display, str& url, str& params, int url_only);

// Every '%' followed by two hex digits decoded; other bytes copied.
str url_unescape(const str& text);
// Header n of the header text (the part after '?'), decoded; empty when
// there is none.
str get_url_header(const str& headers, int n);
// Every byte outside the user characters as '%' and two lower-case hex
// digits.
str url_escape(const str& text);
// Every byte outside the header characters as '%' and two upper-case hex
// digits.
str header_escape(const str& text);
// scheme (or "sip") ':' [escaped user '@'] host [':' port] [';' params]
// ['?' headers].
str build_url(const str& scheme, const str& user, const str& host, const str& port, const str& params,
              const str& headers);
// The text in double quotes, with a backslash before the bytes that a
// quoted string cannot hold as they are.
str quote_string(const str& text);
// True when every byte is a letter, a digit, '.' or '-' (also for "").
bool is_host_name(const str& text);

// The value of a parameter of the URL's ';' parameters.
str url_param(const str& url, const str& name);
// Host and port of "host:port"; the port is "5060" when there is none.
void split_host_port(const str& text, str& host, str& port);

// Parts of the URL of a name-address or bare URL.
str contact_user_host(const str& text);  // user '@' host, or the user alone
str contact_user(const str& text);
str contact_host(const str& text);
// A host as a URL writes it, without the brackets of an IPv6 reference: as
// the transport names the source of a message.
str host_without_brackets(const str& host);
str contact_display(const str& text);
int contact_port(const str& text);  // 5060 when the URL has none
// The host (the user part when the host is empty) and the port text.
void contact_host_port(const str& text, str& host, str& port);

// True when the URLs are equal, or equal apart from one port being absent
// and the other 5060.
bool same_url_ignoring_port(const str& a, const str& b);
// A dialled text made a URL: with an empty default host, the text itself
// when it has a host that is not a number; otherwise a text without user
// part becomes the user at the default host ("host" or "host:port").
str complete_url(const str& text, const str& default_host);

#endif
