// AES for SRTP. The tables are built once at start, before any context.
#ifndef LID_MEDIA_AES_H
#define LID_MEDIA_AES_H

void init_boxes();

#endif
