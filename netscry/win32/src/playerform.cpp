// Live view window: the player on the video panel, its labels on a 100 ms
// timer, the PTZ pad, speed bar, relay, audio and talk. The configuration
// read (extension 12) and Talk On (which waits for the device's answer) run
// on workers; notifications arrive as message 1137. What goes wrong, and why,
// shows in the window's own message list and in the main window's log box.
#include "forms.h"

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <thread>

#include "liveview.h"
#include "mediaplayer.h"
#include "resource.h"
#include "winutil.h"

#define WM_APP_CONFIG (WM_APP + 20)
#define WM_APP_TALK (WM_APP + 21)
#define RATE_TIMER 2
#define RATE_INTERVAL_MS 100

namespace {

// What the configuration read gave: the text, or why there is none.
struct ConfigResult {
    bool bOk = false;
    std::string strText, strReason;
};

struct PlayerForm {
    HWND hDlg = nullptr;
    DeviceRow row;
    FormLogin login;
    const PtzProtocolList *pPtz = nullptr;
    FormLogProc log;
    std::unique_ptr<TMediaPlayer> player;
    std::thread worker, talker;
    bool bConnected = false; // the configuration was read and the stream started
    bool bPlayed = false;    // the stream has played (a later end is worth a line)
    bool bBroken = false;    // it broke and the player connects again
    int nRelayAsked = -1;    // the relay value sent, until the device answers
    int nPressed = -1, nHover = -1, nPicture = 0;
    Layout layout;
};

const struct {
    int nId, nButton;
} s_aPad[] = {
    {IDC_BTUP, LIVE_BT_UP},           {IDC_BTDOWN, LIVE_BT_DOWN},         {IDC_BTLEFT, LIVE_BT_LEFT},
    {IDC_BTRIGHT, LIVE_BT_RIGHT},     {IDC_BTZOOMIN, LIVE_BT_ZOOMIN},     {IDC_BTZOOMOUT, LIVE_BT_ZOOMOUT},
    {IDC_BTLEFTUP, LIVE_BT_LEFTUP},   {IDC_BTLEFTDOWN, LIVE_BT_LEFTDOWN}, {IDC_BTRIGHTUP, LIVE_BT_RIGHTUP},
    {IDC_BTRIGHTDOWN, LIVE_BT_RIGHTDOWN}, {IDC_BTAUTOPAN, LIVE_BT_AUTOPAN},
};

// The video grows with the window; the panel on the right keeps its size and
// follows the right edge; the labels under the video follow the bottom.
const LayoutAnchor s_aLayout[] = {
    {IDC_VIDEO, 0, 0, 1, 1},
    {IDC_STATE, 0, 1, 0, 1}, {IDC_RATE, 0, 1, 0, 1}, {IDC_FRAMES, 0, 1, 0, 1}, {IDC_DEVIP, 0, 1, 0, 1},
    {IDC_VERSIONLABEL, 1, 0, 1, 0}, {IDC_VERSION, 1, 0, 1, 0}, {IDC_AUDIOKINDLABEL, 1, 0, 1, 0},
    {IDC_AUDIOKIND, 1, 0, 1, 0},    {IDC_VIDEOKINDLABEL, 1, 0, 1, 0}, {IDC_VIDEOKIND, 1, 0, 1, 0},
    {IDC_BTLEFTUP, 1, 0, 1, 0},     {IDC_BTUP, 1, 0, 1, 0},       {IDC_BTRIGHTUP, 1, 0, 1, 0},
    {IDC_BTLEFT, 1, 0, 1, 0},       {IDC_BTAUTOPAN, 1, 0, 1, 0},  {IDC_BTRIGHT, 1, 0, 1, 0},
    {IDC_BTLEFTDOWN, 1, 0, 1, 0},   {IDC_BTDOWN, 1, 0, 1, 0},     {IDC_BTRIGHTDOWN, 1, 0, 1, 0},
    {IDC_BTZOOMIN, 1, 0, 1, 0},     {IDC_BTZOOMOUT, 1, 0, 1, 0},  {IDC_PTZPAD, 1, 0, 1, 0},
    {IDC_SPEED, 1, 0, 1, 0},        {IDC_RELAYLABEL, 1, 0, 1, 0}, {IDC_RELAYON, 1, 0, 1, 0},
    {IDC_RELAYOFF, 1, 0, 1, 0},     {IDC_AUDIOLABEL, 1, 0, 1, 0}, {IDC_AUDIOON, 1, 0, 1, 0},
    {IDC_AUDIOOFF, 1, 0, 1, 0},     {IDC_TALKLABEL, 1, 0, 1, 0},  {IDC_TALKON, 1, 0, 1, 0},
    {IDC_TALKOFF, 1, 0, 1, 0},      {IDC_LIVELOG, 0, 1, 1, 1},
};

const int LIVE_LOG_LINES = 200;

// The pad's looks: hovered and pressed.
const COLORREF HOVER_FACE = RGB(205, 225, 255);
const COLORREF PRESSED_FACE = RGB(150, 185, 240);

int PadButton(int nId)
{
    for (const auto &p : s_aPad)
        if (p.nId == nId)
            return p.nButton;
    return -1;
}

int PostToWindow(void *, uintptr_t hWnd, unsigned int nMsg, intptr_t wParam, intptr_t lParam)
{
    return PostMessageW((HWND)hWnd, nMsg, (WPARAM)wParam, (LPARAM)lParam) ? 1 : 0;
}

void Say(PlayerForm *f, const std::string &strText)
{
    if (f->log)
        f->log("IPCAM IP[" + f->row.IP + "] " + strText);
    if (!f->hDlg)
        return;
    SYSTEMTIME t;
    GetLocalTime(&t);
    char szTime[16];
    snprintf(szTime, sizeof(szTime), "%02u:%02u:%02u ", t.wHour, t.wMinute, t.wSecond);
    HWND hList = GetDlgItem(f->hDlg, IDC_LIVELOG);
    LRESULT n = SendMessageW(hList, LB_ADDSTRING, 0, (LPARAM)Wide(szTime + strText).c_str());
    if (SendMessageW(hList, LB_GETCOUNT, 0, 0) > LIVE_LOG_LINES)
        SendMessageW(hList, LB_DELETESTRING, 0, 0), n--;
    SendMessageW(hList, LB_SETTOPINDEX, (WPARAM)(n > 0 ? n : 0), 0);
}

// The On and Off pair of a switch: the one that holds is pushed in.
void ShowSwitch(PlayerForm *f, int nOn, int nOff, bool bOn)
{
    CheckDlgButton(f->hDlg, nOn, bOn ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(f->hDlg, nOff, bOn ? BST_UNCHECKED : BST_CHECKED);
}

int Speed(PlayerForm *f) { return (int)SendDlgItemMessageW(f->hDlg, IDC_SPEED, PBM_GETPOS, 0, 0); }

// The pad's picture changes with the button pressed or hovered: the buttons
// show it (each its own part), never the paint box over them.
void DrawPtzPad(PlayerForm *f, int nButton, bool bPressed, bool bHover)
{
    f->nPicture = LivePadPicture(nButton, bPressed, bHover);
    for (const auto &p : s_aPad)
        InvalidateRect(GetDlgItem(f->hDlg, p.nId), nullptr, FALSE);
}

// Pad buttons: press and release send the start and stop commands.
LRESULT CALLBACK PadProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR dwRef)
{
    PlayerForm *f = (PlayerForm *)dwRef;
    int nButton = PadButton(GetDlgCtrlID(hWnd));
    switch (uMsg) {
    case WM_LBUTTONDOWN:
        if (IsWindowEnabled(hWnd) && LivePadCode(nButton)) {
            f->nPressed = nButton;
            DrawPtzPad(f, nButton, true, false);
            if (!f->player->Connected())
                Say(f, "PTZ: not connected to the device; nothing sent");
            else if (!LivePtz(*f->pPtz, f->player.get(), nButton, true,
                              LivePtzSpeed(Speed(f), (wParam & MK_CONTROL) != 0)))
                Say(f, "PTZ: the command was not sent (no such command in the PTZ table?)");
        }
        break;
    case WM_LBUTTONUP:
        if (f->nPressed == nButton) {
            f->nPressed = -1;
            DrawPtzPad(f, nButton, false, f->nHover == nButton);
            LivePtz(*f->pPtz, f->player.get(), nButton, false, LivePtzSpeed(Speed(f), (wParam & MK_CONTROL) != 0));
        }
        break;
    case WM_MOUSEMOVE:
        if (f->nHover != nButton) {
            f->nHover = nButton;
            TRACKMOUSEEVENT tme = {sizeof(tme), TME_LEAVE, hWnd, 0};
            TrackMouseEvent(&tme);
            if (f->nPressed < 0)
                DrawPtzPad(f, nButton, false, true);
        }
        break;
    case WM_MOUSELEAVE:
        if (f->nHover == nButton) {
            f->nHover = -1;
            if (f->nPressed < 0)
                DrawPtzPad(f, nButton, false, false);
        }
        break;
    }
    return DefSubclassProc(hWnd, uMsg, wParam, lParam);
}

// Speed bar: a click sets the completed parts.
LRESULT CALLBACK SpeedProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (uMsg == WM_LBUTTONDOWN) {
        RECT rc;
        GetClientRect(hWnd, &rc);
        SendMessageW(hWnd, PBM_SETPOS, (WPARAM)LiveSpeedFromClick((short)LOWORD(lParam), rc.right), 0);
        return 0;
    }
    return DefSubclassProc(hWnd, uMsg, wParam, lParam);
}

void DrawOwner(PlayerForm *f, DRAWITEMSTRUCT *d)
{
    if (d->CtlID == IDC_PTZPAD) {
        // The pad's ground, under the buttons (they clip it).
        FillRect(d->hDC, &d->rcItem, GetSysColorBrush(COLOR_BTNFACE));
        DrawEdge(d->hDC, &d->rcItem, EDGE_ETCHED, BF_RECT);
        return;
    }
    int nButton = PadButton((int)d->CtlID);
    bool bPressed = f->nPressed == nButton;
    // The picture of this button: normal, pressed or hovered.
    int nPicture = LivePadPicture(nButton, bPressed, f->nHover == nButton);
    DrawFrameControl(d->hDC, &d->rcItem, DFC_BUTTON, DFCS_BUTTONPUSH | (bPressed ? DFCS_PUSHED : 0) |
                                                           ((d->itemState & ODS_DISABLED) ? DFCS_INACTIVE : 0));
    if (nPicture) {
        RECT rcFace = d->rcItem;
        InflateRect(&rcFace, -2, -2);
        HBRUSH hBrush = CreateSolidBrush(bPressed ? PRESSED_FACE : HOVER_FACE);
        FillRect(d->hDC, &rcFace, hBrush);
        DeleteObject(hBrush);
    }
    wchar_t sz[32];
    GetWindowTextW(d->hwndItem, sz, 32);
    SetBkMode(d->hDC, TRANSPARENT);
    SetTextColor(d->hDC, GetSysColor((d->itemState & ODS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    DrawTextW(d->hDC, sz, -1, &d->rcItem, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void Connect(PlayerForm *f)
{
    HWND h = f->hDlg;
    for (int nId : {IDC_VERSION, IDC_AUDIOKIND, IDC_STATE, IDC_RATE, IDC_FRAMES, IDC_DEVIP})
        SetDlgItemTextW(h, nId, L"");
    SetDlgText(h, IDC_VIDEOKIND, f->row.VideoDecoder);
    ShowSwitch(f, IDC_AUDIOON, IDC_AUDIOOFF, false);
    ShowSwitch(f, IDC_TALKON, IDC_TALKOFF, false);
    f->player->Login(f->login.strUser.c_str(), f->login.strPassword.c_str());
    f->player->SetUrl(LiveViewUrl(f->row.IP, f->row.DataPort).c_str());
    TMediaPlayer *p = f->player.get();
    f->worker = std::thread([p, h]() {
        ConfigResult *pResult = new ConfigResult;
        std::string strText(PLAYER_CONFIG_BUFFER, '\0');
        if (p->ExtCommand(PLAYER_EXT_GET_CONFIG, (intptr_t)&strText[0], (intptr_t)strText.size()) == 1) {
            pResult->bOk = true;
            pResult->strText = strText.c_str();
        } else {
            pResult->strReason = p->LastError();
        }
        if (!PostMessageW(h, WM_APP_CONFIG, 0, (LPARAM)pResult))
            delete pResult;
    });
}

void OnConfig(PlayerForm *f, const ConfigResult &r)
{
    if (f->worker.joinable())
        f->worker.join();
    HWND h = f->hDlg;
    if (!r.bOk) {
        // The box keeps its text; the log box says why.
        Say(f, std::string(LIVE_TEXT_CONNECT_FAIL) + " " + (r.strReason.empty() ? "no answer" : r.strReason));
        ShowError(h, LIVE_TEXT_CONNECT_FAIL);
        EndDialog(h, IDCANCEL);
        return;
    }
    CamInfo info = ShowCamInfo(r.strText);
    SetDlgText(h, IDC_VERSION, info.strVersion);
    SetDlgText(h, IDC_AUDIOKIND, info.strAudioIn);
    f->player->Replay();
    f->player->SetAudio(false);
    SetDlgText(h, IDC_DEVIP, "[" + f->row.IP + "]");
    SetDlgItemTextW(h, IDC_RATE, L"( 0kbps, ");
    SetDlgItemTextW(h, IDC_FRAMES, L"0FPS )");
    SendDlgItemMessageW(h, IDC_SPEED, PBM_SETPOS, LIVE_SPEED_START, 0);
    f->bConnected = true;
    SetTimer(h, RATE_TIMER, RATE_INTERVAL_MS, nullptr);
}

// The player ended the talk (the stream broke or stopped).
void TalkEnded(PlayerForm *f)
{
    if (!f->player->Talking())
        return;
    f->player->TalkOff();
    ShowSwitch(f, IDC_TALKON, IDC_TALKOFF, false);
}

// The relay shows what the device took; whatever else it said is said.
void OnAnswer(PlayerForm *f, const std::string &strText)
{
    const std::string strRelay = "CAMCONTROL setiostate: ";
    if (strText.compare(0, strRelay.size(), strRelay) != 0 || f->nRelayAsked < 0)
        return;
    int nAsked = f->nRelayAsked;
    f->nRelayAsked = -1;
    std::string strWhat = nAsked ? "Relay On" : "Relay Off";
    // The device answers a camera command it carried out with 600 (some with 200).
    const int nStatus = atoi(strText.c_str() + strRelay.size());
    if (nStatus == 600 || nStatus == 200) {
        ShowSwitch(f, IDC_RELAYON, IDC_RELAYOFF, nAsked != 0);
        Say(f, strWhat + ": done");
    } else {
        Say(f, strWhat + ": the device answered " + strText.substr(strRelay.size()));
    }
}

void OnRelay(PlayerForm *f, int nValue)
{
    // The pushed one stays what the device last took until it takes this one.
    if (!LiveSetRelay(f->player.get(), nValue)) {
        Say(f, std::string(nValue ? "Relay On" : "Relay Off") + ": not connected to the device; nothing sent");
        return;
    }
    f->nRelayAsked = nValue;
}

void OnNotify(PlayerForm *f, int nCode, char *pszText)
{
    std::string strText = pszText ? pszText : "";
    free(pszText); // the message's buffer is ours
    switch (nCode) {
    case PLAYER_NOTIFY_STREAM_READY:
        f->player->FitVideo(1);
        return;
    case PLAYER_NOTIFY_ANSWER: // answers to camera commands are not states
        OnAnswer(f, strText);
        return;
    case PLAYER_NOTIFY_SOUND_ERROR:
        Say(f, "Audio On: " + strText);
        f->player->SetAudio(false);
        ShowSwitch(f, IDC_AUDIOON, IDC_AUDIOOFF, false);
        return;
    case PLAYER_NOTIFY_PLAYING:
        if (f->bBroken)
            Say(f, "live view: playing again");
        f->bPlayed = true;
        f->bBroken = false;
        break;
    case PLAYER_NOTIFY_CONNECTING:
        // "Connecting again (why)": the player brings the stream back.
        if (f->bPlayed && !f->bBroken) {
            f->bBroken = true;
            size_t n = strText.find('(');
            Say(f, "live view: the stream broke " + (n == std::string::npos ? std::string() : strText.substr(n)) +
                       "; connecting again");
        }
        TalkEnded(f);
        break;
    case PLAYER_NOTIFY_STOPPED:
        if (f->bConnected && f->bPlayed)
            Say(f, "live view: the stream ended: " + strText);
        TalkEnded(f);
        break;
    }
    SetDlgText(f->hDlg, IDC_STATE, LiveStateText(nCode, strText));
}

void OnRates(PlayerForm *f)
{
    if (!f->bConnected)
        return;
    PlayerStatistics st = {};
    // Not connected: no rate, never the last one of a stream that is gone.
    if (!f->player->Connected() || !f->player->GetStatistics(&st))
        memset(&st, 0, sizeof(st));
    SetDlgText(f->hDlg, IDC_RATE, LiveRateText(st));
    SetDlgText(f->hDlg, IDC_FRAMES, LiveFrameText(st));
}

void OnAudio(PlayerForm *f, bool bOn)
{
    f->player->SetAudio(bOn);
    ShowSwitch(f, IDC_AUDIOON, IDC_AUDIOOFF, bOn);
    if (bOn && f->player->Connected() && !f->player->HasAudio())
        Say(f, "Audio On: the stream carries no sound");
}

void OnTalkOn(PlayerForm *f)
{
    if (f->talker.joinable() || f->player->Talking())
        return; // asked already, or talking
    TMediaPlayer *p = f->player.get();
    HWND h = f->hDlg;
    f->talker = std::thread([p, h]() {
        std::string *pWhy = nullptr;
        if (!p->TalkOn())
            pWhy = new std::string(p->LastError());
        if (!PostMessageW(h, WM_APP_TALK, 0, (LPARAM)pWhy))
            delete pWhy;
    });
}

void OnTalkResult(PlayerForm *f, std::string *pWhy)
{
    if (f->talker.joinable())
        f->talker.join();
    ShowSwitch(f, IDC_TALKON, IDC_TALKOFF, !pWhy);
    if (pWhy)
        Say(f, "Talk On failed: " + (pWhy->empty() ? std::string("no answer") : *pWhy));
}

void OnSize(PlayerForm *f)
{
    LayoutApply(f->hDlg, f->layout);
    if (!f->player)
        return;
    RECT rc;
    GetClientRect(GetDlgItem(f->hDlg, IDC_VIDEO), &rc);
    f->player->SetControlRect(0, 0, rc.right, rc.bottom);
    f->player->FitVideo(f->player->FitMode());
}

void Close(PlayerForm *f)
{
    if (f->worker.joinable())
        return; // the configuration read ends first (its result closes us)
    if (f->talker.joinable())
        f->talker.join();
    KillTimer(f->hDlg, RATE_TIMER);
    f->player->TalkOff();
    f->player->SetAudio(false);
    f->player->Stop();
    EndDialog(f->hDlg, IDOK);
}

INT_PTR CALLBACK PlayerProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    PlayerForm *f = (PlayerForm *)GetWindowLongPtrW(hDlg, DWLP_USER);
    switch (uMsg) {
    case WM_INITDIALOG: {
        f = (PlayerForm *)lParam;
        f->hDlg = hDlg;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)f);
        LayoutInit(hDlg, s_aLayout, sizeof(s_aLayout) / sizeof(s_aLayout[0]), &f->layout);
        f->player.reset(new TMediaPlayer(VistrelPlayerApi()));
        HWND hVideo = GetDlgItem(hDlg, IDC_VIDEO);
        PlayerVideoControl c;
        RECT rc;
        GetClientRect(hVideo, &rc);
        c.hWnd = (uintptr_t)hVideo;
        c.nRight = rc.right;
        c.nBottom = rc.bottom;
        f->player->Attach(c, (uintptr_t)hDlg, PLAYER_NOTIFY_MESSAGE, PostToWindow, nullptr);
        f->player->ExtCommand(PLAYER_EXT_OPTION, -1, 5);
        for (const auto &p : s_aPad)
            SetWindowSubclass(GetDlgItem(hDlg, p.nId), PadProc, 1, (DWORD_PTR)f);
        SendDlgItemMessageW(hDlg, IDC_SPEED, PBM_SETRANGE32, 0, LIVE_SPEED_MAX);
        SetWindowSubclass(GetDlgItem(hDlg, IDC_SPEED), SpeedProc, 1, 0);
        Connect(f);
        return TRUE;
    }
    case PLAYER_NOTIFY_MESSAGE:
        OnNotify(f, (int)wParam, (char *)lParam);
        return TRUE;
    case WM_APP_CONFIG: {
        ConfigResult *p = (ConfigResult *)lParam;
        OnConfig(f, *p);
        delete p;
        return TRUE;
    }
    case WM_APP_TALK: {
        std::string *pWhy = (std::string *)lParam;
        OnTalkResult(f, pWhy);
        delete pWhy;
        return TRUE;
    }
    case WM_TIMER:
        if (wParam == RATE_TIMER)
            OnRates(f);
        return TRUE;
    case WM_SIZE:
        if (f && wParam != SIZE_MINIMIZED)
            OnSize(f);
        return TRUE;
    case WM_GETMINMAXINFO:
        if (f)
            LayoutMinSize(f->layout, (MINMAXINFO *)lParam);
        return TRUE;
    case WM_DRAWITEM:
        DrawOwner(f, (DRAWITEMSTRUCT *)lParam);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_RELAYON: OnRelay(f, 1); break;
        case IDC_RELAYOFF: OnRelay(f, 0); break;
        case IDC_AUDIOON: OnAudio(f, true); break;
        case IDC_AUDIOOFF: OnAudio(f, false); break;
        case IDC_TALKON: OnTalkOn(f); break;
        case IDC_TALKOFF:
            if (!f->talker.joinable()) {
                f->player->TalkOff();
                ShowSwitch(f, IDC_TALKON, IDC_TALKOFF, false);
            }
            break;
        case IDCANCEL: Close(f); break;
        }
        return TRUE;
    case WM_DESTROY: {
        if (!f)
            return FALSE;
        for (const auto &p : s_aPad)
            RemoveWindowSubclass(GetDlgItem(hDlg, p.nId), PadProc, 1);
        RemoveWindowSubclass(GetDlgItem(hDlg, IDC_SPEED), SpeedProc, 1);
        if (f->talker.joinable())
            f->talker.join();
        // No notification comes after the player is gone; the ones on their
        // way still carry buffers to free.
        f->player.reset();
        MSG msg;
        while (PeekMessageW(&msg, hDlg, PLAYER_NOTIFY_MESSAGE, PLAYER_NOTIFY_MESSAGE, PM_REMOVE))
            free((char *)msg.lParam);
        while (PeekMessageW(&msg, hDlg, WM_APP_TALK, WM_APP_TALK, PM_REMOVE))
            delete (std::string *)msg.lParam;
        return FALSE;
    }
    }
    return FALSE;
}

} // namespace

void ShowPlayerForm(HWND hOwner, const DeviceRow &row, const FormLogin &login, const PtzProtocolList &ptz,
                    const FormLogProc &log)
{
    PlayerForm form;
    form.row = row;
    form.login = login;
    form.pPtz = &ptz;
    form.log = log;
    DialogBoxParamW((HINSTANCE)GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PLAYER), hOwner, PlayerProc,
                    (LPARAM)&form);
    if (form.worker.joinable())
        form.worker.join();
    if (form.talker.joinable())
        form.talker.join();
}
