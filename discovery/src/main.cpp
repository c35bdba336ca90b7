// discovery: the WS-Discovery responder of the device.
#include "responder.h"

int main(int argc, char *argv[]) { return DiscoveryMain(argc, argv) == 0 ? 0 : 1; }
