// Process handles and waiting: WaitForSingleObject on a process, its exit code,
// its id, and handles for children that another part of the platform started.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kernel_internal.h"
#include "process_internal.h"
#include "quor/debug.h"
#include "winbase.h"

QUOR_DEFAULT_DEBUG_CHANNEL(process);

namespace quor::process {

child_state::~child_state()
{
    // A held child that nobody waited for starts now.
    start_unwaited(*this);
    if (report_fd >= 0)
        close(report_fd);
    if (pidfd >= 0)
        close(pidfd);
    if (relay_fd >= 0)
        close(relay_fd);
    if (terminal_pid > 0)
        waitpid(terminal_pid, nullptr, WNOHANG);
}

std::shared_ptr<child_state> adopt_child(pid_t pid)
{
    auto s = std::make_shared<child_state>();
    s->pid = pid;
#ifdef SYS_pidfd_open
    // A pidfd polls for the end of the child without reaping it, so a timed wait
    // needs no sleeping loop. It is close-on-exec by nature.
    s->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
#endif
    // Every new child passes here, from CreateProcessW and from the shell.
    join_job_of_this_process(s);
    return s;
}

DWORD exit_code_from_status(int status)
{
    if (WIFEXITED(status))
        return DWORD(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return signal_exit_base + DWORD(WTERMSIG(status));
    return 0;
}

void record_end(child_state &s, const int *status)
{
    s.ended = true;
    if (status)
        s.exit_code = exit_code_from_status(*status);
    else
        s.reap_failed = true;
    if (s.pidfd >= 0) {
        close(s.pidfd);
        s.pidfd = -1;
    }
}

bool refresh(child_state &s, bool wait)
{
    if (s.ended)
        return true;
    if (s.relay_fd >= 0)
        return refresh_relayed(s, wait);
    int status = 0;
    pid_t got;
    do {
        got = waitpid(s.pid, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return false;
    if (got < 0) {
        // Someone else reaped it (SIGCHLD ignored, or a foreign waitpid): it has
        // ended, but its status is gone.
        record_end(s, nullptr);
        return true;
    }
    record_end(s, &status);
    end_foreground(s);
    return true;
}

}  // namespace quor::process

using quor::process::child_state;
using quor::process::process_object;

static child_state *child_of(HANDLE h)
{
    auto *obj = static_cast<process_object *>(quor::host::lookup(h, quor::host::object::kind::process));
    return obj ? obj->state.get() : nullptr;
}

static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to ms milliseconds for the child to end, without reaping it.
static void wait_for_end(child_state &s, DWORD ms)
{
    long long deadline = now_ms() + ms;
    for (;;) {
        long long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        // A windowed program's end is known when its relay reports it.
        int fd = s.relay_fd >= 0 ? s.relay_fd : s.pidfd;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, int(left));
            if (rc < 0 && errno == EINTR)
                continue;
            return;
        }
        // No pidfd: look every few milliseconds.
        if (quor::process::refresh(s, false) || left == 0)
            return;
        timespec step{0, (left < 5 ? left : 5) * 1000000L};
        nanosleep(&step, nullptr);
    }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    child_state *s = child_of(hHandle);
    if (!s) {
        WARN("%p is not a handle that can be waited on\n", hHandle);
        return WAIT_FAILED;
    }
    TRACE("process %d, timeout %u ms\n", int(s->pid), dwMilliseconds);
    // Waiting, even a poll, is what makes a held child a job of the
    // terminal.
    bool terminal_job = s->gate_fd >= 0 || s->foreground;
    if (dwMilliseconds != INFINITE && s->gate_fd >= 0)
        quor::process::start_in_foreground(*s);
    if (dwMilliseconds == INFINITE && terminal_job) {
        quor::process::wait_in_foreground(*s);
    } else if (dwMilliseconds == INFINITE) {
        quor::process::refresh(*s, true);
    } else if (!quor::process::refresh(*s, false) && dwMilliseconds > 0) {
        wait_for_end(*s, dwMilliseconds);
        quor::process::refresh(*s, false);
    }
    if (!s->ended)
        return WAIT_TIMEOUT;
    if (s->reap_failed) {
        WARN("process %d ended, but its status was taken by someone else\n", int(s->pid));
        SetLastError(s->relay_lost ? ERROR_PROCESS_ABORTED : ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    TRACE("process %d ended, exit code %#x\n", int(s->pid), s->exit_code);
    return WAIT_OBJECT_0;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    child_state *s = child_of(hProcess);
    if (!s)
        return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A caller that polls for the end waits too: a held child must not wait
    // for it forever.
    if (s->gate_fd >= 0)
        quor::process::start_in_foreground(*s);
    if (!quor::process::refresh(*s, false)) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    if (s->reap_failed) {
        SetLastError(s->relay_lost ? ERROR_PROCESS_ABORTED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = s->exit_code;
    TRACE("process %d: exit code %#x\n", int(s->pid), s->exit_code);
    return TRUE;
}

DWORD GetProcessId(HANDLE Process)
{
    child_state *s = child_of(Process);
    return s ? DWORD(s->pid) : 0;
}

namespace quor::kernel {

HANDLE new_process_handle(int pid)
{
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    TRACE("process %d\n", pid);
    return new quor::process::process_object(quor::process::adopt_child(pid));
}

}  // namespace quor::kernel
