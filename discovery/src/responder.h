// The WS-Discovery responder: start (address, identity, socket, Hello), the
// loop that answers probes, and the end (Bye). Single-threaded; signals only
// set flags that the loop reads.
#ifndef DISCOVERY_RESPONDER_H
#define DISCOVERY_RESPONDER_H

#ifdef __cplusplus
extern "C" {
#endif

#define DISCOVERY_NAME "discovery"

// Runs the responder with the program's arguments ("-c cfgfile"). Returns 0
// after an orderly end (SIGINT or SIGTERM), -1 when it cannot start.
int DiscoveryMain(int argc, char *argv[]);

// Asks the loop to end, as SIGTERM does (for the signal handler).
void OnSignal(int nSig);

#ifdef __cplusplus
}
#endif

#endif
