#include "sys/sig_handler.h"

#include "sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<SigUninitFunc> g_pfnUninit{nullptr};
std::atomic<bool> g_bStopping{false};
// Self-pipe: the stop handlers write the signal number, the watcher reads it.
int g_anPipe[2] = {-1, -1};
std::once_flag g_onceSetup;
int g_nSetupResult = -1;

const char *SrcName(void)
{
    const char *p = strrchr(__FILE__, '/');
    return p ? p + 1 : __FILE__;
}

// Async-signal-safe: appends the decimal form of nValue (>= 0) at pszOut.
size_t PutDecimal(char *pszOut, int nValue)
{
    char szTmp[12];
    size_t n = 0;
    unsigned int u = nValue < 0 ? 0u : (unsigned int)nValue;
    do {
        szTmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u && n < sizeof szTmp);
    for (size_t i = 0; i < n; i++)
        pszOut[i] = szTmp[n - 1 - i];
    return n;
}

size_t PutText(char *pszOut, const char *pszText)
{
    size_t n = strlen(pszText);
    memcpy(pszOut, pszText, n);
    return n;
}

void OnCrash(int nSig)
{
    int nSavedErrno = errno;
    // Built by hand: nothing of stdio is safe in a signal handler.
    char szLine[160];
    size_t n = 0;
    n += PutText(szLine + n, "INFO, SIG arrival, sig = ");
    n += PutDecimal(szLine + n, nSig);
    n += PutText(szLine + n, ", exit ... ..., ");
    n += PutText(szLine + n, SrcName());
    n += PutText(szLine + n, ":");
    n += PutDecimal(szLine + n, __LINE__);
    n += PutText(szLine + n, "\r\n");
    ssize_t nIgnored = write(STDOUT_FILENO, szLine, n);
    (void)nIgnored;
    errno = nSavedErrno;
    // SA_RESETHAND restored the default action; the raised signal is delivered
    // when this handler returns (a real fault re-faults the same way).
    raise(nSig);
}

void OnStop(int nSig)
{
    int nSavedErrno = errno;
    unsigned char c = (unsigned char)nSig;
    ssize_t nIgnored = write(g_anPipe[1], &c, 1); // a full pipe: a stop is already on its way
    (void)nIgnored;
    errno = nSavedErrno;
}

void *WatchThread(void *)
{
    for (;;) {
        unsigned char c = 0;
        ssize_t n = read(g_anPipe[0], &c, 1);
        if (n == 1)
            sig_fatal((int)c);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
    }
}

void Setup(void)
{
    if (pipe2(g_anPipe, O_CLOEXEC) != 0)
        return;
    // Only the writing end is non-blocking: the handler must never block.
    int nFlags = fcntl(g_anPipe[1], F_GETFL, 0);
    if (nFlags < 0 || fcntl(g_anPipe[1], F_SETFL, nFlags | O_NONBLOCK) < 0)
        goto fail;
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The watcher takes no signals itself, so a stop never interrupts it.
        sigset_t setAll, setOld;
        sigfillset(&setAll);
        pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
        pthread_t tid;
        int r = pthread_create(&tid, &attr, WatchThread, nullptr);
        pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
        pthread_attr_destroy(&attr);
        if (r != 0)
            goto fail;
    }
    g_nSetupResult = 0;
    return;
fail:
    close(g_anPipe[0]);
    close(g_anPipe[1]);
    g_anPipe[0] = g_anPipe[1] = -1;
}

void Install(int nSig, void (*pfn)(int), int nFlags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = pfn;
    sa.sa_flags = nFlags;
    sigemptyset(&sa.sa_mask);
    sigaction(nSig, &sa, nullptr);
}

} // namespace

int signal_handler_register(SigUninitFunc pfnUninit)
{
    g_pfnUninit.store(pfnUninit);
    std::call_once(g_onceSetup, Setup);
    if (g_nSetupResult != 0)
        return -1;
    for (int nSig : {SIGINT, SIGTERM, SIGQUIT})
        Install(nSig, OnStop, SA_RESTART);
    for (int nSig : {SIGFPE, SIGABRT, SIGSEGV})
        Install(nSig, OnCrash, SA_RESETHAND);
    for (int nSig : {SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE})
        Install(nSig, SIG_IGN, 0);
    return 0;
}

void sig_fatal(int nSig)
{
    trace_print("INFO, SIG arrival, sig = %d, exit ... ..., %s:%d\r\n", nSig, SrcName(), __LINE__);
    if (g_bStopping.exchange(true)) {
        // Another thread is already stopping the process; it will end us.
        for (;;)
            pause();
    }
    SigUninitFunc pfn = g_pfnUninit.load();
    if (pfn) {
        trace_print("INFO, SIGNAL = %d, uninitialize... ..., %s:%d\r\n", nSig, SrcName(), __LINE__);
        pfn();
    }
    exit(0);
}
