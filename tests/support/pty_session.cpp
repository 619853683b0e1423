// The pseudo-terminal fixture (pty_session.h).
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Starts a program behind a pseudo-terminal and drives it from the master side, next to helpers
// that look up processes in /proc and start an X server. What the program prints gathers in seen,
// which only drain fills; wait_for, screen and wait go through drain, so output is picked up only
// while one of them runs. The constructor forks the leader, and the destructor kills and reaps it
// unless wait has already stored a status.
extern char **environ;

namespace quor::test {

pty_session::pty_session(const std::vector<std::string> &argv,
                         const std::map<std::string, std::optional<std::string>> &env)
{
    winsize ws{24, 80, 0, 0};
    termios t{};
    // Start from the modes a terminal emulator gives a new shell.
    t.c_iflag = ICRNL | IXON | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | B38400;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    // A control character is its letter's ASCII code less 64: Ctrl+C is 67 - 64 = 3 and Ctrl+Z is
    // 90 - 64 = 26. With ISIG set, typing the byte raises the signal.
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSUSP] = 26;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);

    std::vector<std::string> vars;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        // The multiplexer the tests may run inside is not the terminal's:
        // only a test that means one sets these.
        if (!env.count(name) && name != "TMUX" && name != "STY")
            vars.push_back(v);
    }
    // The copy above left out every name that env mentions, so a value set here never stands
    // beside an inherited one, and a nullopt entry simply stays absent.
    for (const auto &[name, value] : env)
        if (value)
            vars.push_back(name + "=" + *value);
    // Both arrays hold bare pointers into argv and vars, so neither may change before execve; each
    // ends with the null that execve needs.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto &v : vars)
        cenv.push_back(v.data());
    cenv.push_back(nullptr);

    int slave = -1;
    if (openpty(&master, &slave, nullptr, &t, &ws) != 0)
        throw std::runtime_error("openpty failed");
    tcgetattr(slave, &initial);
    leader = fork();
    // A destructor does not run for an object whose constructor throws, so both descriptors are
    // closed by hand.
    if (leader < 0) {
        close(master);
        close(slave);
        throw std::runtime_error("fork failed");
    }
    if (leader == 0) {
        // A session leader with the slave as its controlling terminal and as
        // descriptors 0, 1 and 2.
        close(master);
        if (login_tty(slave) != 0)
            _exit(127);
        // The signal mask and ignored signals survive execve, so whatever the test process blocks
        // or ignores would reach the program. The calls for SIGKILL and SIGSTOP merely fail.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit skips the exit handlers and static destructors copied from the test process.
        _exit(127);
    }
    close(slave);
    // A program started later must not inherit the master, or closing it here would no longer hang
    // up the terminal.
    fcntl(master, F_SETFD, FD_CLOEXEC);
}

pty_session::~pty_session()
{
    // A status other than -1 means that the leader is reaped and its pid may already belong to
    // another process, so nothing is signalled then.
    if (leader > 0 && status == -1) {
        kill(-leader, SIGKILL);
        // The group exists only once the child has made its own session; this second call reaches
        // a child that has not got so far.
        kill(leader, SIGKILL);
        waitpid(leader, nullptr, 0);
    }
    if (master >= 0)
        close(master);
}

void pty_session::type(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Waits up to ms for output and then reads once, so one call adds at most 4096 bytes. A timeout or
// a failed read leaves seen as it is.
void pty_session::drain(int ms)
{
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0)
        seen.append(buf, size_t(n));
}

bool pty_session::wait_for(const std::string &text, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // seen is never emptied, so text that appeared before the call satisfies it at once.
    while (seen.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        drain(int(left.count() < 50 ? left.count() : 50));
    }
    return true;
}

const std::string &pty_session::screen()
{
    drain(0);
    return seen;
}

termios pty_session::settings() const
{
    // On this host the master's settings calls act on the terminal side.
    termios t{};
    tcgetattr(master, &t);
    return t;
}

pid_t pty_session::foreground_group() const
{
    pid_t group = 0;
    ioctl(master, TIOCGPGRP, &group);
    return group;
}

int pty_session::wait(int ms)
{
    if (status != -1)
        return status;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st;
        pid_t got = waitpid(leader, &st, WNOHANG);
        if (got == leader) {
            status = st;
            drain(0);
            return status;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(leader, SIGKILL);
            waitpid(leader, &st, 0);
            // Any value but -1 marks the leader as reaped, which keeps the destructor from
            // signalling its old pid.
            status = -2;
            return -1;
        }
        // Reading goes on during the wait, because a leader blocked on a full terminal buffer
        // would never reach its exit.
        drain(20);
    }
}

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s))
        return 0;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one counts: in "12 (a) b) S 1" the state is two places after it, at S.
    size_t paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() ? s[paren + 2] : 0;
}

bool gone(pid_t pid)
{
    char st = process_state(pid);
    return st == 0 || st == 'Z';
}

long read_pid(const std::string &path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return pid;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

pid_t child_named(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (long child; in >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string c;
        // The kernel cuts comm to 15 characters, so a longer name never matches.
        if (std::getline(comm, c) && c == name)
            return pid_t(child);
    }
    return 0;
}

pid_t start_xvfb(std::string *display)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t xvfb = fork();
    if (xvfb == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setsid();
        // The descriptor number goes to the server as text; the pipe was made without
        // close-on-exec, so it is still open there.
        std::string fd = std::to_string(fds[1]);
        // -noreset: a server that resets when its last client goes refuses
        // the next one for a moment, and every case starts afresh.
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
              "1024x768x24", (char *)nullptr);
        _exit(127);
    }
    // With this copy open, a server that died early would leave the read below without an end of
    // file.
    close(fds[1]);
    if (xvfb < 0) {
        close(fds[0]);
        return -1;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        return -1;
    }
    *display = ":" + number;
    return xvfb;
}

}  // namespace quor::test
