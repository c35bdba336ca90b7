/*
 * Tests the debug console on two levels. The ConsoleTest cases feed chunks of input straight to
 * in_tsk with a session of their own and compare the bytes it leaves in the session, the history
 * and the words handed to a stub handler. The ConsoleWire cases log in over loopback TCP and check
 * take-over, holding, login slots, log redirection and stopping. A process runs one console at a
 * time, so each test that starts it must also stop it, and commands are registered after the
 * start.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// openssl passwd -6 -salt abcdefgh secret
const char kHash[] =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";
// The clear text of kHash: change the two together, or every login over the wire fails.
const char kPwd[] = "secret";
// Ends with the first prompt, so a client that has seen it knows the console is ready for a
// command line.
const char kBannerEnd[] = "(type 'mode char' to turn on character mode)\r\n\r\n$->";

// Words of the latest call of the Words handler. Clear it before feeding a line, or the result of
// an earlier line could pass for the new one.
std::vector<std::string> g_vWords;

// Copies the words into strings, so the test can look at them after in_tsk has returned.
int Words(int argc, char **argv, char *pszOut)
{
    g_vWords.assign(argv, argv + argc);
    snprintf(pszOut, CLI_BUF_SIZE, "words=%d", argc);
    return 0;
}

// Fills the buffer to its last byte and writes no NUL, so the console itself has to find the end
// of the answer.
int Big(int, char **, char *pszOut)
{
    memset(pszOut, 'B', CLI_BUF_SIZE);
    return 0;
}

// Binds to port 0, which makes the kernel pick a free port, reads the number back and closes the
// socket. Nothing reserves the port afterwards, so a caller that needs a running console should go
// through StartConsole, which tries again.
unsigned short FreePort()
{
    const int nFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nFd, (struct sockaddr *)&sa, sizeof sa);
    socklen_t n = sizeof sa;
    getsockname(nFd, (struct sockaddr *)&sa, &n);
    close(nFd);
    return ntohs(sa.sin_port);
}

// Starts the console on a free port of 127.0.0.1 (another test may take a
// port between the probe and the bind: then the next one).
unsigned short StartConsole()
{
    for (int i = 0; i < 50; i++) {
        const unsigned short nPort = FreePort();
        if (cli_start("127.0.0.1", nPort, kHash) == 0)
            return nPort;
    }
    // 0 is never a port the console runs on, so callers test for it.
    return 0;
}

// Call it once after each start: a set or command name that is already there gives -1 and fails
// the assertion. A failed ASSERT leaves only this function, so the caller goes on with the
// commands registered so far, though the test counts as failed.
void RegisterPush()
{
    ASSERT_EQ(add_cmd_set("push", "system configure & statistics info"), 0);
    ASSERT_EQ(add_cmd_set("sys", "system"), 0);
    ASSERT_EQ(add_cmd("push", "SetCliLogOn", "set cli log on", setCliLogOn), 0);
    ASSERT_EQ(add_cmd("push", "SetCliLogOff", "set cli log off", setCliLogOff), 0);
    ASSERT_EQ(add_cmd("push", "HoldCli", "\thold cli control to keep others from kicking me off", holdCli), 0);
    ASSERT_EQ(add_cmd("push", "UnholdCli", "release cli control", unholdCli), 0);
    ASSERT_EQ(add_cmd("push", "SetMdArea", "add/del/modify md area info", Words), 0);
    ASSERT_EQ(add_cmd("push", "Big", "a long answer", Big), 0);
}

// Gives each test a running console with the commands registered, and a session that belongs to no
// connection. Tests may release m_pSess and put a new one in its place; TearDown releases
// whichever is there at the end.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_nPort = StartConsole();
        ASSERT_NE(m_nPort, 0);
        RegisterPush();
        m_pSess = CliSessionCreate();
        ASSERT_NE(m_pSess, nullptr);
    }
    void TearDown() override
    {
        CliSessionRelease(m_pSess);
        EXPECT_EQ(cli_stop(), 0);
    }
    // Output of one chunk ("" when in_tsk gave -1: *pnResult tells).
    std::string Feed(const std::string &s, int *pnResult = nullptr)
    {
        // The result is the number of bytes in szOut, or -1 when the session is to end. The string
        // is built from that count, not from a terminating NUL.
        const int n = in_tsk(s.data(), (int)s.size(), m_pSess);
        if (pnResult)
            *pnResult = n;
        return n < 0 ? std::string() : std::string(m_pSess->szOut, (size_t)n);
    }
    unsigned short m_nPort = 0;
    CliSession *m_pSess = nullptr;
};

// Each row runs in a new session, so neither the selected set nor the history leaks into the next
// row. The expected text is exact, down to the carriage returns that redraw the line.
TEST_F(ConsoleTest, LineEditorTable)
{
    // The escape sequences a terminal sends for the left, right, up and down keys.
    const std::string L = "\x1b[D", R = "\x1b[C", U = "\x1b[A", D = "\x1b[B";
    const std::string NR = " is NOT recognized as an internal or external command.\r\n";
    struct Case {
        const char *pszName;
        // Each string is one call of in_tsk, and where the input is split matters: "push\r"
        // followed by a separate "\n" must not run a second, empty line.
        std::vector<std::string> vSetup; // chunks fed before, output not checked
        // A std::string, since input may hold a NUL: the CR NUL row gives the length 6 to keep it.
        std::string strChunk;
        std::string strOut;
    };
    // A redraw returns to column 0, blanks the old text if it must, writes the new text and then
    // writes the part before the cursor again to place the cursor. Take "abc" with the cursor
    // before "c": BS gives "\r$->   " to wipe three characters, "\r$->ac" for the new line and
    // "\r$->a" to stop after "a".
    const std::vector<Case> cases = {
        {"set name selects the set", {}, "push\r\n", "\r\npush$->"},
        {"exit leaves the set", {"push\r\n"}, "exit\r\n", "\r\n$->"},
        {"set names ignore case", {}, "PUSH\r\n", "\r\npush$->"},
        {"empty line", {}, "\r\n", "\r\n$->"},
        {"line mode: blanks around the line", {}, "  push \t\r\n", "\r\npush$->"},
        {"two lines in one chunk", {}, "push\r\nexit\r\n", "\r\npush$->\r\n$->"},
        {"CR NUL ends the line", {}, std::string("push\r\0", 6), "\r\npush$->"},
        {"LF after a chunk that ended in CR", {"push\r"}, "\n", ""},
        {"unknown line", {}, "foo\r\n", "\r\n'foo'" + NR + "\r\n$->"},
        {"unknown command in a set", {"push\r\n"}, "Nope 1\r\n", "\r\n'Nope 1'" + NR + "\r\npush$->"},
        {"help lists the sets", {}, "?\r\n",
         "\r\npush\t\tsystem configure & statistics info\r\nsys\t\tsystem\r\n$->"},
        {"Ho and Tab complete to HoldCli", {"push\r\n", "Ho"}, "\t", "\rpush$->HoldCli"},
        {"Tab with several matches lists them", {"push\r\n", "SetCli"}, "\t",
         "\r\nSetCliLogOn\t\tset cli log on\r\nSetCliLogOff\t\tset cli log off\r\n\rpush$->SetCli"},
        {"Tab without a match redraws", {"xyz"}, "\t", "\r$->xyz"},
        {"Tab on an empty line redraws", {}, "\t", "\r$->"},
        {"typed text is echoed", {"ab"}, "c", "\r$->abc"},
        {"BS deletes before the cursor", {"abc"}, "\x08", "\r$->   \r$->ab"},
        {"BS in the middle", {"abc", L}, "\x08", "\r$->   \r$->ac\r$->a"},
        {"BS on an empty line", {}, "\x08", ""},
        {"DEL deletes at the cursor", {"abc", L}, "\x7f", "\r$->   \r$->ab"},
        {"DEL at the end does nothing", {"abc"}, "\x7f", ""},
        {"left", {"abc"}, L, "\r$->abc\r$->ab"},
        {"left at the start", {"abc", L, L, L}, L, ""},
        {"right", {"abc", L}, R, "\r$->abc"},
        {"insert in the middle", {"ac", L}, "b", "\r$->abc\r$->ab"},
        {"other escape empties the line", {"abc"}, "\x1bOP", "\r$->   \r$->"},
        {"telnet command is ignored", {"abc"}, "\xff\xfb\x01", ""},
        {"up on an empty history", {}, U, ""},
        {"up shows the newest", {"a\r\n", "b\r\n"}, U, "\r$->b"},
        {"up again erases and shows the older", {"a\r\n", "b\r\n", U}, U, "\r$-> \r$->a"},
        {"up at the oldest", {"a\r\n", "b\r\n", U, U}, U, ""},
        {"down to the newer", {"a\r\n", "b\r\n", U, U}, D, "\r$-> \r$->b"},
        {"down at the newest", {"a\r\n", U}, D, ""},
        {"a run line resets the browsing", {"a\r\n", "b\r\n", U, U, "\r\n"}, U, "\r$->a"},
    };
    for (const Case &c : cases) {
        CliSessionRelease(m_pSess);
        m_pSess = CliSessionCreate();
        for (const std::string &s : c.vSetup)
            Feed(s);
        int nResult = 0;
        EXPECT_EQ(Feed(c.strChunk, &nResult), c.strOut) << c.pszName;
        // Feed gives "" both for no output and for an ended session; only the result tells them
        // apart.
        EXPECT_GE(nResult, 0) << c.pszName;
    }
}

// "quit" ends the session from anywhere, "exit" only outside a set. Feed overwrites nResult for
// each chunk, so the last chunk is the one that must give -1.
TEST_F(ConsoleTest, SessionEnds)
{
    const std::vector<std::vector<std::string>> cases = {
        {"quit\r\n"}, {"exit\r\n"}, {"push\r\n", "quit\r\n"}, {"push\r\n", "QUIT\r\n"}, {"push\r\nquit\r\n"}};
    for (const auto &chunks : cases) {
        CliSessionRelease(m_pSess);
        m_pSess = CliSessionCreate();
        int nResult = 0;
        for (const std::string &s : chunks)
            Feed(s, &nResult);
        EXPECT_EQ(nResult, -1) << chunks.back();
    }
}

TEST_F(ConsoleTest, HandlersGetTheWords)
{
    Feed("push\r\n");
    struct Case {
        const char *pszLine;
        std::vector<std::string> vWords;
    };
    // Single quotes join words and are taken off, and an empty pair makes an empty word. Without a
    // closing quote the opening one stays in the word, and a backslash before a quote keeps it
    // from closing, with the backslash left in. Word 0 is the command as typed, not as registered.
    const Case cases[] = {
        {"SetMdArea 'a b' c", {"SetMdArea", "a b", "c"}},
        {"setmdarea\tx  y", {"setmdarea", "x", "y"}},
        {"SetMdArea 'a b", {"SetMdArea", "'a b"}},
        {"SetMdArea 'a\\'b' c", {"SetMdArea", "a\\'b", "c"}},
        {"SetMdArea '' z", {"SetMdArea", "", "z"}},
    };
    for (const Case &c : cases) {
        g_vWords.clear();
        const std::string strOut = Feed(std::string(c.pszLine) + "\r\n");
        EXPECT_EQ(g_vWords, c.vWords) << c.pszLine;
        EXPECT_EQ(strOut, "\r\nwords=" + std::to_string(c.vWords.size()) + "\r\n\r\npush$->") << c.pszLine;
    }
    // More than 128 words: the first 128.
    std::string strLine = "SetMdArea";
    // Makes 201 words in about 900 characters, well below the line limit, so that only the word
    // limit can cut here.
    for (int i = 0; i < 200; i++)
        strLine += " w" + std::to_string(i);
    Feed(strLine + "\r\n");
    ASSERT_EQ(g_vWords.size(), (size_t)CLI_MAX_WORDS);
    // The command name takes the first of the 128 places, so the last word kept is w126, not w127.
    EXPECT_EQ(g_vWords.back(), "w126");
}

TEST_F(ConsoleTest, BoundedLineAndOutput)
{
    // The edit line keeps 2047 characters, typed or arriving with the line end.
    const std::string strA(3000, 'a');
    Feed(strA);
    // The rest of the 3000 characters is dropped, not kept for the next line.
    EXPECT_EQ(m_pSess->nEnd, CLI_LINE_SIZE - 1);
    std::string strOut = Feed("\r\n");
    EXPECT_NE(strOut.find("'" + std::string(CLI_LINE_SIZE - 1, 'a') + "' is NOT recognized"), std::string::npos);
    // Now the text and its line end come in one chunk: the CR behind the dropped characters must
    // still run the line.
    strOut = Feed(strA + "\r");
    EXPECT_NE(strOut.find("'" + std::string(CLI_LINE_SIZE - 1, 'a') + "' is NOT recognized"), std::string::npos);
    // A handler that fills its whole buffer: the answer is cut to the output buffer.
    Feed("push\r\n");
    int nResult = 0;
    strOut = Feed("Big\r\n", &nResult);
    // The leading CR LF and the handler's CLI_BUF_SIZE bytes together exceed the output buffer, so
    // the count stops one short of its size.
    EXPECT_EQ(nResult, CLI_BUF_SIZE - 1);
    EXPECT_EQ(strOut.compare(0, 3, "\r\nB"), 0);
}

TEST_F(ConsoleTest, HistoryOfFiftyMovesToFront)
{
    // One line more than the history holds; the newest sits at index 0, so line0 falls off the far
    // end.
    for (int i = 0; i < 51; i++)
        record_cmd(m_pSess, ("line" + std::to_string(i)).c_str());
    ASSERT_EQ(m_pSess->nHistory, CLI_HISTORY);
    EXPECT_STREQ(m_pSess->aszHistory[0], "line50");
    EXPECT_STREQ(m_pSess->aszHistory[CLI_HISTORY - 1], "line1"); // line0 dropped
    // Matches line10 when case is ignored, so it replaces that entry: the count stays, the new
    // spelling goes to the front and line50 moves to index 1.
    record_cmd(m_pSess, "LINE10");
    EXPECT_EQ(m_pSess->nHistory, CLI_HISTORY);
    EXPECT_STREQ(m_pSess->aszHistory[0], "LINE10");
    EXPECT_STREQ(m_pSess->aszHistory[1], "line50");
    for (int i = 0; i < CLI_HISTORY; i++)
        for (int j = i + 1; j < CLI_HISTORY; j++)
            EXPECT_STRCASENE(m_pSess->aszHistory[i], m_pSess->aszHistory[j]);
    // Run lines are recorded the same way; "exit" inside a set is not.
    CliSessionRelease(m_pSess);
    m_pSess = CliSessionCreate();
    Feed("push\r\n");
    Feed("exit\r\n");
    Feed("foo\r\n");
    Feed("PUSH\r\n");
    // "PUSH" took the place of "push" and moved in front of "foo", which leaves two entries from
    // four lines.
    ASSERT_EQ(m_pSess->nHistory, 2);
    EXPECT_STREQ(m_pSess->aszHistory[0], "PUSH");
    EXPECT_STREQ(m_pSess->aszHistory[1], "foo");
}

// Names are compared without regard to case throughout. Refused are the console's own words (help,
// exit, quit, ?), names already taken, unknown sets or commands, and a command without a handler.
// For add_cmd_arg the last parameter is the name that must be unique within the command.
TEST_F(ConsoleTest, Registry)
{
    EXPECT_EQ(add_cmd("push", "Help", "x", Words), -1);
    EXPECT_EQ(add_cmd("push", "EXIT", "x", Words), -1);
    EXPECT_EQ(add_cmd("push", "quit", "x", Words), -1);
    EXPECT_EQ(add_cmd("push", "?", "x", Words), -1);
    EXPECT_EQ(add_cmd("push", "holdcli", "x", Words), -1);
    EXPECT_EQ(add_cmd("nope", "Cmd", "x", Words), -1);
    EXPECT_EQ(add_cmd("push", "Cmd", "x", nullptr), -1);
    EXPECT_EQ(add_cmd_set("PUSH", "again"), -1);
    EXPECT_EQ(add_cmd_arg("push", "SetMdArea", "channel", "ChnID"), 0);
    EXPECT_EQ(add_cmd_arg("push", "SetMdArea", "again", "chnid"), -1);
    EXPECT_EQ(add_cmd_arg("push", "Nope", "x", "a"), -1);
    EXPECT_EQ(add_cmd_arg("nope", "SetMdArea", "x", "a"), -1);
}

// ---------------------------------------------------------------- over the wire

struct Client {
    // Stays -1 when the connection fails. Send then does nothing and poll skips the descriptor, so
    // WaitFor runs to its time limit and gives false.
    int nFd = -1;
    // Everything received so far. WaitFor searches it from the start and takes nothing out, so
    // clear it before waiting for a text that may have come earlier.
    std::string strIn;
    // This end's port in host byte order; the console names it in its messages to other clients.
    unsigned short nLocalPort = 0;
    explicit Client(unsigned short nPort)
    {
        nFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(nPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(nFd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(nFd);
            nFd = -1;
            return;
        }
        socklen_t n = sizeof sa;
        getsockname(nFd, (struct sockaddr *)&sa, &n);
        nLocalPort = ntohs(sa.sin_port);
    }
    ~Client()
    {
        if (nFd >= 0)
            close(nFd);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole test program.
    void Send(const std::string &s) { send(nFd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until the text has arrived (true) or the peer closed / 20 s passed.
    bool WaitFor(const std::string &s, bool *pbClosed = nullptr)
    {
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (;;) {
            if (strIn.find(s) != std::string::npos)
                return true;
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            // Compares whole seconds, so the wait lasts slightly over 20 s. The 500 ms limit on
            // poll brings the loop back here even when nothing arrives.
            if (t.tv_sec - t0.tv_sec > 20)
                return false;
            struct pollfd pfd = {nFd, POLLIN, 0};
            if (poll(&pfd, 1, 500) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = recv(nFd, buf, sizeof buf, 0);
            // A reset or another receive error counts as closed too. The flag is set only here:
            // when the text is found first, the caller's value stays as it was.
            if (n <= 0) {
                if (pbClosed)
                    *pbClosed = true;
                return strIn.find(s) != std::string::npos;
            }
            strIn.append(buf, (size_t)n);
        }
    }
    bool WaitClosed()
    {
        bool bClosed = false;
        // Waits for a text the console is not expected to send, so the wait ends when the
        // connection closes or the time is up. Output still on its way is read first.
        WaitFor(std::string("\x01never", 6), &bClosed);
        return bClosed;
    }
    bool Login()
    {
        if (!WaitFor("Password: "))
            return false;
        Send(std::string(kPwd) + "\r\n");
        return WaitFor(kBannerEnd);
    }
};

TEST(ConsoleStart, RefusedStarts)
{
    EXPECT_EQ(cli_stop(), -1);
    const unsigned short nPort = FreePort();
    EXPECT_EQ(cli_start("127.0.0.1", nPort, ""), -1);
    // Only a hash of the "$6$" kind is accepted: neither clear text nor the "$1$" kind will do.
    // Below, the address must be numeric and the port not 0.
    EXPECT_EQ(cli_start("127.0.0.1", nPort, "secret"), -1);
    EXPECT_EQ(cli_start("127.0.0.1", nPort, "$1$abc$0123456789"), -1);
    EXPECT_EQ(cli_start("localhost", nPort, kHash), -1);
    EXPECT_EQ(cli_start("127.0.0.1", 0, kHash), -1);
    EXPECT_EQ(cli_pwd_hash_ok(kHash), 1);
    // The right prefix alone is not enough. This call answers 1 or 0, unlike the 0 or -1 of
    // cli_start and cli_stop.
    EXPECT_EQ(cli_pwd_hash_ok("$6$rounds=5000$abc$"), 0);

    // A taken port is refused at once.
    const int nFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(nFd, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(nFd, 1), 0);
    socklen_t n = sizeof sa;
    getsockname(nFd, (struct sockaddr *)&sa, &n);
    // The listening socket must stay open until this call has returned, or the port would be free
    // again.
    EXPECT_EQ(cli_start("127.0.0.1", ntohs(sa.sin_port), kHash), -1);
    close(nFd);

    const unsigned short nRun = StartConsole();
    ASSERT_NE(nRun, 0);
    // Uses another port, so the refusal comes from the running console and not from a port clash.
    EXPECT_EQ(cli_start("127.0.0.1", FreePort(), kHash), -1); // already running
    EXPECT_EQ(cli_stop(), 0);
    EXPECT_EQ(cli_stop(), -1);
}

// Start, login, kick-out, hold, a pending login and stop with everything
// connected: the threads this makes are what TSan looks at.
TEST(ConsoleWire, KickOutHoldAndStop)
{
    const unsigned short nPort = StartConsole();
    ASSERT_NE(nPort, 0);
    RegisterPush();

    Client a(nPort);
    ASSERT_TRUE(a.Login());
    Client b(nPort);
    ASSERT_TRUE(b.Login());
    char szKick[128];
    // The message names the newcomer's port, not that of the client being kicked out.
    snprintf(szKick, sizeof szKick, "Another connection from 127.0.0.1:%u kicked you out.",
             (unsigned int)b.nLocalPort);
    EXPECT_TRUE(a.WaitFor(szKick));
    EXPECT_TRUE(a.WaitClosed());

    b.Send("push\r\n");
    ASSERT_TRUE(b.WaitFor("push$->"));
    b.Send("HoldCli\r\n");
    ASSERT_TRUE(b.WaitFor("Cli locked, pls release it after job done."));
    // A held console still shows the password prompt and turns the client away only after the
    // password. No banner follows, so Login() cannot be used here.
    Client c(nPort);
    ASSERT_TRUE(c.WaitFor("Password: "));
    c.Send(std::string(kPwd) + "\r\n");
    char szAlive[128];
    snprintf(szAlive, sizeof szAlive, "Connection from 127.0.0.1:%u is still alive, retry later.",
             (unsigned int)b.nLocalPort);
    EXPECT_TRUE(c.WaitFor(szAlive));
    EXPECT_TRUE(c.WaitClosed());
    b.strIn.clear();
    // Without this the console would stay held and e's login further down would be turned away as
    // c's was.
    b.Send("UnholdCli\r\n");
    EXPECT_TRUE(b.WaitFor("Cli unlocked, other user may kick you out."));

    // A connection idle at the prompt locks nobody out; idle ones beyond the
    // login slots make the oldest give way.
    Client d(nPort);
    ASSERT_TRUE(d.WaitFor("Password: "));
    // Held by pointer: a Client copied when the vector grows would have its descriptor closed by
    // the old object's destructor.
    std::vector<std::unique_ptr<Client>> idle;
    // Together with d these fill all the login slots. Waiting for each prompt before opening the
    // next connection keeps d the oldest, so d is the one that gives way to e.
    for (int i = 0; i < CLI_LOGIN_SLOTS - 1; i++) {
        idle.emplace_back(new Client(nPort));
        ASSERT_TRUE(idle.back()->WaitFor("Password: ")) << i;
    }
    Client e(nPort);
    ASSERT_TRUE(e.Login());
    EXPECT_TRUE(d.WaitFor("Another login took this one's place."));
    EXPECT_TRUE(d.WaitClosed());
    EXPECT_TRUE(b.WaitClosed()); // e took the session over

    // Stops with e in the session and the idle clients still at the password prompt; both kinds
    // must see their connection close.
    EXPECT_EQ(cli_stop(), 0);
    EXPECT_TRUE(e.WaitClosed());
    for (auto &p : idle)
        EXPECT_TRUE(p->WaitClosed());
    EXPECT_EQ(getCliLogStatus(), 0);
}

// The log goes to the session and comes back when the session ends.
TEST(ConsoleWire, LogRedirection)
{
    const unsigned short nPort = StartConsole();
    ASSERT_NE(nPort, 0);
    RegisterPush();
    {
        Client a(nPort);
        ASSERT_TRUE(a.Login());
        a.Send("push\r\nSetCliLogOn\r\n");
        ASSERT_TRUE(a.WaitFor("Log directing to cli on"));
        // Holds only if the console sets the status before it sends the answer awaited above.
        EXPECT_EQ(getCliLogStatus(), 1);
        printf("a line for the operator\n");
        // Standard output may be buffered; without the flush the line could stay in the process
        // and never reach the client.
        fflush(stdout);
        EXPECT_TRUE(a.WaitFor("a line for the operator\n"));
        a.Send("quit\r\n");
        EXPECT_TRUE(a.WaitClosed());
    }
    // The session put standard output back before it closed the connection.
    EXPECT_EQ(getCliLogStatus(), 0);
    EXPECT_EQ(cli_stop(), 0);
}

} // namespace
