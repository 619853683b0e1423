// The tick count, thread and process ids, and IsBadStringPtrW.
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "quor/debug.h"
#include "winbase.h"

DWORD GetTickCount(void)
{
    // The boot-time clock keeps counting while the machine sleeps, as the tick
    // count does; it wraps to 0 after 49.7 days like the DWORD it fills.
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    return DWORD(ms);
}

// Not cached: a forked child's thread must not report its parent's id.
DWORD GetCurrentThreadId(void) { return DWORD(gettid()); }

DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }

// The probe the diagnostics render strings with, below the platform.
BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax) { return quor_dbg_unreadable_w(lpsz, ucchMax); }

// The platform's own value for it, the same bits as INVALID_HANDLE_VALUE.
HANDLE GetCurrentProcess(void) { return (HANDLE)(LONG_PTR)-1; }
