// Main window (see mainform.h).
#include <winsock2.h>

#include "mainform.h"

#include <commctrl.h>
#include <commdlg.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "applog.h"
#include "csvexport.h"
#include "devlist.h"
#include "dialogs.h"
#include "forms.h"
#include "netshim.h"
#include "ptzproto.h"
#include "resource.h"
#include "search.h"
#include "searchrecord.h"
#include "setdialogs.h"
#include "toolsettings.h"
#include "winutil.h"

// Runs the main dialog on one static state object that its dialog procedure reaches through a
// global pointer. Socket readiness, timers and button commands all arrive as window messages; they
// change the device list, and Refresh then rebuilds the grid from it. A search sends one prepared
// record repeatedly on a timer, while the answers come in separately through the socket message.
// Settings commands are encoded, broadcast and recorded as sent, and a second timer keeps watch
// over them. MainFormCreate has to load the settings and open the socket before it creates the
// dialog, because WM_INITDIALOG already uses both.
#define WM_APP_UDP (WM_APP + 1)
#define SEND_TIMER 1
#define LIST_TIMER 2 // the checks of moved devices and the unanswered commands
#define LIST_TIMER_MS 250
#define PTZ_TABLE_MISSING "Can not find record talbe, please reinstall the program!"
#define ALREADY_RUNNING "This program is running, Exit!"

namespace {

struct MainForm {
    HWND hWnd = nullptr;
    NetscrySettings settings;
    std::string strFolder;
    NetSocket s = NET_INVALID_SOCKET;
    DeviceList list;
    AppLog log;
    SearchState search;
    // The search request: OnSearch builds it once and SendDue sends the same bytes again at each
    // due tick.
    uint8_t aRecord[SEARCH_RECORD_SIZE] = {};
    PtzProtocolList ptz;
    std::vector<std::string> viewMacs; // MAC key of each list row, in the grid's order
    Layout layout;
};

// Set before the dialog is created, so that MainProc finds the form from its first message on;
// while it is null, MainProc handles nothing.
MainForm *g_pForm = nullptr;

struct Column {
    const char *pszTitle;
    const char *pszSample; // a cell as wide as most: the column starts this wide
    int nSortCol;          // SORT_COL_* or -1
};

// The visible columns in their order (RecNo, Upgrade, Interface and AutoFetchIp are hidden).
const Column s_aColumns[] = {
    {"Name", "ipcam-0000000000", SORT_COL_NAME}, {"MAC", "00-00-5E-00-53-01", SORT_COL_MAC},
    {"IP Address", "255.255.255.255", SORT_COL_IP}, {"Data \r\nPort", "65535", -1},
    {"HTTP Port", "65535", -1},                   {"NetMask", "255.255.255.255", -1},
    {"GateWay", "255.255.255.255", -1},           {"Version", "2.3.1.10", -1},
    {"Web", "1.0.0", -1},                         {"Software", "Platform", -1},
    {"VideoIn", "CMOS-9D131", -1},                {"Vender", "vendor", -1},
};
const int COLUMNS = (int)(sizeof(s_aColumns) / sizeof(s_aColumns[0]));
// Room beside a text: the cell's margins, and the title's with its sort arrow.
const int CELL_MARGIN = 16;
const int TITLE_MARGIN = 28;

// The main window grows with the list first and the log box after it.
const float LIST_SHARE = 0.65f;
// The four numbers are the share of the window's growth that the left, top, right and bottom edges
// take. When the window gets 100 pixels taller, the list's bottom edge moves 65, the buttons move
// 65 without changing size, and the log box stretches from a top moved 65 to a bottom moved 100.
const LayoutAnchor s_aLayout[] = {
    {IDC_LIST, 0, 0, 1, LIST_SHARE},
    {IDC_SEARCH, 0, LIST_SHARE, 0, LIST_SHARE},   {IDC_STOP, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_CLEAR, 0, LIST_SHARE, 0, LIST_SHARE},    {IDC_UPDATEIP, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_UPDATEMAC, 0, LIST_SHARE, 0, LIST_SHARE}, {IDC_CHANGESW, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_SETAUDIO, 0, LIST_SHARE, 0, LIST_SHARE}, {IDC_SETCAMERA, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_EXPORT, 0, LIST_SHARE, 0, LIST_SHARE},   {IDC_CLEARLOG, 1, LIST_SHARE, 1, LIST_SHARE},
    {IDC_COUNTLABEL, 0, LIST_SHARE, 0, LIST_SHARE}, {IDC_COUNT, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_PROGRESS, 0, LIST_SHARE, 0, LIST_SHARE}, {IDC_USERLABEL, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_USER, 0, LIST_SHARE, 0, LIST_SHARE},     {IDC_PASSLABEL, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_PASS, 0, LIST_SHARE, 0, LIST_SHARE},
    {IDC_LOG, 0, LIST_SHARE, 1, 1},
    {IDC_STATUS, 0, 1, 1, 1},
};

// The case numbers are positions in s_aColumns, so a column added or moved there needs the same
// change here. The default serves the last column, 11.
std::string Cell(const DeviceRow &r, int nCol)
{
    switch (nCol) {
    case 0: return r.Name;
    case 1: return r.MAC;
    case 2: return r.IP;
    case 3: return r.DataPort;
    case 4: return r.HttpPort;
    case 5: return r.NetMask;
    case 6: return r.GateWay;
    case 7: return r.Version;
    case 8: return r.WebVersion;
    case 9: return r.SoftwareName;
    case 10: return r.VideoDecoder;
    default: return r.Vender;
    }
}

// Local time as seconds since midnight: 13:05:09 gives 13 * 3600 + 5 * 60 + 9 = 47109.
int SecondsToday(time_t t)
{
    struct tm tmNow;
    localtime_s(&tmNow, &t);
    return tmNow.tm_hour * 3600 + tmNow.tm_min * 60 + tmNow.tm_sec;
}

void Log(MainForm *f, const std::string &strText)
{
    std::vector<std::string> lines; // the line, and what the log says about its file
    AddLog(&f->log, strText, time(nullptr), &lines);
    HWND hBox = GetDlgItem(f->hWnd, IDC_LOG);
    for (const std::string &strLine : lines) {
        LRESULT n = SendMessageW(hBox, LB_ADDSTRING, 0, (LPARAM)Wide(strLine).c_str());
        // Each pass adds one line, so deleting one is enough to hold the cap. The deletion moves
        // the remaining lines up, hence the new line's index drops by one before the box scrolls
        // to it.
        if (SendMessageW(hBox, LB_GETCOUNT, 0, 0) > APPLOG_MAX_LINES)
            SendMessageW(hBox, LB_DELETESTRING, 0, 0), n--;
        SendMessageW(hBox, LB_SETTOPINDEX, (WPARAM)(n > 0 ? n : 0), 0);
    }
}

HWND List(MainForm *f) { return GetDlgItem(f->hWnd, IDC_LIST); }

// Width of a text in the list's font (a line break counts as a blank).
int ListViewTextWidth(HWND hList, const std::string &strText)
{
    std::wstring w = Wide(strText);
    for (wchar_t &c : w)
        if (c == L'\r' || c == L'\n')
            c = L' ';
    return (int)SendMessageW(hList, LVM_GETSTRINGWIDTHW, 0, (LPARAM)w.c_str());
}

// A column is never narrower than its title or its widest cell.
void FitColumns(MainForm *f, const std::vector<const DeviceRow *> &view)
{
    HWND hList = List(f);
    for (int c = 0; c < COLUMNS; c++) {
        int nNeed = ListViewTextWidth(hList, s_aColumns[c].pszTitle) + TITLE_MARGIN;
        int nCell = ListViewTextWidth(hList, s_aColumns[c].pszSample) + CELL_MARGIN;
        // The largest need wins. With a title of 40 pixels, a sample of 90 and a widest cell of
        // 95, the needs are 68, 106 and 111, so the column gets at least 111.
        nNeed = nCell > nNeed ? nCell : nNeed;
        for (const DeviceRow *r : view) {
            nCell = ListViewTextWidth(hList, Cell(*r, c)) + CELL_MARGIN;
            nNeed = nCell > nNeed ? nCell : nNeed;
        }
        // Columns are only widened here, so a width the user dragged larger stays, while one
        // dragged too narrow is widened again at the next refresh.
        if (ListView_GetColumnWidth(hList, c) < nNeed)
            ListView_SetColumnWidth(hList, c, nNeed);
    }
}

// Carries the list's sort markers over to the arrows in the column titles; columns without a sort
// key are left alone.
void ShowMarkers(MainForm *f)
{
    HWND hHeader = ListView_GetHeader(List(f));
    for (int i = 0; i < COLUMNS; i++) {
        if (s_aColumns[i].nSortCol < 0)
            continue;
        HDITEMW hd = {};
        hd.mask = HDI_FORMAT;
        // The present format is read first and only the two arrow bits are changed, so the title's
        // alignment and other format flags survive the write back.
        Header_GetItem(hHeader, i, &hd);
        hd.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
        int m = f->list.anMarkers[s_aColumns[i].nSortCol];
        if (m == SORT_DOWN)
            hd.fmt |= HDF_SORTDOWN;
        else if (m == SORT_UP)
            hd.fmt |= HDF_SORTUP;
        Header_SetItem(hHeader, i, &hd);
    }
}

// The row under the grid's cursor: the selected one, else the first.
const DeviceRow *Selected(MainForm *f)
{
    int i = ListView_GetNextItem(List(f), -1, LVNI_SELECTED);
    if (i < 0 || i >= (int)f->viewMacs.size())
        i = 0;
    // Index 0, the fallback when nothing is selected, exists only in a grid with rows, so the
    // empty case has to leave before the lookup. Callers must expect null.
    if (f->viewMacs.empty())
        return nullptr;
    // The pointer refers to the list's own row, so a caller that opens a window copies the row
    // first.
    return DevListFind(&f->list, f->viewMacs[(size_t)i]);
}

// Shows the rows in the query's order and returns to the row that was selected.
void Refresh(MainForm *f)
{
    HWND hList = List(f);
    std::string strKeep;
    // The selection is kept as a MAC and not as an index, because after a sort or a new answer the
    // same index may show another device.
    int nSel = ListView_GetNextItem(hList, -1, LVNI_SELECTED);
    if (nSel >= 0 && nSel < (int)f->viewMacs.size())
        strKeep = f->viewMacs[(size_t)nSel];
    // Drawing is off while the grid is emptied and refilled, which saves a repaint for each cell;
    // the InvalidateRect after it is switched on again shows the result.
    SendMessageW(hList, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(hList);
    f->viewMacs.clear();
    std::vector<const DeviceRow *> view = DevListView(&f->list);
    for (size_t i = 0; i < view.size(); i++) {
        const DeviceRow &r = *view[i];
        // Filled in step with the inserted items, so viewMacs[i] belongs to grid row i. Selected
        // depends on that match.
        f->viewMacs.push_back(r.MAC);
        for (int c = 0; c < COLUMNS; c++) {
            std::wstring w = Wide(Cell(r, c));
            LVITEMW it = {};
            it.mask = LVIF_TEXT;
            it.iItem = (int)i;
            it.iSubItem = c;
            it.pszText = (LPWSTR)w.c_str();
            // Column 0 creates the item and the later columns only set texts on it, so column 0
            // has to come first.
            if (c == 0)
                SendMessageW(hList, LVM_INSERTITEMW, 0, (LPARAM)&it);
            else
                SendMessageW(hList, LVM_SETITEMTEXTW, i, (LPARAM)&it);
        }
        // If the device is no longer in the view, no row gets selected and Selected falls back to
        // the first one.
        if (!strKeep.empty() && r.MAC == strKeep)
            ListView_SetItemState(hList, (int)i, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
    FitColumns(f, view);
    SendMessageW(hList, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(hList, nullptr, TRUE);
    SetDlgItemInt(f->hWnd, IDC_COUNT, (UINT)f->list.rows.size(), FALSE);
    ShowMarkers(f);
    // Said only when there is something to say.
    char sz[80] = "";
    // With nothing ignored the text stays empty, which also wipes an earlier notice from the
    // status line.
    if (f->list.uIgnored)
        snprintf(sz, sizeof(sz), "%u malformed datagrams ignored", f->list.uIgnored);
    SetDlgText(f->hWnd, IDC_STATUS, sz);
}

// Sends one whole record to the configured address and device port. Any result other than the full
// record size counts as a failure and is logged here, so callers need no message of their own.
bool Broadcast(MainForm *f, const uint8_t *pRecord)
{
    if (NetUdpSendTo(f->s, pRecord, SEARCH_RECORD_SIZE, f->settings.strBroadcastAddr.c_str(),
                     f->settings.nDevicePort) != SEARCH_RECORD_SIZE) {
        Log(f, "Send to " + f->settings.strBroadcastAddr + " failed");
        return false;
    }
    return true;
}

// Serves both the Stop button and a search that ran to its end. The socket is left listening, so
// late answers still reach the list.
void StopSearchUi(MainForm *f)
{
    StopSearch(&f->search);
    KillTimer(f->hWnd, SEND_TIMER);
    EnableWindow(GetDlgItem(f->hWnd, IDC_SEARCH), TRUE);
    EnableWindow(GetDlgItem(f->hWnd, IDC_STOP), FALSE);
    SendDlgItemMessageW(f->hWnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
}

void SendDue(MainForm *f)
{
    // A timer tick means a datagram is due, even when it came a little early.
    uint32_t uNow = NetTickMs();
    // If the next datagram is due at tick 1000 and the timer fires at 990, the difference is -10
    // and uNow is raised to 1000. Otherwise that tick would send nothing and the datagram would
    // wait for the following one.
    if (NetTickDiff(uNow, f->search.uNextTick) < 0)
        uNow = f->search.uNextTick;
    if (SearchDue(&f->search, uNow))
        Broadcast(f, f->aRecord);
    SendDlgItemMessageW(f->hWnd, IDC_PROGRESS, PBM_SETPOS, (WPARAM)f->search.nProgress, 0);
    // Looked at after SearchDue, so a search that has finished stops its timer and gets its
    // buttons back in the same tick.
    if (!f->search.bRunning)
        StopSearchUi(f);
}

void OnSearch(MainForm *f)
{
    EnableWindow(GetDlgItem(f->hWnd, IDC_SEARCH), FALSE);
    DevListClear(&f->list);
    Refresh(f);
    SearchBuildRequest(f->aRecord);
    SearchStart(&f->search, NetTickMs());
    EnableWindow(GetDlgItem(f->hWnd, IDC_STOP), TRUE);
    SendDlgItemMessageW(f->hWnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    // The first datagram goes out at once; the timer set next only spaces the later ones.
    SendDue(f);
    SetTimer(f->hWnd, SEND_TIMER, SEARCH_INTERVAL_MS, nullptr);
}

void OnDatagrams(MainForm *f)
{
    bool bChanged = false;
    unsigned int uIgnored = f->list.uIgnored;
    // The cap hands the window thread back to timers and clicks during a flood of answers. Winsock
    // posts FD_READ again when a read leaves data queued, so the remainder is not forgotten.
    for (int i = 0; i < 256; i++) { // the rest waits for the next FD_READ
        uint8_t aBuf[2048];
        char szFrom[64] = "";
        int n = NetUdpRecvFrom(f->s, aBuf, sizeof(aBuf), szFrom, nullptr);
        if (n <= 0)
            break;
        std::vector<std::string> logs;
        int nKind = DevListHandleDatagram(&f->list, aBuf, (size_t)n, szFrom, NetTickMs(), SecondsToday(time(nullptr)),
                                          &logs, nullptr, nullptr);
        for (const std::string &l : logs)
            Log(f, l);
        if (nKind == DEV_ANSWER || nKind == DEV_BOOT || nKind == DEV_RESULT)
            bChanged = true;
    }
    // One refresh serves the whole batch, since rebuilding the grid for each datagram would be
    // costly. A changed count of ignored datagrams also calls for it, because the status line
    // shows that number.
    if (bChanged || uIgnored != f->list.uIgnored)
        Refresh(f);
}


// The list's clock: a moved device's check asks for searches and ends with
// what answered; a command nobody answered is said.
void OnListTimer(MainForm *f)
{
    uint32_t uNow = NetTickMs();
    if (DevListSearchWanted(&f->list, uNow)) {
        // Built in a buffer of its own, because aRecord holds a request only once OnSearch has
        // run.
        uint8_t aBuf[SEARCH_RECORD_SIZE];
        SearchBuildRequest(aBuf);
        Broadcast(f, aBuf);
    }
    std::vector<std::string> logs;
    int nChanged = DevListTick(&f->list, uNow, &logs);
    for (const std::string &l : logs)
        Log(f, l);
    if (nChanged)
        Refresh(f);
}

void SendOutcome(MainForm *f, const DialogOutcome &o)
{
    uint8_t aBuf[SEARCH_RECORD_SIZE];
    const char *pszWhy = "";
    // A record the encoder turns down is neither sent nor noted; the warning gives the encoder's
    // reason. A failed broadcast is not noted with DevListSent either, so nothing waits for an
    // answer to it.
    if (!SearchRecordEncode(&o.rec, aBuf, &pszWhy)) {
        ShowWarning(f->hWnd, pszWhy);
        return;
    }
    // Its answer (taken, refused, or none) goes to the log box.
    if (Broadcast(f, aBuf))
        DevListSent(&f->list, o.rec, NetTickMs());
}

void OnSettings(MainForm *f, int nId)
{
    const DeviceRow *p = Selected(f);
    if (!p)
        return;
    DeviceRow row = *p; // the list may change while the dialog is open
    std::string strText;
    DialogOutcome o;
    int bSend = 0;
    switch (nId) {
    case IDC_UPDATEIP:
        // The check runs before the dialog opens, and its text tells the user why this row cannot
        // be changed. The software and audio cases follow the same pattern; the MAC case opens its
        // dialog directly.
        if (!DlgUpdateIpOpen(row, &strText))
            return ShowWarning(f->hWnd, strText);
        bSend = RunUpdateIpDialog(f->hWnd, row, f->settings.strDefaultLogin, &o);
        break;
    case IDC_UPDATEMAC:
        bSend = RunUpdateMacDialog(f->hWnd, row, f->settings.strDefaultLogin, &o);
        break;
    case IDC_CHANGESW:
        if (!DlgChangeSoftwareOpen(row, &strText))
            return ShowWarning(f->hWnd, strText);
        bSend = RunChangeSoftwareDialog(f->hWnd, row, &o);
        break;
    case IDC_SETAUDIO:
        if (!DlgSetAudioOpen(row, &strText))
            return ShowWarning(f->hWnd, strText);
        bSend = RunSetAudioDialog(f->hWnd, row, &o);
        break;
    }
    // Nothing is sent unless the dialog returned nonzero, since bSend starts at 0.
    if (bSend)
        SendOutcome(f, o);
}

void OnPlayOrUpgrade(MainForm *f, bool bPlay)
{
    const DeviceRow *p = Selected(f);
    // Without a row or an address there is nothing to connect to, so the command ends silently; a
    // refusal by DlgPlayAllowed is shown.
    if (!p || p->IP.empty())
        return;
    std::string strText;
    if (!DlgPlayAllowed(*p, &strText))
        return ShowWarning(f->hWnd, strText);
    // A copy, because the modal window's message loop still delivers datagrams and timers to this
    // window, and they may change the list meanwhile.
    DeviceRow row = *p;
    FormLogin login;
    login.strUser = DlgText(f->hWnd, IDC_USER);
    login.strPassword = DlgText(f->hWnd, IDC_PASS);
    // Lets the opened window write to this log box; the captured pointer stays valid because the
    // form is static.
    FormLogProc log = [f](const std::string &strText) { Log(f, strText); };
    if (bPlay)
        ShowPlayerForm(f->hWnd, row, login, f->ptz, log);
    else
        ShowUpgradeForm(f->hWnd, row, login, log);
}

void OnExport(MainForm *f)
{
    wchar_t szFile[MAX_PATH] = L"";
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = f->hWnd;
    // Pairs of label and pattern, each ended by a null. The literal's own terminator supplies the
    // second null that closes the list.
    ofn.lpstrFilter = L"*.csv\0*.csv\0*.txt\0*.txt\0";
    ofn.lpstrFile = szFile;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrDefExt = L"csv";
    // OFN_NOCHANGEDIR keeps the dialog from moving the process's current directory to the folder
    // the user browsed to.
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&ofn))
        return;
    std::string strCsv = CsvExport(DevListView(&f->list));
    FILE *fp = _wfopen(szFile, L"wb");
    bool bOk = fp && fwrite(strCsv.data(), 1, strCsv.size(), fp) == strCsv.size();
    // Buffered data may reach the disk only at the close, so a full disk can show up here after
    // fwrite has reported success. The file is closed even when the write fell short.
    if (fp && fclose(fp) != 0)
        bOk = false;
    if (!bOk)
        ShowError(f->hWnd, "Cannot write " + Utf8(szFile));
}

void OnRowMenu(MainForm *f)
{
    HMENU hMenu = LoadMenuW((HINSTANCE)GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDM_ROWMENU));
    POINT pt;
    GetCursorPos(&pt);
    // The chosen item comes back to MainProc as WM_COMMAND with IDM_PLAY or IDM_UPGRADE, which
    // then act on the selected row.
    TrackPopupMenu(GetSubMenu(hMenu, 0), TPM_RIGHTBUTTON, pt.x, pt.y, 0, f->hWnd, nullptr);
    DestroyMenu(hMenu);
}

bool OnCreate(MainForm *f)
{
    HWND hList = List(f);
    ListView_SetExtendedListViewStyle(hList, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    for (int i = 0; i < COLUMNS; i++) {
        // A title's line break ("Data \r\nPort"): the header has one line.
        std::string strText = s_aColumns[i].pszTitle;
        size_t nBreak = strText.find("\r\n");
        if (nBreak != std::string::npos)
            strText.erase(nBreak, 2);
        std::wstring strTitle = Wide(strText);
        LVCOLUMNW col = {};
        col.mask = LVCF_TEXT | LVCF_WIDTH;
        col.pszText = (LPWSTR)strTitle.c_str();
        col.cx = 40; // FitColumns widens it
        SendMessageW(hList, LVM_INSERTCOLUMNW, i, (LPARAM)&col);
    }
    LayoutInit(f->hWnd, s_aLayout, sizeof(s_aLayout) / sizeof(s_aLayout[0]), &f->layout);
    SendDlgItemMessageW(f->hWnd, IDC_PROGRESS, PBM_SETRANGE32, 0, SEARCH_PROGRESS_MAX);
    SetDlgText(f->hWnd, IDC_USER, f->settings.strDefaultLogin);
    SetDlgText(f->hWnd, IDC_PASS, f->settings.strDefaultLogin);
    SetDlgItemTextW(f->hWnd, IDC_COUNT, L"0");
    Refresh(f);
    // Runs for as long as the window exists, unlike SEND_TIMER, which exists only during a search.
    SetTimer(f->hWnd, LIST_TIMER, LIST_TIMER_MS, nullptr);
    // This call also makes the socket nonblocking, which the receive loop in OnDatagrams needs in
    // order to end when the queue is empty.
    return WSAAsyncSelect((SOCKET)f->s, f->hWnd, WM_APP_UDP, FD_READ) == 0;
}

INT_PTR CALLBACK MainProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    MainForm *f = g_pForm;
    if (!f)
        return FALSE;
    switch (uMsg) {
    case WM_INITDIALOG:
        f->hWnd = hWnd;
        if (!OnCreate(f))
            ShowError(hWnd, "Cannot listen for the devices' answers");
        return TRUE;
    case WM_APP_UDP:
        OnDatagrams(f);
        return TRUE;
    case WM_SIZE:
        // A minimized window has no client area to speak of, so laying out the controls for it
        // would squash them.
        if (wParam != SIZE_MINIMIZED)
            LayoutApply(hWnd, f->layout);
        return TRUE;
    case WM_GETMINMAXINFO:
        LayoutMinSize(f->layout, (MINMAXINFO *)lParam);
        return TRUE;
    case WM_TIMER:
        if (wParam == SEND_TIMER)
            SendDue(f);
        else if (wParam == LIST_TIMER)
            OnListTimer(f);
        return TRUE;
    case WM_NOTIFY: {
        NMHDR *ph = (NMHDR *)lParam;
        if (ph->idFrom == IDC_LIST && ph->code == LVN_COLUMNCLICK) {
            int nCol = ((NMLISTVIEW *)lParam)->iSubItem;
            // Titles without a sort key ignore the click: column 2 sorts by IP address, while
            // column 3, the data port, has -1 and does nothing.
            if (nCol >= 0 && nCol < COLUMNS && s_aColumns[nCol].nSortCol >= 0) {
                DevListClickTitle(&f->list, s_aColumns[nCol].nSortCol);
                Refresh(f);
            }
        } else if (ph->idFrom == IDC_LIST && ph->code == NM_RCLICK) {
            OnRowMenu(f);
        }
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_SEARCH: OnSearch(f); break;
        case IDC_STOP: StopSearchUi(f); break;
        case IDC_CLEAR:
            DevListClear(&f->list);
            Refresh(f);
            break;
        case IDC_UPDATEIP:
        case IDC_UPDATEMAC:
        case IDC_CHANGESW:
        case IDC_SETAUDIO: OnSettings(f, LOWORD(wParam)); break;
        case IDC_EXPORT: OnExport(f); break;
        case IDC_CLEARLOG: SendDlgItemMessageW(hWnd, IDC_LOG, LB_RESETCONTENT, 0, 0); break;
        case IDM_PLAY: OnPlayOrUpgrade(f, true); break;
        case IDM_UPGRADE: OnPlayOrUpgrade(f, false); break;
        case IDCANCEL: DestroyWindow(hWnd); break; // Escape or the close box
        }
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return TRUE;
    case WM_DESTROY:
        KillTimer(hWnd, SEND_TIMER);
        // Notifications are cancelled before the socket is closed, and the handle is then marked
        // invalid so that no later code takes it for an open one.
        WSAAsyncSelect((SOCKET)f->s, hWnd, 0, 0);
        NetClose(f->s);
        f->s = NET_INVALID_SOCKET;
        // Makes GetMessageW return 0 in wWinMain, which ends the message loop.
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

} // namespace

HWND MainFormCreate(HINSTANCE hInst)
{
    // Static because MainProc and the log callbacks keep using the form long after this function
    // has returned.
    static MainForm form;
    MainForm *f = &form;
    // Settings, log folder and PTZ table are all found from the program's folder, so the directory
    // the tool was started from does not matter.
    f->strFolder = AppProgramFolder(nullptr);
    LoadNetscrySettings((f->strFolder + "\\netscry.ini").c_str(), &f->settings);
    AppLogInit(&f->log, (f->strFolder + "\\Log").c_str());
    if (!LoadPtzProtocols((f->strFolder + "\\data\\Protocol.dat").c_str(), &f->ptz)) {
        ShowError(nullptr, PTZ_TABLE_MISSING);
        return nullptr;
    }
    // One instance: the tool port is bound exclusively.
    f->s = NetUdpOpen(nullptr, f->settings.nToolPort, 1, 0);
    if (f->s == NET_INVALID_SOCKET) {
        ShowError(nullptr, ALREADY_RUNNING);
        return nullptr;
    }
    g_pForm = f;
    // WM_INITDIALOG is handled inside this call, so the global pointer, the settings and the
    // socket must all be ready by now.
    HWND hWnd = CreateDialogParamW(hInst, MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainProc, 0);
    if (!hWnd) {
        NetClose(f->s);
        g_pForm = nullptr;
    }
    return hWnd;
}
