// Control and resource numbers of netscry.exe (shared by the .rc and the code;
// the tests drive the controls by these numbers through winctl).
#ifndef NETSCRY_RESOURCE_H
#define NETSCRY_RESOURCE_H

// Plain integer ids that tie the dialog templates to the code that opens them and reaches their
// controls. The IDD_ values name templates, the IDC_ values go to GetDlgItem and the calls built
// on it, and the numbers are grouped in ranges by window. The .rc and the tests use the same
// numbers, so a changed value has to change for them too.
#define IDD_MAIN 100
#define IDD_UPDATEIP 101
#define IDD_UPDATEMAC 102
#define IDD_SETCAMERA 103
#define IDD_SOFTWARE 104
#define IDD_AUDIO 105
#define IDD_UPGRADE 106
#define IDD_PLAYER 107
#define IDM_ROWMENU 110

// Main window.
#define IDC_LIST 1001
#define IDC_SEARCH 1002
#define IDC_STOP 1003
#define IDC_CLEAR 1004
#define IDC_UPDATEIP 1005
#define IDC_UPDATEMAC 1006
#define IDC_CHANGESW 1007
#define IDC_SETAUDIO 1008
#define IDC_SETCAMERA 1009
#define IDC_EXPORT 1010
#define IDC_CLEARLOG 1011
#define IDC_COUNT 1012
#define IDC_PROGRESS 1013
#define IDC_LOG 1014
#define IDC_USER 1015
#define IDC_PASS 1016
#define IDC_STATUS 1017
#define IDM_PLAY 1020
#define IDM_UPGRADE 1021

// Settings dialogs.
#define IDC_OLDIP 1101
#define IDC_OLDMASK 1102
#define IDC_OLDGW 1103
#define IDC_NEWIP 1104
#define IDC_NEWMASK 1105
#define IDC_NEWGW 1106
#define IDC_DLGUSER 1107
#define IDC_DLGPASS 1108
#define IDC_OLDMAC 1110
// Code reaches the parts as IDC_MAC1 + i for i from 0 to 5, so the last is 1111 + 5 = 1116. Keep
// 1112 to 1116 free of other controls and the six edits in sequence.
#define IDC_MAC1 1111 // ..1116: the six parts
#define IDC_SWTYPE 1120
#define IDC_AUDIOIN 1121
#define IDC_VOLUME 1122

// Firmware upgrade.
#define IDC_FWSEL 1201
#define IDC_FWFILE 1202
#define IDC_FWUPLOAD 1203
#define IDC_FWPROGRESS 1204

// Live view.
#define IDC_VIDEO 1301
#define IDC_STATE 1302
#define IDC_RATE 1303
#define IDC_FRAMES 1304
#define IDC_DEVIP 1305
#define IDC_VERSION 1306
#define IDC_AUDIOKIND 1307
#define IDC_VIDEOKIND 1308
#define IDC_SPEED 1309
#define IDC_RELAYON 1310
#define IDC_RELAYOFF 1311
#define IDC_AUDIOON 1312
#define IDC_AUDIOOFF 1313
#define IDC_TALKON 1314
#define IDC_TALKOFF 1315
#define IDC_PTZPAD 1316
#define IDC_BTUP 1321
#define IDC_BTDOWN 1322
#define IDC_BTLEFT 1323
#define IDC_BTRIGHT 1324
#define IDC_BTZOOMIN 1325
#define IDC_BTZOOMOUT 1326
#define IDC_BTLEFTUP 1327
#define IDC_BTLEFTDOWN 1328
#define IDC_BTRIGHTUP 1329
#define IDC_BTRIGHTDOWN 1330
#define IDC_BTAUTOPAN 1331

#endif
