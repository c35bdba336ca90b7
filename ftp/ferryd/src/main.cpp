// ferryd: the device's FTP server. main only wires the modules.
#include <stdio.h>

#include "accounts.h"
#include "connections.h"
#include "ferryd.h"
#include "options.h"
#include "sys/process.h"

int main(int argc, char *argv[])
{
    // Lines reach a pipe as they are written, before any fork copies them.
    setvbuf(stdout, NULL, _IOLBF, 0);
    trace_print("%s\nversion %s built on %s\n\n", FERRYD_NAME, FERRYD_VERSION, __DATE__);
    // The usage line only for a start without the options it needs.
    if (argc < 2)
        trace_print("Usage:%s [-p port] [-c rootdir] [-d].\r\n", argc > 0 ? argv[0] : FERRYD_NAME);

    FtpOptions stOpts;
    const int nParsed = ParseOptions(&stOpts, argc, argv);
    if (nParsed < 0)
        return 0;
    if (nParsed > 0)
        return 1;

    // A server without its accounts cannot serve anyone: a failure, not 0.
    if (!FtpAccountsLoad(FERRYD_CFG_FILE)) {
        trace_print("Ferryd read cfg file(%s) failure, exit!\r\n", FERRYD_CFG_FILE);
        return 1;
    }
    stOpts.nIdleSec = FtpAccountsSeconds(FERRYD_CFG_IDLE, FTP_IDLE_S);
    stOpts.nDataSec = FtpAccountsSeconds(FERRYD_CFG_DATA, FTP_DATA_STALL_S);
    stOpts.nLoginSec = FtpAccountsSeconds(FERRYD_CFG_LOGIN, FTP_LOGIN_S);
    FtpOptionsListenLikeRtsp(&stOpts, FERRYD_DEVICE_CFG);

    return create_socket(&stOpts);
}
