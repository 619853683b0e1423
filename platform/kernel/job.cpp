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
//
// The watchdog cannot signal a child that made itself another user (a
// set-user-ID program that set its real uid to root). Where this process's
// cgroup lies in a subtree delegated to its user (a systemd user manager's,
// user@UID.service, whose folders this uid owns), a child born in the job
// also gets a cgroup of its own beside this process's: it is born in it
// (clone3), or, where it cannot be, the watchdog moves it there before its
// exec; at the job's end cgroup.kill ends it, which
// asks for no permission over the process. Breakaway holds there too: the
// processes the child started are moved back to this process's cgroup first,
// and only the child is killed. The watchdog, or this process, removes the
// cgroup once nothing runs in it. Elsewhere (no such subtree, root outside
// its own user manager, cgroup v1 only) nothing of this is done: the pidfd is
// all there is, at the cost of one read of /proc/self/cgroup at most.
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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_internal.h"
#include "quor/debug.h"
#include "raw_syscall.h"
#include "winbase.h"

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
    // The child's own cgroup (empty: none) and the cgroup.procs of this
    // process's cgroup, where the child's own children go back.
    char cgroup[256];
    char home_procs[256];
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

// The child's cgroup: path/name, bounded. False when it does not fit.
__attribute__((no_sanitize("address", "undefined"), noinline)) bool cgroup_file(char *out, size_t size,
                                                                              const char *cgroup, const char *name)
{
    size_t n = 0;
    for (const char *p = cgroup; *p; p++) {
        if (n + 1 >= size)
            return false;
        out[n++] = *p;
    }
    if (n + 1 >= size)
        return false;
    out[n++] = '/';
    for (const char *p = name; *p; p++) {
        if (n + 1 >= size)
            return false;
        out[n++] = *p;
    }
    out[n] = 0;
    return true;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) bool write_number(const char *path, long value)
{
    char digits[24];
    int n = sizeof(digits);
    do {
        digits[--n] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && n > 0);
    long fd = raw_syscall(SYS_openat, AT_FDCWD, long(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    long rc = raw_syscall(SYS_write, fd, long(digits + n), long(sizeof(digits) - n));
    raw_syscall(SYS_close, fd);
    return rc == long(sizeof(digits) - n);
}

// Moves every process of the cgroup but keep back to home_procs: the number
// moved, or -1 when the cgroup cannot be read.
__attribute__((no_sanitize("address", "undefined"), noinline)) int cgroup_move_out(const char *procs,
                                                                                 const char *home_procs, long keep)
{
    long fd = raw_syscall(SYS_openat, AT_FDCWD, long(procs), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int moved = 0;
    long pid = -1;  // the number being read, across reads
    char buf[512];
    for (;;) {
        long got = raw_syscall(SYS_read, fd, long(buf), sizeof(buf));
        if (got <= 0)
            break;
        for (long i = 0; i < got; i++) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                pid = (pid < 0 ? 0 : pid) * 10 + (c - '0');
            } else {
                if (pid > 0 && pid != keep)
                    moved += write_number(home_procs, pid);
                pid = -1;
            }
        }
    }
    if (pid > 0 && pid != keep)
        moved += write_number(home_procs, pid);
    raw_syscall(SYS_close, fd);
    return moved;
}

// Ends the child's cgroup: the processes in it but keep go back home (they
// broke away); keep itself, when given, is killed, cgroup.kill and all; then
// the cgroup, empty, is removed. Waits for a kill to be done, since a cgroup
// that a process is still dying in cannot be removed. (One whose processes
// could not be moved out stays; it is not empty.)
__attribute__((no_sanitize("address", "undefined"), noinline)) void end_cgroup(const char *cgroup,
                                                                             const char *home_procs, long keep)
{
    char path[300];
    if (!cgroup[0] || !cgroup_file(path, sizeof(path), cgroup, "cgroup.procs"))
        return;
    // A process forking as it is moved leaves its new child behind: a few rounds.
    for (int round = 0; round < 16 && cgroup_move_out(path, home_procs, keep) > 0; round++) {
    }
    if (keep > 0 && cgroup_file(path, sizeof(path), cgroup, "cgroup.kill") && write_number(path, 1) &&
        cgroup_file(path, sizeof(path), cgroup, "cgroup.events")) {
        long fd = raw_syscall(SYS_openat, AT_FDCWD, long(path), O_RDONLY | O_CLOEXEC);
        // Every change of the file wakes a poll for POLLPRI; a second at most
        // between looks, a minute in all.
        for (int look = 0; fd >= 0 && look < 60; look++) {
            char buf[256];
            long got = raw_syscall(SYS_pread64, fd, long(buf), sizeof(buf) - 1, 0);
            if (got <= 0)
                break;
            buf[got] = 0;
            static const char empty[] = "populated 0";
            bool populated = true;
            for (long i = 0; i + 11 <= got && populated; i++) {
                if (i > 0 && buf[i - 1] != '\n')
                    continue;
                long k = 0;
                while (k < 11 && buf[i + k] == empty[k])
                    k++;
                populated = k < 11;
            }
            if (!populated)
                break;
            pollfd p;
            p.fd = int(fd);
            p.events = POLLPRI;
            p.revents = 0;
            timespec second;
            second.tv_sec = 1;
            second.tv_nsec = 0;
            raw_syscall(SYS_ppoll, long(&p), 1, long(&second), 0, 0);
        }
        if (fd >= 0)
            raw_syscall(SYS_close, fd);
    }
    raw_syscall(SYS_rmdir, long(cgroup));
}

// The pidfd the child born in the job sends, or -1 (the child, or this
// process, gave up first); *pid is the sender's, as the kernel vouches for it
// (0: not known).
__attribute__((no_sanitize("address", "undefined"), noinline)) int watchdog_take_pidfd(int handover_fd, long *pid,
                                                                                      char *byte_out)
{
    *pid = 0;
    char byte = 0;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    msghdr msg;
    quor::process::one_byte_message(msg, iov, &byte, control, sizeof(control));
    long rc;
    do {
        rc = raw_syscall(SYS_recvmsg, handover_fd, long(&msg), MSG_CMSG_CLOEXEC);
    } while (rc == -EINTR);
    if (rc != 1)
        return -1;
    *byte_out = byte;
    int fd = -1;
    for (size_t at = 0; at + sizeof(cmsghdr) <= msg.msg_controllen;) {
        const cmsghdr *c = reinterpret_cast<const cmsghdr *>(control + at);
        if (c->cmsg_len < sizeof(cmsghdr) || at + c->cmsg_len > msg.msg_controllen)
            break;
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            fd = *reinterpret_cast<const int *>(CMSG_DATA(c));
        else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                 c->cmsg_len == CMSG_LEN(sizeof(ucred)))
            *pid = reinterpret_cast<const ucred *>(CMSG_DATA(c))->pid;
        at += CMSG_ALIGN(c->cmsg_len);
    }
    return fd;
}

// The watchdog's own set-up before it waits: its three descriptors the only
// ones open, its name, and its CPUs back.
__attribute__((no_sanitize("address", "undefined"), noinline)) void watchdog_settle(const watchdog_args *args)
{
    int keep[3] = {args->pipe_fd, args->pidfd, args->handover_fd};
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
}

// The job is gone (end of file on the pipe): the child (pidfd, -1: none) and
// its cgroup end, and a folder's keeper removes its folder.
__attribute__((no_sanitize("address", "undefined"), noinline)) void watchdog_end_job(const watchdog_args *args,
                                                                                    int pidfd, long member)
{
    if (pidfd >= 0)
        raw_syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, 0, 0);
    end_cgroup(args->cgroup, args->home_procs, member > 0 ? member : 0);
    if (args->folder[0]) {
        for (const auto &name : args->names)
            if (name[0])
                raw_syscall(SYS_unlink, long(name));
        raw_syscall(SYS_rmdir, long(args->folder));
    } else {
        // This process is gone: a terminal its child held comes back.
        quor::process::return_terminal_after_death();
    }
}

// The child born in the job hands its pidfd over on handover_fd: *pidfd takes
// it, *member the child once in its own cgroup, and the child gets the answer
// it waits for. false: there is nothing to watch (its cgroup is ended).
__attribute__((no_sanitize("address", "undefined"), noinline)) bool watchdog_take_child(const watchdog_args *args,
                                                                                       int handover_fd, int *pidfd,
                                                                                       long *member)
{
    long sender = 0;
    char birth = 0;  // 'C': born in its cgroup already
    int got = watchdog_take_pidfd(handover_fd, &sender, &birth);
    if (got < 0 && *pidfd < 0) {
        end_cgroup(args->cgroup, args->home_procs, 0);
        return false;  // born dead, or never born
    }
    if (got >= 0) {
        *pidfd = got;
        // Into its own cgroup before anything of its own runs; where
        // that fails the pidfd is all that holds it.
        char procs[300];
        if (sender > 0 && args->cgroup[0] &&
            (birth == 'C' ||
             (cgroup_file(procs, sizeof(procs), args->cgroup, "cgroup.procs") && write_number(procs, sender))))
            *member = sender;
        // The answer the child waits for before its exec.
        static const char word = 'W';
        raw_syscall(SYS_write, handover_fd, long(&word), 1);
    }
    return true;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int watchdog_main(void *p)
{
    auto *args = static_cast<watchdog_args *>(p);
    watchdog_settle(args);

    long member = 0;  // the child, once in its cgroup
    // A negative descriptor is not polled.
    pollfd fds[3];
    fds[0].fd = args->pipe_fd;
    fds[1].fd = args->pidfd;
    fds[2].fd = args->handover_fd;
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
            watchdog_end_job(args, fds[1].fd, member);
            break;
        }
        if (fds[1].fd >= 0 && fds[1].revents) {
            end_cgroup(args->cgroup, args->home_procs, 0);
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents) {
            if (!watchdog_take_child(args, fds[2].fd, &fds[1].fd, &member))
                break;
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
// A child's watchdog may be given the child's own cgroup (cgroup, and home,
// the cgroup.procs of this process's).
bool start_watchdog(int pipe_fd, int pidfd, int handover_fd, watchdog &w,
                    const quor::process::kept_folder *folder = nullptr, const std::string *cgroup = nullptr,
                    const std::string *home = nullptr)
{
#ifndef QUOR_RAW_SYSCALL
    (void)pipe_fd;
    (void)pidfd;
    (void)handover_fd;
    (void)w;
    (void)folder;
    (void)cgroup;
    (void)home;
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
    args->cgroup[0] = args->home_procs[0] = 0;
    if (cgroup && home && cgroup->size() < sizeof(args->cgroup) && home->size() < sizeof(args->home_procs)) {
        strcpy(args->cgroup, cgroup->c_str());
        strcpy(args->home_procs, home->c_str());
    }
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

// ---------------------------------------------------------------- the child's cgroup

// Where children's cgroups are made: beside this process's cgroup, in its
// parent, when both lie in the user's own delegated subtree. Looked for once.
struct cgroup_place {
    bool looked = false;
    bool usable = false;
    std::string parent;      // the folder the children's cgroups go in
    std::string home_procs;  // this process's cgroup.procs
};
cgroup_place place;

// The line "0::PATH" of /proc/self/cgroup: this process's cgroup v2 path.
std::string own_cgroup_path()
{
    int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[4096];
    size_t n = 0;
    ssize_t got;
    while (n < sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
        n += size_t(got);
    close(fd);
    buf[n] = 0;
    for (char *line = buf; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (!strncmp(line, "0::/", 4))
            return line + 3;
        if (!end)
            break;
        line = end + 1;
    }
    return {};
}

// The mount point of the cgroup v2 hierarchy, from /proc/self/mountinfo: the
// hierarchy's root mounted, at a path without escapes.
std::string cgroup2_mount()
{
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return {};
    std::string found;
    char *line = nullptr;
    size_t size = 0;
    while (found.empty() && getline(&line, &size, f) > 0) {
        const char *dash = strstr(line, " - cgroup2 ");
        char root[256], point[256];
        if (dash && sscanf(line, "%*s %*s %*s %255s %255s", root, point) == 2 && !strcmp(root, "/") &&
            !strchr(point, '\\'))
            found = point;
    }
    free(line);
    fclose(f);
    return found;
}

bool owned_and_writable(const std::string &path, bool folder)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_uid == geteuid() && S_ISDIR(st.st_mode) == folder &&
           faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The cgroup must be inside user@UID.service of this very uid (root too: only
// its own user manager's subtree, never just any cgroup it could write), a
// level below it at least, and its parent, the parent's cgroup.procs (the
// common ancestor of a move) and its own cgroup.procs (where the child's
// children go back) this uid's and writable. A user manager runs only for a
// login that the session manager registered, which gave it XDG_RUNTIME_DIR:
// without one nothing is read at all (the read of /proc/self/cgroup alone
// costs a new process some 0.06 ms); with one, where this process is not in
// such a subtree, only that read is made.
const cgroup_place &children_cgroup_place()
{
    if (place.looked)
        return place;
    place.looked = true;
    if (!getenv("XDG_RUNTIME_DIR"))
        return place;
    std::string own = own_cgroup_path();
    char manager[64];
    snprintf(manager, sizeof(manager), "/user@%u.service/", unsigned(geteuid()));
    if (own.find(manager) == std::string::npos)
        return place;
    std::string mount = cgroup2_mount();
    if (mount.empty())
        return place;
    std::string cgroup = mount + own;
    std::string parent = cgroup.substr(0, cgroup.rfind('/'));
    if (!owned_and_writable(parent, true) || !owned_and_writable(parent + "/cgroup.procs", false) ||
        !owned_and_writable(cgroup + "/cgroup.procs", false)) {
        TRACE("cgroup %s is not delegated to this user: none for children\n", own.c_str());
        return place;
    }
    place.usable = true;
    place.parent = parent;
    place.home_procs = cgroup + "/cgroup.procs";
    TRACE("children's cgroups go in %s\n", parent.c_str());
    return place;
}

// A new, empty cgroup for a child (empty: none can be had).
std::string make_child_cgroup()
{
    const cgroup_place &where = children_cgroup_place();
    if (!where.usable)
        return {};
    for (int attempt = 0; attempt < 4; attempt++) {
        unsigned long long random = 0;
        if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != sizeof(random))
            random = (unsigned long long)(uintptr_t)&random ^ (unsigned long long)attempt * 0x9e3779b97f4a7c15ull;
        char name[64];
        snprintf(name, sizeof(name), "/vantle-%d-%016llx", int(getpid()), random);
        std::string path = where.parent + name;
        if (mkdir(path.c_str(), 0755) == 0)
            return path;
        if (errno != EEXIST) {
            WARN("no cgroup %s: %s\n", path.c_str(), strerror(errno));
            break;
        }
    }
    return {};
}

// Ends a child's cgroup from this process: as the watchdog does (keep > 0:
// that process killed, the others moved home), and forgets it.
void release_cgroup(std::string &cgroup, pid_t keep)
{
#ifdef QUOR_RAW_SYSCALL
    if (!cgroup.empty())
        end_cgroup(cgroup.c_str(), place.home_procs.c_str(), keep);
#else
    (void)keep;
#endif
    cgroup.clear();
}

// ---------------------------------------------------------------- the job

struct member {
    std::shared_ptr<child_state> child;
    watchdog dog;
    bool born_tied = false;  // born in the job: dies with this process (process.cpp)
    std::string cgroup;      // its own cgroup, or empty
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
        for (auto &m : members) {
            stop_watchdog(m.dog, false);
            // The watchdog has ended the cgroup already, unless it was killed.
            bool kill = (limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) && !m.child->ended;
            release_cgroup(m.cgroup, kill ? m.child->pid : 0);
        }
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
std::string unborn_cgroup;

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
        for (auto &m : job->members) {
            stop_watchdog(m.dog, true);
            release_cgroup(m.cgroup, 0);
        }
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

bool hold_before_birth(int *child_end, int *cgroup_fd)
{
    *child_end = *cgroup_fd = -1;
    job_object *job = job_for_new_children();
    // valgrind knows no pidfd_open: no child could hand one over, and no
    // watchdog is had after the birth either.
    if (!job || !kill_on_close(*job) || QUOR_UNDER_VALGRIND())
        return true;
    if (unborn_dog.pid) {
        stop_watchdog(unborn_dog, true);
        release_cgroup(unborn_cgroup, 0);
    }
    int pair[2];
    if (!make_job_pipe(*job) || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // The kernel tells the watchdog the child's pid with its pidfd, for the
    // move into its cgroup.
    unborn_cgroup = make_child_cgroup();
    int on = 1;
    if (!unborn_cgroup.empty() && setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
        release_cgroup(unborn_cgroup, 0);
    bool made = start_watchdog(job->pipe_r, -1, pair[1], unborn_dog, nullptr,
                               unborn_cgroup.empty() ? nullptr : &unborn_cgroup, &place.home_procs);
    int err = errno;
    close(pair[1]);
    if (!made) {
        release_cgroup(unborn_cgroup, 0);
        close(pair[0]);
        ERR("no watchdog for the new child: %s\n", strerror(err));
        errno = err;
        return false;
    }
    TRACE("the new child is watched by %d from before its exec\n", int(unborn_dog.pid));
    *child_end = pair[0];
    // Born in its cgroup where it can be: a move takes, for writing, the lock
    // that every fork takes, which may wait for an RCU grace period; a birth
    // there takes it as a fork does.
    if (!unborn_cgroup.empty())
        *cgroup_fd = open(unborn_cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return true;
}

void born(int child_end, int cgroup_fd, pid_t pid)
{
    if (child_end >= 0)
        close(child_end);
    if (cgroup_fd >= 0)
        close(cgroup_fd);
    if (!unborn_dog.pid)
        return;
    if (pid > 0) {
        unborn_pid = pid;
    } else {
        stop_watchdog(unborn_dog, true);
        release_cgroup(unborn_cgroup, 0);
    }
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
        job->members.back().cgroup = std::move(unborn_cgroup);
        unborn_dog = {};
        unborn_pid = 0;
        unborn_cgroup.clear();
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
    // A member in a cgroup of its own is ended there too, which works where
    // no signal of this process may reach it; what it started goes home.
    for (job_object *job : all_jobs()) {
        for (auto &m : job->members) {
            if (!kill_on_close(*job) || (m.child->ended && !m.child->relay_lost)) {
                // Its watchdog, woken by the end, is removing the cgroup.
                if (!m.cgroup.empty())
                    stop_watchdog(m.dog, false);
                release_cgroup(m.cgroup, 0);
                continue;
            }
            if (m.child->pidfd >= 0)
                syscall(SYS_pidfd_send_signal, m.child->pidfd, SIGKILL, nullptr, 0);
            else if (!m.child->ended)
                kill(m.child->pid, SIGKILL);
            release_cgroup(m.cgroup, m.child->pid);
            refresh(*m.child, true);
        }
        for (auto &m : job->members)
            stop_watchdog(m.dog, true);
    }
    if (unborn_dog.pid) {
        stop_watchdog(unborn_dog, true);
        release_cgroup(unborn_cgroup, 0);
    }
}

}  // namespace quor::process
