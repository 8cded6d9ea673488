#ifndef SIP_AGENT_REGISTRATION_H
#define SIP_AGENT_REGISTRATION_H

#include <cstdint>

#include "foundation/clock.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/message/sip_address.h"

// The identity settings of a line as one registration used them; a change
// of any of them (the outbound proxy its REGISTER went through included)
// makes the line register anew.
struct identity_values {
    str realname, user_name, user_host, user_q, user_pass, user_hash, user_outbound;
    bool operator==(const identity_values& o) const {
        return realname == o.realname && user_name == o.user_name && user_host == o.user_host && user_q == o.user_q &&
               user_pass == o.user_pass && user_hash == o.user_hash && user_outbound == o.user_outbound;
    }
};

// Where a line's REGISTER goes: its registrar (user_host) and outbound
// proxy (user_outbound) settings.
struct registrar_settings {
    str registrar, outbound;
    bool operator==(const registrar_settings& o) const { return registrar == o.registrar && outbound == o.outbound; }
};

// What a registrar's 2xx to the line's last REGISTER vouches for: the host
// the 2xx came from (as the transport saw it), the registration it granted,
// the settings that REGISTER was sent with, and until when (in seconds of
// the clock) it was granted: the 2xx's arrival and the expiry it granted.
// The time the registrar asks the phone to show the line registered
// (display-expires) is no part of it.
struct registrar_grant {
    str host;
    str call_id;
    registrar_settings sent_with;
    int64_t until = 0;
};

// One of the seven identities (lines) of the SIP user agent: the state of
// its registration at its registrar (sip/agent/registration.cpp) and the
// Call-IDs by which the intake recognises the answers to the line's
// REGISTER and PUBLISH requests. The timers live and die with the record.
class registration {
public:
    str line_id;  // 8 random characters, made at the first registration
    int registered = 0;
    str register_call_id;
    int presence = 1;
    str presence_call_id;  // presence PUBLISH
    int presence_cseq = 0;
    str number_guessing_call_id;
    str proxy_config_call_id;
    str gruu;  // the registrar's GRUU for this line, when offered
    int register_cseq = 0;
    // The identity settings the line was last registered with; and those of
    // the binding being removed after a change, whose unregistration (and
    // its challenge) must name the old identity, not the new one.
    identity_values registered_with;
    identity_values unregistering;
    // The Contacts the line's last binding REGISTER carried (its removal
    // names them); and the Call-ID of a removal of those same Contacts
    // under the line's old registrar host, whose 2xx is followed by a
    // REGISTER anew.
    list_sip_address bound_contacts;
    str removal_call_id;
    // The answer to the line's last REGISTER was a failure (a time-out, a
    // refusal, a 2xx granting no time); its next grant takes the line's
    // subscriptions up again.
    int failed = 0;
    int expiry = 0;               // seconds granted by the last 2xx, bounded
    int last_granted_expiry = 0;  // 0 until the first 2xx
    timeout reregister_timer;
    // A REGISTER asked for (not by the line's retry) while the line's last
    // one was still open: armed until that one ends, and run at its final
    // answer.
    timeout waiting_register;
    timeout expiry_timer;
    // The REGISTER drawn by the close of the connection that carries the
    // line's binding (sip::registration_connection_closed): armed until it
    // goes, or until another REGISTER of the line takes its place; and the
    // earliest time (ms of the clock) at which such a close may draw the
    // next one, 0 before the first.
    timeout closed_register;
    int64_t closed_register_after_ms = 0;
    str last_failure_reason;
    str registrar_text;
    timeout nat_refresh_timer;
    str refresh_target;  // host ":" port of the last 2xx asking for keep-alives
    // The registrar settings the last REGISTER was sent with, and the grant
    // of the last 2xx to it (emptied by a refusal of it).
    registrar_settings sent_with;
    registrar_grant grant;
    // The address the last REGISTER of the registration of that Call-ID
    // was sent to: the line's outbound proxy or registrar as route
    // resolution found it.
    str register_destination;
    str destination_call_id;
    int refresh_interval = 0;

    // Whether the registration stands under the line's settings as they are
    // now (`now`): granted by the 2xx to a REGISTER of this Call-ID sent
    // with these settings, for a time that has not run out. A refusal of
    // the last REGISTER empties the grant, a removal or a changed identity
    // gives the line a new Call-ID, and a changed registrar or outbound
    // proxy differs from what the REGISTER was sent with, so it ends with
    // any of them without being cleared. What the screen shows (the
    // registered flag, which a short display time clears) does not count.
    bool stands(const registrar_settings& now) const {
        return !grant.call_id.is_empty() && grant.call_id == register_call_id && grant.sent_with == now &&
               clock_now().seconds < grant.until;
    }
    // Whether `source` is the host whose 2xx granted this registration while
    // it stands: requests from there (reboot, check-sync, click to dial) are
    // taken as the registrar's.
    bool granted_by(const str& source, const registrar_settings& now) const {
        return stands(now) && !source.is_empty() && grant.host == source;
    }
    // Whether `host` is where this registration's REGISTER was last sent,
    // with the settings as they are now, while the registration stands.
    bool sent_to(const str& host, const registrar_settings& now) const {
        return stands(now) && !host.is_empty() && register_destination == host &&
               destination_call_id == register_call_id && sent_with == now;
    }
};

#endif
