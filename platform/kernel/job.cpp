// Jobs: CreateJobObjectA, SetInformationJobObject, AssignProcessToJobObject.
//
// The one limit that matters on this host is kill-on-close: when the job's last
// handle goes, which includes this process ending in any way (SIGKILL too), its
// processes are killed. The host has no such tie, so each process assigned to a
// kill-on-close job gets a watchdog: a tiny process that holds a pidfd of the
// child and the read end of a pipe whose write end only this process holds
// (close-on-exec, never passed to a child). End of file on the pipe means the
// job is gone; the watchdog then kills the child through the pidfd (which
// cannot hit a reused pid) and ends. It also ends, quietly, when the child ends
// first.
//
// The watchdog is on the path of every waiting launch, so it is made cheaply:
// cloned sharing this process's memory (no page tables to copy) on a stack of
// its own. Sharing memory means it must not touch anything this process uses:
// it reads its descriptors from its own stack and makes raw system calls only
// (no errno, no locks, no signal handlers: every signal stays blocked in it, so
// nothing of this process's code ever runs there).
//
// Only the assigned process is in the job; the processes it starts are not
// (every job behaves as if silent breakaway were allowed).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "process_internal.h"
#include "quor/debug.h"
#include "raw_syscall.h"
#include "winbase.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUOR_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define QUOR_UNDER_VALGRIND() false
#endif

QUOR_DEFAULT_DEBUG_CHANNEL(process);

namespace {

using quor::process::child_state;

// ---------------------------------------------------------------- the watchdog

constexpr size_t watchdog_stack_size = 64 * 1024;

// The stack of one watchdog at a time, kept for good: a launch has one, and a
// mapping made and torn down for it (touched, in memory that two processes
// share) costs as much as a tenth of the rest of the watchdog. Others get a
// mapping each.
alignas(64) char kept_stack[16 * 1024];
bool kept_stack_in_use;

// Lives at the top of the watchdog's stack, so this process never frees it
// under the running watchdog.
struct watchdog_args {
    int pipe_fd;
    int pidfd;
    int max_fd;        // for closing descriptors one by one when close_range is missing
    bool born_pinned;  // born on this process's CPU alone: `affinity` is its own to take back
    cpu_set_t affinity;
};

#ifdef QUOR_RAW_SYSCALL
using quor::process::raw_syscall;

// Where the watchdog is born. Left to itself the scheduler puts a new process
// on an idle CPU, which must be woken for it, and again at the end, when this
// process waits for the watchdog to go: a round trip between two CPUs each
// time (some 0.1 ms on a virtual machine with many idle CPUs). Born on this
// process's CPU it runs there while this process sleeps in its wait. This
// process has its own affinity (args.affinity) back at once, the watchdog as
// its first act, so neither stays tied to one CPU. Raw calls, as in the
// watchdog: the C library's wrappers sit in a page of its code that nothing
// else of a launch touches, one fault and 64 KiB more.
void pin_for_birth(watchdog_args &args)
{
    args.born_pinned = false;
    // The kernel fills only as many bytes as it has CPUs for.
    CPU_ZERO(&args.affinity);
    unsigned cpu = 0;
    if (raw_syscall(SYS_getcpu, long(&cpu), 0, 0) != 0 || cpu >= CPU_SETSIZE ||
        raw_syscall(SYS_sched_getaffinity, 0, sizeof(args.affinity), long(&args.affinity)) <= 0)
        return;
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    // Already on this CPU alone: nothing to take back.
    if (CPU_EQUAL(&here, &args.affinity))
        return;
    args.born_pinned = raw_syscall(SYS_sched_setaffinity, 0, sizeof(here), long(&here)) == 0;
}

void unpin_after_birth(const watchdog_args &args)
{
    if (args.born_pinned)
        raw_syscall(SYS_sched_setaffinity, 0, sizeof(args.affinity), long(&args.affinity));
}

__attribute__((no_sanitize("address", "undefined"), noinline)) void watchdog_close_except(int lo, int hi, int max_fd)
{
    // Everything else of this process's descriptor table goes, above all the
    // pipe's write end, whose copy here would keep the end of file away.
    bool ok = true;
    if (lo > 0)
        ok = raw_syscall(SYS_close_range, 0, lo - 1, 0) == 0;
    if (ok && hi > lo + 1)
        ok = raw_syscall(SYS_close_range, lo + 1, hi - 1, 0) == 0;
    if (ok)
        ok = raw_syscall(SYS_close_range, hi + 1, long(UINT_MAX), 0) == 0;
    if (!ok) {
        for (int fd = 0; fd <= max_fd; fd++)
            if (fd != lo && fd != hi)
                raw_syscall(SYS_close, fd);
    }
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int watchdog_main(void *p)
{
    const auto *args = static_cast<const watchdog_args *>(p);
    int pipe_fd = args->pipe_fd, pidfd = args->pidfd;
    watchdog_close_except(pipe_fd < pidfd ? pipe_fd : pidfd, pipe_fd < pidfd ? pidfd : pipe_fd, args->max_fd);
    static const char name[16] = "quor-job";
    raw_syscall(SYS_prctl, PR_SET_NAME, long(name));
    if (args->born_pinned)
        raw_syscall(SYS_sched_setaffinity, 0, sizeof(args->affinity), long(&args->affinity));

    pollfd fds[2];
    fds[0].fd = pipe_fd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = pidfd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    for (;;) {
        long rc = raw_syscall(SYS_ppoll, long(fds), 2, 0, 0, 0);
        if (rc == -EINTR)
            continue;
        if (rc < 0)
            break;
        if (fds[0].revents) {
            raw_syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, 0, 0);
            // This process is gone: a terminal its child held comes back.
            quor::process::return_terminal_after_death();
            break;
        }
        if (fds[1].revents)
            break;
    }
    raw_syscall(SYS_exit, 0);
    return 0;
}
#endif

struct watchdog {
    pid_t pid = 0;
    void *stack = nullptr;  // kept_stack, or a mapping of watchdog_stack_size
};

bool start_watchdog(int pipe_fd, const child_state &child, watchdog &w)
{
#ifndef QUOR_RAW_SYSCALL
    (void)pipe_fd;
    (void)w;
    FIXME("no watchdog on this machine: process %d will outlive its job\n", int(child.pid));
    return false;
#else
    bool kept = !kept_stack_in_use;
    void *stack = kept ? kept_stack
                       : mmap(nullptr, watchdog_stack_size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return false;
    char *top = static_cast<char *>(stack) + (kept ? sizeof(kept_stack) : watchdog_stack_size);
    constexpr size_t args_room = (sizeof(watchdog_args) + 63) / 64 * 64;
    auto *args = reinterpret_cast<watchdog_args *>(top - args_room);
    args->pipe_fd = pipe_fd;
    args->pidfd = child.pidfd;
    args->max_fd = quor::process::highest_descriptor();
    pin_for_birth(*args);

    // The watchdog keeps every signal blocked, so no handler of this process
    // can run in it.
    // valgrind runs no clone that shares memory without being a thread: under
    // it the watchdog gets a copy of this process's memory instead, which
    // serves as well (it reads only its own stack).
    int err;
    pid_t pid = QUOR_UNDER_VALGRIND()
                    ? quor::process::clone_copying_memory(watchdog_main, top - args_room - 64, args, &err)
                    : quor::process::clone_sharing_memory(watchdog_main, top - args_room - 64, args, false, &err);
    unpin_after_birth(*args);
    if (pid < 0) {
        if (!kept)
            munmap(stack, watchdog_stack_size);
        errno = err;
        return false;
    }
    kept_stack_in_use = kept_stack_in_use || kept;
    w.pid = pid;
    w.stack = stack;
    return true;
#endif
}

void stop_watchdog(watchdog &w, bool kill_it)
{
    if (!w.pid)
        return;
    if (kill_it)
        kill(w.pid, SIGKILL);
    while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (w.stack == kept_stack)
        kept_stack_in_use = false;
    else
        munmap(w.stack, watchdog_stack_size);
    w = {};
}

// ---------------------------------------------------------------- the job

struct member {
    std::shared_ptr<child_state> child;
    watchdog dog;
    bool born_tied = false;  // born in the job: dies with this process (process.cpp)
};

struct job_object;

// Every job of this process, for its end (end_jobs); never destroyed, so that
// it is there for an ExitProcess from anywhere.
std::vector<job_object *> &all_jobs()
{
    static auto *jobs = new std::vector<job_object *>;
    return *jobs;
}

// The job this process itself is in (AssignProcessToJobObject with
// GetCurrentProcess()), or none.
job_object *this_process_job;

struct job_object : quor::host::object {
    job_object() : object(kind::job) { all_jobs().push_back(this); }
    ~job_object() override
    {
        auto &jobs = all_jobs();
        jobs.erase(std::remove(jobs.begin(), jobs.end(), this), jobs.end());
        if (this_process_job == this)
            this_process_job = nullptr;
        // Closing the write end is the job's end: the watchdogs see it and kill.
        if (pipe_w >= 0)
            close(pipe_w);
        if (pipe_r >= 0)
            close(pipe_r);
        for (auto &m : members)
            stop_watchdog(m.dog, false);
    }
    DWORD limit_flags = 0;
    int pipe_r = -1, pipe_w = -1;
    std::vector<member> members;
};

bool kill_on_close(const job_object &job) { return job.limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; }

// The job that the children of this process are born in, if any.
job_object *job_for_new_children()
{
    job_object *job = this_process_job;
    return job && !(job->limit_flags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) ? job : nullptr;
}

void watch(job_object &job, member &m)
{
    if (m.dog.pid || quor::process::refresh(*m.child, false))
        return;
    // A program in a terminal window is also ended by its relay when this
    // process goes, even where no watchdog can be had.
    quor::process::hold_relayed(*m.child);
    if (m.child->pidfd < 0) {
        if (m.born_tied)
            TRACE("no pidfd for process %d: only its tie to this process's end holds it\n", int(m.child->pid));
        else
            FIXME("no pidfd for process %d: it will outlive its job\n", int(m.child->pid));
        return;
    }
    if (job.pipe_w < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ERR("no pipe for the job: %s\n", strerror(errno));
            return;
        }
        job.pipe_r = fds[0];
        job.pipe_w = fds[1];
    }
    if (!start_watchdog(job.pipe_r, *m.child, m.dog))
        ERR("no watchdog for process %d: %s\n", int(m.child->pid), strerror(errno));
    else
        TRACE("process %d watched by %d\n", int(m.child->pid), int(m.dog.pid));
}

job_object *job_of(HANDLE h)
{
    return static_cast<job_object *>(quor::host::lookup(h, quor::host::object::kind::job));
}

}  // namespace

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName)
{
    TRACE("attributes %p, name %s\n", (void *)lpJobAttributes, lpName ? lpName : "(none)");
    if (lpName)
        FIXME("named jobs are not shared with other processes\n");
    return new job_object;
}

BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                             LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength)
{
    job_object *job = job_of(hJob);
    if (!job)
        return FALSE;
    DWORD size = 0;
    if (JobObjectInformationClass == JobObjectExtendedLimitInformation)
        size = sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION);
    else if (JobObjectInformationClass == JobObjectBasicLimitInformation)
        size = sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
    if (!size || cbJobObjectInformationLength != size || !lpJobObjectInformation) {
        WARN("class %d with %u bytes is not supported\n", int(JobObjectInformationClass), cbJobObjectInformationLength);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both classes begin with the basic block.
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
    memcpy(&basic, lpJobObjectInformation, sizeof(basic));
    DWORD flags = basic.LimitFlags;
    constexpr DWORD known = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK |
                            JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    TRACE("job %p: limit flags %#x\n", hJob, flags);
    if (flags & ~known)
        FIXME("limit flags %#x have no effect here\n", flags & ~known);
    if (!(flags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) && !job->members.empty())
        FIXME("processes that a member starts are never part of the job; only those this process starts\n");

    bool was_kill = kill_on_close(*job);
    job->limit_flags = flags;
    if (kill_on_close(*job) && !was_kill) {
        for (auto &m : job->members)
            watch(*job, m);
    } else if (!kill_on_close(*job) && was_kill) {
        for (auto &m : job->members)
            stop_watchdog(m.dog, true);
    }
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess)
{
    job_object *job = job_of(hJob);
    if (!job)
        return FALSE;
    if (hProcess == GetCurrentProcess()) {
        // This process ends only with the job's last handle, which it holds:
        // what membership changes is where its new children are born.
        if (this_process_job && this_process_job != job) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        TRACE("job %p: this process\n", hJob);
        this_process_job = job;
        return TRUE;
    }
    auto *proc = static_cast<quor::process::process_object *>(
        quor::host::lookup(hProcess, quor::host::object::kind::process));
    if (!proc)
        return FALSE;
    TRACE("job %p: process %d\n", hJob, int(proc->state->pid));
    for (auto &m : job->members)
        if (m.child == proc->state)
            return TRUE;
    job->members.push_back({proc->state, {}});
    if (kill_on_close(*job))
        watch(*job, job->members.back());
    return TRUE;
}

namespace quor::process {

bool children_die_with_this_process()
{
    job_object *job = job_for_new_children();
    return job && kill_on_close(*job);
}

void join_job_of_this_process(const std::shared_ptr<child_state> &child)
{
    job_object *job = job_for_new_children();
    if (!job)
        return;
    TRACE("job %p: process %d, born in it\n", static_cast<void *>(job), int(child->pid));
    job->members.push_back({child, {}, kill_on_close(*job)});
    if (kill_on_close(*job))
        watch(*job, job->members.back());
}

void end_jobs()
{
    // The members first, then their watchdogs: should this process be killed
    // on the way, a watchdog still running does what is left.
    for (job_object *job : all_jobs()) {
        for (auto &m : job->members) {
            if (!kill_on_close(*job) || m.child->ended)
                continue;
            if (m.child->pidfd >= 0)
                syscall(SYS_pidfd_send_signal, m.child->pidfd, SIGKILL, nullptr, 0);
            else
                kill(m.child->pid, SIGKILL);
            refresh(*m.child, true);
        }
        for (auto &m : job->members)
            stop_watchdog(m.dog, true);
    }
}

}  // namespace quor::process
