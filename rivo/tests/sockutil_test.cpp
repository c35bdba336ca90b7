/*
 * Checks the address helpers with tables, and the socket helpers and connect_timeout with real
 * sockets on the loopback interface. The socket tests let the kernel choose the port: they bind to
 * port 0, read the address back with SockGetLocalAddr and connect or send to that. Waits go
 * through poll with a limit of five seconds, because the sockets don't block. The return values
 * differ: the address makers give 1 or 0, the getters 0 or -1, and the calls that open a socket a
 * descriptor or -1.
 */
#include "base/sockutil.h"
#include "rtsp/librtsp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Needs a port from 1 to 65535, as SockMakeAddr refuses 0. Callers that want the kernel to choose
// pass 1 and then set sin_port to 0 themselves.
sockaddr_in Loopback(int nPort)
{
    sockaddr_in a;
    EXPECT_EQ(SockMakeAddr(&a, "127.0.0.1", nPort), 1);
    return a;
}

std::string Text(const sockaddr_in &a)
{
    char buf[SOCK_ADDR_TEXT_SIZE];
    return SockAddrText(&a, buf, sizeof buf);
}

// A loopback port where nothing listens (bound once, then closed).
int ClosedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(1);
    a.sin_port = 0;
    EXPECT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    sockaddr_in b;
    // Read before the close: the port the kernel chose can be asked for only while the socket is
    // open.
    SockGetLocalAddr(s, &b);
    close(s);
    return SockGetPort(&b);
}

bool IsNonblocking(int s) { return fcntl(s, F_GETFL) & O_NONBLOCK; }

} // namespace

TEST(Sock, MakeAddrAndUri)
{
    struct {
        const char *host;
        int port;
        int bOk;
        const char *text;
    } cases[] = {
        {"127.0.0.1", 554, 1, "127.0.0.1:554"},   {"", 80, 1, "0.0.0.0:80"},
        {nullptr, 1, 1, "0.0.0.0:1"},             {"255.255.255.255", 65535, 1, "255.255.255.255:65535"},
        {"localhost", 8554, 1, "127.0.0.1:8554"}, {"127.0.0.1", 0, 0, ""},
        {"127.0.0.1", 65536, 0, ""},              {"127.0.0.1", -1, 0, ""},
    };
    for (auto &c : cases) {
        sockaddr_in a;
        EXPECT_EQ(SockMakeAddr(&a, c.host, c.port), c.bOk) << (c.host ? c.host : "(null)") << c.port;
        if (c.bOk) {
            EXPECT_EQ(a.sin_family, AF_INET);
            EXPECT_EQ(Text(a), c.text);
        }
    }
    // The text must be host:port with nothing behind the digits, so "80x" fails instead of being
    // read as 80. The host may be left out, the port may not.
    struct {
        const char *uri;
        int bOk;
        const char *text;
    } uris[] = {
        {"127.0.0.1:554", 1, "127.0.0.1:554"}, {":8080", 1, "0.0.0.0:8080"}, {"10.1.2.3", 0, ""},
        {"10.1.2.3:0", 0, ""},                  {"10.1.2.3:80x", 0, ""},       {"10.1.2.3:65536", 0, ""},
        {"10.1.2.3:", 0, ""},                   {"10.1.2.3:-5", 0, ""},
    };
    for (auto &c : uris) {
        sockaddr_in a;
        EXPECT_EQ(SockResolveUri(&a, c.uri), c.bOk) << c.uri;
        if (c.bOk) {
            EXPECT_EQ(Text(a), c.text);
        }
    }
    sockaddr_in a;
    EXPECT_EQ(SockResolveUri(&a, (std::string(300, '1') + ":80").c_str()), 0);
    EXPECT_EQ(SockResolveUri(&a, nullptr), 0);

    ASSERT_EQ(SockMakeAddr(&a, "192.168.1.20", 554), 1);
    EXPECT_EQ(SockGetPort(&a), 554);
    // The number is in host byte order: 192, 168, 1, 20 are c0, a8, 01, 14 from the highest byte
    // down.
    EXPECT_EQ(SockGetIp(&a), 0xc0a80114u);
    char small[8];
    SockAddrText(&a, small, sizeof small); // cut, never overrun
    EXPECT_STREQ(small, "192.168");
}

TEST(Sock, AddressClasses)
{
    struct {
        const char *ip;
        char cls;
        int bMulticast, bBroadcast, bAny, bUsable;
    } cases[] = {
        {"0.0.0.0", 'E', 0, 0, 1, 1},        {"1.2.3.4", 'A', 0, 0, 0, 1},    {"126.255.0.1", 'A', 0, 0, 0, 1},
        {"127.0.0.1", 'E', 0, 0, 0, 0},      {"128.0.0.1", 'B', 0, 0, 0, 1},  {"191.1.1.1", 'B', 0, 0, 0, 1},
        {"192.168.0.1", 'C', 0, 0, 0, 1},    {"223.1.1.1", 'C', 0, 0, 0, 1},  {"224.0.0.1", 'D', 1, 0, 0, 1},
        {"239.255.255.250", 'D', 1, 0, 0, 1}, {"240.0.0.1", 'E', 0, 0, 0, 0}, {"255.255.255.255", 'E', 0, 1, 0, 1},
    };
    for (auto &c : cases) {
        sockaddr_in a;
        ASSERT_EQ(SockMakeAddr(&a, c.ip, 1), 1);
        EXPECT_EQ(SockAddrClass(&a), c.cls) << c.ip;
        EXPECT_EQ(SockIsMulticast(&a), c.bMulticast) << c.ip;
        EXPECT_EQ(SockIsBroadcast(&a), c.bBroadcast) << c.ip;
        EXPECT_EQ(SockIsAny(&a), c.bAny) << c.ip;
        EXPECT_EQ(SockIsUsable(&a), c.bUsable) << c.ip;
    }
}

TEST(Sock, TcpOnLoopback)
{
    sockaddr_in any = Loopback(1);
    any.sin_port = 0;
    int l = SockListen(&any);
    ASSERT_GE(l, 0);
    EXPECT_TRUE(IsNonblocking(l));
    EXPECT_TRUE(fcntl(l, F_GETFD) & FD_CLOEXEC);
    sockaddr_in la;
    ASSERT_EQ(SockGetLocalAddr(l, &la), 0);
    ASSERT_NE(SockGetPort(&la), 0);
    EXPECT_EQ(SockListen(&la), -1); // the port is taken

    int c = SockConnectNonblock(&la, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(IsNonblocking(c));
    pollfd pfd = {c, POLLOUT, 0};
    // A connect that doesn't block may still be under way when the call returns; the socket
    // becomes writable once it has finished.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    pollfd lp = {l, POLLIN, 0};
    ASSERT_EQ(poll(&lp, 1, 5000), 1);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);

    sockaddr_in peer, local;
    ASSERT_EQ(SockGetPeerAddr(a, &peer), 0);
    ASSERT_EQ(SockGetLocalAddr(c, &local), 0);
    // The accepted end's peer is the connecting end's own address, port included.
    EXPECT_EQ(Text(peer), Text(local));
    EXPECT_STREQ(SockLocalIpText(a), "127.0.0.1");
    EXPECT_STREQ(SockLocalIpText(-1), "0.0.0.0");
    // A listening socket has no peer, so this must fail although the descriptor is valid.
    EXPECT_EQ(SockGetPeerAddr(l, &peer), -1);

    ASSERT_EQ(send(c, "ping", 4, 0), 4);
    char buf[8];
    pollfd ap = {a, POLLIN, 0};
    ASSERT_EQ(poll(&ap, 1, 5000), 1);
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 4);
    EXPECT_EQ(SockShutdown(c), 0);
    // The shutdown makes the other end readable, and the recv of 0 bytes that follows is the end
    // of the stream.
    ASSERT_EQ(poll(&ap, 1, 5000), 1);
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 0);

    // A local address to bind the connecting side to.
    sockaddr_in from = Loopback(1);
    from.sin_port = 0;
    int c2 = SockConnectNonblock(&la, &from);
    EXPECT_GE(c2, 0);
    SockClose(c2);
    EXPECT_EQ(SockClose(a), 0);
    EXPECT_EQ(SockClose(c), 0);
    EXPECT_EQ(SockClose(l), 0);

    // These two setters report failure as 0, unlike the -1 of the calls above.
    EXPECT_EQ(SockSetNonblocking(-1, 1), 0);
    EXPECT_EQ(SockSetReuseAddr(-1, 1), 0);
    errno = EAGAIN;
    EXPECT_EQ(SockErrno(), EAGAIN);
}

TEST(Sock, UdpOnLoopback)
{
    sockaddr_in a = Loopback(1);
    a.sin_port = 0;
    int r = SockUdpBind(&a);
    ASSERT_GE(r, 0);
    EXPECT_TRUE(IsNonblocking(r));
    int nReuse = 0;
    socklen_t n = sizeof nReuse;
    getsockopt(r, SOL_SOCKET, SO_REUSEADDR, &nReuse, &n);
    EXPECT_EQ(nReuse, 1);
    sockaddr_in ra;
    SockGetLocalAddr(r, &ra);

    int s = SockUdpAny();
    ASSERT_GE(s, 0);
    EXPECT_TRUE(IsNonblocking(s));
    sockaddr_in sa;
    SockGetLocalAddr(s, &sa);
    // The socket already has a port of its own but is bound to no single address.
    EXPECT_TRUE(SockIsAny(&sa));
    EXPECT_NE(SockGetPort(&sa), 0);
    ASSERT_EQ(sendto(s, "rtp", 3, 0, (sockaddr *)&ra, sizeof ra), 3);
    pollfd pfd = {r, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char buf[8];
    EXPECT_EQ(recv(r, buf, sizeof buf, 0), 3);
    SockClose(s);
    SockClose(r);

    // A broadcast address binds to the host's own address instead.
    uint32_t nHost = SockHostIp();
    // With no host address known there is nothing to compare with, and the bind below may also
    // fail, so the check runs only when both worked. The address is compared with s_addr directly,
    // so SockHostIp gives network byte order, unlike SockGetIp.
    if (nHost) {
        sockaddr_in b;
        SockMakeAddr(&b, "255.255.255.255", 1);
        b.sin_port = 0;
        int u = SockUdpBind(&b);
        if (u >= 0) {
            sockaddr_in ua;
            SockGetLocalAddr(u, &ua);
            EXPECT_EQ(ua.sin_addr.s_addr, nHost);
            SockClose(u);
        }
    }
}

TEST(ConnectTimeout, ClosedAndListeningPorts)
{
    sockaddr_in closed = Loopback(ClosedPort());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect_timeout(s, &closed, 10), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    // A new socket blocks, and it must do so again after a failed connect too, not just after a
    // successful one.
    EXPECT_FALSE(IsNonblocking(s));
    close(s);

    sockaddr_in any = Loopback(1);
    any.sin_port = 0;
    int l = SockListen(&any);
    ASSERT_GE(l, 0);
    sockaddr_in la;
    SockGetLocalAddr(l, &la);
    s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect_timeout(s, &la, 10), 1);
    EXPECT_FALSE(IsNonblocking(s)); // back in the mode it had
    close(s);

    // A descriptor above 1023 (select could not wait for it).
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // dup2 to 1500 works only below the process's descriptor limit, so the soft limit is raised
    // where the hard limit allows it.
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    int t = socket(AF_INET, SOCK_STREAM, 0);
    // Makes a second descriptor for the same socket, so closing the low one leaves this one open.
    int hi = dup2(t, 1500);
    close(t);
    if (hi == 1500) {
        EXPECT_EQ(connect_timeout(hi, &la, 10), 1);
        close(hi);
        hi = dup2(socket(AF_INET, SOCK_STREAM, 0), 1501);
        EXPECT_EQ(connect_timeout(hi, &closed, 10), 0);
        close(hi);
    } else {
        ADD_FAILURE() << "cannot make descriptor 1500: " << strerror(errno);
    }
    close(l);
}

// A listener whose accept queue is full drops new handshakes: the connect
// runs into its limit.
TEST(ConnectTimeout, GivesUpAtTheLimit)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(1);
    a.sin_port = 0;
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    // The smallest backlog, so that a few connections nobody accepts are enough to fill the queue.
    ASSERT_EQ(listen(l, 0), 0);
    sockaddr_in la;
    SockGetLocalAddr(l, &la);
    std::vector<int> fill;
    bool bTimedOut = false;
    for (int i = 0; i < 8 && !bTimedOut; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect_timeout(s, &la, 1)) {
            // Kept open on purpose: the connections that got through have to stay in the queue for
            // a later one to time out.
            fill.push_back(s);
            continue;
        }
        EXPECT_EQ(errno, ETIMEDOUT);
        bTimedOut = true;
        close(s);
    }
    EXPECT_TRUE(bTimedOut);
    for (int s : fill)
        close(s);
    close(l);
}
