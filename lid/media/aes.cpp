#include "lid/media/aes.h"

// The tables come with SRTP; nothing to build yet.
void init_boxes() {}
