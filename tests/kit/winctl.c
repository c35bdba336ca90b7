/* winctl: drives the windows of a program under test by captions, control
 * numbers and texts (never by screen coordinates), and reads them back.
 *
 *   winctl wait CAPTION                      the window exists
 *   winctl gone CAPTION                      the window is gone
 *   winctl click CAPTION #ID|TEXT            a button (posted: a modal dialog it opens does not block us)
 *   winctl command CAPTION ID                WM_COMMAND ID (menu items)
 *   winctl settext CAPTION #ID TEXT          WM_SETTEXT
 *   winctl gettext CAPTION #ID               prints the control's text
 *   winctl enabled CAPTION #ID               prints 1 or 0
 *   winctl rect CAPTION #ID                  prints the control's screen rectangle: LEFT TOP WIDTH HEIGHT
 *   winctl setip CAPTION #ID A.B.C.D         an IP-address control
 *   winctl char CAPTION #ID CODE             posts WM_CHAR CODE to a control
 *   winctl select CAPTION #ID N              selects item N of a combo box or list view
 *   winctl rows CAPTION #ID                  list view: one line per row, cells joined by tabs
 *   winctl header CAPTION #ID                list view titles: TITLE<tab>none|up|down
 *   winctl colfit CAPTION #ID                list view columns: TITLE<tab>WIDTH<tab>TITLE TEXT WIDTH<tab>WIDEST
 *                                            CELL TEXT WIDTH (texts measured by the list view itself)
 *   winctl checked CAPTION #ID               prints 1 or 0 (a check box or push-like button held down)
 *   winctl maximize CAPTION                  the window maximized, as by its maximize button
 *   winctl restore CAPTION                   back to its size before
 *   winctl client CAPTION                    the window's client rectangle on the screen: LEFT TOP WIDTH HEIGHT
 *   winctl colclick CAPTION #ID N            list view: the title of column N clicked (LVN_COLUMNCLICK)
 *   winctl lines CAPTION #ID                 list box lines
 *   winctl mouse CAPTION #ID down|up [ctrl]  a button press inside a control (at its centre)
 *   winctl barclick CAPTION #ID PERMILLE     a click at PERMILLE/1000 of a control's width
 *   winctl box TEXT BUTTON                   waits for a message box holding TEXT, prints
 *                                            "caption<tab>text", presses BUTTON (OK, Yes, No, ...)
 *   winctl close CAPTION                     WM_CLOSE
 * Every wait has a deadline: WINCTL_TIMEOUT seconds (default 60). Exit 0 done,
 * 1 failed (with a message on stderr), 2 bad usage. */
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static DWORD g_dwTimeoutMs = 60000;

static void Out(const wchar_t *psz)
{
    /* UTF-8 on stdout whatever the console is */
    int n = WideCharToMultiByte(CP_UTF8, 0, psz, -1, NULL, 0, NULL, NULL);
    char *p = (char *)malloc((size_t)n + 1);
    if (!p)
        return;
    WideCharToMultiByte(CP_UTF8, 0, psz, -1, p, n, NULL, NULL);
    fputs(p, stdout);
    free(p);
}

struct FindCtx {
    const wchar_t *pszCaption;
    const wchar_t *pszText; /* message box text to look for */
    HWND hFound;
};

static BOOL CALLBACK FindTop(HWND h, LPARAM l)
{
    struct FindCtx *c = (struct FindCtx *)l;
    wchar_t sz[512];
    if (!IsWindowVisible(h))
        return TRUE;
    GetWindowTextW(h, sz, 512);
    if (wcscmp(sz, c->pszCaption) == 0) {
        c->hFound = h;
        return FALSE;
    }
    return TRUE;
}

static HWND FindNow(const wchar_t *pszCaption)
{
    struct FindCtx c = {pszCaption, NULL, NULL};
    EnumWindows(FindTop, (LPARAM)&c);
    return c.hFound;
}

static HWND WaitWindow(const wchar_t *pszCaption)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        HWND h = FindNow(pszCaption);
        if (h)
            return h;
        if (GetTickCount() - dwStart > g_dwTimeoutMs) {
            fwprintf(stderr, L"winctl: no window \"%ls\"\n", pszCaption);
            exit(1);
        }
        Sleep(50);
    }
}

struct ChildCtx {
    const wchar_t *pszText;
    HWND hFound;
};

static BOOL CALLBACK FindChildText(HWND h, LPARAM l)
{
    struct ChildCtx *c = (struct ChildCtx *)l;
    wchar_t sz[512];
    GetWindowTextW(h, sz, 512);
    if (wcscmp(sz, c->pszText) == 0 && IsWindowVisible(h)) {
        c->hFound = h;
        return FALSE;
    }
    return TRUE;
}

/* "#123" names a control number, anything else a control text. */
static HWND Control(HWND hTop, const wchar_t *pszWhich)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        HWND h = NULL;
        if (pszWhich[0] == L'#') {
            h = GetDlgItem(hTop, _wtoi(pszWhich + 1));
        } else {
            struct ChildCtx c = {pszWhich, NULL};
            EnumChildWindows(hTop, FindChildText, (LPARAM)&c);
            h = c.hFound;
        }
        if (h)
            return h;
        if (GetTickCount() - dwStart > g_dwTimeoutMs) {
            fwprintf(stderr, L"winctl: no control %ls\n", pszWhich);
            exit(1);
        }
        Sleep(50);
    }
}

/* A buffer in the other process for the messages that carry pointers. */
struct Remote {
    HANDLE hProc;
    void *p;
};

static struct Remote RemoteAlloc(HWND h, SIZE_T n)
{
    struct Remote r = {NULL, NULL};
    DWORD dwPid = 0;
    GetWindowThreadProcessId(h, &dwPid);
    r.hProc = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, dwPid);
    if (r.hProc)
        r.p = VirtualAllocEx(r.hProc, NULL, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!r.p) {
        fwprintf(stderr, L"winctl: no memory in the other process (%lu)\n", GetLastError());
        exit(1);
    }
    return r;
}

static void RemoteFree(struct Remote *r)
{
    VirtualFreeEx(r->hProc, r->p, 0, MEM_RELEASE);
    CloseHandle(r->hProc);
}

static void Put(struct Remote *r, SIZE_T nOff, const void *pData, SIZE_T n)
{
    WriteProcessMemory(r->hProc, (char *)r->p + nOff, pData, n, NULL);
}

static void Get(struct Remote *r, SIZE_T nOff, void *pData, SIZE_T n)
{
    ReadProcessMemory(r->hProc, (char *)r->p + nOff, pData, n, NULL);
}

#define TEXT_MAX 1024

static void ListViewText(HWND hList, struct Remote *r, int nItem, int nSub, wchar_t *pszOut)
{
    LVITEMW it;
    memset(&it, 0, sizeof(it));
    it.iSubItem = nSub;
    it.pszText = (LPWSTR)((char *)r->p + sizeof(it));
    it.cchTextMax = TEXT_MAX;
    Put(r, 0, &it, sizeof(it));
    SendMessageW(hList, LVM_GETITEMTEXTW, (WPARAM)nItem, (LPARAM)r->p);
    Get(r, sizeof(it), pszOut, TEXT_MAX * sizeof(wchar_t));
    pszOut[TEXT_MAX - 1] = 0;
}

static int Rows(HWND hList)
{
    struct Remote r = RemoteAlloc(hList, sizeof(LVITEMW) + TEXT_MAX * sizeof(wchar_t));
    int nRows = (int)SendMessageW(hList, LVM_GETITEMCOUNT, 0, 0);
    int nCols = (int)SendMessageW((HWND)SendMessageW(hList, LVM_GETHEADER, 0, 0), HDM_GETITEMCOUNT, 0, 0);
    wchar_t sz[TEXT_MAX];
    for (int i = 0; i < nRows; i++) {
        for (int c = 0; c < nCols; c++) {
            ListViewText(hList, &r, i, c, sz);
            if (c)
                Out(L"\t");
            Out(sz);
        }
        Out(L"\n");
    }
    RemoteFree(&r);
    return 0;
}

static int Header(HWND hList)
{
    HWND hHeader = (HWND)SendMessageW(hList, LVM_GETHEADER, 0, 0);
    struct Remote r = RemoteAlloc(hList, sizeof(HDITEMW) + TEXT_MAX * sizeof(wchar_t));
    int n = (int)SendMessageW(hHeader, HDM_GETITEMCOUNT, 0, 0);
    for (int i = 0; i < n; i++) {
        HDITEMW hd;
        wchar_t sz[TEXT_MAX];
        memset(&hd, 0, sizeof(hd));
        hd.mask = HDI_TEXT | HDI_FORMAT;
        hd.pszText = (LPWSTR)((char *)r.p + sizeof(hd));
        hd.cchTextMax = TEXT_MAX;
        Put(&r, 0, &hd, sizeof(hd));
        SendMessageW(hHeader, HDM_GETITEMW, (WPARAM)i, (LPARAM)r.p);
        Get(&r, 0, &hd, sizeof(hd));
        Get(&r, sizeof(hd), sz, sizeof(sz));
        sz[TEXT_MAX - 1] = 0;
        for (wchar_t *p = sz; *p; p++)
            if (*p == L'\r' || *p == L'\n')
                *p = L' ';
        Out(sz);
        Out((hd.fmt & HDF_SORTUP) ? L"\tup\n" : (hd.fmt & HDF_SORTDOWN) ? L"\tdown\n" : L"\tnone\n");
    }
    RemoteFree(&r);
    return 0;
}

/* LB_GETTEXT is copied between processes by the system, like WM_GETTEXT:
 * our own buffer is the one to give. */
static int Lines(HWND hBox)
{
    int n = (int)SendMessageW(hBox, LB_GETCOUNT, 0, 0);
    for (int i = 0; i < n; i++) {
        wchar_t sz[8192];
        int nLen = (int)SendMessageW(hBox, LB_GETTEXTLEN, (WPARAM)i, 0);
        if (nLen < 0 || nLen >= 8192)
            continue;
        sz[0] = 0;
        SendMessageW(hBox, LB_GETTEXT, (WPARAM)i, (LPARAM)sz);
        sz[nLen] = 0;
        Out(sz);
        Out(L"\n");
    }
    return 0;
}

static int Select(HWND hCtl, int nItem)
{
    wchar_t szClass[64];
    GetClassNameW(hCtl, szClass, 64);
    if (_wcsicmp(szClass, L"ComboBox") == 0) {
        SendMessageW(hCtl, CB_SETCURSEL, (WPARAM)nItem, 0);
        PostMessageW(GetParent(hCtl), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hCtl), CBN_SELCHANGE), (LPARAM)hCtl);
        return 0;
    }
    struct Remote r = RemoteAlloc(hCtl, sizeof(LVITEMW));
    LVITEMW it;
    memset(&it, 0, sizeof(it));
    it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    it.state = LVIS_SELECTED | LVIS_FOCUSED;
    Put(&r, 0, &it, sizeof(it));
    SendMessageW(hCtl, LVM_SETITEMSTATE, (WPARAM)nItem, (LPARAM)r.p);
    RemoteFree(&r);
    return 0;
}

/* A click on a column title: the header gets the button press in the middle
 * of the item (its own coordinates), as from the mouse. */
static int ColumnClick(HWND hList, int nColumn)
{
    HWND hHeader = (HWND)SendMessageW(hList, LVM_GETHEADER, 0, 0);
    struct Remote r = RemoteAlloc(hList, sizeof(RECT));
    RECT rc;
    memset(&rc, 0, sizeof(rc));
    SendMessageW(hHeader, HDM_GETITEMRECT, (WPARAM)nColumn, (LPARAM)r.p);
    Get(&r, 0, &rc, sizeof(rc));
    RemoteFree(&r);
    LPARAM pt = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    PostMessageW(hHeader, WM_LBUTTONDOWN, MK_LBUTTON, pt);
    PostMessageW(hHeader, WM_LBUTTONUP, 0, pt);
    return 0;
}

/* Width of a text as the list view measures it (LVM_GETSTRINGWIDTH). */
static int StringWidth(HWND hList, struct Remote *r, const wchar_t *psz)
{
    wchar_t sz[TEXT_MAX];
    int i = 0;
    for (; psz[i] && i < TEXT_MAX - 1; i++)
        sz[i] = psz[i] == L'\r' || psz[i] == L'\n' ? L' ' : psz[i];
    sz[i] = 0;
    Put(r, 0, sz, sizeof(sz));
    return (int)SendMessageW(hList, LVM_GETSTRINGWIDTHW, 0, (LPARAM)r->p);
}

static int ColumnFit(HWND hList)
{
    HWND hHeader = (HWND)SendMessageW(hList, LVM_GETHEADER, 0, 0);
    struct Remote r = RemoteAlloc(hList, sizeof(HDITEMW) + sizeof(LVITEMW) + TEXT_MAX * sizeof(wchar_t));
    int nCols = (int)SendMessageW(hHeader, HDM_GETITEMCOUNT, 0, 0);
    int nRows = (int)SendMessageW(hList, LVM_GETITEMCOUNT, 0, 0);
    for (int c = 0; c < nCols; c++) {
        HDITEMW hd;
        wchar_t szTitle[TEXT_MAX], szCell[TEXT_MAX], szLine[TEXT_MAX + 64];
        memset(&hd, 0, sizeof(hd));
        hd.mask = HDI_TEXT;
        hd.pszText = (LPWSTR)((char *)r.p + sizeof(hd));
        hd.cchTextMax = TEXT_MAX;
        Put(&r, 0, &hd, sizeof(hd));
        SendMessageW(hHeader, HDM_GETITEMW, (WPARAM)c, (LPARAM)r.p);
        Get(&r, sizeof(hd), szTitle, sizeof(szTitle));
        szTitle[TEXT_MAX - 1] = 0;
        int nWidth = (int)SendMessageW(hList, LVM_GETCOLUMNWIDTH, (WPARAM)c, 0);
        int nTitle = StringWidth(hList, &r, szTitle);
        int nCell = 0;
        for (int i = 0; i < nRows; i++) {
            ListViewText(hList, &r, i, c, szCell);
            int n = StringWidth(hList, &r, szCell);
            nCell = n > nCell ? n : nCell;
        }
        for (wchar_t *p = szTitle; *p; p++)
            if (*p == L'\r' || *p == L'\n')
                *p = L' ';
        swprintf(szLine, TEXT_MAX + 64, L"%ls\t%d\t%d\t%d\n", szTitle, nWidth, nTitle, nCell);
        Out(szLine);
    }
    RemoteFree(&r);
    return 0;
}

static BOOL CALLBACK FindBox(HWND h, LPARAM l)
{
    struct FindCtx *c = (struct FindCtx *)l;
    wchar_t szClass[64], sz[2048];
    if (!IsWindowVisible(h))
        return TRUE;
    GetClassNameW(h, szClass, 64);
    if (wcscmp(szClass, L"#32770") != 0)
        return TRUE;
    HWND hText = GetDlgItem(h, 0xFFFF); /* the message text of a message box */
    if (!hText)
        return TRUE;
    GetWindowTextW(hText, sz, 2048);
    if (wcsstr(sz, c->pszText)) {
        c->hFound = h;
        return FALSE;
    }
    return TRUE;
}

static int Box(const wchar_t *pszText, const wchar_t *pszButton)
{
    DWORD dwStart = GetTickCount();
    struct FindCtx c = {NULL, pszText, NULL};
    while (!c.hFound) {
        EnumWindows(FindBox, (LPARAM)&c);
        if (c.hFound)
            break;
        if (GetTickCount() - dwStart > g_dwTimeoutMs) {
            fwprintf(stderr, L"winctl: no message box with \"%ls\"\n", pszText);
            return 1;
        }
        Sleep(50);
    }
    wchar_t szCaption[512], sz[2048];
    GetWindowTextW(c.hFound, szCaption, 512);
    GetWindowTextW(GetDlgItem(c.hFound, 0xFFFF), sz, 2048);
    Out(szCaption);
    Out(L"\t");
    Out(sz);
    Out(L"\n");
    int nId = _wcsicmp(pszButton, L"Yes") == 0 ? IDYES : _wcsicmp(pszButton, L"No") == 0 ? IDNO
            : _wcsicmp(pszButton, L"Cancel") == 0 ? IDCANCEL : IDOK;
    PostMessageW(c.hFound, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED), (LPARAM)GetDlgItem(c.hFound, nId));
    return 0;
}

static int Mouse(HWND hCtl, const wchar_t *pszWhat, int bCtrl, int nPermille)
{
    RECT rc;
    GetClientRect(hCtl, &rc);
    int x = nPermille >= 0 ? (int)((rc.right * (long)nPermille) / 1000) : rc.right / 2;
    int y = rc.bottom / 2;
    WPARAM wKeys = bCtrl ? MK_CONTROL : 0;
    if (wcscmp(pszWhat, L"down") == 0 || wcscmp(pszWhat, L"click") == 0)
        PostMessageW(hCtl, WM_LBUTTONDOWN, wKeys | MK_LBUTTON, MAKELPARAM(x, y));
    if (wcscmp(pszWhat, L"up") == 0 || wcscmp(pszWhat, L"click") == 0)
        PostMessageW(hCtl, WM_LBUTTONUP, wKeys, MAKELPARAM(x, y));
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fwprintf(stderr, L"usage: winctl VERB ARGS (see the source)\n");
        return 2;
    }
    const wchar_t *pszTimeout = _wgetenv(L"WINCTL_TIMEOUT");
    if (pszTimeout && _wtoi(pszTimeout) > 0)
        g_dwTimeoutMs = (DWORD)_wtoi(pszTimeout) * 1000;
    const wchar_t *v = argv[1];
    if (wcscmp(v, L"box") == 0)
        return argc == 4 ? Box(argv[2], argv[3]) : 2;
    if (wcscmp(v, L"gone") == 0) {
        DWORD dwStart = GetTickCount();
        while (FindNow(argv[2])) {
            if (GetTickCount() - dwStart > g_dwTimeoutMs) {
                fwprintf(stderr, L"winctl: window \"%ls\" stays\n", argv[2]);
                return 1;
            }
            Sleep(50);
        }
        return 0;
    }
    HWND hTop = WaitWindow(argv[2]);
    if (wcscmp(v, L"wait") == 0)
        return 0;
    if (wcscmp(v, L"close") == 0)
        return PostMessageW(hTop, WM_CLOSE, 0, 0) ? 0 : 1;
    if (wcscmp(v, L"maximize") == 0)
        return PostMessageW(hTop, WM_SYSCOMMAND, SC_MAXIMIZE, 0) ? 0 : 1;
    if (wcscmp(v, L"restore") == 0)
        return PostMessageW(hTop, WM_SYSCOMMAND, SC_RESTORE, 0) ? 0 : 1;
    if (wcscmp(v, L"client") == 0) {
        RECT rc;
        POINT pt = {0, 0};
        wchar_t sz[96];
        GetClientRect(hTop, &rc);
        ClientToScreen(hTop, &pt);
        swprintf(sz, 96, L"%ld %ld %ld %ld\n", pt.x, pt.y, rc.right, rc.bottom);
        Out(sz);
        return 0;
    }
    if (wcscmp(v, L"command") == 0 && argc == 4)
        return PostMessageW(hTop, WM_COMMAND, MAKEWPARAM(_wtoi(argv[3]), 0), 0) ? 0 : 1;
    if (argc < 4)
        return 2;
    HWND hCtl = Control(hTop, argv[3]);
    if (wcscmp(v, L"click") == 0) {
        if (!IsWindowEnabled(hCtl)) {
            fwprintf(stderr, L"winctl: %ls is disabled\n", argv[3]);
            return 1;
        }
        return PostMessageW(GetParent(hCtl), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hCtl), BN_CLICKED), (LPARAM)hCtl)
                   ? 0 : 1;
    }
    if (wcscmp(v, L"settext") == 0 && argc == 5)
        return SendMessageW(hCtl, WM_SETTEXT, 0, (LPARAM)argv[4]) ? 0 : 1;
    if (wcscmp(v, L"gettext") == 0) {
        wchar_t sz[4096];
        sz[0] = 0;
        SendMessageW(hCtl, WM_GETTEXT, 4096, (LPARAM)sz);
        Out(sz);
        Out(L"\n");
        return 0;
    }
    if (wcscmp(v, L"rect") == 0) {
        RECT rc;
        wchar_t sz[96];
        GetWindowRect(hCtl, &rc);
        swprintf(sz, 96, L"%ld %ld %ld %ld\n", rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
        Out(sz);
        return 0;
    }
    if (wcscmp(v, L"enabled") == 0) {
        Out(IsWindowEnabled(hCtl) ? L"1\n" : L"0\n");
        return 0;
    }
    if (wcscmp(v, L"setip") == 0 && argc == 5) {
        unsigned a, b, c, d;
        if (swscanf(argv[4], L"%u.%u.%u.%u", &a, &b, &c, &d) != 4)
            return 2;
        SendMessageW(hCtl, IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d));
        return 0;
    }
    if (wcscmp(v, L"char") == 0 && argc == 5)
        return SendMessageW(hCtl, WM_CHAR, (WPARAM)_wtoi(argv[4]), 1), 0;
    if (wcscmp(v, L"select") == 0 && argc == 5)
        return Select(hCtl, _wtoi(argv[4]));
    if (wcscmp(v, L"rows") == 0)
        return Rows(hCtl);
    if (wcscmp(v, L"colclick") == 0 && argc == 5)
        return ColumnClick(hCtl, _wtoi(argv[4]));
    if (wcscmp(v, L"header") == 0)
        return Header(hCtl);
    if (wcscmp(v, L"colfit") == 0)
        return ColumnFit(hCtl);
    if (wcscmp(v, L"checked") == 0) {
        Out(SendMessageW(hCtl, BM_GETCHECK, 0, 0) == BST_CHECKED ? L"1\n" : L"0\n");
        return 0;
    }
    if (wcscmp(v, L"lines") == 0)
        return Lines(hCtl);
    if (wcscmp(v, L"mouse") == 0 && argc >= 5)
        return Mouse(hCtl, argv[4], argc >= 6 && wcscmp(argv[5], L"ctrl") == 0, -1);
    if (wcscmp(v, L"barclick") == 0 && argc == 5)
        return Mouse(hCtl, L"click", 0, _wtoi(argv[4]));
    fwprintf(stderr, L"winctl: unknown verb %ls\n", v);
    return 2;
}
