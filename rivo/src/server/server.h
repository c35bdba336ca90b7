// The streaming server's start-up in a fixed order, shutdown, the status
// counters and the operator console / daemon loops (its state: serverstate.h).
#ifndef RIVO_SERVER_H
#define RIVO_SERVER_H

#include "server/serverstate.h"

#include <stddef.h>
#include <stdint.h>
#include <time.h>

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
