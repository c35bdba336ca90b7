// Recorders and their writer thread. See recwriter.h.
#include "ext/recwriter.h"

#include "base/rivolog.h"
#include "media/program.h"
#include "recording/rvfrtp.h"
#include "recording/storage.h"
#include "server/server.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Work for the writer thread. A recorder's items are handled in the order queued: its start, then
// its packets, then its close, and that order lets Process use pWriter without a lock.
enum { ITEM_START, ITEM_PACKET, ITEM_CLOSE };

struct Item {
    Recorder *pRecorder;
    DataBlock *pBlock; // ITEM_PACKET: one reference of ours
    char cChannel;
    uint8_t nKind;
};

// A callback pair for the scheduler thread: pfnRun is called there by OnDrainPosted, or pfnDrop in
// its place when the component stops, so pArg is freed on either way.
struct Posted {
    void (*pfnRun)(void *);
    void (*pfnDrop)(void *);
    void *pArg;
};

// The state shared by the scheduler thread, which queues, and the writer thread, which takes out.
// The queue, its counters, the flags and the posted list are touched under mtx.
struct Writer {
    std::mutex mtx;
    std::condition_variable cv;
    // Queue: a ring that grows (by doubling) and never shrinks, so a warm
    // media path allocates nothing. Packets are bounded; starts and closes
    // always find room.
    std::vector<Item> ring;
    size_t nHead = 0, nCount = 0;
    // Packets still in the ring and their bytes, lowered when a packet is taken out. Starts and
    // closes are not counted, so they do not use up the packets' limits.
    uint32_t nPackets = 0;
    uint64_t nBytes = 0;
    std::thread thread;
    int bRunning = 0;  // the thread was started and has not exited
    int bStopping = 0; // packets are refused, the thread drains and exits
    // Completions for the scheduler thread.
    std::vector<Posted> posted;
    // Set while a drain task is scheduled, so that several completions share one task.
    int bDrainQueued = 0;
} g_w;

std::atomic<uint64_t> g_uNextSerial{1};

int WritePacket(RVFWriter *pW, const unsigned char *p, size_t n, char c, uint32_t uMs)
{
    return RVFWriterWriteRtpSample(pW, p, n, c, uMs);
}

// Under the lock.
int Push(const Item &item)
{
    if (g_w.nCount == g_w.ring.size()) {
        size_t nNew = g_w.ring.empty() ? 1024 : g_w.ring.size() * 2;
        std::vector<Item> ring;
        try {
            ring.resize(nNew);
        } catch (...) {
            return 0;
        }
        // Copies the items in queue order to the front of the new ring. With size 1024 and the
        // head at 1000, item 0 comes from slot 1000 and item 24 from slot 0.
        for (size_t i = 0; i < g_w.nCount; i++)
            ring[i] = g_w.ring[(g_w.nHead + i) % g_w.ring.size()];
        g_w.ring.swap(ring);
        g_w.nHead = 0;
    }
    g_w.ring[(g_w.nHead + g_w.nCount) % g_w.ring.size()] = item;
    g_w.nCount++;
    if (item.nKind == ITEM_PACKET) {
        g_w.nPackets++;
        g_w.nBytes += item.pBlock->nLen;
    }
    return 1;
}

// Finishes a recorder: the writer thread, or the closing thread once the
// writer thread is gone.
void CloseNow(Recorder *p)
{
    // A start procedure still present means that the start was not run; calling it with 0 lets it
    // free the job.
    if (p->pfnStart) {
        p->pfnStart(p->pJob, 0);
        p->pfnStart = nullptr;
        p->pJob = nullptr;
    }
    if (p->pWriter) {
        char szName[STORAGE_PATH_MAX] = "";
        // The name must be fetched before the close, which ends the use of the writer.
        RVFWriterGetFinalFileName(p->pWriter, szName, sizeof szName);
        RVFWriterClose(p->pWriter);
        p->pWriter = nullptr;
        LogPrintf("StopRecord(%s)\r\n", szName);
        uint32_t nDropped = p->nDropped.load();
        if (nDropped)
            LogPrintf("StopRecord(%s): %u packets were dropped (storage too slow).\r\n", szName, nDropped);
    }
    // Gives back the reference held for the program's array. The recorder may be deleted here.
    RecorderRelease(p);
}

void Process(const Item &item)
{
    Recorder *p = item.pRecorder;
    switch (item.nKind) {
    case ITEM_START: {
        RecorderStartProc pfn = p->pfnStart;
        void *pJob = p->pJob;
        // Cleared before the call, so that the later CloseNow does not hand over a job that has
        // already been consumed.
        p->pfnStart = nullptr;
        p->pJob = nullptr;
        p->pWriter = pfn ? pfn(pJob, 1) : nullptr;
        p->nState.store(p->pWriter ? RECORDER_RUNNING : RECORDER_FAILED);
        break;
    }
    case ITEM_PACKET:
        // Packets queued behind a failed or ended write are released unwritten. OpWrite reports
        // the new state to its caller at the next packet.
        if (p->nState.load() == RECORDER_RUNNING) {
            const DataBlock *b = item.pBlock;
            int r = WritePacket(p->pWriter, DataBlockBytes(b) + 4, b->nLen - 4, item.cChannel, b->uMediaTime);
            if (r <= 0)
                p->nState.store(r == 0 ? RECORDER_ENDED : RECORDER_FAILED);
        }
        DataBlockRelease(item.pBlock);
        break;
    case ITEM_CLOSE:
        CloseNow(p);
        break;
    }
}

void WriterEntry()
{
    std::unique_lock<std::mutex> lk(g_w.mtx);
    for (;;) {
        // A stop request also wakes the thread, but it leaves only with an empty queue, so what
        // was queued before is still processed.
        g_w.cv.wait(lk, [] { return g_w.nCount > 0 || g_w.bStopping; });
        if (g_w.nCount == 0) {
            // Stopping and drained: from now on closes are done by their callers.
            g_w.bRunning = 0;
            return;
        }
        // Taken as a copy, because Push may replace the ring once the lock is released.
        Item item = g_w.ring[g_w.nHead];
        g_w.nHead = (g_w.nHead + 1) % g_w.ring.size();
        g_w.nCount--;
        if (item.nKind == ITEM_PACKET) {
            g_w.nPackets--;
            g_w.nBytes -= item.pBlock->nLen;
        }
        // File work runs without the lock; otherwise a slow storage would hold up the scheduler
        // thread in OpWrite.
        lk.unlock();
        Process(item);
        lk.lock();
    }
}

int OnDrainPosted(Task *, int, unsigned int, unsigned int)
{
    std::vector<Posted> batch;
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        batch.swap(g_w.posted);
        // Cleared together with the swap, so a completion posted from now on schedules a new
        // drain.
        g_w.bDrainQueued = 0;
    }
    // Called without the lock: OnCompletion may close a recorder, and OpClose takes the same
    // mutex.
    for (const Posted &p : batch)
        p.pfnRun(p.pArg);
    return -1;
}

// --- the registry's recorder operations (scheduler thread) ---------------------

int OpWrite(void *pvRecorder, DataBlock *pBlock, char cChannel)
{
    Recorder *p = static_cast<Recorder *>(pvRecorder);
    int nState = p->nState.load();
    if (nState == RECORDER_ENDED)
        return 0;
    if (nState == RECORDER_FAILED)
        return -1;
    // 4 bytes of prefix and 12 of RTP header leave no payload, so there is nothing to record.
    if (pBlock->nLen <= 4 + 12)
        return 1;
    int bLogFull = 0;
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        if (!g_w.bRunning || g_w.bStopping)
            return 1; // shutting down: what was queued is written, no more
        int bFull = g_w.nPackets >= RECORDER_QUEUE_PACKETS || g_w.nBytes + pBlock->nLen > RECORDER_QUEUE_BYTES;
        int bKeyStart = (pBlock->uFlags & (DB_KEY | DB_VIDEO)) == (DB_KEY | DB_VIDEO);
        // Once a packet is lost, the following ones are dropped even when there is room again,
        // until a video key block finds space. Resuming earlier would store frames whose
        // references are missing.
        if (p->bDropping && (bFull || !bKeyStart)) {
            p->nDropped.fetch_add(1);
            return 1;
        }
        if (!p->bDropping && bFull) {
            p->bDropping = 1;
            p->nDropped.fetch_add(1);
            // The message is given once per recorder and printed after the lock is released; the
            // full count appears at the close.
            bLogFull = !p->bDropLogged;
            p->bDropLogged = 1;
        } else {
            p->bDropping = 0;
            // The queue's own reference, taken before Push because the writer thread releases it
            // after writing.
            DataBlockAddRef(pBlock);
            if (!Push({p, pBlock, cChannel, ITEM_PACKET})) {
                DataBlockRelease(pBlock);
                p->bDropping = 1;
                p->nDropped.fetch_add(1);
            } else {
                g_w.cv.notify_one();
            }
        }
    }
    if (bLogFull)
        LogPrintf("Recorder(%llu): the write queue is full, frames are dropped until the next key frame.\r\n",
                  (unsigned long long)p->uSerial);
    return 1;
}

void OpClose(void *pvRecorder)
{
    Recorder *p = static_cast<Recorder *>(pvRecorder);
    // Tells DropRecorder that the program no longer holds this recorder, in case a completion is
    // still on its way.
    p->pProgram = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        // Queued behind the recorder's packets, so these are written first. The thread still
        // accepts closes while it is stopping, and p must not be touched after a successful push.
        if (g_w.bRunning && Push({p, nullptr, 0, ITEM_CLOSE})) {
            g_w.cv.notify_one();
            return;
        }
    }
    // The writer thread is gone (or no room for the close): no one else uses it.
    CloseNow(p);
}

int RecorderStart(ServerState *)
{
    std::lock_guard<std::mutex> lk(g_w.mtx);
    if (g_w.bRunning)
        return 1;
    g_w.bStopping = 0;
    try {
        // The lock is held here, so the new thread waits at its first line until bRunning is set.
        g_w.thread = std::thread(WriterEntry);
    } catch (...) {
        LogPrintf("RecorderStart(): the writer thread cannot start!\r\n");
        return 0;
    }
    g_w.bRunning = 1;
    return 1;
}

void RecorderStop(ServerState *)
{
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        if (!g_w.thread.joinable())
            return;
        g_w.bStopping = 1;
        g_w.cv.notify_all();
    }
    // Joined without the lock, which the writer thread needs to drain the queue. Starts run during
    // the drain have their completions dropped at once.
    g_w.thread.join();
    std::vector<Posted> batch;
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        batch.swap(g_w.posted);
        g_w.bDrainQueued = 0;
    }
    for (const Posted &p : batch)
        p.pfnDrop(p.pArg);
}

} // namespace

Recorder *RecorderCreate(int nEventType, RecorderStartProc pfnStart, void *pJob)
{
    Recorder *p = new (std::nothrow) Recorder;
    if (!p) {
        // The job is consumed in this case too, so the caller has nothing to free.
        if (pfnStart)
            pfnStart(pJob, 0);
        return nullptr;
    }
    // One reference is released by CloseNow, the other belongs to the completion of the start.
    p->nRef.store(2);
    p->nState.store(RECORDER_STARTING);
    p->nDropped.store(0);
    p->nEventType = nEventType;
    p->uSerial = g_uNextSerial.fetch_add(1);
    p->pProgram = nullptr;
    p->bDropping = 0;
    p->bDropLogged = 0;
    p->pWriter = nullptr;
    p->pfnStart = pfnStart;
    p->pJob = pJob;
    return p;
}

void RecorderRelease(Recorder *pRecorder)
{
    // fetch_sub returns the value before the subtraction, so 1 marks the last holder. Either
    // thread may be the one that deletes.
    if (pRecorder && pRecorder->nRef.fetch_sub(1) == 1)
        delete pRecorder;
}

int RecorderQueueStart(Recorder *pRecorder)
{
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        if (g_w.bRunning && !g_w.bStopping && Push({pRecorder, nullptr, 0, ITEM_START})) {
            g_w.cv.notify_one();
            return 1;
        }
    }
    // The job stays with the recorder, and closing it discards the job.
    pRecorder->nState.store(RECORDER_FAILED);
    return 0;
}

void RecorderClose(Recorder *pRecorder)
{
    OpClose(pRecorder);
}

// Called on the writer thread to hand a result over. pArg is taken over in any case: queued for
// the drain, or given to pfnDrop before this returns.
void RecorderPostToScheduler(void (*pfnRun)(void *), void (*pfnDrop)(void *), void *pArg)
{
    {
        std::lock_guard<std::mutex> lk(g_w.mtx);
        // While the component runs the scheduler does (it stops after it).
        if (g_w.bRunning && !g_w.bStopping) {
            bool bQueued = true;
            try {
                g_w.posted.push_back({pfnRun, pfnDrop, pArg});
            } catch (...) {
                bQueued = false;
            }
            if (bQueued && !g_w.bDrainQueued) {
                g_w.bDrainQueued = 1;
                TaskSchedule(&g_Server.scheduler, OnDrainPosted, 0, 0, 0);
            }
            if (bQueued)
                return;
        }
    }
    pfnDrop(pArg);
}

void RecorderInstall(void)
{
    static const ProgramRecorderOps s_ops = {OpWrite, OpClose};
    ProgramSetRecorderOps(&s_ops);
    static const ServerComponent s_component = {"recorder writer", RecorderStart, RecorderStop};
    // A repeated call does not add the component twice, but one that failed to add it is tried
    // again.
    static int s_bAdded;
    if (!s_bAdded)
        s_bAdded = ServerAddComponent(&s_component);
}
