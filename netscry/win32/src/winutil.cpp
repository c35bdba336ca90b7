// Win32 helpers (see winutil.h).
#include "winutil.h"

#include <commctrl.h>
#include <stdio.h>

#include <vector>

// Shared Win32 helpers that let the rest of the program keep its strings in UTF-8 while it calls
// the wide API. Wide and Utf8 convert at the border, and the text, message box and measuring
// helpers go through them. The address helpers translate between dotted text and the packed value
// of an IP control. The layout functions work as a set: LayoutInit records the starting size and
// control positions, LayoutApply places the controls from that record after a resize, and
// LayoutMinSize keeps the window from shrinking below it.
std::wstring Wide(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w((size_t)(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
    return w;
}

std::string Utf8(const std::wstring &w)
{
    if (w.empty())
        return std::string();
    // The first call only measures. As the length is passed explicitly, the count has no
    // terminator and fits the string exactly; a failure gives 0 and an empty result.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

// A missing control and an empty one both give an empty string.
std::string DlgText(HWND hDlg, int nId)
{
    HWND h = GetDlgItem(hDlg, nId);
    int n = h ? GetWindowTextLengthW(h) : 0;
    if (n <= 0)
        return std::string();
    // One more than the length, for the terminator GetWindowTextW writes.
    std::vector<wchar_t> buf((size_t)n + 1);
    GetWindowTextW(h, buf.data(), n + 1);
    return Utf8(buf.data());
}

void SetDlgText(HWND hDlg, int nId, const std::string &strUtf8)
{
    SetDlgItemTextW(hDlg, nId, Wide(strUtf8).c_str());
}

static int Box(HWND hOwner, const std::string &strText, UINT uType)
{
    return MessageBoxW(hOwner, Wide(strText).c_str(), NETSCRY_APP_TITLE, uType);
}

void ShowInfo(HWND hOwner, const std::string &s) { Box(hOwner, s, MB_OK | MB_ICONINFORMATION); }
void ShowWarning(HWND hOwner, const std::string &s) { Box(hOwner, s, MB_OK | MB_ICONWARNING); }
void ShowError(HWND hOwner, const std::string &s) { Box(hOwner, s, MB_OK | MB_ICONERROR); }
int AskYesNo(HWND hOwner, const std::string &s) { return Box(hOwner, s, MB_YESNO | MB_ICONQUESTION) == IDYES; }

std::string IpControlText(HWND hDlg, int nId)
{
    HWND h = GetDlgItem(hDlg, nId);
    // IPM_ISBLANK is true only when all four fields are empty; in a partly filled address the
    // empty fields read as 0.
    if (!h || SendMessageW(h, IPM_ISBLANK, 0, 0))
        return std::string();
    DWORD dw = 0;
    SendMessageW(h, IPM_GETADDRESS, 0, (LPARAM)&dw);
    char sz[20];
    snprintf(sz, sizeof(sz), "%u.%u.%u.%u", (unsigned)FIRST_IPADDRESS(dw), (unsigned)SECOND_IPADDRESS(dw),
             (unsigned)THIRD_IPADDRESS(dw), (unsigned)FOURTH_IPADDRESS(dw));
    return sz;
}

void SetIpControl(HWND hDlg, int nId, const std::string &strIp)
{
    unsigned a, b, c, d;
    char chEnd;
    HWND h = GetDlgItem(hDlg, nId);
    if (sscanf(strIp.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &chEnd) == 4 && a < 256 && b < 256 && c < 256 &&
        d < 256)
        SendMessageW(h, IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d));
    else
        SendMessageW(h, IPM_CLEARADDRESS, 0, 0);
}

// Call it while the dialog still has its designed size, since that becomes both the base for
// LayoutApply and the minimum.
void LayoutInit(HWND hDlg, const LayoutAnchor *pAnchors, size_t nAnchors, Layout *pLayout)
{
    RECT rc;
    GetClientRect(hDlg, &rc);
    pLayout->nBaseWidth = rc.right;
    pLayout->nBaseHeight = rc.bottom;
    GetWindowRect(hDlg, &rc);
    // The minimum is the whole window with its frame, as MINMAXINFO expects, while the base size
    // above is the client area.
    pLayout->nMinTrackW = rc.right - rc.left;
    pLayout->nMinTrackH = rc.bottom - rc.top;
    pLayout->items.clear();
    for (size_t i = 0; i < nAnchors; i++) {
        HWND h = GetDlgItem(hDlg, pAnchors[i].nId);
        if (!h)
            continue;
        RECT r;
        GetWindowRect(h, &r);
        // Turns screen coordinates into client ones, taking the RECT as two points.
        MapWindowPoints(nullptr, hDlg, (POINT *)&r, 2);
        pLayout->items.push_back(std::make_pair(pAnchors[i], r));
    }
}

void LayoutApply(HWND hDlg, const Layout &layout)
{
    RECT rc;
    GetClientRect(hDlg, &rc);
    // Below the least size the controls keep their places.
    int dx = rc.right - layout.nBaseWidth, dy = rc.bottom - layout.nBaseHeight;
    dx = dx < 0 ? 0 : dx;
    dy = dy < 0 ? 0 : dy;
    HDWP hdwp = BeginDeferWindowPos((int)layout.items.size());
    for (const auto &it : layout.items) {
        const LayoutAnchor &a = it.first;
        const RECT &r = it.second;
        // Each edge moves by its own share of the growth. With dx = 100 and a control from 10 to
        // 110, fLeft 0 and fRight 1 give left 10 and width 200; 1 and 1 give left 110 and width
        // 100. Starting from the recorded rectangle keeps rounding from adding up over many
        // resizes.
        int l = r.left + (int)(dx * a.fLeft), t = r.top + (int)(dy * a.fTop);
        int w = r.right + (int)(dx * a.fRight) - l, h = r.bottom + (int)(dy * a.fBottom) - t;
        HWND hCtl = GetDlgItem(hDlg, a.nId);
        if (hdwp)
            hdwp = DeferWindowPos(hdwp, hCtl, nullptr, l, t, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        else
            SetWindowPos(hCtl, nullptr, l, t, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (hdwp)
        EndDeferWindowPos(hdwp);
    InvalidateRect(hDlg, nullptr, TRUE);
}

void LayoutMinSize(const Layout &layout, MINMAXINFO *pInfo)
{
    // WM_GETMINMAXINFO can arrive before the dialog is initialised; without a recorded size the
    // system's limits stay.
    if (layout.nMinTrackW > 0) {
        pInfo->ptMinTrackSize.x = layout.nMinTrackW;
        pInfo->ptMinTrackSize.y = layout.nMinTrackH;
    }
}

int TextWidth(HWND hCtl, const std::string &strUtf8)
{
    std::wstring w = Wide(strUtf8);
    // The text is measured as one line, so line breaks count as spaces.
    for (wchar_t &c : w)
        if (c == L'\r' || c == L'\n')
            c = L' ';
    HDC hdc = GetDC(hCtl);
    if (!hdc)
        return 0;
    // The width depends on the font, so the control's own font is selected for measuring and the
    // old one put back before the release.
    HGDIOBJ hOld = SelectObject(hdc, (HGDIOBJ)SendMessageW(hCtl, WM_GETFONT, 0, 0));
    SIZE sz = {0, 0};
    GetTextExtentPoint32W(hdc, w.c_str(), (int)w.size(), &sz);
    SelectObject(hdc, hOld);
    ReleaseDC(hCtl, hdc);
    return sz.cx;
}
