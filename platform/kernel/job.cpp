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
// A child born in the job is held by its watchdog before its exec: the
// watchdog is made first, and the child, still running this process's code,
// hands it a pidfd of itself over a socket pair and waits for its answer
// before it execs. So no moment is left in which this process can die and
// leave the program running (an exec of a set-user-ID image drops the child's
// own tie to this process's end), and a child for which no watchdog can be
// made (at the process limit) is not started at all.
//
// The same kind of process keeps a folder that must not outlive this process
// (the console's socket folder, window.cpp): at the end of file it removes
// the folder instead.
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
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <climits>
#include <cstdio>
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
    int pidfd;         // -1: none yet (a child born later hands one over), or none at all (a folder's keeper)
    int handover_fd;   // -1, or where the child born in the job sends its pidfd
    int max_fd;        // for closing descriptors one by one when close_range is missing
    bool born_pinned;  // born on this process's CPU alone: `affinity` is its own to take back
    cpu_set_t affinity;
    // A folder's keeper: the names in the folder, then the folder, removed
    // at the end of file (folder empty: none).
    char names[quor::process::max_kept_names][160];
    char folder[128];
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

// Everything of this process's descriptor table but the descriptors kept
// (ascending, -1s first) goes, above all the pipe's write end, whose copy
// here would keep the end of file away.
__attribute__((no_sanitize("address", "undefined"), noinline)) void watchdog_close_except(const int *keep, int count,
                                                                                        int max_fd)
{
    bool ok = true;
    int from = 0;
    for (int i = 0; i < count && ok; i++) {
        if (keep[i] < 0)
            continue;
        if (keep[i] > from)
            ok = raw_syscall(SYS_close_range, from, keep[i] - 1, 0) == 0;
        from = keep[i] + 1;
    }
    if (ok)
        ok = raw_syscall(SYS_close_range, from, long(UINT_MAX), 0) == 0;
    if (!ok) {
        for (int fd = 0; fd <= max_fd; fd++) {
            bool kept = false;
            for (int i = 0; i < count; i++)
                kept = kept || keep[i] == fd;
            if (!kept)
                raw_syscall(SYS_close, fd);
        }
    }
}

// The pidfd the child born in the job sends, or -1 (the child, or this
// process, gave up first).
__attribute__((no_sanitize("address", "undefined"), noinline)) int watchdog_take_pidfd(int handover_fd)
{
    char byte;
    iovec iov;
    iov.iov_base = &byte;
    iov.iov_len = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    msg.msg_flags = 0;
    long rc;
    do {
        rc = raw_syscall(SYS_recvmsg, handover_fd, long(&msg), MSG_CMSG_CLOEXEC);
    } while (rc == -EINTR);
    if (rc != 1 || msg.msg_controllen < CMSG_LEN(sizeof(int)))
        return -1;
    const cmsghdr *c = reinterpret_cast<const cmsghdr *>(control);
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    return *reinterpret_cast<const int *>(CMSG_DATA(c));
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int watchdog_main(void *p)
{
    auto *args = static_cast<watchdog_args *>(p);
    int pipe_fd = args->pipe_fd, pidfd = args->pidfd, handover_fd = args->handover_fd;
    int keep[3] = {pipe_fd, pidfd, handover_fd};
    for (int i = 1; i < 3; i++)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; j--) {
            int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    watchdog_close_except(keep, 3, args->max_fd);
    static const char name[16] = "quor-job";
    raw_syscall(SYS_prctl, PR_SET_NAME, long(name));
    if (args->born_pinned)
        raw_syscall(SYS_sched_setaffinity, 0, sizeof(args->affinity), long(&args->affinity));

    // A negative descriptor is not polled.
    pollfd fds[3];
    fds[0].fd = pipe_fd;
    fds[1].fd = pidfd;
    fds[2].fd = handover_fd;
    for (auto &f : fds) {
        f.events = POLLIN;
        f.revents = 0;
    }
    for (;;) {
        long rc = raw_syscall(SYS_ppoll, long(fds), 3, 0, 0, 0);
        if (rc == -EINTR)
            continue;
        if (rc < 0)
            break;
        if (!fds[0].revents && fds[1].fd >= 0 && fds[1].revents) {
            // A child tied to this process's parent by its death signal ends
            // with it, and may be seen ended first: the parent's end (its
            // pipe closed before the death signal is sent) is asked again,
            // so that what the parent left held is still given back.
            timespec none{0, 0};
            fds[0].revents = 0;
            raw_syscall(SYS_ppoll, long(&fds[0]), 1, long(&none), 0, 0);
        }
        if (fds[0].revents) {
            if (fds[1].fd >= 0)
                raw_syscall(SYS_pidfd_send_signal, fds[1].fd, SIGKILL, 0, 0);
            if (args->folder[0]) {
                for (const auto &name : args->names)
                    if (name[0])
                        raw_syscall(SYS_unlink, long(name));
                raw_syscall(SYS_rmdir, long(args->folder));
            } else {
                // This process is gone: a terminal its child held comes back.
                quor::process::return_terminal_after_death();
            }
            break;
        }
        if (fds[1].fd >= 0 && fds[1].revents)
            break;
        if (fds[2].fd >= 0 && fds[2].revents) {
            int got = watchdog_take_pidfd(fds[2].fd);
            if (got < 0 && fds[1].fd < 0)
                break;  // born dead, or never born: nothing to watch
            if (got >= 0) {
                fds[1].fd = got;
                // The answer the child waits for before its exec.
                static const char word = 'W';
                raw_syscall(SYS_write, fds[2].fd, long(&word), 1);
            }
            raw_syscall(SYS_close, fds[2].fd);
            fds[2].fd = -1;
        }
    }
    raw_syscall(SYS_exit, 0);
    return 0;
}
#endif

struct watchdog {
    pid_t pid = 0;
    void *stack = nullptr;  // kept_stack, or a mapping of watchdog_stack_size
};

// Starts a watchdog on pipe_fd's end of file for pidfd (-1: one that
// handover_fd brings, or none), or a folder's keeper (folder and socket set).
bool start_watchdog(int pipe_fd, int pidfd, int handover_fd, watchdog &w,
                    const quor::process::kept_folder *folder = nullptr)
{
#ifndef QUOR_RAW_SYSCALL
    (void)pipe_fd;
    (void)pidfd;
    (void)handover_fd;
    (void)w;
    (void)folder;
    errno = ENOSYS;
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
    args->pidfd = pidfd;
    args->handover_fd = handover_fd;
    args->max_fd = quor::process::highest_descriptor();
    args->folder[0] = 0;
    for (auto &name : args->names)
        name[0] = 0;
    if (folder) {
        bool fits = folder->dir.size() < sizeof(args->folder) && folder->names.size() <= std::size(args->names);
        for (size_t i = 0; fits && i < folder->names.size(); i++)
            fits = folder->path(i).size() < sizeof(args->names[i]);
        if (!fits) {
            if (!kept)
                munmap(stack, watchdog_stack_size);
            errno = ENAMETOOLONG;
            return false;
        }
        strcpy(args->folder, folder->dir.c_str());
        for (size_t i = 0; i < folder->names.size(); i++)
            strcpy(args->names[i], folder->path(i).c_str());
    }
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

// The job's pipe, made with its first watchdog.
bool make_job_pipe(job_object &job)
{
    if (job.pipe_w >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    job.pipe_r = fds[0];
    job.pipe_w = fds[1];
    return true;
}

// The watchdog made for the child about to be born in this process's job
// (hold_before_birth), until that child joins the job.
watchdog unborn_dog;
pid_t unborn_pid;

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
    if (!make_job_pipe(job)) {
        ERR("no pipe for the job: %s\n", strerror(errno));
        return;
    }
    if (!start_watchdog(job.pipe_r, m.child->pidfd, -1, m.dog))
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

bool hold_before_birth(int *child_end)
{
    *child_end = -1;
    job_object *job = job_for_new_children();
    // valgrind knows no pidfd_open: no child could hand one over, and no
    // watchdog is had after the birth either.
    if (!job || !kill_on_close(*job) || QUOR_UNDER_VALGRIND())
        return true;
    if (unborn_dog.pid)
        stop_watchdog(unborn_dog, true);
    int pair[2];
    if (!make_job_pipe(*job) || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    bool made = start_watchdog(job->pipe_r, -1, pair[1], unborn_dog);
    int err = errno;
    close(pair[1]);
    if (!made) {
        close(pair[0]);
        ERR("no watchdog for the new child: %s\n", strerror(err));
        errno = err;
        return false;
    }
    TRACE("the new child is watched by %d from before its exec\n", int(unborn_dog.pid));
    *child_end = pair[0];
    return true;
}

void born(int child_end, pid_t pid)
{
    if (child_end >= 0)
        close(child_end);
    if (!unborn_dog.pid)
        return;
    if (pid > 0)
        unborn_pid = pid;
    else
        stop_watchdog(unborn_dog, true);
}

void join_job_of_this_process(const std::shared_ptr<child_state> &child)
{
    job_object *job = job_for_new_children();
    if (!job)
        return;
    TRACE("job %p: process %d, born in it\n", static_cast<void *>(job), int(child->pid));
    job->members.push_back({child, {}, kill_on_close(*job)});
    if (unborn_dog.pid && unborn_pid == child->pid) {
        job->members.back().dog = unborn_dog;
        unborn_dog = {};
        unborn_pid = 0;
    }
    if (kill_on_close(*job))
        watch(*job, job->members.back());
}

bool make_kept_folder(const std::string &base, const std::vector<std::string> &names, kept_folder &f)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Named by this process and made only after its keeper knows the name:
    // there is no moment in which the folder exists unkept. A name taken
    // already (a folder that a process of this number left) is passed over.
    for (int attempt = 0; attempt < 16; attempt++) {
        unsigned long long random = 0;
        if (getrandom(&random, sizeof(random), 0) != sizeof(random))
            random = (unsigned long long)(uintptr_t)&f ^ (unsigned long long)attempt * 0x9e3779b97f4a7c15ull;
        char unique[64];
        snprintf(unique, sizeof(unique), "/quor-console-%d-%016llx", int(getpid()), random);
        kept_folder made;
        made.dir = base + unique;
        made.names = names;
        watchdog keeper;
        if (!start_watchdog(fds[0], -1, -1, keeper, &made))
            break;
        if (mkdir(made.dir.c_str(), 0700) == 0) {
            close(fds[0]);
            made.keeper = keeper.pid;
            made.keeper_stack = keeper.stack;
            made.keeper_pipe = fds[1];
            f = std::move(made);
            return true;
        }
        int err = errno;
        stop_watchdog(keeper, true);
        if (err != EEXIST) {
            errno = err;
            break;
        }
    }
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    errno = err;
    return false;
}

void remove_kept_folder(kept_folder &f)
{
    if (f.dir.empty())
        return;
    for (size_t i = 0; i < f.names.size(); i++)
        unlink(f.path(i).c_str());
    rmdir(f.dir.c_str());
    watchdog keeper{f.keeper, f.keeper_stack};
    stop_watchdog(keeper, true);
    close(f.keeper_pipe);
    f = {};
}

void end_jobs()
{
    // The members first, then their watchdogs: should this process be killed
    // on the way, a watchdog still running does what is left. A member whose
    // relay went without its status may run on: it is ended too.
    for (job_object *job : all_jobs()) {
        for (auto &m : job->members) {
            if (!kill_on_close(*job) || (m.child->ended && !m.child->relay_lost))
                continue;
            if (m.child->pidfd >= 0)
                syscall(SYS_pidfd_send_signal, m.child->pidfd, SIGKILL, nullptr, 0);
            else if (!m.child->ended)
                kill(m.child->pid, SIGKILL);
            refresh(*m.child, true);
        }
        for (auto &m : job->members)
            stop_watchdog(m.dog, true);
    }
    if (unborn_dog.pid)
        stop_watchdog(unborn_dog, true);
}

}  // namespace quor::process
