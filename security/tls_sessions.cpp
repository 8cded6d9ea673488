#include "security/tls_sessions.h"

list_tls_session tls_sessions;

namespace {

unsigned int session_counter = 0;

// The expiry timer of the session `id` (carried in the second argument).
void session_expired(void*, void* id) {
    const unsigned int wanted = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(id));
    for (auto it = tls_sessions.begin(); it != tls_sessions.end(); ++it) {
        if (it->id == wanted) {
            tls_sessions.erase(it);
            return;
        }
    }
}

}  // namespace

void tls_cache_session(const str& session_id, const str& master_secret, int suite, const str& certificate) {
    if (session_id.is_empty() || master_secret.is_empty()) return;
    while (tls_sessions.size() >= tls_session_limit) tls_sessions.pop_front();
    tls_session record;
    record.id = ++session_counter;
    record.session_id = session_id;
    record.master_secret = master_secret;
    record.suite = suite;
    record.certificate = certificate;
    tls_session& entered = *tls_sessions.push_back(record);
    // The cache is the program's, not a phone's: its timers belong to no
    // phone, so that they outlive the phone whose connection made them.
    const list_phonep::iterator phone = current_phone;
    current_phone = list_phonep::iterator();
    entered.expiry.callback(tls_session_lifetime_ms, &session_expired, nullptr,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(entered.id)));
    current_phone = phone;
}

const tls_session* tls_find_session(const str& session_id, const str& certificate) {
    if (session_id.is_empty()) return nullptr;
    for (const tls_session& s : tls_sessions)
        if (s.session_id.compare_sensitiv(session_id) && s.certificate.compare_sensitiv(certificate)) return &s;
    return nullptr;
}

void tls_clear_sessions() { tls_sessions.clear(); }
