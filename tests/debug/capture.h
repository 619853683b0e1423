// Helpers of the diagnostics' tests: standard error captured in-process, the
// header prefix of the calling thread, and the start-up state of the fallbacks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug_internal.h"
#include "windows.h"

QUOR_DECLARE_DEBUG_CHANNEL(vantle);
QUOR_DECLARE_DEBUG_CHANNEL(other);

namespace quor::test {

// Everything written to file descriptor 2 between construction and text().
class stderr_capture {
public:
    stderr_capture()
    {
        fflush(stderr);
        fd_ = memfd_create("stderr", MFD_CLOEXEC);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~stderr_capture()
    {
        restore();
        close(fd_);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd_, buf, sizeof(buf), at)) > 0; at += n)
            out.append(buf, size_t(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

// "<thread id>:" as the header writes it for the calling thread.
inline std::string tid_part()
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%04x:", GetCurrentThreadId());
    return buf;
}

// A process that has not used its diagnostics yet, with QUORDEBUG set to value
// (or unset for nullptr); the options are read on the next flag lookup.
inline void fresh_diagnostics(const char *quordebug)
{
    if (quordebug)
        setenv("QUORDEBUG", quordebug, 1);
    else
        unsetenv("QUORDEBUG");
    quor_dbg_test_reset();
    __quor_dbch_vantle.flags = 0xff;
    __quor_dbch_other.flags = 0xff;
}

}  // namespace quor::test
