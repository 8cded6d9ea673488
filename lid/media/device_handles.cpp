// The start-up code owns and opens these descriptors; the definitions here
// are weak so that the media layer links on its own (in its tests) and
// gives way to the start-up's own definitions in the daemon.
#include "lid/media/device_handles.h"

__attribute__((weak)) int kbd_fd = -1;
__attribute__((weak)) int fd_inca_cmd = -1;
