// The certificate and RSA key of a phone's HTTPS server (the identity its
// server-role TLS connections present), read from PEM text.
//
// At its first start (the setting `webserver_cert` empty) each phone makes
// its own 1024-bit key and self-signed certificate and keeps them, as PEM
// text, in `webserver_cert`; the built-in pair is only the fallback when
// making one fails. A PEM text that lacks the certificate or the key block
// loads the built-in pair; one whose key does not match its certificate, or
// whose key is shorter than 1024 bits, is refused and the pair held so far
// stays.
#ifndef WEB_WEB_CERTIFICATE_H
#define WEB_WEB_CERTIFICATE_H

#include "foundation/str.h"
#include "security/tls_connection.h"

// The built-in pair: a PEM certificate block, then a PEM RSA private key
// block.
extern const char* const default_certificate_pem;

// Takes the PEM text apart and imports the first certificate block and the
// private-key block ("RSA PRIVATE KEY", or an RSA key in a "PRIVATE KEY"
// block). True when the text's own pair was taken; false when the built-in
// pair was loaded instead (a block missing) or the pair was refused.
bool web_load_certificate(tls_identity& identity, const str& pem);

// A new key of `bits` bits and its self-signed certificate as PEM text (the
// certificate block, then the key block); empty when a step fails.
str web_make_certificate_pem(int bits, const str& common_name);

// The start of a web server: loads `webserver_cert` when it holds a value;
// otherwise makes the phone's own pair, loads it and returns its PEM text,
// which the caller stores in `webserver_cert` (empty when nothing is to be
// stored: a value was there, or making a pair failed and the built-in pair
// was loaded).
str web_certificate_start(tls_identity& identity, const str& setting_value);

#endif
