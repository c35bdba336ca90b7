// The streaming server's process-wide state, its start-up in a fixed order,
// shutdown, the status counters and the operator console / daemon loops.
//
// g_Server is written by ServerCreate before any server thread starts; from
// then on its lists and maps belong to the scheduler thread. Other threads
// reach them only through ServerCallOnScheduler.
#ifndef RIVO_SERVER_H
#define RIVO_SERVER_H

#include "base/avl.h"
#include "containers/linkedlist.h"
#include "rtp/portmgr.h"
#include "server/monitor.h"
#include "sys/task.h"

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#define RIVO_DEFAULT_CFG "rivo.cfg"
#define SERVER_CFG_PATH_MAX 127
#define SERVER_PLAY_TIMER_MS 200

struct ServerState {
    // Settings, read once by ServerCreate (section SERVER unless noted).
    int nAuthType;            // AuthType: 0 none, 1 Basic, 2 Digest
    int nConnectLimit;        // ConnectLimit, at least 5
    int bAutoDrop;            // AutoDropDataWhenCrowded
    int bAnonymous;           // EnableAnonymousViewer
    int bRtcp;                // EnableRtcp
    int bLowEnergy;           // EnableLowEnergy
    int bControlUsers;        // ControlUsers
    int bFilePrg;             // EnableFilePrg
    int bHttpProxy;           // EnableHttpProxy
    char szProxyTargetIp[19]; // HttpProxyTargetIp
    int nProxyTargetPort;     // HttpProxyTargetPort
    int nProxyListenPort;     // HttpProxyListenPort
    int bUnet;                // EnableUnet
    int bTunlo;               // TUNLO TunloEnable
    char szTunloServer[63];   // TUNLO TunloServerAddr; "" = no registration
    int nTunloPort;           // TUNLO TunloServerPort
    char szDeviceGuid[63];    // MAIN DeviceGuid
    int nSessionBufSize;      // SessionBufSize (clamped per session)
    int nCacheLimit;          // CacheLimit, 5..60 s
    int nLiveTime;            // LiveTime, 1..120 s
    int nIdleTimeout;         // IdleTimeout, 1..3600 s: a session without a program ends
    int nUdpStartPort;        // UdpStartPort
    int nUdpEndPort;          // UdpEndPort
    int nListenPort;          // ListenPort
    char szListenIp[16];      // ListenIp
    int bRecord;              // STORAGE RecordEnable
    char szRecordRoot[136];   // from STORAGE RecordPath, ends in '/'
    int nPreRecordLen;        // STORAGE PreRecordLen, at most 10 s
    int nMinutePerFile;       // STORAGE MinutePerFile, at most 60
    int bAutoDelOldFile;      // STORAGE AutoDelOldFile
    int nMaxRegisterId;       // GUID MaxRegisterId of guid.dat
    int nPlayTimerMs;         // SERVER_PLAY_TIMER_MS

    char szCfgPath[SERVER_CFG_PATH_MAX + 1];
    char szGuidPath[SERVER_CFG_PATH_MAX + 16];

    void *pAuth;              // the authentication object, or null (see ServerAuthOps)

    List sessions;            // RtspSession, identity map, freed by OnFreeSession
    List programs;            // Program, identity map, freed by SessionProgramOps::pfnFreeProgram
    AvlTree portMap;          // socket -> RtspPort (the tree frees ports)
    AvlTree sessionMap;       // socket -> RtspSession
    AvlTree programMap;       // name -> Program, case-insensitive
    Monitor monitor;
    TaskScheduler scheduler;
    PortMgr portMgr;
    int nListenSocket;        // -1 none

    int bLists;               // lists and maps are set up
    int bScheduler;           // the scheduler runs
    int bMonitor;             // the monitor runs
    int bStarted;             // ServerCreate succeeded
};

extern ServerState g_Server;

// The viewer authentication module, reached through this table so that the
// server builds and runs without it (then only AuthType 0 lets viewers in).
// pfnCreate makes the object for the server's kind with the realm "RIVO" at
// start-up (null: start-up fails unless the kind is 0); pfnCheck is the
// DESCRIBE / QUICKPLAY step: it keeps the session's own state in *ppState
// (null at first; pfnFreeState frees it with the session) and returns
// AUTH_RESULT_*, with the WWW-Authenticate line (ending in "\r\n") in pszOut
// for a challenge, and the level and user name for a pass.
enum {
    AUTH_RESULT_PASS = 1,
    AUTH_RESULT_CHALLENGE = 0,
    AUTH_RESULT_REFUSED = -1,
    AUTH_RESULT_ERROR = -2
};
struct RtspMessage;
struct ServerAuthOps {
    void *(*pfnCreate)(int nKind, const char *pszRealm, ServerState *pServer);
    void (*pfnRelease)(void *pAuth);
    int (*pfnCheck)(void *pAuth, void **ppState, const RtspMessage *pMsg, const char *pszProgram,
                    const char *pszUsersText, char *pszOut, size_t nOutSize, int *pnLevel, char *pszUser,
                    size_t nUserSize);
    void (*pfnFreeState)(void *pState);
};
// Set before ServerCreate; every entry is needed (else the table is cleared).
void ServerSetAuthOps(const ServerAuthOps *pOps);
const ServerAuthOps *ServerGetAuthOps(void);

// A later part of the server that starts after the listener (HTTP proxy, ENet
// host, Tunlo registration, ...) and stops before the monitor. pfnStart runs
// on the start-up thread: 1 started (or not configured), 0 fails the start-up.
struct ServerComponent {
    const char *pszName;
    int (*pfnStart)(ServerState *pServer);
    void (*pfnStop)(ServerState *pServer);
};
// Registers a component (before ServerCreate); at most 8. 1 done, 0 full.
int ServerAddComponent(const ServerComponent *pComponent);

// 1 started; 0 failed after printing the reason (nothing is left running).
int ServerCreate(const char *pszCfgPath);
// Stops every thread and frees everything; safe after a failed ServerCreate.
void ServerDestroy(void);
// Reads the STORAGE settings into g_Server; 1 when RecordEnable is set.
int LoadStorageConfig(ServerState *pServer);
// Listens on SERVER ListenIp:ListenPort and registers the socket with the
// monitor. 1 listening, 0 not (printed).
int CreateListener(int bStart);

// Counters (scheduler thread).
int GetLiveProgramCount(void);
int GetClientCount(void);
struct SessionRow {
    char szRemote[24];
    uint32_t tCreated;
    char szProgram[16];
    int bAnnounce;
};
// Fills at most nMax rows; returns the row count (scheduler thread).
int GetSessionSnapshot(SessionRow *pRows, int nMax);
// "TaskNum=..., Lives=..., Clients=..., Monitors=..." and one line per session
// (scheduler thread).
void PrintServerStatus(void);

// The monitor's callback, on the scheduler thread (the scheduler waits in
// the monitor): the event's work is done at once.
void OnMonitorEvent(uintptr_t uUser, int nSocket, int nEvent, unsigned int uGen);

// Runs pfn(pArg) on the scheduler thread and waits at most nTimeoutMs for it
// to start (once started, until it ends). 1 it ran; 0 it did not start in
// time and never will. pArg is not touched after the return either way.
int ServerCallOnScheduler(void (*pfn)(void *pArg), void *pArg, int nTimeoutMs);
// Live programs and clients, read on the scheduler thread. 1 read, 0 timed out.
int ServerStatusCounts(int *pnLives, int *pnClients, int nTimeoutMs);
// "stat" on the scheduler thread; 1 printed, 0 timed out.
int ServerPrintStatus(int nTimeoutMs);

// The console loop of main: "quit"/"q" (any case) returns, "stat" prints the
// status. Also returns once *pbStop becomes nonzero (a signal handler sets
// it); at the end of input it waits for that.
void ServerRunConsole(volatile int *pbStop);
// The daemon loop: rewrites rivostate.cur every 5 s while SERVER LogFile is
// set; returns once *pbStop becomes nonzero (a signal handler sets it).
void ServerRunDaemon(volatile int *pbStop);
// Writes rivostate.cur now (MAIN CurTime, CurLives, CurClients). 1 / 0.
int WriteServerStatusFile(void);

#endif
