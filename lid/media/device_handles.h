// The descriptors of the board's devices that the daemon opens at start and
// the media layer uses: the keypad, the DSP command channel and the DSP's
// two voice channels. -1 while a device is not open. They are defined and
// opened by the daemon's start-up.
#ifndef LID_MEDIA_DEVICE_HANDLES_H
#define LID_MEDIA_DEVICE_HANDLES_H

extern int kbd_fd;
extern int fd_inca_cmd;
extern int fd_inca_rtp0;
extern int fd_inca_rtp1;

#endif
