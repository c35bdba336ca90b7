// Firmware Upgrade dialog: the file, a confirmation, then the upload on a
// worker thread that posts its progress and result to the dialog.
#include "forms.h"

#include <commctrl.h>
#include <commdlg.h>

#include <atomic>
#include <thread>

#include "ftpclient.h"
#include "fwimage.h"
#include "mediaplayer.h"
#include "resource.h"
#include "upgrade.h"
#include "winutil.h"

// Sends a firmware file to one device from a modal dialog while the window stays responsive.
// OnUpload checks the file, asks the user and starts a worker thread that runs UpgradeRun; the
// worker touches no controls and reports back through two posted messages. UpgradeProc moves the
// bar on progress and calls OnDone for the result, which joins the thread and either closes the
// dialog or leaves it ready for another try. The UpgradeForm on the stack of ShowUpgradeForm is
// used by both threads, so it must outlive the worker.
#define WM_APP_PROGRESS (WM_APP + 10)
// lParam carries a heap UpgradeResult that belongs to the receiver once the post has succeeded.
#define WM_APP_DONE (WM_APP + 11)

namespace {

struct UpgradeForm {
    DeviceRow row;
    FormLogin login;
    // May be empty, so it is tested before each call.
    FormLogProc log;
    TMediaPlayer player{VistrelPlayerApi()};
    // Must be joined before it is assigned again or destroyed, since std::thread ends the process
    // otherwise.
    std::thread worker;
    // Set by the dialog's thread while the worker holds its address in the job, hence atomic.
    std::atomic<bool> bCancel{false};
    bool bRunning = false;
    // Set by a cancel during an upload, to make OnDone close the dialog.
    bool bCloseWhenDone = false;
};

// Locks the file and upload controls during a run; Cancel is left alone so that the upload can be
// stopped.
void Busy(HWND hDlg, UpgradeForm *f, bool bBusy)
{
    f->bRunning = bBusy;
    EnableWindow(GetDlgItem(hDlg, IDC_FWUPLOAD), !bBusy);
    EnableWindow(GetDlgItem(hDlg, IDC_FWSEL), !bBusy);
    EnableWindow(GetDlgItem(hDlg, IDC_FWFILE), !bBusy);
}

void OnSelect(HWND hDlg)
{
    wchar_t szFile[MAX_PATH] = L"";
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = hDlg;
    // Pairs of label and pattern; the list ends with a double null, the second being the literal's
    // own terminator.
    ofn.lpstrFilter = L"Firmware File(*.tar.gz)\0*.tar.gz\0*.*\0*.*\0";
    ofn.lpstrFile = szFile;
    ofn.nMaxFile = MAX_PATH;
    // OFN_NOCHANGEDIR keeps browsing from changing the current directory of the process.
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
    if (GetOpenFileNameW(&ofn))
        SetDlgItemTextW(hDlg, IDC_FWFILE, szFile);
}

void OnUpload(HWND hDlg, UpgradeForm *f)
{
    std::string strFile = DlgText(hDlg, IDC_FWFILE);
    // Only an image the device can install is offered to it.
    FwImageInfo info;
    std::string strWhy;
    // Starts true because an empty name skips FwImageCheck, and the message below must then be the
    // one for a file that cannot be opened.
    bool bOpenFailed = true;
    if (strFile.empty() || !FwImageCheck(strFile, &info, &strWhy, &bOpenFailed)) {
        std::string strText = bOpenFailed ? UPGRADE_TEXT_OPEN_FAIL + strFile : FWIMAGE_TEXT_NOT_IMAGE + strWhy;
        if (f->log && !strFile.empty())
            f->log("IPCAM IP[" + f->row.IP + "] " + strFile + " not sent: " + strText);
        ShowError(hDlg, strText);
        return;
    }
    if (!AskYesNo(hDlg, "Upload " + strFile + " (" + std::to_string(info.uSize) + " bytes) to the device " +
                            f->row.IP + " and let it install the firmware and reboot?"))
        return;
    SendDlgItemMessageW(hDlg, IDC_FWPROGRESS, PBM_SETPOS, 0, 0);
    Busy(hDlg, f, true);
    UpgradeJob job;
    job.strIp = f->row.IP;
    job.strDataPort = f->row.DataPort;
    job.strUser = f->login.strUser;
    job.strPassword = f->login.strPassword;
    job.strFile = strFile;
    job.strMd5 = info.strMd5;
    job.pbCancel = &f->bCancel;
    job.pfnProgress = [hDlg](int nPercent) { PostMessageW(hDlg, WM_APP_PROGRESS, (WPARAM)nPercent, 0); };
    // Clears a cancel left from an earlier run; it has to come before the thread starts, or it
    // could wipe out a new one.
    f->bCancel = false;
    // The job is copied into the thread, while f is only a pointer. The assignment is valid
    // because OnDone has joined any earlier worker.
    f->worker = std::thread([f, hDlg, job]() {
        UpgradeResult *pResult = new UpgradeResult;
        UpgradeRun(&f->player, job, pResult);
        // If the post fails, no handler will get the result, so the worker frees it itself.
        if (!PostMessageW(hDlg, WM_APP_DONE, 0, (LPARAM)pResult))
            delete pResult;
    });
}

void OnDone(HWND hDlg, UpgradeForm *f, UpgradeResult *pResult)
{
    // The post is the worker's last real step, so this wait is short.
    if (f->worker.joinable())
        f->worker.join();
    Busy(hDlg, f, false);
    if (pResult->nKind != UPGRADE_DONE && f->log) {
        std::string strLine = "IPCAM IP[" + f->row.IP + "] " + pResult->strText;
        if (pResult->nKind == UPGRADE_CONNECT_FAIL)
            strLine += " " + (pResult->strReason.empty() ? std::string("no answer") : pResult->strReason);
        f->log(strLine);
        if (!pResult->strCleanup.empty())
            f->log("IPCAM IP[" + f->row.IP + "] " + pResult->strCleanup);
    }
    // Comes after the logging, so a failure is still recorded, but a user who has cancelled gets
    // no message box.
    if (f->bCloseWhenDone) {
        EndDialog(hDlg, IDCANCEL);
        return;
    }
    switch (pResult->nKind) {
    case UPGRADE_DONE:
        ShowInfo(hDlg, pResult->strText);
        EndDialog(hDlg, IDOK);
        break;
    case UPGRADE_DEVICE_FAIL:
        ShowError(hDlg, pResult->strText);
        EndDialog(hDlg, IDCANCEL);
        break;
    default: // the dialog stays for another try
        ShowError(hDlg, pResult->strText);
        break;
    }
}

INT_PTR CALLBACK UpgradeProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    UpgradeForm *f = (UpgradeForm *)GetWindowLongPtrW(hDlg, DWLP_USER);
    switch (uMsg) {
    case WM_INITDIALOG: {
        f = (UpgradeForm *)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)f);
        // An empty control is enough to attach the player, which UpgradeRun needs for the
        // transfer.
        PlayerVideoControl c; // no picture and no notifications: configuration transfer only
        f->player.Attach(c, 0, PLAYER_NOTIFY_MESSAGE, nullptr, nullptr);
        SendDlgItemMessageW(hDlg, IDC_FWPROGRESS, PBM_SETRANGE32, 0, 100);
        SendDlgItemMessageW(hDlg, IDC_FWPROGRESS, PBM_SETPOS, 0, 0);
        return TRUE;
    }
    case WM_APP_PROGRESS:
        SendDlgItemMessageW(hDlg, IDC_FWPROGRESS, PBM_SETPOS, wParam, 0);
        return TRUE;
    case WM_APP_DONE: {
        UpgradeResult *p = (UpgradeResult *)lParam;
        OnDone(hDlg, f, p);
        delete p;
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_FWSEL: OnSelect(hDlg); break;
        case IDC_FWUPLOAD:
            if (!f->bRunning)
                OnUpload(hDlg, f);
            break;
        case IDCANCEL:
            // Ending the dialog now would destroy the window the worker posts to, so only the
            // flags are set and WM_APP_DONE closes it later.
            if (f->bRunning) { // ends once the worker has stopped
                f->bCancel = true;
                f->bCloseWhenDone = true;
            } else {
                EndDialog(hDlg, IDCANCEL);
            }
            break;
        }
        return TRUE;
    }
    return FALSE;
}

} // namespace

void ShowUpgradeForm(HWND hOwner, const DeviceRow &row, const FormLogin &login, const FormLogProc &log)
{
    UpgradeForm form;
    form.row = row;
    form.login = login;
    form.log = log;
    DialogBoxParamW((HINSTANCE)GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPGRADE), hOwner, UpgradeProc,
                    (LPARAM)&form);
    // A last guard for a dialog that ended without OnDone: the worker uses form.player and
    // form.bCancel, which go away on return.
    if (form.worker.joinable())
        form.worker.join();
}
