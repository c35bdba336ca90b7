// netscry.exe: the device tool's windows over the portable core.
#include <winsock2.h>
#include <windows.h>

#include <commctrl.h>

#include "mainform.h"
#include "netshim.h"

// Sets up the common controls and networking, creates the main window and pumps its messages until
// WM_QUIT. Networking has to start before the window, whose creation opens a socket, and every
// exit after that start cleans it up.
int WINAPI wWinMain(HINSTANCE hInst, HINSTANCE, LPWSTR, int)
{
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_INTERNET_CLASSES |
                                                 ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    if (!NetStartup())
        return 1;
    HWND hMain = MainFormCreate(hInst);
    if (!hMain) {
        NetCleanup();
        return 1;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(hMain, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    NetCleanup();
    return 0;
}
