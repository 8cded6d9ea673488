#include "lid/media/dtmf.h"

#include "lid/media/audio_paths.h"

dtmf_state dtmf;

namespace {

bool is_dtmf_key(char k) { return (k >= '0' && k <= '9') || k == '#' || k == '*'; }

}  // namespace

void inca_set_inband_dtmf(bool on) { dtmf.inband = on ? 1 : 0; }
void inca_set_outband_dtmf(bool on) { dtmf.outband = on ? 1 : 0; }

void inca_set_dtmf(bool on, int code) { set_dtmf_gen(on, code); }

void dtmf_off_callback(void*, void*) { inca_set_dtmf(false, '1'); }

void inca_dtmf_off() {
    dtmf.inband = 0;
    dtmf.outband = 0;
    dtmf_off_callback(nullptr, nullptr);
}

int dtmf_event_code(char key) {
    if (key == '#') return 11;
    if (key == '*') return 10;
    if (key >= '1' && key <= '9') return key - '0';
    return 0;
}

void inca_ob_dtmf(bool on, char key) {
    const char k = static_cast<char>(key & 127);
    if (dtmf.outband && is_dtmf_key(k)) {
        if (on) {
            dtmf.event_active = 1;
            dtmf.end_pending = 0;
        } else {
            dtmf.end_pending = 1;
        }
        dtmf.event_key = key;
    }
    if (!on && key == '!') {
        dtmf.inband = 0;
        dtmf.outband = 0;
        dtmf.event_active = 0;
        dtmf.end_pending = 0;
        dtmf.event_key = '1';
        dtmf.event_duration = 0;
    }
}
