// Program registry of the streaming server: live programs (made by the push
// side, programpush.h), file programs, the lookup of a program by name, and
// the sessions attached to each. Its records (programtypes.h), the packet
// cache, the media clocks and the fan-out of every pushed packet to its
// playing viewers, recorders and subscribers come with this header.
//
// Ownership: a Program is counted by the sessions attached to it (the
// announcing session counts); the last ProgramDetach destroys it. A pushed
// packet is held once, in a reference-counted DataBlock: the cache and every
// viewer's out queue share it (UDP viewers send what follows the interleave
// prefix). Each program keeps the list of its attached sessions
// (ProgramViewer), and each session points at its own record, so fan-out
// never walks the server's session list and sending never looks one up.
//
// Everything runs on the scheduler thread.
#ifndef RIVO_PROGRAM_H
#define RIVO_PROGRAM_H

#include "media/programcache.h"
#include "media/programclock.h"
#include "media/programfanout.h"
#include "media/programtypes.h"
#include "server/session.h"

#include <stddef.h>
#include <stdint.h>

void ProgramSetFileOps(const ProgramFileOps *pOps);
const ProgramFileOps *ProgramGetFileOps(void);

// Settings read at start-up besides ServerState (by the push side's
// component, see ProgramRegistryInstall).
struct ProgramSettings {
    int nSleepIdleSec;          // SERVER LowEnergyIdleTime: idle time before SLEEP (default 60)
    char szAnnounceUser[64];    // MAIN AnnounceUser
    char szAnnouncePwd[64];     // MAIN AnnouncePwd
};
extern ProgramSettings g_ProgramSettings;

// --- lookup and lifetime ---------------------------------------------------
// Live program by name (case-insensitive), with the fallback /chN -> /chN-s1.
Program *FindLiveProgram(const char *pszName);
// The program a request names for this session: the session's own when its
// name matches (or matches with "-s1"); otherwise the session's program is
// released and the name looked up afresh. Does not take a reference.
Program *SessionLookupProgram(RtspSession *pSession, const char *pszName, int *pbOwn);
RtspSession *GetPusherSession(const Program *pProgram);
// Attaches a session (reference + viewer record, unless it has one). The
// viewer record, or null when out of memory (nothing changed).
ProgramViewer *ProgramAttach(Program *pProgram, RtspSession *pSession);
// The record of an attached session, or null.
ProgramViewer *FindViewer(const Program *pProgram, const RtspSession *pSession);
// The session lets go of its program (reference - 1; the last destroys it).
void ReleaseProgram(Program *pProgram);
void ProgramDetach(RtspSession *pSession);

// --- programs --------------------------------------------------------------
// A program record not yet entered anywhere (cache window from SERVER
// CacheLimit); ProgramFree frees one that was never registered.
Program *ProgramNew(const char *pszName, int bLive);
void ProgramFree(Program *pProgram);
// Fills the tracks of pProgram from the SDP; 1 when at least one track.
int ParseProgramSdp(Program *pProgram, const char *pszSdp, int bLive);
// A file program for a name like /2026/a.rvf: only with SERVER EnableFilePrg
// and the file ops; the file must lie inside the recording root (realpath).
// Not entered in the name map; null when it cannot be made.
Program *CreateFileProgram(const char *pszName);
// 1 when the name can be a file program inside the recording root (checked
// before the file is opened); pszHost gets the resolved device path
// (PATH_MAX bytes).
int ResolveFileProgramPath(const char *pszName, char *pszHost, size_t nSize);
int GetGroupAndNickName(const Program *pProgram, char *pszGroup, char *pszNick);
// A recorder (RVF writer, closed with the recorder ops) starts taking the
// program's packets: 1, or 0 when PROGRAM_MAX_RECORDERS run already.
int ProgramAddRecorder(Program *pProgram, void *pRecorder);
// Keeps copies of the configuration text a pusher uploaded and of its
// [USERS] section (either may be null). 1, or 0 when memory runs out
// (nothing changed).
int ProgramSetConfig(Program *pProgram, const char *pszConfig, const char *pszUsers);

// --- session operations ------------------------------------------------------
// What the session module asks of a program (SessionProgramOps).
uint32_t ProgramClockRate(const Program *pProgram, int nTrack);
// The session lets go of pProgram: its viewer record, its push role and its
// reference.
void ProgramSessionRelease(RtspSession *pSession, Program *pProgram);
const char *ProgramNameOf(const Program *pProgram);
int ProgramIsLive(const Program *pProgram);
// Frees the program (the session module's free procedure of the program list).
void ProgramOnFree(uintptr_t, uintptr_t uData);

#endif
