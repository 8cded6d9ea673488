// Requests on the general-purpose pins of the port device, on which the
// display link, the hook switch and the casing speaker are built. Each
// setter returns the request's result (0 on success).
#ifndef LID_MEDIA_PORTS_H
#define LID_MEDIA_PORTS_H

// value 1 makes the pin an output, 0 an input.
int port_dir(int handle, int port, int pin, int value);
// The level an output drives.
int port_write(int handle, int port, int pin, int value);
int port_open_drain(int handle, int port, int pin, int value);
int port_pull_up(int handle, int port, int pin, int value);
int port_pull_enable(int handle, int port, int pin, int value);
// The pin's level; -1 when the request fails.
int port_read(int handle, int port, int pin);

#endif
