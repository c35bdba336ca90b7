/*
 * Checks the event log file, the signal handlers and the log paths. The EventLog tests write
 * through WriteEventLog, read the raw file back and compare it with dates and times masked, since
 * those change from run to run. They share one log file and the logger's global state, which the
 * fixture resets before each test. The signal tests run in a forked child, because they redirect
 * standard output and one of them ends its process.
 */
#include "base/rivolog.h"

#include "sys/devpath.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

namespace {

const char *const LOG = "/opt/app/log/rivo.log";

// The device root must be set before the first mapped call of the process.
struct RootSetup {
    std::string strRoot;
    RootSetup()
    {
        // mkdtemp writes the chosen name into its argument, so this has to be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rivo-log-XXXXXX";
        strRoot = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        // mkdir makes one level at a time, so parents come before children.
        for (const char *d : {"/opt", "/opt/app", "/opt/app/log"})
            mkdir((strRoot + d).c_str(), 0755);
    }
} g_setup;

// Gives an empty string when the file does not exist.
std::string ReadLog()
{
    std::ifstream in(DevPath(LOG), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteRaw(const std::string &s)
{
    std::ofstream(DevPath(LOG), std::ios::binary | std::ios::trunc) << s;
}

class EventLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LogSetFile(LOG), 1);
        // Removing the file and forgetting the day belong together: the first entry of each test
        // then starts a new file with a day line, even if an earlier test has already logged
        // today.
        unlink(DevPath(LOG).c_str());
        LogSetEventLog(1);
        LogResetDay();
    }
};

bool Digits(const std::string &s, size_t nAt, size_t n)
{
    for (size_t i = nAt; i < nAt + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

bool IsDay(const std::string &l)
{
    return l.size() == 10 && Digits(l, 0, 4) && l[4] == '-' && Digits(l, 5, 2) && l[7] == '-' && Digits(l, 8, 2);
}

bool HasTime(const std::string &l)
{
    // The size test has to come first, since compare throws when its start lies past the end of
    // the string. The prefix, such as "01:02:03: ", is 10 characters long, which is why callers
    // skip 10.
    return l.size() >= 10 && Digits(l, 0, 2) && l[2] == ':' && Digits(l, 3, 2) && l[5] == ':' &&
           Digits(l, 6, 2) && l.compare(8, 2, ": ") == 0;
}

// The log as lines with the date and the time of day masked: "<day>" and
// "<t>text". A text that does not end with "\r\n" gives a last "<open>" line.
std::vector<std::string> Shape(const std::string &s, size_t nFrom = 0)
{
    std::vector<std::string> v;
    while (nFrom < s.size()) {
        size_t nEnd = s.find("\r\n", nFrom);
        if (nEnd == std::string::npos) {
            v.push_back("<open>" + s.substr(nFrom));
            break;
        }
        std::string l = s.substr(nFrom, nEnd - nFrom);
        v.push_back(IsDay(l) ? "<day>" : HasTime(l) ? "<t>" + l.substr(10) : l);
        nFrom = nEnd + 2;
    }
    return v;
}

TEST_F(EventLog, OffWritesNothing)
{
    LogSetEventLog(0);
    WriteEventLog("Begin");
    struct stat st;
    EXPECT_NE(stat(DevPath(LOG).c_str(), &st), 0) << "rivo.log created with LogFile 0";
}

TEST_F(EventLog, DayLinesAndEntries)
{
    WriteEventLog("Begin");
    WriteEventLog("Create session(fd=0x%x) from %s", 7, "127.0.0.1");
    // As after a restart on the same day: the day line comes again.
    LogResetDay();
    WriteEventLog("End");
    // SECURITY: a peer's text cannot start a line of its own.
    WriteEventLog("CreatePlayClient(Uri=%s), Remote=%s", "a\r\n12:00:00: forged", "127.0.0.1");
    std::vector<std::string> want = {"", "<day>", "<t>Begin", "<t>Create session(fd=0x7) from 127.0.0.1",
                                     "", "<day>", "<t>End",
                                     "<t>CreatePlayClient(Uri=a??12:00:00: forged), Remote=127.0.0.1"};
    EXPECT_EQ(Shape(ReadLog()), want);
}

TEST_F(EventLog, LongMessageIsCut)
{
    WriteEventLog("%s", std::string(1000, 'x').c_str());
    // The limit applies to the message without its time prefix, and the line end is still written
    // after the cut.
    std::vector<std::string> want = {"", "<day>", "<t>" + std::string(RIVO_LOG_MAX_MSG, 'x')};
    EXPECT_EQ(Shape(ReadLog()), want);
}

TEST_F(EventLog, CutBackTable)
{
    // Lines of 40 bytes with a known start.
    auto lines = [](size_t nSize) {
        std::string s;
        for (int i = 0; s.size() < nSize; ++i) {
            char buf[64];
            // The prefix takes 10 bytes, "line " 5, the number 23 and the line end 2, which makes
            // 40. So 51200 bytes are exactly 1280 lines, and 204801 bytes are 5120 lines and one
            // byte.
            snprintf(buf, sizeof buf, "%02d:%02d:%02d: line %023d\r\n", 1, 2, 3, i);
            s += buf;
        }
        return s.substr(0, nSize);
    };
    std::string strLines = lines(204801);
    // A line ends at byte 51200: the kept part starts with a whole line, the
    // first "\r\n" of the kept part is the end of that line.
    std::string strAligned = lines(51200) + lines(204801 - 51200);
    std::string strNoBreak = std::string(51200, 'a') + std::string(204801 - 51200, 'b');
    struct Case {
        const char *pszWhat;
        std::string strOld;
        std::string strKept;
    } cases[] = {
        {"204801 bytes: cut after the first line break past 51200", strLines,
         strLines.substr(strLines.find("\r\n", 51200) + 2)},
        {"line boundary at 51200", strAligned, strAligned.substr(strAligned.find("\r\n", 51200) + 2)},
        {"no line break after 51200: the tail is kept whole", strNoBreak, strNoBreak.substr(51200)},
        {"204800 bytes: not cut", lines(204800), lines(204800)},
    };
    for (const Case &c : cases) {
        WriteRaw(c.strOld);
        // Without this, the cases after the first would get no day line, as the day has not
        // changed.
        LogResetDay();
        WriteEventLog("after cut");
        std::string s = ReadLog();
        ASSERT_GE(s.size(), c.strKept.size()) << c.pszWhat;
        EXPECT_EQ(s.substr(0, c.strKept.size()), c.strKept) << c.pszWhat;
        EXPECT_EQ(Shape(s, c.strKept.size()), (std::vector<std::string>{"", "<day>", "<t>after cut"}))
            << c.pszWhat;
    }
    struct stat st;
    EXPECT_NE(stat((DevPath(LOG) + ".tmp").c_str(), &st), 0) << "temporary file left behind";
}

TEST_F(EventLog, TwoThreadsWriteWholeLines)
{
    const int N = 4000;
    const std::string strPad(40, 'p');
    auto writer = [&](int nThread) {
        for (int i = 0; i < N; ++i)
            WriteEventLog("thread %d entry %d %s", nThread, i, strPad.c_str());
    };
    std::thread t0(writer, 0), t1(writer, 1);
    t0.join();
    t1.join();
    std::string s = ReadLog();
    // 8000 entries of ~70 bytes: the file was cut several times.
    EXPECT_LE(s.size(), (size_t)RIVO_LOG_MAX_SIZE + 400);
    auto isEntry = [&](const std::string &l) {
        int nThread = -1, nEntry = -1, nLen = 0;
        // %n stores how far the scan got and does not count in the result, so 2 means both numbers
        // were read. The padding must then follow whole, which shows up a line mixed from two
        // threads.
        return HasTime(l) && sscanf(l.c_str() + 10, "thread %d entry %d %n", &nThread, &nEntry, &nLen) == 2 &&
               (nThread == 0 || nThread == 1) && l.substr(10 + (size_t)nLen) == strPad;
    };
    size_t nPos = 0;
    int nEntries = 0;
    std::string strLastEntry;
    while (nPos < s.size()) {
        size_t nEnd = s.find("\r\n", nPos);
        ASSERT_NE(nEnd, std::string::npos) << "file does not end with a line break";
        std::string line = s.substr(nPos, nEnd - nPos);
        if (isEntry(line)) {
            ++nEntries;
            strLastEntry = line;
        } else {
            ASSERT_TRUE(line.empty() || IsDay(line)) << "broken line: " << line;
        }
        nPos = nEnd + 2;
    }
    // A cut keeps about 153600 bytes, some 2100 entries of 72 bytes, so 1000 leaves a wide margin.
    EXPECT_GT(nEntries, 1000);
    // The writer that ended last wrote the file's last entry.
    EXPECT_NE(strLastEntry.find(" entry " + std::to_string(N - 1) + " "), std::string::npos) << strLastEntry;
}

// Runs body in a child whose standard output is captured; gives the output
// and the exit status.
std::string RunChild(void (*body)(), int *pnStatus)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        body();
        // Leaves without flushing stdio or running exit handlers, so the child does not go on as a
        // second test runner.
        _exit(0);
    }
    // The parent must drop its own write end, or read would never report the end of the output.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    // Waiting comes after reading, because a child that fills the pipe would block and never end.
    waitpid(pid, pnStatus, 0);
    return out;
}

void SignalsAwake()
{
    LogSetDaemon(0);
    InstallSignalHandlers();
    raise(SIGINT);
    raise(SIGPIPE);
    raise(SIGCHLD);
    LogPrintf("alive %d\n", 1);
    raise(SIGSEGV);
    LogPrintf("not reached\n");
}

void SignalsDaemon()
{
    LogSetDaemon(1);
    InstallSignalHandlers();
    raise(SIGINT);
    LogPrintf("silent\n");
    // Bypasses LogPrintf to show that standard output still works and that daemon mode alone
    // silences the log text.
    ssize_t r = write(STDOUT_FILENO, "direct\n", 7);
    (void)r;
}

TEST(Signals, InterruptGoesOnFaultEndsWithMinusOne)
{
    int nStatus = 0;
    std::string out = RunChild(SignalsAwake, &nStatus);
    const std::string strHead = "Catch: SIGINT\r\nCatch: SIGPIPE\r\nCatch: SIGCHLD\r\nalive 1\n";
    ASSERT_EQ(out.substr(0, strHead.size()), strHead) << out;
    unsigned int uDec = 0, uHex = 0;
    int nLen = 0;
    ASSERT_EQ(sscanf(out.c_str() + strHead.size(), "Catch(tid=%u[0x%x]): SIGSEGV\r\n%n", &uDec, &uHex, &nLen), 2)
        << out;
    EXPECT_EQ(out.size(), strHead.size() + (size_t)nLen) << out;
    EXPECT_EQ(uDec, uHex);
    EXPECT_GT(uDec, 0u);
    ASSERT_TRUE(WIFEXITED(nStatus));
    // An exit status keeps the low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(WEXITSTATUS(nStatus), 255);

    out = RunChild(SignalsDaemon, &nStatus);
    EXPECT_EQ(out, "direct\n");
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}

TEST(LogPaths, BelowTheParentOfTheExecutable)
{
    ASSERT_EQ(LogInitPaths(), 1);
    std::string strLog = LogFilePath(), strStatus = LogStatusPath();
    EXPECT_EQ(strLog.substr(strLog.size() - 13), "/log/rivo.log");
    // Taking off "rivostate.cur" (13 characters) and "rivo.log" (8) leaves the two directories,
    // which must be the same.
    EXPECT_EQ(strStatus.substr(0, strStatus.size() - 13), strLog.substr(0, strLog.size() - 8));
    EXPECT_EQ(strStatus.substr(strStatus.size() - 18), "/log/rivostate.cur");
    pthread_mutex_t mu;
    EXPECT_EQ(MutexInit(&mu), 0);
    EXPECT_EQ(MutexLock(&mu), 0);
    EXPECT_EQ(MutexUnlock(&mu), 0);
    EXPECT_EQ(MutexDestroy(&mu), 0);
}

} // namespace
