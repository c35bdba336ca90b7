// enet-hostile: ENet peers that misbehave towards a device's tunnel, as a
// hostile peer on the network would.
//
//   enet-hostile -d IP:PORT -n PEERS -m silent|big|random [-s BYTES] [-p BYTES] [-r]
//
//   -d  the device's ENet address
//   -n  how many peers (each its own ENet host and UDP port)
//   -m  silent: connect and send nothing;
//       big: send one reliable packet of BYTES bytes each;
//       random: send BYTES random bytes each, in reliable packets
//   -s  BYTES for big and random (default 30 MB and 4 MB)
//   -p  the packet size of random (default 16 KB)
//   -r  connect again at once whenever the device drops a peer
//
// Runs until SIGTERM or "quit" on standard input. Every event is one JSON
// line on standard output: connected, dropped (the device ended the
// connection), sent (a peer's data was queued), and on "count" the numbers
// of peers connected and connecting.
#include <enet/enet.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

const size_t RANDOM_PACKET = 16384;
const size_t PACKET_MAX = 16u * 1024 * 1024;

enum { MODE_SILENT, MODE_BIG, MODE_RANDOM };

struct Peer {
    int nId = 0;
    ENetHost *pHost = nullptr;
    ENetPeer *pPeer = nullptr;
    int bConnected = 0;
    size_t nSent = 0;  // bytes queued so far
    int bDone = 0;     // everything queued
};

volatile sig_atomic_t g_bStop;

void OnSignal(int) { g_bStop = 1; }

void Emit(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Emit(const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    vprintf(pszFormat, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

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
    if (!pEnd || *pEnd || nPort <= 0 || nPort > 65535)
        return 0;
    pOut->host = a.s_addr;
    pOut->port = (enet_uint16)nPort;
    return 1;
}

int Open(Peer &p, const ENetAddress &device)
{
    ENetAddress any;
    any.host = ENET_HOST_ANY;
    any.port = 0;
    // The peer's own limits never stop what it sends or what comes back.
    p.pHost = enet_host_create(&any, 1, 1, 0, 0);
    if (!p.pHost)
        return 0;
    p.pHost->maximumPacketSize = 64u * 1024 * 1024;
    p.pPeer = enet_host_connect(p.pHost, &device, 1, 0);
    p.bConnected = 0;
    p.nSent = 0;
    p.bDone = 0;
    return p.pPeer != nullptr;
}

void Close(Peer &p)
{
    if (p.pHost)
        enet_host_destroy(p.pHost);
    p.pHost = nullptr;
    p.pPeer = nullptr;
    p.bConnected = 0;
}

int Usage()
{
    fprintf(stderr, "usage: enet-hostile -d IP:PORT -n PEERS -m silent|big|random [-s BYTES] [-p BYTES] [-r]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    ENetAddress device = {};
    int bDevice = 0, nPeers = 0, nMode = -1, bReopen = 0;
    long long nBytes = -1;
    long long nPacket = (long long)RANDOM_PACKET;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-r") {
            bReopen = 1;
        } else if (a == "-d" && v) {
            bDevice = ParseAddr(v, &device);
            i++;
        } else if (a == "-n" && v) {
            nPeers = atoi(v);
            i++;
        } else if (a == "-s" && v) {
            nBytes = atoll(v);
            i++;
        } else if (a == "-p" && v) {
            nPacket = atoll(v);
            i++;
        } else if (a == "-m" && v) {
            std::string m = v;
            nMode = m == "silent" ? MODE_SILENT : m == "big" ? MODE_BIG : m == "random" ? MODE_RANDOM : -1;
            i++;
        } else {
            return Usage();
        }
    }
    if (!bDevice || nPeers <= 0 || nPeers > 1000 || nMode < 0 || nPacket <= 0 || nPacket > (long long)PACKET_MAX)
        return Usage();
    if (nBytes < 0)
        nBytes = nMode == MODE_BIG ? 30LL * 1024 * 1024 : 4LL * 1024 * 1024;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (enet_initialize() != 0) {
        fprintf(stderr, "enet-hostile: ENet does not initialise\n");
        return 1;
    }
    std::vector<Peer> peers((size_t)nPeers);
    for (int i = 0; i < nPeers; i++) {
        peers[(size_t)i].nId = i + 1;
        if (!Open(peers[(size_t)i], device)) {
            fprintf(stderr, "enet-hostile: no ENet host\n");
            return 1;
        }
    }
    std::mt19937 rng(12345);
    std::vector<unsigned char> chunk((size_t)nPacket);
    std::vector<unsigned char> big;
    if (nMode == MODE_BIG)
        big.assign((size_t)nBytes, 'X');
    Emit("{\"event\":\"started\",\"peers\":%d}", nPeers);
    std::string in;
    while (!g_bStop) {
        std::vector<struct pollfd> fds;
        fds.push_back({0, POLLIN, 0});
        for (Peer &p : peers)
            fds.push_back({p.pHost ? p.pHost->socket : -1, POLLIN, 0});
        if (poll(fds.data(), (nfds_t)fds.size(), 10) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            in.append(buf, (size_t)n);
            size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (line == "quit") {
                    g_bStop = 1;
                } else if (line == "count") {
                    int nUp = 0, nPending = 0;
                    for (Peer &p : peers) {
                        nUp += p.bConnected;
                        nPending += p.pHost && !p.bConnected;
                    }
                    Emit("{\"event\":\"count\",\"connected\":%d,\"connecting\":%d}", nUp, nPending);
                }
            }
        }
        for (Peer &p : peers) {
            if (!p.pHost)
                continue;
            ENetEvent ev;
            int bGone = 0;
            while (!bGone && enet_host_service(p.pHost, &ev, 0) > 0) {
                if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                    p.bConnected = 1;
                    Emit("{\"event\":\"connected\",\"peer\":%d}", p.nId);
                } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
                    Emit("{\"event\":\"dropped\",\"peer\":%d,\"was_connected\":%d}", p.nId, p.bConnected);
                    bGone = 1;
                } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    enet_packet_destroy(ev.packet);
                }
            }
            if (bGone) {
                Close(p);
                if (bReopen && !Open(p, device))
                    Close(p);
                continue;
            }
            if (p.bConnected && !p.bDone && nMode != MODE_SILENT) {
                if (nMode == MODE_BIG) {
                    ENetPacket *pk = enet_packet_create(big.data(), big.size(), ENET_PACKET_FLAG_RELIABLE);
                    if (pk && enet_peer_send(p.pPeer, 0, pk) != 0)
                        enet_packet_destroy(pk);
                    p.nSent = big.size();
                } else if (p.pPeer->reliableDataInTransit < 256 * 1024) {
                    // A window at a time: ENet queues whatever it is given.
                    size_t n = (size_t)nBytes - p.nSent < chunk.size() ? (size_t)nBytes - p.nSent : chunk.size();
                    for (unsigned char &c : chunk)
                        c = (unsigned char)rng();
                    ENetPacket *pk = enet_packet_create(chunk.data(), n, ENET_PACKET_FLAG_RELIABLE);
                    if (pk && enet_peer_send(p.pPeer, 0, pk) != 0)
                        enet_packet_destroy(pk);
                    p.nSent += n;
                }
                if (p.nSent >= (size_t)nBytes) {
                    p.bDone = 1;
                    Emit("{\"event\":\"sent\",\"peer\":%d,\"bytes\":%zu}", p.nId, p.nSent);
                }
            }
            enet_host_flush(p.pHost);
        }
    }
    for (Peer &p : peers)
        Close(p);
    enet_deinitialize();
    return 0;
}
