// What ferryd's listener and its client processes share below both: the
// error line of a failed step and the close of a connection.
#ifndef FERRYD_FTPERROR_H
#define FERRYD_FTPERROR_H

#ifdef __cplusplus
extern "C" {
#endif

// Prints "ERR, raised an error, code = %d\n" and gives -1. Codes: 2 listen
// failed, 3 accept failed, 4 a send failed, 5 closing the control connection
// failed, 8 bind failed, 15 changing to the root failed or a data socket
// could not be made, 19 a client process could not read its folder, 301 the
// listening socket could not be made.
int RaiseError(int nCode);

// Closes a connection: 0, or -1 when close failed.
int close_connection(int nSock);

#ifdef __cplusplus
}
#endif

#endif
