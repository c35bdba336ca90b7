// Small Win32 helpers of the tool's windows: UTF-8 <-> UTF-16 (every text of
// the core is UTF-8 and reaches the screen through the W APIs), control texts
// and message boxes.
#ifndef NETSCRY_WINUTIL_H
#define NETSCRY_WINUTIL_H

#include <windows.h>

#include <string>
#include <vector>

#define NETSCRY_APP_TITLE L"Netscry"

std::wstring Wide(const std::string &strUtf8);
std::string Utf8(const std::wstring &strWide);

// Text of a dialog's control (UTF-8), and setting it.
std::string DlgText(HWND hDlg, int nId);
void SetDlgText(HWND hDlg, int nId, const std::string &strUtf8);

// Message boxes owned by hOwner (null: none) with the tool's title.
void ShowInfo(HWND hOwner, const std::string &strText);
void ShowWarning(HWND hOwner, const std::string &strText);
void ShowError(HWND hOwner, const std::string &strText);
// 1 when the user answered Yes.
int AskYesNo(HWND hOwner, const std::string &strText);

// Dotted text of a WC_IPADDRESS control ("" when blank), and filling one
// from a dotted text (blank when it is not an address).
std::string IpControlText(HWND hDlg, int nId);
void SetIpControl(HWND hDlg, int nId, const std::string &strIp);

// Anchored layout: on a resize each listed control's edges move by the
// window's growth times their fractions (0 stays, 1 follows the right or
// bottom edge); the size the window was made with is its least.
struct LayoutAnchor {
    int nId;
    float fLeft, fTop, fRight, fBottom;
};
struct Layout {
    int nBaseWidth = 0, nBaseHeight = 0;   // client size at LayoutInit
    int nMinTrackW = 0, nMinTrackH = 0;    // window size at LayoutInit
    std::vector<std::pair<LayoutAnchor, RECT>> items;
};
void LayoutInit(HWND hDlg, const LayoutAnchor *pAnchors, size_t nAnchors, Layout *pLayout);
void LayoutApply(HWND hDlg, const Layout &layout);
void LayoutMinSize(const Layout &layout, MINMAXINFO *pInfo);

// Width in pixels of a text in the control's font (CR and LF count as blanks).
int TextWidth(HWND hCtl, const std::string &strUtf8);

#endif
