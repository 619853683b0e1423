// The terminal emulator that opens a console window (console.h): the user's
// choice first ($TERMINAL, then the default-terminal lists and the terminals'
// desktop entries), then the desktop's and the distribution's defaults, then
// the known terminals on PATH, each with its own way to take a command, a
// title, a start state and a working directory, and only those that can show
// a window on the displays that answer.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "console.h"
#include "entries/desktop_entry.h"
#include "host.h"

namespace quor::console {

// An Exec line's words, quotes and escapes undone, field codes dropped (the
// command is ours to add).
std::vector<std::string> exec_words(const std::string &exec)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t'))
            i++;
        if (i >= exec.size())
            break;
        std::string w;
        bool field_code = false;
        while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
            if (exec[i] == '"') {
                for (i++; i < exec.size() && exec[i] != '"'; i++) {
                    if (exec[i] == '\\' && i + 1 < exec.size())
                        i++;
                    w += exec[i];
                }
                i++;
            } else if (exec[i] == '%' && i + 1 < exec.size()) {
                if (exec[i + 1] == '%')
                    w += '%';
                else
                    field_code = true;
                i += 2;
            } else {
                w += exec[i++];
            }
        }
        if (!field_code || !w.empty())
            out.push_back(w);
    }
    return out;
}

namespace {

// The window systems a terminal can draw on.
enum class draws_on { any, x, wayland };

// How one terminal is told what to do. A flag ending in "=" takes its value in
// the same argument; one with a space is two arguments, the value joined to
// the second ("-p tabtitle="); an empty flag means the terminal cannot do that.
struct known_terminal {
    const char *name;
    const char *lead;          // before everything else ("start" for wezterm)
    const char *title;
    const char *minimized[2];
    const char *maximized[2];
    const char *directory;
    const char *command;       // before the command ("-e", "--", "-x"); "" when it trails
    draws_on display;
};

// The PATH search order: Wayland-native first, then the desktop suites', then
// the X classics that run anywhere.
constexpr known_terminal known[] = {
    {"foot", "", "--title=", {}, {"--maximized"}, "--working-directory=", "", draws_on::wayland},
    {"alacritty", "", "--title", {}, {"-o", "window.startup_mode=\"Maximized\""}, "--working-directory", "-e",
     draws_on::any},
    {"kitty", "", "--title", {"--start-as=minimized"}, {"--start-as=maximized"}, "--directory", "", draws_on::any},
    {"wezterm", "start", "", {}, {}, "--cwd", "--", draws_on::any},
    // konsole's default profile ignores a title set from inside the window.
    {"konsole", "", "-p tabtitle=", {}, {}, "--workdir", "-e", draws_on::any},
    {"gnome-terminal", "", "", {}, {"--maximize"}, "--working-directory=", "--", draws_on::any},
    {"xfce4-terminal", "", "--title", {"--minimize"}, {"--maximize"}, "--working-directory", "-x", draws_on::any},
    {"xterm", "", "-T", {"-iconic"}, {"-maximized"}, "", "-e", draws_on::x},
    {"st", "", "-t", {}, {}, "", "-e", draws_on::x},
    {"urxvt", "", "-title", {"-iconic"}, {}, "", "-e", draws_on::x},
};

// Debian's x-terminal-emulator promises -T and -e, and so does nearly every
// terminal: the form for one we do not know.
constexpr known_terminal generic = {"", "", "-T", {}, {}, "", "-e", draws_on::any};
// xdg-terminal-exec takes the command alone and hands it to the terminal the
// user configured for it.
constexpr known_terminal xdg_exec = {"xdg-terminal-exec", "", "", {}, {}, "", "", draws_on::any};

// Other names of known terminals. Debian's wrappers (the x-terminal-emulator
// of GNOME and Xfce) drop the flags they do not know: the real program beside
// them runs instead, with all of its own.
struct other_name {
    const char *name, *terminal;
    bool run_real;
};
constexpr other_name other_names[] = {
    {"lxterm", "xterm", false},  // Debian's default alternative, and xterm's other wrappers
    {"uxterm", "xterm", false},
    {"koi8rxterm", "xterm", false},
    {"stterm", "st", false},
    {"rxvt-unicode", "urxvt", false},
    {"gnome-terminal.wrapper", "gnome-terminal", true},
    {"xfce4-terminal.wrapper", "xfce4-terminal", true},
};

// A terminal's form at run time: the table's, or a desktop entry's own keys
// over it.
struct terminal_form {
    std::string lead, title, directory, command;
    std::vector<std::string> minimized, maximized;
    draws_on display = draws_on::any;
};

terminal_form form_of(const known_terminal &k)
{
    terminal_form f{k.lead, k.title, k.directory, k.command, {}, {}, k.display};
    for (const char *m : k.minimized)
        if (m)
            f.minimized.push_back(m);
    for (const char *m : k.maximized)
        if (m)
            f.maximized.push_back(m);
    return f;
}

const known_terminal *find_known(const std::string &base, bool *run_real)
{
    std::string name = base;
    *run_real = false;
    for (const auto &o : other_names)
        if (base == o.name) {
            name = o.terminal;
            *run_real = o.run_real;
        }
    for (const auto &k : known)
        if (name == k.name)
            return &k;
    return nullptr;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// What a program path stands for: the first known terminal along its chain of
// links (x-terminal-emulator -> /etc/alternatives/... -> the terminal), the
// program to run for it, and the name it is known by there.
struct resolved {
    const known_terminal *k = nullptr;
    std::string program, name;
};

resolved resolve(const std::string &path)
{
    resolved r;
    r.program = path;
    std::string at = path;
    for (int step = 0; step < 16; step++) {
        bool run_real;
        if (const known_terminal *k = find_known(base_name(at), &run_real)) {
            r.k = k;
            r.name = base_name(at);
            if (run_real) {
                std::string real = folder_of(at) + "/" + k->name;
                if (access(real.c_str(), X_OK) == 0) {
                    r.program = real;
                    r.name = k->name;
                } else {
                    r.k = nullptr;  // the wrapper alone: Debian's -T and -e
                }
            }
            return r;
        }
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            break;
        target[n] = 0;
        at = target[0] == '/' ? std::string(target) : folder_of(at) + "/" + target;
    }
    return r;
}

void add_flag(std::vector<std::string> &argv, const std::string &flag, const std::string &value)
{
    size_t space = flag.find(' ');
    if (space != std::string::npos) {
        argv.push_back(flag.substr(0, space));
        argv.push_back(flag.substr(space + 1) + value);
    } else if (!flag.empty() && flag.back() == '=') {
        argv.push_back(flag + value);
    } else {
        argv.push_back(flag);
        argv.push_back(value);
    }
}

void build(const terminal_form &k, const std::string &path, const std::vector<std::string> &extra,
           const window_request &r, terminal_launch &out)
{
    out.argv.clear();
    out.argv.push_back(path);
    out.argv.insert(out.argv.end(), extra.begin(), extra.end());
    if (!k.lead.empty())
        out.argv.push_back(k.lead);
    out.title_passed = !k.title.empty() && !r.title.empty();
    if (out.title_passed)
        add_flag(out.argv, k.title, r.title);
    const std::vector<std::string> *state = r.state == window_state::minimized   ? &k.minimized
                                            : r.state == window_state::maximized ? &k.maximized
                                                                                 : nullptr;
    out.state_passed = state && !state->empty();
    if (out.state_passed)
        out.argv.insert(out.argv.end(), state->begin(), state->end());
    if (!k.directory.empty() && !r.directory.empty())
        add_flag(out.argv, k.directory, r.directory);
    if (!k.command.empty())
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

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(sep, pos);
        if (end == std::string::npos)
            end = s.size();
        if (end > pos)
            parts.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

bool can_draw(draws_on d, const terminal_env &env)
{
    return d == draws_on::any || (d == draws_on::x ? env.x_display : env.wayland_display);
}

const char *only_on(draws_on d)
{
    return d == draws_on::x ? "X only" : "Wayland only";
}

// ---------------------------------------------------------------- desktop entries

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// Each line of a file, without its line end; false when it cannot be read.
// For the terminal lists; the entries themselves are the reader's
// (entries/desktop_entry.h).
template <typename Line> bool each_line(const std::string &path, Line line)
{
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "re"));
    if (!f)
        return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f.get())) >= 0) {
        std::string s(buf, size_t(n));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        line(s);
    }
    free(buf);
    return true;
}

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// What a terminal's entry says, from its main group (and the action's, for an
// id that names one).
struct terminal_entry {
    bool application = false, hidden = false, terminal_emulator = false;
    std::string exec, try_exec;
    std::vector<std::string> only_show_in, not_show_in;
    bool has_arg_exec = false;
    std::string arg_exec, arg_title, arg_dir;
};

bool read_terminal_entry(const std::string &path, const std::string &action, terminal_entry &e)
{
    using group = entries::desktop_entry::group;
    entries::desktop_entry entry;
    if (!entry.read(path, action.empty() ? std::string() : "Desktop Action " + action))
        return false;
    std::vector<std::string> categories = entry.list("Categories");
    e.application = entry.string("Type") == "Application";
    e.hidden = entry.boolean("Hidden");
    e.terminal_emulator = std::find(categories.begin(), categories.end(), "TerminalEmulator") != categories.end();
    e.exec = action.empty() ? entry.string("Exec") : entry.string("Exec", group::other);
    e.try_exec = entry.string("TryExec");
    e.only_show_in = entry.list("OnlyShowIn");
    e.not_show_in = entry.list("NotShowIn");
    e.has_arg_exec = entry.has("X-TerminalArgExec");
    e.arg_exec = entry.string("X-TerminalArgExec");
    e.arg_title = entry.string("X-TerminalArgTitle");
    e.arg_dir = entry.string("X-TerminalArgDir");
    return true;
}

bool shown_here(const terminal_entry &e, const std::vector<std::string> &desktops)
{
    auto listed = [&](const std::vector<std::string> &list) {
        for (const auto &name : list)
            for (const auto &d : desktops)
                if (name == d)
                    return true;
        return false;
    };
    if (!e.only_show_in.empty() && !listed(e.only_show_in))
        return false;
    return !listed(e.not_show_in);
}

// The entry file of a desktop-file id: the first folder that has it decides
// (a user's copy hides the system's); "kde-konsole.desktop" may also be
// kde/konsole.desktop.
std::string entry_file(const std::string &id, const std::vector<std::string> &data_dirs)
{
    for (const auto &dir : data_dirs) {
        std::string base = dir + "/applications/";
        std::string candidate = base + id;
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
        for (size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
            std::string nested = id;
            nested[dash] = '/';
            candidate = base + nested;
            if (access(candidate.c_str(), R_OK) == 0)
                return candidate;
        }
    }
    return {};
}

// The configured terminals' ids in order: for each config folder the
// desktop's own list before the general one, then the distribution's lists
// in the data folders.
std::vector<std::string> configured_ids(const terminal_env &env, const std::vector<std::string> &desktops,
                                        bool *any_list)
{
    std::vector<std::string> files;
    auto lists_in = [&](const std::string &dir) {
        for (const auto &d : desktops) {
            std::string lower = d;
            for (char &c : lower)
                c = char(tolower((unsigned char)c));
            files.push_back(dir + "/" + lower + "-xdg-terminals.list");
        }
        files.push_back(dir + "/xdg-terminals.list");
    };
    for (const auto &dir : env.config_dirs)
        lists_in(dir);
    for (const auto &dir : env.data_dirs)
        lists_in(dir + "/xdg-terminal-exec");
    std::vector<std::string> ids;
    std::set<std::string> seen;
    *any_list = false;
    for (const auto &f : files)
        *any_list |= each_line(f, [&](const std::string &line) {
            std::string id = trimmed(line);
            if (!id.empty() && id[0] != '#' && seen.insert(id).second)
                ids.push_back(id);
        });
    return ids;
}

// A listed terminal as a launch: its entry's keys where it has them, the
// table's for a known terminal where it lacks them. False for an entry that
// is not a usable terminal here.
bool entry_launch(const std::string &listed, const terminal_env &env, const std::vector<std::string> &desktops,
                  const window_request &r, terminal_launch &out, std::string &why)
{
    size_t colon = listed.find(':');
    std::string id = listed.substr(0, colon), action = colon == std::string::npos ? "" : listed.substr(colon + 1);
    std::string file = entry_file(id, env.data_dirs);
    terminal_entry e;
    if (file.empty() || !read_terminal_entry(file, action, e)) {
        why = "no entry";
        return false;
    }
    if (!e.application || !e.terminal_emulator || e.hidden || !shown_here(e, desktops)) {
        why = "not a terminal here";
        return false;
    }
    if (!e.try_exec.empty() && quor::host::program_on_path(e.try_exec, env.path).empty()) {
        why = "not installed";
        return false;
    }
    std::vector<std::string> exec = exec_words(e.exec);
    std::string path = exec.empty() ? std::string() : quor::host::program_on_path(exec[0], env.path);
    if (path.empty()) {
        why = "not installed";
        return false;
    }
    resolved res = resolve(path);
    if (!res.k && !e.has_arg_exec) {
        why = "no X-TerminalArgExec";
        return false;
    }
    terminal_form form = form_of(res.k ? *res.k : generic);
    if (!can_draw(form.display, env)) {
        why = only_on(form.display);
        return false;
    }
    // Its own keys win: it knows its own version's flags.
    if (e.has_arg_exec) {
        form.command = e.arg_exec;
        form.title = e.arg_title;
        form.directory = e.arg_dir;
    }
    build(form, res.program, std::vector<std::string>(exec.begin() + 1, exec.end()), r, out);
    out.name = id;
    return true;
}

// Offers one candidate, keeping the first offer of each program.
struct offers {
    const std::function<bool(const terminal_launch &)> &take;
    std::set<std::string> programs;
    bool taken = false;
    bool offer(const terminal_launch &t)
    {
        char real[PATH_MAX];
        std::string key = realpath(t.argv[0].c_str(), real) ? std::string(real) : t.argv[0];
        if (!programs.insert(key).second)
            return false;
        taken = take(t);
        return taken;
    }
};

// The search for a terminal, source by source in their order; each step is
// true when a terminal it offered was taken. What was passed over is noted
// for the message that none was found.
struct terminal_search {
    offers o;
    const window_request &r;
    const terminal_env &env;
    terminal_launch out;
    std::string tried;

    void note(const std::string &what)
    {
        if (!tried.empty())
            tried += ", ";
        tried += what;
    }
    // A known terminal that cannot draw here is passed over; one we do not
    // know is tried.
    bool known_here(const resolved &res, const std::string &label)
    {
        if (res.k && !can_draw(res.k->display, env)) {
            note(label + " (" + only_on(res.k->display) + ")");
            return false;
        }
        return true;
    }

    bool from_variable()
    {
        std::vector<std::string> user = words(env.terminal);
        if (user.empty()) {
            note("$TERMINAL (not set)");
            return false;
        }
        std::string path = quor::host::program_on_path(user[0], env.path);
        resolved res = resolve(path);
        std::string label = "$TERMINAL (" + user[0];
        if (path.empty()) {
            note(label + ", not found)");
        } else if (known_here(res, label + ")")) {
            build(form_of(res.k ? *res.k : generic), res.program, {user.begin() + 1, user.end()}, r, out);
            out.name = label + ")";
            return o.offer(out);
        }
        return false;
    }

    bool from_lists()
    {
        std::vector<std::string> desktops = split(env.current_desktop, ':');
        bool any_list = false;
        for (const auto &id : configured_ids(env, desktops, &any_list)) {
            std::string why;
            if (entry_launch(id, env, desktops, r, out, why)) {
                if (o.offer(out))
                    return true;
            } else {
                note(id + " (" + why + ")");
            }
        }
        if (any_list)
            note("xdg-terminals.list");
        return false;
    }

    bool from_alternatives()
    {
        if (std::string path = quor::host::program_on_path("xdg-terminal-exec", env.path); !path.empty()) {
            build(form_of(xdg_exec), path, {}, r, out);
            out.name = "xdg-terminal-exec";
            if (o.offer(out))
                return true;
        } else {
            note("xdg-terminal-exec");
        }
        if (std::string path = quor::host::program_on_path("x-terminal-emulator", env.path); !path.empty()) {
            // The alternative names some terminal: its own flags where it is one we
            // know, Debian's promised -T and -e otherwise.
            resolved res = resolve(path);
            if (known_here(res, "x-terminal-emulator (" + res.name + ")")) {
                build(form_of(res.k ? *res.k : generic), res.program, {}, r, out);
                out.name = res.k ? "x-terminal-emulator (" + res.name + ")" : "x-terminal-emulator";
                if (o.offer(out))
                    return true;
            }
        } else {
            note("x-terminal-emulator");
        }
        return false;
    }

    bool from_known()
    {
        for (const auto &k : known) {
            std::string path = quor::host::program_on_path(k.name, env.path);
            if (path.empty()) {
                note(k.name);
                continue;
            }
            if (!can_draw(k.display, env)) {
                note(std::string(k.name) + " (" + only_on(k.display) + ")");
                continue;
            }
            build(form_of(k), path, {}, r, out);
            out.name = k.name;
            if (o.offer(out))
                return true;
        }
        return false;
    }
};

}  // namespace

bool each_terminal(const window_request &r, const terminal_env &env,
                   const std::function<bool(const terminal_launch &)> &take, std::string *looked_for)
{
    terminal_search s{{take, {}}, r, env, {}, {}};
    if (s.from_variable() || s.from_lists() || s.from_alternatives() || s.from_known())
        return true;
    if (looked_for)
        *looked_for = s.tried + " on PATH";
    return false;
}

bool choose_terminal(const window_request &r, const terminal_env &env, terminal_launch &out, std::string *looked_for)
{
    return each_terminal(
        r, env,
        [&](const terminal_launch &t) {
            out = t;
            return true;
        },
        looked_for);
}

terminal_env current_terminal_env()
{
    terminal_env e;
    if (const char *t = getenv("TERMINAL"))
        e.terminal = t;
    if (const char *p = getenv("PATH"))
        e.path = p;
    if (const char *d = getenv("XDG_CURRENT_DESKTOP"))
        e.current_desktop = d;
    const char *home = getenv("HOME");
    auto absolute = [](const char *v) { return v && v[0] == '/'; };
    auto folders = [&](const char *var, const char *home_var, const char *home_default, const char *fallback) {
        std::vector<std::string> dirs;
        if (absolute(getenv(home_var)))
            dirs.push_back(getenv(home_var));
        else if (absolute(home))
            dirs.push_back(std::string(home) + home_default);
        const char *list = getenv(var);
        for (const auto &d : split(list && *list ? list : fallback, ':'))
            if (d[0] == '/')
                dirs.push_back(d);
        return dirs;
    };
    e.config_dirs = folders("XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "/.config", "/etc/xdg");
    e.data_dirs = folders("XDG_DATA_DIRS", "XDG_DATA_HOME", "/.local/share", "/usr/local/share:/usr/share");
    e.wayland_display = display_reachable(getenv("WAYLAND_DISPLAY"), nullptr, getenv("XDG_RUNTIME_DIR"));
    e.x_display = display_reachable(nullptr, getenv("DISPLAY"), nullptr);
    return e;
}

}  // namespace quor::console
