// Starting a process that shares this process's memory: the child of
// CreateProcessW until its exec, and the job's watchdog. Both run in this
// process's own memory, where no page tables are copied, so both need the
// same care at the clone; it is taken here once.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "process_internal.h"

namespace quor::process {

int highest_descriptor()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 65536 ? 65535 : int(files.rlim_cur) - 1;
}

pid_t clone_sharing_memory(int (*fn)(void *), void *stack_top, void *arg, bool until_exec, int *error)
{
    // Every signal blocked across the clone: the child starts with them all
    // blocked, so no handler of this process can run in it before it has
    // decided what its signals do.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // A child that goes through the C library writes this process's errno (it
    // is the same memory); what the caller had there is put back.
    int saved_errno = errno;
    int flags = CLONE_VM | SIGCHLD | (until_exec ? CLONE_VFORK : 0);
    pid_t pid = clone(fn, stack_top, flags, arg);
    *error = pid < 0 ? errno : 0;
    errno = saved_errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// A child held before its exec outlives the call that made it, so it cannot run
// in this process's memory: it gets a copy, as after fork, still starting with
// every signal blocked.
pid_t clone_copying_memory(int (*fn)(void *), void *stack_top, void *arg, int *error)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int saved_errno = errno;
    pid_t pid = clone(fn, stack_top, SIGCHLD, arg);
    *error = pid < 0 ? errno : 0;
    errno = saved_errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

}  // namespace quor::process
