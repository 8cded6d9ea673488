// The display's two fonts: 256 glyphs each, indexed by the display character
// code, 5 bytes a glyph. Byte c of a glyph is column c (left to right); its
// bit r (bit 0 the least significant) lights row r, row 0 the top; 8 rows.
//
// `char_code` is what the matrix display draws text with into its picture;
// `text_font` serves the text records of the display link and differs from
// it in the codes 5 to 13, 126, 241, 242 and 247. Both are generated from
// lid/media/fonts/display_fonts.txt, where every glyph is drawn as rows of
// dots.
#ifndef LID_MEDIA_FONTS_H
#define LID_MEDIA_FONTS_H

constexpr int glyph_columns = 5;
constexpr int glyph_rows = 8;

extern const unsigned char char_code[256][glyph_columns];
extern const unsigned char text_font[256][glyph_columns];

#endif
