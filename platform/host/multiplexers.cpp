// Terminal multiplexers as the window system of a console (console.h): which
// tmux server or screen session this process sits in, checked so that no
// other user's server and no stale variable is ever used, the multiplexer's
// command that opens a window for a console, and the environment its window
// gives the program.
//
// Every value reaches the multiplexer as an argument of its own, and each is
// escaped for what the multiplexer still reads into its arguments (tmux: a
// trailing ";" ends a command, and a window's name and folder are formats, in
// which "#(...)" runs a shell command; screen: "$NAME", "^X" and
// backslashes), so that a title or a folder is only text. The program's own
// arguments and environment do not pass the multiplexer at all: the relay
// reads them from files (relay_protocol.h), which also keeps a long command
// line within what a multiplexer's command may hold.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "console.h"
#include "host.h"

namespace quor::console {

namespace {

bool number(const std::string &s)
{
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// "123" as a pid; 0 for anything else.
pid_t pid_of(const std::string &s)
{
    return number(s) ? pid_t(atol(s.c_str())) : 0;
}

// A running process of uid (its /proc folder carries its owner).
bool process_of(pid_t pid, uid_t uid)
{
    struct stat st;
    return pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
}

// The entry itself, not what a link names: a link planted where the socket
// should be leads elsewhere.
bool entry_of(const std::string &path, uid_t uid, bool fifo_too)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != uid)
        return false;
    return S_ISSOCK(st.st_mode) || (fifo_too && S_ISFIFO(st.st_mode));
}

pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    size_t paren = s.rfind(')');
    if (paren == std::string::npos || paren + 4 > s.size())
        return 0;
    return pid_t(atol(s.c_str() + paren + 4));  // ") S PPID"
}

// How many generations up the server is, when this process descends from
// it: the nearer of two nested multiplexers is the one the user sits in.
int generations_below(pid_t server)
{
    int n = 0;
    for (pid_t p = getpid(); p > 1 && n < 64; p = parent_of(p), n++)
        if (p == server)
            return n;
    return -1;
}

pid_t server_pid(const multiplexer &m)
{
    if (m.kind == multiplexer_kind::screen)
        return pid_of(m.session.substr(0, m.session.find('.')));
    return m.server;
}

std::vector<std::string> screen_dirs()
{
    if (const char *dir = getenv("SCREENDIR"); dir && *dir)
        return {dir};
    std::vector<std::string> dirs;
    if (passwd *pw = getpwuid(getuid())) {
        std::string user = pw->pw_name;
        for (const char *base : {"/run/screen", "/var/run/screen", "/tmp/screens", "/tmp/uscreens"})
            dirs.push_back(std::string(base) + "/S-" + user);
        if (pw->pw_dir && *pw->pw_dir)
            dirs.push_back(std::string(pw->pw_dir) + "/.screen");
    }
    return dirs;
}

// A value tmux takes as it stands: a final ";" would end the command, unless
// it follows a backslash, which tmux then drops.
std::string tmux_word(const std::string &s)
{
    if (s.empty() || s.back() != ';')
        return s;
    return s.substr(0, s.size() - 1) + "\\;";
}

// A literal in a tmux format: "##" is a "#".
std::string tmux_literal(const std::string &s)
{
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '#')
            out += '#';
    }
    return tmux_word(out);
}

// A value screen takes as it stands: it expands $NAME and reads ^X as a
// control character and a backslash as an escape in every word of a command.
std::string screen_word(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '$' || c == '^')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// $TMUX is SOCKET,SERVER_PID,SESSION_ID; the socket's path may hold commas.
multiplexer tmux_server(const char *tmux, uid_t uid)
{
    multiplexer m;
    if (!tmux || *tmux != '/')
        return m;
    std::string v = tmux;
    size_t last = v.rfind(',');
    size_t first = last == std::string::npos || last == 0 ? std::string::npos : v.rfind(',', last - 1);
    if (first == std::string::npos)
        return m;
    std::string socket = v.substr(0, first);
    pid_t server = pid_of(v.substr(first + 1, last - first - 1));
    std::string session = v.substr(last + 1);
    if (!number(session))
        return m;
    if (!entry_of(socket, uid, false) || !process_of(server, uid) || !socket_answers(socket))
        return m;
    m.kind = multiplexer_kind::tmux;
    m.socket = socket;
    m.session = "$" + session;
    m.server = server;
    return m;
}

// $STY is PID.NAME, the name of the session's socket in screen's folder.
multiplexer screen_session(const char *sty, const std::vector<std::string> &dirs, uid_t uid)
{
    multiplexer m;
    if (!sty)
        return m;
    std::string name = sty;
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot + 1 == name.size() || name.find('/') != std::string::npos)
        return m;
    pid_t server = pid_of(name.substr(0, dot));
    for (const auto &dir : dirs) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (!entry_of(path, uid, true) || !process_of(server, uid))
            return m;
        m.kind = multiplexer_kind::screen;
        m.session = name;
        m.server = server;
        return m;
    }
    return m;
}

multiplexer find_multiplexer(std::string_view path_list)
{
    multiplexer tmux, screen;
    if (const char *v = getenv("TMUX"); v && *v)
        tmux = tmux_server(v, getuid());
    if (const char *v = getenv("STY"); v && *v)
        screen = screen_session(v, screen_dirs(), getuid());
    multiplexer *chosen = tmux.kind != multiplexer_kind::none ? &tmux : &screen;
    if (tmux.kind != multiplexer_kind::none && screen.kind != multiplexer_kind::none) {
        // One inside the other: each passes its variable on to the other's
        // server, so only the line of parents tells which one is nearer.
        int t = generations_below(server_pid(tmux)), s = generations_below(server_pid(screen));
        if (s >= 0 && (t < 0 || s < t))
            chosen = &screen;
    }
    if (chosen->kind == multiplexer_kind::none)
        return {};
    chosen->program = quor::host::program_on_path(multiplexer_name(chosen->kind), path_list);
    if (chosen->program.empty())
        return {};
    return *chosen;
}

const char *multiplexer_name(multiplexer_kind kind)
{
    switch (kind) {
    case multiplexer_kind::tmux: return "tmux";
    case multiplexer_kind::screen: return "screen";
    default: return "";
    }
}

// tmux: a window after the session's last one, and in one command list with
// it the window's own remain-on-exit turned off, so that it closes with its
// program whatever the user's default (the list runs before the server could
// see the program end). screen starts no window in the background and keeps
// its own folder: the relay changes into the folder itself.
void multiplexer_window(const window_request &r, const multiplexer &m, terminal_launch &out)
{
    out.argv.clear();
    out.name = multiplexer_name(m.kind);
    out.title_passed = true;
    if (m.kind == multiplexer_kind::tmux) {
        std::string last = m.session + ":{end}";
        out.argv = {m.program, "-S", m.socket, "new-window", "-a", "-t", last, "-n", tmux_literal(r.name)};
        if (r.state == window_state::minimized)
            out.argv.push_back("-d");
        if (!r.directory.empty())
            out.argv.insert(out.argv.end(), {"-c", tmux_literal(r.directory)});
        out.argv.push_back("--");
        for (const auto &a : r.command)
            out.argv.push_back(tmux_word(a));
        out.argv.insert(out.argv.end(), {";", "set-option", "-w", "-t", last, "remain-on-exit", "off"});
        // Every tmux window fills its client: maximized is what it is anyway.
        out.state_passed = true;
    } else {
        out.argv = {m.program, "-S", m.session, "-X", "screen", "-t", screen_word(r.name)};
        for (const auto &a : r.command)
            out.argv.push_back(screen_word(a));
        out.state_passed = false;
    }
}

std::vector<std::string> window_own_variables(multiplexer_kind kind)
{
    if (kind == multiplexer_kind::tmux)
        return {"TERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "COLORTERM", "TMUX", "TMUX_PANE"};
    if (kind == multiplexer_kind::screen)
        return {"TERM", "TERMCAP", "COLORTERM", "STY", "WINDOW"};
    return {};
}

// One entry a line would not do: a value may hold a newline.
bool write_relay_file(const std::string &path, const std::vector<std::string> &entries)
{
    std::string text;
    for (const auto &e : entries) {
        text += e;
        text += '\0';
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            unlink(path.c_str());
            errno = err;
            return false;
        }
        done += size_t(n);
    }
    return close(fd) == 0;
}

bool write_window_environment(const std::string &path, const std::vector<std::string> &env, multiplexer_kind kind)
{
    std::vector<std::string> own = window_own_variables(kind), entries;
    for (const auto &e : env) {
        size_t eq = e.find('=');
        bool window_sets_it = false;
        for (const auto &o : own)
            window_sets_it = window_sets_it || e.compare(0, eq, o) == 0;
        if (eq != std::string::npos && !window_sets_it)
            entries.push_back(e);
    }
    entries.insert(entries.end(), own.begin(), own.end());
    return write_relay_file(path, entries);
}

}  // namespace quor::console
