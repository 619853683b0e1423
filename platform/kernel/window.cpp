// A new console on a desktop or in a terminal multiplexer: the program runs in
// a terminal emulator's window of its own, or in a new window of the
// multiplexer the caller sits in (console/multiplexers.cpp). The window's
// command is the console relay (relay_protocol.h), which connects back over a
// Unix socket in a private folder, starts the program and hands over a pidfd
// of it and then its exact wait status; so the program is waited for, and
// tied to this process, whatever the terminal does with its own processes.
// The program is not this process's child: its handle holds the pidfd (which
// a kill-on-close job's watchdog uses), taken only when it names a child of
// the relay that connected, and the relay's connection, over which its end
// arrives.
//
// Nothing of the launch stays behind it: the socket's folder (with the
// relay's files) is removed as soon as the relay has connected, and by a
// keeper process should this process end before (kept_folder); a terminal
// still running when the program has ended is waited for a moment, so that it
// is not left to whoever reaps this process's orphans.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console.h"
#include "kernel_internal.h"
#include "process_internal.h"
#include "quor/debug.h"
#include "relay_protocol.h"

QUOR_DEFAULT_DEBUG_CHANNEL(process);

extern char **environ;

namespace quor::process {

namespace {

namespace relay = quor::console::relay;

// A terminal that hands the command to a server may take a while the first
// time; one that cannot start at all says so by ending, long before this.
constexpr int connect_timeout_ms = 20000;

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// <folder of this program>/../lib/quor-relay, beside the native layer.
std::string relay_path()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return {};
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::string path = dir + "/../lib/" + relay::program_name;
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Where the socket's folder goes: $XDG_RUNTIME_DIR when that is a private
// folder of this user, else /tmp.
std::string folder_base()
{
    if (const char *runtime = getenv("XDG_RUNTIME_DIR")) {
        struct stat st;
        if (runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
            (st.st_mode & 077) == 0)
            return runtime;
    }
    return "/tmp";
}

// The socket, then the relay's files for a multiplexer's window.
const std::vector<std::string> folder_names = {"relay", "environment", "arguments"};

struct socket_folder {
    kept_folder folder;  // the socket, then the relay's files should it never read them
    int listener = -1;
    ~socket_folder()
    {
        if (listener >= 0)
            close(listener);
        remove_kept_folder(folder);
    }
};

bool listen_in(socket_folder &f)
{
    if (!make_kept_folder(folder_base(), folder_names, f.folder))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = f.folder.path(0);
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    f.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (f.listener < 0)
        return false;
    if (bind(f.listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return false;
    return listen(f.listener, 4) == 0;
}

quor::console::window_state state_of(int show)
{
    switch (show) {
    case SW_SHOWMINIMIZED:
    case 6:  // SW_MINIMIZE
    case 7:  // SW_SHOWMINNOACTIVE
        return quor::console::window_state::minimized;
    case SW_SHOWMAXIMIZED: return quor::console::window_state::maximized;
    default: return quor::console::window_state::normal;
    }
}

// The terminal starts in a session of its own with nothing of this process's
// but its environment: no terminal, no output, no other descriptor (a terminal's complaints about
// fonts do not belong in the caller's output), default signals. A
// multiplexer's client gets this process's own environment, in which its
// server was found; the program's comes to the relay in a file.
pid_t start_terminal(const std::vector<std::string> &argv, const creation_plan &plan, bool client, int *error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd < 3; fd++)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    // Nor any other descriptor: the relay finds its socket by name, and what
    // the caller left open reaches neither the terminal nor the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (plan.change_directory)
        posix_spawn_file_actions_addchdir_np(&actions, plan.directory.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (const auto &e : plan.env)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    *error = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(),
                         plan.own_environment && !client ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return *error ? -1 : pid;
}

// A record; a descriptor that came with it goes to *passed (when given: any
// other is closed).
bool read_record(int fd, relay::record &r, long long deadline, int *passed = nullptr)
{
    size_t got = 0;
    while (got < sizeof(r)) {
        long long left = deadline < 0 ? -1 : deadline - now_ms();
        if (deadline >= 0 && left < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, int(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        iovec iov{reinterpret_cast<char *>(&r) + got, sizeof(r) - got};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int received;
                memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (passed && *passed < 0)
                    *passed = received;
                else
                    close(received);
            }
        }
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// A number from a "Name:\tvalue" line of a /proc file; -2 when there is none.
long proc_field(const std::string &file, const char *name)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -2;
    char text[4096];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -2;
    text[n] = 0;
    size_t len = strlen(name);
    for (const char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
        if (strncmp(line, name, len) == 0 && line[len] == ':')
            return strtol(line + len + 1, nullptr, 10);
    }
    return -2;
}

// The pid, in this process's view, of the process that pidfd names, or -1
// when it names none here (ended, or in a namespace this process cannot see).
pid_t pid_of_pidfd(int pidfd)
{
    long pid = proc_field("/proc/self/fdinfo/" + std::to_string(pidfd), "Pid");
    return pid > 0 ? pid_t(pid) : -1;
}

// The parent of pid, or -1.
pid_t parent_of(pid_t pid)
{
    long ppid = proc_field("/proc/" + std::to_string(pid) + "/status", "PPid");
    return ppid > 0 ? pid_t(ppid) : -1;
}

// The program the relay handed over: its pid, when pidfd names a child of the
// relay (the peer that connected); -1 otherwise, with the reason. The pid is
// read again after the parent, so that a process that ended in between and
// whose number went to another cannot pass for it.
pid_t program_of_relay(int pidfd, pid_t relay, const char **why)
{
    if (pidfd < 0) {
        *why = "no pidfd came with its report";
        return -1;
    }
    pid_t pid = pid_of_pidfd(pidfd);
    if (pid < 0) {
        *why = "its pidfd names no process of this process's namespace";
        return -1;
    }
    if (parent_of(pid) != relay || pid_of_pidfd(pidfd) != pid) {
        *why = "its pidfd names no child of the relay";
        return -1;
    }
    return pid;
}

DWORD start_error(int err)
{
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return quor::host::error_from_errno(err);
    }
}

// The relay's connection, once a peer of this user connects before the
// deadline; -1 when the terminal ends with a failure (*failure then says how)
// or time runs out. *relay_pid is the peer's pid.
int accept_relay(int listener, pid_t terminal, const std::string &name, long long deadline, bool *terminal_ended,
                 std::string *failure, pid_t *relay_pid)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            ERR("the terminal %s did not start the console within %d s\n", name.c_str(), connect_timeout_ms / 1000);
            return -1;
        }
        pollfd p{listener, POLLIN, 0};
        int rc = poll(&p, 1, int(left < 100 ? left : 100));
        if (rc > 0) {
            int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            ucred peer{};
            socklen_t len = sizeof(peer);
            if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid() &&
                peer.pid > 0) {
                *relay_pid = peer.pid;
                return conn;
            }
            WARN("a process of user %u connected to the console's socket: refused\n", unsigned(peer.uid));
            close(conn);
            continue;
        }
        // A terminal that hands the command to a server ends at once with
        // status 0; one that fails ends otherwise, and nothing will connect.
        int status;
        if (!*terminal_ended && waitpid(terminal, &status, WNOHANG) == terminal) {
            *terminal_ended = true;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                *failure = "the terminal " + name + " ended (" +
                           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status))) +
                           ") before it started the console";
                return -1;
            }
        }
    }
}

// A terminal whose program has ended closes its window and ends soon after:
// it is waited for (a while at most: some keep the window open), so that it
// is not left to whoever reaps this process's orphans, where a reaper that
// never reaps would keep it as a zombie.
constexpr int terminal_end_wait_ms = 2000;

void reap_terminal(child_state &s)
{
    if (s.terminal_pid <= 0)
        return;
#ifdef SYS_pidfd_open
    int fd = int(syscall(SYS_pidfd_open, s.terminal_pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        long long deadline = now_ms() + terminal_end_wait_ms;
        for (long long left; (left = deadline - now_ms()) > 0;)
            if (poll(&p, 1, int(left)) != -1 || errno != EINTR)
                break;
        close(fd);
    }
#endif
    if (waitpid(s.terminal_pid, nullptr, WNOHANG) == s.terminal_pid)
        s.terminal_pid = 0;
}

// The request for a window that runs the relay, which starts the program.
// False, with the last error set, when the relay's files cannot be written.
bool relay_window_request(const creation_plan &plan, const window_plan &window,
                          const quor::console::multiplexer *around, const std::string &relay_program,
                          const socket_folder &f, quor::console::window_request &r)
{
    // Born in this process's kill-on-close job, the program is tied to this
    // process by its relay from its start.
    bool tied = children_die_with_this_process();
    r.command = {relay_program};
    if (tied)
        r.command.push_back(relay::tied_option);
    // A console window shows its program when it has no title.
    std::string title = window.title.empty() ? plan.path : window.title;
    std::string directory = plan.change_directory ? plan.directory : std::string();
    if (around && directory.empty()) {
        // A multiplexer's window starts in its server's folder, not in this
        // process's.
        char here[PATH_MAX];
        if (getcwd(here, sizeof(here)))
            directory = here;
    }
    std::vector<std::string> arguments = {f.folder.path(0), title, directory};
    arguments.insert(arguments.end(), plan.args.begin(), plan.args.end());
    if (around) {
        // Nor its server's environment: the program gets its launch's, and
        // its arguments, from files only the relay reads.
        std::vector<std::string> env = plan.env;
        if (!plan.own_environment)
            for (char **e = environ; *e; e++)
                env.push_back(*e);
        if (!quor::console::write_window_environment(f.folder.path(1), env, around->kind) ||
            !quor::console::write_relay_file(f.folder.path(2), arguments)) {
            quor::host::set_error_from_errno(errno);
            ERR("no files for the console's relay: %s\n", strerror(errno));
            return false;
        }
        r.command.insert(r.command.end(),
                         {relay::environment_option, f.folder.path(1), relay::arguments_option, f.folder.path(2)});
    } else {
        r.command.insert(r.command.end(), arguments.begin(), arguments.end());
    }
    r.title = title;
    r.name = window.title.empty() ? plan.path.substr(plan.path.rfind('/') + 1) : window.title;
    r.state = state_of(window.show);
    r.directory = directory;
    return true;
}

// The terminals tried for a window, and what the last try left. A terminal
// that ends with a failure before its relay connects (one that cannot draw
// here after all) is followed by the next one; the other ways of failing are
// the launch's.
struct terminal_tries {
    quor::console::terminal_launch term;
    std::string looked_for, failure;
    pid_t terminal = -1;
    bool terminal_ended = false;
    int conn = -1;
    pid_t relay_pid = -1;
    bool tried_one = false, started = false;

    // One terminal started, and its relay awaited; whether the search is over.
    bool try_terminal(const quor::console::terminal_launch &t, const quor::console::window_request &r,
                      const creation_plan &plan, bool in_multiplexer, int listener)
    {
        if (!failure.empty())
            WARN("%s: trying %s\n", failure.c_str(), t.name.c_str());
        failure.clear();
        tried_one = true;
        term = t;
        if (r.state != quor::console::window_state::normal && !term.state_passed)
            TRACE("the terminal %s cannot start minimized or maximized\n", term.name.c_str());
        for (size_t i = 0; i < term.argv.size(); i++)
            TRACE("terminal %s, argument %zu: %s\n", term.name.c_str(), i, term.argv[i].c_str());
        quor::kernel::keep_child_status();
        int err;
        terminal = start_terminal(term.argv, plan, in_multiplexer, &err);
        if (terminal < 0) {
            ERR("the terminal %s could not be started: %s\n", term.name.c_str(), strerror(err));
            SetLastError(start_error(err));
            started = false;  // nothing of an earlier try is left to wait for
            return true;
        }
        started = true;
        terminal_ended = false;
        conn = accept_relay(listener, terminal, term.name, now_ms() + connect_timeout_ms, &terminal_ended, &failure,
                            &relay_pid);
        return failure.empty();
    }
};

// A window whose relay did not start the program (rec says why, when it is
// one the relay sent): all of it ended, and the last error set.
void end_window_without_program(const terminal_tries &t, const relay::record &rec, int pidfd,
                                const creation_plan &plan)
{
    if (pidfd >= 0)
        close(pidfd);
    if (t.conn >= 0)
        close(t.conn);
    if (!t.terminal_ended)
        kill(t.terminal, SIGTERM);
    waitpid(t.terminal, nullptr, 0);
    if (t.conn >= 0 && rec.kind == relay::failed) {
        TRACE("the program could not start in the window: %s\n", strerror(rec.value));
        SetLastError(rec.value == ENOENT && access(plan.path.c_str(), F_OK) == 0 ? ERROR_BAD_EXE_FORMAT
                                                                                : start_error(rec.value));
    } else if (t.conn >= 0 || t.terminal_ended) {
        // The terminal, or the relay in it, ended without the program.
        SetLastError(ERROR_PROCESS_ABORTED);
    } else {
        SetLastError(ERROR_TIMEOUT);
    }
}

}  // namespace

std::shared_ptr<child_state> start_in_window(const creation_plan &plan, const window_plan &window,
                                             const quor::console::multiplexer *around, bool *no_terminal)
{
    *no_terminal = false;
    std::string relay_program = relay_path();
    if (relay_program.empty()) {
        WARN("the console relay %s is not installed beside this program: no console window\n", relay::program_name);
        *no_terminal = true;
        return nullptr;
    }
    socket_folder f;
    if (!listen_in(f)) {
        quor::host::set_error_from_errno(errno);
        ERR("no socket for the console: %s\n", strerror(errno));
        return nullptr;
    }
    quor::console::window_request r;
    if (!relay_window_request(plan, window, around, relay_program, f, r))
        return nullptr;
    terminal_tries t;
    auto try_terminal = [&](const quor::console::terminal_launch &launch) {
        return t.try_terminal(launch, r, plan, around != nullptr, f.listener);
    };
    if (around) {
        quor::console::terminal_launch window_of_multiplexer;
        quor::console::multiplexer_window(r, *around, window_of_multiplexer);
        try_terminal(window_of_multiplexer);
    } else if (!quor::console::each_terminal(r, quor::console::current_terminal_env(), try_terminal,
                                             &t.looked_for) &&
               !t.tried_one) {
        WARN("no terminal emulator found (looked for %s): the program runs without a console window\n",
             t.looked_for.c_str());
        *no_terminal = true;
        return nullptr;
    }
    if (!t.failure.empty())
        ERR("%s\n", t.failure.c_str());
    if (!t.started)
        return nullptr;
    long long deadline = now_ms() + connect_timeout_ms;
    relay::record rec{};
    int pidfd = -1;
    if (t.conn >= 0 && !read_record(t.conn, rec, deadline, &pidfd)) {
        ERR("the console relay in %s closed without starting the program\n", t.term.name.c_str());
        rec.kind = 0;  // neither started nor failed: the relay's loss
    }
    // Connected, and its files read: the folder has served its purpose.
    remove_kept_folder(f.folder);
    pid_t program = -1;
    const char *why = nullptr;
    if (t.conn >= 0 && rec.kind == relay::started && (program = program_of_relay(pidfd, t.relay_pid, &why)) < 0) {
        // Whoever connected is of this user but did not start the program:
        // nothing it says is taken.
        ERR("the console relay's report (process %d) is refused: %s\n", int(rec.value), why);
        rec.kind = 0;
    }
    if (t.conn < 0 || rec.kind != relay::started) {
        end_window_without_program(t, rec, pidfd, plan);
        return nullptr;
    }
    relay::record word{relay::taken, 0};
    if (send(t.conn, &word, sizeof(word), MSG_NOSIGNAL) != sizeof(word))
        TRACE("the console relay in %s is gone already\n", t.term.name.c_str());
    auto s = std::make_shared<child_state>();
    s->pid = program;
    s->pidfd = pidfd;
    s->relay_fd = t.conn;
    s->terminal_pid = t.terminal_ended ? 0 : t.terminal;
    TRACE("process %d runs in a window of %s (terminal process %d)\n", int(s->pid), t.term.name.c_str(),
          int(t.terminal));
    join_job_of_this_process(s);
    return s;
}

bool refresh_relayed(child_state &s, bool wait)
{
    if (s.ended)
        return true;
    if (s.terminal_pid > 0 && waitpid(s.terminal_pid, nullptr, WNOHANG) == s.terminal_pid)
        s.terminal_pid = 0;
    if (!wait) {
        pollfd p{s.relay_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
    }
    relay::record r{};
    bool got = read_record(s.relay_fd, r, -1);
    if (got && r.kind == relay::ended) {
        record_end(s, &r.value);
    } else {
        // The relay went without a word (killed with its window): the
        // program's end cannot be known, and it may run on. Its pidfd stays,
        // so that a kill-on-close job still ends it with this process.
        ERR("the console relay of process %d ended without its status\n", int(s.pid));
        int program = s.pidfd;
        s.pidfd = -1;
        record_end(s, nullptr);
        s.pidfd = program;
        s.relay_lost = true;
    }
    close(s.relay_fd);
    s.relay_fd = -1;
    reap_terminal(s);
    return true;
}

void hold_relayed(child_state &s)
{
    if (s.relay_fd < 0)
        return;
    relay::record r{relay::hold, 0};
    if (send(s.relay_fd, &r, sizeof(r), MSG_NOSIGNAL) != sizeof(r))
        WARN("the console relay of process %d is gone\n", int(s.pid));
}

}  // namespace quor::process
