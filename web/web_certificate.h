// The certificate and RSA key of a phone's HTTPS server (the identity its
// server-role TLS connections present), read from PEM text.
//
// At its first start (the setting `webserver_cert` empty) each phone makes
// its own 1024-bit key and self-signed certificate and keeps them, as PEM
// text, in `webserver_cert`. There is no built-in pair: a key that ships
// with every phone is known to everyone. A stored text that does not load
// (a block missing, a key that does not match its certificate or is shorter
// than 1024 bits) is logged and replaced by a new pair of the phone's own,
// as at the first start. A phone that cannot make a key serves no HTTPS.
#ifndef WEB_WEB_CERTIFICATE_H
#define WEB_WEB_CERTIFICATE_H

#include "foundation/str.h"
#include "security/tls_connection.h"

// Takes the PEM text apart and imports the first certificate block and the
// private-key block ("RSA PRIVATE KEY", or an RSA key in a "PRIVATE KEY"
// block). True when the text's pair was taken; false, with a log line and
// the identity unchanged, when a block is missing or the pair is refused.
bool web_load_certificate(tls_identity& identity, const str& pem);

// True when the PEM text holds a pair that `web_load_certificate` takes:
// the check of every path that stores `webserver_cert`.
bool web_certificate_acceptable(const str& pem);

// A new key of `bits` bits and its self-signed certificate as PEM text (the
// certificate block, then the key block); empty when a step fails.
str web_make_certificate_pem(int bits, const str& common_name);

// The start of a web server: loads `webserver_cert` when it holds a pair
// that loads; otherwise makes the phone's own pair, loads it and returns
// its PEM text, which the caller stores in `webserver_cert`. Empty when
// nothing is to be stored: the stored pair loaded, or making a pair failed
// (logged; the identity stays empty and HTTPS is refused).
str web_certificate_start(tls_identity& identity, const str& setting_value);

#endif
