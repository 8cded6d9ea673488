#ifndef APP_LOG_HOOKS_H
#define APP_LOG_HOOKS_H

// Stamps log lines with the current phone's local time and hands them to its
// syslog client.
void install_log_hooks();

#endif
