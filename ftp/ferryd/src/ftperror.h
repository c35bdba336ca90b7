// What ferryd's listener and its client processes share below both: the
// error line of a failed step and the close of a connection.
#ifndef FERRYD_FTPERROR_H
#define FERRYD_FTPERROR_H

#ifdef __cplusplus
extern "C" {
#endif

// The codes of the error line; their numbers are what the line shows. The
// root and a data socket share one.
enum FtpErrorCode {
    FTP_ERR_LISTEN = 2,        // listen failed
    FTP_ERR_ACCEPT = 3,        // accept (or the wait for it) failed
    FTP_ERR_SEND = 4,          // a reply could not be sent
    FTP_ERR_CLOSE = 5,         // closing the control connection failed
    FTP_ERR_BIND = 8,          // bind failed
    FTP_ERR_ROOT = 15,         // the listener could not change to the root
    FTP_ERR_DATA_SOCKET = 15,  // a data socket could not be made
    FTP_ERR_CLIENT_ROOT = 19,  // a client process could not read its folder
    FTP_ERR_SOCKET = 301,      // the listening socket could not be made
};

// Prints "ERR, raised an error, code = %d\n" and gives -1.
int RaiseError(int nCode);

// Closes a connection: 0, or -1 when close failed.
int close_connection(int nSock);

#ifdef __cplusplus
}
#endif

#endif
