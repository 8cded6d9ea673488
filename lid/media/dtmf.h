// DTMF of keys pressed during a call: the in-band and out-of-band switches
// and the state of the telephone event being sent. This form keeps the state;
// the tone generator and the event packets come with the audio and send
// paths.
#ifndef LID_MEDIA_DTMF_H
#define LID_MEDIA_DTMF_H

struct dtmf_state {
    int inband = 0;        // key presses start the DSP tone generator
    int outband = 1;       // key presses are sent as telephone events
    int event_active = 0;  // an outgoing event is being sent
    int end_pending = 0;   // its key was released: the end packets are due
    char event_key = '1';
    unsigned event_duration = 0;  // 8 kHz units
};

extern dtmf_state dtmf;

void inca_set_inband_dtmf(bool on);
void inca_set_outband_dtmf(bool on);
// Both switches off and the tone generator off (SPEAKER DTMF "off").
void inca_dtmf_off();
// Starts or stops the DSP tone generator with an event code.
void inca_set_dtmf(bool on, int code);
// Timer callback that ends the local tone: inca_set_dtmf(false, '1').
void dtmf_off_callback(void*, void*);
// A key went down (on) or up; (false, '!') resets both switches and the
// event.
void inca_ob_dtmf(bool on, char key);
// The event code of a key: '#' 11, '*' 10, '1' to '9' 1 to 9, others 0.
int dtmf_event_code(char key);

#endif
