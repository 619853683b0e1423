// The console relay: runs as the command of a terminal emulator's window or
// of a terminal multiplexer's, starts the program there and reports to the
// process that opened the window (relay_protocol.h), so that process can wait
// for the program itself whatever the terminal does with its own processes
// (some hand the command to a server and return at once).
//
// The relay connects back over the Unix socket named in its arguments and
// accepts only a peer of its own user (SO_PEERCRED). The program runs in the
// relay's process group, the window's foreground job, so the window's Ctrl+C
// reaches it; the relay ignores it and stays to report how the program
// ended. When the window goes (the terminal closed or killed) the relay, the
// session's leader, gets the hang-up and passes it on to the program's group
// with a continue, as a terminal's hang-up does. A console window has no
// shell to return to, so a program stopped by Ctrl+Z is continued.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

bool send_record(int fd, uint32_t kind, int32_t value)
{
    record r{kind, value};
    ssize_t n;
    do {
        n = send(fd, &r, sizeof(r), MSG_NOSIGNAL);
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
    for (const char *p = title; *p; p++)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
            seq += *p;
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

}  // namespace

int main(int argc, char **argv)
{
    // --tied: the program is held from its start, as after a hold record, so
    // that no moment is left in which the launcher's end lets it run on.
    bool tied = false;
    const char *environment_file = nullptr, *arguments_file = nullptr;
    for (;;) {
        if (argc > 1 && strcmp(argv[1], tied_option) == 0) {
            tied = true;
            argv++;
            argc--;
        } else if (argc > 2 && strcmp(argv[1], environment_option) == 0) {
            environment_file = argv[2];
            argv += 2;
            argc -= 2;
        } else if (argc == 3 && strcmp(argv[1], arguments_option) == 0) {
            arguments_file = argv[2];
            argv += 2;
            argc -= 2;
        } else {
            break;
        }
    }
    std::vector<std::string> arguments = {argv[0]};
    std::vector<char *> argument_list;
    if (arguments_file) {
        if (!read_entries(arguments_file, arguments))
            give_up(arguments_file, errno);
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

    // The relay outlives whatever the window sends the program.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // SIGHUP is read from the signalfd: not ignored (an ignored one is
    // dropped before it could be read), only blocked.
    signal(SIGHUP, SIG_DFL);
    sigset_t child_set, old_mask;
    sigemptyset(&child_set);
    sigaddset(&child_set, SIGCHLD);
    sigaddset(&child_set, SIGHUP);
    sigprocmask(SIG_BLOCK, &child_set, &old_mask);
    int sfd = signalfd(-1, &child_set, SFD_CLOEXEC);
    if (sfd < 0)
        give_up("signalfd", errno);

    int conn = connect_back(socket_path);
    set_title(title);
    std::vector<std::string> entries;
    if (environment_file && !read_environment(environment_file, entries)) {
        send_record(conn, failed, errno);
        give_up(environment_file, errno);
    }
    std::vector<char *> environment = pointers(entries);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        give_up("pipe", errno);
    pid_t pid = fork();
    if (pid < 0) {
        send_record(conn, failed, errno);
        give_up("fork", errno);
    }
    if (pid == 0) {
        // The program gets the dispositions and the mask the relay was given.
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        // What failed, and why: 0 the folder, 1 the program.
        int failure[2] = {0, 0};
        if (*directory && chdir(directory) != 0) {
            failure[1] = errno;
        } else {
            execve(program[0], program, environment_file ? environment.data() : environ);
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
        send_record(conn, failed, failure[1]);
        give_up(failure[0] ? program[0] : directory, failure[1]);
    }
    if (!send_record(conn, started, pid)) {
        // The launcher is gone before it knew the program: nobody could wait
        // for it or stop it, so it does not run on.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 127;
    }

    bool held = tied, connected = true, hung_up = false;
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
            if (read(sfd, &info, sizeof(info)) == sizeof(info) && info.ssi_signo == SIGHUP) {
                // The program's group is the relay's own: the relay's copy
                // is read here once more and passed on only once.
                if (!hung_up) {
                    hung_up = true;
                    kill(0, SIGHUP);
                    kill(0, SIGCONT);
                }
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
