// INI profile access: one engine, configured per program by an IniSettings
// object (libmoru, the streaming server's revision and discovery's build differ
// only in settings).
//
// Text rules: a line ends at LF or CR LF; a CR alone is a byte of its line
// (a value holding one is refused by every writer). A section header is a
// line "[name]" with nothing but blanks after the "]" ("[USERS]]" is no
// header), matched exactly (case-sensitive). After the header line blank
// lines are skipped and the body runs to the next line starting with "[". A
// key line is "key=value" with nothing trimmed; lines starting with ";" are
// comments. The text ends at the first NUL or 0xFF byte.
//
// Files are read whole (buffers grow from the program's base size up to
// nMaxText; a larger text is refused with 0 and never rewritten). Changes are
// stored atomically: the whole text goes to a temporary file in the same
// directory, is fsync'ed and renamed over the file, under an advisory lock
// (flock on "<file>.lock") that every writer of configuration shares. A failed
// change returns 0 and leaves the old file as it was. New files get mode 0600.
// Every path is a device path (mapped through devpath).
//
// A file argument starting with "inmem:" names no file: the rest of the string
// is the INI text itself (reads and removals; a removal writes the shortened text
// back over the caller's string, which must therefore be writable).
#ifndef MORU_INIFILE_H
#define MORU_INIFILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// Line ends that a merge applies (bit set).
#define INI_END_CRLF 1
#define INI_END_LF 2

typedef struct IniSettings {
    const char *pszName;        // build name, for messages
    size_t nBaseText;           // the program's classic text limit (6143 / 8191): first buffer
    size_t nMaxText;            // largest text handled at all (reads and results)
    int bBracketText;           // a file argument starting with "[" and holding a LF is the text
    int nMergeEnds;             // MergeIniFile: INI_END_* accepted as key line ends
    int nUpdateEnds;            // Update2IniFile: likewise
    int bApplyLastLine;         // merges apply a last line that has no line end
    const char *pszUpdateHeader; // Update2IniFile's section line on standard output
} IniSettings;

#define INI_BASE_TEXT_MORU 6143
#define INI_BASE_TEXT_WIDE 8191
#define INI_MAX_TEXT (1024 * 1024)

// The profile functions below use g_IniMoru; another build calls the engine
// entry points with its own settings. The streaming server's (g_IniRivo) differs:
// a file argument that starts with "[" and holds a line feed is the INI text
// itself (besides "inmem:") for the reads and the removals, and removals write the
// shortened text back over the whole argument; its merges apply key lines ended by
// CR LF or a lone LF and a last line without a line end; its update prints
// "[%s]\r\n".
extern const IniSettings g_IniMoru;      // libmoru: pusher, Soapgate, Ferryd
extern const IniSettings g_IniRivo;      // the streaming server's revision
extern const IniSettings g_IniDiscovery; // discovery's build

// Made by ProfileInit, owned by the caller until ProfileUninit; read-only between.
typedef struct ProfileHandle {
    char szFileName[256]; // name given to ProfileInit (cut to 255 characters)
    char *pszText;        // whole text (up to the first 0xFF) plus a NUL
    int32_t nLength;      // bytes in pszText
} ProfileHandle;

// ---- libmoru's profile functions (settings g_IniMoru) ----
// Section, key and file must be non-null and non-empty, value non-null, size >= 1,
// the handle non-null: a call that breaks this aborts with the broken condition.

// 1: value copied (at most size - 1 bytes, rest of the buffer NUL). 0 (missing key,
// unreadable file): the default, when not null, copied and NUL-terminated; with a
// null default the buffer is left as it was.
int read_profile_string(const char *section, const char *key, char *value, int size,
                        const char *default_value, const char *file);
// The value as a decimal integer (leading blanks and a sign allowed, stops at the
// first other character, no digits give 0), or the default when the key is missing.
int read_profile_int(const char *section, const char *key, int default_value, const char *file);
// 1 when the file now holds key=value in section; 0 when refused (a section, key or
// value holding CR, LF, NUL or 0xFF; a key with "=", starting with "[", ";" or a
// blank; a section with "]"), when the file exists but cannot be read, is too
// large, or the store fails. The old file is then unchanged.
int write_profile_string(const char *section, const char *key, const char *value, const char *file);
int write_profile_int(const char *section, const char *key, int value, const char *file);
// 1 when the key is found, else 0.
int check_profile_key(const char *section, const char *key, const char *file);
// Removes the key's own line with its line end ("key=" or "key =" in the section).
// 1 removed and stored, 0 not found or not stored.
int remove_profile_key(const char *section, const char *key, const char *file);
// Removes every header of the section with its body (up to the next header).
// 1 removed and stored, 0 not found or not stored.
int remove_profile_section(const char *section, const char *file);

// Loads the whole file (up to the first 0xFF); null when it cannot be opened, is
// empty or too large. Prints "fopen(%s) failed!\n" and the other load messages.
ProfileHandle *ProfileInit(const char *file);
int ProfileGetStr(const char *section, const char *key, char *value, int size,
                  const char *default_value, const ProfileHandle *pHandle);
// 1 and *pnValue converted when found; else 0 and *pnValue = default.
int ProfileGetVal(const char *section, const char *key, int *pnValue, int default_value,
                  const ProfileHandle *pHandle);
int ProfileGetInt(const char *section, const char *key, int default_value,
                  const ProfileHandle *pHandle);
// 1 when a header of exactly this section exists (the same rule as lookups).
int ProfileIsSectionExisted(const char *section, const ProfileHandle *pHandle);
void ProfileUninit(ProfileHandle *pHandle);

// Copies every key line of the source file into the destination in one atomic
// store. 1 done, 0 source unreadable or the store failed, -1 no memory. Prints the
// merged sections and keys (secret values masked) on standard output.
int MergeIniFile(const char *dest_file, const char *src_file);
// The same for a text in memory (left unchanged). 1 done, 0 the store failed.
int Update2IniFile(const char *ini_file, const char *content);

int isnewline(char c);    // CR or LF
int isend(char c);        // NUL
int isleftbarce(char c);  // "["
int isrightbrace(char c); // "]"

// ---- engine entry points: the same operations for any build ----
int IniReadString(const IniSettings *pSet, const char *section, const char *key, char *value,
                  int size, const char *default_value, const char *file);
int IniReadInt(const IniSettings *pSet, const char *section, const char *key, int default_value,
               const char *file);
int IniWriteString(const IniSettings *pSet, const char *section, const char *key,
                   const char *value, const char *file);
int IniWriteInt(const IniSettings *pSet, const char *section, const char *key, int value,
                const char *file);
int IniCheckKey(const IniSettings *pSet, const char *section, const char *key, const char *file);
int IniRemoveKey(const IniSettings *pSet, const char *section, const char *key, const char *file);
int IniRemoveSection(const IniSettings *pSet, const char *section, const char *file);
ProfileHandle *IniProfileInit(const IniSettings *pSet, const char *file);
int IniMergeFile(const IniSettings *pSet, const char *dest_file, const char *src_file);
int IniUpdateFile(const IniSettings *pSet, const char *ini_file, const char *content);

// 1 when section, key and value may be written (see write_profile_string).
int IniEntryIsSafe(const char *section, const char *key, const char *value);

// Whether a program can start with this configuration file: it (or what a
// symbolic link names) is a regular file that can be read, neither empty nor
// above nMaxText, and its text holds a header of the section (a valid file may
// still lack keys: their defaults apply). 1 usable; 0 with the reason ("is
// empty", "is not a regular file", ...) in pszWhy when it is given.
int IniFileUsable(const IniSettings *pSet, const char *file, const char *section, char *pszWhy,
                  size_t nWhySize);

// ---- batch changes: load once, change many times, store once ----
// The batch keeps its own copy of the text; IniBatchCommit takes the lock, reloads
// the file, replays the batch's changes on it and stores the result atomically, so
// no lock is held between the calls and no other writer's change is lost.
typedef struct IniBatch IniBatch;
// Null when the file exists but cannot be read or is too large (a missing file is
// an empty text). The batch is the caller's until IniBatchRelease.
IniBatch *IniBatchOpen(const IniSettings *pSet, const char *file);
// 1 applied to the batch, 0 refused (as write_profile_string).
int IniBatchSet(IniBatch *pBatch, const char *section, const char *key, const char *value);
int IniBatchSetInt(IniBatch *pBatch, const char *section, const char *key, int value);
// 1 removed from the batch's text, 0 not found.
int IniBatchRemoveKey(IniBatch *pBatch, const char *section, const char *key);
int IniBatchRemoveSection(IniBatch *pBatch, const char *section);
// Reads the batch's current text, as read_profile_string.
int IniBatchGet(IniBatch *pBatch, const char *section, const char *key, char *value, int size,
                const char *default_value);
// Number of changes waiting for the commit.
int IniBatchPending(const IniBatch *pBatch);
// 1 stored (or nothing to store), 0 failed: the file is unchanged and the changes
// stay pending.
int IniBatchCommit(IniBatch *pBatch);
void IniBatchRelease(IniBatch *pBatch); // null is ignored; pending changes are dropped

#ifdef __cplusplus
}

// ---- text-level operations (C++), on a text without NUL or 0xFF bytes ----
// Cuts a text at its first NUL or 0xFF byte.
void IniTextCut(std::string &strText);
// A profile handle over a text in memory (cut as IniTextCut does), named
// pszName in messages; null when the text is empty or no memory. Released
// with ProfileUninit.
ProfileHandle *ProfileInitText(const char *pszName, const std::string &strText);
// 1 and the value when the key is found.
int IniTextGet(const std::string &strText, const char *section, const char *key, std::string *pValue);
// 1 when the text now holds key=value (value replaced in place, the line keeps its
// line end; a new key becomes the first line of the section; a new section is
// appended); 0 when refused by IniEntryIsSafe.
int IniTextSet(std::string &strText, const char *section, const char *key, const char *value);
int IniTextRemoveKey(std::string &strText, const char *section, const char *key);
int IniTextRemoveSection(std::string &strText, const char *section);
int IniTextHasSection(const std::string &strText, const char *section);
// Applies a changes text (MergeIniFile's rules; bUpdate: Update2IniFile's line
// ends) to strDest without printing. The number of key lines applied.
int IniTextMerge(const IniSettings *pSet, std::string &strDest, const char *pSrc, size_t nSrc,
                 int bUpdate);
#endif

#endif
