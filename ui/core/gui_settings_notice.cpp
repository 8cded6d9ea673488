// The notice of a change made on the keys that the daemon did not keep in
// its flash: shown in place of the screen for a few seconds. A change the
// phone acts on itself goes on acting, and the notice tells the user that a
// restart loses it; any other was not saved.
#include "app/phone.h"
#include "app/settings_answers.h"
#include "app/translation.h"
#include "ui/core/gui_object.h"

namespace {

constexpr int text_not_saved = 736;
constexpr int text_reset_not_saved = 737;
constexpr int text_memory_full = 738;
constexpr int text_too_long = 739;
constexpr int text_storage_failed = 740;
constexpr int text_lost_at_restart = 741;

int reason_text(int status) {
    if (status == 507) return text_memory_full;
    if (status == 413) return text_too_long;
    return text_storage_failed;
}

}  // namespace

void gui_object::settings_not_saved(const settings_answer& answer) {
    const bool reset = answer.request.kind == settings_request_kind::reset;
    // A change that goes on acting is lost at a restart; any other went
    // back to the value kept, and was not saved.
    const int title = reset ? text_reset_not_saved : answer.kept_acting ? text_lost_at_restart : text_not_saved;
    notice_title = translate_display(title, language);
    notice_text = translate_display(reason_text(answer.status), language);
    notice_timer.call<gui_object, &gui_object::notice_expired>(notice_ms, this);
    draw();
}

void gui_object::clear_notice() {
    notice_title = notice_text = str();
    notice_timer.clear();
}

void gui_object::notice_expired() {
    if (notice_title.is_empty()) return;
    clear_notice();
    draw();
}

bool gui_object::draw_notice() {
    if (notice_title.is_empty()) return false;
    display(notice_title, notice_text);
    return true;
}
