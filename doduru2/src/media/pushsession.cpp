// Push session per program (see pushsession.h).
#include "media/pushsession.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "base/pushstate.h"
#include "config/cfgschema.h"
#include "config/uploadtext.h"
#include "ini/inifile.h"
#include "link/avpack.h"
#include "media/encoders.h"
#include "media/pushpump.h"
#include "sys/process.h"

namespace {

char g_szCfgPath[256] = "/opt/app/cfg/radazed.cfg";

const int kPlayCheckMs = 20; // PLAY's answer is looked for this often
const int kBorrowWaitLogS = 5;                  // a borrower this slow is named in the log

unsigned int Tid(void) { return (unsigned int)gettid(); }

// Sleeps nMs in short steps, waking early when pusher stops.
void SleepWhileRunning(int nMs) {
    for (int n = 0; n < nMs && PusherIsRunning(); n += 50) usleep(50 * 1000);
}

// Without a camera-control handler the session still follows SLEEP and WAKE.
int DefaultExtCmd(uintptr_t nUser, const char *pszMsg, int) {
    const ProgRecord *pProg = (const ProgRecord *)nUser;
    if (!strncmp(pszMsg, "SLEEP ", 6)) {
        trace_print("RtspExtCmdHandlerProc(SLEEP)\n");
        PushSessionRequestSleep(pProg, PUSH_REQ_SLEEP);
        return 1;
    }
    if (!strncmp(pszMsg, "WAKE ", 5)) {
        trace_print("RtspExtCmdHandlerProc(WAKE)\n");
        PushSessionRequestSleep(pProg, PUSH_REQ_WAKE);
        return 1;
    }
    return 0;
}

// Every text the server writes passes here first (its answers too: the
// client matches those to our requests by CSeq, so none is taken here).
int PushExtCmd(uintptr_t nUser, const char *pszMsg, int nBodyLen) {
    const PushHooks *pH = PushHooksGet();
    return pH->pfnExtCmd ? pH->pfnExtCmd(nUser, pszMsg, nBodyLen) : DefaultExtCmd(nUser, pszMsg, nBodyLen);
}

// The configuration upload: the upload text with its terminating zero byte,
// which the length counts. The server sends no answer when it took it.
void SendCamCfg(RtspClient *pClient, const char *pszPath) {
    int nLen = 0;
    char *pszContent = GetCfgFileContent(pszPath, &nLen);
    if (!pszContent || nLen <= 6) {
        trace_print("GetCfgFileContent(%s) pContent=0x%x, nContentLen=%d, failed!\n", pszPath,
                    (unsigned int)(uintptr_t)pszContent, nLen);
        free(pszContent);
        return;
    }
    // nLen counts "inmem:", the text and its zero byte.
    if (!RtspSendExtCmd(pClient, "PUTCAMCFG", NULL, pszContent + 6, nLen - 6))
        trace_print("Program(tid=%u): PUTCAMCFG not sent\r\n", Tid());
    free(pszContent);
}

void SetStreaming(const ProgRecord *pProg, int bOn) {
    const PushHooks *pH = PushHooksGet();
    if (pProg->nIndex == 0 && pH->pfnStreaming) pH->pfnStreaming(bOn);
}

// Makes the client the live one that others may borrow.
void StoreClient(PushSession &s, RtspClient *pClient) {
    std::lock_guard<std::mutex> lk(s.mtxClient);
    s.pClient = pClient;
}

// Takes the client away from the borrowers, waits until the last one gave it
// back, releases it and forgets the session's connection state.
void DropClient(PushSession &s, RtspClient *pClient) {
    s.bReady = 0;
    {
        std::unique_lock<std::mutex> lk(s.mtxClient);
        if (s.pClient == pClient) s.pClient = nullptr;
        int nWaited = 0;
        while (s.nBorrowers > 0) {
            if (s.cvClient.wait_for(lk, std::chrono::seconds(1)) == std::cv_status::timeout &&
                ++nWaited % kBorrowWaitLogS == 0)
                trace_print("Program(tid=%u): waiting %d s for %d user(s) of the RTSP client\r\n", Tid(),
                            nWaited, s.nBorrowers);
        }
    }
    RtspRelease(pClient);
    // The worker has ended: nothing sets it any more.
    s.bReady = 0;
}

// Builds what the announcement tells of the program.
void SdpInfoOf(const ProgRecord *pProg, const ProgEnc &enc, const AvH264Params &params,
               ProgramSdpInfo *pInfo) {
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->nProgIndex = pProg->nIndex;
    pInfo->pszGroupName = pProg->szGroupName;
    pInfo->pszNickName = pProg->szNickName;
    pInfo->bVoiceOut = enc.bAoOn;
    pInfo->nVideoPt = pProg->nVideoPayloadType;
    VeRecord stVe;
    if (CfgModelCopyVe(pProg, &stVe)) {
        pInfo->nWidth = stVe.nWidth;
        pInfo->nHeight = stVe.nHeight;
        pInfo->nBitrate = stVe.nBitrate;
        pInfo->nFps = stVe.nFps;
    }
    memcpy(pInfo->abProfile, params.abProfile, 3);
    pInfo->pszParamSets = params.szText;
    pInfo->nAudioPt = -1;
    if (enc.nAeChn >= 0 && pProg->nAudioCodec == CFG_ACODEC_AMR) pInfo->nAudioPt = AVPACK_PT_AMR;
    if (enc.nAeChn >= 0 && pProg->nAudioCodec == CFG_ACODEC_G711) pInfo->nAudioPt = AVPACK_PT_PCMU;
    pInfo->bDataTrack = pProg->bEnableDataTrack;
}

struct AddTrackCtx {
    RtspClient *pClient;
    int nTracks;
};

int AddTrack(void *pUser, const char *pszMedia, int nPayloadType, int nClock) {
    AddTrackCtx *pCtx = (AddTrackCtx *)pUser;
    bool bAudio = nPayloadType == AVPACK_PT_AMR || nPayloadType == AVPACK_PT_PCMU;
    if (bAudio) trace_print("Add audio track.\n");
    if (!RtspAddTrack(pCtx->pClient, pszMedia, nPayloadType, nClock)) return 0;
    if (nPayloadType == AVPACK_PT_DATA) trace_print("Add Data track(TrackId=%d).\n", pCtx->nTracks);
    pCtx->nTracks++;
    return 1;
}

// A failure that ends this program's thread; when no other program's encoders
// run, pusher stops (the start script starts it again).
void GiveUp(void) {
    if (PusherStartedPrograms() <= 1) {
        trace_print("No other program is pushed: pusher stops.\r\n");
        PusherStop(PUSHER_EXIT_OK);
    }
}

bool AllocBuffers(PushSession &s, const ProgRecord *pProg, const ProgEnc &enc) {
    VeRecord stVe;
    s.nMaxFrameBytes = CfgModelCopyVe(pProg, &stVe) ? AvMaxFrameBytes(pProg->nVideoPayloadType, stVe.nWidth, stVe.nHeight) : 0;
    if (s.nMaxFrameBytes == 0) s.nMaxFrameBytes = 4096;
    trace_print("MaxFrameSize=%uBytes\r\n", s.nMaxFrameBytes);
    s.pPacketBuf = new (std::nothrow) unsigned char[AVPACK_BUF_SIZE];
    s.pFrameBuf = new (std::nothrow) unsigned char[s.nMaxFrameBytes];
    s.nFrameBufSize = s.pFrameBuf ? s.nMaxFrameBytes : 0;
    if (enc.nAeChn >= 0) s.pAudioBuff = new (std::nothrow) unsigned char[PUSH_AUDIO_BUFF];
    return s.pPacketBuf && s.pFrameBuf && (enc.nAeChn < 0 || s.pAudioBuff);
}

void FreeBuffers(PushSession &s) {
    delete[] s.pPacketBuf;
    delete[] s.pFrameBuf;
    delete[] s.pAudioBuff;
    s.pPacketBuf = s.pFrameBuf = s.pAudioBuff = nullptr;
    s.nFrameBufSize = 0;
}

// The account a push connection proves itself with. This device's own
// server (the target's host is 127.0.0.1) takes the program's announce
// account or, without one, the super user's, read from the configuration at
// every connection (a changed password counts at the next one); either goes
// by Digest only, so that a process that holds the port while the server
// restarts learns no password. Another server gets the announce account as
// configured.
struct PushAccount {
    char szUser[CFG_ACCOUNT_SIZE];
    char szPwd[CFG_ACCOUNT_SIZE];
    int bDigestOnly;
};

bool IsOwnServer(const char *pszUrl) {
    const char *p = strstr(pszUrl, "://");
    if (!p) return false;
    p += 3;
    static const char kHost[] = "127.0.0.1";
    return strncmp(p, kHost, sizeof kHost - 1) == 0 && (p[sizeof kHost - 1] == ':' || p[sizeof kHost - 1] == '/');
}

void GetPushAccount(const ProgRecord *pProg, const char *pszUrl, PushAccount *pAcc) {
    snprintf(pAcc->szUser, sizeof pAcc->szUser, "%s", pProg->szAnnounceUser);
    snprintf(pAcc->szPwd, sizeof pAcc->szPwd, "%s", pProg->szAnnouncePwd);
    pAcc->bDigestOnly = IsOwnServer(pszUrl);
    if (pAcc->bDigestOnly && (!pAcc->szUser[0] || !pAcc->szPwd[0])) {
        read_profile_string(CFG_SEC_USERS, CFG_KEY_SUPERUSER, pAcc->szUser, sizeof pAcc->szUser, "", g_szCfgPath);
        read_profile_string(CFG_SEC_USERS, CFG_KEY_SUPERPWD, pAcc->szPwd, sizeof pAcc->szPwd, "", g_szCfgPath);
    }
}

void ForgetPushAccount(PushAccount *pAcc) {
    volatile char *p = (volatile char *)pAcc;
    for (size_t i = 0; i < sizeof *pAcc; i++) p[i] = 0;
}

// REGISTER until a name comes or pusher stops. 1 with the URL completed.
bool RegisterName(PushSession &s, const ProgRecord *pProg) {
    char szName[32];
    while (PusherIsRunning()) {
        trace_print("Register server to get name...\r\n");
        memset(szName, 0, sizeof szName);
        PushAccount acc;
        GetPushAccount(pProg, pProg->szTargetURL, &acc);
        int r = RegisterServerGetName(pProg->szTargetURL, acc.szUser, acc.szPwd, NULL, szName);
        ForgetPushAccount(&acc);
        char szUrl[CFG_URL_SIZE];
        if (r == 1 && PushUrlWithName(pProg->szTargetURL, szName, szUrl, sizeof szUrl)) {
            {
                std::lock_guard<std::mutex> lk(s.mtxUrl);
                memcpy(s.szUrl, szUrl, sizeof s.szUrl);
            }
            trace_print("Register server to get name OK(uriname=%s).\r\n", szName);
            return true;
        }
        trace_print("Register server to get name failed!\r\n");
        SleepWhileRunning(PUSH_REGISTER_RETRY_MS);
    }
    return false;
}

// How a connection ended: pusher stops, the thread gives up, the connection
// broke (a new client after a pause), or PLAY was never answered (at once).
enum SessionEnd { kEndStop, kEndGiveUp, kEndBroken, kEndNoPlay, kEndRestart };

// The program's channels made anew from its records (a new picture size).
bool RemakeEncoders(ProgRecord *pProg) {
    DestroyProgramEncoders(pProg);
    if (!InitProgramEncoders(pProg)) {
        trace_print("Program(tid=%u): InitProgramEncoders() failed after a change\r\n", Tid());
        return false;
    }
    ProgEnc enc;
    GetProgEnc(pProg, &enc);
    VeRecord stVe;
    CfgModelCopyVe(pProg, &stVe);
    trace_print("Program(tid=%u): encoders made anew, VEChnID=%d(%dX%d)\r\n", Tid(), enc.nVeChn,
                stVe.nWidth, stVe.nHeight);
    return true;
}

// One connection: connect (retrying), start the encoders, announce, play and
// pump until the connection breaks or pusher stops.
// A stage that ends the connection gives false and says how.
bool Ended(SessionEnd *pEnd, SessionEnd end) {
    *pEnd = end;
    return false;
}

// Connect, retrying every 3 s.
bool ConnectWithRetry(PushSession &s, RtspClient *pClient, const char *pszUrl, SessionEnd *pEnd) {
    while (!RtspConnect2Server(pClient, pszUrl)) {
        trace_print("RtspConnect2Server(%s) Failed!\r\n", pszUrl);
        if (++s.nConnectFails > PUSH_MAX_CONNECT_FAILS) {
            trace_print("%d connects failed in a row: pusher stops.\r\n", s.nConnectFails);
            PusherStop(PUSHER_EXIT_OK);
            return Ended(pEnd, kEndStop);
        }
        SleepWhileRunning(PUSH_RETRY_MS);
        if (!PusherIsRunning()) return Ended(pEnd, kEndStop);
    }
    s.nConnectFails = 0;
    s.bDelayed = 0;
    return true;
}

// The encoders started and the session described: ANNOUNCE and PLAY asked.
bool StartSession(PushSession &s, ProgRecord *pProg, RtspClient *pClient, const char *pszUrl, ProgEnc *pEnc,
                  SessionEnd *pEnd) {
    if (s.bRestart.exchange(0) && !RemakeEncoders(pProg)) return Ended(pEnd, kEndGiveUp);
    if (!StartProgramEnc(pProg)) {
        trace_print("StartProgramEnc() Failed!\n");
        return Ended(pEnd, kEndGiveUp);
    }
    PumpResetClock(&s);

    GetProgEnc(pProg, pEnc);
    AvH264Params params;
    AvH264ParamsReset(&params);
    if (pProg->nVideoPayloadType == CFG_PT_H264) {
        if (!GetH264Param(pProg, &params)) {
            trace_print("GetH264Param() Failed!\n");
            StopProgramEnc(pProg);
            return Ended(pEnd, kEndGiveUp);
        }
    }
    ProgramSdpInfo info;
    SdpInfoOf(pProg, *pEnc, params, &info);
    char szSession[PROGRAM_SDP_SESSION_MAX];
    AddTrackCtx ctx{pClient, 0};
    ProgramSdpTracks tracks;
    if (!ProgramSdp(&info, szSession, sizeof szSession, AddTrack, &ctx, &tracks) || tracks.nCount == 0) {
        trace_print("Program(tid=%u): no usable session description\r\n", Tid());
        StopProgramEnc(pProg);
        return Ended(pEnd, kEndGiveUp);
    }
    s.nVideoTrack = tracks.nVideo;
    s.nAudioTrack = tracks.nAudio;
    s.nDataTrack = tracks.nData;
    AvPackerForClient(&s.packer, pClient, s.pPacketBuf, AVPACK_BUF_SIZE);
    s.nBigNalsLogged = s.nBadAudioLogged = 0;

    const PushHooks *pH = PushHooksGet();
    if (pH->pfnHasMdAreas && pH->pfnEnableMd && pH->pfnHasMdAreas(pProg)) pH->pfnEnableMd(pProg);

    StoreClient(s, pClient);
    RtspAnnounce(pClient, PushStreamName(pszUrl), szSession);
    RtspSetBufferThreshold(pClient, g_nMaxThreshold, g_nMinThreshold);
    RtspPlay(pClient);
    return true;
}

// Waits for PLAY's answer, then streams from a key frame.
bool AwaitPlay(PushSession &s, ProgRecord *pProg, SessionEnd *pEnd) {
    // Until PLAY is answered nothing may be sent, yet the encoders run: their
    // output is taken and let go as it comes, so that no queue of theirs
    // fills while a busy server answers (the sound's holds 0.6 s, and lost
    // sound frames leave a gap in the stream) and the stream starts with
    // fresh media.
    const unsigned int nPlayAsked = getTickCount();
    while (!s.bReady && PusherIsRunning() && getTickCount() - nPlayAsked < (unsigned int)PUSH_PLAY_WAIT_MS)
        PumpDiscard(pProg, kPlayCheckMs);
    if (!PusherIsRunning()) return Ended(pEnd, kEndStop);
    if (!s.bReady) {
        trace_print("Program(tid=%u): PLAY not answered within %d s, rebuilding\r\n", Tid(),
                    PUSH_PLAY_WAIT_MS / 1000);
        StopProgramEnc(pProg);
        return Ended(pEnd, kEndNoPlay);
    }
    SetStreaming(pProg, 1);
    s.nConnectedSince = getElapsedTime();
    s.nLastScheduleCheck = s.nConnectedSince;
    s.nSleepOrWake = PUSH_REQ_NONE;
    s.bSleeping = 0;
    // Nothing read so far is sent (the parameter sets' pictures, what came
    // while PLAY was on its way): the stream starts at a key frame.
    PumpAwaitKeyFrame(pProg, &s);
    trace_print("End broken state.\r\n");
    return true;
}

// A sleep or wake request of the camera control: 1 taken, 0 none, -1 the
// encoders cannot start again.
int TakeSleepOrWake(PushSession &s, ProgRecord *pProg, RtspClient *pClient, const ProgEnc &enc) {
    int nReq = s.nSleepOrWake.exchange(PUSH_REQ_NONE);
    char szUrl[CFG_URL_SIZE];
    if (nReq == PUSH_REQ_SLEEP) {
        PushSessionGetUrl(pProg, szUrl, sizeof szUrl);
        trace_print("Channel(id=%d, url=%s) Begin sleeping...\n", enc.nVeChn, szUrl);
        StopProgramEnc(pProg);
        s.bSleeping = 1;
        s.nLastKeepAlive = getElapsedTime();
        trace_print("LastVideoTS=%ums\n", (unsigned int)s.nLastVideoMs);
        return 1;
    }
    if (nReq == PUSH_REQ_WAKE) {
        PushSessionGetUrl(pProg, szUrl, sizeof szUrl);
        trace_print("Channel(id=%d, url=%s) End sleeping...\n", enc.nVeChn, szUrl);
        s.bDelayed = 0;
        if (!StartProgramEnc(pProg)) {
            trace_print("StartProgramEnc() Failed!\n");
            return -1;
        }
        PumpResetClock(&s);
        PumpAwaitKeyFrame(pProg, &s);
        s.bSleeping = 0;
        RtspBufferReset(pClient);
        return 1;
    }
    return 0;
}

// Streams until the connection breaks, the program restarts or pusher stops.
SessionEnd Stream(PushSession &s, ProgRecord *pProg, RtspClient *pClient, const ProgEnc &enc) {
    while (PusherIsRunning() && s.bReady) {
        if (RtspIsInBroken(pClient)) {
            SetStreaming(pProg, 0);
            trace_print("Enter broken state...\r\n");
            s.bReady = 0;
            s.bDelayed = 0;
            StopProgramEnc(pProg);
            return kEndBroken;
        }
        if (s.bRestart.load()) {
            // The server's viewers of this program hear the end of its stream
            // (the connection goes); the next one carries the new pictures.
            SetStreaming(pProg, 0);
            trace_print("Channel(id=%d) restarts with its new picture size.\r\n", enc.nVeChn);
            s.bReady = 0;
            s.bDelayed = 0;
            StopProgramEnc(pProg);
            return kEndRestart;
        }
        const int nTaken = TakeSleepOrWake(s, pProg, pClient, enc);
        if (nTaken < 0)
            return kEndGiveUp;
        if (nTaken > 0)
            continue;
        if (!s.bSleeping) {
            CheckPush(pProg);
            continue;
        }
        int nNow = getElapsedTime();
        if (nNow - s.nLastKeepAlive >= PUSH_KEEPALIVE_S) {
            RtspSendExtCmd(pClient, "OPTIONS", NULL, NULL, 0);
            s.nLastKeepAlive = nNow;
        }
        usleep(100 * 1000);
    }
    return kEndStop;
}

SessionEnd RunConnection(PushSession &s, ProgRecord *pProg, RtspClient *pClient, const char *pszUrl) {
    SessionEnd end = kEndStop;
    ProgEnc enc;
    if (!ConnectWithRetry(s, pClient, pszUrl, &end) || !StartSession(s, pProg, pClient, pszUrl, &enc, &end) ||
        !AwaitPlay(s, pProg, &end))
        return end;
    return Stream(s, pProg, pClient, enc);
}

} // namespace

void PushSessionSetCfgPath(const char *pszPath) {
    if (pszPath && strlen(pszPath) < sizeof g_szCfgPath) strcpy(g_szCfgPath, pszPath);
}

int OnRtspState(uintptr_t nUser, const RtspEvent *pEvent, RtspClient *pClient) {
    ProgRecord *pProg = (ProgRecord *)nUser;
    PushSession *pS = PushSessionOf(pProg);
    if (!pS || !pEvent) return 0;
    if (pEvent->nKind == RTSP_EVENT_ERROR) {
        // Only a lost connection (the client's broken mark) or a failed SETUP
        // or PLAY (no PLAY answer in time) rebuilds the session: an error
        // answer the connection survives changes nothing here.
        trace_print("*****error*****\r\n");
        trace_print("error: %d, %s\r\n", (int)pEvent->nCode, pEvent->pData ? pEvent->pData : "");
        return 0;
    }
    if (pEvent->nKind != RTSP_EVENT_STATE) return 0;
    trace_print("change to state: %d\r\n", (int)pEvent->nCode);
    if (pEvent->nCode == RTSP_STATE_ANNOUNCED) {
        // Written at once (not playing yet), before the worker takes the
        // queued PLAY: the configuration reaches the server first.
        SendCamCfg(pClient, g_szCfgPath);
    } else if (pEvent->nCode == RTSP_STATE_PLAYING) {
        pS->bReady = 1;
        trace_print("****bReady = TRUE****\r\n");
    }
    return 0;
}

void *ProgramThreadProc(void *pArg) {
    ProgRecord *pProg = (ProgRecord *)pArg;
    PushSession *pS = PushSessionOf(pProg);
    if (!pS) {
        PusherProgramEnded();
        return NULL;
    }
    PushSession &s = *pS;
    s.pProg = pProg;
    s.nConnectFails = 0;
    s.nDataTrack = -1;
    ProgEnc enc;
    GetProgEnc(pProg, &enc);
    VeRecord stVe;
    CfgModelCopyVe(pProg, &stVe);
    trace_print("Program(tid=%u), push VEChnID=%d(%dX%d) to: %s\r\n", Tid(), enc.nVeChn,
                stVe.nWidth, stVe.nHeight, pProg->szTargetURL);
    usleep(50 * 1000);
    {
        std::lock_guard<std::mutex> lk(s.mtxUrl);
        memcpy(s.szUrl, pProg->szTargetURL, sizeof s.szUrl);
    }

    bool bGo = !PushUrlWantsName(pProg->szTargetURL) || RegisterName(s, pProg);
    if (bGo && !AllocBuffers(s, pProg, enc)) {
        trace_print("Program(tid=%u): out of memory for the push buffers\r\n", Tid());
        GiveUp();
        bGo = false;
    }
    char szUrl[CFG_URL_SIZE];
    PushSessionGetUrl(pProg, szUrl, sizeof szUrl);

    RtspClient *pClient = NULL;
    while (bGo && PusherIsRunning()) {
        if (!pClient) {
            s.bReady = 0;
            pClient = RtspCreate(OnRtspState, (uintptr_t)pProg, NULL, 1);
            if (!pClient) {
                trace_print("RtspCreate() Failed!\r\n");
                GiveUp();
                break;
            }
            RtspSetExtCmdHandler(pClient, PushExtCmd);
            PushAccount acc;
            GetPushAccount(pProg, szUrl, &acc);
            RtspSetDigestOnly(pClient, acc.bDigestOnly);
            if (!RtspSetUserAndPassword(pClient, acc.szUser, acc.szPwd))
                trace_print("Program(tid=%u): announce credentials refused\r\n", Tid());
            ForgetPushAccount(&acc);
        }
        SessionEnd end = RunConnection(s, pProg, pClient, szUrl);
        if (end == kEndGiveUp) GiveUp();
        if (end != kEndBroken && end != kEndNoPlay && end != kEndRestart) break;
        DropClient(s, pClient);
        pClient = NULL;
        s.bSleeping = 0;
        if (end == kEndBroken) SleepWhileRunning(PUSH_RETRY_MS);
    }

    PusherProgramEnded();
    SetStreaming(pProg, 0);
    if (pClient) DropClient(s, pClient);
    s.nDataTrack = -1;
    StopProgramEnc(pProg);
    DestroyProgramEncoders(pProg);
    FreeBuffers(s);
    const PushHooks *pH = PushHooksGet();
    if (pH->pfnCloseRecorders) pH->pfnCloseRecorders(pProg);
    trace_print("Program(tid=%u) URL=%s exit.\r\n", Tid(), szUrl);
    return NULL;
}
