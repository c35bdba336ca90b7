// pusher's start-up, main loop and shutdown: the top of the program, which
// only main.cpp (and tests) include. Start-up brings the modules up in order
// and wires them (the push sessions' hooks, the camera-control handler, the
// motion reports), the main loop serves the command queue and the message
// queue, runs the restart asked for and refreshes the router mappings, and
// shutdown takes back what start-up brought up, in the reverse order. The
// program-wide state the other modules read is pushstate.h.
//
// The process stops only through the run flag (pushstate.h): a signal, a
// push thread that gives up or a restart path calls PusherStop, the main loop
// ends, waits for the push threads (at most PUSHER_THREAD_WAIT_MS) and tears
// everything down in order, then PusherMain returns the exit status. Nothing
// but the signal handler's crash path ends the process from another place.
#ifndef PUSHER_PUSHER_H
#define PUSHER_PUSHER_H

#include "base/pushstate.h"

#define PUSHER_NAME "doduru2"
#define PUSHER_DEFAULT_CFG "radazed.cfg"

#define PUSHER_LOOP_MS 50             // one main-loop cycle
#define PUSHER_UPNP_REFRESH_S 180     // router mappings are refreshed this often
#define PUSHER_IR_POLL_CYCLES 20      // the IR input is polled after more cycles than this
#define PUSHER_THREAD_GAP_MS 1500     // between the starts of two push threads
#define PUSHER_THREAD_WAIT_MS 5000    // shutdown waits this long for the push threads

// The program: 0 after an orderly stop (or the status given to PusherStop),
// PUSHER_EXIT_SIGINT after SIGINT or SIGTERM, PUSHER_EXIT_FAILURE after a start-up
// failure. "-v" alone prints the banner and gives 0.
int PusherMain(int argc, char *argv[]);

#endif
