// A new console in a terminal without a desktop: the child becomes the
// terminal's foreground job while it is waited for, the way a job-control
// shell runs a foreground job, and the terminal comes back exactly as it was.
//
// Whether anyone will wait is known only after CreateProcessW returns, so such
// a child is held before its exec (process.cpp) with everything else done.
// The first wait (a poll of its exit code too) makes it the foreground job: its own process group, the
// terminal handed to it, then the word at its gate. With nobody waiting (its
// last handle closed, or this process ending) it starts detached, in a session
// of its own reading /dev/null, as a new console without a terminal does.
//
// While it runs: a stop (Ctrl+Z) takes the terminal back, restores the
// settings and stops this process too, so the calling shell sees its job
// stopped; continued in the foreground (fg) it hands the terminal to the
// child again with the settings the child had, and continues it; continued
// in the background (bg) it only continues the child, which stops again when
// it reads the terminal, and so does this process. Where there is no shell to return to (this process's group is
// orphaned) the child is simply continued. Calls that change the terminal
// block SIGTTOU: this process is not its foreground job at those moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_internal.h"
#include "quor/debug.h"
#include "quor/terminal_text.h"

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

// The title on the terminal's stack of titles, so the one before comes back.
void push_title(child_state &s)
{
    if (s.title.empty() || !shows_titles())
        return;
    std::string seq = "\033[22;2t\033]2;";
    size_t at = seq.size();
    seq += s.title;
    seq.resize(at + quor_terminal_title(seq.data() + at, s.title.size()));
    seq += "\a";
    write_terminal(seq);
    s.title_pushed = true;
}

void pop_title(child_state &s)
{
    if (!s.title_pushed)
        return;
    write_terminal("\033[23;2t");
    s.title_pushed = false;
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

// A stop of this process is seen by a shell only when its process group is
// not orphaned: the parent is in this session, in another group.
bool can_stop()
{
    pid_t parent = getppid();
    return getsid(parent) == getsid(0) && getpgid(parent) != getpgrp();
}

void give_terminal(child_state &s, const termios &modes)
{
    sigttou_blocked b;
    tcsetattr(terminal_fd, TCSADRAIN, &modes);
    tcsetpgrp(terminal_fd, s.pid);
}

void take_terminal(child_state &s)
{
    sigttou_blocked b;
    tcsetattr(terminal_fd, TCSADRAIN, &s.saved_modes);
    tcsetpgrp(terminal_fd, getpgrp());
}

// A child in this process's own group (shared_group): the terminal's Ctrl+Z
// stops the caller, this process and the child together, and a continue of
// the group resumes them together. A stop of the child alone (a signal sent
// to it) stops this process with it, and the child goes on when this process
// does; the terminal is never touched.
void suspend_with_group(child_state &s)
{
    siginfo_t info{};
    if (waitid(P_PID, id_t(s.pid), &info, WCONTINUED | WNOHANG) == 0 && info.si_pid == s.pid) {
        TRACE("process %d was stopped and is continued already\n", int(s.pid));
        return;
    }
    struct sigaction tstp;
    sigaction(SIGTSTP, nullptr, &tstp);
    TRACE("process %d stopped: stopping too\n", int(s.pid));
    kill(getpid(), tstp.sa_handler == SIG_DFL ? SIGTSTP : SIGSTOP);
    kill(s.pid, SIGCONT);
}

void suspend_with(child_state &s)
{
    if (s.shared_group) {
        suspend_with_group(s);
        return;
    }
    // Stopped while it held the terminal (Ctrl+Z): its settings are kept for
    // its return. Stopped in the background (its read after bg): the
    // terminal and its settings are the shell's now, and stay so.
    bool held_terminal = tcgetpgrp(terminal_fd) == s.pid;
    if (held_terminal)
        tcgetattr(terminal_fd, &s.child_modes);
    if (!can_stop()) {
        TRACE("process %d stopped; nothing to return the terminal to, so it goes on\n", int(s.pid));
        kill(-s.pid, SIGCONT);
        return;
    }
    if (held_terminal)
        take_terminal(s);
    pop_title(s);
    struct sigaction tstp;
    sigaction(SIGTSTP, nullptr, &tstp);
    TRACE("process %d stopped: stopping too\n", int(s.pid));
    kill(getpid(), tstp.sa_handler == SIG_DFL ? SIGTSTP : SIGSTOP);
    // Continued. In the foreground again (fg) the child gets the terminal
    // back; continued in the background (bg) it runs there, and a read of
    // the terminal stops it again.
    if (tcgetpgrp(terminal_fd) == getpgrp()) {
        push_title(s);
        give_terminal(s, s.child_modes);
    }
    TRACE("continued: process %d goes on\n", int(s.pid));
    kill(-s.pid, SIGCONT);
}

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
    if (tcgetattr(terminal_fd, &s.saved_modes) != 0 || tcgetpgrp(terminal_fd) != getpgrp()) {
        start_detached(s);  // the terminal is no longer this process's to give
        return;
    }
    s.child_modes = s.saved_modes;
    // Only a job-control shell's job (the leader of the foreground group)
    // hands a job of its own on: a caller without job control (a script, a
    // make) shares its group with this process, and the terminal's Ctrl+C and
    // Ctrl+Z must reach the caller too, so the child stays in that group.
    if (getpgrp() != getpid()) {
        s.shared_group = true;
        s.foreground = true;
        push_title(s);
        TRACE("process %d runs in this process's group, the terminal's foreground\n", int(s.pid));
        open_gate(s, 'S');
        return;
    }
    // The group must exist before the terminal is handed to it, and only this
    // side can make it while the child has not yet run its exec.
    if (setpgid(s.pid, s.pid) != 0) {
        WARN("no process group for %d: %s; it starts detached\n", int(s.pid), strerror(errno));
        start_detached(s);
        return;
    }
    push_title(s);
    give_terminal(s, s.saved_modes);
    s.foreground = true;
    TRACE("process %d is the terminal's foreground job\n", int(s.pid));
    open_gate(s, 'F');
}

void start_detached(child_state &s)
{
    if (s.gate_fd < 0)
        return;
    TRACE("nobody waits for process %d: it starts detached\n", int(s.pid));
    open_gate(s, 'D');
}

void start_held_detached()
{
    for (auto &w : held_children()) {
        if (auto s = w.lock()) {
            start_detached(*s);
            if (s->foreground && !s->ended)
                end_foreground(*s);
        }
    }
}

void wait_in_foreground(child_state &s)
{
    while (!s.ended) {
        int status;
        pid_t got = waitpid(s.pid, &status, WUNTRACED);
        if (got < 0 && errno == EINTR)
            continue;
        if (got >= 0 && WIFSTOPPED(status)) {
            suspend_with(s);
            continue;
        }
        record_end(s, got < 0 ? nullptr : &status);
    }
    end_foreground(s);
}

void end_foreground(child_state &s)
{
    if (!s.foreground)
        return;
    {
        // The terminal comes back only from the child's group; a job that
        // ended in the background (bg) leaves it with whoever has it.
        sigttou_blocked b;
        pid_t holder = tcgetpgrp(terminal_fd);
        if (holder == s.pid)
            take_terminal(s);
        else if (s.shared_group && holder == getpgrp())
            tcsetattr(terminal_fd, TCSADRAIN, &s.saved_modes);
    }
    pop_title(s);
    s.foreground = false;
    TRACE("process %d ended: the terminal is back as it was\n", int(s.pid));
}

}  // namespace quor::process
