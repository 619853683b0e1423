// The tick count, thread and process ids, and IsBadStringPtrW. The diagnostics
// call all of these while writing a message, so nothing here may log or touch
// the thread's last error.
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

namespace {

// Probing is done in pieces that never cross a 4096-byte boundary: page
// protections change only there, so a piece is readable as a whole or not.
constexpr size_t piece = 4096;

// process_vm_readv may be refused by a sandbox; a pipe is the second way to
// have the kernel read the memory for us.
bool vm_readv_refused;

enum class probe { ok, unreadable, unavailable };

probe read_with_vm_readv(const void *at, unsigned char *buf, size_t len)
{
    struct iovec local = {buf, len};
    struct iovec remote = {const_cast<void *>(at), len};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == ssize_t(len))
        return probe::ok;
    if (n < 0 && (errno == ENOSYS || errno == EPERM))
        return probe::unavailable;
    return probe::unreadable;
}

probe read_with_pipe(const void *at, unsigned char *buf, size_t len)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return probe::unavailable;
    // A piece is smaller than any pipe's buffer, so the write never blocks.
    probe result = probe::unreadable;
    if (write(fds[1], at, len) == ssize_t(len) && read(fds[0], buf, len) == ssize_t(len))
        result = probe::ok;
    close(fds[0]);
    close(fds[1]);
    return result;
}

// Copies len bytes at `at` into buf when the process can read them, without
// ever faulting.
bool copy_if_readable(const void *at, unsigned char *buf, size_t len)
{
    int saved = errno;
    probe p = probe::unavailable;
    if (!__atomic_load_n(&vm_readv_refused, __ATOMIC_RELAXED)) {
        p = read_with_vm_readv(at, buf, len);
        if (p == probe::unavailable)
            __atomic_store_n(&vm_readv_refused, true, __ATOMIC_RELAXED);
    }
    if (p == probe::unavailable)
        p = read_with_pipe(at, buf, len);
    errno = saved;
    return p == probe::ok;
}

}  // namespace

BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax)
{
    auto at = reinterpret_cast<uintptr_t>(lpsz);
    UINT_PTR left = ucchMax;  // characters still to check
    int pending = -1;         // first byte of a character that straddles two pieces
    unsigned char buf[piece];
    while (left > 0) {
        size_t len = piece - (at & (piece - 1));
        if (left < piece)
            len = std::min(len, size_t(left) * 2 - (pending >= 0 ? 1 : 0));
        if (at + len < at || !copy_if_readable(reinterpret_cast<const void *>(at), buf, len))
            return TRUE;
        for (size_t i = 0; i < len; i++) {
            if (pending < 0) {
                pending = buf[i];
                continue;
            }
            bool terminator = pending == 0 && buf[i] == 0;
            pending = -1;
            if (terminator || --left == 0)
                return FALSE;
        }
        at += len;
    }
    return FALSE;
}
