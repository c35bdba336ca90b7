// ferryd, the device's FTP server: its name, version and every limit in one
// place. One process listens (connections), and forks one process per client
// (ftpsession), which reads commands (ftpcmd), confines paths (ftppath), moves
// data (ftpdata) and lists folders (ftplist).
#ifndef FERRYD_FERRYD_H
#define FERRYD_FERRYD_H

#define FERRYD_NAME "ferryd"
#define FERRYD_VERSION "1.2.0.0"

// The account file, relative to the working folder (/opt/app/bin on the device).
#define FERRYD_CFG_FILE "../cfg/ferryd.cfg"
#define FERRYD_CFG_USERS "USER"      // one key per login name, the password its value
#define FERRYD_CFG_LIMITS "FERRYD"   // the server's own settings
#define FERRYD_CFG_IDLE "IdleTimeout" // seconds a control connection may wait for a command
#define FERRYD_CFG_DATA "DataTimeout" // seconds a data connection may stall
#define FERRYD_CFG_LOGIN "LoginTimeout" // seconds a connection may take to log in
// The device's configuration, next to the account file: without -s the server
// listens where the RTSP server does (SERVER ListenIp).
#define FERRYD_DEVICE_CFG "../cfg/radazed.cfg"

// Control connection.
#define FTP_LINE_MAX 512      // a command line of this many bytes or more (line end included) is refused
#define FTP_ARG_MAX 497       // characters of a command's argument
#define FTP_USER_MAX 63       // characters of a login name
#define FTP_PWD_MAX 127       // characters of a password
#define FTP_PATH_MAX 255      // characters of a resolved path
#define FTP_MKD_MAX 128       // MKD refuses a resolved path of this many characters or more
#define FTP_LOGIN_FAILS 5     // failed PASS commands before the connection is closed
#define FTP_IDLE_S 300        // default of IdleTimeout
#define FTP_LOGIN_S 30        // default of LoginTimeout
#define FTP_SETTING_MAX_S 86400

// Data connections.
#define FTP_DATA_STALL_S 60   // default of DataTimeout
#define FTP_PASV_WAIT_S 30    // a passive listener waits this long for its client
#define FTP_BLOCK 262144      // bytes moved per read and send
#define FTP_REPLY_MS 60000    // a reply that cannot be sent in this time ends the session

// Options.
#define FTP_DEFAULT_PORT 21
#define FTP_DEFAULT_ROOT "./"
#define FTP_DEFAULT_LIMIT 5
#define FTP_LIMIT_MAX 600
#define FTP_PORT_MAX 9999     // option numbers have at most 4 digits
#define FTP_UID_MAX 99999
#define FTP_PRIVILEGED_PORT 1024
#define FTP_DATA_PORT_MIN 1024 // PORT refuses lower ports (no data to the client's services)

#endif
