// The settings requests of one phone (SETTINGS STORE, DEL and RESET) that
// wait for the daemon's answer. Each request is filed under its CSeq with
// what it changed, and leaves when its answer comes, when it has waited
// max_wait_ms (a daemon that never answers), or when the bound on waiting
// requests pushes it out, oldest first, each time with a log line. An answer
// is matched by its CSeq alone; one that matches no waiting request (another
// writer's request, one given up, a forgery) is left alone. Nothing here
// waits: the phone goes on while answers are outstanding.
#ifndef APP_SETTINGS_ANSWERS_H
#define APP_SETTINGS_ANSWERS_H

#include <cstdint>
#include <deque>

#include "foundation/str.h"

class log_throttle;

enum class settings_request_kind { store, remove, reset };

// Who made a change: the user on the phone's keys, the web interface, or
// anything else (provisioning files, the SIP agent, the phone itself).
enum class settings_writer { other, keys, web };

struct settings_request {
    int cseq = 0;
    settings_request_kind kind = settings_request_kind::store;
    str name;    // the setting; empty for a reset
    str value;   // the value sent
    str former;  // the value the daemon is known to keep in its place
    settings_writer writer = settings_writer::other;
    // A request that puts back a refused change: its own refusal is only
    // logged.
    bool restoring = false;
    int64_t sent_ms = 0;
};

struct settings_answer {
    bool matched = false;  // the answer belongs to a waiting request
    settings_request request;
    int status = 0;        // the answer's status code
    // A later request for the same setting waits too: it, not this answer,
    // decides what the phone holds (it has taken over `former`).
    bool superseded = false;
    // A refused change made on the keys that goes on acting until a restart.
    bool kept_acting = false;

    // Anything but a 2xx is a change the daemon did not keep.
    bool refused() const { return matched && (status < 200 || status > 299); }
    // A change the daemon kept that acts only from its next start (202).
    bool at_next_start() const { return matched && status == 202; }
};

// What a refusal status means, for the user: "value too long" for 413,
// "settings memory full" for 507, "flash not written" for 503, "value not
// storable" for 400, else "refused".
const char* settings_refusal_reason(int status);

class settings_answers {
public:
    // Waiting requests at most, and the bytes of their values together.
    static constexpr int max_pending = 1024;
    static constexpr int64_t max_bytes = 2 * 1024 * 1024;
    // How long an answer is awaited.
    static constexpr int max_wait_ms = 10000;

    // Files a request sent at `now_ms`; first gives up the requests that
    // waited too long, then, beyond the bounds, the oldest.
    void file(const settings_request& request, int64_t now_ms);
    // The waiting request that an answer (its CSeq and status line) belongs
    // to, taken out of the table. A refused store hands its `former` on to
    // a later request for the same setting, when one waits.
    settings_answer take(const str& cseq_text, const str& status_line, int64_t now_ms);
    // Gives up the requests that have waited max_wait_ms or longer.
    void expire(int64_t now_ms);

    // The requests with a CSeq from first to last that still wait.
    int waiting_between(int first, int last) const;
    // The last request still waiting that changes what the daemon keeps of
    // the setting (a store or removal of it, or a reset); null when none
    // waits. Valid until the table changes.
    const settings_request* last_waiting_for(const str& name) const;
    int waiting() const { return static_cast<int>(pending.size()); }
    // The requests filed since the start, whatever became of them: the
    // difference of two readings counts the requests sent in between, those
    // given up among them.
    int64_t filed_count() const { return filed; }

private:
    // The oldest request leaves, with a log line through the throttle.
    void give_up(log_throttle& throttle, const char* why);

    std::deque<settings_request> pending;  // in the order sent
    int64_t bytes = 0;
    int64_t filed = 0;
};

#endif
