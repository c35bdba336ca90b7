// pusher: capture and control program of the device.
#include <stdio.h>
#include <unistd.h>

#include "pusher.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char *argv[])
{
    int nStatus = PusherMain(argc, argv);
    // Helper threads that end on the run flag may still be winding down: leave
    // without static destructors under them.
    fflush(NULL);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the sanitizer's own check: what the run lost is reported here.
    if (nStatus != PUSHER_EXIT_FAILURE)
        __lsan_do_leak_check();
#endif
    _exit(nStatus);
}
