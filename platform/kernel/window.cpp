// A new console on a desktop or in a terminal multiplexer: the program runs in
// a terminal emulator's window of its own, or in a new window of the
// multiplexer the caller sits in (host/multiplexers.cpp). The window's
// command is the console relay (relay_protocol.h), which connects back over a
// Unix socket in a private folder, starts the program and reports its pid and
// then its exact wait status; so the program is waited for, and tied to this
// process, whatever the terminal does with its own processes. The program is
// not this process's child: its handle holds a pidfd of it (which a
// kill-on-close job's watchdog uses) and the relay's connection, over which
// its end arrives.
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

// A folder only this user can enter, for the socket: in $XDG_RUNTIME_DIR when
// that is a private folder of this user, else in /tmp.
std::string private_folder()
{
    std::string base = "/tmp";
    if (const char *runtime = getenv("XDG_RUNTIME_DIR")) {
        struct stat st;
        if (runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
            (st.st_mode & 077) == 0)
            base = runtime;
    }
    std::string pattern = base + "/quor-console-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

struct socket_folder {
    std::string dir, path, environment, arguments;  // the last two: the relay's files, if it never read them
    int listener = -1;
    ~socket_folder()
    {
        if (listener >= 0)
            close(listener);
        for (const std::string *file : {&path, &environment, &arguments})
            if (!file->empty())
                unlink(file->c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }
};

bool listen_in(socket_folder &f)
{
    f.dir = private_folder();
    if (f.dir.empty())
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = f.dir + "/relay";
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
    f.path = path;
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

bool read_record(int fd, relay::record &r, long long deadline)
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
        ssize_t n = recv(fd, reinterpret_cast<char *>(&r) + got, sizeof(r) - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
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
// deadline; -1 when the terminal ends with a failure or time runs out.
int accept_relay(int listener, pid_t terminal, const std::string &name, long long deadline, bool *terminal_ended)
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
            if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid())
                return conn;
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
                ERR("the terminal %s ended (%s %d) before it started the console\n", name.c_str(),
                    WIFEXITED(status) ? "exit status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
                return -1;
            }
        }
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
    std::vector<std::string> arguments = {f.path, title, directory};
    arguments.insert(arguments.end(), plan.args.begin(), plan.args.end());
    if (around) {
        // Nor its server's environment: the program gets its launch's, and
        // its arguments, from files only the relay reads.
        std::vector<std::string> env = plan.env;
        if (!plan.own_environment)
            for (char **e = environ; *e; e++)
                env.push_back(*e);
        f.environment = f.dir + "/environment";
        f.arguments = f.dir + "/arguments";
        if (!quor::console::write_window_environment(f.environment, env, around->kind) ||
            !quor::console::write_relay_file(f.arguments, arguments)) {
            quor::host::set_error_from_errno(errno);
            ERR("no files for the console's relay: %s\n", strerror(errno));
            return nullptr;
        }
        r.command.insert(r.command.end(),
                         {relay::environment_option, f.environment, relay::arguments_option, f.arguments});
    } else {
        r.command.insert(r.command.end(), arguments.begin(), arguments.end());
    }
    r.title = title;
    r.name = window.title.empty() ? plan.path.substr(plan.path.rfind('/') + 1) : window.title;
    r.state = state_of(window.show);
    r.directory = directory;
    quor::console::terminal_launch term;
    std::string looked_for;
    if (around) {
        quor::console::multiplexer_window(r, *around, term);
    } else if (!quor::console::choose_terminal(r, quor::console::current_terminal_env(), term, &looked_for)) {
        WARN("no terminal emulator found (looked for %s): the program runs without a console window\n",
             looked_for.c_str());
        *no_terminal = true;
        return nullptr;
    }
    if (r.state != quor::console::window_state::normal && !term.state_passed)
        TRACE("the terminal %s cannot start minimized or maximized\n", term.name.c_str());
    for (size_t i = 0; i < term.argv.size(); i++)
        TRACE("terminal %s, argument %zu: %s\n", term.name.c_str(), i, term.argv[i].c_str());

    quor::kernel::keep_child_status();
    int err;
    pid_t terminal = start_terminal(term.argv, plan, around != nullptr, &err);
    if (terminal < 0) {
        ERR("the terminal %s could not be started: %s\n", term.name.c_str(), strerror(err));
        SetLastError(start_error(err));
        return nullptr;
    }
    long long deadline = now_ms() + connect_timeout_ms;
    bool terminal_ended = false;
    int conn = accept_relay(f.listener, terminal, term.name, deadline, &terminal_ended);
    relay::record rec{};
    if (conn >= 0 && !read_record(conn, rec, deadline)) {
        ERR("the console relay in %s closed without starting the program\n", term.name.c_str());
        rec.kind = 0;  // neither started nor failed: the relay's loss
    }
    if (conn < 0 || rec.kind != relay::started) {
        if (conn >= 0)
            close(conn);
        if (!terminal_ended)
            kill(terminal, SIGTERM);
        waitpid(terminal, nullptr, 0);
        if (conn >= 0 && rec.kind == relay::failed) {
            TRACE("the program could not start in the window: %s\n", strerror(rec.value));
            SetLastError(rec.value == ENOENT && access(plan.path.c_str(), F_OK) == 0 ? ERROR_BAD_EXE_FORMAT
                                                                                    : start_error(rec.value));
        } else if (conn >= 0 || terminal_ended) {
            // The terminal, or the relay in it, ended without the program.
            SetLastError(ERROR_PROCESS_ABORTED);
        } else {
            SetLastError(ERROR_TIMEOUT);
        }
        return nullptr;
    }
    auto s = std::make_shared<child_state>();
    s->pid = rec.value;
    s->relay_fd = conn;
    s->terminal_pid = terminal_ended ? 0 : terminal;
#ifdef SYS_pidfd_open
    s->pidfd = int(syscall(SYS_pidfd_open, s->pid, 0));
#endif
    TRACE("process %d runs in a window of %s (terminal process %d)\n", int(s->pid), term.name.c_str(), int(terminal));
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
        // program's end cannot be known.
        ERR("the console relay of process %d ended without its status\n", int(s.pid));
        record_end(s, nullptr);
        s.relay_lost = true;
    }
    close(s.relay_fd);
    s.relay_fd = -1;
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
