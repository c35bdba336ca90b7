// enet-bridge: lets TCP clients (ffprobe, ffmpeg, a test's socket) reach a
// device's ENet tunnel, as a remote viewer would.
//
//   enet-bridge -l IP:PORT -d IP:PORT [-n]
//
//   -l  the TCP address to listen on (port 0: any free one)
//   -d  the device's ENet address
//   -n  when a TCP client closes, disconnect its ENet connection without
//       sending the end marker first
//
// Each TCP client gets its own ENet host (its own UDP port, as separate
// viewers have) and one connection to the device; bytes are copied both ways.
// When the TCP side closes, the 4-byte end marker 00 00 00 63 goes to the
// device and the connection is disconnected once everything is delivered;
// when the device ends the connection, the TCP client is closed after what
// arrived before is written. Events are JSON lines on standard output.
#include <enet/enet.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Stop reading a TCP client while this much waits unacknowledged in ENet.
const size_t FLIGHT_HIGH = 1024 * 1024;
const size_t PACKET_MAX = 16384;
// A client whose device connection does not end within this after the end
// marker (or does not connect at all) is dropped.
const enet_uint32 END_WAIT_MS = 10000;

volatile sig_atomic_t g_bStop;
int g_bNoMarker;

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

int ParseAddr(const char *pszText, struct sockaddr_in *pOut)
{
    std::string s = pszText ? pszText : "";
    size_t nColon = s.rfind(':');
    if (nColon == std::string::npos)
        return 0;
    memset(pOut, 0, sizeof *pOut);
    pOut->sin_family = AF_INET;
    if (inet_pton(AF_INET, s.substr(0, nColon).c_str(), &pOut->sin_addr) != 1)
        return 0;
    char *pEnd = nullptr;
    long nPort = strtol(s.c_str() + nColon + 1, &pEnd, 10);
    if (!pEnd || *pEnd || nPort < 0 || nPort > 65535)
        return 0;
    pOut->sin_port = htons((uint16_t)nPort);
    return 1;
}

struct Client {
    int nId = 0;
    int nSocket = -1;          // the TCP client, -1 once closed
    ENetHost *pHost = nullptr;
    ENetPeer *pPeer = nullptr;
    int bConnected = 0;
    int bTcpEnded = 0;         // the TCP side closed: marker sent, disconnect asked
    int bDeviceEnded = 0;      // the ENet connection is gone
    enet_uint32 uEndAsked = 0; // enet_time_get() of the end (or of the open)
    size_t nInFlight = 0;      // bytes given to ENet not yet freed by it
    std::vector<unsigned char> toClient;
    size_t nToClientOff = 0;
    unsigned long long nToDevice = 0, nFromDevice = 0;
    std::string why;
};

void OnPacketFree(ENetPacket *p)
{
    size_t *pn = static_cast<size_t *>(p->userData);
    if (pn)
        *pn -= p->dataLength <= *pn ? p->dataLength : *pn;
}

int SendToDevice(Client &c, const unsigned char *p, size_t n)
{
    ENetPacket *pk = enet_packet_create(p, n, ENET_PACKET_FLAG_RELIABLE);
    if (!pk)
        return 0;
    pk->userData = &c.nInFlight;
    pk->freeCallback = OnPacketFree;
    c.nInFlight += n;
    if (enet_peer_send(c.pPeer, 0, pk) != 0) {
        enet_packet_destroy(pk);
        return 0;
    }
    c.nToDevice += n;
    return 1;
}

void EndTcp(Client &c, const char *pszWhy)
{
    if (c.bTcpEnded)
        return;
    c.bTcpEnded = 1;
    c.why = pszWhy;
    c.uEndAsked = enet_time_get();
    if (c.bConnected && !c.bDeviceEnded) {
        static const unsigned char aMarker[4] = {0, 0, 0, 'c'};
        if (!g_bNoMarker)
            SendToDevice(c, aMarker, sizeof aMarker);
        enet_peer_disconnect_later(c.pPeer, 0);
    }
}

void FlushToClient(Client &c)
{
    while (c.nSocket >= 0 && c.nToClientOff < c.toClient.size()) {
        ssize_t n = send(c.nSocket, c.toClient.data() + c.nToClientOff, c.toClient.size() - c.nToClientOff,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.nToClientOff += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close(c.nSocket);
        c.nSocket = -1;
        EndTcp(c, "tcp-error");
        return;
    }
    if (c.nToClientOff == c.toClient.size()) {
        c.toClient.clear();
        c.nToClientOff = 0;
    }
}

void ServiceClient(Client &c)
{
    ENetEvent ev;
    while (c.pHost && enet_host_service(c.pHost, &ev, 0) > 0) {
        if (ev.type == ENET_EVENT_TYPE_CONNECT) {
            c.bConnected = 1;
            Emit("{\"event\":\"connected\",\"client\":%d}", c.nId);
            if (c.bTcpEnded && !c.bDeviceEnded)
                enet_peer_disconnect_later(c.pPeer, 0);
        } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
            c.bDeviceEnded = 1;
            c.uEndAsked = enet_time_get();
            if (c.why.empty())
                c.why = c.bConnected ? "device" : "no-connection";
        } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
            c.nFromDevice += ev.packet->dataLength;
            if (c.nSocket >= 0)
                c.toClient.insert(c.toClient.end(), ev.packet->data, ev.packet->data + ev.packet->dataLength);
            enet_packet_destroy(ev.packet);
        }
    }
    if (c.pHost)
        enet_host_flush(c.pHost);
    FlushToClient(c);
}

void ReadClient(Client &c, std::vector<unsigned char> &buf)
{
    ssize_t n = recv(c.nSocket, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
        for (ssize_t nOff = 0; nOff < n; nOff += (ssize_t)PACKET_MAX) {
            size_t nChunk = (size_t)(n - nOff) < PACKET_MAX ? (size_t)(n - nOff) : PACKET_MAX;
            if (!SendToDevice(c, buf.data() + nOff, nChunk)) {
                EndTcp(c, "send-failed");
                return;
            }
        }
        enet_host_flush(c.pHost);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // The viewer is gone: what the device still sends has nowhere to go.
    close(c.nSocket);
    c.nSocket = -1;
    EndTcp(c, "tcp");
}

// 1 once the client can be forgotten.
int Finished(Client &c)
{
    enet_uint32 uWaited = enet_time_get() - c.uEndAsked;
    if (c.bDeviceEnded && (c.nSocket < 0 || c.toClient.empty()))
        return 1;
    if ((c.bTcpEnded || c.bDeviceEnded) && uWaited > END_WAIT_MS) {
        c.why += "+timeout";
        return 1;
    }
    if (!c.bConnected && uWaited > END_WAIT_MS) {
        c.why = "no-connection";
        return 1;
    }
    return 0;
}

void Forget(Client &c)
{
    Emit("{\"event\":\"closed\",\"client\":%d,\"by\":\"%s\",\"to_device\":%llu,\"from_device\":%llu}", c.nId,
         c.why.c_str(), c.nToDevice, c.nFromDevice);
    if (c.nSocket >= 0)
        close(c.nSocket);
    if (c.pHost)
        enet_host_destroy(c.pHost);
    c.pHost = nullptr;
    c.nSocket = -1;
}

int Usage()
{
    fprintf(stderr, "usage: enet-bridge -l IP:PORT -d IP:PORT [-n]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    struct sockaddr_in listenAddr, device;
    int bListen = 0, bDevice = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-n") {
            g_bNoMarker = 1;
        } else if (a == "-l" && v) {
            bListen = ParseAddr(v, &listenAddr);
            i++;
        } else if (a == "-d" && v) {
            bDevice = ParseAddr(v, &device);
            i++;
        } else {
            return Usage();
        }
    }
    if (!bListen || !bDevice)
        return Usage();
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (enet_initialize() != 0) {
        fprintf(stderr, "enet-bridge: ENet does not initialise\n");
        return 1;
    }
    int nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int nOne = 1;
    setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    if (nListen < 0 || bind(nListen, reinterpret_cast<struct sockaddr *>(&listenAddr), sizeof listenAddr) != 0 ||
        listen(nListen, 16) != 0) {
        fprintf(stderr, "enet-bridge: cannot listen (errno %d)\n", errno);
        return 1;
    }
    socklen_t nLen = sizeof listenAddr;
    getsockname(nListen, reinterpret_cast<struct sockaddr *>(&listenAddr), &nLen);
    Emit("{\"event\":\"listening\",\"port\":%u}", (unsigned)ntohs(listenAddr.sin_port));

    ENetAddress deviceAddr;
    deviceAddr.host = device.sin_addr.s_addr;
    deviceAddr.port = ntohs(device.sin_port);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<unsigned char> buf(65536);
    int nNextId = 1;
    while (!g_bStop) {
        std::vector<struct pollfd> fds;
        fds.push_back({nListen, POLLIN, 0});
        int bBusy = 0;
        for (auto &pc : clients) {
            Client &c = *pc;
            short nEvents = 0;
            if (c.nSocket >= 0 && c.bConnected && !c.bTcpEnded && !c.bDeviceEnded && c.nInFlight < FLIGHT_HIGH)
                nEvents |= POLLIN;
            if (c.nSocket >= 0 && !c.toClient.empty())
                nEvents |= POLLOUT;
            fds.push_back({nEvents ? c.nSocket : -1, nEvents, 0});
            fds.push_back({c.pHost->socket, POLLIN, 0});
            bBusy |= c.nInFlight > 0 || !c.bConnected || c.bTcpEnded;
        }
        if (poll(fds.data(), (nfds_t)fds.size(), bBusy ? 5 : 100) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                int nSocket = accept4(nListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (nSocket < 0)
                    break;
                setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
                auto pc = std::make_unique<Client>();
                pc->nId = nNextId++;
                pc->nSocket = nSocket;
                ENetAddress any;
                any.host = ENET_HOST_ANY;
                any.port = 0;
                pc->pHost = enet_host_create(&any, 1, 1, 0, 0);
                pc->pPeer = pc->pHost ? enet_host_connect(pc->pHost, &deviceAddr, 1, 0) : nullptr;
                pc->uEndAsked = enet_time_get();
                if (!pc->pPeer) {
                    Emit("{\"event\":\"error\",\"client\":%d,\"what\":\"no ENet host\"}", pc->nId);
                    close(nSocket);
                    if (pc->pHost)
                        enet_host_destroy(pc->pHost);
                    continue;
                }
                ENetAddress local;
                enet_socket_get_address(pc->pHost->socket, &local);
                Emit("{\"event\":\"open\",\"client\":%d,\"enet_port\":%u}", pc->nId, (unsigned)local.port);
                enet_host_flush(pc->pHost);
                clients.push_back(std::move(pc));
            }
        }
        size_t k = 1;
        for (auto &pc : clients) {
            Client &c = *pc;
            short nTcp = k < fds.size() ? fds[k].revents : 0;
            k += 2;
            if (c.nSocket >= 0 && (nTcp & (POLLIN | POLLHUP | POLLERR)) && c.bConnected && !c.bTcpEnded)
                ReadClient(c, buf);
            ServiceClient(c);
        }
        for (size_t i = 0; i < clients.size();) {
            if (Finished(*clients[i])) {
                Forget(*clients[i]);
                clients.erase(clients.begin() + (long)i);
            } else {
                ++i;
            }
        }
    }
    for (auto &pc : clients) {
        if (pc->bConnected && !pc->bDeviceEnded)
            enet_peer_disconnect_now(pc->pPeer, 0);
        pc->why = "stopped";
        Forget(*pc);
    }
    close(nListen);
    enet_deinitialize();
    return 0;
}
