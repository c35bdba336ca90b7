// moru-webkey: makes the web pages' login key and nonce-count file in the
// temporary directory (/mnt/ramdisk0, else /tmp; DEVICE_ROOT applies). The
// start script runs it at boot, before the web server starts and before
// anything can fill the RAM disk: a full RAM disk then stops no login.
// Exit status: 0 both files are ready, 1 not (the reason is on standard
// output), 2 bad usage.
#include "auth/webdigest.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 1) {
        fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    return WebDigestPrepare() ? 0 : 1;
}
