// Live view window: the player on the video panel, its labels on a 100 ms
// timer, the PTZ pad, speed bar, relay, audio and talk. The configuration
// read (extension 12) runs on a worker; notifications arrive as message 1137.
#include "forms.h"

#include <commctrl.h>
#include <stdlib.h>

#include <memory>
#include <thread>

#include "liveview.h"
#include "mediaplayer.h"
#include "resource.h"
#include "winutil.h"

#define WM_APP_CONFIG (WM_APP + 20)
#define RATE_TIMER 2
#define RATE_INTERVAL_MS 100

namespace {

struct PlayerForm {
    HWND hDlg = nullptr;
    DeviceRow row;
    FormLogin login;
    const PtzProtocolList *pPtz = nullptr;
    std::unique_ptr<TMediaPlayer> player;
    std::thread worker;
    bool bConnected = false; // the configuration was read and the stream started
    int nPressed = -1, nHover = -1, nPicture = 0;
};

const struct {
    int nId, nButton;
} s_aPad[] = {
    {IDC_BTUP, LIVE_BT_UP},           {IDC_BTDOWN, LIVE_BT_DOWN},         {IDC_BTLEFT, LIVE_BT_LEFT},
    {IDC_BTRIGHT, LIVE_BT_RIGHT},     {IDC_BTZOOMIN, LIVE_BT_ZOOMIN},     {IDC_BTZOOMOUT, LIVE_BT_ZOOMOUT},
    {IDC_BTLEFTUP, LIVE_BT_LEFTUP},   {IDC_BTLEFTDOWN, LIVE_BT_LEFTDOWN}, {IDC_BTRIGHTUP, LIVE_BT_RIGHTUP},
    {IDC_BTRIGHTDOWN, LIVE_BT_RIGHTDOWN}, {IDC_BTAUTOPAN, LIVE_BT_AUTOPAN},
};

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

int Speed(PlayerForm *f) { return (int)SendDlgItemMessageW(f->hDlg, IDC_SPEED, PBM_GETPOS, 0, 0); }

void DrawPtzPad(PlayerForm *f, int nButton, bool bPressed, bool bHover)
{
    f->nPicture = LivePadPicture(nButton, bPressed, bHover);
    InvalidateRect(GetDlgItem(f->hDlg, IDC_PTZPAD), nullptr, TRUE);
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
            LivePtz(*f->pPtz, f->player.get(), nButton, true, LivePtzSpeed(Speed(f), (wParam & MK_CONTROL) != 0));
        }
        break;
    case WM_LBUTTONUP:
        if (f->nPressed == nButton) {
            f->nPressed = -1;
            DrawPtzPad(f, nButton, false, false);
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
        f->nHover = -1;
        if (f->nPressed < 0)
            DrawPtzPad(f, nButton, false, false);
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
        // The pad's look: the picture number shown, for people.
        FillRect(d->hDC, &d->rcItem, GetSysColorBrush(COLOR_BTNFACE));
        return;
    }
    bool bPressed = f->nPressed == PadButton((int)d->CtlID);
    DrawFrameControl(d->hDC, &d->rcItem, DFC_BUTTON, DFCS_BUTTONPUSH | (bPressed ? DFCS_PUSHED : 0) |
                                                           ((d->itemState & ODS_DISABLED) ? DFCS_INACTIVE : 0));
    wchar_t sz[32];
    GetWindowTextW(d->hwndItem, sz, 32);
    SetBkMode(d->hDC, TRANSPARENT);
    DrawTextW(d->hDC, sz, -1, &d->rcItem, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void Connect(PlayerForm *f)
{
    HWND h = f->hDlg;
    for (int nId : {IDC_VERSION, IDC_AUDIOKIND, IDC_STATE, IDC_RATE, IDC_FRAMES, IDC_DEVIP})
        SetDlgItemTextW(h, nId, L"");
    SetDlgText(h, IDC_VIDEOKIND, f->row.VideoDecoder);
    f->player->Login(f->login.strUser.c_str(), f->login.strPassword.c_str());
    f->player->SetUrl(LiveViewUrl(f->row.IP, f->row.DataPort).c_str());
    TMediaPlayer *p = f->player.get();
    f->worker = std::thread([p, h]() {
        std::string *pText = new std::string(PLAYER_CONFIG_BUFFER, '\0');
        if (p->ExtCommand(PLAYER_EXT_GET_CONFIG, (intptr_t)&(*pText)[0], (intptr_t)pText->size()) != 1) {
            delete pText;
            pText = nullptr;
        } else {
            pText->resize(strlen(pText->c_str()));
        }
        if (!PostMessageW(h, WM_APP_CONFIG, 0, (LPARAM)pText))
            delete pText;
    });
}

void OnConfig(PlayerForm *f, std::string *pText)
{
    if (f->worker.joinable())
        f->worker.join();
    HWND h = f->hDlg;
    if (!pText) {
        ShowError(h, LIVE_TEXT_CONNECT_FAIL);
        EndDialog(h, IDCANCEL);
        return;
    }
    CamInfo info = ShowCamInfo(*pText);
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

void OnNotify(PlayerForm *f, int nCode, char *pszText)
{
    std::string strText = pszText ? pszText : "";
    free(pszText); // the message's buffer is ours
    if (nCode == PLAYER_NOTIFY_STREAM_READY)
        f->player->FitVideo(1);
    // Answers to camera commands and the stream description are not states.
    if (nCode != PLAYER_NOTIFY_STREAM_READY && nCode != PLAYER_NOTIFY_ANSWER)
        SetDlgText(f->hDlg, IDC_STATE, LiveStateText(nCode, strText));
}

void OnRates(PlayerForm *f)
{
    PlayerStatistics st = {};
    if (!f->bConnected || !f->player->GetStatistics(&st))
        return;
    SetDlgText(f->hDlg, IDC_RATE, LiveRateText(st));
    SetDlgText(f->hDlg, IDC_FRAMES, LiveFrameText(st));
}

void Close(PlayerForm *f)
{
    if (f->worker.joinable())
        return; // the configuration read ends first (its result closes us)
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
    case WM_APP_CONFIG:
        OnConfig(f, (std::string *)lParam);
        delete (std::string *)lParam;
        return TRUE;
    case WM_TIMER:
        if (wParam == RATE_TIMER)
            OnRates(f);
        return TRUE;
    case WM_DRAWITEM:
        DrawOwner(f, (DRAWITEMSTRUCT *)lParam);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_RELAYON: LiveSetRelay(f->player.get(), 1); break;
        case IDC_RELAYOFF: LiveSetRelay(f->player.get(), 0); break;
        case IDC_AUDIOON: f->player->SetAudio(true); break;
        case IDC_AUDIOOFF: f->player->SetAudio(false); break;
        case IDC_TALKON: f->player->TalkOn(); break;
        case IDC_TALKOFF: f->player->TalkOff(); break;
        case IDCANCEL: Close(f); break;
        }
        return TRUE;
    case WM_DESTROY: {
        for (const auto &p : s_aPad)
            RemoveWindowSubclass(GetDlgItem(hDlg, p.nId), PadProc, 1);
        RemoveWindowSubclass(GetDlgItem(hDlg, IDC_SPEED), SpeedProc, 1);
        // No notification comes after the player is gone; the ones on their
        // way still carry buffers to free.
        f->player.reset();
        MSG msg;
        while (PeekMessageW(&msg, hDlg, PLAYER_NOTIFY_MESSAGE, PLAYER_NOTIFY_MESSAGE, PM_REMOVE))
            free((char *)msg.lParam);
        return FALSE;
    }
    }
    return FALSE;
}

} // namespace

void ShowPlayerForm(HWND hOwner, const DeviceRow &row, const FormLogin &login, const PtzProtocolList &ptz)
{
    PlayerForm form;
    form.row = row;
    form.login = login;
    form.pPtz = &ptz;
    DialogBoxParamW((HINSTANCE)GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PLAYER), hOwner, PlayerProc,
                    (LPARAM)&form);
    if (form.worker.joinable())
        form.worker.join();
}
