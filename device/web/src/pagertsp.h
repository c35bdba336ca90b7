// pagertsp: the pages' few requests to the device's own streaming server
// (rivo.exe on SERVER ListenPort of this host): a live program's manual
// recording (RECORDEX, which rivo.exe takes from a viewer of the program who
// logged in at level 0 or 1) and the wireless scan (GETWIFIROUTERS, the super
// user's UserAuth token). One blocking connection per request, every wait
// bounded.
#ifndef DEVICE_WEB_PAGERTSP_H
#define DEVICE_WEB_PAGERTSP_H

#include <string>

// Starts (bStart) or stops the manual recording of the live program
// strStream ("ch1-s1") as the account strUser whose password the
// configuration holds (the account that logged in to the page). 1 with
// rivo.exe's status line in *pStatus ("RTSP/1.0 200 OK"); 0 with the reason.
int PageRtspRecord(const std::string &strCfg, const std::string &strUser, const std::string &strStream, bool bStart,
                   std::string *pStatus, std::string *pWhy);

// The wireless networks rivo.exe's scan found: one line per network
// ("name [address] quality security"), "" for none. 1 answered, 0 with the
// reason.
int PageRtspWifiScan(const std::string &strCfg, std::string *pList, std::string *pWhy);

// The password the configuration holds for an account ("" when none).
std::string PageAccountPassword(const std::string &strCfg, const std::string &strUser);

#endif
