// Process-wide signal handling.
//  - SIGINT, SIGTERM, SIGQUIT: an orderly stop. The signal handler only wakes a
//    small watcher thread, which runs sig_fatal in normal thread context: it logs,
//    calls the registered uninitialise callback once and exits with status 0.
//  - SIGFPE, SIGABRT, SIGSEGV: a crash. The handler writes a fixed line to
//    standard output with write(2) and re-raises the signal with its default
//    action, so the process dies by that signal (and dumps core where enabled).
//  - SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE: ignored.
#ifndef MORU_SIG_HANDLER_H
#define MORU_SIG_HANDLER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*SigUninitFunc)(void);

// Stores pfnUninit (may be null; a later call replaces it) and installs the
// handlers above. The first call starts the watcher thread, which lives until
// the process ends. 0, or -1 when the watcher cannot be set up.
int signal_handler_register(SigUninitFunc pfnUninit);

// The orderly stop for signal nSig: logs "INFO, SIG arrival ..." and, with a
// callback stored, "INFO, SIGNAL = ..., uninitialize..." and calls it; then
// exit(0). Never returns. Must not be called from a signal handler.
void sig_fatal(int nSig);

#ifdef __cplusplus
}
#endif

#endif
