// Process creation: the attribute list (InitializeProcThreadAttributeList,
// UpdateProcThreadAttribute, DeleteProcThreadAttributeList) and CreateProcessW.
// What is started (the image's type and machine, the command interpreter for
// a bare "cmd.exe") is image.cpp's.
//
// How the platform's creation options land on the host:
//   - the command line is split by the platform's rules (cmdline.cpp) into the
//     argument vector; argument zero is the image's host path;
//   - without bInheritHandles the child gets descriptors 0, 1 and 2 only; with
//     it, every descriptor not marked close-on-exec;
//   - CREATE_NEW_CONSOLE gives a console program the nearest thing to a
//     console of its own (console/console.h): at a terminal inside tmux or
//     screen, a window of the multiplexer; on a desktop, a terminal window
//     (both unless the caller's output is kept in a file or pipe; window.cpp);
//     at the terminal this process is a job of, that terminal, the child a
//     member of the same job (foreground.cpp: the child is held before its
//     exec until the first wait; when nobody waits it starts detached, or,
//     at a job-control shell's terminal, is waited for until it gives the
//     terminal back); otherwise, and always for DETACHED_PROCESS and graphical
//     programs, a session of its own, so the launcher's terminal does not send
//     it Ctrl+C or hang-ups and it cannot read that terminal: when standard
//     input is a terminal the child reads /dev/null instead. Standard output
//     and error stay as they are, so nothing the child writes is lost. Without
//     a console flag the child shares the terminal and the process group.
//     CREATE_NEW_PROCESS_GROUP gives it a process group of its own in the same
//     session;
//   - "cmd.exe" named bare, where no such program exists, is the user's shell;
//   - a priority class becomes an absolute nice value (table below). When
//     several classes are given the lowest of them wins, so a combination never
//     raises a child above what any one of its flags asks. A value the user may
//     not set (a negative one, without the privilege) is noted as a WARN line
//     and the child starts at the launcher's own nice value;
//   - a forced machine type (PROC_THREAD_ATTRIBUTE_MACHINE_TYPE) must be the
//     image's ELF machine, for a "#!" script its interpreter's, else the call
//     fails with ERROR_EXE_MACHINE_TYPE_MISMATCH;
//   - the title and the window state are the console window's; in the
//     terminal's foreground the title is shown where the terminal shows titles.
//
// CreateProcessW first plans (plan_process: checks the request and translates
// it into host terms, starting nothing, so that it can be tested on its own),
// then spawns what was planned.
//
// The child is cloned sharing this process's memory and runs until its exec
// while this process waits (vfork semantics: no page tables are copied). It
// makes raw system calls only, sets its signal dispositions to those this
// process was given (signals.cpp) with every signal still blocked (so no
// handler of this process runs in it), ties itself to this process when it is
// born in a kill-on-close job, clears its signal mask and reports any failure
// as a (stage, errno) record on a close-on-exec pipe: end of file with no fatal
// record means the exec worked.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "kernel_internal.h"
#include "process_internal.h"
#include "quor/debug.h"
#include "raw_syscall.h"
#include "winbase.h"

QUOR_DEFINE_DEBUG_CHANNEL(process);
QUOR_DEFAULT_DEBUG_CHANNEL(process);

extern char **environ;

// The attribute list, laid out in the caller's memory.
struct quor_proc_thread_attribute_list {
    DWORD magic;
    DWORD capacity;
    DWORD used;
    DWORD reserved;
    struct entry {
        DWORD_PTR attribute;
        SIZE_T size;
        ULONGLONG value;  // the value itself: only small attributes are known
    } entries[1];
};

namespace {

using quor::host::view;

constexpr DWORD list_magic = 0x5154414c;  // "LATQ"

constexpr SIZE_T list_size(DWORD count)
{
    return offsetof(quor_proc_thread_attribute_list, entries) +
           SIZE_T(count ? count : 1) * sizeof(quor_proc_thread_attribute_list::entry);
}

// ---------------------------------------------------------------- priorities

struct priority_class {
    DWORD flag;
    int nice;
    const char *name;
};
// Lowest priority first: the first class found among the flags is used.
constexpr priority_class priority_classes[] = {
    {IDLE_PRIORITY_CLASS, 19, "idle"},
    {BELOW_NORMAL_PRIORITY_CLASS, 10, "below normal"},
    {NORMAL_PRIORITY_CLASS, 0, "normal"},
    {ABOVE_NORMAL_PRIORITY_CLASS, -5, "above normal"},
    {HIGH_PRIORITY_CLASS, -10, "high"},
    {REALTIME_PRIORITY_CLASS, -20, "realtime"},
};
constexpr DWORD all_priority_flags = IDLE_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS | NORMAL_PRIORITY_CLASS |
                                     ABOVE_NORMAL_PRIORITY_CLASS | HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS;

const priority_class *priority_of(DWORD flags)
{
    for (const auto &c : priority_classes)
        if (flags & c.flag)
            return &c;
    return nullptr;
}

// ---------------------------------------------------------------- the child

enum stage : int { stage_priority = 1, stage_session, stage_directory, stage_exec, stage_gate, stage_watch };

struct child_record {
    int stage;
    int error;
};

// What the child reads of its creation_plan, as plain pointers and numbers
// prepared before the clone: the child only reads it.
struct spawn_plan {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *directory;  // nullptr: this process's
    bool set_nice;
    int nice;
    bool nice_refused;  // reported by the child: the user may not have that value
    bool new_session;
    bool new_group;
    int stdin_fd;           // >= 0: becomes descriptor 0
    bool only_standard_fds;
    int report_fd;
    int max_fd;
    int gate_fd;            // >= 0: wait there before the exec (a held child)
    int gate_write_fd;      // the other end, which the held child must not keep
    unsigned long long ignored;      // signal_bit of each signal the child starts ignoring
    unsigned long long set_signals;  // those whose disposition the child sets (the others it keeps)
    pid_t die_with;              // > 0: this process's pid; the child dies with it (born in its job)
    int handover_fd;             // >= 0: hands its job's watchdog a pidfd of itself there before its exec
    int cgroup_fd;               // >= 0: the cgroup of its own it is to be born in
    bool born_in_cgroup;         // it was: the watchdog is told so with the pidfd
};

#ifdef QUOR_RAW_SYSCALL
using quor::process::raw_syscall;
#define QUOR_SYS(...) raw_syscall(__VA_ARGS__)
#else
// Without raw calls the C library's wrapper is used; its errno write lands in
// this process's errno while it is suspended, which it restores.
#define QUOR_SYS(n, ...) (syscall(n __VA_OPT__(, ) __VA_ARGS__) < 0 ? -long(errno) : 0L)
#endif

// The kernel's sigaction layout for rt_sigaction.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};

// The child's side of the clone, from here to child_main: it may share this
// process's memory while this process is suspended, so it makes raw calls
// only, allocates nothing and is not instrumented.
__attribute__((no_sanitize("address", "undefined"), noinline)) void child_report(const spawn_plan *plan, int stage, long result)
{
    child_record r{stage, int(-result)};
    QUOR_SYS(SYS_write, plan->report_fd, long(&r), long(sizeof(r)));
}

#ifdef QUOR_RAW_SYSCALL
// Held by the job's watchdog before anything of its own runs: a pidfd of
// itself handed over, then the watchdog's word awaited. A watchdog gone
// first (this process killed meanwhile) lets nothing start.
__attribute__((no_sanitize("address", "undefined"), noinline)) void child_hand_over(const spawn_plan *plan)
{
    long rc;
    long self = raw_syscall(SYS_pidfd_open, raw_syscall(SYS_getpid), 0);
    if (self < 0) {
        child_report(plan, stage_watch, self);
        raw_syscall(SYS_exit_group, 127);
    }
    char byte = plan->born_in_cgroup ? 'C' : 'P';
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg;
    quor::process::one_byte_message(msg, iov, &byte, control, sizeof(control));
    cmsghdr *c = reinterpret_cast<cmsghdr *>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    *reinterpret_cast<int *>(CMSG_DATA(c)) = int(self);
    do {
        rc = raw_syscall(SYS_sendmsg, plan->handover_fd, long(&msg), MSG_NOSIGNAL);
    } while (rc == -EINTR);
    raw_syscall(SYS_close, self);
    if (rc == 1) {
        do {
            rc = raw_syscall(SYS_read, plan->handover_fd, long(&byte), 1);
        } while (rc == -EINTR);
    }
    if (rc != 1) {
        child_report(plan, stage_watch, rc < 0 ? rc : -ECHILD);
        raw_syscall(SYS_exit_group, 127);
    }
    raw_syscall(SYS_close, plan->handover_fd);
}
#endif

// Held: everything that can fail is done and reported; now wait for the
// word. "S": it runs as a job of the parent's terminal, in the parent's
// group, where it was born. Anything else (its end of file too: nobody will
// wait) starts it detached, as a new console without a terminal is.
__attribute__((no_sanitize("address", "undefined"), noinline)) void child_wait_at_gate(const spawn_plan *plan)
{
    long rc;
    QUOR_SYS(SYS_close, plan->gate_write_fd);
    child_report(plan, stage_gate, 0);
    char word = 0;
    do {
        rc = QUOR_SYS(SYS_read, plan->gate_fd, long(&word), 1);
    } while (rc == -EINTR);
    QUOR_SYS(SYS_close, plan->gate_fd);
    if (word != 'S') {
        if ((rc = QUOR_SYS(SYS_setsid)) < 0) {
            child_report(plan, stage_session, rc);
            QUOR_SYS(SYS_exit_group, 127);
        }
        if (plan->stdin_fd >= 0 && (rc = QUOR_SYS(SYS_dup3, plan->stdin_fd, 0, 0)) < 0) {
            child_report(plan, stage_session, rc);
            QUOR_SYS(SYS_exit_group, 127);
        }
    }
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int child_main(void *arg)
{
    const auto *plan = static_cast<const spawn_plan *>(arg);
    long rc;

    // Dispositions first, while everything is still blocked: a handler of this
    // process must never run in the child, and what this process ignores for
    // itself (SIGINT while it waits, say) must not be inherited through exec.
    // The child gets what this process was given (signals.cpp): every signal
    // is set, or, where the kernel cleared the handlers at the clone, those
    // this process may have changed (the others are still as it was given
    // them).
    kernel_sigaction given{};
    for (int sig = 1; sig < 65; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP || !(plan->set_signals & quor::process::signal_bit(sig)))
            continue;
        given.handler = (plan->ignored & quor::process::signal_bit(sig)) ? SIG_IGN : SIG_DFL;
        QUOR_SYS(SYS_rt_sigaction, sig, long(&given), 0, 8);
    }

    // Born in a kill-on-close job: tied to this process before it can run
    // anything of its own. If this process was killed before the tie was
    // made, its parent is someone else already: the child never starts.
    // (The kernel ties it to the thread that creates it, which must outlive
    // the child: the launcher's one thread does. An exec of a set-user-ID
    // image drops the tie; the job's watchdog, started as soon as this
    // process resumes, holds the child from then on.)
    if (plan->die_with > 0) {
        QUOR_SYS(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (QUOR_SYS(SYS_getppid) != plan->die_with)
            QUOR_SYS(SYS_exit_group, 127);
    }
#ifdef QUOR_RAW_SYSCALL
    if (plan->handover_fd >= 0)
        child_hand_over(plan);
#endif

    if (plan->new_session && (rc = QUOR_SYS(SYS_setsid)) < 0) {
        child_report(plan, stage_session, rc);
        QUOR_SYS(SYS_exit_group, 127);
    }
    if (plan->new_group && !plan->new_session)
        QUOR_SYS(SYS_setpgid, 0, 0);
    if (plan->gate_fd < 0 && plan->stdin_fd >= 0 && (rc = QUOR_SYS(SYS_dup3, plan->stdin_fd, 0, 0)) < 0) {
        child_report(plan, stage_session, rc);
        QUOR_SYS(SYS_exit_group, 127);
    }
    if (plan->directory && (rc = QUOR_SYS(SYS_chdir, long(plan->directory))) < 0) {
        child_report(plan, stage_directory, rc);
        QUOR_SYS(SYS_exit_group, 127);
    }
    if (plan->set_nice && (rc = QUOR_SYS(SYS_setpriority, PRIO_PROCESS, 0, plan->nice)) < 0)
        child_report(plan, stage_priority, rc);  // not fatal: the child starts anyway
    if (plan->only_standard_fds) {
        // Marked rather than closed, so the report pipe still works until exec.
        if (QUOR_SYS(SYS_close_range, 3, long(UINT_MAX), 4 /* CLOSE_RANGE_CLOEXEC */) < 0) {
            for (int fd = 3; fd <= plan->max_fd; fd++)
                if (fd != plan->report_fd)
                    QUOR_SYS(SYS_close, fd);
        }
    }
    if (plan->gate_fd >= 0)
        child_wait_at_gate(plan);
    unsigned long none = 0;
    QUOR_SYS(SYS_rt_sigprocmask, SIG_SETMASK, long(&none), 0, 8);

    rc = QUOR_SYS(SYS_execve, long(plan->path), long(plan->argv), long(plan->envp));
    child_report(plan, stage_exec, rc);
    QUOR_SYS(SYS_exit_group, 127);
    return 127;
}

// The host refuses a new process with EAGAIN when a limit on the number of
// processes is reached (the user's RLIMIT_NPROC, a control group's pids.max,
// the system's threads-max or pid_max): resources, not a missing function.
DWORD creation_error(int err)
{
    return err == EAGAIN ? ERROR_NO_SYSTEM_RESOURCES : quor::host::error_from_errno(err);
}

// A descriptor not among 0, 1 and 2, so that the child's own standard
// descriptors never clobber it.
int above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The pipe the child reports on, both ends above the standard descriptors;
// false with the last error set.
bool open_report_pipe(int report[2])
{
    if (pipe2(report, O_CLOEXEC) != 0) {
        quor::host::set_error_from_errno(errno);
        return false;
    }
    report[0] = above_standard(report[0]);
    report[1] = above_standard(report[1]);
    if (report[0] < 0 || report[1] < 0) {
        quor::host::set_error_from_errno(errno);
        if (report[0] >= 0)
            close(report[0]);
        if (report[1] >= 0)
            close(report[1]);
        return false;
    }
    return true;
}

// The clone itself: the pid, or -1 with *clone_errno.
pid_t clone_child(spawn_plan &plan, int *clone_errno)
{
    // The child runs on this stack while this thread is suspended in clone (a
    // held child on its own copy of it). On the heap: the launcher may run
    // under a stack limit not much larger than it.
    constexpr size_t stack_size = 32 * 1024;
    std::unique_ptr<char[]> stack_block(new char[stack_size]);  // aligned for any object, as a stack must be
    char *stack = stack_block.get();
    bool held = plan.gate_fd >= 0;
    pid_t pid = -1;
    *clone_errno = ENOSYS;
    if (!held) {
        // Only the signals this process may have changed need setting in a
        // child whose handlers the kernel clears.
        plan.set_signals = quor::process::noted_signals() | quor::process::signal_bit(SIGCHLD) |
                           quor::process::library_signals();
        plan.ignored = quor::process::noted_ignored_signals();
        plan.born_in_cgroup = plan.cgroup_fd >= 0;
        pid = quor::process::clone_for_exec_clearing_handlers(child_main, stack, stack_size, &plan, plan.cgroup_fd,
                                                              &plan.born_in_cgroup, clone_errno);
    }
    if (pid < 0 && *clone_errno == ENOSYS) {
        plan.born_in_cgroup = false;
        // Every signal set, as given.
        plan.set_signals = ~0ull;
        plan.ignored = quor::process::child_ignored_signals();
        pid = held ? quor::process::clone_copying_memory(child_main, stack + stack_size, &plan, clone_errno)
                   : quor::process::clone_sharing_memory(child_main, stack + stack_size, &plan, true, clone_errno);
    }
    return pid;
}

// The error for a child that reported a fatal stage, and what failed.
DWORD failure_code(const spawn_plan &plan, int fatal_stage, int fatal_error, std::string &what_failed)
{
    switch (fatal_stage) {
    case stage_directory:
        what_failed = "changing to the directory";
        return ERROR_DIRECTORY;  // the folder changed since the plan checked it
    case stage_exec:
        what_failed = "exec";
        if (fatal_error == ENOENT) {
            // The file was there a moment ago when it still exists: what is
            // missing is the interpreter of a script.
            struct stat st;
            return stat(plan.path, &st) == 0 ? ERROR_BAD_EXE_FORMAT : quor::host::missing_error(plan.path, ENOENT);
        }
        return creation_error(fatal_error);
    case stage_watch:
        what_failed = "holding the child in its job";
        return creation_error(fatal_error);
    default:
        what_failed = "setting up the console";
        return quor::host::error_from_errno(fatal_error);
    }
}

// Starts the child; returns the pid, or -1 with the last error set. A held
// child (plan.gate_fd >= 0) is started with a copy of this memory and left at
// its gate; *held_report gets the read end of its report pipe.
pid_t start_child(spawn_plan &plan, std::string &what_failed, int *held_report)
{
    int report[2];
    if (!open_report_pipe(report))
        return -1;
    plan.report_fd = report[1];
    int clone_errno;
    pid_t pid = clone_child(plan, &clone_errno);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        TRACE("clone failed: %s\n", strerror(clone_errno));
        SetLastError(creation_error(clone_errno));
        return -1;
    }

    child_record r;
    int fatal_stage = 0, fatal_error = 0;
    for (;;) {
        ssize_t n = read(report[0], &r, sizeof(r));
        if (n < 0 && errno == EINTR)
            continue;
        if (n != sizeof(r))
            break;
        if (r.stage == stage_gate) {
            *held_report = report[0];
            return pid;
        }
        if (r.stage == stage_priority) {
            int current = getpriority(PRIO_PROCESS, 0);
            WARN("the user may not have the priority asked for (nice %d): %s; process %d runs at nice %d\n",
                 plan.nice, strerror(r.error), int(pid), current);
            plan.nice_refused = true;
        } else {
            fatal_stage = r.stage;
            fatal_error = r.error;
        }
    }
    close(report[0]);
    if (!fatal_stage)
        return pid;

    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    DWORD code = failure_code(plan, fatal_stage, fatal_error, what_failed);
    TRACE("%s failed: %s -> error %u\n", what_failed.c_str(), strerror(fatal_error), code);
    SetLastError(code);
    return -1;
}

// ---------------------------------------------------------------- helpers

std::vector<std::string> environment_block(LPVOID block, bool wide)
{
    std::vector<std::string> env;
    if (wide) {
        for (auto *p = static_cast<const WCHAR *>(block); *p;) {
            std::u16string_view s(p);
            env.push_back(quor::host::host_from_utf16(s));
            p += s.size() + 1;
        }
    } else {
        for (auto *p = static_cast<const char *>(block); *p;) {
            env.emplace_back(p);
            p += env.back().size() + 1;
        }
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> v;
    v.reserve(strings.size() + 1);
    for (auto &s : strings)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

const quor_proc_thread_attribute_list::entry *find_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute)
{
    if (!list || list->magic != list_magic)
        return nullptr;
    for (DWORD i = 0; i < list->used && i < list->capacity; i++)
        if (list->entries[i].attribute == attribute)
            return &list->entries[i];
    return nullptr;
}

constexpr DWORD known_creation_flags =
    DEBUG_PROCESS | CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_NEW_CONSOLE | all_priority_flags |
    CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SEPARATE_WOW_VDM | CREATE_SHARED_WOW_VDM |
    EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;

}  // namespace

namespace quor::kernel {

// A process that ignores SIGCHLD (a disposition inherited through exec from
// some parents) has its children reaped by the kernel, and no wait could give
// their exit codes: the default is put back before a child starts.
void keep_child_status()
{
    struct sigaction sa;
    if (sigaction(SIGCHLD, nullptr, &sa) != 0)
        return;
    if (sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT)) {
        TRACE("SIGCHLD was ignored: restoring the default so that children can be waited for\n");
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        quor::process::set_disposition(SIGCHLD, &dfl, nullptr);
    }
}

}  // namespace quor::kernel

// ---------------------------------------------------------------- planning

namespace quor::process {

namespace {

// The planning's lines are CreateProcessW's: they say what reached process
// creation.
constexpr char api[] = "CreateProcessW";

// Flags with no effect on this host are accepted, and said so.
void note_flags(DWORD flags)
{
    if (flags & (CREATE_SEPARATE_WOW_VDM | CREATE_SHARED_WOW_VDM | CREATE_NO_WINDOW))
        TRACE_FN(api, "flags %#x have no effect here\n",
                 flags & (CREATE_SEPARATE_WOW_VDM | CREATE_SHARED_WOW_VDM | CREATE_NO_WINDOW));
    if (flags & (DEBUG_PROCESS | CREATE_SUSPENDED))
        FIXME_FN(api, "flags %#x are not supported; the process starts normally\n",
                 flags & (DEBUG_PROCESS | CREATE_SUSPENDED));
    if (flags & ~known_creation_flags)
        TRACE_FN(api, "unknown flags %#x accepted\n", flags & ~known_creation_flags);
}

// The image's host path, into plan.path; args is the command line split. A
// record that the lookup had remembered is taken as it is: the exec of its
// path is what tells whether the file is still there (see create_process).
DWORD plan_image(const creation_request &request, const std::vector<std::u16string> &args, creation_plan &plan)
{
    quor::host::resolved_name found;  // the image's, when its lookup learned it
    plan.remembered_image.clear();
    if (request.image_path) {
        plan.path = *request.image_path;
    } else {
        std::u16string image_name;
        if (request.application_name)
            image_name = request.application_name;
        else if (!args.empty())
            image_name = args[0];
        if (!quor::process::image_host_path(image_name.c_str(), found))
            return GetLastError();
        plan.path = std::move(found.host_path);
        if (found.remembered)
            plan.remembered_image = std::move(found.name);
    }
    struct stat st;
    if (!found.present() && stat(plan.path.c_str(), &st) != 0)
        return quor::host::missing_error(plan.path, errno);
    return ERROR_SUCCESS;
}

// A machine the extended start-up block forces on the image at path.
DWORD check_forced_machine(const STARTUPINFOW *startup, DWORD flags, const std::string &path)
{
    if (!(flags & EXTENDED_STARTUPINFO_PRESENT))
        return ERROR_SUCCESS;
    if (startup->cb < sizeof(STARTUPINFOEXW))
        return ERROR_INVALID_PARAMETER;
    auto *ex = reinterpret_cast<const STARTUPINFOEXW *>(startup);
    if (const auto *e = find_attribute(ex->lpAttributeList, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE)) {
        USHORT forced = USHORT(e->value);
        const quor::process::machine_name *m = quor::process::machine_of(forced);
        if (!m) {
            WARN_FN(api, "unknown machine %#x\n", forced);
            return ERROR_INVALID_PARAMETER;
        }
        uint16_t actual = quor::process::image_machine(path);
        TRACE_FN(api, "machine %s (%#x) forced; %s has ELF machine %u\n", m->name, forced, path.c_str(), actual);
        if (actual != m->elf)
            return ERROR_EXE_MACHINE_TYPE_MISMATCH;
    }
    return ERROR_SUCCESS;
}

// The directory the child starts in, when one is asked for.
DWORD plan_directory(const creation_request &request, creation_plan &plan)
{
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (request.directory_path) {
        plan.directory = *request.directory_path;
    } else if (request.current_directory) {
        // Whatever keeps a folder from being used gives the one code, so that
        // the failure names the folder.
        if (!quor::host::host_path_from_name(request.current_directory, plan.directory, &error))
            return ERROR_DIRECTORY;
    }
    if (request.directory_path || request.current_directory) {
        if (!quor::kernel::enterable_folder(plan.directory))
            return ERROR_DIRECTORY;
        plan.change_directory = true;
    }
    return ERROR_SUCCESS;
}

// What has nothing to show on here.
void note_startup(const STARTUPINFOW *startup)
{
    if (startup->lpTitle || (startup->dwFlags & STARTF_USESHOWWINDOW)) {
        if (startup->lpTitle)
            TRACE_FN(api, "title %s\n", debugstr_w(startup->lpTitle));
        if (startup->dwFlags & STARTF_USESHOWWINDOW)
            TRACE_FN(api, "window state %u\n", startup->wShowWindow);
    }
    if (startup->dwFlags & STARTF_USESTDHANDLES)
        FIXME_FN(api, "standard handles in the start-up block are not passed on; the child gets this process's\n");
}

// Arguments and environment, as host bytes.
void plan_arguments(const creation_request &request, const std::vector<std::u16string> &args, creation_plan &plan)
{
    plan.args.clear();
    plan.args.push_back(plan.path);
    if (request.host_args) {
        plan.args.insert(plan.args.end(), request.host_args->begin(), request.host_args->end());
    } else {
        for (size_t i = 1; i < args.size(); i++)
            plan.args.push_back(quor::host::host_from_utf16(args[i]));
    }
    plan.own_environment = request.environment != nullptr;
    if (plan.own_environment)
        plan.env = environment_block(request.environment, request.flags & CREATE_UNICODE_ENVIRONMENT);
}

// The priority, session and group the flags ask for.
void plan_standing(DWORD flags, creation_plan &plan)
{
    if (const priority_class *c = priority_of(flags)) {
        if ((flags & all_priority_flags) != c->flag)
            TRACE_FN(api, "several priority classes %#x: the lowest, %s, is used\n", flags & all_priority_flags,
                     c->name);
        TRACE_FN(api, "priority class %s: nice %d\n", c->name, c->nice);
        plan.set_nice = true;
        plan.nice = c->nice;
    }
    if (flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) {
        plan.new_session = true;
        termios t;
        plan.stdin_from_null = tcgetattr(0, &t) == 0;
    } else if (flags & CREATE_NEW_PROCESS_GROUP) {
        plan.new_group = true;
    }
}

}  // namespace

DWORD plan_process(const creation_request &request, creation_plan &plan)
{
    const STARTUPINFOW *startup = request.startup;
    DWORD flags = request.flags;
    if (!startup || startup->cb < sizeof(STARTUPINFOW) ||
        (!request.application_name && !request.command_line && !request.image_path))
        return ERROR_INVALID_PARAMETER;
    note_flags(flags);

    std::vector<std::u16string> args;
    if (request.command_line)
        args = quor::kernel::split_command_line(view(request.command_line));
    DWORD error = plan_image(request, args, plan);
    if (error == ERROR_SUCCESS)
        error = check_forced_machine(startup, flags, plan.path);
    if (error == ERROR_SUCCESS)
        error = plan_directory(request, plan);
    if (error != ERROR_SUCCESS)
        return error;
    note_startup(startup);
    plan_arguments(request, args, plan);
    plan.only_standard_fds = !request.inherit_handles;
    plan_standing(flags, plan);

    if (TRACE_ON(process)) {
        for (size_t i = 0; i < plan.args.size(); i++) {
            std::u16string a = quor::host::utf16_from_host(plan.args[i]);
            TRACE_FN(api, "argument %zu: %s\n", i, debugstr_w(a.c_str()));
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace quor::process

namespace {

// Starts the planned child: the pid, or -1 with the last error set. A held
// child's gate and report descriptors go to *gate and *report.
pid_t spawn(quor::process::creation_plan &plan, int *gate, int *report)
{
    std::vector<char *> argv = pointers(plan.args);
    std::vector<char *> envp;
    if (plan.own_environment)
        envp = pointers(plan.env);

    spawn_plan child{};
    child.path = plan.path.c_str();
    child.argv = argv.data();
    child.envp = plan.own_environment ? envp.data() : environ;
    child.directory = plan.change_directory ? plan.directory.c_str() : nullptr;
    child.set_nice = plan.set_nice;
    child.nice = plan.nice;
    child.new_session = plan.new_session;
    child.new_group = plan.new_group;
    child.stdin_fd = -1;
    child.only_standard_fds = plan.only_standard_fds;
    int null_fd = -1;
    if (plan.stdin_from_null) {
        null_fd = above_standard(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (null_fd < 0) {
            quor::host::set_error_from_errno(errno);
            return -1;
        }
        child.stdin_fd = null_fd;
    }
    child.max_fd = quor::process::highest_descriptor();
    child.gate_fd = child.gate_write_fd = -1;
    int gate_pipe[2] = {-1, -1};
    if (plan.held) {
        if (pipe2(gate_pipe, O_CLOEXEC) != 0 || (gate_pipe[0] = above_standard(gate_pipe[0])) < 0 ||
            (gate_pipe[1] = above_standard(gate_pipe[1])) < 0) {
            quor::host::set_error_from_errno(errno);
            for (int fd : {gate_pipe[0], gate_pipe[1], null_fd})
                if (fd >= 0)
                    close(fd);
            return -1;
        }
        child.gate_fd = gate_pipe[0];
        child.gate_write_fd = gate_pipe[1];
    }
    child.die_with = quor::process::children_die_with_this_process() ? getpid() : 0;
    // Born in a kill-on-close job, the child runs held by its watchdog or not
    // at all: one that cannot be made (at the process limit) fails the start.
    if (child.die_with && !quor::process::hold_before_birth(&child.handover_fd, &child.cgroup_fd)) {
        SetLastError(creation_error(errno));
        for (int fd : {gate_pipe[0], gate_pipe[1], null_fd})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    if (!child.die_with)
        child.handover_fd = child.cgroup_fd = -1;

    quor::kernel::keep_child_status();
    std::string what_failed;
    pid_t pid = start_child(child, what_failed, report);
    plan.nice_refused = child.nice_refused;
    quor::process::born(child.handover_fd, child.cgroup_fd, pid);
    if (null_fd >= 0)
        close(null_fd);
    if (gate_pipe[0] >= 0)
        close(gate_pipe[0]);
    if (pid < 0 && gate_pipe[1] >= 0)
        close(gate_pipe[1]);
    else
        *gate = gate_pipe[1];
    return pid;
}

// Where a new console is on this host (console.h). Whether the program is
// graphical is asked only where it would get a window, since the answer reads
// the desktop's entries (some 5 ms for 350 of them): in a terminal, a
// graphical program that is waited for may as well have the terminal, where
// its messages and Ctrl+C reach it.
quor::console::situation console_situation(const quor::process::creation_plan &plan,
                                           quor::console::multiplexer *around)
{
    quor::console::surroundings s = quor::console::observe();
    bool multiplexed = s.around.kind != quor::console::multiplexer_kind::none && s.at_terminal;
    bool graphical = (s.display || multiplexed) && !s.output_kept && quor::console::graphical_program(plan.path);
    quor::console::situation where = quor::console::decide(s, graphical);
    TRACE_FN("CreateProcessW", "new console: %s (multiplexer %s, display %s, output %s, input %s%s)\n",
             quor::console::situation_name(where), multiplexed ? quor::console::multiplexer_name(s.around.kind) : "none",
             s.display ? "reachable" : "none", s.output_kept ? "kept in a file or pipe" : "not kept",
             s.input_terminal ? "this terminal" : "no terminal of ours", graphical ? "; a graphical program" : "");
    *around = s.around;
    return where;
}

void fill_information(const std::shared_ptr<quor::process::child_state> &state, LPPROCESS_INFORMATION info)
{
    info->hProcess = new quor::process::process_object(state);
    info->hThread = new quor::process::process_object(state);
    info->dwProcessId = DWORD(state->pid);
    info->dwThreadId = DWORD(state->pid);
}

// Plans and spawns; fills *info. ERROR_SUCCESS or the error code.
DWORD create_process(const quor::process::creation_request &request, LPPROCESS_INFORMATION info)
{
    quor::process::creation_plan plan;
    DWORD error = quor::process::plan_process(request, plan);
    if (error != ERROR_SUCCESS)
        return error;

    const STARTUPINFOW *startup = request.startup;
    std::string title;
    if (startup->lpTitle && *startup->lpTitle)
        title = quor::host::host_from_utf16(view(startup->lpTitle));
    if ((request.flags & CREATE_NEW_CONSOLE) && !(request.flags & DETACHED_PROCESS)) {
        quor::console::multiplexer around;
        quor::console::situation where = console_situation(plan, &around);
        switch (where) {
        case quor::console::situation::multiplexer:
        case quor::console::situation::window: {
            quor::process::window_plan window;
            window.title = title;
            if (startup->dwFlags & STARTF_USESHOWWINDOW)
                window.show = startup->wShowWindow;
            bool no_terminal = false;
            auto state = quor::process::start_in_window(
                plan, window, where == quor::console::situation::multiplexer ? &around : nullptr, &no_terminal);
            if (state) {
                fill_information(state, info);
                TRACE_FN("CreateProcessW", "started process %d in %s\n", int(state->pid),
                         quor::console::situation_name(where));
                return ERROR_SUCCESS;
            }
            if (!no_terminal)
                return GetLastError();
            break;
        }
        case quor::console::situation::foreground:
            // Held at its gate until the first wait makes it a job of the
            // terminal; nobody waiting starts it as start_unwaited says.
            plan.held = true;
            plan.new_session = false;
            break;
        default: break;
        }
    }

    int gate = -1, report = -1;
    pid_t pid = spawn(plan, &gate, &report);
    if (pid < 0) {
        DWORD error = GetLastError();
        // The remembered image is gone: the name itself may still be there
        // (another spelling of it), so it is looked up again, once.
        if (!plan.remembered_image.empty() && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
            TRACE_FN("CreateProcessW", "%s is gone: looking its name up again\n", plan.path.c_str());
            quor::host::forget_name(plan.remembered_image);
            return create_process(request, info);
        }
        return error;
    }

    auto state = quor::process::adopt_child(pid);
    state->nice_known = true;
    state->nice = plan.set_nice && !plan.nice_refused ? plan.nice : getpriority(PRIO_PROCESS, 0);
    if (plan.held) {
        state->gate_fd = gate;
        state->report_fd = report;
        state->title = title;
        quor::process::remember_held(state);
    }
    info->hProcess = new quor::process::process_object(state);
    info->hThread = new quor::process::process_object(state);
    info->dwProcessId = DWORD(pid);
    info->dwThreadId = DWORD(pid);
    TRACE_FN("CreateProcessW", "started process %d\n", int(pid));
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- the API

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount,
                                       DWORD dwFlags, PSIZE_T lpSize)
{
    TRACE("list %p, %u attributes, flags %#x, size %zu\n", (void *)lpAttributeList, dwAttributeCount, dwFlags,
          lpSize ? *lpSize : 0);
    if (!lpSize || dwFlags || dwAttributeCount > 64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = list_size(dwAttributeCount);
    if (!lpAttributeList || *lpSize < needed) {
        *lpSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (reinterpret_cast<uintptr_t>(lpAttributeList) % alignof(quor_proc_thread_attribute_list)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpAttributeList->magic = list_magic;
    lpAttributeList->capacity = dwAttributeCount;
    lpAttributeList->used = 0;
    lpAttributeList->reserved = 0;
    *lpSize = needed;
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags, DWORD_PTR Attribute,
                               PVOID lpValue, SIZE_T cbSize, PVOID lpPreviousValue, PSIZE_T lpReturnSize)
{
    TRACE("list %p, attribute %#zx, value %p, size %zu\n", (void *)lpAttributeList, (size_t)Attribute, lpValue,
          (size_t)cbSize);
    if (!lpAttributeList || lpAttributeList->magic != list_magic || dwFlags || lpPreviousValue || lpReturnSize ||
        !lpValue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Attribute != PROC_THREAD_ATTRIBUTE_MACHINE_TYPE) {
        FIXME("attribute %#zx is not supported\n", (size_t)Attribute);
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (cbSize != sizeof(USHORT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    USHORT machine;
    memcpy(&machine, lpValue, sizeof(machine));
    DWORD i = 0;
    while (i < lpAttributeList->used && lpAttributeList->entries[i].attribute != Attribute)
        i++;
    if (i == lpAttributeList->used) {
        if (lpAttributeList->used >= lpAttributeList->capacity) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        lpAttributeList->used++;
    }
    lpAttributeList->entries[i] = {Attribute, cbSize, machine};
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList)
{
    if (lpAttributeList && lpAttributeList->magic == list_magic)
        lpAttributeList->magic = 0;
}

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation)
{
    TRACE("application %s, command line %s, inherit %d, flags %#x, environment %p, directory %s\n",
          debugstr_w(lpApplicationName), debugstr_w(lpCommandLine), bInheritHandles, dwCreationFlags, lpEnvironment,
          debugstr_w(lpCurrentDirectory));
    if (!lpProcessInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpProcessAttributes || lpThreadAttributes)
        TRACE("security attributes have no effect here\n");

    DWORD error = create_process({lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags, lpEnvironment,
                                  lpCurrentDirectory, lpStartupInfo},
                                 lpProcessInformation);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

DWORD quor::kernel::start_process(const std::string &image, const std::vector<std::string> &args,
                                  BOOL inherit_handles, DWORD flags, const std::string *directory,
                                  const STARTUPINFOW *startup, PROCESS_INFORMATION *info)
{
    TRACE_FN("CreateProcessW", "image %s, %zu arguments, inherit %d, flags %#x, directory %s\n", image.c_str(),
             args.size(), inherit_handles, flags, directory ? directory->c_str() : "(null)");
    quor::process::creation_request request{nullptr, nullptr, inherit_handles, flags, nullptr, nullptr, startup,
                                            &image, directory, &args};
    return create_process(request, info);
}

// The class of a process's nice value: of the classes whose value is not
// below it, the one of the highest priority (a value between two classes
// reads as the lower of them).
// A child this process spawned is answered from the value it started with,
// which holds after it has ended too.
DWORD GetPriorityClass(HANDLE hProcess)
{
    bool self = hProcess == GetCurrentProcess();
    auto *object = self ? nullptr
                        : static_cast<quor::process::process_object *>(
                              quor::host::lookup(hProcess, quor::host::object::kind::process));
    const quor::process::child_state *child = object ? object->state.get() : nullptr;
    int pid = self ? 0 : int(GetProcessId(hProcess));
    if (!self && pid <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    errno = 0;
    int nice = child && child->nice_known ? child->nice : getpriority(PRIO_PROCESS, id_t(pid));
    if (nice == -1 && errno) {
        SetLastError(quor::host::error_from_errno(errno));
        return 0;
    }
    const priority_class *found = &priority_classes[0];
    for (const auto &c : priority_classes)
        if (c.nice >= nice)
            found = &c;
    return found->flag;
}
