// The voice DSP's command channel and its start-up. This form loads the
// firmware and sends single commands; the audio state and its routing come
// with the audio paths.
#ifndef LID_MEDIA_DSP_H
#define LID_MEDIA_DSP_H

// Byte length of the DSP firmware image.
constexpr unsigned long dsp_firmware_length = 159588;

// Sends one command: words[0] is 0x0600, the high byte of words[1] the
// command number and its low byte the number n of data words that follow.
// The n + 2 words go two to a 32-bit word, the earlier in the high half.
// Returns the request's result; -1 for a command longer than 64 words.
int send_cmd(const unsigned short* words);

// Start-up of the DSP: the firmware download, asked up to 3 times while the
// device refuses it. Returns true when the firmware was taken.
bool initialise_inca();

#endif
