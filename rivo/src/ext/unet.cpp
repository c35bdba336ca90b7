/*
 * Runs an ENet host on one service thread that carries viewers' tunnels and keeps the device
 * registered with a Tunlo server. Each round takes new settings, steps the registration, handles
 * ENet's events, frees slots of peers without a login, moves tunnel output into ENet, and then
 * sleeps in poll. The state behind g_pUnet belongs to that thread, except for the settings under
 * the mutex; other threads leave settings there and write to the eventfd to end the sleep.
 * UnetCreate publishes the state before the thread starts, and UnetDestroy joins the thread before
 * freeing it.
 */
#include "ext/unet.h"

#include "ini/inifile.h"
#include "base/rivolog.h"
#include "base/sockutil.h"
#include "ext/unetproxy.h"
#include "net/knet.h"
#include "server/server.h"
#include "sys/process.h"
#include "sys/thread.h"

#include <enet/enet.h>

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Waits of the service thread in one poll: while ENet holds unacknowledged
// data (a lost datagram is sent again on a timer), with connected peers
// (pings, time-outs), and otherwise (registration runs in whole seconds).
const int POLL_BUSY_MS = 10;
const int POLL_PEERS_MS = 100;
const int POLL_IDLE_MS = 1000;
// The service thread may itself wait up to JOIN_RESOLVER_MS for a resolver while stopping, so this
// limit has to be well above that one.
const int JOIN_SERVICE_MS = 20000;
const int JOIN_RESOLVER_MS = 2000;
// Memory freed by ended tunnels goes back to the system at most this often.
const unsigned int TRIM_EVERY_MS = 1000;

// What the service thread knows of a peer slot.
struct Slot {
    // A slot is an index into ENet's peer array, which is reused. The connect id tells a new
    // occupant from the one that was there before, so that neither age nor login is inherited.
    int bTaken;
    unsigned int uSince; // getTickCount() when the slot was seen taken
    enet_uint32 uConnectId;
    int bLoggedIn;       // its tunnel's session proved who it is
};

// A name of the Tunlo server resolved off the service thread.
struct Resolver {
    // getaddrinfo can block for long, so it runs on this thread with its own copy of the host
    // name. The results are plain fields: they may be read only after bDone was seen set with
    // acquire order.
    ThreadRecord thread;
    char szHost[64];
    int bOk = 0;
    uint32_t uAddr = 0; // host order
    std::atomic<int> bDone{0};
};

// A viewer's tunnel; pPeer is null once the viewer has disconnected (ENet
// reuses the peer record).
struct Tunnel {
    // The list holds a reference to the proxy until UnetProxyRelease, also after the viewer has
    // left, because the tunnel's thread may still be running.
    UnetProxy *pProxy;
    ENetPeer *pPeer;
};

// The host, the wake descriptor and the arrays live from UnetCreate to UnetDestroy. Another thread
// may touch the fields under the mutex and write to nWakeFd; everything after them is used without
// a lock.
struct UnetState {
    ENetHost *pHost = nullptr;
    ThreadRecord thread;
    int bThread = 0;
    int nWakeFd = -1;
    int nTargetPort = 0;

    // Registration settings handed to the service thread.
    std::mutex mtx;
    int bRegPending = 0;
    char szServerIn[64] = "";
    int nServerPortIn = 0;
    char szCfgIn[SERVER_CFG_PATH_MAX + 1] = "";

    // Service thread only from here on.
    int bReg = 0;
    char szServer[64] = "";
    int nServerPort = 0;
    char szCfg[SERVER_CFG_PATH_MAX + 1] = "";
    TunloReg reg = {};
    ENetPeer *pServerPeer = nullptr;
    ENetPeer *pPunchPeer = nullptr;
    uint32_t uServerAddr = 0; // host order, once resolved
    Resolver *pResolver = nullptr;
    TunloDeviceRecord lastRecord = {}; // what GetDeviceInfo reported last
    // Bytes given to ENet per peer slot and not yet freed by it (acknowledged,
    // or dropped with the peer); packets point at their slot. Slots outlive
    // every packet: the host is destroyed before this record.
    uint32_t aInFlight[UNET_MAX_PEERS] = {};
    std::vector<Tunnel> tunnels;
    std::vector<unsigned char> scratch;
    int bServiceFailed = 0;
    Slot aSlots[UNET_MAX_PEERS] = {};
    unsigned int uLastDropLog = 0; // a flood of peers logs a line a second
    int nDropsUnlogged = 0;
    int bTrim = 0;               // memory was freed since the last trim
    unsigned int uLastTrim = 0;
};

UnetState *g_pUnet;

void AddrText(const ENetAddress *pAddr, char *pszOut, size_t nSize)
{
    // ENet keeps the host in network order, so its bytes in memory are already in the order of the
    // dotted form. The port is in host order and is printed as it is.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&pAddr->host);
    snprintf(pszOut, nSize, "%d.%d.%d.%d:%u", b[0], b[1], b[2], b[3], (unsigned)pAddr->port);
}

// The eventfd adds up its writes, so several wakes before the next read become one. A write that
// comes while the service thread is not in poll is kept and ends the next poll at once.
void Wake(int nFd)
{
    uint64_t u = 1;
    ssize_t n = write(nFd, &u, sizeof u);
    (void)n;
}

// Runs inside ENet when a packet is freed, whether it was acknowledged, dropped with its peer or
// destroyed after a failed send. It finds the counter through userData and not through g_pUnet,
// which is already null when UnetDestroy destroys the host. The count stops at zero instead of
// wrapping.
void OnSentPacketFree(ENetPacket *pPacket)
{
    uint32_t *pn = static_cast<uint32_t *>(pPacket->userData);
    if (pn)
        *pn -= (uint32_t)pPacket->dataLength <= *pn ? (uint32_t)pPacket->dataLength : *pn;
}

uint32_t *FlightSlot(ENetPeer *pPeer)
{
    size_t n = (size_t)(pPeer - g_pUnet->pHost->peers);
    // A pointer below the array gives a negative difference, which becomes a huge size_t and fails
    // this check too.
    return n < UNET_MAX_PEERS ? &g_pUnet->aInFlight[n] : nullptr;
}

size_t SlotIndex(const ENetPeer *pPeer) { return (size_t)(pPeer - g_pUnet->pHost->peers); }

void ClearSlot(const ENetPeer *pPeer)
{
    size_t n = SlotIndex(pPeer);
    if (n < UNET_MAX_PEERS)
        g_pUnet->aSlots[n] = Slot{};
}

// One reliable packet on channel 0, counted in flight until ENet frees it.
// 1 queued, 0 failed (the packet is gone).
int SendPacket(ENetPeer *pPeer, const void *pData, size_t nLen)
{
    // ENet copies the data into the packet, so the caller may reuse its buffer as soon as this
    // returns.
    ENetPacket *pPacket = enet_packet_create(pData, nLen, ENET_PACKET_FLAG_RELIABLE);
    if (!pPacket)
        return 0;
    uint32_t *pn = FlightSlot(pPeer);
    pPacket->userData = pn;
    pPacket->freeCallback = OnSentPacketFree;
    // Counted before the send, because the destroy on the failure path runs the callback, which
    // takes the same amount off again.
    if (pn)
        *pn += (uint32_t)nLen;
    // A failed send leaves the packet with the caller, which has to destroy it; after a successful
    // one ENet owns it.
    if (enet_peer_send(pPeer, 0, pPacket) != 0) {
        enet_packet_destroy(pPacket);
        return 0;
    }
    return 1;
}

// --- Registration ------------------------------------------------------------

void RegEvent(int nEvent);

void ResolverEntry(ThreadRecord *pThread)
{
    Resolver *r = reinterpret_cast<Resolver *>(pThread->uArg);
    struct addrinfo hints, *pList = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(r->szHost, nullptr, &hints, &pList) == 0 && pList) {
        r->uAddr = ntohl(reinterpret_cast<struct sockaddr_in *>(pList->ai_addr)->sin_addr.s_addr);
        r->bOk = r->uAddr != 0;
    }
    if (pList)
        freeaddrinfo(pList);
    // The release store comes last and publishes bOk and uAddr; the service thread must not read
    // them earlier. After it this thread no longer touches the record.
    r->bDone.store(1, std::memory_order_release);
}

// Joins a finished resolver (or, at shutdown, one that may still run: it is
// then left allocated, never freed under its thread).
void DropResolver(int nTimeoutMs)
{
    Resolver *r = g_pUnet->pResolver;
    if (!r)
        return;
    // Forgotten before the join, so a resolver left behind is not looked at again by
    // CheckResolver.
    g_pUnet->pResolver = nullptr;
    if (!ThreadJoin(&r->thread, nTimeoutMs)) {
        LogPrintf("UnetServerEntry(): resolving %s did not end; left behind.\r\n", r->szHost);
        return;
    }
    delete r;
}

void StartResolve()
{
    UnetState *g = g_pUnet;
    struct in_addr a;
    // A dotted address needs no thread, so the outcome is reported from inside the RegEvent that
    // asked for it. That works because TunloRegStep had already moved the state to resolving
    // before the action was carried out.
    if (inet_pton(AF_INET, g->szServer, &a) == 1) {
        g->uServerAddr = ntohl(a.s_addr);
        RegEvent(g->uServerAddr ? TUNLO_EV_RESOLVED : TUNLO_EV_UNRESOLVED);
        return;
    }
    Resolver *r = new (std::nothrow) Resolver;
    if (!r) {
        RegEvent(TUNLO_EV_UNRESOLVED);
        return;
    }
    // The thread gets a copy, as it may outlive the state this name comes from.
    snprintf(r->szHost, sizeof r->szHost, "%s", g->szServer);
    if (!ThreadCreate(&r->thread, ResolverEntry, reinterpret_cast<uintptr_t>(r))) {
        delete r;
        RegEvent(TUNLO_EV_UNRESOLVED);
        return;
    }
    g->pResolver = r;
}

void CheckResolver()
{
    Resolver *r = g_pUnet->pResolver;
    if (!r || !r->bDone.load(std::memory_order_acquire))
        return;
    // Copied out first, because DropResolver normally deletes the record. The join is short here:
    // bDone is the last thing the thread sets.
    int bOk = r->bOk;
    uint32_t uAddr = r->uAddr;
    DropResolver(JOIN_RESOLVER_MS);
    if (!bOk)
        LogPrintf("UnetServerEntry(): cannot resolve the Tunlo server %s.\r\n", g_pUnet->szServer);
    g_pUnet->uServerAddr = uAddr;
    RegEvent(bOk ? TUNLO_EV_RESOLVED : TUNLO_EV_UNRESOLVED);
}

void SendRegister()
{
    UnetState *g = g_pUnet;
    TunloDeviceRecord rec;
    unsigned char aPacket[TUNLO_HEAD_SIZE + TUNLO_RECORD_SIZE];
    // The settings are read again for each registration, so a changed port or GUID goes out with
    // the next 1001. With n = 0 nothing is sent: the state stays waiting for TUNLO_ANSWER_S, is
    // reset, and tries again TUNLO_RETRY_S later.
    size_t n = GetDeviceInfo(&rec, g->szCfg, &g->lastRecord) ? TunloWriteRegister(aPacket, &rec) : 0;
    // Without a record the answer never comes; the wait for it starts again.
    if (n && g->pServerPeer && !SendPacket(g->pServerPeer, aPacket, n))
        LogPrintf("UnetServerEntry(): cannot send the registration.\r\n");
}

void SendKeepAlive()
{
    UnetState *g = g_pUnet;
    TunloDeviceRecord rec;
    // The keep-alive is a bare head and carries nothing of the record. The call refreshes
    // lastRecord and logs a private address or mapped port that has changed since the last look.
    GetDeviceInfo(&rec, g->szCfg, &g->lastRecord);
    unsigned char aHead[TUNLO_HEAD_SIZE];
    TunloWriteHead(aHead, TUNLO_CMD_KEEPALIVE, 0, 0);
    if (g->pServerPeer && !SendPacket(g->pServerPeer, aHead, sizeof aHead))
        LogPrintf("UnetServerEntry(): cannot send the keep-alive.\r\n");
}

// Feeds one event to the state machine and carries out its action. Actions may call back into this
// function: a tick can start a resolve, a dotted address reports RESOLVED at once, and a connect
// that cannot start reports UNRESOLVED. The chain ends there, because UNRESOLVED leads to idle
// without an action.
void RegEvent(int nEvent)
{
    UnetState *g = g_pUnet;
    int nNow = getElapsedTime();
    // Kept from before the step, since afterwards the state is idle in both time-out cases and the
    // log could not tell which wait ran out.
    int nOld = g->reg.nState;
    int nAct = TunloRegStep(&g->reg, nNow, nEvent);
    if (nOld == TUNLO_ST_WAITING && g->reg.nState == TUNLO_ST_IDLE && nEvent == TUNLO_EV_TICK)
        LogPrintf("UnetServerEntry(): no answer from the Tunlo server within %d s; again in %d s.\r\n",
                  TUNLO_ANSWER_S, TUNLO_RETRY_S);
    else if (nOld == TUNLO_ST_CONNECTING && g->reg.nState == TUNLO_ST_IDLE && nEvent == TUNLO_EV_TICK)
        LogPrintf("UnetServerEntry(): no connection to the Tunlo server within %d s; again in %d s.\r\n",
                  TUNLO_ANSWER_S, TUNLO_RETRY_S);
    switch (nAct) {
    case TUNLO_ACT_RESOLVE:
        StartResolve();
        break;
    case TUNLO_ACT_CONNECT:
        // This pointer is how OnConnect, OnDisconnect and OnReceive tell the Tunlo server from a
        // viewer. It is set before the next enet_host_service call, which reports the outcome.
        g->pServerPeer = UnetConnect(g->pHost, nullptr, g->uServerAddr, g->nServerPort);
        if (!g->pServerPeer) {
            LogPrintf("UnetServerEntry(): cannot connect to the Tunlo server %s:%d.\r\n", g->szServer,
                      g->nServerPort);
            RegEvent(TUNLO_EV_UNRESOLVED);
        }
        break;
    case TUNLO_ACT_REGISTER:
        SendRegister();
        break;
    case TUNLO_ACT_KEEPALIVE:
        SendKeepAlive();
        break;
    case TUNLO_ACT_RESET:
        if (g->pServerPeer) {
            // A reset produces no disconnect event, so the pointer has to be cleared here; ENet
            // may give the same peer record to a viewer next.
            enet_peer_reset(g->pServerPeer);
            g->pServerPeer = nullptr;
        }
        break;
    default:
        break;
    }
}

// Settings given by TunloRegisterCreate.
void TakeRegistration()
{
    UnetState *g = g_pUnet;
    // The lock covers the copy, so a server name is not paired with the port of another
    // TunloRegisterCreate call.
    std::lock_guard<std::mutex> lock(g->mtx);
    if (!g->bRegPending)
        return;
    g->bRegPending = 0;
    memcpy(g->szServer, g->szServerIn, sizeof g->szServer);
    g->nServerPort = g->nServerPortIn;
    memcpy(g->szCfg, g->szCfgIn, sizeof g->szCfg);
    g->bReg = 1;
    // The registration starts over from idle, so the first attempt follows TUNLO_RETRY_S after the
    // settings were taken.
    TunloRegInit(&g->reg, getElapsedTime());
}

// Keeps one outgoing punch at a time. The earlier one is reset first, which frees its slot for the
// new connect; that also happens when the new request turns out to have no address.
void Punch(const TunloPacket *pk)
{
    UnetState *g = g_pUnet;
    if (g->pPunchPeer) {
        enet_peer_reset(g->pPunchPeer);
        g->pPunchPeer = nullptr;
    }
    if (!pk->uAddr || !pk->nPort) {
        LogPrintf("OnTunloReceive(): punch request without an address, ignored.\r\n");
        return;
    }
    g->pPunchPeer = UnetConnect(g->pHost, nullptr, pk->uAddr, pk->nPort);
    // The address is in host order: 0xC0A80005 prints as 192.168.0.5.
    LogPrintf("OnTunloReceive(): punching towards %u.%u.%u.%u:%u%s.\r\n", pk->uAddr >> 24, (pk->uAddr >> 16) & 255,
              (pk->uAddr >> 8) & 255, pk->uAddr & 255, (unsigned)pk->nPort, g->pPunchPeer ? "" : " failed");
}

void OnTunloReceive(const ENetPacket *pPacket)
{
    TunloPacket pk;
    int nKind = TunloReadPacket(pPacket->data, pPacket->dataLength, &pk);
    switch (nKind) {
    case TUNLO_PKT_SHORT:
        LogPrintf("OnTunloReceive(): a packet of %u bytes is shorter than its head, dropped.\r\n",
                  (unsigned)pPacket->dataLength);
        break;
    case TUNLO_PKT_TRUNCATED:
        // The subtraction cannot wrap: a packet shorter than the head was already reported as
        // TUNLO_PKT_SHORT.
        LogPrintf("OnTunloReceive(): command %u claims %u bytes after its head, %u came; dropped.\r\n",
                  pk.head.uCommand, pk.head.nDataLen, (unsigned)(pPacket->dataLength - TUNLO_HEAD_SIZE));
        break;
    case TUNLO_PKT_BAD_LENGTH:
        LogPrintf("OnTunloReceive(): command %u with %u bytes instead of %d, dropped.\r\n", pk.head.uCommand,
                  pk.head.nDataLen, TUNLO_ADDR_PAYLOAD);
        break;
    case TUNLO_PKT_ANSWER:
        if (pk.head.uResult == 1) {
            // A further answer while registered changes nothing in the state machine, so it is not
            // logged again.
            if (g_pUnet->reg.nState == TUNLO_ST_WAITING)
                LogPrintf("OnTunloReceive(): registered with the Tunlo server.\r\n");
            RegEvent(TUNLO_EV_ACCEPTED);
        } else {
            LogPrintf("OnTunloReceive(): the Tunlo server refused the registration (result %u); again in %d s.\r\n",
                      pk.head.uResult, TUNLO_RETRY_S + TUNLO_REFUSED_EXTRA_S);
            // This resets the server peer while its packet is still being handled. The packet was
            // already taken off the peer's queue and stays valid until ServiceHost destroys it.
            RegEvent(TUNLO_EV_REFUSED);
        }
        break;
    case TUNLO_PKT_PUNCH:
        Punch(&pk);
        break;
    default:
        break;
    }
}

// --- Tunnels -----------------------------------------------------------------

void OnConnect(ENetPeer *pPeer)
{
    UnetState *g = g_pUnet;
    char szAddr[SOCK_ADDR_TEXT_SIZE];
    AddrText(&pPeer->address, szAddr, sizeof szAddr);
    if (pPeer == g->pServerPeer) {
        LogPrintf("Connected to Tunlo server %s.\n", szAddr);
        RegEvent(TUNLO_EV_CONNECTED);
        return;
    }
    if (pPeer == g->pPunchPeer) {
        LogPrintf("A punching connected from %s.\n", szAddr);
        return;
    }
    LogPrintf("A new client connected from %s.\n", szAddr);
    struct sockaddr_in viewer;
    memset(&viewer, 0, sizeof viewer);
    viewer.sin_family = AF_INET;
    // The host is already in network order and is copied as it is, while the port is in host order
    // and needs htons.
    viewer.sin_addr.s_addr = pPeer->address.host;
    viewer.sin_port = htons(pPeer->address.port);
    UnetProxy *p = CreateUnetProxy(pPeer, szAddr, &viewer, g->nWakeFd);
    if (!p) {
        // Without a tunnel the viewer is told at once instead of timing out.
        enet_peer_disconnect_later(pPeer, 0);
        return;
    }
    // The peer leads to its tunnel through data, and the list leads back through pPeer. Whoever
    // ends one side must clear both links, or a reused peer record would reach a stranger's
    // tunnel.
    pPeer->data = p;
    g->tunnels.push_back(Tunnel{p, pPeer});
}

void OnDisconnect(ENetPeer *pPeer)
{
    UnetState *g = g_pUnet;
    char szAddr[SOCK_ADDR_TEXT_SIZE];
    AddrText(&pPeer->address, szAddr, sizeof szAddr);
    LogPrintf("%s disconected.\n", szAddr);
    if (pPeer == g->pServerPeer) {
        // ENet has already reset the peer when it reports the disconnect, so it is only forgotten
        // here.
        g->pServerPeer = nullptr;
        RegEvent(TUNLO_EV_DISCONNECTED);
        return;
    }
    if (pPeer == g->pPunchPeer) {
        g->pPunchPeer = nullptr;
        return;
    }
    ClearSlot(pPeer);
    UnetProxy *p = static_cast<UnetProxy *>(pPeer->data);
    // Data is null when no tunnel was made, or when PumpTunnels had already ended it and was
    // waiting for the peer to go.
    if (!p)
        return;
    pPeer->data = nullptr;
    for (Tunnel &t : g->tunnels)
        if (t.pProxy == p)
            t.pPeer = nullptr;
    // The tunnel stays in the list without a peer. PumpTunnels discards its output and releases it
    // once its thread is done.
    UnetProxyViewerGone(p);
}

// Ends a peer at once (its slot is free on return) and its tunnel, if any.
void DropPeer(ENetPeer *pPeer)
{
    UnetState *g = g_pUnet;
    UnetProxy *p = static_cast<UnetProxy *>(pPeer->data);
    pPeer->data = nullptr;
    if (p) {
        for (Tunnel &t : g->tunnels)
            if (t.pProxy == p)
                t.pPeer = nullptr;
        UnetProxyStop(p);
    }
    // This sends one disconnect notice and resets the peer without an event. OnDisconnect will
    // therefore not run for it, which is why the links and the slot are cleaned up in this
    // function.
    enet_peer_disconnect_now(pPeer, 0);
    ClearSlot(pPeer);
    g->bTrim = 1;
}

// One line a second at most: a flood reconnects as fast as it is dropped.
void LogDrop(const ENetPeer *pPeer, const char *pszWhy)
{
    UnetState *g = g_pUnet;
    unsigned int uNow = getTickCount();
    // With 500 drops within one second, the first is logged and 499 are counted; the next drop
    // after that second reports them. Zero in uLastDropLog means that nothing was logged yet.
    if (g->uLastDropLog && (int)(uNow - g->uLastDropLog) < 1000) {
        g->nDropsUnlogged++;
        return;
    }
    char szAddr[SOCK_ADDR_TEXT_SIZE];
    AddrText(&pPeer->address, szAddr, sizeof szAddr);
    if (g->nDropsUnlogged)
        LogPrintf("UnetServerEntry(): %s %s (and %d more peers since the last line).\r\n", szAddr, pszWhy,
                  g->nDropsUnlogged);
    else
        LogPrintf("UnetServerEntry(): %s %s.\r\n", szAddr, pszWhy);
    // The lowest bit is set so that a tick count of 0 is not taken for no line yet; the time is
    // off by 1 ms at most.
    g->uLastDropLog = uNow | 1;
    g->nDropsUnlogged = 0;
}

// The slot rules (see unet.h): peers that did not log in in time go, and a
// full host lets its oldest peer without a login go.
void GuardSlots()
{
    UnetState *g = g_pUnet;
    unsigned int uNow = getTickCount();
    int nUsed = 0;
    ENetPeer *pOldest = nullptr;
    int nOldestAge = 0;
    size_t nPeers = g->pHost->peerCount < UNET_MAX_PEERS ? g->pHost->peerCount : UNET_MAX_PEERS;
    for (size_t i = 0; i < nPeers; ++i) {
        ENetPeer *p = &g->pHost->peers[i];
        Slot &slot = g->aSlots[i];
        if (p->state == ENET_PEER_STATE_DISCONNECTED) {
            slot = Slot{};
            continue;
        }
        // A different connect id means a new occupant, whose time starts now and who must not
        // profit from the former one's login.
        if (!slot.bTaken || slot.uConnectId != p->connectID) {
            // A slot taken again between two looks (a reset gives no event).
            slot = Slot{};
            slot.bTaken = 1;
            slot.uSince = uNow;
            slot.uConnectId = p->connectID;
        }
        ++nUsed;
        // The outgoing peers take slots and are counted, but they have no login to give and are
        // exempt from both rules.
        if (p == g->pServerPeer || p == g->pPunchPeer)
            continue;
        UnetProxy *pProxy = static_cast<UnetProxy *>(p->data);
        // The login is remembered in the slot because the tunnel may end first: a viewer that had
        // logged in then keeps its slot while its last data is delivered.
        if (pProxy && p->state == ENET_PEER_STATE_CONNECTED && UnetProxyLoggedIn(pProxy))
            slot.bLoggedIn = 1;
        if (slot.bLoggedIn)
            continue;
        int nAge = (int)(uNow - slot.uSince);
        if (nAge >= UNET_LOGIN_MS) {
            LogDrop(p, "not authenticated within " UNET_LOGIN_TEXT ", dropped");
            DropPeer(p);
            // The slot is free again. If all were taken and this peer expired, the count ends one
            // below the limit and no second peer has to give way.
            --nUsed;
            continue;
        }
        if (!pOldest || nAge > nOldestAge) {
            pOldest = p;
            nOldestAge = nAge;
        }
    }
    // One peer goes per round, which leaves a slot for the next connect. When every peer is logged
    // in or outgoing, pOldest is null and nobody is dropped.
    if (nUsed >= UNET_MAX_PEERS && pOldest) {
        LogDrop(pOldest, "(not authenticated) gives way: every ENet slot is taken");
        DropPeer(pOldest);
    }
}

// Hands what ended tunnels and peers freed back to the system: a burst of
// hostile peers must not leave the process at its peak.
void TrimMemory()
{
    UnetState *g = g_pUnet;
    unsigned int uNow = getTickCount();
    if (!g->bTrim || (g->uLastTrim && uNow - g->uLastTrim < TRIM_EVERY_MS))
        return;
    g->bTrim = 0;
    g->uLastTrim = uNow | 1;
#ifdef __GLIBC__
    // glibc tends to keep freed memory in the process, and this asks it to return what it can.
    malloc_trim(0);
#endif
}

void OnReceive(ENetPeer *pPeer, const ENetPacket *pPacket)
{
    UnetState *g = g_pUnet;
    if (pPeer == g->pServerPeer) {
        OnTunloReceive(pPacket);
        return;
    }
    // SECURITY: what a viewer sends is tunnel data, never a command.
    UnetProxy *p = static_cast<UnetProxy *>(pPeer->data);
    // Peers without a tunnel, such as the punch peer, have their data ignored. ServiceHost
    // destroys the packet right after this call, so the tunnel must not hold on to the pointer.
    if (p)
        UnetProxyDeliver(p, pPacket->data, pPacket->dataLength);
}

// Sends what a tunnel's server side wrote. 0 when the peer takes no more.
int SendOutput(Tunnel &t)
{
    UnetState *g = g_pUnet;
    std::vector<unsigned char> &buf = g->scratch;
    size_t n = UnetProxyTakeOutput(t.pProxy, &buf);
    int bOk = 1;
    // With 2.5 times UNET_PACKET_MAX waiting, two full packets and a half one are sent.
    for (size_t nOff = 0; nOff < n && bOk; nOff += UNET_PACKET_MAX) {
        size_t nChunk = n - nOff < UNET_PACKET_MAX ? n - nOff : UNET_PACKET_MAX;
        bOk = t.pPeer && SendPacket(t.pPeer, buf.data() + nOff, nChunk);
    }
    // clear() keeps the capacity, so the next tunnel reuses the same memory.
    buf.clear();
    return bOk;
}

// Moves the tunnels' output into ENet, tells them what is in flight, and ends
// the tunnels whose thread is done (their last output still goes out first).
void PumpTunnels()
{
    UnetState *g = g_pUnet;
    for (size_t i = 0; i < g->tunnels.size();) {
        Tunnel &t = g->tunnels[i];
        // Must be read before the output is taken. Read afterwards, a thread could write its last
        // bytes and finish in between, and the tunnel would be released with those bytes unsent.
        int bDone = UnetProxyIsDone(t.pProxy);
        if (!SendOutput(t) && t.pPeer && !bDone) {
            LogPrintf("UnetProxy(%s): the viewer takes no more data, the tunnel ends.\r\n",
                      UnetProxyViewer(t.pProxy));
            UnetProxyStop(t.pProxy);
        }
        if (t.pPeer) {
            uint32_t *pn = FlightSlot(t.pPeer);
            // Reported after sending, so the figure includes what was queued in this round.
            UnetProxySetInFlight(t.pProxy, pn ? *pn : 0);
        }
        if (!bDone) {
            ++i;
            continue;
        }
        if (t.pPeer) {
            // The viewer gets what was queued, then the end (not a time-out).
            t.pPeer->data = nullptr;
            // ENet first delivers the queued reliable packets and then disconnects. Data was
            // cleared above because the proxy is released below, while the disconnect event comes
            // later.
            enet_peer_disconnect_later(t.pPeer, 0);
        }
        LogPrintf("UnetProxy(%s): tunnel closed.\r\n", UnetProxyViewer(t.pProxy));
        UnetProxyRelease(t.pProxy);
        // The next tunnel moves into index i, so i is not advanced. The reference t is no longer
        // valid for this tunnel from here on.
        g->tunnels.erase(g->tunnels.begin() + (long)i);
        g->bTrim = 1;
    }
}

int PollTimeout()
{
    UnetState *g = g_pUnet;
    int nTimeout = POLL_IDLE_MS;
    for (size_t i = 0; i < g->pHost->peerCount; ++i) {
        ENetPeer *p = &g->pHost->peers[i];
        if (p->state == ENET_PEER_STATE_DISCONNECTED)
            continue;
        // Either list holds work that needs enet_host_service again soon: commands sent but not
        // acknowledged, or commands not sent yet. ENet has no timer of its own, so a long sleep
        // here would delay the repeat of a lost datagram.
        if (!enet_list_empty(&p->sentReliableCommands) || !enet_list_empty(&p->outgoingCommands))
            return POLL_BUSY_MS;
        nTimeout = POLL_PEERS_MS;
    }
    return nTimeout;
}

void ServiceHost()
{
    UnetState *g = g_pUnet;
    ENetEvent ev;
    int n;
    // The time-out of 0 keeps ENet from waiting, since the waiting is done in poll, which also
    // watches the eventfd. The loop runs until no event is left.
    while ((n = enet_host_service(g->pHost, &ev, 0)) > 0) {
        switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT:
            OnConnect(ev.peer);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            OnDisconnect(ev.peer);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            OnReceive(ev.peer, ev.packet);
            enet_packet_destroy(ev.packet);
            break;
        default:
            break;
        }
    }
    // Logged once per run of failures: a socket error repeats every round.
    if (n < 0 && !g->bServiceFailed)
        LogPrintf("UnetServerEntry(): enet_host_service() failed (errno=%d).\r\n", errno);
    g->bServiceFailed = n < 0;
}

// Runs on the service thread after its last round, while the host still exists. All tunnels are
// told to stop before the first is released, and the peers' data is cleared so that no peer keeps
// a pointer to a released proxy.
void StopEverything()
{
    UnetState *g = g_pUnet;
    for (Tunnel &t : g->tunnels)
        UnetProxyStop(t.pProxy);
    for (Tunnel &t : g->tunnels) {
        if (t.pPeer) {
            t.pPeer->data = nullptr;
            enet_peer_disconnect_now(t.pPeer, 0);
        }
        UnetProxyRelease(t.pProxy);
    }
    g->tunnels.clear();
    if (g->pServerPeer)
        enet_peer_disconnect_now(g->pServerPeer, 0);
    if (g->pPunchPeer)
        enet_peer_reset(g->pPunchPeer);
    g->pServerPeer = g->pPunchPeer = nullptr;
    // Sends what is still queued now, because the service thread will not call ENet again.
    enet_host_flush(g->pHost);
    DropResolver(JOIN_RESOLVER_MS);
}

void UnetServerEntry(ThreadRecord *pThread)
{
    UnetState *g = g_pUnet;
    LogPrintf("UnetServerEntry(tid=0x%x) begin...\r\n", (unsigned)gettid());
    while (!ThreadIsExiting(pThread)) {
        TakeRegistration();
        if (g->bReg) {
            CheckResolver();
            RegEvent(TUNLO_EV_TICK);
        }
        ServiceHost();
        GuardSlots();
        PumpTunnels();
        // Output queued by PumpTunnels goes out now instead of after the next poll.
        enet_host_flush(g->pHost);
        TrimMemory();
        struct pollfd fds[2];
        fds[0].fd = g->pHost->socket;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = g->nWakeFd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        if (poll(fds, 2, PollTimeout()) > 0 && (fds[1].revents & POLLIN)) {
            uint64_t u;
            // Reading sets the eventfd back to zero. Left unread, it would stay readable and every
            // later poll would return at once.
            ssize_t nRead = read(g->nWakeFd, &u, sizeof u);
            (void)nRead;
        }
    }
    StopEverything();
    LogPrintf("Exit UnetServerEntry()\r\n");
}

// Address of the host: dotted, or resolved at start-up; 0 = any.
uint32_t BindAddress(const char *pszBind)
{
    if (!pszBind || !*pszBind)
        return ENET_HOST_ANY;
    struct in_addr a;
    if (inet_pton(AF_INET, pszBind, &a) == 1)
        return a.s_addr;
    struct addrinfo hints, *pList = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    uint32_t u = ENET_HOST_ANY;
    if (getaddrinfo(pszBind, nullptr, &hints, &pList) == 0 && pList)
        u = reinterpret_cast<struct sockaddr_in *>(pList->ai_addr)->sin_addr.s_addr;
    if (pList)
        freeaddrinfo(pList);
    return u;
}

// --- The server component -------------------------------------------------------

int UnetStart(ServerState *s)
{
    if (!s->bUnet && !s->bTunlo)
        return 1;
    // Without the host the server still serves RTSP (the reason is logged).
    if (!UnetCreate(s->szListenIp, s->nListenPort, s->nListenPort) || !s->bTunlo)
        return 1;
    size_t nGuid = strlen(s->szDeviceGuid);
    switch (TunloCheckGuid(s->szDeviceGuid)) {
    case TUNLO_GUID_TOO_LONG:
        LogPrintf("TUNLO: the DeviceGuid has %u characters, more than the %d of the device record: no "
                  "registration.\r\n", (unsigned)nGuid, TUNLO_GUID_MAX);
        return 1;
    case TUNLO_GUID_SHORT:
        LogPrintf("TUNLO: the DeviceGuid has %u characters, %d or fewer: no registration.\r\n", (unsigned)nGuid,
                  TUNLO_GUID_MIN_USABLE);
        return 1;
    default:
        break;
    }
    if (!s->szTunloServer[0]) {
        LogPrintf("TUNLO: TunloServerAddr is empty: no registration.\r\n");
        return 1;
    }
    // The host exists and the server name is not empty at this point, which leaves the port as the
    // reason for a refusal.
    if (!TunloRegisterCreate(s->szTunloServer, s->nTunloPort, s->szCfgPath)) {
        LogPrintf("TUNLO: TunloServerPort %d is not a port: no registration.\r\n", s->nTunloPort);
        return 1;
    }
    LogPrintf("TunloRegisterCreate(Server: %s:%d)\r\n", s->szTunloServer, s->nTunloPort);
    return 1;
}

void UnetStop(ServerState *) { UnetDestroy(); }

} // namespace

int UnetCreate(const char *pszBindIp, int nEnetPort, int nTargetPort)
{
    UnetDestroy();
    if (enet_initialize() != 0) {
        LogPrintf("An error occurred while initializing ENet!\r\n");
        return 0;
    }
    LogPrintf("Unet local port = %d.\r\n", nEnetPort);
    UnetState *g = new (std::nothrow) UnetState;
    if (!g) {
        enet_deinitialize();
        return 0;
    }
    g->nTargetPort = nTargetPort;
    ENetAddress addr;
    addr.host = BindAddress(pszBindIp);
    addr.port = (enet_uint16)nEnetPort;
    // One channel is enough, as SendPacket uses channel 0. The two zeros set no bandwidth limit in
    // either direction.
    g->pHost = enet_host_create(&addr, UNET_MAX_PEERS, 1, 0, 0);
    if (!g->pHost) {
        LogPrintf("An error occurred while trying to create an ENet server host!\r\n");
        delete g;
        enet_deinitialize();
        return 0;
    }
    // SECURITY: ENet would take a packet of up to 32 MB, and as much again
    // per peer waiting for delivery, from anyone who connects.
    g->pHost->maximumPacketSize = UNET_PACKET_MAX;
    g->pHost->maximumWaitingData = UNET_WAITING_MAX;
    g->nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g->scratch.reserve(UNET_PROXY_READ);
    // Must be set before the thread is created, because UnetServerEntry reads it as its first
    // step.
    g_pUnet = g;
    if (g->nWakeFd < 0 || !ThreadCreate(&g->thread, UnetServerEntry, 0)) {
        LogPrintf("UnetCreate(): cannot start UnetServerEntry!\r\n");
        g_pUnet = nullptr;
        enet_host_destroy(g->pHost);
        if (g->nWakeFd >= 0)
            close(g->nWakeFd);
        delete g;
        enet_deinitialize();
        return 0;
    }
    // From here on UnetDestroy has a thread to stop and join before it may free anything.
    g->bThread = 1;
    return 1;
}

void UnetDestroy(void)
{
    UnetState *g = g_pUnet;
    if (!g)
        return;
    if (g->bThread) {
        ThreadExit(&g->thread);
        // The exit flag has to be set before the wake, so that the loop finds it when poll
        // returns; otherwise the thread could sleep again for up to POLL_IDLE_MS.
        Wake(g->nWakeFd);
        if (!ThreadJoin(&g->thread, JOIN_SERVICE_MS)) {
            // ENet stays as it is: freeing it under a running thread is worse.
            LogPrintf("UnetDestroy(): UnetServerEntry did not end!\r\n");
            return;
        }
    }
    g_pUnet = nullptr;
    // Destroying the host frees the packets still queued, and their callbacks write to aInFlight,
    // so the state may be deleted only after this.
    enet_host_destroy(g->pHost);
    close(g->nWakeFd);
    delete g;
    enet_deinitialize();
}

// Starts a connect and returns before it is done; the outcome arrives as an ENet event. The text,
// if given, takes precedence over uAddr and must be a dotted address, since names are not resolved
// here. Null also comes back when ENet has no free peer.
ENetPeer *UnetConnect(ENetHost *pHost, const char *pszAddr, uint32_t uAddr, int nPort)
{
    if (!pHost || nPort <= 0 || nPort > 65535)
        return nullptr;
    ENetAddress addr;
    if (pszAddr) {
        struct in_addr a;
        if (inet_pton(AF_INET, pszAddr, &a) != 1)
            return nullptr;
        addr.host = a.s_addr;
    } else {
        if (!uAddr)
            return nullptr;
        // Callers pass host order, while ENet wants network order.
        addr.host = htonl(uAddr);
    }
    addr.port = (enet_uint16)nPort;
    return enet_host_connect(pHost, &addr, 1, 0);
}

// Hands over the settings and returns; a result of 1 means they were accepted, not that the device
// is registered. A second call before the service thread has looked replaces the first.
int TunloRegisterCreate(const char *pszServer, int nPort, const char *pszCfgFile)
{
    UnetState *g = g_pUnet;
    if (!g || !pszServer || !*pszServer || nPort <= 0 || nPort > 65535 || !pszCfgFile)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g->mtx);
        snprintf(g->szServerIn, sizeof g->szServerIn, "%s", pszServer);
        g->nServerPortIn = nPort;
        snprintf(g->szCfgIn, sizeof g->szCfgIn, "%s", pszCfgFile);
        g->bRegPending = 1;
    }
    // Without the wake an idle service thread would see the settings only when its poll runs out,
    // up to POLL_IDLE_MS later.
    Wake(g->nWakeFd);
    return 1;
}

int GetDeviceInfo(TunloDeviceRecord *pRecord, const char *pszCfgFile, TunloDeviceRecord *pLast)
{
    memset(pRecord, 0, sizeof *pRecord);
    // Larger than the 32-byte field on purpose: a GUID of 35 characters is read whole and then
    // refused, instead of being cut to one that seems to fit.
    char szGuid[64] = "";
    IniReadString(&g_IniRivo, "MAIN", "DeviceGuid", szGuid, sizeof szGuid, "", pszCfgFile);
    char szIf[32] = "";
    if (IniReadInt(&g_IniRivo, "WIFI", "UseWirelessLan", 0, pszCfgFile))
        IniReadString(&g_IniRivo, "WIFI", "DevName", szIf, sizeof szIf, "", pszCfgFile);
    // Covers both wired operation and a wireless setting without a device name.
    if (!szIf[0])
        snprintf(szIf, sizeof szIf, "%s", "eth0");
    char szIp[16] = "";
    struct in_addr a;
    // An interface without a usable address leaves uPrivateIp at 0, and the record is still
    // reported.
    if (KNet_GetIpAddr(szIf, szIp) == 0 && inet_pton(AF_INET, szIp, &a) == 1)
        pRecord->uPrivateIp = ntohl(a.s_addr);
    int nPort = IniReadInt(&g_IniRivo, "SERVER", "ListenPort", 554, pszCfgFile);
    pRecord->nLocalPort = (uint16_t)(nPort == 0 ? 554 : nPort);
    if (IniReadInt(&g_IniRivo, "UPNP", "UpnpEnable", 0, pszCfgFile))
        pRecord->nMappedPort = (uint16_t)IniReadInt(&g_IniRivo, "UPNP", "MappedListenPort", 0, pszCfgFile);
    // Stored before the GUID is checked, so a changed address is logged once even while the GUID
    // is unusable. The later copy adds the GUID.
    if (pLast) {
        if (pLast->uPrivateIp != pRecord->uPrivateIp || pLast->nMappedPort != pRecord->nMappedPort)
            LogPrintf("GetDeviceInfo(private_ip=0x%x, port=%d, mappingport=%d)\r\n", pRecord->uPrivateIp,
                      pRecord->nLocalPort, pRecord->nMappedPort);
        *pLast = *pRecord;
    }
    if (TunloCheckGuid(szGuid) == TUNLO_GUID_TOO_LONG || !szGuid[0]) {
        LogPrintf("GetDeviceInfo(): the DeviceGuid \"%.40s\" does not fit the device record.\r\n", szGuid);
        return 0;
    }
    // The length check above leaves at most 30 characters and the NUL, which fit the 32-byte
    // field.
    memcpy(pRecord->szGuid, szGuid, strlen(szGuid) + 1);
    if (pLast)
        *pLast = *pRecord;
    return 1;
}

void UnetInstall(void)
{
    // Static because its address is handed to the server, and the component must still exist after
    // this function returns.
    static const ServerComponent s_component = {"the ENet host", UnetStart, UnetStop};
    ServerAddComponent(&s_component);
}
