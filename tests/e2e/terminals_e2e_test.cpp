// Console windows in real terminal emulators: each terminal the launcher
// knows, on a real X display (Xvfb with the openbox window manager) or a
// headless Wayland compositor (sway), as a user sees it: the title, the
// folder, the start states, the exit code and a death passed on, the program
// ended with the launcher (kill-on-close), and a shell in a group of its own
// hung up when its window is closed. One display of each kind serves the
// whole binary; the terminals of one case run at the same time.
//
// QUOR_TERMINALS=name,name... picks the terminals (the large ones, kitty,
// konsole and gnome-terminal, only run when named: scripts/terminals-extra.sh).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "pty_session.h"
#include "run.h"

extern char **environ;

using namespace quor::test;
using env_map = std::map<std::string, std::optional<std::string>>;

namespace {

struct real_terminal {
    const char *name;     // as $TERMINAL names it
    const char *program;  // installed there
    bool wayland;         // shown on the Wayland compositor, else on X
    bool min, max;        // takes /min, /max
    bool extra;           // large to install: only when QUOR_TERMINALS names it
};

// foot can start maximized, but a tiling compositor's window fills its output
// whatever it asks for: nothing to see.
const real_terminal all_terminals[] = {
    {"xterm", "/usr/bin/xterm", false, true, true, false},
    {"urxvt", "/usr/bin/urxvt", false, true, false, false},
    {"stterm", "/usr/bin/stterm", false, false, false, false},
    {"xfce4-terminal", "/usr/bin/xfce4-terminal", false, true, true, false},
    {"alacritty", "/usr/bin/alacritty", false, false, true, false},
    {"foot", "/usr/bin/foot", true, false, false, false},
    {"kitty", "/usr/bin/kitty", false, true, true, true},
    {"konsole", "/usr/bin/konsole", false, false, false, true},
    {"gnome-terminal", "/usr/bin/gnome-terminal", false, false, true, true},
};

std::vector<const real_terminal *> chosen_terminals()
{
    std::vector<const real_terminal *> out;
    const char *pick = getenv("QUOR_TERMINALS");
    std::set<std::string> named;
    std::istringstream in(pick ? pick : "");
    for (std::string name; std::getline(in, name, ',');)
        named.insert(name);
    for (const auto &t : all_terminals)
        if (pick ? named.count(t.name) > 0 : !t.extra)
            out.push_back(&t);
    return out;
}

// Fields of /proc/PID/stat after the name: 0 state, 1 ppid, 2 pgrp, 3 session,
// 4 tty, 5 the terminal's foreground group.
long stat_field(pid_t pid, int field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    size_t paren = s.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream rest(s.substr(paren + 2));
    std::string v;
    for (int i = 0; i <= field; i++)
        rest >> v;
    return field == 0 ? 0 : atol(v.c_str());
}

// A server started for the whole binary, in a session of its own, its output
// dropped; ended (and waited for) with the binary.
pid_t start_server(const std::vector<std::string> &argv, const env_map &env, uid_t uid = 0, gid_t gid = 0)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string s = *e;
        if (!env.count(s.substr(0, s.find('='))))
            envs.push_back(s);
    }
    for (const auto &[k, v] : env)
        if (v)
            envs.push_back(k + "=" + *v);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setsid();
        if (uid && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

void end_server(pid_t &pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// The displays, once for the binary: Xvfb with openbox; sway headless, run
// by an ordinary user (it refuses root): this one's own when it is not root,
// else the user the setup script made for it.
struct displays : testing::Environment {
    static inline std::string x, x_skip, wayland, wayland_skip, sway_runtime, sway_socket, user_home;
    static inline uid_t uid = 0;
    static inline gid_t gid = 0;
    pid_t xvfb = -1, openbox = -1, sway = -1;
    temp_dir x_home, sway_dir;

    void SetUp() override
    {
        start_x();
        start_wayland();
    }
    void TearDown() override
    {
        end_server(openbox);
        end_server(xvfb);
        end_server(sway);
    }

    void start_x()
    {
        if (!exists("/usr/bin/Xvfb") || !exists("/usr/bin/openbox") || !exists("/usr/bin/xdotool") ||
            !exists("/usr/bin/wmctrl")) {
            x_skip = "Xvfb, openbox, xdotool or wmctrl is not installed (scripts/setup.sh installs them)";
            return;
        }
        std::string display;
        xvfb = start_xvfb(&display);
        if (xvfb < 0) {
            x_skip = "Xvfb did not start";
            return;
        }
        openbox = start_server({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", display}, {"HOME", x_home.path}});
        options o;
        o.env["DISPLAY"] = display;
        // The window manager has taken the screen once it names itself on the root.
        if (!wait_until([&] {
                return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, o).out.find("window id") != std::string::npos;
            })) {
            x_skip = "openbox did not start";
            return;
        }
        x = display;
    }

    void start_wayland()
    {
        if (!exists("/usr/bin/sway")) {
            wayland_skip = "sway is not installed (scripts/setup.sh installs it)";
            return;
        }
        if (getuid() == 0) {
            passwd *pw = getpwnam("quor-test");
            if (!pw) {
                wayland_skip = "no user quor-test to run sway as (scripts/setup.sh makes it)";
                return;
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        } else {
            uid = getuid();
            gid = getgid();
        }
        // Reachable by that user: the folder itself, and the runtime and
        // home folders inside it.
        chmod(sway_dir.path.c_str(), 0755);
        sway_runtime = sway_dir.dir("run");
        user_home = sway_dir.dir("home");
        std::string config = sway_dir.file("config", "output HEADLESS-1 resolution 1024x768\n");
        for (const auto &p : {sway_runtime, user_home, config})
            if (chown(p.c_str(), uid, gid) != 0)
                return;
        chmod(sway_runtime.c_str(), 0700);
        chmod(user_home.c_str(), 0700);
        sway = start_server({"/usr/bin/sway", "-c", config},
                            {{"XDG_RUNTIME_DIR", sway_runtime}, {"HOME", user_home}, {"WLR_BACKENDS", "headless"},
                             {"WLR_RENDERER", "pixman"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}},
                            getuid() == 0 ? uid : 0, gid);
        // Ready once both of its sockets are there.
        std::string socket, ipc;
        wait_until([&] {
            DIR *d = opendir(sway_runtime.c_str());
            if (!d)
                return false;
            while (dirent *de = readdir(d)) {
                std::string n = de->d_name;
                if (n.rfind("wayland-", 0) == 0 && n.find('.') == std::string::npos)
                    socket = n;
                if (n.rfind("sway-ipc.", 0) == 0)
                    ipc = sway_runtime + "/" + n;
            }
            closedir(d);
            return !socket.empty() && !ipc.empty();
        });
        if (socket.empty() || ipc.empty()) {
            wayland_skip = "sway did not start";
            return;
        }
        sway_socket = ipc;
        wayland = socket;
    }
};

// One launch of vantle in a terminal, from a pseudo-terminal: run as the
// compositor's user for a Wayland terminal.
struct launch_env {
    const real_terminal &t;
    temp_dir runtime, home, work;

    explicit launch_env(const real_terminal &term) : t(term)
    {
        chmod(runtime.path.c_str(), 0700);
        if (t.wayland)
            for (const auto &p : {runtime.path, home.path, work.path})
                if (chown(p.c_str(), displays::uid, displays::gid) != 0)
                    ADD_FAILURE() << "chown " << p;
    }
    env_map env(env_map extra = {}) const
    {
        env_map e = {{"TERMINAL", t.name}, {"HOME", home.path}, {"TERM", "xterm"}, {"XDG_CACHE_HOME", home.path},
                     {"XDG_CONFIG_HOME", home.path}, {"XDG_CONFIG_DIRS", home.path}};
        if (t.wayland) {
            e["DISPLAY"] = std::nullopt;
            e["WAYLAND_DISPLAY"] = displays::wayland;
            e["XDG_RUNTIME_DIR"] = displays::sway_runtime;
        } else {
            e["DISPLAY"] = displays::x;
            e["WAYLAND_DISPLAY"] = std::nullopt;
            e["XDG_RUNTIME_DIR"] = runtime.path;
        }
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }
    std::vector<std::string> vantle(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv;
        if (t.wayland && getuid() == 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(displays::uid),
                    "--regid=" + std::to_string(displays::gid), "--clear-groups"};
        argv.push_back(vantle_path());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The windows titled exactly so: X window ids, or one "sway" for the
    // compositor's tree.
    std::vector<std::string> windows(const std::string &title) const
    {
        std::vector<std::string> ids;
        options o;
        if (t.wayland) {
            o.env["SWAYSOCK"] = displays::sway_socket;
            std::string tree = run({"swaymsg", "-r", "-t", "get_tree"}, o).out;
            if (tree.find("\"name\": \"" + title + "\"") != std::string::npos)
                ids.push_back("sway");
            return ids;
        }
        o.env["DISPLAY"] = displays::x;
        std::istringstream in(run({"xdotool", "search", "--name", "^" + title + "$"}, o).out);
        for (std::string id; in >> id;)
            ids.push_back(id);
        return ids;
    }
    std::string x_props(const std::string &id) const
    {
        options o;
        o.env["DISPLAY"] = displays::x;
        return run({"xprop", "-id", id, "WM_STATE", "_NET_WM_STATE"}, o).out + run({"xwininfo", "-id", id}, o).out;
    }
    // Closed as a user closes it: the window manager asks the terminal to.
    void close_window(const std::string &title, const std::string &id) const
    {
        options o;
        if (t.wayland) {
            o.env["SWAYSOCK"] = displays::sway_socket;
            run({"swaymsg", "[title=\"^" + title + "$\"]", "kill"}, o);
        } else {
            o.env["DISPLAY"] = displays::x;
            run({"wmctrl", "-i", "-c", id}, o);
        }
    }
};

// Runs check for every chosen terminal at once, each on its own display kind;
// a terminal whose display could not start fails the case.
void each_terminal(const std::function<void(const launch_env &)> &check)
{
    std::vector<std::thread> threads;
    for (const real_terminal *t : chosen_terminals()) {
        threads.emplace_back([t, &check] {
            const std::string &skip = t->wayland ? displays::wayland_skip : displays::x_skip;
            if (!exists(t->program)) {
                ADD_FAILURE() << t->name << " is not installed (scripts/setup.sh installs it)";
                return;
            }
            if ((t->wayland ? displays::wayland : displays::x).empty()) {
                ADD_FAILURE() << t->name << ": " << skip;
                return;
            }
            launch_env l(*t);
            check(l);
        });
    }
    for (auto &th : threads)
        th.join();
}

class RealTerminals : public testing::Test {
  protected:
    void SetUp() override
    {
        if (displays::x.empty() && displays::wayland.empty())
            GTEST_SKIP() << displays::x_skip << "; " << displays::wayland_skip;
    }
};

// The window has the title; the program runs in the folder asked for, and its
// exit code is the launcher's.
TEST_F(RealTerminals, TitleFolderAndExitCode)
{
    each_terminal([](const launch_env &l) {
        std::string title = std::string("titled ") + l.t.name, go = l.work.path + "/go", out = l.work.path + "/pwd";
        pty_session term(l.vantle({"/wait", "\"" + title + "\"", "/d", "Z:" + l.work.path, "Z:/bin/sh", "-c",
                                   "pwd > pwd; while [ ! -e go ]; do sleep 0.05; done; exit 7"}),
                         l.env());
        EXPECT_TRUE(wait_until([&] { return !l.windows(title).empty(); }, 20000)) << l.t.name << term.screen();
        EXPECT_TRUE(wait_until([&] { return exists(out); })) << l.t.name;
        EXPECT_EQ(read_file(out), l.work.path + "\n") << l.t.name;
        std::ofstream(go).put('\n');
        int st = term.wait(30000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << l.t.name << " " << st << term.screen();
    });
}

TEST_F(RealTerminals, ADeathBySignalIsPassedOn)
{
    each_terminal([](const launch_env &l) {
        pty_session term(l.vantle({"/wait", "Z:/bin/sh", "-c", "kill -TERM $$"}), l.env());
        int st = term.wait(30000);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << l.t.name << " " << st << term.screen();
    });
}

// Where the terminal takes them: /min leaves the window iconic (or hidden),
// /max fills the screen (the window manager's maximized state, or xterm's own
// size).
TEST_F(RealTerminals, MinAndMaxWhereTheTerminalTakesThem)
{
    each_terminal([](const launch_env &l) {
        struct row {
            const char *option;
            bool taken;
            const char *seen[2];
        } rows[] = {
            {"/min", l.t.min, {"Iconic", "_NET_WM_STATE_HIDDEN"}},
            {"/max", l.t.max, {"_NET_WM_STATE_MAXIMIZED_HORZ", nullptr}},
        };
        for (const auto &r : rows) {
            if (!r.taken || l.t.wayland)
                continue;
            std::string title = std::string(r.option + 1) + " " + l.t.name, go = l.work.path + "/go-" + (r.option + 1);
            pty_session term(l.vantle({r.option, "/wait", "\"" + title + "\"", "/d", "Z:" + l.work.path, "Z:/bin/sh",
                                       "-c", std::string("while [ ! -e go-") + (r.option + 1) + " ]; do sleep 0.05; done"}),
                             l.env());
            std::vector<std::string> ids;
            ASSERT_TRUE(wait_until([&] { return !(ids = l.windows(title)).empty(); }, 20000))
                << l.t.name << r.option << term.screen();
            std::string props;
            EXPECT_TRUE(wait_until([&] {
                // Asked again each time: a window found early by its title
                // may be one the terminal replaces while it starts.
                ids = l.windows(title);
                for (const auto &id : ids) {
                    props = l.x_props(id);
                    for (const char *s : r.seen)
                        if (s && props.find(s) != std::string::npos)
                            return true;
                    // xterm's own -maximized: the screen's width less the
                    // window manager's frame.
                    size_t w = props.find("Width: ");
                    if (r.option == std::string("/max") && w != std::string::npos && atoi(props.c_str() + w + 7) > 1000)
                        return true;
                }
                return false;
            }, 20000)) << l.t.name << " " << r.option << "\n" << props;
            std::ofstream(go).put('\n');
            int st = term.wait(30000);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << l.t.name << r.option << " " << st;
        }
    });
}

// The launcher killed while it waits: its job ends the program in the window,
// and the window goes with it.
TEST_F(RealTerminals, KillOnCloseEndsTheProgram)
{
    each_terminal([](const launch_env &l) {
        std::string title = std::string("doomed ") + l.t.name, pidfile = l.work.path + "/pid";
        pty_session term(l.vantle({"/wait", "\"" + title + "\"", "Z:/bin/sh", "-c",
                                   "echo $$ > " + pidfile + "; exec sleep 60"}),
                         l.env());
        ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; }, 20000)) << l.t.name << term.screen();
        pid_t program = pid_t(read_pid(pidfile));
        ASSERT_TRUE(wait_until([&] { return has_child_named(term.leader, "quor-job"); })) << l.t.name;
        kill(term.leader, SIGKILL);
        term.wait();
        EXPECT_TRUE(wait_until([&] { return gone(program); })) << l.t.name;
        EXPECT_TRUE(wait_until([&] { return l.windows(title).empty(); })) << l.t.name;
    });
}

// An interactive shell takes a group of its own and the window's foreground;
// closing the window still hangs it up, and the launcher ends with the shell
// (killed by the hang-up, or ended by the end of its input that comes with
// it: the shell's own choice). xfce4-terminal (and kitty) ask before they
// close a window whose foreground is not their child's; told not to, they
// close it at once.
TEST_F(RealTerminals, ClosingTheWindowHangsUpAShellInItsOwnGroup)
{
    each_terminal([](const launch_env &l) {
        if (l.t.name == std::string("xfce4-terminal"))
            l.home.file("xfce4/terminal/terminalrc", "[Configuration]\nMiscConfirmClose=FALSE\n");
        if (l.t.name == std::string("kitty"))
            l.home.file("kitty/kitty.conf", "confirm_os_window_close 0\n");
        std::string title = std::string("shell ") + l.t.name, pidfile = l.work.path + "/pid";
        pty_session term(l.vantle({"/wait", "\"" + title + "\"", "Z:/bin/sh", "-c",
                                   "echo $$ > " + pidfile + "; exec bash --norc --noprofile -i"}),
                         l.env({{"PS1", "$ "}}));
        std::vector<std::string> ids;
        ASSERT_TRUE(wait_until([&] { return !(ids = l.windows(title)).empty() && read_pid(pidfile) > 0; }, 20000))
            << l.t.name << term.screen();
        pid_t shell = pid_t(read_pid(pidfile));
        // The shell has its own group, and it is the window's foreground.
        ASSERT_TRUE(wait_until([&] { return stat_field(shell, 2) == shell && stat_field(shell, 5) == shell; }))
            << l.t.name;
        l.close_window(title, ids[0]);
        EXPECT_TRUE(wait_until([&] { return gone(shell); })) << l.t.name;
        int st = term.wait(30000);
        EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
            << l.t.name << " " << st << term.screen();
    });
}

testing::Environment *const the_displays = testing::AddGlobalTestEnvironment(new displays);

}  // namespace
