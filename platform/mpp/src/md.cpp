// Simulated motion-detection library: motion comes from the control file;
// reports go to the caller's callback on the library's own thread.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hi_md.h"
#include "sim_journal.h"

using namespace mppsim;

namespace {

// Holds a copy of the area, so the caller may change or clear its table while the report waits.
struct Report {
  int nChn;
  MD_AREA_S area;
};

// State shared by the API calls and the report thread; mtx guards the callback, the thread handle,
// bRun and the queue.
struct MdLib {
  std::mutex mtx;
  std::condition_variable cv;
  MD_ALARM_CALLBACK pfnCb = nullptr;
  std::thread th;
  bool bRun = false;
  static const size_t kMaxQueued = 64;
  std::vector<Report> vQueue;
};

MdLib& L() {
  static MdLib* p = new MdLib;  // lives to process end: threads may still report
  return *p;
}

// Holds the lock except while waiting or inside the callback. Clearing bRun ends it once the queue
// is empty.
void ReportThread() {
  NameThread("mpp-md", -1);
  MdLib& l = L();
  std::unique_lock<std::mutex> lk(l.mtx);
  while (l.bRun) {
    l.cv.wait(lk, [&] { return !l.bRun || !l.vQueue.empty(); });
    while (!l.vQueue.empty()) {
      // Copied and removed before the lock is released, because the queue may change during the
      // callback.
      Report r = l.vQueue.front();
      l.vQueue.erase(l.vQueue.begin());
      MD_ALARM_CALLBACK pfn = l.pfnCb;
      lk.unlock();  // the callback may call back into the library
      if (pfn) pfn(r.nChn, &r.area);
      lk.lock();
    }
  }
}

// Caller holds l.mtx.
void StartThreadLocked(MdLib& l) {
  // Keeps to one running thread, and starts none while there is no callback to serve.
  if (l.bRun || !l.pfnCb) return;
  l.bRun = true;
  // The new thread first blocks on l.mtx and goes on when the caller releases it.
  l.th = std::thread(ReportThread);
}

// Marks the end and takes the handle under the lock, then joins outside it: ReportThread needs the
// lock to leave its loop, so joining with it held would hang. Waiting reports are discarded, but a
// callback already under way finishes.
void StopThread() {
  MdLib& l = L();
  std::thread th;
  {
    std::lock_guard<std::mutex> lk(l.mtx);
    if (!l.bRun) return;
    l.bRun = false;
    l.vQueue.clear();
    th = std::move(l.th);
  }
  l.cv.notify_all();
  if (th.joinable()) {
    // A thread can't join itself; std::thread would throw.
    if (th.get_id() == std::this_thread::get_id())
      th.detach();  // called from the callback: it ends by itself
    else
      th.join();
  }
}

// Leaves venc_chn and test_frames alone, so the channel can be given new areas and enabled again.
void ClearChn(MD_CHN_INFO_S* chn) {
  chn->md_area_num_in_chn = 0;
  memset(chn->md_area, 0, sizeof chn->md_area);
  chn->enabled = 0;
}

bool Overlaps(const MD_AREA_S& a, const MotionRect& m) {
  // Edges that merely touch don't count: an area with x 0 and width 10 misses a rectangle starting
  // at x 10.
  return a.x < m.nX + m.nW && m.nX < a.x + a.width && a.y < m.nY + m.nH && m.nY < a.y + a.height;
}

}  // namespace

extern "C" {

int md_init(MD_CTX_S* ctx, MD_ALARM_CALLBACK callback) {
  SimCall c("md_init");
  if (ctx) c.Arg("chn_num=%d", ctx->chn_num);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!ctx || ctx->chn_num < 0 || (ctx->chn_num > 0 && !ctx->chn_info)) return c.RetInt(-1);
  MdLib& l = L();
  std::lock_guard<std::mutex> lk(l.mtx);
  // A second md_init swaps the callback, and a running thread uses the new one from its next
  // report. A null callback is accepted but starts no thread.
  l.pfnCb = callback;
  StartThreadLocked(l);
  return c.RetInt(0);
}

int md_uninit(MD_CTX_S* ctx) {
  SimCall c("md_uninit");
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!ctx) return c.RetInt(-1);
  // The callback stays registered, which is what lets md_chn_enable restart the thread later.
  StopThread();
  for (int i = 0; i < ctx->chn_num && ctx->chn_info; i++) ClearChn(&ctx->chn_info[i]);
  return c.RetInt(0);
}

int md_add_area_to_chn(MD_CHN_INFO_S* chn, const MD_AREA_S* area) {
  SimCall c("md_add_area_to_chn");
  if (chn) c.Arg("venc_chn=%d", chn->venc_chn);
  if (area)
    c.Arg("area_id=%d threshold=%d x=%d y=%d width=%d height=%d", area->area_id, area->threshold,
          area->x, area->y, area->width, area->height);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!chn || !area || area->width <= 0 || area->height <= 0 || area->x < 0 || area->y < 0)
    return c.RetInt(-1);
  if (chn->md_area_num_in_chn < 0 || chn->md_area_num_in_chn >= MD_MAX_AREA_NUM)
    return c.RetInt(-1);
  // Area ids are unique within a channel; a duplicate is refused and does not replace the old
  // area.
  for (int i = 0; i < chn->md_area_num_in_chn; i++)
    if (chn->md_area[i].area_id == area->area_id) return c.RetInt(-1);
  MD_AREA_S& a = chn->md_area[chn->md_area_num_in_chn];
  a = *area;
  // Only the stored copy is clamped to 0..100. Its counters start at zero whatever the caller
  // passed.
  a.threshold = std::max(0, std::min(100, a.threshold));
  a.frame_count = 0;
  a.since_report = 0;
  chn->md_area_num_in_chn++;
  return c.RetInt(0);
}

int md_del_area_from_chn(MD_CHN_INFO_S* chn, const MD_RECT_S* rect) {
  SimCall c("md_del_area_from_chn");
  if (chn) c.Arg("venc_chn=%d", chn->venc_chn);
  if (rect) c.Arg("x=%d y=%d width=%d height=%d", rect->x, rect->y, rect->width, rect->height);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!chn || !rect) return c.RetInt(-1);
  int n = std::max(0, std::min(chn->md_area_num_in_chn, MD_MAX_AREA_NUM));
  for (int i = 0; i < n; i++) {
    const MD_AREA_S& a = chn->md_area[i];
    // All four values must match exactly; an overlapping or enclosing rectangle removes nothing.
    if (a.x != rect->x || a.y != rect->y || a.width != rect->width || a.height != rect->height)
      continue;
    // Closes the gap and keeps the order: deleting the first of three moves areas 1 and 2 to slots
    // 0 and 1, and slot 2 is zeroed.
    for (int k = i; k + 1 < n; k++) chn->md_area[k] = chn->md_area[k + 1];
    memset(&chn->md_area[n - 1], 0, sizeof chn->md_area[0]);
    chn->md_area_num_in_chn = n - 1;
    return c.RetInt(0);
  }
  return c.RetInt(-1);
}

int md_chn_enable(MD_CHN_INFO_S* chn) {
  SimCall c("md_chn_enable");
  if (chn) c.Arg("venc_chn=%d areas=%d", chn->venc_chn, chn->md_area_num_in_chn);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!chn) return c.RetInt(-1);
  chn->enabled = 1;
  MdLib& l = L();
  std::lock_guard<std::mutex> lk(l.mtx);
  StartThreadLocked(l);  // after md_uninit the report thread comes back
  return c.RetInt(0);
}

// Runs one detection step for the channel. Time is measured in calls, so how often the caller
// comes here sets the pace of the reports.
int md_chn_detecting(MD_CHN_INFO_S* chn) {
  SimCall c("md_chn_detecting", true);
  if (chn) c.Arg("venc_chn=%d", chn->venc_chn);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!chn) return c.RetInt(-1);
  if (!chn->enabled) return c.RetInt(0);
  // One stat per call; the table is copied only when the file changed.
  thread_local std::vector<MotionRect> s_vMotion;
  // Both variables are per thread, so the motion table is read without a lock.
  thread_local uint32_t s_nGen = ~0u;
  uint32_t nGen = ControlGeneration();
  if (nGen != s_nGen) {
    ControlMotion(&s_vMotion, &nGen);
    s_nGen = nGen;
  }
  // A test_frames of zero or less acts as 1: the first call with motion reports.
  const int nTest = std::max(1, chn->test_frames);
  int n = std::max(0, std::min(chn->md_area_num_in_chn, MD_MAX_AREA_NUM));
  for (int i = 0; i < n; i++) {
    MD_AREA_S& a = chn->md_area[i];
    int nLevel = 0;
    for (const MotionRect& m : s_vMotion)
      if (m.nChn == chn->venc_chn && Overlaps(a, m)) nLevel = std::max(nLevel, m.nLevel);
    // The level must exceed the threshold. One quiet call resets both counters, so motion has to
    // last again before the next report.
    if (nLevel <= a.threshold) {
      a.frame_count = 0;
      a.since_report = 0;
      continue;
    }
    a.frame_count++;
    if (a.frame_count < nTest) continue;
    // The first report comes when frame_count reaches nTest, later ones every 25 calls of unbroken
    // motion. With nTest 3 these are calls 3, 28 and 53.
    if (a.frame_count != nTest && ++a.since_report < 25) continue;
    a.since_report = 0;
    JournalEvent("md report venc_chn=%d area_id=%d level=%d threshold=%d", chn->venc_chn,
                 a.area_id, nLevel, a.threshold);
    MdLib& l = L();
    {
      std::lock_guard<std::mutex> lk(l.mtx);
      // The report is dropped when no thread runs or 64 are waiting, so detection doesn't wait for
      // a slow callback. The journal line above is written either way.
      if (!l.bRun || l.vQueue.size() >= MdLib::kMaxQueued) continue;
      l.vQueue.push_back({chn->venc_chn, a});
    }
    l.cv.notify_one();
  }
  return c.RetInt(0);
}

int md_chn_uninit(MD_CHN_INFO_S* chn) {
  SimCall c("md_chn_uninit");
  if (chn) c.Arg("venc_chn=%d", chn->venc_chn);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!chn) return c.RetInt(-1);
  // Only this channel's data is cleared; the report thread keeps running because all channels
  // share it.
  ClearChn(chn);
  return c.RetInt(0);
}

}  // extern "C"
