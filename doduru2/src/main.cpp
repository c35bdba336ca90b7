// pusher: capture and control program of the device.
#include <stdio.h>
#include <unistd.h>

#include "pusher.h"

int main(int argc, char *argv[])
{
    int nStatus = PusherMain(argc, argv);
    // Helper threads that end on the run flag may still be winding down: leave
    // without static destructors under them.
    fflush(NULL);
    _exit(nStatus);
}
