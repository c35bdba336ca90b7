/*
 * hi_osd.h - on-screen display library (osd_*, VIDEO_FontInit).
 *
 * Items are drawn into the pictures of their video encoder channel (and so
 * into its stream and snapshots) with a built-in 5x7 bitmap font.
 * The caller owns the context (zeroed before use).
 *
 * Position ids: 0 top left, 1 top right, 2 bottom left, 3 bottom right,
 * 4 top centre, 5 bottom centre; items sharing a position are stacked.
 * Types: 0 time (local "YYYY-MM-DD HH:MM:SS", content ignored), 1 text,
 * 2 bmp (content: path of an uncompressed 24/32-bit BMP, at most 512x512;
 * mapped under DEVICE_ROOT when that is set).
 * alpha: 0 text only; 1..255 opacity of a black box behind the text.
 * font_type: 0..3, the glyph size steps up with it and with the picture.
 *
 * Items reach the pictures at osd_init; after it (and for an add with
 * apply set) every change shows from the next picture on.
 * Results: 0 success, -1 failure (or an injected code).
 */
#ifndef HI_OSD_H
#define HI_OSD_H

#ifdef __cplusplus
extern "C" {
#endif

#define OSD_MAX_ITEMS 32
#define OSD_CONTENT_LEN 64

typedef struct hiOSD_ITEM_S {
  int venc_chn;
  int pic_width;
  int pic_height;
  int type;      /* 0 time, 1 text, 2 bmp */
  int show;
  int pos_id;    /* 0..5 */
  int alpha;
  int font_type;
  char content[OSD_CONTENT_LEN]; /* NUL-terminated, at most 63 characters */
} OSD_ITEM_S;

typedef struct hiOSD_CTX_S {
  int inited;                      /* library */
  int item_num;                    /* library */
  OSD_ITEM_S items[OSD_MAX_ITEMS]; /* library */
} OSD_CTX_S;

/* Prepares the built-in font in font_num sizes (1..4). */
int VIDEO_FontInit(int font_num);
int osd_init(OSD_CTX_S *ctx);
/* Removes every item from the pictures. */
int osd_uninit(OSD_CTX_S *ctx);
/* -1 for a bad type or position, a full context, a missing font, or a
 * text/bmp item without content. */
int osd_add_item(OSD_CTX_S *ctx, const OSD_ITEM_S *item, int apply);
int osd_remove_chn_items(OSD_CTX_S *ctx, int venc_chn);

#ifdef __cplusplus
}
#endif

#endif /* HI_OSD_H */
