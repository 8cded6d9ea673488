// The program-wide list of trusted certificates, shared by all phones and
// never saved: the web interface adds uploaded PEM certificates, lists them
// and deletes them by id; the TLS client checks a server's certificate chain
// against them. New entries go to the front (newest first).
#ifndef SECURITY_TRUSTED_CERTIFICATES_H
#define SECURITY_TRUSTED_CERTIFICATES_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "security/certificate.h"

using list_certificate = generic_list<certificate>;

extern list_certificate trusted_certificates;

// The first record with that id, or the end position.
list_certificate::iterator find_certificate(unsigned int id);

// Counts the changes of the list: every certificate that the loader adds
// and every one removed by `remove_certificate` moves it on. A check of a
// server's chain keeps the count it was made under (tls_connection), so that
// a connection checked against a list that has changed since is known.
unsigned trusted_list_generation();

// Removes the certificate with that id; false when none has it.
bool remove_certificate(unsigned int id);

// Adds the certificate of every BEGIN/END CERTIFICATE block of a PEM text to
// the front of the list. The scan ends at the first empty line; a block
// without its END line adds nothing; a certificate already listed (the same
// DER bytes) is not added again; one that does not parse is refused with a
// log line. Returns the number of certificates added.
int load_certificates_pem(const str& text);

// The DER certificates of a TLS Certificate message (record header, handshake
// header and the 3-byte list length first, then 3-byte lengths, each
// followed by its certificate), in the order sent. Empty when a length does
// not fit the message.
list_str certificate_list_der(const str& message);

enum class chain_verdict {
    trusted,    // chains to a certificate of the list, every link signed and in date
    refused,    // the list is not empty and the chain does not reach it
    unchecked,  // the list is empty: nothing was verified (and a line says so)
};

// Checks a peer's chain (its own certificate first, then the certificates
// it sent to lead to a trusted one) at the current time. Every certificate
// on the way must parse and lie within its validity; each is signed by the
// next (checked over the whole PKCS #1 block), and the chain ends at a
// listed certificate or one signed by a listed certificate. Certificates
// that the peer sent to lead the way must be marked as certificate
// authorities. Trust never follows from a name alone.
chain_verdict verify_certificate_chain(const list_str& chain);

// True when the certificate names the host (a DNS name, or an IPv4 or IPv6
// address in text form) as RFC 6125 has it: an address matches an iPAddress
// entry of the subject alternative name, a name matches a dNSName entry
// (without regard to case; "*" may stand for the whole leftmost label of a
// name of three labels or more); the common name counts only when the
// certificate has neither kind of entry. An empty host matches nothing.
bool certificate_names_host(const certificate& c, const str& host);

// 1 when the certificate alone is listed or signed by a listed certificate
// (in date), else 0.
int certificate_trusted(const str& der);

#endif
