// The streaming server's process-wide state and its authentication table:
// the part of the server every session module reads, below the start-up and
// loops of server.h, so that the sessions need nothing of those.
//
// g_Server is written by ServerCreate before any server thread starts; from
// then on its lists and maps belong to the scheduler thread. Other threads
// reach them only through ServerCallOnScheduler.
#ifndef RIVO_SERVERSTATE_H
#define RIVO_SERVERSTATE_H

#include "base/avl.h"
#include "containers/linkedlist.h"
#include "rtp/portmgr.h"
#include "server/monitor.h"
#include "sys/task.h"

#include <stddef.h>
#include <stdint.h>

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

#endif
