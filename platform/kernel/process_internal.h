// What the process, wait and job files share: the state behind a process
// handle, how a death by signal is carried in an exit code, the planning of a
// new process, and the clone both the child and the job's watchdog start with.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "winbase.h"

// Whether this process runs under valgrind, which runs no clone that shares
// memory without being a thread and knows no clone3: the clones take another
// way under it.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUOR_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define QUOR_UNDER_VALGRIND() false
#endif

namespace quor::console {
struct multiplexer;
}

namespace quor::process {

// The one-byte message of the hand-over between a child born in the job and
// its watchdog, with room for control data: both ends build it on the child
// side of a clone, so it is filled field by field, no library call.
__attribute__((always_inline)) inline void one_byte_message(msghdr &msg, iovec &iov, char *byte, char *control,
                                                            size_t control_size)
{
    iov.iov_base = byte;
    iov.iov_len = 1;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = control_size;
    msg.msg_flags = 0;
}

// A child that died of signal n gets the exit code signal_exit_base + n. A host
// exit status is 0..255, so no ordinary exit code takes these values, and
// ExitProcess, handed one of them, ends this process by that signal.
constexpr DWORD signal_exit_base = 0x80000000u;
constexpr int max_signal = 127;
inline bool is_signal_exit(DWORD code)
{
    return code > signal_exit_base && code <= signal_exit_base + max_signal;
}

// One child of this process. The process and thread handles of a child share
// it; the child is reaped once, by whichever wait sees it end first.
struct child_state {
    pid_t pid = 0;
    int pidfd = -1;          // -1 when the host has no pidfd; waits then poll
    bool ended = false;
    DWORD exit_code = 0;
    bool reap_failed = false;

    // A child held before its exec until it is known whether anyone waits for
    // it (foreground.cpp): the write end of its gate, and the read end of its
    // report pipe, whose end of file says the exec worked.
    int gate_fd = -1;
    int report_fd = -1;
    // A child that is a job of this process's terminal, in this process's
    // group: the terminal's settings when the job first held it.
    bool foreground = false;
    bool modes_saved = false;
    termios saved_modes{};
    std::string title;

    // A program in a terminal window (window.cpp): not this process's child;
    // its relay reports its end over relay_fd. terminal_pid is the terminal
    // emulator this process started (a child, reaped when it ends).
    int relay_fd = -1;
    bool relay_lost = false;  // the relay ended without the program's status
    pid_t terminal_pid = 0;
    // The nice value the child started with, when this process spawned it:
    // still known after the child has ended and been reaped.
    bool nice_known = false;
    int nice = 0;
    ~child_state();
};

struct process_object : host::object {
    explicit process_object(std::shared_ptr<child_state> s)
        : object(kind::process), state(std::move(s)) {}
    std::shared_ptr<child_state> state;
};

// The state for pid, a child of this process not yet reaped.
std::shared_ptr<child_state> adopt_child(pid_t pid);
// Reaps the child when it has ended (blocking when wait is true); true when it
// has ended.
bool refresh(child_state &s, bool wait);
// The exit code for a host wait status.
DWORD exit_code_from_status(int status);
// The child has ended: with the host wait status, or with none when its
// status is lost (reaped by someone else, or its relay went silent). Its
// pidfd is closed; whatever else it holds stays for the caller.
void record_end(child_state &s, const int *status);

// ---------------------------------------------------------------- consoles (foreground.cpp, window.cpp)
// A held child: is started as a job of this process's terminal (the first
// wait), or, with nobody waiting (its last handle closes, or this process
// ends), detached in a session of its own reading /dev/null; at the terminal
// of a job-control shell this process then waits until it gives the terminal
// back instead.
void start_in_foreground(child_state &s);
void start_detached(child_state &s);
void start_unwaited(child_state &s);
void start_unwaited_children();  // every held child of this process, as this process ends
void remember_held(const std::shared_ptr<child_state> &s);
// Waits for a held or foreground child to end, as a job-control shell's job:
// its stops stop this process too, and an ending signal gives the terminal
// back before this process ends by it.
void wait_in_foreground(child_state &s);
// Gives the terminal back after a foreground child ended: its settings (once
// the child has ended) and the title.
void end_foreground(child_state &s);
// In the job's watchdog once this process has died (raw system calls only):
// the terminal its foreground child held gets back its settings, title and
// foreground group.
void return_terminal_after_death();

// The program ran in a terminal window: its relay's report, read blocking or
// not; true when the program has ended.
bool refresh_relayed(child_state &s, bool wait);
// Ties a windowed program to this process: its relay ends it when this
// process goes.
void hold_relayed(child_state &s);

// ---------------------------------------------------------------- creation (process.cpp)
// What CreateProcessW was asked, in the platform's terms.
struct creation_request {
    LPCWSTR application_name;
    LPCWSTR command_line;
    BOOL inherit_handles;
    DWORD flags;
    LPVOID environment;
    LPCWSTR current_directory;
    const STARTUPINFOW *startup;
    // Already resolved by the caller (nullptr: resolve the names above).
    const std::string *image_path = nullptr;
    const std::string *directory_path = nullptr;
    // The arguments after argument zero as host bytes, taken as they are
    // instead of a command line to split (nullptr: split command_line).
    const std::vector<std::string> *host_args = nullptr;
};

// What the child is to be, in the host's terms: checked and translated before
// anything starts.
struct creation_plan {
    std::string path;               // the image's host path
    // The image's full platform name, when path came from a record this
    // process remembered: an exec that finds it gone looks the name up again.
    std::u16string remembered_image;
    std::vector<std::string> args;  // argument zero is path
    bool own_environment = false;   // env replaces this process's environment
    std::vector<std::string> env;
    bool change_directory = false;  // to directory, a folder that exists
    std::string directory;
    bool set_nice = false;
    int nice = 0;
    bool nice_refused = false;  // set by the spawn: the user may not have that value
    bool new_session = false;
    bool new_group = false;
    bool stdin_from_null = false;   // a new session must not read this terminal
    bool only_standard_fds = true;
    bool held = false;              // waits before its exec for a foreground start or a detached one
};

// Starts the planned program in a terminal window through the console relay,
// or in a window of the multiplexer around when that is given: the program's
// state, or nullptr with the last error set. title (empty: none) and state
// come from the start-up block.
struct window_plan {
    std::string title;
    int show = 1;                   // SW_*
};
// *no_terminal is set when no terminal emulator is installed: the caller
// starts the program without a window then.
std::shared_ptr<child_state> start_in_window(const creation_plan &plan, const window_plan &window,
                                             const quor::console::multiplexer *around, bool *no_terminal);

// Checks the request and translates it: ERROR_SUCCESS with the plan filled, or
// the error code CreateProcessW fails with. Looks at files, starts nothing.
DWORD plan_process(const creation_request &request, creation_plan &plan);

// ---------------------------------------------------------------- signals (signals.cpp)
constexpr unsigned long long signal_bit(int sig) { return 1ull << (sig - 1); }
// Notes what this process was given for sig, before anything of it changes
// sig's disposition; once per signal, later calls do nothing.
void note_given_disposition(int sig);
// The same for every signal: before code that may change dispositions without
// set_disposition (a library loaded at run time) runs.
void note_every_given_disposition();
// sigaction for a change this process makes to its own dispositions: the one
// way the platform changes one, so that what it was given stays known.
int set_disposition(int sig, const struct sigaction *act, struct sigaction *old);
// The signals whose given disposition is noted (signal_bit of each): every
// other signal is still as this process was given it.
unsigned long long noted_signals();
// Of the noted signals, those a child starts ignoring (SIGCHLD never).
unsigned long long noted_ignored_signals();
// The signals a child starts ignoring (signal_bit of each): those this process
// was given ignored when it started, SIGCHLD excepted. Every other signal
// starts at its default. Notes every signal's given disposition first.
unsigned long long child_ignored_signals();
// The real-time signals below SIGRTMIN, which the C library keeps for itself:
// a child starts with them at their default, whatever this process has.
unsigned long long library_signals();
// Sets those dispositions in a child between its fork and its exec, signals
// still blocked (async-signal-safe).
void start_with_given_dispositions();

// ---------------------------------------------------------------- jobs (job.cpp)
// While this process is in a kill-on-close job whose members' children do not
// break away, the children it creates are born in that job: such a child must
// die with this process from before its exec on (a child that finds this
// process already gone does not start at all).
bool children_die_with_this_process();
// A new child of this process (from CreateProcessW or the shell): joins the
// job this process is in, as above, watched from now on.
void join_job_of_this_process(const std::shared_ptr<child_state> &child);
// A child about to be born in this process's kill-on-close job is held by its
// watchdog from before its exec: the watchdog is made here, first, and
// *child_end is where the child hands it a pidfd of itself and waits for its
// answer (-1: no such job, nothing to hand). *cgroup_fd is the child's own
// cgroup to be born in, or -1. False, with errno, when no watchdog can be
// made: the child must not start then. born() follows with the child's pid,
// or -1 when it did not start.
bool hold_before_birth(int *child_end, int *cgroup_fd);
void born(int child_end, int cgroup_fd, pid_t pid);
// A folder that does not outlive this process however it ends (a console's
// socket folder and the relay's files): made in base, private, and removed
// with the names in it by a keeper should this process end first.
struct kept_folder {
    std::string dir;  // empty: none (made and not removed yet)
    std::vector<std::string> names;
    pid_t keeper = 0;
    void *keeper_stack = nullptr;
    int keeper_pipe = -1;
    std::string path(size_t i) const { return dir + "/" + names[i]; }
};
constexpr size_t max_kept_names = 3;
bool make_kept_folder(const std::string &base, const std::vector<std::string> &names, kept_folder &f);
void remove_kept_folder(kept_folder &f);
// This process ends: its jobs close as its handles do. Members of a
// kill-on-close job still running are killed, and the members and watchdogs
// are reaped, so that nothing of this process is left behind, running or as
// a zombie, even under a reaper that never reaps.
void end_jobs();

// ---------------------------------------------------------------- images (image.cpp)
// A machine a caller may force, by its platform and its ELF numbers.
struct machine_name {
    USHORT pe;
    uint16_t elf;
    const char *name;
};
// The machine of this platform number, or nullptr for one not known here.
const machine_name *machine_of(USHORT pe);
// The ELF machine that runs the image: its own, or its interpreter's (through
// at most four "#!" levels, as the kernel allows). 0 when there is none.
uint16_t image_machine(const std::string &path, int depth = 0);
// The record of an image name (looked up with resolve_use::open, so it may be
// remembered); a bare "cmd.exe" that names nothing is the command
// interpreter. False with the last error set when the name has no host path.
bool image_host_path(LPCWSTR name, quor::host::resolved_name &found);

// ---------------------------------------------------------------- clone (clone.cpp)
// The highest descriptor to close one by one where close_range is missing:
// the soft limit, bounded so that such a loop stays short.
int highest_descriptor();
// Starts fn(arg) as a child that shares this process's memory, on the stack
// below stack_top, with SIGCHLD as its exit signal and every signal blocked in
// it from its first instruction (it unblocks what it wants itself). With
// until_exec this thread is suspended until the child execs or ends, as with
// vfork. The pid, or -1 with *error; this process's errno is as before.
pid_t clone_sharing_memory(int (*fn)(void *), void *stack_top, void *arg, bool until_exec, int *error);
// The same until its exec, with every signal handler of the child put back to
// its default by the kernel at the clone (what is ignored stays ignored), on
// the stack [stack, stack + size). -1 with *error ENOSYS where the host cannot
// do that (an older kernel, a filter that refuses the call, valgrind): the
// caller then clears the handlers itself. With cgroup_fd (>= 0) the child is
// born in that cgroup where the kernel lets it; *into_cgroup is cleared,
// before any child exists, where it does not.
pid_t clone_for_exec_clearing_handlers(int (*fn)(void *), void *stack, size_t size, void *arg, int cgroup_fd,
                                       bool *into_cgroup, int *error);
// The same with a copy of this process's memory (fork semantics), for a child
// that runs on after the call returns.
pid_t clone_copying_memory(int (*fn)(void *), void *stack_top, void *arg, int *error);

}  // namespace quor::process
