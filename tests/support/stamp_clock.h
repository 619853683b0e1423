// Waiting for the clock that file systems stamp changes with to pass the
// present, so that a folder made or changed before the call is no longer
// within the tick of a reading begun after it (the folder index keeps a
// listing only then). It waits one tick of that clock at most, whatever the
// machine's speed: what is awaited is the clock, never a length of time.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace quor::test {

inline int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline void wait_for_stamp_clock()
{
    int64_t now = clock_ns(CLOCK_REALTIME);
    while (clock_ns(CLOCK_REALTIME_COARSE) <= now) {
        timespec pause{0, 500'000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace quor::test
