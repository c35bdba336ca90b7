// Player wrapper (see mediaplayer.h).
#include "mediaplayer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Wraps one player handle behind a table of library calls and keeps its own view of what that
// player is doing. Attach must come first, since without a handle the playback and command methods
// do nothing or return failure. Calls go down through the table, while notifications come back
// through the C callback into HandleNotify, which updates the state that Play, Stop and
// SendToSerial consult. Texts and the picture size pass between the two threads under m_lock,
// single flags and codes as atomics.
const size_t LOGIN_MAX = 63;

// The user pointer must be the object that Attach registered; a null one, as the destructor sets
// when unhooking, is ignored.
void PLAYER_CALL PlayerNotifyCallback(void *pUser, int nCode, const char *pszText)
{
    if (pUser)
        static_cast<TMediaPlayer *>(pUser)->HandleNotify(nCode, pszText);
}

std::string Cut(const char *psz, size_t nMax)
{
    std::string s = psz ? psz : "";
    if (s.size() > nMax)
        s.resize(nMax);
    return s;
}

} // namespace

// Since 0 is a real state, callers must test the result for >= 0 and not for nonzero.
int PlayerStateOfCode(int nCode)
{
    switch (nCode) {
    case PLAYER_NOTIFY_IDLE: return PLAYER_STATE_NONE;
    case PLAYER_NOTIFY_STOPPED: return PLAYER_STATE_STOPPED;
    case PLAYER_NOTIFY_CONNECTING: return PLAYER_STATE_CONNECTING;
    case PLAYER_NOTIFY_PAUSED: return PLAYER_STATE_PAUSED;
    case PLAYER_NOTIFY_BUFFERING: return PLAYER_STATE_BUFFERING;
    case PLAYER_NOTIFY_PLAYING: return PLAYER_STATE_PLAYING;
    case 0x20003: return PLAYER_STATE_20003;
    case 0x2028A: return PLAYER_STATE_2028A;
    default: return -1;
    }
}

// The table is kept by pointer and used as late as the destructor, so it must outlive the player.
TMediaPlayer::TMediaPlayer(const PlayerApi *pApi) : m_pApi(pApi)
{
    memset(m_szCmdBuf, 0, sizeof(m_szCmdBuf));
}

TMediaPlayer::~TMediaPlayer()
{
    // After this returns the library calls nothing of ours.
    if (m_hPlayer)
        m_pApi->pfnSetNotify(m_hPlayer, nullptr, nullptr);
}

bool TMediaPlayer::Attach(const PlayerVideoControl &control, uintptr_t hNotifyWnd, unsigned int nMsg,
                          PlayerPostProc pfnPost, void *pPostCtx)
{
    m_hPlayer = m_pApi->pfnCreate(0, control.hWnd, 0, 0);
    if (!m_hPlayer)
        return false;
    m_control = control;
    m_hNotifyWnd = hNotifyWnd;
    m_nMsg = nMsg;
    m_pfnPost = pfnPost;
    m_pPostCtx = pPostCtx;
    // Hooked last: the library's thread may call HandleNotify from here on, and that reads the
    // window, message and post hook set above.
    m_pApi->pfnSetNotify(m_hPlayer, PlayerNotifyCallback, this);
    return true;
}

void TMediaPlayer::SetUrl(const char *pszUrl)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_strUrl = pszUrl ? pszUrl : "";
}

std::string TMediaPlayer::Url() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_strUrl;
}

void TMediaPlayer::Login(const char *pszUser, const char *pszPassword)
{
    std::string strUser = Cut(pszUser, LOGIN_MAX), strPassword = Cut(pszPassword, LOGIN_MAX);
    {
        // The lock covers only the stored name and is released before the library call, so a
        // notification needing it does not wait for the login.
        std::lock_guard<std::mutex> g(m_lock);
        m_strUser = strUser;
    }
    if (m_hPlayer)
        m_pApi->pfnExtProc(m_hPlayer, PLAYER_EXT_LOGIN, (intptr_t)strUser.c_str(), (intptr_t)strPassword.c_str());
}

bool TMediaPlayer::Play(const char *pszUrl)
{
    if (!m_hPlayer || !pszUrl)
        return false;
    m_nLastCode = 0;
    // A player that is neither fresh nor stopped is stopped before the new open. The flag is
    // cleared after that, because Stop itself reads it.
    int nState = m_nState.load();
    if (nState != PLAYER_STATE_NONE && nState != PLAYER_STATE_STOPPED)
        Stop();
    m_bNotified = false;
    std::string strUrl = pszUrl; // pszUrl may be our own stored text
    if (!m_pApi->pfnOpen(m_hPlayer, strUrl.c_str()))
        return false;
    // Stored only after a successful open, so a refused URL leaves the former one for Replay.
    SetUrl(strUrl.c_str());
    return m_pApi->pfnPlay(m_hPlayer) != 0;
}

bool TMediaPlayer::Replay()
{
    // Url returns a copy that lives until Play returns, and its lock is already released when Play
    // takes the same non-recursive mutex in SetUrl.
    return Play(Url().c_str());
}

void TMediaPlayer::Stop()
{
    if (!m_hPlayer)
        return;
    int nState = m_nState.load();
    // A paused or playing stream is marked stopped at once, without waiting for a notification. In
    // other states the library is told to stop only if it has notified since the last Play, and
    // the state is left for later notifications to change.
    if (nState == PLAYER_STATE_PAUSED || nState == PLAYER_STATE_PLAYING) {
        m_pApi->pfnStop(m_hPlayer);
        m_nState = PLAYER_STATE_STOPPED;
    } else if (m_bNotified.load()) {
        m_pApi->pfnStop(m_hPlayer);
    }
}

intptr_t TMediaPlayer::ExtCommand(int nCmd, intptr_t nArg1, intptr_t nArg2)
{
    if (!m_hPlayer)
        return 0;
    HPLAYER hAlt = m_hAlternate.load();
    switch (nCmd) {
    case PLAYER_EXT_NAMED_CMD: {
        intptr_t r = m_pApi->pfnExtProc(m_hPlayer, nCmd, nArg1, nArg2);
        // For this command nArg1 is a pointer to the command's name, remembered only when the
        // library returned nonzero.
        if (r != 0 && nArg1) {
            std::lock_guard<std::mutex> g(m_lock);
            m_strCommandName = (const char *)nArg1;
        }
        return r;
    }
    case 2: case 101: case 102: case 103: case 104: case 105: case 106: case 107: case 115: case 121: case 123:
        // These commands go to the alternate handle while one is set, otherwise to the main
        // player; the next group uses the main player regardless.
        return m_pApi->pfnExtProc(hAlt ? hAlt : m_hPlayer, nCmd, nArg1, nArg2);
    case 111: case 112: case 113: case 114: case 131: case 132: case 133: case 134: case 141: case 142: case 143:
        return m_pApi->pfnExtProc(m_hPlayer, nCmd, nArg1, nArg2);
    case PLAYER_EXT_GET_CONFIG:
    case PLAYER_EXT_SET_CONFIG: {
        std::string strUrl = Url();
        // The configuration commands are preceded by the current URL, handed over afresh each time
        // because SetUrl and Play may have changed it.
        m_pApi->pfnExtProc(m_hPlayer, PLAYER_EXT_SET_DIRECT_URL, (intptr_t)strUrl.c_str(), 0);
        return m_pApi->pfnExtProc(m_hPlayer, nCmd, nArg1, nArg2);
    }
    case PLAYER_EXT_SET_ALT_HANDLE:
        // Passing 0 clears the alternate, so later commands return to the main handle.
        m_hAlternate = (HPLAYER)nArg1;
        return m_pApi->pfnExtProc(m_hPlayer, nCmd, nArg1, nArg2);
    default:
        return 0;
    }
}

// Only stores the numbers; the picture moves at the next FitVideo.
void TMediaPlayer::SetControlRect(int nLeft, int nTop, int nRight, int nBottom)
{
    m_control.nLeft = nLeft;
    m_control.nTop = nTop;
    m_control.nRight = nRight;
    m_control.nBottom = nBottom;
}

void TMediaPlayer::FitVideo(int nMode)
{
    if (!m_hPlayer)
        return;
    m_nFitMode = nMode;
    const int W = m_control.nRight - m_control.nLeft, H = m_control.nBottom - m_control.nTop;
    if (nMode == 0) {
        m_pApi->pfnSetVideoPos(m_hPlayer, 0, 0);
        m_pApi->pfnZoomVideo(m_hPlayer, 2);
        m_pApi->pfnResizeVideo(m_hPlayer, W, H);
        return;
    }
    PlayerStreamFormat fmt;
    memset(&fmt, 0, sizeof(fmt));
    if (!m_pApi->pfnGetStreamFormat(m_hPlayer, PLAYER_MEDIA_VIDEO, &fmt, (int)sizeof(fmt)))
        return;
    const int64_t w = fmt.nWidth, h = fmt.nHeight;
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0)
        return;
    // Cross products compare the two aspect ratios without rounding, in 64 bits so that large
    // sizes do not overflow. A 704x576 picture in an 800x600 control gives 422400 < 460800, so
    // height limits it: width 733, left margin 33. A 1920x1080 picture takes the other branch:
    // height 450, top margin 75.
    if ((int64_t)H * w < (int64_t)W * h) {
        int nWidth = (int)((int64_t)H * w / h);
        m_pApi->pfnSetVideoPos(m_hPlayer, (W - nWidth) / 2, 0);
        m_pApi->pfnZoomVideo(m_hPlayer, 0);
        m_pApi->pfnResizeVideo(m_hPlayer, nWidth, H);
    } else {
        int nHeight = (int)((int64_t)W * h / w);
        m_pApi->pfnSetVideoPos(m_hPlayer, 0, (H - nHeight) / 2);
        m_pApi->pfnZoomVideo(m_hPlayer, 0);
        m_pApi->pfnResizeVideo(m_hPlayer, W, nHeight);
    }
}

int TMediaPlayer::State() const
{
    int n = m_nState.load();
    // A player that never started reads as stopped. Connected tests for values above that, so
    // CONNECTING (1) does not count as connected.
    return n == PLAYER_STATE_NONE ? PLAYER_STATE_STOPPED : n;
}

bool TMediaPlayer::GetStatistics(PlayerStatistics *pStat)
{
    return m_hPlayer && m_pApi->pfnGetStatistics(m_hPlayer, pStat) == 1;
}

bool TMediaPlayer::HasAudio()
{
    PlayerStreamFormat fmt;
    memset(&fmt, 0, sizeof(fmt));
    return m_hPlayer && m_pApi->pfnGetStreamFormat(m_hPlayer, PLAYER_MEDIA_AUDIO, &fmt, (int)sizeof(fmt)) == 1;
}

std::string TMediaPlayer::LastError()
{
    char sz[512] = "";
    if (m_hPlayer)
        m_pApi->pfnExtProc(m_hPlayer, PLAYER_EXT_LAST_ERROR, (intptr_t)sz, sizeof(sz));
    sz[sizeof(sz) - 1] = 0;
    return sz;
}

void TMediaPlayer::SetAudio(bool bOn)
{
    // The library's flag means discard, hence the inversion.
    if (m_hPlayer)
        m_pApi->pfnDiscardMedia(m_hPlayer, PLAYER_MEDIA_AUDIO, bOn ? 0 : 1);
}

bool TMediaPlayer::TalkOn()
{
    m_bTalking = ExtCommand(PLAYER_EXT_TALK, 1, 0) == 1;
    return m_bTalking.load();
}

void TMediaPlayer::TalkOff()
{
    ExtCommand(PLAYER_EXT_TALK, 0, 0);
    m_bTalking = false;
}

bool TMediaPlayer::SendToSerial(const char *pszText)
{
    if (!Connected() || !pszText)
        return false;
    // Goes through the named command, so a successful send also makes "toserial" the last command
    // name.
    return ExtCommand(PLAYER_EXT_NAMED_CMD, (intptr_t) "toserial", (intptr_t)pszText) != 0;
}

std::string TMediaPlayer::SectionName() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_strSection;
}

void TMediaPlayer::PictureSize(int *pnWidth, int *pnHeight) const
{
    std::lock_guard<std::mutex> g(m_lock);
    *pnWidth = m_nWidth;
    *pnHeight = m_nHeight;
}

std::string TMediaPlayer::LastCommandName() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_strCommandName;
}

void TMediaPlayer::HandleNotify(int nCode, const char *pszText)
{
    m_bNotified = true;
    int nState = PlayerStateOfCode(nCode);
    // Codes without a state of their own leave the current one standing.
    if (nState >= 0)
        m_nState = nState;
    if (nCode == PLAYER_NOTIFY_STREAM_READY && m_hPlayer) {
        PlayerStreamFormat fmt;
        memset(&fmt, 0, sizeof(fmt));
        if (m_pApi->pfnGetStreamFormat(m_hPlayer, PLAYER_MEDIA_VIDEO, &fmt, (int)sizeof(fmt))) {
            std::lock_guard<std::mutex> g(m_lock);
            m_nWidth = fmt.nWidth;
            m_nHeight = fmt.nHeight;
        }
        char szSdp[PLAYER_SDP_BUFFER];
        memset(szSdp, 0, sizeof(szSdp));
        if (ExtCommand(PLAYER_EXT_GET_SDP, (intptr_t)szSdp, sizeof(szSdp)) == 1) {
            // Forces an end to the text so that strstr and strcspn stay inside the buffer.
            szSdp[sizeof(szSdp) - 1] = 0;
            const char *p = strstr(szSdp, "a=CfgSection:");
            if (p) {
                p += strlen("a=CfgSection:");
                // The name runs to the end of its line, or of the text: "a=CfgSection:cam1"
                // followed by CR LF yields "cam1". Without such a line the former name stays.
                size_t n = strcspn(p, "\r\n");
                std::lock_guard<std::mutex> g(m_lock);
                m_strSection.assign(p, n);
            }
        }
        snprintf(m_szCmdBuf, sizeof(m_szCmdBuf), "%s", "getcamcfg");
        ExtCommand(PLAYER_EXT_GET_CAM_INFO, (intptr_t)m_szCmdBuf, sizeof(m_szCmdBuf));
    }
    // Set after the stream-ready work, so a thread that sees that code here finds the picture size
    // and section already updated.
    m_nLastCode = nCode;
    if (pszText && m_hNotifyWnd && m_pfnPost) {
        size_t n = strlen(pszText);
        // The window handles the message later on its own thread, so it gets a heap copy. If
        // memory runs out only the message is lost; the state above is already updated.
        char *pCopy = (char *)malloc(n + 1);
        if (!pCopy)
            return;
        memcpy(pCopy, pszText, n + 1);
        // The receiver frees the buffer; one that was not posted is ours.
        if (!m_pfnPost(m_pPostCtx, m_hNotifyWnd, m_nMsg, nCode, (intptr_t)pCopy))
            free(pCopy);
    }
}
