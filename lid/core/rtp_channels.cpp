/*
 * Defines the media state that the RTP commands set, with both channels starting off and without a
 * destination.
 */
#include "lid/core/rtp_channels.h"

udp rtp_port[2];
udp rtcp_port[2];
int inca_mode[2] = {0, 0};
str rtp_dest_adr[2];
int rtp_dest_port[2] = {0, 0};
str ssrc_out[2];
uint32_t ssrc_val[2] = {0, 0};
// Starts at 1; RTP RECV clears ssrc_val but leaves this alone.
int change_ssrc[2] = {1, 1};
timeout ssrc_timer[2];
int inca_sym_rtp[2] = {0, 0};
int do_srtp_rx[2] = {0, 0};
int do_srtp_tx[2] = {0, 0};
srtp_session_ctx srtp_session[2];
int dtmf_payload[2] = {101, 101};
int rtp_seq[2] = {0, 0};
ice_contact_container ice_candidates[2];
long rtp_malformed[2] = {0, 0};
int multiple_packets = 1;
int gsm_codec_set = 0;
int inca_two_ch = 0;
