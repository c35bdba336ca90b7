// The main window of the tool: the device list filled by the search, the
// settings dialogs, the log box and file, the export, and Play and Upgrade
// of the selected row. Datagrams reach the window thread through
// WSAAsyncSelect; nothing here blocks on the network.
#ifndef NETSCRY_MAINFORM_H
#define NETSCRY_MAINFORM_H

#include <windows.h>

// Creates and shows the main window. Null when the tool cannot run (the
// reason was shown): the tool port is taken by another instance, or the
// PTZ table is missing.
HWND MainFormCreate(HINSTANCE hInst);

#endif
