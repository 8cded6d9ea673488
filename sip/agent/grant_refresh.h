// When the phone refreshes what a server granted it for a time: a line's
// registration (sip/agent/registration.cpp) or one of its own
// subscriptions (sip/calls/subscriptions.cpp). Each owner has its own rule
// for a grant (half of it, most of it); this is the bound they share, so
// that a server granting a second or none cannot draw a refresh storm: a
// grant shorter than min_refresh_seconds is refreshed min_refresh_seconds
// after its 2xx, and lapses before that refresh.
#ifndef SIP_AGENT_GRANT_REFRESH_H
#define SIP_AGENT_GRANT_REFRESH_H

constexpr int min_refresh_seconds = 15;

// Milliseconds after its 2xx at which a grant of `granted` seconds is
// refreshed, given `refresh_ms`, the owner's time for such a grant.
inline int grant_refresh_ms(int granted, int refresh_ms) {
    return granted < min_refresh_seconds ? min_refresh_seconds * 1000 : refresh_ms;
}

#endif
