// Ending calls: the records leave the list and the SIP side is told.
#include "app/phone.h"
#include "ui/core/gui_object.h"

namespace {

// A dialling placeholder is dropped with "ONHOOK", any other call ended
// with "CLOSE".
void end_call(const gui_call& call) {
    phone* p = current_phone_or_null();
    if (!p) return;
    p->agent.command(str(call.state == 6 ? "ONHOOK" : "CLOSE"), str(call.call_id, 0), str(), str(), str(), str(),
                     str());
}

}  // namespace

void gui_object::hangup_states(int state1, int state2) {
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->state == state1 || it->state == state2) {
            end_call(*it);
            it = calls.erase(it);
        } else {
            ++it;
        }
    }
}

void gui_object::hangup_all() {
    for (const gui_call& call : calls) end_call(call);
    calls.clear();
    held_call = calls.end();
}

void gui_object::hangup_line(int line) {
    const list_gui_call::iterator it = find_call_on_line(line);
    if (it == calls.end()) return;
    end_call(*it);
    calls.erase(it);
}

void gui_object::pickup(list_gui_call::iterator, const str&) {}

// Answering and joining calls: least forms until the call actions land; a
// ringing call stays as it is.
void gui_object::answer(list_gui_call::iterator) {}
void gui_object::answer_handset(list_gui_call::iterator) {}
void gui_object::answer_speaker(list_gui_call::iterator) {}
void gui_object::transfer(list_gui_call::iterator, list_gui_call::iterator) {}
