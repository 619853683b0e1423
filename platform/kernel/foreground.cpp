// A new console in a terminal without a desktop: the child is a job of this
// terminal exactly as if the calling shell had started it, waited for or not,
// and the terminal comes back as it was however this process ends.
//
// The child stays in this process's process group. A shell's job control
// knows only the group it started, and the kernel delivers the terminal's
// keys (Ctrl+C, Ctrl+\, Ctrl+Z), the stops of a read or write in the
// background, and the shell's own kill %N, bg and fg to that whole group: so
// the child gets every one of them as a job of its own would, from the kernel
// itself, at the moment it happens, with nothing to forward and nothing to
// race. A child in a group of its own would depend on this process to pass
// each change on (hand the terminal over at every continue, stop itself at
// every stop of the child) and could never be exact: signals sent to the job
// would miss the child, and each hand-over would come a moment late. So this
// process only takes its own share of the job's signals:
//   - the terminal's Ctrl+C and Ctrl+\ are the child's, not this process's
//     (the same signals sent to this process by someone else end it);
//   - a stop reaches this process too, but it stops only once the child has,
//     with the child's own signal, so the shell reports what it would report
//     for the child ("Stopped (tty input)" for a read in the background); a
//     stop the child ignores does not stop the job;
//   - the continues (bg, fg) reach both; this process only notes whether the
//     job holds the terminal again, for the title.
// The title is shown while the job holds the terminal.
//
// Whether anyone will wait is known only after CreateProcessW returns, so such
// a child is held before its exec (process.cpp) with everything else done.
// The first wait (a poll of its exit code too) starts it as the job. With
// nobody waiting (its last handle closed, or this process ending) it starts
// detached, in a session of its own reading /dev/null, as a new console
// without a terminal does; but at the terminal of a job-control shell, whose
// input and output both are that terminal, the terminal cannot be shared with
// the shell, so this process waits until the child gives it back.
//
// However this process ends while its child holds the terminal, the terminal
// comes back: the settings it had when the job got it, the title before, the
// foreground to the caller. An ending signal (SIGTERM, SIGHUP, SIGINT or
// SIGQUIT sent by someone) is taken by the wait, which ends the job's
// kill-on-close children first; for SIGKILL the job's watchdog does it
// (return_terminal_after_death), from what this process wrote down for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_internal.h"
#include "quor/debug.h"
#include "quor/terminal_text.h"
#include "raw_syscall.h"
#include "winbase.h"

QUOR_DEFAULT_DEBUG_CHANNEL(process);

namespace quor::process {

namespace {

constexpr int terminal_fd = 0;

// Never destroyed: ExitProcess reads it after static destructors may have run.
std::vector<std::weak_ptr<child_state>> &held_children()
{
    static auto *list = new std::vector<std::weak_ptr<child_state>>;
    return *list;
}

// What the job's watchdog puts back when this process dies while its child
// holds the terminal. The watchdog shares this process's memory and reads it
// after this process is gone, so it is plain data, and `armed` is the word
// that says it is complete: only one reader (one watchdog, or this process)
// ever acts on it.
struct terminal_return {
    int armed;
    pid_t group;   // the job's group: it must still hold the terminal
    pid_t caller;  // the group the terminal goes back to; 0: none
    termios saved;
};
terminal_return to_return;
// The terminal has one stack of titles: whether ours is on it, for this
// process and the watchdog alike (whoever pops it first).
int title_pushed;

// The kernel's termios is the start of the C library's (the same fields up to
// the control characters it knows), so the watchdog hands this one to the
// kernel directly.
static_assert(offsetof(termios, c_cc) == 17 && sizeof(termios) >= 36, "the kernel's termios layout");

struct sigttou_blocked {
    sigset_t old;
    sigttou_blocked()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &s, &old);
    }
    ~sigttou_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Terminals that show a title set by OSC 2 and keep a stack of titles; never
// the Linux console, a dumb terminal or an unknown one.
bool shows_titles()
{
    const char *term = getenv("TERM");
    if (!term || !*term)
        return false;
    static const char *const families[] = {"xterm", "rxvt", "screen", "tmux", "foot", "alacritty", "kitty",
                                           "wezterm", "vte", "gnome", "konsole", "st-", "putty", "contour"};
    for (const char *f : families)
        if (strncmp(term, f, strlen(f)) == 0)
            return true;
    return false;
}

void write_terminal(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(terminal_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

constexpr char pop_sequence[] = "\033[23;2t";

// The title on the terminal's stack of titles, so the one before comes back.
void push_title(const child_state &s)
{
    if (s.title.empty() || !shows_titles() || __atomic_load_n(&title_pushed, __ATOMIC_ACQUIRE))
        return;
    std::string seq = "\033[22;2t\033]2;";
    size_t at = seq.size();
    seq += s.title;
    seq.resize(at + quor_terminal_title(seq.data() + at, s.title.size()));
    seq += "\a";
    write_terminal(seq);
    __atomic_store_n(&title_pushed, 1, __ATOMIC_RELEASE);
}

void pop_title()
{
    if (__atomic_exchange_n(&title_pushed, 0, __ATOMIC_ACQ_REL))
        write_terminal(pop_sequence);
}

// The held child's report after its gate opened: end of file when the exec
// worked, a (stage, errno) record when it did not.
void read_report(child_state &s)
{
    if (s.report_fd < 0)
        return;
    int record[2];
    ssize_t n;
    do {
        n = read(s.report_fd, record, sizeof(record));
    } while (n < 0 && errno == EINTR);
    if (n == sizeof(record))
        ERR("process %d could not start (stage %d): %s\n", int(s.pid), record[0], strerror(record[1]));
    close(s.report_fd);
    s.report_fd = -1;
}

void open_gate(child_state &s, char word)
{
    ssize_t n;
    do {
        n = write(s.gate_fd, &word, 1);
    } while (n < 0 && errno == EINTR);
    close(s.gate_fd);
    s.gate_fd = -1;
    read_report(s);
}

// This process is a job-control shell's job: its parent is in this session,
// in another group (which the terminal goes back to).
bool shell_job()
{
    pid_t parent = getppid();
    return getsid(parent) == getsid(0) && getpgid(parent) != getpgrp();
}

bool this_terminal(int fd) { return isatty(fd) && tcgetsid(fd) == getsid(0); }

bool job_holds_terminal() { return tcgetpgrp(terminal_fd) == getpgrp(); }

// The job has the terminal (at its start, or continued in the foreground):
// the settings to return to are those it found the first time, and the title
// shows.
void job_has_terminal(child_state &s)
{
    if (!s.modes_saved) {
        if (tcgetattr(terminal_fd, &s.saved_modes) != 0)
            return;
        s.modes_saved = true;
        pid_t parent = getppid();
        to_return.group = getpgrp();
        to_return.caller = shell_job() ? getpgid(parent) : 0;
        to_return.saved = s.saved_modes;
        __atomic_store_n(&to_return.armed, 1, __ATOMIC_RELEASE);
    }
    push_title(s);
}

// The signals the wait takes itself, blocked while it lasts, so none is lost
// between a look at the child and the sleep that follows: the child's stops
// and end (SIGCHLD), the job's continues, its stops (as a member of the job),
// and those that end this process. SIGINT and SIGQUIT only where they are not
// ignored (Ctrl+C ignored for this process stays ignored).
sigset_t wait_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    for (int sig : {SIGINT, SIGQUIT}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

// A signal that ends this process; the terminal's Ctrl+C and Ctrl+\ are the
// child's (the kernel sends them to the whole job), so they end only the
// child.
bool ends_this_process(const siginfo_t &info)
{
    switch (info.si_signo) {
    case SIGTERM:
    case SIGHUP: return true;
    case SIGINT:
    case SIGQUIT: return info.si_code != SI_KERNEL;
    default: return false;
    }
}

// The terminal goes back to the caller: this process is ending, so whoever
// started it would take the terminal back anyway.
void give_back_terminal()
{
    pid_t caller = to_return.caller;
    sigttou_blocked b;
    if (caller > 0 && job_holds_terminal())
        tcsetpgrp(terminal_fd, caller);
}

[[noreturn]] void end_by(child_state &s, int sig)
{
    TRACE("signal %d ends this process while process %d holds the terminal\n", sig, int(s.pid));
    // The job's kill-on-close first: the child must no longer hold the
    // terminal when it is given back. A child outside such a job runs on,
    // with the terminal as it has it.
    end_jobs();
    bool ended = s.ended;
    end_foreground(s);
    if (ended)
        give_back_terminal();
    ExitProcess(signal_exit_base + DWORD(sig));
}

// The child stopped with sig. Stop signals this process got as a member of
// the job were the child's; the job stops once, with the child's signal, so
// that the shell says what it would say of the child.
void stop_with(child_state &s, int sig)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int stop : {SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&stops, stop);
    timespec zero{};
    while (sigtimedwait(&stops, nullptr, &zero) > 0) {
    }
    siginfo_t info{};
    if (waitid(P_PID, id_t(s.pid), &info, WCONTINUED | WNOHANG) == 0 && info.si_pid == s.pid) {
        TRACE("process %d was stopped and is continued already\n", int(s.pid));
        return;
    }
    // The child stopped by one of the terminal's stop signals: the kernel
    // stops a group with those only where someone (a shell) sees the stop,
    // so this process can show it too. Stopped by SIGSTOP, it stays stopped
    // until whoever stopped it continues it; this process shows the stop
    // with SIGTSTP, which the kernel drops where nobody would see it (in an
    // orphaned group), since nobody would continue it there either. A stop
    // signal that this process was given ignored cannot stop it: SIGSTOP
    // does.
    int own = sig == SIGSTOP ? SIGTSTP : sig;
    struct sigaction sa;
    if (sigaction(own, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL)
        own = sig == SIGSTOP ? 0 : SIGSTOP;
    if (!own) {
        TRACE("process %d stopped by SIGSTOP; this process cannot show the stop\n", int(s.pid));
        return;
    }
    pop_title();
    TRACE("process %d stopped (signal %d): stopping with signal %d\n", int(s.pid), sig, own);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, own);
    kill(getpid(), own);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // it arrives here; the process stops until continued
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    TRACE("continued with process %d\n", int(s.pid));
}

void take(child_state &s, const siginfo_t &info)
{
    if (ends_this_process(info))
        end_by(s, info.si_signo);
    if (info.si_signo == SIGCONT && job_holds_terminal())
        job_has_terminal(s);
}

// A child that gives the terminal back only when it ends: at the terminal of
// a job-control shell, with this process's input and output on it.
bool must_wait_for_terminal() { return this_terminal(terminal_fd) && this_terminal(1) && shell_job(); }

}  // namespace

void remember_held(const std::shared_ptr<child_state> &s)
{
    auto &list = held_children();
    std::erase_if(list, [](const std::weak_ptr<child_state> &w) { return w.expired(); });
    list.push_back(s);
}

void start_in_foreground(child_state &s)
{
    if (s.gate_fd < 0)
        return;
    if (!this_terminal(terminal_fd)) {
        start_detached(s);  // the terminal is no longer this process's
        return;
    }
    s.foreground = true;
    // Started in the background (&), the job gets the terminal from the
    // shell's fg, if ever.
    if (job_holds_terminal())
        job_has_terminal(s);
    TRACE("process %d is a job of this terminal, in this process's group\n", int(s.pid));
    open_gate(s, 'S');
}

void start_detached(child_state &s)
{
    if (s.gate_fd < 0)
        return;
    TRACE("nobody waits for process %d: it starts detached\n", int(s.pid));
    open_gate(s, 'D');
}

void start_unwaited(child_state &s)
{
    if (s.gate_fd < 0)
        return;
    if (!must_wait_for_terminal()) {
        start_detached(s);
        return;
    }
    TRACE("nobody waits for process %d, but it gets this terminal: waiting until it gives it back\n", int(s.pid));
    wait_in_foreground(s);
}

void start_unwaited_children()
{
    for (auto &w : held_children()) {
        if (auto s = w.lock()) {
            start_unwaited(*s);
            if (s->foreground && !s->ended)
                end_foreground(*s);
        }
    }
}

void wait_in_foreground(child_state &s)
{
    sigset_t set = wait_signals(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    start_in_foreground(s);
    if (!s.foreground) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        refresh(s, true);
        return;
    }
    while (!s.ended) {
        int status;
        pid_t got = waitpid(s.pid, &status, WUNTRACED | WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == s.pid && WIFSTOPPED(status)) {
            stop_with(s, WSTOPSIG(status));
            continue;
        }
        if (got != 0) {
            record_end(s, got < 0 ? nullptr : &status);
            break;
        }
        siginfo_t info;
        if (sigwaitinfo(&set, &info) > 0)
            take(s, info);
    }
    // What the job's end left pending (a key pressed as it ended) was the
    // job's; only a signal that ends this process still counts.
    siginfo_t info;
    timespec zero{};
    while (sigtimedwait(&set, &info, &zero) > 0)
        if (ends_this_process(info))
            end_by(s, info.si_signo);
    end_foreground(s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void end_foreground(child_state &s)
{
    if (!s.foreground)
        return;
    s.foreground = false;
    // The settings come back once the child no longer uses them, and only
    // while its job holds the terminal: a job that ended in the background
    // leaves the terminal to whoever has it.
    if (s.ended && s.modes_saved && job_holds_terminal()) {
        sigttou_blocked b;
        tcsetattr(terminal_fd, TCSADRAIN, &s.saved_modes);
    }
    pop_title();
    __atomic_store_n(&to_return.armed, 0, __ATOMIC_RELEASE);
    TRACE("process %d: the terminal is back as it was\n", int(s.pid));
}

#ifdef QUOR_RAW_SYSCALL
// Runs in the watchdog, in this process's memory after this process is gone:
// raw system calls only. The terminal is the watchdog's controlling terminal,
// which is this process's. Its settings come back while the job or the
// caller holds it (the caller's shell may have taken it back at once, before
// the watchdog came; nothing else may hold it), and the foreground goes to
// the caller; without waiting for output to drain. The title is popped by a
// write that waits its turn: the caller's shell writes to the terminal at the
// same moment (the job's end, its prompt), and a write that does not wait
// fails while another process's write is under way. It waits no longer than
// any program's output: a terminal that takes no output (stopped, or not
// read) holds it until it does, or until it hangs up.
__attribute__((no_sanitize("address", "undefined"), noinline)) void return_terminal_after_death()
{
    bool armed = __atomic_exchange_n(&to_return.armed, 0, __ATOMIC_ACQ_REL);
    bool titled = __atomic_exchange_n(&title_pushed, 0, __ATOMIC_ACQ_REL);
    if (!armed && !titled)
        return;
    static const char tty[] = "/dev/tty";
    long fd = raw_syscall(SYS_openat, AT_FDCWD, long(tty), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    pid_t holder = 0;
    if (armed && raw_syscall(SYS_ioctl, fd, TIOCGPGRP, long(&holder)) == 0 &&
        (holder == to_return.group || (to_return.caller > 0 && holder == to_return.caller))) {
        raw_syscall(SYS_ioctl, fd, TCSETS, long(&to_return.saved));
        if (to_return.caller > 0 && holder == to_return.group)
            raw_syscall(SYS_ioctl, fd, TIOCSPGRP, long(&to_return.caller));
    }
    long flags = raw_syscall(SYS_fcntl, fd, F_GETFL);
    if (titled && flags >= 0 && raw_syscall(SYS_fcntl, fd, F_SETFL, flags & ~long(O_NONBLOCK)) == 0) {
        for (size_t done = 0; done < sizeof(pop_sequence) - 1;) {
            long n = raw_syscall(SYS_write, fd, long(pop_sequence + done), long(sizeof(pop_sequence) - 1 - done));
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    raw_syscall(SYS_close, fd);
}
#else
void return_terminal_after_death() {}
#endif

}  // namespace quor::process
