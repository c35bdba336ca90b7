// Command line of the device programs: "-c <name>" names the configuration
// file, "-daemond" (any case) asks for daemon mode. Shared by rivo.exe, pusher
// and discovery; the log lines go to standard output through trace_print.
#ifndef MORU_CMDLINE_H
#define MORU_CMDLINE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Scans argv[1] .. argv[argc-1] from left to right. An argument starting with
// "-c" takes the following argument as the configuration name (a later one
// wins; the following argument is still examined itself); "-daemond" compared
// without regard to case sets the flag; anything else is ignored. *ppszName
// (may be null) gets the name, pszDefault when none was given; it points into
// argv or at pszDefault. Returns 1 when "-daemond" was seen, else 0.
int CmdLineParse(int argc, char *const argv[], const char *pszDefault, const char **ppszName);

// 1 when an argument is none of these: "-c" and its name, and "-daemond" when
// bDaemond is set; the program then shows its usage line. 0 otherwise.
int CmdLineHasUnknown(int argc, char *const argv[], int bDaemond);

// CmdLineParse, then the configuration path into pszOut (nSize bytes): a name
// without '/' becomes "<parent>/cfg/<name>" where <parent> is the directory
// above the executable's (a device path); a name with '/' is used as it is.
// Logs "cfg=%s\r\n". Returns 1 with "-daemond", 0 without, -1 (pszOut empty)
// when the parent directory cannot be found or the path does not fit.
int GetCfgPath(int argc, char *const argv[], const char *pszDefault, char *pszOut, size_t nSize);

#ifdef __cplusplus
}
#endif

#endif
