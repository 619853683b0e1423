// Which console a new console is on this host (console.h): a window of the
// terminal multiplexer the caller sits in, a window on a desktop, the
// foreground job of the caller's terminal, or none.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"

namespace quor::console {

namespace {

// A display counts only when something answers on it: a DISPLAY left over in a
// multiplexer after the desktop session ended must not open windows nowhere.
bool unix_socket_answers(const std::string &path, bool abstract)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path + offset, path.data(), path.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int saved = errno;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    close(fd);
    errno = saved;
    return ok;
}

// A TCP display (ssh's forwarding): connected within half a second.
bool tcp_display_answers(const std::string &host, int number)
{
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    std::string port = std::to_string(6000 + number);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
        return false;
    bool ok = false;
    for (addrinfo *a = list; a && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof(err);
            ok = poll(&p, 1, 500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        close(fd);
    }
    freeaddrinfo(list);
    return ok;
}

bool x_display_answers(const char *display)
{
    // [host]:number[.screen]
    std::string d = display;
    size_t colon = d.rfind(':');
    if (colon == std::string::npos || colon + 1 >= d.size())
        return false;
    std::string host = d.substr(0, colon);
    char *end = nullptr;
    long number = strtol(d.c_str() + colon + 1, &end, 10);
    if (end == d.c_str() + colon + 1 || number < 0 || number > 59535 || (*end && *end != '.'))
        return false;
    if (host.empty() || host == "unix") {
        std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        return unix_socket_answers(path, true) || unix_socket_answers(path, false);
    }
    if (host[0] == '/')  // a launchd-style socket path
        return unix_socket_answers(d.substr(0, colon), false);
    return tcp_display_answers(host, int(number));
}

}  // namespace

bool socket_answers(const std::string &path)
{
    return unix_socket_answers(path, false);
}

bool display_reachable(const char *wayland_display, const char *display, const char *runtime_dir)
{
    if (wayland_display && *wayland_display) {
        std::string path = wayland_display;
        if (path[0] != '/' && runtime_dir && *runtime_dir)
            path = std::string(runtime_dir) + "/" + path;
        if (path[0] == '/' && unix_socket_answers(path, false))
            return true;
    }
    return display && *display && x_display_answers(display);
}

// Output the caller asked to keep: a file or a pipe. A terminal, /dev/null and
// the desktop's log socket are where output goes by default, not a choice.
bool output_kept(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode));
}

// This process's controlling terminal, where it is the foreground job, or a
// job of a job-control shell (its parent, in this session, in another
// group), which may be in the background (&): its child joins that job and
// gets the terminal when the shell gives it to the job.
bool foreground_terminal(int fd)
{
    if (!isatty(fd) || tcgetsid(fd) != getsid(0))
        return false;
    pid_t group = tcgetpgrp(fd);
    if (group > 0 && group == getpgrp())
        return true;
    pid_t parent = getppid();
    return getsid(parent) == getsid(0) && getpgid(parent) != getpgrp();
}

surroundings observe()
{
    surroundings s;
    s.display = display_reachable(getenv("WAYLAND_DISPLAY"), getenv("DISPLAY"), getenv("XDG_RUNTIME_DIR"));
    // Input from a file or a pipe is kept too: a window would leave it unread.
    s.output_kept = output_kept(0) || output_kept(1) || output_kept(2);
    s.input_terminal = foreground_terminal(0);
    s.at_terminal = isatty(0) || isatty(1) || isatty(2);
    if (s.at_terminal) {
        const char *path = getenv("PATH");
        s.around = find_multiplexer(path ? path : "");
    }
    return s;
}

// The innermost window system first: a multiplexer's window when this process
// runs at one of its terminals, then the desktop's. Kept output rules out a
// window only: a user who sends the output of a waited-for program to a file
// may still type to it in the terminal.
situation decide(const surroundings &s, bool graphical_program)
{
    if (graphical_program)
        return situation::detached;
    if (s.around.kind != multiplexer_kind::none && s.at_terminal && !s.output_kept)
        return situation::multiplexer;
    if (s.display && !s.output_kept)
        return situation::window;
    if (s.input_terminal)
        return situation::foreground;
    return situation::detached;
}

const char *situation_name(situation s)
{
    switch (s) {
    case situation::multiplexer: return "a window of the terminal multiplexer";
    case situation::window: return "a terminal window";
    case situation::foreground: return "the foreground job of this terminal";
    default: return "a session of its own";
    }
}

}  // namespace quor::console
