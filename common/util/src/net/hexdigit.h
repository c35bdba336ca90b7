// hexdigit: the value of one hexadecimal digit, for the texts of the
// protocols (%XX escapes, MAC addresses, chunk sizes, serial codes).
#ifndef MORU_HEXDIGIT_H
#define MORU_HEXDIGIT_H

// 0 to 15 for 0-9, a-f, A-F; -1 for any other character.
int HexDigitValue(char c);

#endif
