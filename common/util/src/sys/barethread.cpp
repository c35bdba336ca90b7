#include "sys/barethread.h"

#include <pthread.h>
#include <string.h>

int create_thrd(void *(*pfnThread)(void *), void *pArg)
{
    if (!pfnThread)
        return -1;
    pthread_t tid;
    return pthread_create(&tid, nullptr, pfnThread, pArg) == 0 ? 0 : -1;
}

namespace {

time_t ComputeRefPoint(void)
{
    struct tm tmRef;
    memset(&tmRef, 0, sizeof tmRef);
    tmRef.tm_year = 2009 - 1900;
    tmRef.tm_mon = 0;
    tmRef.tm_mday = 2;
    tmRef.tm_isdst = -1; // let the zone rules decide
    return mktime(&tmRef);
}

} // namespace

time_t get_sync_time_ref_point(void)
{
    // A function-local static is initialised once, even with threads racing.
    static const time_t s_tRef = ComputeRefPoint();
    return s_tRef;
}
