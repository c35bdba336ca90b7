// Broken-invariant check of the server's own data structures. Unlike assert()
// it stays in release builds: a double free or a corrupted tree must stop the
// process at once rather than corrupt the heap quietly.
#ifndef RIVO_INVARIANT_H
#define RIVO_INVARIANT_H

#include <stdio.h>
#include <stdlib.h>

#define RIVO_CHECK(cond, text)                                                         \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s: broken invariant: %s (%s:%d)\n", __func__, text,      \
                    __FILE__, __LINE__);                                               \
            abort();                                                                   \
        }                                                                              \
    } while (0)

#endif
