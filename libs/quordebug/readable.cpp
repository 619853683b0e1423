// Whether memory can be read, found without faulting: the rendering of a
// string for a message checks its argument with this before reading it, and
// the platform's IsBadStringPtrW is this check. Host calls only, and none of
// them touches errno for good.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "quor/debug.h"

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

bool quor_dbg_unreadable_w(const WCHAR *str, UINT_PTR max)
{
    auto at = reinterpret_cast<uintptr_t>(str);
    UINT_PTR left = max;  // characters still to check
    int pending = -1;     // first byte of a character that straddles two pieces
    unsigned char buf[piece];
    while (left > 0) {
        size_t len = piece - (at & (piece - 1));
        if (left < piece)
            len = std::min(len, size_t(left) * 2 - (pending >= 0 ? 1 : 0));
        if (at + len < at || !copy_if_readable(reinterpret_cast<const void *>(at), buf, len))
            return true;
        for (size_t i = 0; i < len; i++) {
            if (pending < 0) {
                pending = buf[i];
                continue;
            }
            bool terminator = pending == 0 && buf[i] == 0;
            pending = -1;
            if (terminator || --left == 0)
                return false;
        }
        at += len;
    }
    return false;
}
