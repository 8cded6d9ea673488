// G.711 mu-law compression of the daemon: the reference algorithm `l2u` and
// the table `linear2ulaw` built from it at start, through which the send
// path turns synthesizer samples into the mu-law frames the DSP decodes.
#ifndef LID_MEDIA_G711_H
#define LID_MEDIA_G711_H

// Entries of linear2ulaw: one per 4 steps of a 16-bit sample.
constexpr int linear2ulaw_size = 16384;

// Entry i is the mu-law code of the linear value 4 * (i - 8192); filled by
// fill_linear2ulaw (the DSP's start-up).
extern unsigned char linear2ulaw[linear2ulaw_size];

// The mu-law code of a 16-bit sample: bit 15 the sign, the magnitude plus
// the bias 132 capped at 32767, exponent and mantissa complemented.
int l2u(int sample);
void fill_linear2ulaw();
// A sample through the table: entry s / 4 + 8192, the division rounding
// toward zero.
unsigned char sample_to_ulaw(int sample);

#endif
