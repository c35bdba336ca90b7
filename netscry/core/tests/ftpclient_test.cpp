// FTP client: the reply reader on a table of replies, and whole uploads to a
// real FTP server (python3 pyftpdlib) in active mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <string>

#include "ftpclient.h"
#include "netshim.h"

// Tests the FTP client from the reply parser up to whole transfers. The parser tests work on
// strings in memory. The PyFtpd tests upload to a real server process: SetUp makes a temporary
// folder, starts the server from a small script and waits for its port, and TearDown kills the
// process and removes the folder. What a transfer did is read from the result fields and from the
// files in the server's home folder.
TEST(FtpParseReply, Table)
{
    // nResult is 1 for a whole reply, 0 when more bytes are needed and -1 for what can be no
    // reply. nUsed counts the bytes of the first reply only: "230 ok" with its line end takes 8
    // and leaves the 331 for the next call. A reply of several lines ends at the same code
    // followed by a blank, so "221 not the end" is just text inside the 220 reply.
    struct Case {
        const char *pszIn;
        int nResult, nCode;
        const char *pszText;
        size_t nUsed;
    } aCases[] = {
        {"220 ready\r\n", 1, 220, "220 ready", 11},
        {"230 ok\r\n331 next\r\n", 1, 230, "230 ok", 8},
        {"220-hello\r\n  more\r\n220 done\r\n", 1, 220, "220-hello\n  more\n220 done", 29},
        {"220-hello\r\n221 not the end\r\n220 end\n", 1, 220, "220-hello\n221 not the end\n220 end", 36},
        {"530\r\n", 1, 530, "530", 5},
        {"220 partial", 0, 0, "", 0},
        {"220-first\r\n", 0, 0, "", 0},
        {"hello\r\n", -1, 0, "", 0},
        {"22 short\r\n", -1, 0, "", 0},
        {"620 bad class\r\n", -1, 0, "", 0},
        {"220x\r\n", -1, 0, "", 0},
    };
    for (const Case &c : aCases) {
        int nCode = 0;
        std::string strText;
        size_t nUsed = 0;
        EXPECT_EQ(c.nResult, FtpParseReply(c.pszIn, strlen(c.pszIn), &nCode, &strText, &nUsed)) << c.pszIn;
        if (c.nResult == 1) {
            EXPECT_EQ(c.nCode, nCode) << c.pszIn;
            EXPECT_EQ(c.pszText, strText) << c.pszIn;
            EXPECT_EQ(c.nUsed, nUsed) << c.pszIn;
        }
    }
}

TEST(FtpParseReply, RefusesEndlessReplies)
{
    std::string s = "220-start\r\n";
    // The first line opens a long reply that no line closes. Below the limit that would ask for
    // more bytes, above it the parser has to give up.
    while (s.size() <= FTP_REPLY_MAX)
        s += "filler line\r\n";
    int nCode;
    std::string strText;
    size_t nUsed;
    EXPECT_EQ(-1, FtpParseReply(s.data(), s.size(), &nCode, &strText, &nUsed));
    std::string strNoEnd(FTP_REPLY_MAX + 10, 'x');
    // Gives the line a valid code, so only its length without a line end can be the reason for the
    // refusal.
    strNoEnd.replace(0, 4, "220 ");
    EXPECT_EQ(-1, FtpParseReply(strNoEnd.data(), strNoEnd.size(), &nCode, &strText, &nUsed));
}

namespace {

// pyftpdlib on 127.0.0.1 with one user whose home is a fresh folder.
class PyFtpd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name into this array, so it cannot be a string literal.
        char szTmp[] = "/tmp/netscry-ftp-XXXXXX";
        ASSERT_TRUE(mkdtemp(szTmp));
        m_strDir = szTmp;
        mkdir((m_strDir + "/home").c_str(), 0755);
        std::string strScript = m_strDir + "/srv.py";
        // Port 0 lets the system choose a free port, which the script prints for SetUp to read.
        // The flush is needed because output to a pipe is buffered and serve_forever does not
        // return.
        std::ofstream(strScript) << "import sys\n"
                                    "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                    "from pyftpdlib.handlers import FTPHandler\n"
                                    "from pyftpdlib.servers import FTPServer\n"
                                    "a = DummyAuthorizer()\n"
                                    "a.add_user('admin', 'secret', sys.argv[1], perm='elradfmw')\n"
                                    "FTPHandler.authorizer = a\n"
                                    "FTPHandler.permit_foreign_addresses = False\n"
                                    "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
                                    "print(s.address[1], flush=True)\n"
                                    "s.serve_forever()\n";
        int aPipe[2];
        ASSERT_EQ(0, pipe(aPipe));
        m_pid = fork();
        if (m_pid == 0) {
            dup2(aPipe[1], 1);
            close(aPipe[0]);
            execl("/usr/bin/python3", "python3", strScript.c_str(), (m_strDir + "/home").c_str(), (char *)nullptr);
            // Reached only when execl fails. _exit ends the child without running the exit
            // handlers it shares with the test program.
            _exit(127);
        }
        // With the parent's write end closed, the read below meets the end of the pipe if the
        // server dies; left open, it would wait for ever.
        close(aPipe[1]);
        FILE *f = fdopen(aPipe[0], "r");
        int nPort = 0;
        if (fscanf(f, "%d", &nPort) != 1)
            nPort = 0;
        fclose(f);
        // A missing peer fails the test: nothing here passes without it.
        ASSERT_NE(0, nPort) << "pyftpdlib did not start (python3-pyftpdlib missing?)";
        m_nPort = (unsigned short)nPort;
    }
    void TearDown() override
    {
        // m_pid is -1 when no server was started, and kill with -1 would signal every process the
        // user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::string strCmd = "rm -rf '" + m_strDir + "'";
        if (system(strCmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", m_strDir.c_str());
    }
    // Leaves the side name and data empty; a test that wants the digest stored sets them itself.
    FtpUploadJob Job(const std::string &strFile, const char *pszPassword)
    {
        FtpUploadJob j;
        j.strHost = "127.0.0.1";
        j.nPort = m_nPort;
        j.strUser = "admin";
        j.strPassword = pszPassword;
        j.strLocalFile = strFile;
        j.strRemoteName = "firmware.tar.gz";
        return j;
    }
    std::string m_strDir;
    pid_t m_pid = -1;
    unsigned short m_nPort = 0;
};

// A file that is missing reads as empty, which the wrong password test relies on.
std::string ReadAll(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(PyFtpd, StoresTheFileInActiveModeWithProgress)
{
    std::string strFile = m_strDir + "/image.bin", strData;
    // The 17 extra bytes keep the size from being a whole number of blocks. The shift changes the
    // pattern every 512 bytes, so a block stored in its neighbour's place would show.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; i++)
        strData += (char)(i * 131 + (i >> 9));
    std::ofstream(strFile, std::ios::binary) << strData;
    FtpUploadJob j = Job(strFile, "secret");
    j.strSideName = "firmware.tar.gz.md5";
    j.strSideData = "0123456789abcdef0123456789abcdef  firmware.tar.gz\n";
    uint64_t uLast = 0, uSize = 0;
    int nCalls = 0;
    bool bMonotonic = true;
    j.pfnProgress = [&](uint64_t uSent, uint64_t uTotal) {
        // Compared before uLast is overwritten, so one step backwards leaves the flag false for
        // good.
        bMonotonic = bMonotonic && uSent >= uLast;
        uLast = uSent;
        uSize = uTotal;
        nCalls++;
    };
    FtpUploadResult r;
    ASSERT_EQ(1, FtpUpload(j, &r)) << r.strText;
    EXPECT_EQ(strData, ReadAll(m_strDir + "/home/firmware.tar.gz"));
    EXPECT_EQ(j.strSideData, ReadAll(m_strDir + "/home/firmware.tar.gz.md5")) << "the digest beside it";
    EXPECT_EQ(strData.size(), uSize) << "the progress is the image's";
    EXPECT_EQ(strData.size(), uLast);
    EXPECT_TRUE(bMonotonic);
    EXPECT_GT(nCalls, 2);
    // The text begins with the server's reply, and atoi reads the code from its start.
    EXPECT_EQ(226, atoi(r.strText.c_str()));
}

TEST_F(PyFtpd, WrongPasswordGivesTheServersReplyAndStoresNothing)
{
    std::string strFile = m_strDir + "/image.bin";
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // upload opens the file.
    std::ofstream(strFile) << "data";
    FtpUploadResult r;
    ASSERT_EQ(0, FtpUpload(Job(strFile, "wrong"), &r));
    EXPECT_EQ(FTP_ERR_REFUSED, r.nError);
    EXPECT_EQ(530, r.nReplyCode);
    EXPECT_EQ(0u, r.strText.find("530 ")) << r.strText;
    // The password must not turn up in a text that may be shown or logged.
    EXPECT_EQ(std::string::npos, r.strText.find("wrong"));
    EXPECT_TRUE(ReadAll(m_strDir + "/home/firmware.tar.gz").empty());
}

TEST_F(PyFtpd, MissingFileAndClosedPort)
{
    FtpUploadResult r;
    EXPECT_EQ(0, FtpUpload(Job(m_strDir + "/none.bin", "secret"), &r));
    EXPECT_EQ(FTP_ERR_FILE, r.nError);
    std::string strFile = m_strDir + "/image.bin";
    std::ofstream(strFile) << "data";
    // Listening on port 0 and closing again gives a port number that was free a moment ago.
    NetSocket s = NetTcpListen("127.0.0.1", 0);
    unsigned short nPort = 0;
    char szIp[32];
    ASSERT_TRUE(NetLocalAddr(s, szIp, sizeof(szIp), &nPort));
    NetClose(s); // nobody listens there now
    FtpUploadJob j = Job(strFile, "secret");
    j.nPort = nPort;
    EXPECT_EQ(0, FtpUpload(j, &r));
    EXPECT_EQ(FTP_ERR_CONNECT, r.nError);
}

TEST_F(PyFtpd, LineBreaksInTheLoginAreRefusedBeforeConnecting)
{
    std::string strFile = m_strDir + "/image.bin";
    std::ofstream(strFile) << "data";
    FtpUploadResult r;
    EXPECT_EQ(0, FtpUpload(Job(strFile, "secret\r\nDELE x"), &r));
    // Refused without a reply code, so the answer is the client's own. Sent as it is, the text
    // after the line break would reach the server as a command.
    EXPECT_EQ(FTP_ERR_REFUSED, r.nError);
    EXPECT_EQ(0, r.nReplyCode);
}

TEST_F(PyFtpd, ACancelledUploadLeavesNoPartialFile)
{
    std::string strFile = m_strDir + "/image.bin";
    // 4 MiB leaves plenty to send once the cancel is set a little past 512 KiB.
    std::ofstream(strFile, std::ios::binary) << std::string(4 * 1024 * 1024, 'i');
    std::atomic<bool> bCancel{false};
    FtpUploadJob j = Job(strFile, "secret");
    j.strSideName = "firmware.tar.gz.md5";
    j.strSideData = "x  firmware.tar.gz\n";
    j.pbCancel = &bCancel;
    bool bSeenOnServer = false;
    j.pfnProgress = [&](uint64_t uSent, uint64_t) {
        // Cancelled once the server holds a part of it.
        if (uSent > 512 * 1024 && !bCancel) {
            struct stat st;
            // Shows that a partial file existed at that moment; otherwise its absence at the end
            // would prove nothing.
            bSeenOnServer = stat((m_strDir + "/home/firmware.tar.gz").c_str(), &st) == 0;
            bCancel = true;
        }
    };
    FtpUploadResult r;
    ASSERT_EQ(0, FtpUpload(j, &r));
    EXPECT_EQ(FTP_ERR_CANCELLED, r.nError);
    EXPECT_TRUE(bSeenOnServer);
    EXPECT_EQ(1, r.nRemoved) << r.strRemoveText;
    struct stat st;
    EXPECT_NE(0, stat((m_strDir + "/home/firmware.tar.gz").c_str(), &st)) << "the partial image is gone";

    // Deleting what is not there is no failure; a wrong password is.
    std::string strWhy;
    EXPECT_EQ(1, FtpRemove("127.0.0.1", m_nPort, "admin", "secret", {"firmware.tar.gz"}, &strWhy)) << strWhy;
    EXPECT_EQ(0, FtpRemove("127.0.0.1", m_nPort, "admin", "wrong", {"firmware.tar.gz"}, &strWhy));
    EXPECT_EQ(0u, strWhy.find("530")) << strWhy;
}
