// The terminal emulator that opens a console window (console.h): the user's
// choice first, then the desktop's and the distribution's defaults, then the
// known terminals on PATH, each with its own way to take a command, a title, a
// start state and a working directory.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "console.h"
#include "host.h"

namespace quor::console {

namespace {

// How one terminal is told what to do. A flag ending in "=" takes its value in
// the same argument; an empty flag means the terminal cannot do that.
struct known_terminal {
    const char *name;
    const char *lead;          // before everything else ("start" for wezterm)
    const char *title;
    const char *minimized[2];
    const char *maximized[2];
    const char *directory;
    const char *command;       // before the command ("-e", "--", "-x"); "" when it trails
};

// The PATH search order: Wayland-native first, then the desktop suites', then
// the X classics that run anywhere.
constexpr known_terminal known[] = {
    {"foot", "", "--title=", {}, {"--maximized"}, "--working-directory=", ""},
    {"alacritty", "", "--title", {}, {"-o", "window.startup_mode=\"Maximized\""}, "--working-directory", "-e"},
    {"kitty", "", "--title", {"--start-as=minimized"}, {"--start-as=maximized"}, "--directory", ""},
    {"wezterm", "start", "", {}, {}, "--cwd", "--"},
    {"konsole", "", "", {}, {}, "--workdir", "-e"},
    {"gnome-terminal", "", "", {}, {"--maximize"}, "--working-directory=", "--"},
    {"xfce4-terminal", "", "--title", {"--minimize"}, {"--maximize"}, "--working-directory", "-x"},
    {"xterm", "", "-T", {"-iconic"}, {"-maximized"}, "", "-e"},
    {"st", "", "-t", {}, {}, "", "-e"},
    {"urxvt", "", "-title", {"-iconic"}, {}, "", "-e"},
};

// Debian's x-terminal-emulator promises -T and -e, and so does nearly every
// terminal: the form for one we do not know.
constexpr known_terminal generic = {"", "", "-T", {}, {}, "", "-e"};
// xdg-terminal-exec takes the command alone and hands it to the terminal the
// user configured for it.
constexpr known_terminal xdg_exec = {"xdg-terminal-exec", "", "", {}, {}, "", ""};

// Wrappers that start xterm itself (Debian's default alternative is lxterm)
// and take its flags.
constexpr const char *xterm_wrappers[] = {"lxterm", "uxterm", "koi8rxterm"};

const known_terminal *find_known(std::string base)
{
    for (const char *w : xterm_wrappers)
        if (base == w)
            base = "xterm";
    for (const auto &k : known)
        if (base == k.name)
            return &k;
    return nullptr;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void add_flag(std::vector<std::string> &argv, const char *flag, const std::string &value)
{
    size_t n = strlen(flag);
    if (n && flag[n - 1] == '=') {
        argv.push_back(flag + value);
    } else {
        argv.push_back(flag);
        argv.push_back(value);
    }
}

void build(const known_terminal &k, const std::string &path, const std::vector<std::string> &extra,
           const window_request &r, terminal_launch &out)
{
    out.argv.clear();
    out.argv.push_back(path);
    out.argv.insert(out.argv.end(), extra.begin(), extra.end());
    if (*k.lead)
        out.argv.push_back(k.lead);
    out.title_passed = *k.title && !r.title.empty();
    if (out.title_passed)
        add_flag(out.argv, k.title, r.title);
    const char *const *state = r.state == window_state::minimized   ? k.minimized
                               : r.state == window_state::maximized ? k.maximized
                                                                    : nullptr;
    out.state_passed = state && state[0];
    if (out.state_passed)
        for (int i = 0; i < 2 && state[i]; i++)
            out.argv.push_back(state[i]);
    if (*k.directory && !r.directory.empty())
        add_flag(out.argv, k.directory, r.directory);
    if (*k.command)
        out.argv.push_back(k.command);
    out.argv.insert(out.argv.end(), r.command.begin(), r.command.end());
}

// "kitty --single-instance" in $TERMINAL: the program, then its own arguments.
std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = s.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        size_t end = s.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = s.size();
        w.push_back(s.substr(start, end - start));
        pos = end;
    }
    return w;
}

}  // namespace

bool choose_terminal(const window_request &r, const terminal_env &env, terminal_launch &out, std::string *looked_for)
{
    std::string tried;
    std::vector<std::string> user = words(env.terminal);
    if (!user.empty()) {
        std::string path = quor::host::program_on_path(user[0], env.path);
        if (!path.empty()) {
            const known_terminal *k = find_known(base_name(path));
            std::vector<std::string> extra(user.begin() + 1, user.end());
            build(k ? *k : generic, path, extra, r, out);
            out.name = "$TERMINAL (" + user[0] + ")";
            return true;
        }
        tried = "$TERMINAL (" + user[0] + ", not found), ";
    } else {
        tried = "$TERMINAL (not set), ";
    }
    if (std::string path = quor::host::program_on_path("xdg-terminal-exec", env.path); !path.empty()) {
        build(xdg_exec, path, {}, r, out);
        out.name = "xdg-terminal-exec";
        return true;
    }
    if (std::string path = quor::host::program_on_path("x-terminal-emulator", env.path); !path.empty()) {
        // The alternative names some terminal: its own flags where it is one we
        // know, Debian's promised -T and -e otherwise.
        char real[PATH_MAX];
        const known_terminal *k = realpath(path.c_str(), real) ? find_known(base_name(real)) : nullptr;
        build(k ? *k : generic, path, {}, r, out);
        out.name = k ? "x-terminal-emulator (" + base_name(real) + ")" : "x-terminal-emulator";
        return true;
    }
    tried += "xdg-terminal-exec, x-terminal-emulator";
    for (const auto &k : known) {
        if (std::string path = quor::host::program_on_path(k.name, env.path); !path.empty()) {
            build(k, path, {}, r, out);
            out.name = k.name;
            return true;
        }
        tried += ", ";
        tried += k.name;
    }
    if (looked_for)
        *looked_for = tried + " on PATH";
    return false;
}

terminal_env current_terminal_env()
{
    terminal_env e;
    if (const char *t = getenv("TERMINAL"))
        e.terminal = t;
    if (const char *p = getenv("PATH"))
        e.path = p;
    return e;
}

}  // namespace quor::console
