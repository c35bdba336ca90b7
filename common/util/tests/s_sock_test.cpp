/*
 * Drives the socket helpers over real loopback TCP, epoll and UDP sockets, and the sleep helper
 * against a signal. Descriptors live in Fd; Listener builds on it, and TcpPair connects and then
 * accepts in one thread, which works because the kernel completes the handshake from the listen
 * queue. The tests then check return codes at either end: a count is data, 0 means nothing yet,
 * and negative values are failures or special conditions. Timed cases use NowMs with wide upper
 * bounds, leaving room for a loaded machine.
 */
#include "net/s_sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the monotonic clock, so a wall clock change cannot distort an interval. Nanoseconds are
// cut to whole milliseconds: 2 s and 999999 ns gives 2000.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct sockaddr_in Loopback(unsigned short nPort)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A descriptor closed at scope end.
struct Fd {
    int n = -1;
    Fd() = default;
    explicit Fd(int f) : n(f) {}
    ~Fd()
    {
        if (n >= 0)
            close(n);
    }
    // A copy would close the same number twice, perhaps hitting a descriptor that had since reused
    // it. Moves are ruled out too, so a vector has to hold Fd through unique_ptr.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Takes ownership of f after closing the held descriptor. Reset(-1) is how the tests close one
    // end early.
    void Reset(int f)
    {
        if (n >= 0)
            close(n);
        n = f;
    }
};

// A listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    Fd fd;
    struct sockaddr_in addr;
    // A negative nBacklog goes through bind_s; other values use plain bind and listen, so a test
    // sets the exact backlog. addr goes in with port 0 and is overwritten with the port the kernel
    // chose, ready for a client to use.
    explicit Listener(int nBacklog = -1)
    {
        fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        addr = Loopback(0);
        if (nBacklog < 0) {
            EXPECT_EQ(bind_s(fd.n, &addr), 0);
        } else {
            EXPECT_EQ(bind(fd.n, (struct sockaddr *)&addr, sizeof addr), 0);
            EXPECT_EQ(listen(fd.n, nBacklog), 0);
        }
        EXPECT_EQ(get_sock_addr(fd.n, &addr), 0);
    }
};

// A connected pair over loopback: client side (connect_s) and accepted side.
struct TcpPair {
    Listener lst;
    Fd cli, srv;
    TcpPair()
    {
        cli.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect_s(cli.n, &lst.addr), 0);
        // The handshake is done, so the blocking listener has it queued already.
        struct sockaddr_in peer;
        srv.Reset(accept_s(lst.fd.n, &peer));
        EXPECT_GE(srv.n, 0);
    }
};

// The result is in host order because Loopback applies htons itself.
unsigned short FreeTcpPort()
{
    Listener l;
    return ntohs(l.addr.sin_port); // closed when l goes: nobody listens there
}

TEST(SSockTcp, ConnectAcceptExchangeAndPeerClose)
{
    TcpPair p;
    ASSERT_GE(p.srv.n, 0);
    // accept_s hands out non-blocking, close-on-exec sockets; connect_s leaves
    // the caller's socket non-blocking.
    EXPECT_TRUE(fcntl(p.srv.n, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(p.srv.n, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(p.cli.n, F_GETFL) & O_NONBLOCK);

    struct sockaddr_in a, b;
    ASSERT_EQ(get_peer_addr(p.srv.n, &a), 0);
    ASSERT_EQ(get_sock_addr(p.cli.n, &b), 0);
    EXPECT_EQ(a.sin_port, b.sin_port);

    char buf[64];
    EXPECT_EQ(read_s(p.srv.n, buf, sizeof buf), 0) << "nothing to read gives 0 at once";
    ASSERT_EQ(write_s(p.cli.n, "hello", 5), 5);
    ASSERT_EQ(read_s2(p.srv.n, buf, sizeof buf, 2), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    p.cli.Reset(-1);
    EXPECT_EQ(read_s2(p.srv.n, buf, sizeof buf, 2), -1) << "a closed peer gives -1";
}

TEST(SSockTcp, OutOfBandDataIsAnExceptionalCondition)
{
    TcpPair p;
    ASSERT_GE(p.srv.n, 0);
    // MSG_OOB sends the byte as TCP urgent data, which is not ordinary input. The reader reports
    // it as -2, distinct from -1 for a closed peer.
    ASSERT_EQ(send(p.cli.n, "!", 1, MSG_OOB), 1);
    char buf[8];
    EXPECT_EQ(read_s2(p.srv.n, buf, sizeof buf, 2), -2);
}

TEST(SSockTcp, ConnectToClosedPortFailsAtOnce)
{
    struct sockaddr_in sa = Loopback(FreeTcpPort());
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Cleared first so that a stale value cannot satisfy the check on errno.
    errno = 0;
    EXPECT_EQ(connect_s(s.n, &sa), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SSockTcp, ConnectTimesOutWhenTheHandshakeNeverCompletes)
{
    // A listener whose accept queue is full drops further SYNs: the connect hangs.
    Listener lst(0);
    std::vector<std::unique_ptr<Fd>> clients;
    bool bTimedOut = false;
    // Linux admits slightly more connections than the backlog states, so even with backlog 0 the
    // first connects may return 0. The loop goes on until one reaches its 300 ms limit, and gives
    // up after eight. Earlier clients stay open in the vector meanwhile.
    for (int i = 0; i < 8 && !bTimedOut; i++) {
        clients.push_back(std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        Fd *pFd = clients.back().get();
        errno = 0;
        long long t0 = NowMs();
        int r = connect_s2(pFd->n, &lst.addr, 300);
        long long nElapsed = NowMs() - t0;
        if (r == -1) {
            EXPECT_EQ(errno, ETIMEDOUT);
            EXPECT_LT(nElapsed, 5000) << "the time limit holds";
            bTimedOut = true;
        } else {
            EXPECT_EQ(r, 0);
        }
    }
    if (!bTimedOut)
        FAIL() << "no connect timed out: this kernel completed every handshake beyond the full backlog";
}

TEST(SSockTcp, WriteToAPeerThatStopsReadingEndsInTime)
{
    TcpPair p;
    ASSERT_GE(p.srv.n, 0);
    // 64 << 20 is 67,108,864 bytes: far more than ordinary socket buffers take while nobody reads,
    // yet within int for the cast below.
    std::vector<char> big(64 << 20, 'x');
    errno = 0;
    long long t0 = NowMs();
    // Some bytes do enter the buffers before the limit, but an unfinished write counts as -1, not
    // as a partial count.
    EXPECT_EQ(write_s2(p.cli.n, big.data(), (int)big.size(), 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(NowMs() - t0, 5000) << "the time limit holds";
}

TEST(SSockTcp, WriteToAClosedPeerFailsWithoutSigpipe)
{
    TcpPair p;
    ASSERT_GE(p.srv.n, 0);
    p.srv.Reset(-1);
    std::vector<char> chunk(1 << 16, 'y');
    int r = 0;
    // The first write after the close can succeed, since it only has to enter the local buffer;
    // the peer's kernel then answers with a reset and a later write fails. The pause gives that
    // reset time to arrive. SIGPIPE ends a process by default, so reaching the checks is part of
    // the test.
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = write_s2(p.cli.n, chunk.data(), (int)chunk.size(), 1000);
        usleep(1000);
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
}

TEST(SSockTcp, BlockingSocketStillHonoursTheWriteLimit)
{
    // write_s never blocks in send, even on a socket left blocking by its owner.
    TcpPair p;
    ASSERT_GE(p.srv.n, 0);
    // connect_s left the socket non-blocking; only that flag is cleared, the other status flags
    // are kept.
    fcntl(p.cli.n, F_SETFL, fcntl(p.cli.n, F_GETFL) & ~O_NONBLOCK);
    std::vector<char> big(64 << 20, 'z');
    EXPECT_EQ(write_s2(p.cli.n, big.data(), (int)big.size(), 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(SSockEpoll, ReadWriteAndClose)
{
    int nEp = -1;
    EXPECT_EQ(init_es(16, nullptr), -1);
    ASSERT_EQ(init_es(16, &nEp), 0);
    Fd ep(nEp);
    EXPECT_TRUE(fcntl(nEp, F_GETFD) & FD_CLOEXEC);

    TcpPair p;
    ASSERT_GE(p.srv.n, 0);
    // Each end is registered for one direction only, which the later write on the server end
    // relies on.
    ASSERT_EQ(reset_es(nEp, p.cli.n, EPOLL_CTL_ADD, EPOLLOUT), 0);
    ASSERT_EQ(reset_es(nEp, p.srv.n, EPOLL_CTL_ADD, EPOLLIN), 0);
    EXPECT_EQ(reset_es(nEp, p.srv.n, EPOLL_CTL_ADD, EPOLLIN), -1) << "already registered";

    char buf[32];
    EXPECT_EQ(read_es(nEp, p.srv.n, buf, sizeof buf), 0) << "nothing to read yet";
    EXPECT_EQ(write_es(nEp, p.cli.n, "epoll", 5), 5);
    ASSERT_EQ(read_es2(nEp, p.srv.n, buf, sizeof buf, 2000), 5);
    EXPECT_EQ(std::string(buf, 5), "epoll");

    // Not registered for writing: write_es sends nothing.
    EXPECT_EQ(write_es(nEp, p.srv.n, "x", 1), 0);

    // Unregistered before the close, since epoll_ctl needs a descriptor that is still open.
    ASSERT_EQ(reset_es(nEp, p.cli.n, EPOLL_CTL_DEL, 0), 0);
    p.cli.Reset(-1);
    EXPECT_EQ(read_es2(nEp, p.srv.n, buf, sizeof buf, 2000), -1) << "a closed peer gives -1";
}

TEST(SSockUdp, SendAndReceiveOnLoopback)
{
    struct sockaddr_in bound;
    // The address text is not used: the socket listens on all interfaces.
    Fd u(bind_u("203.0.113.9", 0, &bound));
    ASSERT_GE(u.n, 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(bound.sin_port, 0);
    EXPECT_TRUE(fcntl(u.n, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(u.n, F_GETFD) & FD_CLOEXEC);

    char buf[64];
    struct sockaddr_in from;
    EXPECT_EQ(read_u2(u.n, &from, buf, sizeof buf, 0), 0) << "nothing arrived";
    ASSERT_EQ(write_u("127.0.0.1", ntohs(bound.sin_port), "M-SEARCH", 8), 8);
    ASSERT_EQ(read_u(u.n, &from, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "M-SEARCH");
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(write_u("not-an-address", ntohs(bound.sin_port), "x", 1), -1);
    // An IPv4 UDP payload ends at 65,507 bytes: 65,535 less 20 for the IP header and 8 for the UDP
    // header.
    EXPECT_EQ(write_u("127.0.0.1", ntohs(bound.sin_port), buf, 70000), -1) << "too big for a datagram";
}

TEST(SSockUdp, WriteUClosesItsSocket)
{
    Fd u(bind_u(nullptr, 0, nullptr));
    ASSERT_GE(u.n, 0);
    struct sockaddr_in bound;
    ASSERT_EQ(get_sock_addr(u.n, &bound), 0);
    // Descriptors are handed out lowest first: a leaked socket would show up
    // as a higher number for the next one.
    Fd probe1(dup(0));
    // If dup yields 5, closing the probe frees 5 for the sends, and probe2 gets 5 again when each
    // send gives it back. One leak would make it 6. This needs no other thread to be opening
    // descriptors.
    int nBefore = probe1.n;
    probe1.Reset(-1);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(write_u("127.0.0.1", ntohs(bound.sin_port), "d", 1), 1);
    Fd probe2(dup(0));
    EXPECT_EQ(probe2.n, nBefore);
}

TEST(SSockUdp, BindFailureIsReported)
{
    Fd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in sa = Loopback(0);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder.n, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(get_sock_addr(holder.n, &sa), 0);
    errno = 0;
    EXPECT_EQ(bind_u(nullptr, ntohs(sa.sin_port), nullptr), -1);
    EXPECT_EQ(errno, EADDRINUSE);
}

// Empty but needed: by default SIGUSR1 would end the process, and an ignored signal would not
// interrupt the sleep.
void OnUsr1(int) {}

TEST(SSockSleep, SignalDoesNotShortenTheSleep)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnUsr1; // no SA_RESTART: the sleep sees EINTR
    sigaction(SIGUSR1, &sa, &old);
    // The signal is aimed at the sleeping thread; one sent to the whole process could be taken by
    // the helper thread.
    pthread_t self = pthread_self();
    std::atomic<bool> bDone{false};
    std::thread t([&] {
        usleep(50 * 1000);
        if (!bDone)
            pthread_kill(self, SIGUSR1);
    });
    long long t0 = NowMs();
    // The signal comes about 50 ms in, so the call has to sleep out the remaining 250 ms or so and
    // still return 0.
    EXPECT_EQ(sleep_s(300), 0);
    long long nElapsed = NowMs() - t0;
    bDone = true;
    // Joined before the old action is restored, so that the signal cannot arrive after the empty
    // handler is gone.
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(nElapsed, 300);
}

} // namespace
