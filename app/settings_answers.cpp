// The table of settings requests that wait for the daemon's answer: filing,
// matching an answer by CSeq, the hand-over of a refused change's former
// value, and the bounds on waiting.
#include "app/settings_answers.h"

#include "foundation/log_throttle.h"

namespace {

const char* kind_word(settings_request_kind kind) {
    switch (kind) {
        case settings_request_kind::store: return "SETTINGS STORE";
        case settings_request_kind::remove: return "SETTINGS DEL";
        case settings_request_kind::reset: return "SETTINGS RESET";
    }
    return "SETTINGS";
}

int64_t bytes_of(const settings_request& r) { return r.name.length() + r.value.length() + r.former.length(); }

// A CSeq as the phone writes it: decimal digits that fit an int.
int cseq_number(const str& text) {
    if (text.is_empty() || !text.is_number() || text.value_overflows()) return 0;
    return text.value();
}

}  // namespace

const char* settings_refusal_reason(int status) {
    switch (status) {
        case 413: return "value too long";
        case 507: return "settings memory full";
        case 503: return "flash not written";
        case 400: return "value not storable";
        default: return "refused";
    }
}

void settings_answers::give_up(log_throttle& throttle, const char* why) {
    const settings_request& r = pending.front();
    throttle.write(2, "settings: %s %s (CSeq %d) %s; the change may be gone after a restart\n", kind_word(r.kind),
                   str(r.name).c_str(), r.cseq, why);
    bytes -= bytes_of(r);
    pending.pop_front();
}

void settings_answers::expire(int64_t now_ms) {
    static log_throttle unanswered;
    while (!pending.empty() && now_ms - pending.front().sent_ms >= max_wait_ms)
        give_up(unanswered, "had no answer from the daemon in time");
}

void settings_answers::file(const settings_request& request, int64_t now_ms) {
    expire(now_ms);
    filed++;
    pending.push_back(request);
    pending.back().sent_ms = now_ms;
    bytes += bytes_of(request);
    static log_throttle pushed_out;
    while (static_cast<int>(pending.size()) > max_pending || (bytes > max_bytes && pending.size() > 1))
        give_up(pushed_out, "is no longer awaited: too many changes wait for their answers");
}

settings_answer settings_answers::take(const str& cseq_text, const str& status_line, int64_t now_ms) {
    expire(now_ms);
    settings_answer answer;
    const int cseq = cseq_number(cseq_text);
    // Where the request stood: the requests after it were sent later.
    size_t at = 0;
    while (cseq > 0 && at < pending.size() && pending[at].cseq != cseq) at++;
    if (cseq <= 0 || at == pending.size()) return answer;
    answer.matched = true;
    answer.request = pending[at];
    bytes -= bytes_of(pending[at]);
    pending.erase(pending.begin() + static_cast<long>(at));
    const str code = status_line.get_field(1, ' ');
    answer.status = code.is_number() && !code.value_overflows() ? code.value() : 0;
    if (!answer.refused() || answer.request.kind != settings_request_kind::store) return answer;
    // The daemon keeps what it kept before the refused change: that is
    // what a later change of the same setting replaces.
    for (size_t i = at; i < pending.size(); i++) {
        settings_request& later = pending[i];
        if (later.kind != settings_request_kind::store || !(later.name == answer.request.name)) continue;
        bytes += answer.request.former.length() - later.former.length();
        later.former = answer.request.former;
        answer.superseded = true;
        break;
    }
    return answer;
}

int settings_answers::waiting_between(int first, int last) const {
    int n = 0;
    for (const settings_request& r : pending)
        if (r.cseq >= first && r.cseq <= last) n++;
    return n;
}

const settings_request* settings_answers::last_waiting_for(const str& name) const {
    for (auto r = pending.rbegin(); r != pending.rend(); ++r)
        if (r->kind == settings_request_kind::reset || r->name.compare_sensitiv(name)) return &*r;
    return nullptr;
}
