// Starting a process that shares this process's memory: the child of
// CreateProcessW until its exec, and the job's watchdog. Both run in this
// process's own memory, where no page tables are copied, so both need the
// same care at the clone; it is taken here once.
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>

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

#if defined(__x86_64__) && defined(SYS_clone3) && defined(CLONE_CLEAR_SIGHAND)
// clone3 for a child that runs fn(arg) on its own stack and ends with its
// result: the child returns from the system call on that stack, with nothing
// of the caller's frame, so this is written out in assembly. The parent gets
// the kernel's result (a pid, or -errno).
extern "C" long quor_clone3_run(struct clone_args *args, size_t size, int (*fn)(void *), void *arg);
asm(R"(
    .text
    .p2align 4
    .globl quor_clone3_run
    .hidden quor_clone3_run
    .type quor_clone3_run, @function
quor_clone3_run:
    .cfi_startproc
    mov %rdx, %r8
    mov %rcx, %r9
    mov $435, %eax
    syscall
    test %rax, %rax
    jz 1f
    ret
1:
    .cfi_undefined rip
    xor %ebp, %ebp
    mov %r9, %rdi
    call *%r8
    mov %eax, %edi
    mov $60, %eax
    syscall
    hlt
    .cfi_endproc
    .size quor_clone3_run, .-quor_clone3_run
)");
static_assert(SYS_clone3 == 435 && SYS_exit == 60, "the system call numbers written in quor_clone3_run");
#define QUOR_CLONE3 1
#endif

pid_t clone_for_exec_clearing_handlers(int (*fn)(void *), void *stack, size_t size, void *arg, int cgroup_fd,
                                       bool *into_cgroup, int *error)
{
#ifdef QUOR_CLONE3
    // The stack's top must keep the ABI's 16-byte alignment at the call.
    // valgrind knows no clone3 and would only warn before refusing it.
    if ((reinterpret_cast<uintptr_t>(stack) + size) % 16 == 0 && !QUOR_UNDER_VALGRIND()) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        clone_args args{};
        args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND;
        args.exit_signal = SIGCHLD;
        args.stack = reinterpret_cast<uintptr_t>(stack);
        args.stack_size = size;
        if (cgroup_fd >= 0) {
            args.flags |= CLONE_INTO_CGROUP;
            args.cgroup = unsigned(cgroup_fd);
        }
        long rc = quor_clone3_run(&args, sizeof(args), fn, arg);
        // Refused a birth in the cgroup (a kernel without it, a cgroup that
        // may not take the child): born where this process is instead.
        if (rc < 0 && cgroup_fd >= 0) {
            *into_cgroup = false;
            args.flags &= ~(unsigned long long)CLONE_INTO_CGROUP;
            args.cgroup = 0;
            rc = quor_clone3_run(&args, sizeof(args), fn, arg);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // A kernel without clone3 or without the flag, and filters that refuse
        // the call, say so at once, before any child exists.
        if (rc >= 0 || (rc != -ENOSYS && rc != -EINVAL && rc != -EPERM)) {
            *error = rc < 0 ? int(-rc) : 0;
            return rc < 0 ? -1 : pid_t(rc);
        }
    }
#else
    (void)fn;
    (void)stack;
    (void)size;
    (void)arg;
    (void)cgroup_fd;
#endif
    *into_cgroup = false;
    *error = ENOSYS;
    return -1;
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
