// Running outside programs: an argument vector, never a shell. A bare tool name
// is looked up on PATH on the device, and only under $DEVICE_ROOT/{bin,sbin,
// usr/bin,usr/sbin} when DEVICE_ROOT is set, so a test never runs a host tool.
// The child gets no descriptor beyond 0-2 (others are closed).
#ifndef MORU_SPAWNER_H
#define MORU_SPAWNER_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Resolves the program of a command to a host path. 1 found, 0 missing (logged).
int SpawnResolve(const char *pszTool, char *pszOut, size_t nSize);

// Runs argv (argv[0] the tool, null-terminated) and waits at most nTimeoutMs
// (<= 0: no limit) for it. A child past its time is killed and reaped.
// Returns 1 when the child ran and exited; *pnExit (may be null) gets its exit
// status, or 128 + signal. 0 when it could not be started or timed out.
int SpawnRun(const char *const argv[], int nTimeoutMs, int *pnExit);

// As SpawnRun; with bQuiet the child's standard output and error go to
// /dev/null (a tool whose complaints mean nothing to the caller).
int SpawnRunQuiet(const char *const argv[], int nTimeoutMs, int *pnExit, int bQuiet);

// As SpawnRun, with the child's standard output captured into pBuf (NUL-
// terminated, at most nSize - 1 bytes; the rest is read and dropped).
// *pnLen (may be null) gets the number of bytes kept.
int SpawnCapture(const char *const argv[], int nTimeoutMs, char *pBuf, size_t nSize,
                 size_t *pnLen, int *pnExit);

// As SpawnCapture, with the child's working folder pszCwd (a device path;
// NULL: the caller's). A folder that cannot be entered fails the start.
int SpawnCaptureIn(const char *const argv[], const char *pszCwd, int nTimeoutMs, char *pBuf,
                   size_t nSize, size_t *pnLen, int *pnExit);

// Starts argv without waiting for it; the child is re-parented to init, so it
// never becomes a zombie of ours. 1 started, 0 failed.
int SpawnDetached(const char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
