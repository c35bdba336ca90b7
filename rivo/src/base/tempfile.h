// Names of the server's temporary files (configuration change files): device
// paths "/mnt/ramdisk0/tmp%u-%d" (or "/tmp/tmp%u-%d" when /mnt/ramdisk0 cannot
// be opened) from the tick count and a random number, plus a suffix. The file
// is created with O_EXCL (mode 0600), so a name is never one that existed and
// nothing is overwritten. Random numbers come from the kernel, never from the
// process-wide rand() state.
#ifndef RIVO_TEMPFILE_H
#define RIVO_TEMPFILE_H

#include <stddef.h>

// Creates a new empty file and writes its device path into pszOut (nSize bytes)
// followed by pszSuffix (null or "": none). 1 done, 0 failed (pszOut "").
int MakeTempFileName(char *pszOut, size_t nSize, const char *pszSuffix);
// As MakeTempFileName and returns the new file open for reading and writing
// (close-on-exec), or -1.
int MakeTempFileOpen(char *pszOut, size_t nSize, const char *pszSuffix);

// For tests: replaces the tick and random sources (null restores the default).
void MakeTempFileSetSources(unsigned int (*pfnTick)(void), unsigned int (*pfnRandom)(void));

#endif
