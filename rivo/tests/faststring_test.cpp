/*
 * Checks the string functions on words that start as a null pointer and come to hold text of their
 * own or a buffer shared with another word. The tests run from creation and sharing through
 * searching, comparing, copying on write, replacing and building, to calls that must end the
 * process. Most words sit in a small holder that creates them from a literal and destroys them at
 * scope end, so a failed expectation still releases them. Search results come back as pointers
 * into the text and are turned into offsets, so that tables can state them as plain numbers.
 */
#include "base/faststring.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// A string word that is released at scope end.
struct S {
    // Null is a valid empty string, so a holder without an argument can be passed to the calls and
    // destroyed like any other.
    FastString s = nullptr;
    S() = default;
    // A length of 0 means up to the terminator: ("hello") gives "hello", while ("abcdef", 3) gives
    // "abc". EXPECT is used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit S(const char *t, size_t n = 0) { EXPECT_EQ(StrCreate(&s, t, n), 1); }
    ~S() { StrDestroy(&s); }
    // Built from pointer and length, not up to the terminator, so a wrong stored length shows up
    // in the comparison as well as wrong text.
    std::string str() const { return std::string(StrText(&s), StrLen(&s)); }
};

// -1 stands for a null result, the same value the tables use for "not found". The pointer must lie
// in this string's current text, or the difference means nothing.
long Off(const S &s, const char *p) { return p ? (long)(p - StrText(&s.s)) : -1; }

} // namespace

TEST(FastString, CreateAndDestroy)
{
    S a("hello"), b(nullptr), c("abcdef", 3);
    EXPECT_EQ(a.str(), "hello");
    // A null source still creates successfully and reads as an empty text, not as a null pointer.
    EXPECT_EQ(StrLen(&b.s), 0u);
    EXPECT_STREQ(StrText(&b.s), "");
    EXPECT_EQ(c.str(), "abc");
    // The source goes on with 'd' at this place, so the cut copy must have its own terminator.
    EXPECT_EQ(StrText(&c.s)[3], '\0');

    // This word never went through StrCreate; reading it must work all the same.
    FastString none = nullptr;
    EXPECT_STREQ(StrText(&none), "");
    EXPECT_EQ(StrLen(&none), 0u);

    // StrDestroy clears the word whether or not the buffer is shared.
    FastString x = nullptr, y = nullptr;
    StrCreate(&x, "shared", 0);
    StrShare(&y, &x);
    StrDestroy(&x);
    EXPECT_EQ(x, nullptr);
    EXPECT_STREQ(StrText(&y), "shared");
    StrDestroy(&y);
    EXPECT_EQ(y, nullptr);
    // The word is already null here, so a repeated destroy must do nothing.
    StrDestroy(&y);

    // Assigning a part of the string's own text.
    S z("prefix-body");
    // The source lies inside the buffer being assigned to. Offset 7 is just behind "prefix-", so
    // the old text has to stay readable until "body" has been taken from it.
    EXPECT_EQ(StrAssign(&z.s, StrText(&z.s) + 7), 1);
    EXPECT_EQ(z.str(), "body");
}

TEST(FastString, Searches)
{
    // Offsets used below: 'H' 0, 'l' 2, 3, 9, 10 and 16, 'h' 7, 'W' 13, 'd' 17, and the terminator
    // at 18.
    S s("Hello, hello World");
    struct {
        int ch;
        int nFlags;
        long nFrom; // -1: none given
        long nAt;   // -1: not found
    } chars[] = {
        {'l', 0, -1, 2},
        {'l', STR_BACKWARD, -1, 16},
        {'h', 0, -1, 7},
        {'h', STR_NOCASE, -1, 0},
        {'H', STR_NOCASE | STR_BACKWARD, -1, 7},
        {'l', 0, 4, 9},
        {'l', STR_BACKWARD, 8, 3},
        {'l', STR_BACKWARD, 18, 16}, // from the terminator: the last character on
        {'x', 0, -1, -1},
        {'d', 0, 17, 17},
        {'d', 0, 18, -1},
    };
    for (auto &c : chars) {
        // Null lets the search begin at the start, or at the end when going backward. A given
        // position is itself examined: 'd' from 17 is found at 17.
        const char *from = c.nFrom < 0 ? nullptr : StrText(&s.s) + c.nFrom;
        EXPECT_EQ(Off(s, StrCharNext(&s.s, c.ch, from, c.nFlags)), c.nAt) << (char)c.ch << c.nFlags << c.nFrom;
    }
    EXPECT_EQ(Off(s, StrChar(&s.s, 'o', STR_BACKWARD)), 14);
    // The terminator at 18 is still a valid place to start from; 19 is one past it and finds
    // nothing.
    EXPECT_EQ(StrCharNext(&s.s, 'l', StrText(&s.s) + 19, 0), nullptr); // outside the text

    struct {
        const char *t;
        int nFlags;
        long nFrom;
        long nAt;
    } texts[] = {
        {"hello", 0, -1, 7},
        {"hello", STR_NOCASE, -1, 0},
        {"HELLO", STR_NOCASE | STR_BACKWARD, -1, 7},
        {"Hello", STR_BACKWARD, -1, 0},
        {"World", 0, -1, 13},
        {"World!", 0, -1, -1},
        {"ell", 0, 2, 8},
        {"ell", STR_BACKWARD, 7, 1},
        {"ld", STR_BACKWARD, 18, 16},
        {"", 0, -1, -1},
        {"Hello, hello World and more", 0, -1, -1},
    };
    for (auto &c : texts) {
        // The offsets in the table are where a match begins: "ld" searched backward from 18 gives
        // 16. An empty text to find, or one longer than the string, gives no match.
        const char *from = c.nFrom < 0 ? nullptr : StrText(&s.s) + c.nFrom;
        EXPECT_EQ(Off(s, StrStrNext(&s.s, c.t, from, c.nFlags)), c.nAt) << c.t << c.nFlags << c.nFrom;
    }
    EXPECT_EQ(StrStr(&s.s, nullptr, 0), nullptr);
    S empty;
    EXPECT_EQ(StrChar(&empty.s, 'a', STR_BACKWARD), nullptr);
    EXPECT_EQ(StrStr(&empty.s, "a", 0), nullptr);
}

TEST(FastString, Comparisons)
{
    S abc("abc"), ABC("ABC"), abcd("abcd"), none;
    // StrCmp answers 1 for equal and 0 for different, the reverse of strcmp; StrCompare further
    // down gives a sign for ordering.
    EXPECT_EQ(StrCmp(&abc.s, "abc", 0), 1);
    // The length limits the other text, not the string: "abc" against the two characters "ab"
    // differs, and against the first three of "abcdef" it is equal.
    EXPECT_EQ(StrCmp(&abc.s, "abc", 2), 0);
    EXPECT_EQ(StrCmp(&abc.s, "abcdef", 3), 1);
    EXPECT_EQ(StrCmp(&abc.s, "ab", 3), 0); // the text is shorter than the length
    EXPECT_EQ(StrCmp(&abc.s, "ABC", 0), 0);
    EXPECT_EQ(StrCmpCaseless(&abc.s, "ABC", 0), 1);
    EXPECT_EQ(StrCmp(&none.s, "", 0), 1);
    EXPECT_EQ(StrEqual(&abc.s, &ABC.s), 0);
    EXPECT_EQ(StrEqualCaseless(&abc.s, &ABC.s), 1);
    EXPECT_EQ(StrEqualCaseless(&abc.s, &abcd.s), 0);
    EXPECT_LT(StrCompare(&abc.s, &abcd.s), 0);
    // Lower case sorts after upper case by character code, 'a' being 97 and 'A' 65.
    EXPECT_GT(StrCompare(&abc.s, &ABC.s), 0);
    EXPECT_EQ(StrCompareCaseless(&abc.s, &ABC.s), 0);
    // With case ignored the first three characters tie, and the longer string is the greater.
    EXPECT_GT(StrCompareCaseless(&abcd.s, &ABC.s), 0);
    EXPECT_LT(StrCompare(&none.s, &abc.s), 0);
}

TEST(FastString, SharedBufferIsCopiedOnWrite)
{
    S a("MiXed"), b;
    StrShare(&b.s, &a.s);
    EXPECT_EQ(StrText(&a.s), StrText(&b.s)); // one buffer
    EXPECT_EQ(StrUpper(&b.s), 1);
    EXPECT_EQ(a.str(), "MiXed");
    EXPECT_EQ(b.str(), "MIXED");

    // Nothing to change: no copy.
    S c;
    StrShare(&c.s, &b.s);
    // The text is already upper case, so the call succeeds and the equal pointers below show that
    // no copy was made.
    EXPECT_EQ(StrUpper(&c.s), 1);
    EXPECT_EQ(StrText(&c.s), StrText(&b.s));
    // This call does change characters, so the string must leave the shared buffer first; b keeps
    // "MIXED".
    EXPECT_EQ(StrLower(&c.s), 1);
    EXPECT_EQ(c.str(), "mixed");
    EXPECT_EQ(b.str(), "MIXED");

    // Every edit leaves the sharing string alone.
    S base("a-b-c"), d;
    StrShare(&d.s, &base.s);
    EXPECT_EQ(StrReplaceChar(&d.s, '-', '+', STR_EVERY), 2);
    EXPECT_EQ(base.str(), "a-b-c");
    // Sharing again replaces the text the word held from the edit before, so every step starts
    // from "a-b-c".
    StrShare(&d.s, &base.s);
    EXPECT_EQ(StrCat(&d.s, "-d", 0), 1);
    EXPECT_EQ(base.str(), "a-b-c");
    EXPECT_EQ(d.str(), "a-b-c-d");
    StrShare(&d.s, &base.s);
    // The argument is a set of characters, not a prefix: 'a' and '-' are dropped one by one until
    // 'b' stops the trim.
    EXPECT_EQ(StrTrim(&d.s, "a-", StrTrimLeft), 1);
    EXPECT_EQ(base.str(), "a-b-c");
    EXPECT_EQ(d.str(), "b-c");
    StrShare(&d.s, &base.s);
    // Asking for a private copy separates the buffers even though no character changes.
    EXPECT_EQ(CopyOnWrite(&d.s), 1);
    EXPECT_NE(StrText(&d.s), StrText(&base.s));
}

TEST(FastString, Replace)
{
    struct {
        const char *s;
        int ch, by, nFlags;
        int nCount;
        const char *result;
    } chars[] = {
        {"a.b.c", '.', '/', 0, 1, "a/b.c"},
        {"a.b.c", '.', '/', STR_BACKWARD, 1, "a.b/c"},
        {"a.b.c", '.', '/', STR_EVERY, 2, "a/b/c"},
        {"AbAb", 'a', 'x', STR_NOCASE | STR_EVERY, 2, "xbxb"},
        {"AbAb", 'a', 'x', STR_EVERY, 0, "AbAb"},
        {"", 'a', 'x', STR_EVERY, 0, ""},
    };
    for (auto &c : chars) {
        S s(c.s);
        // The result is the number of replacements, so 0 means nothing matched and not that the
        // call failed.
        EXPECT_EQ(StrReplaceChar(&s.s, c.ch, c.by, c.nFlags), c.nCount) << c.s;
        EXPECT_EQ(s.str(), c.result) << c.s;
    }
    // Matches do not overlap and are taken in search direction: "aaa" with "aa" replaced by "b"
    // gives "ba" forward and "ab" backward. A null replacement deletes the match, and an empty
    // text to find matches nothing.
    struct {
        const char *s, *t, *by;
        int nFlags;
        int nCount;
        const char *result;
    } texts[] = {
        {"one two one", "one", "1", 0, 1, "1 two one"},
        {"one two one", "one", "1", STR_BACKWARD, 1, "one two 1"},
        {"one two one", "one", "111", STR_EVERY, 2, "111 two 111"},
        {"One two ONE", "one", "x", STR_EVERY | STR_NOCASE, 2, "x two x"},
        {"aaaa", "aa", "b", STR_EVERY, 2, "bb"},
        {"aaa", "aa", "b", STR_EVERY, 1, "ba"},
        {"aaa", "aa", "b", STR_EVERY | STR_BACKWARD, 1, "ab"},
        {"a, b, c", ", ", "", STR_EVERY, 2, "abc"},
        {"a, b, c", ", ", nullptr, 0, 1, "ab, c"},
        {"abc", "", "x", STR_EVERY, 0, "abc"},
        {"abc", "abcd", "x", 0, 0, "abc"},
        {"abc", "abc", "", 0, 1, ""},
    };
    for (auto &c : texts) {
        S s(c.s);
        EXPECT_EQ(StrReplaceStr(&s.s, c.t, c.by, c.nFlags), c.nCount) << c.s << "/" << c.t;
        EXPECT_EQ(s.str(), c.result) << c.s << "/" << c.t;
    }
}

TEST(FastString, TrimCatSubAdd)
{
    struct {
        const char *s, *set;
        int nFlags;
        const char *result;
    } trims[] = {
        {"  x y  ", " ", StrTrimLeft, "x y  "},
        {"  x y  ", " ", StrTrimRight, "  x y"},
        {"  x y  ", " ", StrTrimLeft | StrTrimRight, "x y"},
        {"\r\n\t x \r\n", " \t\r\n", StrTrimLeft | StrTrimRight, "x"},
        {"    ", " ", StrTrimLeft | StrTrimRight, ""},
        {"abc", "", StrTrimLeft | StrTrimRight, "abc"},
        {"abc", nullptr, StrTrimLeft, "abc"},
    };
    for (auto &c : trims) {
        S s(c.s);
        // Success is 1 even if nothing is trimmed, as with an empty or null set.
        EXPECT_EQ(StrTrim(&s.s, c.set, c.nFlags), 1);
        EXPECT_EQ(s.str(), c.result) << "[" << c.s << "]";
    }

    S cat;
    std::string expect;
    // Pieces of 1 to 10 characters, 20 rounds of 55, build 1100 characters, so the string has to
    // grow many times from null.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(StrCat(&cat.s, "0123456789", i % 10 + 1), 1);
        expect.append("0123456789", i % 10 + 1);
    }
    EXPECT_EQ(cat.str(), expect);
    EXPECT_EQ(StrCat(&cat.s, nullptr, 0), 1);
    // The source points into the string that is growing, so its five characters, "00101", must
    // survive a move of the buffer.
    EXPECT_EQ(StrCat(&cat.s, StrText(&cat.s), 5), 1); // its own text
    expect += expect.substr(0, 5);
    EXPECT_EQ(cat.str(), expect);

    S s("RTSP/1.0 200 OK"), part;
    // The source is 15 characters long. Starting at 15 with length 0 is allowed and gives an empty
    // string, but 13+3 reaches 16 and is refused. A refused call leaves the target alone, so the
    // last three rows expect the "OK" of the row before them; keep that order.
    struct {
        size_t nFrom, nLen;
        int bOk;
        const char *result;
    } subs[] = {{0, 4, 1, "RTSP"}, {9, 3, 1, "200"}, {15, 0, 1, ""}, {13, 2, 1, "OK"},
                {13, 3, 0, "OK"},  {16, 0, 0, "OK"}, {0, (size_t)-1, 0, "OK"}};
    for (auto &c : subs) {
        EXPECT_EQ(StrSub(&s.s, &part.s, c.nFrom, c.nLen), c.bOk) << c.nFrom << "+" << c.nLen;
        EXPECT_EQ(part.str(), c.result);
    }
    EXPECT_EQ(StrSub(&s.s, &s.s, 5, 3), 1); // into itself
    EXPECT_EQ(s.str(), "1.0");

    S a("foo"), b("bar"), r;
    EXPECT_EQ(StrAdd(&a.s, &b.s, &r.s), 1);
    EXPECT_EQ(r.str(), "foobar");
    // The result is also the left operand, so its old text must be read before it is replaced.
    EXPECT_EQ(StrAdd(&a.s, &b.s, &a.s), 1);
    EXPECT_EQ(a.str(), "foobar");
    S none;
    // Two null words add up to an empty text, which must replace the "foobar" left in r.
    EXPECT_EQ(StrAdd(&none.s, &none.s, &r.s), 1);
    EXPECT_EQ(r.str(), "");
}

TEST(FastStringDeath, BrokenInvariants)
{
    // This style runs the test program anew for the dying statement instead of continuing in a
    // forked copy, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    S s("abc");
    // The second argument is matched against what the dying process writes to standard error, so
    // the message is part of the check.
    EXPECT_DEATH(StrLen(nullptr), "invalid string");
    EXPECT_DEATH(StrChar(&s.s, 'a', 4), "invalid search flags");
}
