// ferryd's error line and connection close. See ftperror.h.
#include "ftperror.h"

#include <unistd.h>

#include "sys/process.h"

int RaiseError(int nCode)
{
    trace_print("ERR, raised an error, code = %d\n", nCode);
    return -1;
}

int close_connection(int nSock) { return close(nSock) == 0 ? 0 : -1; }
