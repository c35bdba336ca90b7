// Built-in 5x7 bitmap font of the simulated OSD and test pattern.
#ifndef MPP_FONT5X7_H
#define MPP_FONT5X7_H

namespace mppsim {

// The 7 rows of the glyph of c (bit 4 is the leftmost pixel). Lower case
// maps to upper case; characters without a glyph to '?'.
const unsigned char* Glyph5x7(char c);

}  // namespace mppsim

#endif
