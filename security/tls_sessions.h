// The program-wide cache of TLS sessions through which a server resumes
// them, shared by all phones. A session enters only after both Finished
// messages of its full handshake were verified; the cache holds at most 256
// (the oldest leaves first) and each session leaves 60 s after it entered,
// resumed or not. A session resumes only for the server certificate it was
// made with.
#ifndef SECURITY_TLS_SESSIONS_H
#define SECURITY_TLS_SESSIONS_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

struct tls_session {
    unsigned int id = 0;  // from a program-wide counter; names the record for its expiry timer
    str session_id;       // 32 bytes
    str master_secret;    // 48 bytes
    int suite = 0;
    str certificate;      // the server certificate (DER) the session was made with
    timeout expiry;
};

using list_tls_session = generic_list<tls_session>;

extern list_tls_session tls_sessions;

const int tls_session_limit = 256;
const int tls_session_lifetime_ms = 60000;

// Enters a session (its id and expiry timer are set here).
void tls_cache_session(const str& session_id, const str& master_secret, int suite, const str& certificate);

// The cached session with exactly that session id (byte comparison) made
// with exactly that certificate; null when there is none.
const tls_session* tls_find_session(const str& session_id, const str& certificate);

// Empties the cache.
void tls_clear_sessions();

#endif
