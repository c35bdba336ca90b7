// The fan-out's clock: one millisecond tick for a whole walk over a
// program's viewers, which the writers of the viewers' queues read too.
#ifndef RIVO_FANOUTTICK_H
#define RIVO_FANOUTTICK_H

// Holds FanoutTick() for the walk over a program's viewers.
struct FanoutScope {
    FanoutScope();
    ~FanoutScope();
    FanoutScope(const FanoutScope &) = delete;
    FanoutScope &operator=(const FanoutScope &) = delete;
};

// The millisecond tick for viewer bookkeeping: while a packet is fanned out
// (or the viewers are flushed), the one read when that began, so a packet
// costs one clock read and not one per viewer.
unsigned int FanoutTick();

#endif
