// tunlo-test-server: a Tunlo registration server for tests, on ENet.
//
//   tunlo-test-server -l IP:PORT [-r RESULT] [-s] [-m] [-p IP:PORT] [-t IP:PORT]
//
//   -l  the ENet address to listen on (port 0: any free one)
//   -r  result of the 1002 answer to a registration (default 1)
//   -s  silent: registrations are never answered
//   -m  before the answer, send the malformed packets (short, truncated,
//       wrong lengths, unknown command)
//   -p  once a device is answered, send it a 1201 punch request towards IP:PORT
//   -t  also run an ENet host on IP:PORT that reports who connects (a punch
//       target; port 0: any free one)
//
// Lines on standard input: "punch IP:PORT", "malformed", "answer N", "drop"
// (disconnect every device), "quit". Every event is one JSON line on
// standard output, registrations with the decoded device record.
#include <enet/enet.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Plays the server side of a registration exchange on one ENet host and reports what happens as
// event lines. main fills an Options from the arguments, creates the host and then runs a
// single-threaded loop: drain ENet events, flush, poll the sockets and standard input, run
// complete input lines. Packets go from that loop to OnPacket, which reads the options to decide
// on a reply; typed lines go to OnCommand, which acts on the connected peers whatever the options
// say. Both build messages from Head and AddrPayload and queue them with Send, so nothing here may
// block the loop for long.
struct Options {
    ENetAddress listen = {};
    ENetAddress target = {};
    ENetAddress punch = {};
    int bTarget = 0;
    int bPunch = 0;
    uint32_t uResult = 1;
    int bSilent = 0;
    int bMalformed = 0;
};

std::string AddrText(const ENetAddress &a)
{
    char sz[32];
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.host);
    snprintf(sz, sizeof sz, "%d.%d.%d.%d:%u", b[0], b[1], b[2], b[3], (unsigned)a.port);
    return sz;
}

// Takes a dotted IPv4 address and a decimal port, no host names. Returns 1 on success; on 0 *pOut
// is untouched, since both fields are written only after every check has passed.
int ParseAddr(const char *pszText, ENetAddress *pOut)
{
    std::string s = pszText ? pszText : "";
    size_t nColon = s.rfind(':');
    if (nColon == std::string::npos)
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, s.substr(0, nColon).c_str(), &a) != 1)
        return 0;
    char *pEnd = nullptr;
    long nPort = strtol(s.c_str() + nColon + 1, &pEnd, 10);
    if (!pEnd || *pEnd || nPort < 0 || nPort > 65535)
        return 0;
    pOut->host = a.s_addr;
    pOut->port = (enet_uint16)nPort;
    return 1;
}

// One event line: the JSON object of the format, led by "ms", the server's
// own monotonic time of the event (tests time what this server did by it,
// never by when they read the line).
void Emit(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Emit(const char *pszFormat, ...)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds from both parts of the clock: 12 s and 345678901 ns give 12000 + 345 = 12345.
    printf("{\"ms\":%lld,", (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    va_list ap;
    va_start(ap, pszFormat);
    // The opening brace is already printed with "ms", so the one in the format is skipped:
    // {"event":"target"} comes out as {"ms":12345,"event":"target"}.
    vprintf(pszFormat + (pszFormat[0] == '{' ? 1 : 0), ap);
    va_end(ap);
    fputc('\n', stdout);
    // Standard output is block-buffered on a pipe; without the flush a waiting test would not see
    // the event until the buffer filled.
    fflush(stdout);
}

// A JSON string of bytes that may be anything.
std::string JsonText(const unsigned char *p, size_t n)
{
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char sz[8];
            snprintf(sz, sizeof sz, "\\u%04x", c);
            s += sz;
        } else {
            s += (char)c;
        }
    }
    return s + "\"";
}

uint32_t Get32(const unsigned char *p)
{
    // Big-endian. The casts come before the shifts because a plain unsigned char promotes to int,
    // where a first byte of 0x80 or more would shift into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void Put32(unsigned char *p, uint32_t u)
{
    p[0] = (unsigned char)(u >> 24);
    p[1] = (unsigned char)(u >> 16);
    p[2] = (unsigned char)(u >> 8);
    p[3] = (unsigned char)u;
}

// The 16-byte header: four big-endian words, in the order OnPacket reads them back. nLen is
// written as given and not compared with any payload, which lets SendMalformed claim lengths that
// are not true.
std::vector<unsigned char> Head(uint32_t uCmd, uint32_t nLen, uint32_t uResult)
{
    std::vector<unsigned char> v(16);
    Put32(&v[0], 256);
    Put32(&v[4], nLen);
    Put32(&v[8], uCmd);
    Put32(&v[12], uResult);
    return v;
}

// Queues a copy of the bytes; they leave at the next flush or service of the host. Everything goes
// reliably on channel 0, so a device receives the messages in the order of the Send calls.
void Send(ENetPeer *pPeer, const std::vector<unsigned char> &v)
{
    ENetPacket *p = enet_packet_create(v.data(), v.size(), ENET_PACKET_FLAG_RELIABLE);
    // A queued packet belongs to ENet; one that was refused is still ours and has to be destroyed
    // here.
    if (p && enet_peer_send(pPeer, 0, p) != 0)
        enet_packet_destroy(p);
}

// Appends 4 address bytes and 2 port bytes, the 6 that callers put in the header as length.
// uAddrNet is already in network order and is copied as it lies in memory, while nPort is in host
// order and is split high byte first: 7000 (0x1b58) becomes 1b 58.
std::vector<unsigned char> AddrPayload(const std::vector<unsigned char> &head, uint32_t uAddrNet, uint16_t nPort)
{
    std::vector<unsigned char> v = head;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&uAddrNet);
    v.insert(v.end(), b, b + 4);
    v.push_back((unsigned char)(nPort >> 8));
    v.push_back((unsigned char)nPort);
    return v;
}

void SendMalformed(ENetPeer *pPeer)
{
    std::vector<std::vector<unsigned char>> list;
    std::vector<unsigned char> v = Head(1002, 6, 1);
    // Drops the last byte of the header itself, so the packet is one short of the 16 a reader
    // needs.
    v.pop_back();
    list.push_back(v);                                      // 15 bytes
    list.push_back(Head(1002, 6, 1));                       // claims 6, has none
    v = Head(1002, 5, 1);
    v.insert(v.end(), 5, 0);
    list.push_back(v);                                      // an answer of 5 bytes
    list.push_back(Head(1002, 0, 1));                       // an answer without payload
    v = Head(1002, 7, 0);
    v.insert(v.end(), 7, 0);
    list.push_back(v);                                      // a refusal of 7 bytes
    // In 32 bits 16 + 0xffffffff is 15, so a receiver that adds header and length before comparing
    // would take this packet as long enough.
    list.push_back(Head(1002, 0xffffffffu, 1));             // a length that wraps a sum
    list.push_back(Head(1201, 0, 0));                       // a punch without its address
    v = Head(1201, 5, 0);
    v.insert(v.end(), 5, 1);
    list.push_back(v);                                      // a punch of 5 bytes
    list.push_back(Head(4242, 0, 1));                       // a command nobody knows
    for (const auto &p : list)
        Send(pPeer, p);
    Emit("{\"event\":\"sent\",\"what\":\"malformed\",\"count\":%u}", (unsigned)list.size());
}

void SendAnswer(ENetPeer *pPeer, uint32_t uResult)
{
    // The payload is the address this host sees the device at, which behind a NAT differs from the
    // one the device reports in its registration.
    Send(pPeer, AddrPayload(Head(1002, 6, uResult), pPeer->address.host, pPeer->address.port));
    Emit("{\"event\":\"sent\",\"what\":\"answer\",\"result\":%u,\"to\":\"%s\"}", uResult,
         AddrText(pPeer->address).c_str());
}

void SendPunch(ENetPeer *pPeer, const ENetAddress &to)
{
    Send(pPeer, AddrPayload(Head(1201, 6, 0), to.host, to.port));
    Emit("{\"event\":\"sent\",\"what\":\"punch\",\"to\":\"%s\",\"device\":\"%s\"}", AddrText(to).c_str(),
         AddrText(pPeer->address).c_str());
}

// Only reads the packet; the caller destroys it afterwards. Replies are queued, not sent, by the
// time this returns.
void OnPacket(const Options &o, ENetPeer *pPeer, const ENetPacket *pPacket)
{
    const unsigned char *p = pPacket->data;
    size_t n = pPacket->dataLength;
    std::string from = AddrText(pPeer->address);
    // Below 16 bytes there is no whole header to decode, so only the size is reported.
    if (n < 16) {
        Emit("{\"event\":\"packet\",\"from\":\"%s\",\"size\":%u}", from.c_str(), (unsigned)n);
        return;
    }
    uint32_t uVersion = Get32(p), nLen = Get32(p + 4), uCmd = Get32(p + 8), uResult = Get32(p + 12);
    // A registration has a payload of 32 name bytes, 4 address bytes and two 2-byte ports: 40, or
    // 56 with the header. A 1001 of another size is not answered and ends in the general "packet"
    // event below.
    if (uCmd == 1001 && nLen == 40 && n == 56) {
        const unsigned char *r = p + 16;
        // Bounded, because the name may fill all 32 bytes and leave no zero to stop at.
        size_t nGuid = strnlen(reinterpret_cast<const char *>(r), 32);
        uint32_t uIp = Get32(r + 32);
        unsigned nPort = (unsigned)(r[36] << 8 | r[37]), nMapped = (unsigned)(r[38] << 8 | r[39]);
        // The field after the name must be zeros (a terminated, padded name).
        int bPadded = 1;
        for (size_t i = nGuid; i < 32; i++)
            bPadded &= r[i] == 0;
        // guid has no quotes around its %s since JsonText adds them.
        Emit("{\"event\":\"register\",\"from\":\"%s\",\"version\":%u,\"len\":%u,\"result\":%u,\"guid\":%s,"
             "\"padded\":%s,\"ip\":\"%u.%u.%u.%u\",\"port\":%u,\"mapped\":%u}",
             from.c_str(), uVersion, nLen, uResult, JsonText(r, nGuid).c_str(), bPadded ? "true" : "false",
             uIp >> 24, (uIp >> 16) & 255, (uIp >> 8) & 255, uIp & 255, nPort, nMapped);
        if (o.bSilent)
            return;
        // Has to come before the answer: the channel keeps order, so the device meets the bad
        // packets while it still waits for its result.
        if (o.bMalformed)
            SendMalformed(pPeer);
        SendAnswer(pPeer, o.uResult);
        // Only a result of 1 is followed by the punch; with another -r value the device gets the
        // answer alone.
        if (o.bPunch && o.uResult == 1)
            SendPunch(pPeer, o.punch);
        return;
    }
    // Accepted with any length; "len" is what the header claims and "size" what arrived, so a test
    // can compare them.
    if (uCmd == 1003) {
        Emit("{\"event\":\"keepalive\",\"from\":\"%s\",\"version\":%u,\"len\":%u,\"size\":%u}", from.c_str(),
             uVersion, nLen, (unsigned)n);
        return;
    }
    Emit("{\"event\":\"packet\",\"from\":\"%s\",\"size\":%u,\"version\":%u,\"command\":%u,\"len\":%u}",
         from.c_str(), (unsigned)n, uVersion, uCmd, nLen);
}

int Usage()
{
    fprintf(stderr, "usage: tunlo-test-server -l IP:PORT [-r RESULT] [-s] [-m] [-p IP:PORT] [-t IP:PORT]\n");
    return 2;
}

void ServiceTarget(ENetHost *pTarget)
{
    ENetEvent ev;
    // A timeout of 0 returns at once when nothing is pending, so this drains the events without
    // holding up the main host.
    while (enet_host_service(pTarget, &ev, 0) > 0) {
        if (ev.type == ENET_EVENT_TYPE_CONNECT)
            Emit("{\"event\":\"target-connect\",\"from\":\"%s\"}", AddrText(ev.peer->address).c_str());
        else if (ev.type == ENET_EVENT_TYPE_DISCONNECT)
            Emit("{\"event\":\"target-disconnect\",\"from\":\"%s\"}", AddrText(ev.peer->address).c_str());
        else if (ev.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(ev.packet);
    }
}

// One line from standard input. 0 to quit.
int OnCommand(ENetHost *pHost, const std::string &line)
{
    std::vector<ENetPeer *> devices;
    // The peer array has a fixed number of slots, used or not, so the state picks out the live
    // ones. The pointers stay valid as long as the host does.
    for (size_t i = 0; i < pHost->peerCount; i++)
        if (pHost->peers[i].state == ENET_PEER_STATE_CONNECTED)
            devices.push_back(&pHost->peers[i]);
    if (line == "quit")
        return 0;
    // rfind with position 0 can only match at the start, so this is a prefix test; the 6 below is
    // the length of "punch ".
    if (line.rfind("punch ", 0) == 0) {
        ENetAddress to;
        if (!ParseAddr(line.c_str() + 6, &to)) {
            Emit("{\"event\":\"error\",\"what\":\"bad address\"}");
            return 1;
        }
        for (ENetPeer *p : devices)
            SendPunch(p, to);
    } else if (line == "malformed") {
        for (ENetPeer *p : devices)
            SendMalformed(p);
    } else if (line.rfind("answer ", 0) == 0) {
        for (ENetPeer *p : devices)
            SendAnswer(p, (uint32_t)strtoul(line.c_str() + 7, nullptr, 10));
    } else if (line == "drop") {
        // Only starts the disconnection; the "disconnect" events follow from the main loop as it
        // completes.
        for (ENetPeer *p : devices)
            enet_peer_disconnect(p, 0);
        Emit("{\"event\":\"sent\",\"what\":\"drop\",\"count\":%u}", (unsigned)devices.size());
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int bListen = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Null for the last argument, so an option that lacks its value matches no branch and ends
        // in the usage text.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-s") {
            o.bSilent = 1;
        } else if (a == "-m") {
            o.bMalformed = 1;
        } else if (a == "-l" && v) {
            bListen = ParseAddr(v, &o.listen);
            if (!bListen)
                return Usage();
            i++;
        } else if (a == "-r" && v) {
            o.uResult = (uint32_t)strtoul(v, nullptr, 10);
            i++;
        } else if (a == "-p" && v) {
            o.bPunch = ParseAddr(v, &o.punch);
            if (!o.bPunch)
                return Usage();
            i++;
        } else if (a == "-t" && v) {
            o.bTarget = ParseAddr(v, &o.target);
            if (!o.bTarget)
                return Usage();
            i++;
        } else {
            return Usage();
        }
    }
    if (!bListen)
        return Usage();
    if (enet_initialize() != 0) {
        fprintf(stderr, "tunlo-test-server: ENet does not initialise\n");
        return 1;
    }
    // Up to 8 devices at a time, one channel, no bandwidth limits.
    ENetHost *pHost = enet_host_create(&o.listen, 8, 1, 0, 0);
    if (!pHost) {
        fprintf(stderr, "tunlo-test-server: cannot listen on %s\n", AddrText(o.listen).c_str());
        return 1;
    }
    ENetAddress bound = o.listen;
    // With port 0 the system chose the port, and the event must carry the real one for a test to
    // connect to.
    enet_socket_get_address(pHost->socket, &bound);
    Emit("{\"event\":\"listening\",\"addr\":\"%s\"}", AddrText(bound).c_str());
    ENetHost *pTarget = nullptr;
    if (o.bTarget) {
        pTarget = enet_host_create(&o.target, 8, 1, 0, 0);
        if (!pTarget) {
            fprintf(stderr, "tunlo-test-server: cannot listen on %s\n", AddrText(o.target).c_str());
            return 1;
        }
        ENetAddress t = o.target;
        enet_socket_get_address(pTarget->socket, &t);
        Emit("{\"event\":\"target\",\"addr\":\"%s\"}", AddrText(t).c_str());
    }
    std::string input;
    int bInput = 1, bRun = 1;
    while (bRun) {
        ENetEvent ev;
        while (enet_host_service(pHost, &ev, 0) > 0) {
            std::string from = AddrText(ev.peer->address);
            if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                Emit("{\"event\":\"connect\",\"from\":\"%s\"}", from.c_str());
            } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
                Emit("{\"event\":\"disconnect\",\"from\":\"%s\"}", from.c_str());
            } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                OnPacket(o, ev.peer, ev.packet);
                enet_packet_destroy(ev.packet);
            }
        }
        // Sends the replies queued by OnPacket now, before poll may sleep.
        enet_host_flush(pHost);
        if (pTarget) {
            ServiceTarget(pTarget);
            enet_host_flush(pTarget);
        }
        struct pollfd fds[3];
        int nFds = 0;
        fds[nFds++] = {pHost->socket, POLLIN, 0};
        if (pTarget)
            fds[nFds++] = {pTarget->socket, POLLIN, 0};
        // The slot of standard input varies: 1 without a target host, 2 with one, and -1 once
        // input has closed.
        int nStdin = -1;
        if (bInput) {
            nStdin = nFds;
            fds[nFds++] = {0, POLLIN, 0};
        }
        // The 50 ms limit lets ENet run its resends, pings and timeouts when no traffic arrives. A
        // wake-up by a socket alone goes back to the top, where the events are drained. POLLHUP
        // counts as input because a closed pipe may report nothing else, and read then returns 0.
        if (poll(fds, (nfds_t)nFds, 50) <= 0 || nStdin < 0 || !(fds[nStdin].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[512];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            // A closed input stays ready for ever, so polling it further would turn the loop into
            // a busy one.
            bInput = 0; // input closed: keep serving until killed
            continue;
        }
        input.append(buf, (size_t)n);
        size_t nl;
        // One read may bring several lines or part of one: "drop\nqu" runs "drop" and keeps "qu"
        // for the next read. After "quit" the remaining lines are not run.
        while (bRun && (nl = input.find('\n')) != std::string::npos) {
            std::string line = input.substr(0, nl);
            input.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            bRun = OnCommand(pHost, line);
        }
    }
    // The loop no longer services the host, so the notice must go out at once; an ordinary
    // disconnect would wait for a service call that never comes.
    for (size_t i = 0; i < pHost->peerCount; i++)
        if (pHost->peers[i].state == ENET_PEER_STATE_CONNECTED)
            enet_peer_disconnect_now(&pHost->peers[i], 0);
    enet_host_destroy(pHost);
    if (pTarget)
        enet_host_destroy(pTarget);
    enet_deinitialize();
    return 0;
}
