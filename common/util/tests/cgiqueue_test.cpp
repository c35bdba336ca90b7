// The message-queue client against a real System V queue: the test plays
// pusher's side with msgrcv/msgsnd on a queue keyed under its own device root.
#include "net/cgimsg.h"
#include "net/cgiqueue.h"
#include "sys/devpath.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The device tree for the whole run. As a global it is built before main starts, so DEVICE_ROOT is
// set before the first test asks for the queue key.
struct RootSetup {
    std::string strRoot;
    RootSetup()
    {
        char tmpl[] = "/tmp/moru-cgiq-XXXXXX";
        strRoot = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        // Parents come first, since mkdir makes one level at a time; the destructor removes them
        // in the opposite order.
        for (const char *d : {"/opt", "/opt/app", "/opt/app/bin"})
            mkdir((strRoot + d).c_str(), 0755);
        MakeKeyFile();
    }
    // The key file, made anew until its key names no queue of another process
    // (keys come from inode numbers, and two trees' files can share one).
    void MakeKeyFile() const
    {
        const std::string strKey = strRoot + CGI_QUEUE_KEY_PATH;
        std::vector<std::string> vTaken;
        for (int i = 0; i < 64; i++) {
            int fd = open(strKey.c_str(), O_CREAT | O_WRONLY, 0755);
            if (fd >= 0)
                close(fd);
            key_t key = DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID);
            // msgget without IPC_CREAT only looks a queue up, so a failure here means that no
            // accessible queue has this key and the file can stay.
            if (key == (key_t)-1 || msgget(key, 0) < 0)
                break;
            // Keep that inode taken while the next file is made.
            vTaken.push_back(strRoot + "/taken" + std::to_string(i));
            // A rename keeps the inode in use. Deleting the file instead could hand the same
            // inode, and so the same key, to the next one.
            rename(strKey.c_str(), vTaken.back().c_str());
        }
        // The set-aside files can go only after the loop has settled on an inode.
        for (const std::string &str : vTaken)
            unlink(str.c_str());
    }
    ~RootSetup()
    {
        unlink((strRoot + CGI_QUEUE_KEY_PATH).c_str());
        // rmdir removes empty directories only, so a test that writes a file into the tree has to
        // delete it. The last entry is the root itself.
        for (const char *d : {"/opt/app/bin", "/opt/app", "/opt", ""})
            rmdir((strRoot + d).c_str());
    }
} g_root;

// The monotonic clock keeps the waits and time checks right when the system time is set during a
// run.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// pusher's side: owns the queue for one test.
class CgiQueueTest : public ::testing::Test {
public:
    int m_nId = -1;

    void SetUp() override
    {
        key_t key = DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID);
        ASSERT_NE(key, (key_t)-1);
        // IPC_EXCL makes this fail when a queue with the key already exists, so a test never
        // starts with messages left by someone else.
        m_nId = msgget(key, CGI_QUEUE_MODE | IPC_CREAT | IPC_EXCL);
        ASSERT_GE(m_nId, 0) << "key " << key << ": " << strerror(errno);
        // The client is opened after the queue is made, because it does not create one and returns
        // -1 when there is none.
        ASSERT_EQ(CgiQueueOpen(), m_nId);
    }
    void TearDown() override
    {
        CgiQueueClose();
        // A System V queue outlives the process, so it has to be removed explicitly. The id is
        // still -1 when SetUp failed before making one.
        if (m_nId >= 0)
            msgctl(m_nId, IPC_RMID, nullptr);
    }

    // A request as pusher reads it; false when none came within nWaitMs.
    bool Take(CgiQueueMsg &msg, ssize_t *pnSize = nullptr, int nWaitMs = 2000)
    {
        long long llEnd = NowMs() + nWaitMs;
        // Polls instead of blocking, so a request that never comes fails the test after nWaitMs
        // rather than hanging it. The queue is looked at once even when nWaitMs is 0.
        do {
            memset(&msg, 0, sizeof msg);
            // Selecting the request type leaves replies in the queue for the process they are
            // addressed to. The size given does not include mtype, as msgrcv requires.
            ssize_t n = msgrcv(m_nId, &msg, CGI_QUEUE_MSG_SIZE, CGI_QUEUE_REQUEST_TYPE, IPC_NOWAIT);
            if (n >= 0) {
                if (pnSize)
                    *pnSize = n;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (NowMs() < llEnd);
        return false;
    }
    // Sends an answer of message type lType. The client receives by its own process id, so a test
    // passes the tag of the request or getpid() here.
    void Reply(long lType, const std::string &strText)
    {
        CgiQueueMsg msg;
        memset(&msg, 0, sizeof msg);
        msg.mtype = lType;
        msg.tag = 4242;
        snprintf(msg.text, sizeof msg.text, "%s", strText.c_str());
        // The full size is sent whatever the text's length; the earlier memset makes the unused
        // rest zero.
        ASSERT_EQ(msgsnd(m_nId, &msg, CGI_QUEUE_MSG_SIZE, IPC_NOWAIT), 0) << strerror(errno);
    }
    // pusher on a thread: answers the first request with pfnAnswer(text).
    std::thread Serve(std::function<void(CgiQueueTest *, const CgiQueueMsg &)> pfnAnswer)
    {
        return std::thread([this, pfnAnswer] {
            CgiQueueMsg msg;
            if (Take(msg))
                pfnAnswer(this, msg);
        });
    }
    int WaitingMessages()
    {
        struct msqid_ds ds;
        // Counts messages of every type, so a forgotten reply shows up as well as an unread
        // request.
        return msgctl(m_nId, IPC_STAT, &ds) == 0 ? (int)ds.msg_qnum : -1;
    }
};

TEST_F(CgiQueueTest, RequestTextsAndLayout)
{
    // Null arguments take defaults in the text: \"none\" for the parameter, \"orvex_cif.sdp\" for
    // a CAMCONTROL target and \"0.sdp\" for a GETCAMINFO target.
    struct Case {
        std::function<int()> pfnSend;
        const char *pszText;
    } aCases[] = {
        {[] { return SendCamControlMsg("reboot", nullptr, nullptr); },
         "CAMCONTROL orvex_cif.sdp\r\nCamAction: reboot\r\nActionParam: none\r\n\r\n"},
        {[] { return SendCamControlMsg("insertidr", nullptr, "PROG_CHN1"); },
         "CAMCONTROL PROG_CHN1\r\nCamAction: insertidr\r\nActionParam: none\r\n\r\n"},
        {[] { return SendToSerial("baud=2400n81&cmd=ff010002000003"); },
         "CAMCONTROL orvex_cif.sdp\r\nCamAction: toserial\r\nActionParam: baud=2400n81&cmd=ff010002000003\r\n\r\n"},
        {[] { return SendCfgFile("/mnt/ramdisk0/tmp1-2.cfg"); },
         "CAMCONTROL orvex_cif.sdp\r\nCamAction: cfgfile\r\nActionParam: /mnt/ramdisk0/tmp1-2.cfg\r\n\r\n"},
        {[] { return SendReset(); }, "CAMCONTROL orvex_cif.sdp\r\nCamAction: reset\r\nActionParam: none\r\n\r\n"},
        {[] { return SendCheckUpdate(); },
         "CAMCONTROL orvex_cif.sdp\r\nCamAction: checkupdate\r\nActionParam: none\r\n\r\n"},
        {[] { return SendReboot(); }, "CAMCONTROL orvex_cif.sdp\r\nCamAction: reboot\r\nActionParam: none\r\n\r\n"},
        {[] { return SendGetCamInfoMsg("getcamtime", nullptr); }, "GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n"},
        {[] { return SendGetCamInfoMsg("getalarmlist", "ch1-s2"); },
         "GETCAMINFO ch1-s2\r\nGetInfoType: getalarmlist\r\n\r\n"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszText);
        ASSERT_EQ(c.pfnSend(), 0);
        CgiQueueMsg msg;
        ssize_t n = 0;
        ASSERT_TRUE(Take(msg, &n));
        // Even a short request travels at full size, so the receiver can count on a fixed layout.
        EXPECT_EQ(n, (ssize_t)CGI_QUEUE_MSG_SIZE);
        EXPECT_EQ(msg.mtype, CGI_QUEUE_REQUEST_TYPE);
        // The tag carries the sender's process id, which the far side uses as the message type of
        // its reply.
        EXPECT_EQ(msg.tag, (uint32_t)getpid());
        EXPECT_STREQ(msg.text, c.pszText);
    }
}

TEST_F(CgiQueueTest, RefusedSendsLeaveTheQueueAlone)
{
    std::string strLong(CGI_QUEUE_TEXT_MAX, 'x');
    // The longest parameter that still fits: the text is exactly the limit.
    size_t nHead = strlen("CAMCONTROL orvex_cif.sdp\r\nCamAction: toserial\r\nActionParam: \r\n\r\n");
    // The head length counts every fixed character of the request, so adding this parameter gives
    // exactly CGI_QUEUE_TEXT_MAX characters before the NUL.
    std::string strFits(CGI_QUEUE_TEXT_MAX - nHead, 'p');
    EXPECT_EQ(SendToSerial(strFits.c_str()), 0);
    CgiQueueMsg msg;
    ASSERT_TRUE(Take(msg));
    EXPECT_EQ(strlen(msg.text), (size_t)CGI_QUEUE_TEXT_MAX);

    // One character more is refused, not cut: a shortened request would lose its closing blank
    // line.
    EXPECT_EQ(SendToSerial((strFits + "p").c_str()), -1);
    EXPECT_EQ(SendGetCamInfoMsg(strLong.c_str(), nullptr), -1);
    // Requests are made of lines, so a CR or LF inside a value would add a line of its own. Each
    // of the fields is tried, also with a single CR or LF.
    EXPECT_EQ(SendCamControlMsg("reboot\r\nCamAction: reset", nullptr, nullptr), -1);
    EXPECT_EQ(SendCamControlMsg("setiostate", "1,2,1\nClientSsId: 7", nullptr), -1);
    EXPECT_EQ(SendCamControlMsg("insertidr", nullptr, "ch1-s1\r"), -1);
    EXPECT_EQ(SendGetCamInfoMsg("getcamtime\r\n", nullptr), -1);
    EXPECT_EQ(SendCamControlMsg(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(SendToSerial(nullptr), -1);
    CgiQueueClose();
    EXPECT_EQ(SendReboot(), -1);
    EXPECT_EQ(GetCamTime(nullptr, 0), -1);
    // The count goes through the fixture's own id and still works after CgiQueueClose, which shows
    // that closing the client does not remove the queue.
    EXPECT_EQ(WaitingMessages(), 0);
}

TEST_F(CgiQueueTest, FullQueueFailsWithoutBlocking)
{
    int nSent = 0;
    long long llStart = NowMs();
    // Nothing reads the queue here, so it fills up until a send fails. The upper bound ends the
    // loop if sends never fail.
    while (SendReboot() == 0 && nSent < 100000)
        ++nSent;
    EXPECT_GT(nSent, 0);
    EXPECT_LT(nSent, 100000);
    EXPECT_LT(NowMs() - llStart, 30000);
    // Each send that reported success must have left one message, and the failed one none.
    EXPECT_EQ(WaitingMessages(), nSent);
}

TEST_F(CgiQueueTest, WaitReplyMsgTakesOnlyItsOwnReply)
{
    char szOut[64];
    // Nothing for this process (another process's reply stays): the wait ends
    // after its time-out with the receive result.
    Reply((long)getpid() + 1, "for someone else");
    long long llStart = NowMs();
    EXPECT_LE(WaitReplyMsg(500, szOut, sizeof szOut), 0);
    long long llTaken = NowMs() - llStart;
    EXPECT_GE(llTaken, 500);
    EXPECT_LT(llTaken, 5000);
    // The one message left is the reply addressed elsewhere.
    EXPECT_EQ(WaitingMessages(), 1);

    // A reply arriving during the wait; the text is cut to the buffer.
    std::thread peer([this] {
        // The delay makes it likely that the wait has begun before the reply arrives, which the
        // immediate case would not exercise.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Reply(getpid(), std::string(200, 'r'));
    });
    int n = WaitReplyMsg(5000, szOut, sizeof szOut);
    peer.join();
    // The result is the size of the received message, not the length of the text copied out. Of
    // the 200 characters, 63 and a NUL fit into szOut.
    EXPECT_EQ(n, (int)CGI_QUEUE_MSG_SIZE);
    EXPECT_EQ(std::string(szOut), std::string(sizeof szOut - 1, 'r'));
    EXPECT_EQ(WaitingMessages(), 1);
}

const char *const SZ_TIME_REPLY =
    "GETCAMINFO\r\nGetInfoType: getcamtime\r\nResult: OK\r\nThe camera's time: 2024-02-01 08:00:01";

TEST_F(CgiQueueTest, WaitingWrappersTakeTheirOwnAnswer)
{
    // A reply left over from an earlier request and one to another kind of
    // request are not this answer.
    Reply(getpid(), "GETCAMINFO\r\nGetInfoType: getcamtime\r\nResult: OK\r\nThe camera's time: 1999-01-01 00:00:00");
    std::thread peer = Serve([](CgiQueueTest *t, const CgiQueueMsg &msg) {
        EXPECT_STREQ(msg.text, "GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n");
        // A reply to the right process but of another kind comes first; the wrapper has to pass
        // over it and go on waiting.
        t->Reply(msg.tag, "CAMCONTROL\r\nCamAction: cfgauto\r\nActionParam: (null)\r\nResult: OK\r\n\r\n");
        t->Reply(msg.tag, SZ_TIME_REPLY);
    });
    char szOut[1024] = "";
    EXPECT_EQ(GetCamTime(szOut, sizeof szOut), 0);
    peer.join();
    EXPECT_STREQ(szOut, SZ_TIME_REPLY);

    // Each row gives the request, the answer and the wrapper's result: \"Result: OK\" becomes 0
    // and \"Result: FAILED\" becomes -1.
    struct Case {
        const char *pszRequest; // what pusher must see
        std::string strReply;   // what it answers ("" none)
        std::function<int()> pfnCall;
        int nResult;
    } aCases[] = {
        {"CAMCONTROL orvex_cif.sdp\r\nCamAction: cfgauto\r\nActionParam: /mnt/ramdisk0/tmp1-1.cfg\r\n\r\n",
         "CAMCONTROL\r\nCamAction: cfgauto\r\nActionParam: /mnt/ramdisk0/tmp1-1.cfg\r\nResult: OK\r\n\r\n",
         [] { return SendCfgAuto("/mnt/ramdisk0/tmp1-1.cfg"); }, 0},
        {"CAMCONTROL orvex_cif.sdp\r\nCamAction: cfgauto\r\nActionParam: /etc/passwd\r\n\r\n",
         "CAMCONTROL\r\nCamAction: cfgauto\r\nActionParam: /etc/passwd\r\nResult: FAILED\r\n\r\n",
         [] { return SendCfgAuto("/etc/passwd"); }, -1},
        {"CAMCONTROL orvex_cif.sdp\r\nCamAction: snapfile\r\nActionParam: none\r\n\r\n",
         "CAMCONTROL\r\nCamAction: snapfile\r\nActionParam: (null)\r\nResult: OK\r\n\r\n",
         [] { return SendSnapFile(nullptr); }, 0},
        {"GETCAMINFO 0.sdp\r\nGetInfoType: getalarmlist\r\n\r\n",
         "GETCAMINFO\r\nGetInfoType: getalarmlist\r\nResult: OK\r\n",
         [] {
             char sz[256];
             return QueryAlarmList(sz, sizeof sz);
         },
         0},
        // Without an answer the waiting wrappers fail.
        {"GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n", "",
         [] {
             char sz[256] = "x";
             int n = GetCamTime(sz, sizeof sz);
             // Two conditions are folded into one number: -2 stands for a failed call that also
             // emptied the buffer, which held \"x\" before.
             return n == -1 && sz[0] == '\0' ? -2 : n;
         },
         -2},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszRequest);
        std::string strRequest = c.pszRequest, strReply = c.strReply;
        // The peer also takes and checks the request when it has no answer to give, so nothing is
        // left for the final count.
        std::thread t = Serve([strRequest, strReply](CgiQueueTest *p, const CgiQueueMsg &msg) {
            EXPECT_EQ(std::string(msg.text), strRequest);
            if (!strReply.empty())
                p->Reply(msg.tag, strReply);
        });
        EXPECT_EQ(c.pfnCall(), c.nResult);
        // Joined before the next row, because two peers at once would compete for the same
        // request.
        t.join();
    }
    // Zero here means the old reply and the one of another kind were taken out of the queue too,
    // not just skipped.
    EXPECT_EQ(WaitingMessages(), 0);
}

// Another implementation of the queue's far side: python3-sysv-ipc reads the
// request and answers its tag, so the layout is checked against more than
// this header.
const char kPythonPeer[] = R"PY(
import signal, struct, sys
import sysv_ipc
signal.alarm(60)
q = sysv_ipc.MessageQueue(int(sys.argv[1]))
print("ready", flush=True)
msg, mtype = q.receive(type=1)
tag = struct.unpack("=I", msg[:4])[0]
text = msg[4:].split(b"\0")[0]
reply = struct.pack("=I", 4242) + b"GETCAMINFO\r\nGetInfoType: getcamtime\r\nResult: OK\r\nThe camera's time: 2024-02-01 08:00:01"
q.send(reply.ljust(1032, b"\0"), type=tag)
print("%d %d %d %r" % (mtype, len(msg), tag, text.decode()), flush=True)
)PY";

TEST_F(CgiQueueTest, PythonSysvIpcPeer)
{
    if (access("/usr/bin/python3", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import sysv_ipc' >/dev/null 2>&1") != 0)
        FAIL() << "cannot run: /usr/bin/python3 with sysv_ipc (python3-sysv-ipc) is missing";
    std::string strScript = g_root.strRoot + "/peer.py";
    FILE *pf = fopen(strScript.c_str(), "w");
    ASSERT_TRUE(pf);
    fputs(kPythonPeer, pf);
    fclose(pf);
    // The peer gets the computed key as a number, so it needs no knowledge of the device root or
    // of how the key is made.
    std::string strCmd = "/usr/bin/python3 " + strScript + " " +
                         std::to_string((long)DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID));
    FILE *pPeer = popen(strCmd.c_str(), "r");
    ASSERT_TRUE(pPeer);
    char szLine[512] = "";
    // Waits for the peer's first line, printed once it has opened the queue, so the time python
    // needs to start does not count against the reply wait.
    ASSERT_TRUE(fgets(szLine, sizeof szLine, pPeer));
    EXPECT_STREQ(szLine, "ready\n");
    ASSERT_EQ(SendGetCamInfoMsg("getcamtime", nullptr), 0);
    char szReply[1100] = "";
    // The peer pads its reply to 1032 bytes, the size the client expects.
    EXPECT_EQ(WaitReplyMsg(30000, szReply, sizeof szReply), (int)CGI_QUEUE_MSG_SIZE);
    EXPECT_STREQ(szReply, SZ_TIME_REPLY);
    ASSERT_TRUE(fgets(szLine, sizeof szLine, pPeer));
    // The fields are message type, body length, tag and text. The 1032 bytes begin with the
    // four-byte tag, and python's %r prints CR LF as visible escapes, hence the doubled
    // backslashes.
    EXPECT_EQ(std::string(szLine), "1 1032 " + std::to_string(getpid()) +
                                       " 'GETCAMINFO 0.sdp\\r\\nGetInfoType: getcamtime\\r\\n\\r\\n'\n");
    // The script's 60-second alarm would end it by a signal and give a nonzero status here.
    EXPECT_EQ(pclose(pPeer), 0);
    unlink(strScript.c_str());
}

// Runs without the fixture, so the key file exists but no queue does.
TEST(CgiQueueOpen, FailsWithoutPushersQueueOrKeyFile)
{
    key_t key = DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID);
    ASSERT_NE(key, (key_t)-1);
    ASSERT_LT(msgget(key, 0), 0) << "a queue has this tree's key " << key;
    EXPECT_EQ(CgiQueueOpen(), -1);
    EXPECT_EQ(SendReboot(), -1);
    // Without the key file no key can be formed, which is a different failure from a key that has
    // no queue.
    unlink((g_root.strRoot + CGI_QUEUE_KEY_PATH).c_str());
    EXPECT_EQ(OpenCgiQueue(0), -1);
    // The tree is shared by the whole run; a fixture test that comes later, as in a shuffled or
    // repeated run, needs the file again.
    g_root.MakeKeyFile();
}

TEST(CgiDaemonize, ChildLeadsANewSessionInTheRoot)
{
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    // CgiDaemonize ends the process that calls it and carries on in a new child, so a forked
    // process calls it and the test itself survives.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(aPipe[0]);
        // The mask and directory are set to values other than the expected ones, so that the
        // change made by CgiDaemonize is visible.
        umask(022);
        if (chdir("/tmp") != 0)
            _exit(3);
        CgiDaemonize();
        char szCwd[PATH_MAX] = "";
        if (!getcwd(szCwd, sizeof szCwd))
            szCwd[0] = '\0';
        // umask can only be read by setting it; the value returned is the one CgiDaemonize left.
        mode_t old = umask(0);
        char szLine[PATH_MAX + 64];
        int n = snprintf(szLine, sizeof szLine, "%d %o %s", (int)(getsid(0) == getpid()), (unsigned)old, szCwd);
        // The process running here is a grandchild that the test cannot wait for, so it reports
        // through the pipe.
        if (write(aPipe[1], szLine, (size_t)n) != n)
            _exit(2);
        _exit(0);
    }
    // The reader sees the end of the data only when every write end is closed, so without this the
    // loop below would never finish.
    close(aPipe[1]);
    int nStatus = -1;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0); // the parent side of the fork
    std::string strLine;
    char aBuf[256];
    ssize_t n;
    // Reads until the daemon has exited and its copy of the write end is gone, which also makes
    // sure the report is complete.
    while ((n = read(aPipe[0], aBuf, sizeof aBuf)) > 0)
        strLine.append(aBuf, (size_t)n);
    close(aPipe[0]);
    int bLeader = 0;
    unsigned uMask = 99;
    char szCwd[256] = "";
    ASSERT_EQ(sscanf(strLine.c_str(), "%d %o %255s", &bLeader, &uMask, szCwd), 3) << strLine;
    EXPECT_EQ(bLeader, 1);
    EXPECT_EQ(uMask, 0u);
    EXPECT_STREQ(szCwd, "/");
}

} // namespace
