// G.711 as the board's voice chip codes it: mu-law and A-law, both ways,
// by the segment rules of the standard.
#ifndef BOARD_BOARD_G711_H
#define BOARD_BOARD_G711_H

#include <cstdint>

namespace board_detail {

uint8_t ulaw_encode(int16_t sample);
int16_t ulaw_decode(uint8_t code);
uint8_t alaw_encode(int16_t sample);
int16_t alaw_decode(uint8_t code);

}  // namespace board_detail

#endif
