// Settings dialogs (see setdialogs.h).
#include "setdialogs.h"

#include <commctrl.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "netshim.h"
#include "resource.h"
#include "winutil.h"

namespace {

// Runs four modal dialogs that edit the settings of one device row and hand back a record to send.
// Run puts a DlgCtx on its stack and passes its address through DialogBoxParamW; the dialog
// procedure stores it in DWLP_USER at WM_INITDIALOG and fills the controls from the row. On OK the
// procedure reads the controls, gives the raw values to a Dlg function that applies the rules, and
// passes the outcome to Finish. Finish writes it to the context, where Run picks it up after the
// dialog has ended.
struct DlgCtx {
    // Borrowed from the caller; it stays valid because the dialog is modal and ends before Run
    // returns.
    const DeviceRow *pRow;
    // Prefills both the user and the password field of the IP and MAC dialogs.
    std::string strLogin;
    DialogOutcome out;
};

// OK's outcome: send ends the dialog, a warning keeps it open.
void Finish(HWND hDlg, DlgCtx *c, DialogOutcome o)
{
    if (o.nKind == DLG_WARNING) {
        ShowWarning(hDlg, o.strText);
        return;
    }
    c->out = o;
    // An outcome that is neither a warning nor a send ends as IDCANCEL, so Run reports nothing to
    // send.
    EndDialog(hDlg, o.nKind == DLG_SEND ? IDOK : IDCANCEL);
}

// An octet field of an address control: the focus or a click selects its
// text, so a typed octet replaces the old value instead of being added to
// it; a digit into a full field starts the field anew; a value over 255 is
// refused with a message (the control itself would cut it to 255 silently).
LRESULT CALLBACK IpFieldProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    // The check works on the text as it would be after the key, before the control sees it. With
    // "25" in the field and the caret at its end, a typed 6 gives "256", which is refused, while a
    // 5 gives "255" and passes on.
    if (uMsg == WM_CHAR && wParam >= '0' && wParam <= '9') {
        wchar_t sz[8] = L"";
        int n = GetWindowTextW(hWnd, sz, 8);
        DWORD dwStart = 0, dwEnd = 0;
        SendMessageW(hWnd, EM_GETSEL, (WPARAM)&dwStart, (LPARAM)&dwEnd);
        // With "192" in the field and nothing selected, a typed 7 replaces the whole text and
        // gives "7", not "1927".
        if (dwStart == dwEnd && n >= 3) {
            SendMessageW(hWnd, EM_SETSEL, 0, -1);
            dwStart = 0;
            dwEnd = (DWORD)n;
        }
        // The offsets index sz below, so a selection that does not fit the text read is treated as
        // a caret at its end.
        if (dwStart > (DWORD)n || dwEnd > (DWORD)n || dwStart > dwEnd)
            dwStart = dwEnd = (DWORD)n;
        std::wstring strNext = std::wstring(sz, dwStart) + (wchar_t)wParam + std::wstring(sz + dwEnd);
        if (_wtoi(strNext.c_str()) > 255) {
            ShowWarning(GetAncestor(hWnd, GA_ROOT), DLG_TEXT_OCTET);
            return 0;
        }
    }
    if (uMsg == WM_PASTE)
        return 0; // typed digits only: a paste would pass the check
    LRESULT r = DefSubclassProc(hWnd, uMsg, wParam, lParam);
    // Posted, not sent, so that the selection is made after the rest of the focus or click
    // handling, which could otherwise put the caret back.
    if (uMsg == WM_SETFOCUS || uMsg == WM_LBUTTONUP)
        PostMessageW(hWnd, EM_SETSEL, 0, -1);
    return r;
}

// Called by EnumChildWindows for the octet edits inside an address control; bOn selects adding or
// removing. The procedure and the id 2 together identify the subclass, so both calls must use the
// same pair. TRUE keeps the enumeration going.
BOOL CALLBACK SubclassIpField(HWND hField, LPARAM bOn)
{
    if (bOn)
        SetWindowSubclass(hField, IpFieldProc, 2, 0);
    else
        RemoveWindowSubclass(hField, IpFieldProc, 2);
    return TRUE;
}

// Shared by WM_INITDIALOG and WM_DESTROY, so the fields that get the subclass are the ones that
// lose it.
const int s_anIpControls[] = {IDC_NEWIP, IDC_NEWMASK, IDC_NEWGW};

INT_PTR CALLBACK UpdateIpProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    DlgCtx *c = (DlgCtx *)GetWindowLongPtrW(hDlg, DWLP_USER);
    switch (uMsg) {
    case WM_INITDIALOG:
        c = (DlgCtx *)lParam;
        // Later messages fetch the context from here; until this line has run, c is null.
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)c);
        SetDlgText(hDlg, IDC_OLDIP, c->pRow->IP);
        SetDlgText(hDlg, IDC_OLDMASK, c->pRow->NetMask);
        SetDlgText(hDlg, IDC_OLDGW, c->pRow->GateWay);
        SetIpControl(hDlg, IDC_NEWIP, c->pRow->IP);
        SetIpControl(hDlg, IDC_NEWMASK, c->pRow->NetMask);
        SetIpControl(hDlg, IDC_NEWGW, c->pRow->GateWay);
        for (int nId : s_anIpControls)
            EnumChildWindows(GetDlgItem(hDlg, nId), SubclassIpField, 1);
        SetDlgText(hDlg, IDC_DLGUSER, c->strLogin);
        SetDlgText(hDlg, IDC_DLGPASS, c->strLogin);
        return TRUE;
    // The child windows still exist when the dialog gets WM_DESTROY, so their subclasses can still
    // be removed here.
    case WM_DESTROY:
        for (int nId : s_anIpControls)
            EnumChildWindows(GetDlgItem(hDlg, nId), SubclassIpField, 0);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // This PC's own addresses go to the rule together with the new ones. A blank address
            // control arrives there as an empty string.
            std::vector<std::string> pc;
            NetLocalAddresses(&pc);
            Finish(hDlg, c,
                   DlgUpdateIp(*c->pRow, IpControlText(hDlg, IDC_NEWIP), IpControlText(hDlg, IDC_NEWMASK),
                               IpControlText(hDlg, IDC_NEWGW), pc));
        } else if (LOWORD(wParam) == IDCANCEL)
            EndDialog(hDlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// The part edits take hex digits and backspace only (typed or posted).
LRESULT CALLBACK MacPartProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (uMsg == WM_CHAR && !DlgMacPartKeyAllowed((int)wParam))
        return 0;
    if (uMsg == WM_PASTE)
        return 0; // a paste would pass the key filter
    return DefSubclassProc(hWnd, uMsg, wParam, lParam);
}

INT_PTR CALLBACK UpdateMacProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    DlgCtx *c = (DlgCtx *)GetWindowLongPtrW(hDlg, DWLP_USER);
    switch (uMsg) {
    case WM_INITDIALOG: {
        c = (DlgCtx *)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)c);
        SetDlgText(hDlg, IDC_OLDIP, c->pRow->IP);
        SetDlgText(hDlg, IDC_OLDMAC, c->pRow->MAC);
        const std::string &mac = c->pRow->MAC;
        // Two digits are taken at every third character, whatever the separator is. For
        // "00:11:22:AA:BB:CC" part 2 starts at 6 and is "22", and part 5 needs a length of at
        // least 17. Parts beyond the end of a shorter address are left empty.
        for (int i = 0; i < 6; i++) {
            HWND hEdit = GetDlgItem(hDlg, IDC_MAC1 + i);
            SendMessageW(hEdit, EM_LIMITTEXT, 2, 0);
            // The filter sees typed characters and pastes; the old value set on the next line
            // comes by WM_SETTEXT and passes it.
            SetWindowSubclass(hEdit, MacPartProc, 1, 0);
            SetDlgText(hDlg, IDC_MAC1 + i, mac.size() >= (size_t)i * 3 + 2 ? mac.substr((size_t)i * 3, 2) : "");
        }
        SetDlgText(hDlg, IDC_DLGUSER, c->strLogin);
        SetDlgText(hDlg, IDC_DLGPASS, c->strLogin);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            std::string astrParts[6];
            // The parts go to the rule as typed, so an empty or one-digit part is for DlgUpdateMac
            // to judge.
            for (int i = 0; i < 6; i++)
                astrParts[i] = DlgText(hDlg, IDC_MAC1 + i);
            Finish(hDlg, c, DlgUpdateMac(*c->pRow, astrParts));
        } else if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, IDCANCEL);
        }
        return TRUE;
    case WM_DESTROY:
        for (int i = 0; i < 6; i++)
            RemoveWindowSubclass(GetDlgItem(hDlg, IDC_MAC1 + i), MacPartProc, 1);
        return FALSE;
    }
    return FALSE;
}

INT_PTR CALLBACK SoftwareProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    DlgCtx *c = (DlgCtx *)GetWindowLongPtrW(hDlg, DWLP_USER);
    switch (uMsg) {
    case WM_INITDIALOG:
        c = (DlgCtx *)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)c);
        SendDlgItemMessageW(hDlg, IDC_SWTYPE, CB_ADDSTRING, 0, (LPARAM)L"1.Client Software");
        SendDlgItemMessageW(hDlg, IDC_SWTYPE, CB_ADDSTRING, 0, (LPARAM)L"2.Platform Software");
        // List index 0 stands for type 1 and index 1 for type 2, so the order of the two strings
        // above matters. A stored type other than 2 shows as the first entry.
        SendDlgItemMessageW(hDlg, IDC_SWTYPE, CB_SETCURSEL, c->pRow->SoftwareType == 2 ? 1 : 0, 0);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK)
            Finish(hDlg, c,
                   DlgChangeSoftware(*c->pRow, SendDlgItemMessageW(hDlg, IDC_SWTYPE, CB_GETCURSEL, 0, 0) == 1 ? 2 : 1));
        else if (LOWORD(wParam) == IDCANCEL)
            EndDialog(hDlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK AudioProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    DlgCtx *c = (DlgCtx *)GetWindowLongPtrW(hDlg, DWLP_USER);
    switch (uMsg) {
    case WM_INITDIALOG:
        c = (DlgCtx *)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)c);
        SendDlgItemMessageW(hDlg, IDC_AUDIOIN, CB_ADDSTRING, 0, (LPARAM)L"1.Line In");
        SendDlgItemMessageW(hDlg, IDC_AUDIOIN, CB_ADDSTRING, 0, (LPARAM)L"2.MIC In");
        // Any nonzero input type selects the second entry.
        SendDlgItemMessageW(hDlg, IDC_AUDIOIN, CB_SETCURSEL, c->pRow->AudioInType ? 1 : 0, 0);
        // Three digits: a typed 150 reaches the rule (0 to 99) whole and is refused, never taken as 15.
        SendDlgItemMessageW(hDlg, IDC_VOLUME, EM_LIMITTEXT, 3, 0);
        // A stored volume outside the range is shown at the nearest limit: -5 as 0, 120 as 99.
        SetDlgItemInt(hDlg, IDC_VOLUME, (UINT)(c->pRow->AudioInVol < 0 ? 0 : c->pRow->AudioInVol > 99 ? 99
                                                                                         : c->pRow->AudioInVol),
                      FALSE);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            int nInput = (int)SendDlgItemMessageW(hDlg, IDC_AUDIOIN, CB_GETCURSEL, 0, 0) == 1 ? 1 : 0;
            // The volume is passed as text, so the rule can tell an empty field from a typed 0.
            Finish(hDlg, c, DlgSetAudio(*c->pRow, nInput, DlgText(hDlg, IDC_VOLUME)));
        } else if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, IDCANCEL);
        }
        return TRUE;
    }
    return FALSE;
}

// Shared by the four public functions below: builds the context, shows the template with its
// procedure and blocks until the dialog ends.
int Run(HWND hOwner, int nDialog, DLGPROC pfn, const DeviceRow &row, const std::string &strLogin,
        DialogOutcome *pOut)
{
    DlgCtx c;
    c.pRow = &row;
    c.strLogin = strLogin;
    INT_PTR r = DialogBoxParamW((HINSTANCE)GetModuleHandleW(nullptr), MAKEINTRESOURCEW(nDialog), hOwner, pfn,
                                (LPARAM)&c);
    // DialogBoxParamW gives -1 or 0 when the dialog could not be shown, which also counts as
    // nothing to send. In these cases *pOut is left untouched.
    if (r != IDOK || c.out.nKind != DLG_SEND)
        return 0;
    *pOut = c.out;
    return 1;
}

} // namespace

int RunUpdateIpDialog(HWND hOwner, const DeviceRow &row, const std::string &strLogin, DialogOutcome *pOut)
{
    return Run(hOwner, IDD_UPDATEIP, UpdateIpProc, row, strLogin, pOut);
}

int RunUpdateMacDialog(HWND hOwner, const DeviceRow &row, const std::string &strLogin, DialogOutcome *pOut)
{
    return Run(hOwner, IDD_UPDATEMAC, UpdateMacProc, row, strLogin, pOut);
}

int RunChangeSoftwareDialog(HWND hOwner, const DeviceRow &row, DialogOutcome *pOut)
{
    // SoftwareProc does not use the login, so an empty one is passed.
    return Run(hOwner, IDD_SOFTWARE, SoftwareProc, row, std::string(), pOut);
}

int RunSetAudioDialog(HWND hOwner, const DeviceRow &row, DialogOutcome *pOut)
{
    return Run(hOwner, IDD_AUDIO, AudioProc, row, std::string(), pOut);
}
