// The console relay: runs as the command of a terminal emulator's window or
// of a terminal multiplexer's, starts the program there and reports to the
// process that opened the window (relay_protocol.h), so that process can wait
// for the program itself whatever the terminal does with its own processes
// (some hand the command to a server and return at once).
//
// The relay connects back over the Unix socket named in its arguments and
// accepts only a peer of its own user (SO_PEERCRED). It starts the program
// from the argument vector it was given, as it was given, and hands the
// launcher a pidfd of it rather than a number. The program runs in the
// relay's process group, the window's foreground job, so the window's Ctrl+C
// reaches it; the relay stays to report how the program ended. What a process
// sends the relay itself (a terminal closing its window: SIGHUP, SIGTERM or
// SIGINT) it passes on to every process group of the window's session, the
// program's own and those a shell in the window made (the terminal's
// foreground among them), each with a continue, as a terminal's hang-up does
// through the shell it leads. A console window has no shell to return to, so
// a program stopped by Ctrl+Z is continued.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quor/terminal_text.h"
#include "relay_protocol.h"

extern char **environ;

using namespace quor::console::relay;

namespace {

[[noreturn]] void give_up(const char *what, int err)
{
    // Shown in the window; the window closes when the relay ends, so let the
    // line be read first.
    fprintf(stderr, "%s: %s: %s\n", program_name, what, strerror(err));
    sleep(2);
    _exit(127);
}

// A record, with a descriptor beside it when fd >= 0.
bool send_record(int sock, uint32_t kind, int32_t value, int fd = -1)
{
    record r{kind, value};
    iovec iov{&r, sizeof(r)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == sizeof(r);
}

int connect_back(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path))
        give_up("socket name too long", ENAMETOOLONG);
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        give_up("socket", errno);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        give_up("connecting to the launcher", errno);
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        give_up("reading the launcher's credentials", errno);
    if (peer.uid != getuid())
        give_up("the socket belongs to another user", EPERM);
    return fd;
}

// The title through the terminal itself (OSC 2), for terminals that take no
// title flag.
void set_title(const char *title)
{
    if (!*title || !isatty(1))
        return;
    std::string seq = "\033]2;";
    size_t at = seq.size();
    seq += title;
    seq.resize(at + quor_terminal_title(seq.data() + at, seq.size() - at));
    seq += "\a";
    ssize_t ignored = write(1, seq.data(), seq.size());
    (void)ignored;
}

// A file of the launcher's (relay_protocol.h): its entries, each ended by a
// NUL. The file is read once and removed.
bool read_entries(const char *path, std::vector<std::string> &entries)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        text.append(chunk, size_t(n));
    }
    close(fd);
    unlink(path);
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos)
            end = text.size();
        entries.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

// The program's environment: NAME=VALUE as given, a NAME alone from the
// relay's own environment (the window's).
bool read_environment(const char *path, std::vector<std::string> &entries)
{
    std::vector<std::string> given;
    if (!read_entries(path, given))
        return false;
    for (const auto &e : given) {
        if (e.find('=') != std::string::npos)
            entries.push_back(e);
        else if (const char *value = getenv(e.c_str()))
            entries.push_back(e + "=" + value);
    }
    return true;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The process groups of the window's session: the relay's own and any a
// shell in the window made. Only a relay that leads its session (as a
// terminal's command does) has a window's session; any other has its group.
std::vector<pid_t> groups_of_the_window()
{
    std::vector<pid_t> groups = {getpgrp()};
    pid_t session = getpid();
    if (getsid(0) != session)
        return groups;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char path[sizeof("/proc//stat") + sizeof(e->d_name)], line[512];
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, line, sizeof(line) - 1);
        close(fd);
        if (n <= 0)
            continue;
        line[n] = 0;
        // pid (name) state ppid pgrp session ...: the name may hold anything
        // but the last ')'.
        const char *after = strrchr(line, ')');
        int ppid, pgrp, sid;
        char state;
        if (!after || sscanf(after + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4 || sid != session)
            continue;
        bool known = false;
        for (pid_t g : groups)
            known = known || g == pgrp;
        if (!known && pgrp > 0)
            groups.push_back(pgrp);
    }
    if (proc)
        closedir(proc);
    return groups;
}

// The signals the relay catches, and whether one the kernel sent is passed
// on: a hang-up reaches the session's leader alone, while the terminal's
// Ctrl+C and Ctrl+\ reach the whole foreground group, the program with it.
struct caught_signal {
    int signal;
    bool pass_on_from_kernel;
};
constexpr caught_signal caught[] = {{SIGHUP, true}, {SIGTERM, false}, {SIGINT, false}};

void pass_on(const signalfd_siginfo &info)
{
    // What the relay sends its own group comes back to it once more.
    if (info.ssi_code == SI_USER && pid_t(info.ssi_pid) == getpid())
        return;
    for (const auto &c : caught) {
        if (int(info.ssi_signo) != c.signal)
            continue;
        if (info.ssi_code == SI_KERNEL && !c.pass_on_from_kernel)
            return;
        for (pid_t group : groups_of_the_window()) {
            kill(-group, c.signal);
            kill(-group, SIGCONT);
        }
    }
}

// The program, from the vector it was given; its pid, or -1 with *error
// (what failed: 0 the folder, 1 the program, 2 the relay's fork).
pid_t start_program(char **program, char **environment, const char *directory, bool tied, const sigset_t &old_mask,
                    int *stage, int *error)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *stage = 2;
        *error = errno;
        return -1;
    }
    pid_t relay = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *stage = 2;
        *error = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Tied to a launcher that must not leave it running: it dies with the
        // relay too, unless the relay is gone already.
        if (tied && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != relay))
            _exit(127);
        // The program gets the dispositions and the mask the relay was given.
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        int failure[2] = {0, 0};
        if (*directory && chdir(directory) != 0) {
            failure[1] = errno;
        } else {
            execve(program[0], program, environment);
            failure[0] = 1;
            failure[1] = errno;
        }
        ssize_t ignored = write(report[1], failure, sizeof(failure));
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int failure[2];
    ssize_t n;
    do {
        n = read(report[0], failure, sizeof(failure));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof(failure)) {
        waitpid(pid, nullptr, 0);
        *stage = failure[0];
        *error = failure[1];
        return -1;
    }
    return pid;
}

// The options before the socket, taken off the front of argv.
struct relay_options {
    // --tied: the program is held from its start, as after a hold record, so
    // that no moment is left in which the launcher's end lets it run on.
    bool tied = false;
    const char *environment_file = nullptr;
    const char *arguments_file = nullptr;
};

relay_options take_options(int &argc, char **&argv)
{
    relay_options o;
    for (;;) {
        if (argc > 1 && strcmp(argv[1], tied_option) == 0) {
            o.tied = true;
            argv++;
            argc--;
        } else if (argc > 2 && strcmp(argv[1], environment_option) == 0) {
            o.environment_file = argv[2];
            argv += 2;
            argc -= 2;
        } else if (argc == 3 && strcmp(argv[1], arguments_option) == 0) {
            o.arguments_file = argv[2];
            argv += 2;
            argc -= 2;
        } else {
            return o;
        }
    }
}

// The signals the relay reads, as a signalfd; old_mask is the mask before,
// for the program.
int read_signals(sigset_t &old_mask)
{
    // The relay outlives whatever the window sends the program.
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // The caught signals are read from the signalfd: not ignored (an ignored
    // one is dropped before it could be read), only blocked.
    sigset_t read_set;
    sigemptyset(&read_set);
    sigaddset(&read_set, SIGCHLD);
    for (const auto &c : caught) {
        signal(c.signal, SIG_DFL);
        sigaddset(&read_set, c.signal);
    }
    sigprocmask(SIG_BLOCK, &read_set, &old_mask);
    int sfd = signalfd(-1, &read_set, SFD_CLOEXEC);
    if (sfd < 0)
        give_up("signalfd", errno);
    return sfd;
}

// Not reaped before the launcher has checked whose child it is (a reaped
// process has no parent to tell); what the window sends meanwhile waits.
void wait_until_taken(int conn, pid_t pid, bool &held, bool &connected)
{
    for (record r; connected;) {
        ssize_t got = recv(conn, &r, sizeof(r), MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != sizeof(r)) {
            connected = false;
            if (held)
                kill(pid, SIGKILL);
        } else if (r.kind == hold) {
            held = true;
        } else if (r.kind == taken) {
            break;
        }
    }
}

// Signals passed on and the launcher's records heeded until the program
// ends; its exit status.
int relay_until_end(int sfd, int conn, pid_t pid, bool held, bool connected)
{
    for (;;) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {connected ? conn : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            give_up("poll", errno);
        }
        if (fds[1].revents) {
            record r;
            ssize_t got = recv(conn, &r, sizeof(r), MSG_DONTWAIT);
            if (got == sizeof(r) && r.kind == hold) {
                held = true;
            } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                // The launcher ended: a program tied to it ends too.
                connected = false;
                if (held)
                    kill(pid, SIGKILL);
            }
        }
        if (fds[0].revents) {
            signalfd_siginfo info;
            if (read(sfd, &info, sizeof(info)) != sizeof(info))
                continue;
            if (info.ssi_signo != SIGCHLD) {
                pass_on(info);
                continue;
            }
            int status;
            pid_t got;
            while ((got = waitpid(pid, &status, WNOHANG | WUNTRACED)) < 0 && errno == EINTR) {
            }
            if (got == pid && WIFSTOPPED(status)) {
                kill(pid, SIGCONT);
            } else if (got == pid) {
                if (connected)
                    send_record(conn, ended, status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    relay_options o = take_options(argc, argv);
    std::vector<std::string> arguments = {argv[0]};
    std::vector<char *> argument_list;
    if (o.arguments_file) {
        if (!read_entries(o.arguments_file, arguments))
            give_up(o.arguments_file, errno);
        argument_list = pointers(arguments);
        argv = argument_list.data();
        argc = int(arguments.size());
    }
    if (argc < 5) {
        fprintf(stderr, "usage: %s [%s] [%s FILE] {SOCKET TITLE DIRECTORY PROGRAM [ARGUMENT...] | %s FILE}\n",
                program_name, tied_option, environment_option, arguments_option);
        return 2;
    }
    const char *socket_path = argv[1], *title = argv[2], *directory = argv[3];
    char **program = argv + 4;

    sigset_t old_mask;
    int sfd = read_signals(old_mask);
    int conn = connect_back(socket_path);
    set_title(title);
    std::vector<std::string> entries;
    if (o.environment_file && !read_environment(o.environment_file, entries)) {
        send_record(conn, failed, errno);
        give_up(o.environment_file, errno);
    }
    std::vector<char *> environment = pointers(entries);

    int stage = 0, error = 0;
    pid_t pid = start_program(program, o.environment_file ? environment.data() : environ, directory, o.tied,
                              old_mask, &stage, &error);
    if (pid < 0) {
        send_record(conn, failed, error);
        give_up(stage == 2 ? "fork" : stage == 1 ? program[0] : directory, error);
    }
    // The program as a pidfd: a number would name whatever process has it in
    // the launcher's namespace, and could be any number.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 || !send_record(conn, started, pid, pidfd)) {
        // The launcher cannot hold the program, or is gone before it knew
        // it: nobody could wait for it or stop it, so it does not run on.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (pidfd < 0)
            give_up("pidfd_open", errno);
        return 127;
    }
    close(pidfd);

    bool held = o.tied, connected = true;
    wait_until_taken(conn, pid, held, connected);
    return relay_until_end(sfd, conn, pid, held, connected);
}
