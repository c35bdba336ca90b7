/*
 * Compares HexDigitValue with a position lookup in two digit strings for each char value from -128
 * to 127, so 'f' and 'F' must both give 15 and non-digits -1.
 */
#include "net/hexdigit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexDigit, EveryCharacter)
{
    const std::string strDigits = "0123456789abcdef", strUpper = "ABCDEF";
    for (int c = -128; c < 128; c++) {
        SCOPED_TRACE(c);
        const char ch = (char)c;
        const size_t nLower = c > 0 ? strDigits.find(ch) : std::string::npos;
        const size_t nUpper = c > 0 ? strUpper.find(ch) : std::string::npos;
        const int nWant = nLower != std::string::npos ? (int)nLower : nUpper != std::string::npos ? 10 + (int)nUpper : -1;
        EXPECT_EQ(HexDigitValue(ch), nWant);
    }
}

} // namespace
