#include "lid/core/rtp_channels.h"

udp rtp_port[2];
udp rtcp_port[2];
int inca_mode[2] = {0, 0};
int dtmf_payload[2] = {101, 101};
int inca_two_ch = 0;
