// The fan-out's clock.
#include "media/fanouttick.h"

#include "sys/process.h"

namespace {

unsigned int s_uFanoutTick;
int s_nFanoutDepth;

} // namespace

FanoutScope::FanoutScope()
{
    // Scopes may nest: only the outermost reads the clock, so an inner walk keeps the outer one's
    // tick.
    if (s_nFanoutDepth++ == 0)
        s_uFanoutTick = getTickCount();
}

FanoutScope::~FanoutScope() { s_nFanoutDepth--; }

unsigned int FanoutTick()
{
    return s_nFanoutDepth ? s_uFanoutTick : getTickCount();
}
