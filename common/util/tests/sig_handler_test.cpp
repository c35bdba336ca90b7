/*
 * Checks what signal_handler_register sets up, with each case in a forked child because the
 * expected outcome is often the end of the process. RunChild captures the child's output through a
 * pipe, may send it a signal once it is ready, and returns the text with the wait status. The
 * child's body registers the handler and then raises or awaits signals; the parent judges it by
 * exit code, ending signal and printed lines.
 */
#include "net/s_sock.h"
#include "sys/sig_handler.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

struct ChildResult {
    std::string strOut;
    int nStatus = -1;
};

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Runs fnBody in a forked child with its standard output captured. When
// pszReady is given, sends nSig to the child once that text has appeared.
// The child is killed if it is still there after 10 s.
ChildResult RunChild(const std::function<void()> &fnBody, const char *pszReady = nullptr, int nSig = 0)
{
    ChildResult res;
    int aPipe[2];
    if (pipe2(aPipe, O_CLOEXEC) != 0)
        return res;
    // Flushed before the fork, or the child would inherit buffered text and could print it into
    // the captured output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aPipe[1], STDOUT_FILENO);
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl); // no core files from the crash cases
        fnBody();
        // _exit keeps the child from running the parent's exit handlers. Status 99 shows that the
        // body returned without being ended.
        _exit(99);
    }
    // While the parent held this write end, read would not report end of file after the child's
    // death.
    close(aPipe[1]);
    bool bSent = false;
    long long nEnd = NowMs() + 10000;
    for (;;) {
        struct pollfd pfd = {aPipe[0], POLLIN, 0};
        long long nLeft = nEnd - NowMs();
        if (nLeft <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (poll(&pfd, 1, (int)nLeft) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(aPipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        res.strOut.append(buf, (size_t)n);
        // The whole text so far is searched, as the ready text may be split over two reads, such
        // as "rea" and "dy". bSent limits the child to one signal.
        if (pszReady && !bSent && res.strOut.find(pszReady) != std::string::npos) {
            kill(pid, nSig);
            bSent = true;
        }
    }
    close(aPipe[0]);
    // Also reaps a child killed at the deadline; its status then names SIGKILL, which none of the
    // tests accept.
    waitpid(pid, &res.nStatus, 0);
    return res;
}

// Waits for the process to be ended by a signal. Short steps: sanitizer
// runtimes hand a signal to the program only at their next library call.
void WaitToBeEnded()
{
    // 800 steps of 10 ms make about 8 s, under the parent's 10 s, so a child that no signal ends
    // normally reaches status 99 before it is killed.
    for (int i = 0; i < 800; i++)
        sleep_s(10);
}

size_t Count(const std::string &strHay, const std::string &strNeedle)
{
    size_t n = 0;
    // Searching from pos + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t pos = strHay.find(strNeedle); pos != std::string::npos; pos = strHay.find(strNeedle, pos + 1))
        n++;
    return n;
}

void Uninit()
{
    printf("uninit-called\n");
    // Standard output is a pipe here and so fully buffered; without the flush the line would be
    // lost if the process left through _exit.
    fflush(stdout);
}

TEST(SigHandler, StopSignalsRunTheCallbackOnceAndExitZero)
{
    for (int nSig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(nSig));
        ChildResult r = RunChild(
            [] {
                if (signal_handler_register(Uninit) != 0)
                    _exit(98);
                printf("ready\n");
                fflush(stdout);
                WaitToBeEnded();
            },
            "ready\n", nSig);
        ASSERT_TRUE(WIFEXITED(r.nStatus)) << r.strOut;
        EXPECT_EQ(WEXITSTATUS(r.nStatus), 0) << r.strOut;
        EXPECT_EQ(Count(r.strOut, "INFO, SIG arrival, sig = " + std::to_string(nSig) + ", exit ... ..., sig_handler.cpp:"), 1u)
            << r.strOut;
        EXPECT_EQ(Count(r.strOut, "INFO, SIGNAL = " + std::to_string(nSig) + ", uninitialize... ..., sig_handler.cpp:"), 1u)
            << r.strOut;
        EXPECT_EQ(Count(r.strOut, "uninit-called\n"), 1u) << r.strOut;
    }
}

TEST(SigHandler, RepeatedStopSignalsCallTheCallbackOnce)
{
    ChildResult r = RunChild([] {
        signal_handler_register(Uninit);
        // Neither a repeat of the same stop signal nor a different one in between may start the
        // callback again.
        raise(SIGTERM);
        raise(SIGINT);
        raise(SIGTERM);
        WaitToBeEnded();
    });
    ASSERT_TRUE(WIFEXITED(r.nStatus)) << r.strOut;
    EXPECT_EQ(WEXITSTATUS(r.nStatus), 0);
    EXPECT_EQ(Count(r.strOut, "uninit-called\n"), 1u) << r.strOut;
}

TEST(SigHandler, WithoutCallbackOnlyTheArrivalIsLogged)
{
    ChildResult r = RunChild([] {
        signal_handler_register(nullptr);
        raise(SIGTERM);
        WaitToBeEnded();
    });
    ASSERT_TRUE(WIFEXITED(r.nStatus)) << r.strOut;
    EXPECT_EQ(WEXITSTATUS(r.nStatus), 0);
    EXPECT_NE(r.strOut.find("INFO, SIG arrival, sig = 15"), std::string::npos) << r.strOut;
    EXPECT_EQ(r.strOut.find("uninitialize"), std::string::npos) << r.strOut;
}

void TouchProtectedPage()
{
    void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // volatile keeps the compiler from dropping a store whose value is never read. If mmap failed,
    // the child would live on to status 99 and the case would fail.
    if (p != MAP_FAILED)
        *(volatile int *)p = 1;
}

TEST(SigHandler, FatalSignalsPrintTheLineAndDieByTheSignal)
{
    struct Case {
        const char *pszName;
        int nSig;
        void (*pfnCrash)();
    } aCases[] = {
        {"raised SIGSEGV", SIGSEGV, [] { raise(SIGSEGV); }},
        {"real memory fault", SIGSEGV, TouchProtectedPage},
        {"abort", SIGABRT, [] { abort(); }},
        {"raised SIGFPE", SIGFPE, [] { raise(SIGFPE); }},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        ChildResult r = RunChild([&c] {
            signal_handler_register(Uninit);
            c.pfnCrash();
            WaitToBeEnded();
        });
        ASSERT_TRUE(WIFSIGNALED(r.nStatus)) << "status " << r.nStatus << ": " << r.strOut;
        // The parent must see the original signal as the cause of death, not an exit code or
        // another signal.
        EXPECT_EQ(WTERMSIG(r.nStatus), c.nSig);
        std::string strLine = "INFO, SIG arrival, sig = " + std::to_string(c.nSig) + ", exit ... ..., sig_handler.cpp:";
        EXPECT_NE(r.strOut.find(strLine), std::string::npos) << r.strOut;
        EXPECT_EQ(r.strOut.find("uninit-called"), std::string::npos) << "no callback in a crash: " << r.strOut;
    }
}

TEST(SigHandler, TerminalAndPipeSignalsAreIgnored)
{
    ChildResult r = RunChild([] {
        signal_handler_register(Uninit);
        // By default SIGPIPE and SIGHUP end a process, while SIGTTIN and SIGTTOU stop it. Reaching
        // status 7 therefore shows that all four were ignored.
        for (int nSig : {SIGPIPE, SIGHUP, SIGTTIN, SIGTTOU})
            raise(nSig);
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(r.nStatus)) << r.strOut;
    EXPECT_EQ(WEXITSTATUS(r.nStatus), 7);
    EXPECT_EQ(r.strOut, "");
}

} // namespace
