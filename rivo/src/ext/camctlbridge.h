// Camera-control bridge of the streaming server. Viewers' CAMCONTROL,
// GETCAMINFO and PUTVOICE requests are relayed on the push connection of the
// viewer's program, tagged with the viewer's session id (ClientSsId); the
// pusher's RESPOND becomes the status line of the viewer's answer. The
// configuration text the pusher uploads (PUTCAMCFG) is kept with the program:
// "getcamcfg" is answered from it, filtered by the viewer's level, and its
// [USERS] section becomes the program's accounts for DESCRIBE.
//
// Every relayed request gets exactly one answer, with that request's CSeq:
// the pusher's RESPOND, "504 Gateway Time-out" when none came within
// CAMCTL_ANSWER_MS, or "503 Service Unavailable" when the program's push
// session ended first. One relayed request per viewer is in flight at a time;
// up to CAMCTL_MAX_WAITING more wait behind it, further ones get 503 at once.
// A RESPOND answers only a request that was relayed to the very pusher that
// sends it. RESPOND names the viewer, not the request: after a 504 the
// viewer's next relay waits until the late answer came (it is dropped) or
// another CAMCTL_ANSWER_MS passed, so that it is never taken for the next one.
//
// Everything runs on the scheduler thread.
#ifndef RIVO_CAMCTLBRIDGE_H
#define RIVO_CAMCTLBRIDGE_H

#include "server/session.h"

#include <string>

#define CAMCTL_ANSWER_MS 15000
#define CAMCTL_MAX_WAITING 8
// The push client takes a server request of at most this many bytes (head and
// body); a longer one would break the push connection, so it is refused here.
#define CAMCTL_RELAY_MAX 16383

// Installs the five handlers and the session hooks. After PlaybackInstall.
void CamControlInstall(void);

int HandleCamControl(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleGetCamInfo(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandlePutVoice(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandlePutCamCfg(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleRespond(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

// --- pure helpers ---------------------------------------------------------
// The highest (least privileged) user level that may send the action: the
// level of libmoru's action table (camaction.h), whose name rule it follows.
int CamActionMaxLevel(const char *pszAction);
// 1 when a value may go into a relayed header line: no CR, LF (the head parser
// already refuses NUL and bare line breaks; this holds without it).
int CamValueIsClean(const char *pszValue);
// 1 when a RESPOND's Forward value can be a status line: three digits, then
// nothing or a blank and text without control characters.
int CamForwardIsValid(const char *pszForward);
// The [USERS] section of an uploaded text: from the line "[USERS]" up to the
// next line that starts with '[' or the end. 1 with strUsers set when that is
// more than the header line alone, else 0.
int CamCfgUsersSection(const char *pszText, std::string &strUsers);
// The getcamcfg text for a viewer: the whole text for level 0; for any other
// level without the SuperUser and SuperPwd keys, every account but the
// viewer's own (UserName%d, UserPwd%d, UserLevel%d of every slot whose
// UserName%d differs from pszUser), the sections SMTP, SEND2FTP and PPPOE, and
// the keys WpaKey, WepKey0-3, AnnouncePwd and DdnsPwd wherever they stand.
// Lines follow the INI rules (a line ends at CR or LF, a header starts with
// '['; names are compared without regard to case); the text ends at its first
// 0xFF byte, as for every INI reader. 1 with strOut, 0 when it cannot be made.
int CamCfgForViewer(const char *pszText, int nLevel, const char *pszUser, std::string &strOut);

#endif
