/*
 * hi_md.h - motion detection library (md_*).
 *
 * The caller owns the context and its channel records (zeroed before use);
 * the library keeps its area lists inside the records. Detection runs while
 * the caller feeds md_chn_detecting once per encoded picture of the
 * channel; motion reports reach the callback on the library's own thread.
 *
 * In the simulator motion comes from the control file (mpp_sim.h): a line
 * "motion CHN x y w h on [level]" makes every area of encoder channel CHN
 * that overlaps the rectangle see motion of that level (default 100); an
 * area reports when the level is above its threshold for test_frames
 * pictures in a row, then once every 25 pictures while the motion lasts.
 *
 * Results: 0 success, -1 failure (or an injected code).
 */
#ifndef HI_MD_H
#define HI_MD_H

#ifdef __cplusplus
extern "C" {
#endif

#define MD_MAX_AREA_NUM 16

typedef struct hiMD_RECT_S {
  int x;
  int y;
  int width;
  int height;
} MD_RECT_S;

/* One watched area; fields after height are the library's (zero them). */
typedef struct hiMD_AREA_S {
  int area_id;    /* 0-based, unique in the channel */
  int threshold;  /* 0..100: reports when motion is above it */
  int x;          /* in encoded-picture pixels */
  int y;
  int width;
  int height;
  int frame_count; /* library: pictures in a row with motion */
  int since_report; /* library: pictures since the last report */
  unsigned int last_alarm; /* caller: time() of the area's last alarm */
} MD_AREA_S;

typedef struct hiMD_CHN_INFO_S {
  int venc_chn;     /* video encoder channel, -1 none */
  int width;        /* encoded picture size */
  int height;
  int test_frames;  /* pictures in a row before a report, 0 taken as 1 */
  int md_area_num_in_chn;                /* library: areas held */
  MD_AREA_S md_area[MD_MAX_AREA_NUM];    /* library: the areas */
  int enabled;                           /* library: set by md_chn_enable */
} MD_CHN_INFO_S;

typedef struct hiMD_CTX_S {
  volatile int running;    /* caller's flag: fed only while positive */
  int chn_num;             /* records in chn_info */
  MD_CHN_INFO_S *chn_info; /* caller's array */
} MD_CTX_S;

/* Called on the library's thread with the record's encoder channel and a
 * copy of the area that saw motion (valid during the call). */
typedef void (*MD_ALARM_CALLBACK)(int venc_chn, MD_AREA_S *area);

/* Remembers the callback and starts the report thread. */
int md_init(MD_CTX_S *ctx, MD_ALARM_CALLBACK callback);
/* Removes the areas of every record of the context and stops the report
 * thread; records may be filled and enabled again afterwards (the callback
 * stays known) or freed. */
int md_uninit(MD_CTX_S *ctx);
/* -1 when the record is full, the id is taken or the area is empty. */
int md_add_area_to_chn(MD_CHN_INFO_S *chn, const MD_AREA_S *area);
/* Removes the area with exactly that rectangle; -1 when none has it. */
int md_del_area_from_chn(MD_CHN_INFO_S *chn, const MD_RECT_S *rect);
int md_chn_enable(MD_CHN_INFO_S *chn);
/* One picture of the channel; cheap, never blocks. */
int md_chn_detecting(MD_CHN_INFO_S *chn);
/* Removes the record's areas and disables it. */
int md_chn_uninit(MD_CHN_INFO_S *chn);

#ifdef __cplusplus
}
#endif

#endif /* HI_MD_H */
