// The page of a form that changed settings says what became of them: it is
// held until the daemon has answered the requests the form's actions sent
// (a few milliseconds as a rule, settings_wait_ms at most), and then names
// the changes the daemon did not keep, or says that all were saved, and
// names those the daemon kept that act only from its next start. The
// phone's loop never waits: only that connection does.
#include <initializer_list>
#include <vector>

#include "app/phone.h"
#include "app/settings_answers.h"
#include "web/webserver.h"

namespace {

// What a form's changes came to, in the page's words.
str form_result(const held_form& form, int64_t unanswered) {
    str text;
    if (form.refused_count > 0) {
        text += "Not saved: ";
        text += form.refused;
        if (form.refused_count > webserver::refusals_named)
            text += str(" and ") + str(form.refused_count - webserver::refusals_named, 0) + str(" more");
        text += '.';
        if (form.refused_count > (form.reset_refused ? 1 : 0)) text += " The phone keeps the former values.";
        if (form.reset_refused) text += " The former settings may come back after a restart.";
    }
    if (unanswered > 0) {
        if (!text.is_empty()) text += ' ';
        text += str("No answer from the settings memory for ") + str(static_cast<int>(unanswered), 0) +
                str(unanswered == 1 ? " change: it may" : " changes: they may") + str(" be gone after a restart.");
    }
    if (form.at_next_start.is_empty()) return text.is_empty() ? str("Settings saved.") : text;
    if (text.is_empty()) text = "Settings saved.";
    return text + str(" Takes effect at the next start: ") + form.at_next_start + str(".");
}

// How a refused change is named on the page.
str refusal_text(const settings_answer& answer) {
    const str what = answer.request.kind == settings_request_kind::reset ? str("the reset") : answer.request.name;
    return what + str(" (") + str(settings_refusal_reason(answer.status)) + str(")");
}

}  // namespace

void webserver::serve_after_settings(list_http_connection::iterator connection, const str& page, int first_cseq,
                                     int64_t filed_before) {
    phone* p = current_phone_or_null();
    const int last_cseq = p ? p->cseq - 1 : 0;
    const int64_t sent = p ? p->settings.requests_filed() - filed_before : 0;
    if (!p || last_cseq < first_cseq || sent <= 0) {
        serve_file(connection, page, false);
        return;
    }
    held_form& form = connection->held;
    form = held_form();
    form.page = page;
    form.first_cseq = first_cseq;
    form.last_cseq = last_cseq;
    form.sent = sent;
    // Requests given up while the actions still ran wait no more.
    if (p->settings.answers_waiting(first_cseq, last_cseq) == 0) {
        release_form(connection);
        return;
    }
    form.timer.callback(settings_wait_ms, &webserver::settings_wait_over, this, id_pointer(*connection));
}

void webserver::settings_answered(const settings_answer& answer) {
    phone* p = current_phone_or_null();
    if (!p) return;
    const int cseq = answer.request.cseq;
    // Serving a page may close its connection: the pages whose answers are
    // all in are served after the walk.
    std::vector<void*> complete;
    for (list_http_connection* list : {&http_connections, &https_connections, &xml_connections}) {
        for (auto c = list->begin(); c != list->end(); ++c) {
            held_form& form = c->held;
            if (form.last_cseq == 0 || cseq < form.first_cseq || cseq > form.last_cseq) continue;
            form.answered++;
            if (answer.at_next_start() && !answer.superseded && !answer.request.restoring) {
                if (!form.at_next_start.is_empty()) form.at_next_start += ", ";
                form.at_next_start += answer.request.name;
            }
            if (answer.refused() && !answer.superseded && !answer.request.restoring) {
                form.refused_count++;
                if (answer.request.kind == settings_request_kind::reset) form.reset_refused = true;
                if (form.refused_count <= refusals_named) {
                    if (form.refused_count > 1) form.refused += ", ";
                    form.refused += refusal_text(answer);
                }
            }
            if (p->settings.answers_waiting(form.first_cseq, form.last_cseq) == 0) complete.push_back(id_pointer(*c));
        }
    }
    for (void* id : complete) settings_wait_over(this, id);
}

void webserver::settings_wait_over(void* server, void* id) {
    webserver& s = *static_cast<webserver*>(server);
    for (list_http_connection* list : {&s.http_connections, &s.https_connections, &s.xml_connections}) {
        const auto c = find_by_id(*list, id);
        if (c == list->end()) continue;
        if (c->held.last_cseq != 0) s.release_form(c);
        return;
    }
}

void webserver::release_form(list_http_connection::iterator connection) {
    held_form& form = connection->held;
    // Those still waiting and those given up alike had no answer.
    const int64_t unanswered = form.sent - form.answered;
    settings_message = form_result(form, unanswered);
    const str page = form.page;
    form = held_form();
    serve_file(connection, page, false);
    settings_message = str();
}
