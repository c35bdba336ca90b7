/*
 * Runs external tools without a shell, either waited for, with their output captured, or detached.
 * Start resolves the tool with SpawnResolve and launches it with posix_spawn; WaitChild then reaps
 * it, killing it first if the deadline passes. SpawnRun and SpawnCapture are short forms of
 * SpawnRunQuiet and SpawnCaptureIn. SpawnDetached takes its own way with two forks, so that the
 * caller has no child left to wait for. In the waited calls a timeout of zero or less means no
 * limit, and a result of 1 says that the tool ended, not that it succeeded.
 */
#include "sys/spawner.h"

#include "sys/devpath.h"
#include "sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace {

// Directories can carry execute permission too, so a regular file is demanded as well. stat
// follows links, so a linked tool counts.
bool IsExecutable(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for pid with a deadline. A pidfd makes the wait sleep in poll; without
// one we fall back to a short sleep between checks.
bool WaitChild(pid_t pid, int nTimeoutMs, int *pnStatus)
{
    // Zero stands for no deadline.
    int64_t nEnd = nTimeoutMs > 0 ? NowMs() + nTimeoutMs : 0;
    // Gives -1 where the kernel lacks the call; the loop then polls with nanosleep.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    for (;;) {
        int st = 0;
        // Checked before the deadline, so a child that has already ended is reported as ended even
        // if its time has run out.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0)
                close(pidfd);
            *pnStatus = st;
            return true;
        }
        // With no child to wait for there is nothing to kill, and *pnStatus stays unset.
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0)
                close(pidfd);
            return false;
        }
        int nWait = 100;
        if (nEnd) {
            int64_t nLeft = nEnd - NowMs();
            if (nLeft <= 0)
                break;
            if (nLeft < nWait)
                nWait = (int)nLeft;
        }
        if (pidfd >= 0) {
            struct pollfd pfd = {pidfd, POLLIN, 0};
            poll(&pfd, 1, nWait);
        } else {
            struct timespec ts = {0, 5 * 1000000};
            nanosleep(&ts, nullptr);
        }
    }
    // The wait after the kill is needed to reap the child, which would otherwise remain as a
    // zombie.
    kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0)
        close(pidfd);
    return false;
}

// Follows the shell's convention: an exit status is given as it is, and death by signal 9 becomes
// 137.
int ExitOf(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// Launches argv[0] and stores its pid without waiting; after true the caller must reap the child.
// nOutFd becomes the child's standard output when it is not negative, and bQuiet sends both output
// streams to /dev/null.
bool Start(const char *const argv[], int nOutFd, pid_t *pPid, const char *pszCwd = nullptr, bool bQuiet = false)
{
    char szPath[1024];
    if (!argv || !argv[0] || !SpawnResolve(argv[0], szPath, sizeof szPath))
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (nOutFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, nOutFd, 1);
    if (bQuiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order they were added. This one must follow the dup2, or nOutFd
    // would be closed before it was copied to descriptor 1.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string strCwd;
    if (pszCwd) {
        strCwd = DevPath(pszCwd);
        posix_spawn_file_actions_addchdir_np(&fa, strCwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
    int rc = posix_spawn(pPid, szPath, &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        trace_print("Spawn(%s) failed: %s\r\n", argv[0], strerror(rc));
        return false;
    }
    return true;
}

} // namespace

// A name with a slash is taken as a device path. A bare name is looked up in four fixed
// directories under a device root, or else along PATH, and the first executable match wins.
int SpawnResolve(const char *pszTool, char *pszOut, size_t nSize)
{
    if (!pszTool || !*pszTool || !pszOut || nSize == 0)
        return 0;
    std::string strFound;
    if (strchr(pszTool, '/')) {
        std::string p = DevPath(pszTool);
        if (IsExecutable(p))
            strFound = p;
    } else if (*DevRoot()) {
        // SECURITY: under a device root only the root's own tools run.
        static const char *const s_aDirs[] = {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"};
        for (const char *d : s_aDirs) {
            std::string p = std::string(DevRoot()) + d + pszTool;
            if (IsExecutable(p)) {
                strFound = p;
                break;
            }
        }
    } else {
        const char *pszPathEnv = getenv("PATH");
        std::string strPath = pszPathEnv && *pszPathEnv ? pszPathEnv : "/bin:/sbin:/usr/bin:/usr/sbin";
        size_t nPos = 0;
        // For "/bin:/sbin" the entries start at 0 and 5; the second ends at the text's length, 10,
        // and nPos becomes 11, which stops the loop. Empty entries are skipped and do not mean the
        // current directory.
        while (nPos <= strPath.size()) {
            size_t nEnd = strPath.find(':', nPos);
            if (nEnd == std::string::npos)
                nEnd = strPath.size();
            std::string d = strPath.substr(nPos, nEnd - nPos);
            if (!d.empty()) {
                std::string p = d + "/" + pszTool;
                if (IsExecutable(p)) {
                    strFound = p;
                    break;
                }
            }
            nPos = nEnd + 1;
        }
    }
    // A path that does not fit is treated like a missing tool, since a cut path would name
    // something else.
    if (strFound.empty() || strFound.size() >= nSize) {
        trace_print("SpawnResolve(%s): tool not found!\r\n", pszTool);
        return 0;
    }
    memcpy(pszOut, strFound.c_str(), strFound.size() + 1);
    return 1;
}

int SpawnRun(const char *const argv[], int nTimeoutMs, int *pnExit)
{
    return SpawnRunQuiet(argv, nTimeoutMs, pnExit, 0);
}

int SpawnRunQuiet(const char *const argv[], int nTimeoutMs, int *pnExit, int bQuiet)
{
    pid_t pid;
    if (!Start(argv, -1, &pid, nullptr, bQuiet != 0))
        return 0;
    int st = 0;
    if (!WaitChild(pid, nTimeoutMs, &st)) {
        trace_print("SpawnRun(%s): no end within %d ms, killed\r\n", argv[0], nTimeoutMs);
        return 0;
    }
    // Written only on success, so after a result of 0 the caller's value is unchanged.
    if (pnExit)
        *pnExit = ExitOf(st);
    return 1;
}

int SpawnCapture(const char *const argv[], int nTimeoutMs, char *pBuf, size_t nSize,
                 size_t *pnLen, int *pnExit)
{
    return SpawnCaptureIn(argv, NULL, nTimeoutMs, pBuf, nSize, pnLen, pnExit);
}

// Reads standard output until end of file, then waits for the exit, both within one deadline. On a
// timeout pBuf still holds the terminated text read so far. Standard error is not captured.
int SpawnCaptureIn(const char *const argv[], const char *pszCwd, int nTimeoutMs, char *pBuf, size_t nSize,
                   size_t *pnLen, int *pnExit)
{
    if (pnLen)
        *pnLen = 0;
    if (!pBuf || nSize == 0)
        return 0;
    pBuf[0] = '\0';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    pid_t pid;
    if (!Start(argv, fds[1], &pid, pszCwd)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    // The parent's copy of the writing end must go, or read would never see end of file.
    close(fds[1]);
    size_t nLen = 0;
    int64_t nEnd = nTimeoutMs > 0 ? NowMs() + nTimeoutMs : 0;
    bool bTimedOut = false;
    for (;;) {
        int nWait = -1;
        if (nEnd) {
            // Worked out anew each round, so a tool that keeps printing cannot extend its time.
            int64_t nLeft = nEnd - NowMs();
            if (nLeft <= 0) {
                bTimedOut = true;
                break;
            }
            nWait = (int)nLeft;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int r = poll(&pfd, 1, nWait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            bTimedOut = r == 0;
            break;
        }
        char tmp[4096];
        ssize_t n = read(fds[0], tmp, sizeof tmp);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Output beyond the buffer is still read but dropped, so the child never blocks on a full
        // pipe. With nSize 1024 and 1000 bytes stored, 23 more are kept.
        size_t nKeep = nSize - 1 - nLen;
        if ((size_t)n < nKeep)
            nKeep = (size_t)n;
        memcpy(pBuf + nLen, tmp, nKeep);
        nLen += nKeep;
    }
    close(fds[0]);
    pBuf[nLen] = '\0';
    if (pnLen)
        *pnLen = nLen;
    // A child that outlived its time gets 1 ms more, then is killed and reaped.
    int nLeftMs = 0;
    // The wait gets what reading left over: after 7000 of 10000 ms, 3000 remain. It must not drop
    // to 0 here, because WaitChild takes 0 as no limit.
    if (nEnd) {
        int64_t nLeft = nEnd - NowMs();
        nLeftMs = bTimedOut || nLeft < 1 ? 1 : (int)nLeft;
    }
    int st = 0;
    // WaitChild comes first in the condition so that the child is reaped even when reading has
    // already timed out.
    if (!WaitChild(pid, nLeftMs, &st) || bTimedOut) {
        trace_print("SpawnCapture(%s): no end within %d ms, killed\r\n", argv[0], nTimeoutMs);
        return 0;
    }
    if (pnExit)
        *pnExit = ExitOf(st);
    return 1;
}

// Returns 1 once the second fork has succeeded. A failing execve shows only as status 127 in the
// detached process, which the caller does not see.
int SpawnDetached(const char *const argv[])
{
    // Resolved before the fork because the lookup allocates memory and logs, neither of which is
    // allowed in the child of a threaded process.
    char szPath[1024];
    if (!argv || !argv[0] || !SpawnResolve(argv[0], szPath, sizeof szPath))
        return 0;
    // Only async-signal-safe calls between fork and exec: the caller may have threads.
    pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        setsid();
        // The middle process exits at once, so the tool is handed to init or a subreaper. Not
        // being the session leader, it cannot pick up a controlling terminal by opening one.
        pid_t g = fork();
        if (g == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // exec resets caught signals by itself but keeps ignored ones ignored, so they are set
            // back here.
            for (int s = 1; s < NSIG; ++s)
                signal(s, SIG_DFL);
            syscall(SYS_close_range, 3, ~0U, 0);
            execve(szPath, const_cast<char *const *>(argv), environ);
            _exit(127);
        }
        _exit(g < 0 ? 1 : 0);
    }
    int st = 0;
    // Reaps only the short-lived middle process, so this does not wait for the tool.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
