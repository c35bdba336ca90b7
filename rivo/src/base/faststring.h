// Fast strings: reference-counted, copy-on-write text buffers. A string is one
// word (FastString) holding a buffer pointer, null for none (reads as ""). Copies
// made with StrShare share the buffer; a change first makes it private. The
// text is always NUL-terminated; lengths count bytes and may include NULs when a
// length was given.
//
// Every function takes the string word by address; a null address is a broken
// invariant. Words other than StrCreate's target must be null or hold a buffer.
// No locking: a shared buffer may be read and released from several threads,
// but one string word belongs to one thread.
#ifndef RIVO_FASTSTRING_H
#define RIVO_FASTSTRING_H

#include <stddef.h>

struct StrBuf;
typedef StrBuf *FastString;

// Search flags (nFlags 0..3); the edit functions also take STR_EVERY.
#define STR_BACKWARD 0x1 // from the end backwards
#define STR_NOCASE 0x2   // ASCII letters match either case
#define STR_EVERY 0x4    // edit every occurrence, not only the first

// StrTrim flags.
enum { StrTrimLeft = 0x1, StrTrimRight = 0x2 };

// A new buffer holding nLen bytes of pszText (nLen 0: strlen; null text: empty).
// The old content of *p is not looked at. 1 done; 0 out of memory (*p null).
int StrCreate(FastString *p, const char *pszText, size_t nLen);
// Replaces the held text by pszText (which may lie inside it). 1 done, 0 out
// of memory (the old text is kept).
int StrAssign(FastString *p, const char *pszText);
// *result shares the buffer of *src (the old buffer of *result is released).
void StrShare(FastString *result, const FastString *src);
// Drops this word's reference and clears the word.
void StrDestroy(FastString *p);
const char *StrText(const FastString *p); // the text, "" without buffer
size_t StrLen(const FastString *p);       // 0 without buffer

// Address of the first (STR_BACKWARD: last) occurrence, searching from the
// start (end) of the text or from pFrom (included) on; null when none, when
// pFrom lies outside the text or for an empty search text.
const char *StrChar(const FastString *p, int ch, int nFlags);
const char *StrCharNext(const FastString *p, int ch, const char *pFrom, int nFlags);
const char *StrStr(const FastString *p, const char *pszText, int nFlags);
const char *StrStrNext(const FastString *p, const char *pszText, const char *pFrom, int nFlags);

// 1 when both have the same length and bytes (case ignored in the second).
int StrEqual(const FastString *a, const FastString *b);
int StrEqualCaseless(const FastString *a, const FastString *b);
// 1 when the string equals pszText (nLen 0), or has length nLen and equals the
// first nLen bytes of pszText; else 0.
int StrCmp(const FastString *p, const char *pszText, size_t nLen);
int StrCmpCaseless(const FastString *p, const char *pszText, size_t nLen);
// Signed three-way comparison for sorting.
int StrCompare(const FastString *a, const FastString *b);
int StrCompareCaseless(const FastString *a, const FastString *b);

// Makes the buffer private (copies a shared one). 1, 0 out of memory.
int CopyOnWrite(FastString *p);
// Replace the first (STR_BACKWARD: last; STR_EVERY: every) occurrence of ch by
// by. Number replaced, -1 out of memory (the text unchanged).
int StrReplaceChar(FastString *p, int ch, int by, int nFlags);
// As above for texts; an empty or null pszText replaces nothing (0), an empty or
// null pszBy deletes the occurrences.
int StrReplaceStr(FastString *p, const char *pszText, const char *pszBy, int nFlags);
// Removes leading (StrTrimLeft) and/or trailing (StrTrimRight) characters found
// in pszCharset (an empty set removes nothing). 1, 0 out of memory.
int StrTrim(FastString *p, const char *pszCharset, int nFlags);
// Appends nLen bytes (0: strlen) of pszText; null text: nothing. 1, 0 out of
// memory (the text unchanged).
int StrCat(FastString *p, const char *pszText, size_t nLen);
// *result = nLen bytes of *p from offset nFrom (result may be p). 1; 0 when the
// part lies outside the text or out of memory (*result unchanged).
int StrSub(const FastString *p, FastString *result, size_t nFrom, size_t nLen);
// ASCII case conversion; a text with nothing to change is not copied. 1, 0 out
// of memory.
int StrUpper(FastString *p);
int StrLower(FastString *p);
// *result = *a followed by *b (result may be a or b). 1; 0 out of memory, with
// *result then empty (null).
int StrAdd(const FastString *a, const FastString *b, FastString *result);

#endif
