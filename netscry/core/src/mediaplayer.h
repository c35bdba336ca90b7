// TMediaPlayer: one player of the player library behind a table of its
// calls (so it can be tested over a stand-in table): keeps the URL and the
// login, routes the extension commands, turns notifications into a state,
// reads the session description's configuration section when the stream is
// ready, and re-posts every notification with a text to a window as message
// 1137 through a post hook.
//
// Threads: the library calls HandleNotify on its own thread; the state, the
// picture size, the section name and the last code are shared with the
// window thread and are atomic or locked. The destructor calls
// PlayerSetNotify(h, NULL, NULL) first: no notification reaches a freed
// object.
#ifndef NETSCRY_MEDIAPLAYER_H
#define NETSCRY_MEDIAPLAYER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "vistrel.h"

#define PLAYER_NOTIFY_MESSAGE 1137 // PlayerNotifyMessage
#define PLAYER_CMD_BUFFER 4096
#define PLAYER_SDP_BUFFER 2048
#define PLAYER_CONFIG_BUFFER 16384 // a whole configuration (radazed.cfg may reach 6143 bytes)

// The library's calls.
struct PlayerApi {
    HPLAYER(PLAYER_CALL *pfnCreate)(int, uintptr_t, int, int);
    int(PLAYER_CALL *pfnSetNotify)(HPLAYER, PlayerNotifyProc, void *);
    int(PLAYER_CALL *pfnOpen)(HPLAYER, const char *);
    int(PLAYER_CALL *pfnPlay)(HPLAYER);
    int(PLAYER_CALL *pfnStop)(HPLAYER);
    int(PLAYER_CALL *pfnSetVideoPos)(HPLAYER, int, int);
    int(PLAYER_CALL *pfnZoomVideo)(HPLAYER, int);
    int(PLAYER_CALL *pfnResizeVideo)(HPLAYER, int, int);
    int(PLAYER_CALL *pfnDiscardMedia)(HPLAYER, int, int);
    int(PLAYER_CALL *pfnGetStreamFormat)(HPLAYER, int, void *, int);
    int(PLAYER_CALL *pfnGetStatistics)(HPLAYER, void *);
    intptr_t(PLAYER_CALL *pfnExtProc)(HPLAYER, int, intptr_t, intptr_t);
};

// The table of the linked library (vistrel).
const PlayerApi *VistrelPlayerApi(void);

// Posts message nMsg with (wParam, lParam) to the window hWnd, as
// PostMessage does: nonzero when posted. Called on the library's thread.
typedef int (*PlayerPostProc)(void *pCtx, uintptr_t hWnd, unsigned int nMsg, intptr_t wParam, intptr_t lParam);

// Player states.
enum {
    PLAYER_STATE_NONE = 0, PLAYER_STATE_CONNECTING = 1, PLAYER_STATE_STOPPED = 2, PLAYER_STATE_2028A = 4,
    PLAYER_STATE_BUFFERING = 5, PLAYER_STATE_20003 = 6, PLAYER_STATE_PAUSED = 7, PLAYER_STATE_PLAYING = 8
};

// The video control: its window and client rectangle.
struct PlayerVideoControl {
    uintptr_t hWnd = 0;
    int nLeft = 0, nTop = 0, nRight = 0, nBottom = 0;
};

class TMediaPlayer {
public:
    explicit TMediaPlayer(const PlayerApi *pApi);
    ~TMediaPlayer();
    TMediaPlayer(const TMediaPlayer &) = delete;
    TMediaPlayer &operator=(const TMediaPlayer &) = delete;

    // PlayerCreate on the control's window, the notification hooked. False
    // when no player was made.
    bool Attach(const PlayerVideoControl &control, uintptr_t hNotifyWnd, unsigned int nMsg, PlayerPostProc pfnPost,
                void *pPostCtx);
    void SetUrl(const char *pszUrl);
    std::string Url() const;
    void Login(const char *pszUser, const char *pszPassword);
    bool Play(const char *pszUrl);
    bool Replay();
    void Stop();
    intptr_t ExtCommand(int nCmd, intptr_t nArg1, intptr_t nArg2);
    // Mode 0 fills the control; 1 keeps the picture's aspect ratio.
    void FitVideo(int nMode);
    int State() const;
    bool Connected() const { return State() > PLAYER_STATE_STOPPED; }
    bool GetStatistics(PlayerStatistics *pStat);
    // Whether the stream carries a sound track (its format is known).
    bool HasAudio();
    // The library's text of its last failure ("" when none).
    std::string LastError();
    void SetAudio(bool bOn);
    bool TalkOn();
    void TalkOff();
    bool Talking() const { return m_bTalking.load(); }
    // Only while connected: extension 1 "toserial" with the text.
    bool SendToSerial(const char *pszText);

    std::string SectionName() const;
    void PictureSize(int *pnWidth, int *pnHeight) const;
    int LastCode() const { return m_nLastCode.load(); }
    std::string LastCommandName() const;
    HPLAYER Handle() const { return m_hPlayer; }
    // The video control's rectangle (for FitVideo after a resize).
    void SetControlRect(int nLeft, int nTop, int nRight, int nBottom);
    int FitMode() const { return m_nFitMode; }

    // Called by the library (through the C callback) on its own thread.
    void HandleNotify(int nCode, const char *pszText);

private:
    const PlayerApi *m_pApi;
    HPLAYER m_hPlayer = nullptr;
    std::atomic<HPLAYER> m_hAlternate{nullptr};
    std::atomic<int> m_nState{PLAYER_STATE_NONE};
    std::atomic<int> m_nLastCode{0};
    std::atomic<bool> m_bNotified{false}; // a notification came since the last Play
    std::atomic<bool> m_bTalking{false};
    int m_nFitMode = 0;
    PlayerVideoControl m_control;
    uintptr_t m_hNotifyWnd = 0;
    unsigned int m_nMsg = PLAYER_NOTIFY_MESSAGE;
    PlayerPostProc m_pfnPost = nullptr;
    void *m_pPostCtx = nullptr;

    mutable std::mutex m_lock; // the texts and the picture size below
    std::string m_strUrl;
    std::string m_strUser; // the password stays with the library only
    std::string m_strSection;
    std::string m_strCommandName;
    int m_nWidth = 0, m_nHeight = 0;
    char m_szCmdBuf[PLAYER_CMD_BUFFER]; // the notifier thread's own
};

// State of a notification code (-1: unchanged).
int PlayerStateOfCode(int nCode);

#endif
