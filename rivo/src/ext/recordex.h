// Recording on request (RECORDEX): the pusher of a live program, or a viewer
// of it with control rights, asks the server to record the program into an
// RVF file under the recording root, starting with what the program's cache
// still holds (pre-record), or to stop its manual recording.
//
// The request is checked on the scheduler thread; the file work (name,
// space, head, pre-record) runs on the recorders' writer thread
// (recwriter.h) and the answer goes out when it is done, with the request's
// CSeq.
#ifndef RIVO_RECORDEX_H
#define RIVO_RECORDEX_H

#include "rtp/datablock.h"
#include "server/rtspmsg.h"
#include "server/session.h"

#include <stddef.h>
#include <stdint.h>

struct Program;

// Free space kept on the storage while recording (MiB).
#define RECORDEX_RESERVE_MIB 30
#define RECORDEX_MAX_LIMIT 86400
#define RECORDEX_FILENAME_MAX 251

#define RTSP_400_NO_RECORDEX "RTSP/1.0 400 Bad Request(no RECORDEX yet)"
#define RTSP_400_NO_ACTIONPARAM "RTSP/1.0 400 Bad Request(no ActionParam field)"
#define RTSP_400_BAD_ACTIONPARAM "RTSP/1.0 400 Bad Request(invalid ActionParam)"
#define RTSP_400_BAD_FILENAME "RTSP/1.0 400 Bad Request(invalid FileName)"
#define RTSP_405 "RTSP/1.0 405 Method Not Allowed"
#define RTSP_500_NO_SPACE "RTSP/1.0 500 NOT enough space to RECORD."

// Installs RECORDEX and the recorders (RecorderInstall). Call before
// ServerCreate.
void RecordExInstall(void);

int HandleRecordEx(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

// ActionParam: "&"-separated name=value items. "Cmd=stop" as a whole item
// stops; otherwise EventType (1..3, default 3), LimitLen (seconds, 0..86400,
// default 0 = none) and FileName (the rest of its item) start a recording;
// other items are passed over. 1 parsed; 0 for a value that is not such a
// number or a FileName longer than RECORDEX_FILENAME_MAX.
struct RecordExParams {
    int bStop;
    int nEventType;
    int nLimitLen;
    char szFileName[RECORDEX_FILENAME_MAX + 1]; // "" when not given
};
int ParseRecordExParam(const char *pszParam, RecordExParams *pParams);

// The text rules of a FileName (device path) under the recording root
// pszRoot (ending in '/'): below the root, ends in ".rvf", characters
// [A-Za-z0-9._-/], no "..", no "//". 1 / 0.
int RecordFileNameAcceptable(const char *pszRoot, const char *pszName);
// The folder rules, checked where the file is made (the writer thread): every
// missing folder below the root is made, none of them is a link, the folder
// resolves inside the root, and neither the name nor its ".tm!" exists. 1 / 0
// with the reason in pszWhy.
int RecordPrepareFileName(const char *pszRoot, const char *pszName, char *pszWhy, size_t nWhy);

// The cached block the pre-record starts from: the first video key frame at
// or after the packet nSeconds older than the newest one (the start of the
// cache window when there is none, or for 0 seconds). Null when no key
// frame is cached.
DataBlock *PreRecordStart(Program *pProgram, int nSeconds);

#endif
