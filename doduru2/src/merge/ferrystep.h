// Starting ferryd, the device's FTP server. pusher starts it at start-up and
// again after a configuration merge that wrote MAIN FtpPort or USERS SuperUser
// or SuperPwd (and counted no reboot); nothing else starts or stops it.
#ifndef PUSHER_FERRYSTEP_H
#define PUSHER_FERRYSTEP_H

#define FERRYD_PROGRAM "/opt/app/bin/ferryd"
#define FERRYD_ACCOUNTS "/opt/app/cfg/ferryd.cfg"
#define FERRYD_ACCOUNT_SECTION "USER"
#define FERRYD_DEFAULT_ROOT "/ftproot/"
#define FERRYD_PORT_WAIT_MS 3000 // for the port of a killed ferryd to come free

// Ends a running ferryd ("killall -9 ferryd"), writes the super account of
// the configuration pszCfgPath (USERS SuperUser = SuperPwd) into section USER
// of ferryd.cfg as its only account (mode 0600), creates the root MAIN
// FtpRoot ("/ftproot/" when empty) when missing, and starts
// "ferryd -p <MAIN FtpPort> -c <root> -d" without waiting for it (it keeps
// pusher's working folder, /opt/app/bin, and finds ../cfg/ferryd.cfg there).
// 1 when ferryd was started, 0 when not (logged): a root that is no absolute
// path without "..", or a failed start.
int FerrydRestart(const char *pszCfgPath);

#endif
