// Recorders of live programs and the one thread that writes their files.
//
// A recorder is an RVF writer fed with the packets a program's cache takes.
// The scheduler thread keeps the recorder array of each program (the
// program registry's ProgramRecorderOps are this module's); every file
// operation runs on the writer thread, which takes references to the packets
// from a bounded queue in order: first the recorder's start (file name,
// space, head, pre-record), then its packets, then its close. A stalled card
// fills the queue, never the scheduler: a recorder whose packet finds the
// queue full drops packets until the next key frame that fits (logged once
// per recorder), the viewers go on.
//
// Lifetime: RecorderCreate gives two references, one for the program's
// array (dropped on the writer thread once the close was done) and one for
// the caller's start completion (RecorderRelease).
#ifndef RIVO_RECWRITER_H
#define RIVO_RECWRITER_H

#include "recording/rvfile.h"
#include "rtp/datablock.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct Program;

// Packets and bytes the queue holds at most (all recorders together).
#define RECORDER_QUEUE_PACKETS 8192
#define RECORDER_QUEUE_BYTES (16u << 20)

enum {
    RECORDER_STARTING = 0, // the start is queued
    RECORDER_RUNNING = 1,
    RECORDER_ENDED = 2,    // the writer reached its total limit
    RECORDER_FAILED = 3    // the start or a write failed
};

// Runs on the writer thread: with bRun, makes and starts the recorder's
// writer from pJob (null when it cannot); always frees pJob. Without bRun the
// start is abandoned (shutdown) and only pJob is freed.
typedef RVFWriter *(*RecorderStartProc)(void *pJob, int bRun);

struct Recorder {
    std::atomic<int> nRef;
    std::atomic<int> nState;   // RECORDER_*
    std::atomic<uint32_t> nDropped; // packets dropped while the queue was full
    int nEventType;            // RVFEventType of the recording
    uint64_t uSerial;          // unique per recorder
    // Scheduler thread.
    Program *pProgram;         // while in the program's recorder array, else null
    int bDropping;             // drops until a key frame that fits the queue
    int bDropLogged;
    // Writer thread.
    RVFWriter *pWriter;
    RecorderStartProc pfnStart;
    void *pJob;
};

// A recorder whose writer pfnStart makes from pJob (owned by the recorder
// from now on). Null when out of memory (pJob is then freed through pfnStart
// without bRun).
Recorder *RecorderCreate(int nEventType, RecorderStartProc pfnStart, void *pJob);
void RecorderRelease(Recorder *pRecorder);
// Queues the start on the writer thread. 1 queued; 0 when the writer does not
// run (the recorder is then RECORDER_FAILED).
int RecorderQueueStart(Recorder *pRecorder);

// Closes a recorder taken out of its program's array (scheduler thread): the
// close is queued behind its packets (done at once when the writer is gone).
void RecorderClose(Recorder *pRecorder);

// Runs pfnRun(pArg) on the scheduler thread soon (any thread may call it).
// When the server stops first, pfnDrop(pArg) runs instead (on the stopping
// thread).
void RecorderPostToScheduler(void (*pfnRun)(void *), void (*pfnDrop)(void *), void *pArg);

// Installs the recorder operations of the program registry and the writer
// thread as a server component (started after the listener, stopped before
// the monitor: what is queued is written, recorders closed later are closed
// on the closing thread).
void RecorderInstall(void);

#endif
