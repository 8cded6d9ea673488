// The descriptors of the board's devices that the daemon opens at start and
// the media layer uses: the keypad and the DSP command channel. -1 while a
// device is not open. They are defined and opened by the daemon's start-up.
#ifndef LID_MEDIA_DEVICE_HANDLES_H
#define LID_MEDIA_DEVICE_HANDLES_H

extern int kbd_fd;
extern int fd_inca_cmd;

#endif
