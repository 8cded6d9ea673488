#include "lid/media/rtp_receive.h"

namespace {

int received[2] = {0, 0};

}  // namespace

void inca_on_rtp_available(int channel, udp&, const str&, const str&, int) {
    if (channel == 0 || channel == 1) received[channel]++;
}

int rtp_packets_received(int channel) { return (channel == 0 || channel == 1) ? received[channel] : 0; }
