#include "foundation/display_charset.h"

#include <cstdio>

#include "foundation/debug_log.h"

namespace {

struct display_letter {
    unsigned short character;
    unsigned char byte;
};

// The characters outside printable ASCII that the display shows, in order of
// code point.
constexpr display_letter display_letters[] = {
    {0x0005, 0x05}, {0x000E, 0x0E}, {0x000F, 0x0F}, {0x001A, 0x1A}, {0x001B, 0x1B},  // control codes
    {0x00C1, 0xC1},  // Á
    {0x00C4, 0x8E},  // Ä
    {0x00C5, 0x8F},  // Å
    {0x00CD, 0xCD},  // Í
    {0x00D6, 0x99},  // Ö
    {0x00D8, 0xE8},  // Ø
    {0x00DA, 0xD9},  // Ú
    {0x00DF, 0xE1},  // ß
    {0x00E0, 0xF1},  // à
    {0x00E1, 0xB7},  // á
    {0x00E2, 0x83},  // â
    {0x00E3, 0xE3},  // ã
    {0x00E4, 0x84},  // ä
    {0x00E5, 0x86},  // å
    {0x00E6, 0x91},  // æ
    {0x00E7, 0x87},  // ç
    {0x00E8, 0x8A},  // è
    {0x00E9, 0x82},  // é
    {0x00EA, 0x88},  // ê
    {0x00EB, 0x89},  // ë
    {0x00ED, 0xA1},  // í
    {0x00EE, 0xC0},  // î
    {0x00F1, 0xA4},  // ñ
    {0x00F3, 0xA2},  // ó
    {0x00F4, 0x93},  // ô
    {0x00F5, 0xF4},  // õ
    {0x00F6, 0x94},  // ö
    {0x00F8, 0xED},  // ø
    {0x00FA, 0xA3},  // ú
    {0x00FC, 0x81},  // ü
    {0x00FD, 0xFD},  // ý
    {0x00FF, 0xFF},  // ÿ
    {0x0105, 0xBB},  // ą
    {0x0107, 0xB8},  // ć
    {0x010C, 0xC4},  // Č
    {0x010D, 0xB0},  // č
    {0x0119, 0xBD},  // ę
    {0x011B, 0xB1},  // ě
    {0x0142, 0xBA},  // ł
    {0x0144, 0xF3},  // ń
    {0x0159, 0xB3},  // ř
    {0x015B, 0xB9},  // ś
    {0x0161, 0xB4},  // š
    {0x017C, 0xBC},  // ż
    {0x017E, 0xB5},  // ž
};

}  // namespace

bool display_code_of(unsigned character, unsigned char& byte) {
    if (character >= 0x20 && character <= 0x7E) {
        byte = static_cast<unsigned char>(character);
        return true;
    }
    for (const display_letter& d : display_letters) {
        if (d.character == character) {
            byte = d.byte;
            return true;
        }
    }
    return false;
}

str display_code_map(const str& ucs2, int line) {
    str out;
    const int len = ucs2.length();
    for (int i = 0; i < len; i += 2) {
        const unsigned hi = static_cast<unsigned char>(ucs2.at(i));
        const unsigned lo = static_cast<unsigned char>(ucs2.at(i + 1));
        unsigned char byte;
        if (display_code_of(hi << 8 | lo, byte)) {
            out += static_cast<char>(byte);
        } else if (line < 0) {
            debug_log(8, "Code %02x %02x not mapped\n", hi, lo);
        } else {
            std::printf("Code %02x %02x (line %d) not mapped\n", hi, lo, line);
        }
    }
    return out;
}
