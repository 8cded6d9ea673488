// DTMF of keys pressed during a call and of telephone events received.
// In-band: a key starts the DSP's tone generator, which the DSP mixes into
// the coder's input while out-of-band is off. Out-of-band: while a key is
// down the send path replaces the voice packets of the channel by
// telephone-event packets (event code, volume 10, duration so far), and the
// first frame after the key went up sends the end packet three times. A
// received event plays its code on the tone generator for 30 ms after the
// event's last packet.
#ifndef LID_MEDIA_DTMF_H
#define LID_MEDIA_DTMF_H

#include "foundation/str.h"

class udp;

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

// The send path's turn while an event is active: the event packet behind
// the 12-byte RTP header (whose timestamp is the event's first), sent from
// the socket to the channel's destination; an end packet three times.
void dtmf_send_event(int channel, udp& socket, const str& header);
// A received telephone event (the RTP payload): a payload shorter than 4
// bytes or with duration 0 is dropped; otherwise its event code plays and
// the tone stops 30 ms after the last such packet.
void dtmf_receive_event(const unsigned char* payload, int length);

#endif
