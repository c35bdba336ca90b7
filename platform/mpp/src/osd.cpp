// Simulated on-screen display library: items of the caller's context are
// handed to the video workers, which draw them into their pictures.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "hi_osd.h"
#include "sim_journal.h"
#include "sim_state.h"

using namespace mppsim;

namespace {

// Guards the two variables below and is held while a context is changed. PublishLocked takes
// g_mtxScene inside it, so code needing both must lock in that order.
std::mutex g_mtxOsd;
int g_nFonts = 0;  // VIDEO_FontInit done
// Keyed by the path as the caller wrote it. Shared pointers let a published item keep its bitmap
// after the map is cleared.
std::map<std::string, std::shared_ptr<const OsdBitmap>> g_mapBmp;  // loaded bitmaps

// Gives every encoder channel the shown items of the context (nullptr: none).
// Caller holds g_mtxOsd.
void PublishLocked(const OSD_CTX_S* ctx) {
  std::lock_guard<std::mutex> lk(g_mtxScene);
  // The lists are rebuilt from nothing each time, so the context published last replaces the items
  // of any other.
  for (VencChnState& ch : g_aVenc) ch.vOsd.clear();
  for (int i = 0; ctx && i < ctx->item_num && i < OSD_MAX_ITEMS; i++) {
    const OSD_ITEM_S& it = ctx->items[i];
    if (!it.show || it.venc_chn < 0 || it.venc_chn >= VENC_MAX_CHN_NUM) continue;
    OsdDraw d;
    d.nType = it.type;
    d.nPos = it.pos_id;
    d.nAlpha = it.alpha;
    d.nFont = it.font_type;
    // Copies the text, cut to fit szText, so the drawing side does not depend on the caller's
    // context staying alive.
    snprintf(d.szText, sizeof d.szText, "%s", it.content);
    // Type 2 is a bitmap and its content is the path. An item whose bitmap is not loaded is left
    // out.
    if (it.type == 2) {
      auto f = g_mapBmp.find(it.content);
      if (f == g_mapBmp.end()) continue;
      d.pBmp = f->second;
    }
    g_aVenc[it.venc_chn].vOsd.push_back(d);
  }
  // Counted up under g_mtxScene together with the lists, even when the new lists are empty.
  g_nSceneGen++;
}

}  // namespace

extern "C" {

int VIDEO_FontInit(int font_num) {
  SimCall c("VIDEO_FontInit");
  c.Arg("font_num=%d", font_num);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (font_num < 1 || font_num > 4) return c.RetInt(-1);
  std::lock_guard<std::mutex> lk(g_mtxOsd);
  g_nFonts = font_num;
  return c.RetInt(0);
}

int osd_init(OSD_CTX_S* ctx) {
  SimCall c("osd_init");
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!ctx) return c.RetInt(-1);
  std::lock_guard<std::mutex> lk(g_mtxOsd);
  // VIDEO_FontInit must have succeeded first, as osd_add_item also demands.
  if (!g_nFonts) return c.RetInt(-1);
  ctx->inited = 1;
  // Items added before this call appear now.
  PublishLocked(ctx);
  return c.RetInt(0);
}

int osd_uninit(OSD_CTX_S* ctx) {
  SimCall c("osd_uninit");
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!ctx) return c.RetInt(-1);
  std::lock_guard<std::mutex> lk(g_mtxOsd);
  ctx->inited = 0;
  ctx->item_num = 0;
  memset(ctx->items, 0, sizeof ctx->items);
  // Takes the items off every channel, not just those this context used.
  PublishLocked(nullptr);
  g_mapBmp.clear();
  return c.RetInt(0);
}

int osd_add_item(OSD_CTX_S* ctx, const OSD_ITEM_S* item, int apply) {
  SimCall c("osd_add_item");
  if (item) {
    char szContent[OSD_CONTENT_LEN];
    snprintf(szContent, sizeof szContent, "%s", item->content);
    for (char* p = szContent; *p; p++)
      if (*p == ' ' || *p == '\n' || *p == '\r') *p = '_';  // keep the journal line one line
    c.Arg("venc_chn=%d pic=%dx%d type=%d show=%d pos_id=%d alpha=%d font_type=%d content=%s "
          "apply=%d",
          item->venc_chn, item->pic_width, item->pic_height, item->type, item->show,
          item->pos_id, item->alpha, item->font_type, szContent, apply);
  }
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!ctx || !item) return c.RetInt(-1);
  if (item->type < 0 || item->type > 2 || item->pos_id < 0 || item->pos_id > 5 ||
      item->venc_chn < 0 || item->venc_chn >= VENC_MAX_CHN_NUM || item->alpha < 0 ||
      item->alpha > 255 || item->font_type < 0)
    return c.RetInt(-1);
  // Works on a copy, so the terminator and the font limit below don't alter the caller's item.
  OSD_ITEM_S it = *item;
  it.content[OSD_CONTENT_LEN - 1] = '\0';
  // Type 0 may be empty because RenderPicture writes the current time in its place.
  if (it.type != 0 && !it.content[0]) return c.RetInt(-1);
  std::lock_guard<std::mutex> lk(g_mtxOsd);
  if (!g_nFonts || ctx->item_num < 0 || ctx->item_num >= OSD_MAX_ITEMS) return c.RetInt(-1);
  // Each path is read from disk once and then reused. A file that fails to load leaves the context
  // unchanged.
  if (it.type == 2 && !g_mapBmp.count(it.content)) {
    std::shared_ptr<const OsdBitmap> p = LoadBmp(it.content);
    if (!p) return c.RetInt(-1);
    g_mapBmp[it.content] = p;
  }
  // A font beyond the initialised count falls back to the last one: with 2 fonts, 5 becomes 1.
  it.font_type = std::min(it.font_type, g_nFonts - 1);
  ctx->items[ctx->item_num++] = it;
  // Before osd_init an item is only stored, unless apply asks for it to be shown at once.
  if (ctx->inited || apply) PublishLocked(ctx);
  return c.RetInt(0);
}

int osd_remove_chn_items(OSD_CTX_S* ctx, int venc_chn) {
  SimCall c("osd_remove_chn_items");
  c.Arg("venc_chn=%d", venc_chn);
  int nCode;
  if (c.Injected(&nCode)) return c.RetInt(nCode);
  if (!ctx) return c.RetInt(-1);
  std::lock_guard<std::mutex> lk(g_mtxOsd);
  int n = 0;
  // Compacts in place and keeps the order. Removing channel 0 from channels 0, 1, 0 moves the
  // middle item to slot 0; slots 1 and 2 are then zeroed.
  for (int i = 0; i < ctx->item_num && i < OSD_MAX_ITEMS; i++)
    if (ctx->items[i].venc_chn != venc_chn) ctx->items[n++] = ctx->items[i];
  for (int i = n; i < ctx->item_num && i < OSD_MAX_ITEMS; i++)
    memset(&ctx->items[i], 0, sizeof ctx->items[i]);
  ctx->item_num = n;
  if (ctx->inited) PublishLocked(ctx);
  return c.RetInt(0);
}

}  // extern "C"
