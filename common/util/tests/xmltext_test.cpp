/*
 * Runs sample strings through both forms of the XML escaper, the one returning a string and the
 * one filling a caller's buffer, and expects the same text from each.
 */
#include "net/xmltext.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(XmlText, EscapesTheFiveAndFitsOrNothing)
{
    const struct {
        const char *pszIn, *pszOut;
    } aCases[] = {
        {"", ""},
        {"plain text 1.0", "plain text 1.0"},
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"attr=\"x\" onload='y'", "attr=&quot;x&quot; onload=&apos;y&apos;"},
        {"&amp;", "&amp;amp;"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszIn);
        EXPECT_EQ(XmlTextEscape(c.pszIn), c.pszOut);
        // The longest escaped sample has 39 characters, so each fits here with its NUL.
        char sz[64];
        ASSERT_EQ(XmlTextEscapeTo(c.pszIn, sz, sizeof sz), 1);
        EXPECT_STREQ(sz, c.pszOut);
        // One byte short of the escaped text and its NUL: nothing.
        EXPECT_EQ(XmlTextEscapeTo(c.pszIn, sz, strlen(c.pszOut)), 0);
    }
    EXPECT_EQ(XmlTextEscape(nullptr), "");
}

} // namespace
