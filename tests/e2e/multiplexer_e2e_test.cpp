// A console of its own in a terminal multiplexer, end to end: vantle at a
// terminal inside a private tmux server or screen session of the test's own
// (started by the test, ended with it) opens a window of the multiplexer, and
// waits, ties and hangs up the program there as in a terminal window; a
// variable that names no live server of this user is not used.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "probe.h"
#include "pty_session.h"
#include "run.h"

using namespace quor::test;
using env_map = std::map<std::string, std::optional<std::string>>;

namespace {

// vantle started in folder, at the pseudo-terminal.
std::vector<std::string> vantle_in(const std::string &folder, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, vantle_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A program that runs until the file go exists, then exits with 3.
std::vector<std::string> until(const std::string &go)
{
    return {"sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.02; done; exit 3"};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- tmux

struct tmux_window {
    std::string name, folder;
    bool active = false;
};

// A tmux server of the test's own on a socket in a folder of its own, with
// one session, "quor", whose first window waits.
class Tmux : public testing::Test {
  protected:
    void SetUp() override
    {
        if (access("/usr/bin/tmux", X_OK) != 0)
            GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
        socket = dir.path + "/tmux";
        ASSERT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "quor", "-x", "80", "-y", "24", "cat"}).code(), 0);
        std::istringstream ids(tmux({"display-message", "-p", "-t", "quor", "#{pid} #{session_id}"}).out);
        std::string session;
        ids >> server >> session;
        ASSERT_GT(server, 0);
        variable = socket + "," + std::to_string(server) + "," + session.substr(1);
    }
    void TearDown() override
    {
        if (server <= 0)
            return;
        tmux({"kill-server"});
        if (!wait_until([&] { return gone(server); }, 5000))
            kill(server, SIGKILL);
    }

    result tmux(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"tmux", "-S", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    std::vector<tmux_window> windows() const
    {
        std::vector<tmux_window> w;
        std::istringstream in(
            tmux({"list-windows", "-t", "quor", "-F", "#{window_name}\t#{pane_current_path}\t#{window_active}"}).out);
        for (std::string line; std::getline(in, line);) {
            size_t a = line.find('\t'), b = line.rfind('\t');
            w.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1) == "1"});
        }
        return w;
    }
    // At a terminal inside the server, without a display.
    env_map inside(env_map extra = {}) const
    {
        env_map e = {{"TMUX", variable}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                     {"TERM", "xterm"}};
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }

    temp_dir dir;
    std::string socket, variable;
    pid_t server = 0;
};

// Name and folder as asked, the window in front unless /min, the exit code
// with /wait, and the window closed with its program (even where the user's
// windows stay after their program).
TEST_F(Tmux, AWindowNamedInItsFolderInFrontUnlessMinimizedThatClosesWithItsProgram)
{
    tmux({"set-option", "-g", "remain-on-exit", "on"});
    temp_dir work, here;
    std::string go = work.path + "/go";
    std::string injected = work.path + "/injected";
    struct row {
        std::vector<std::string> options;
        std::string name, folder;
        bool active;
    } rows[] = {
        {{"/wait", "\"a title\"", "/d", "Z:" + work.path}, "a title", work.path, true},
        {{"/wait", "/min"}, "sh", here.path, false},  // no title: the program's name; vantle's folder
        {{"/wait", "\"#(touch " + injected + ");\""}, "#(touch " + injected + ");", here.path, true},
    };
    for (const auto &r : rows) {
        unlink(go.c_str());
        pty_session term(vantle_in(here.path, plus(r.options, until(go))), inside());
        std::vector<tmux_window> w;
        // The pane's folder shows once its first process has started.
        ASSERT_TRUE(wait_until([&] { return (w = windows()).size() == 2 && !w[1].folder.empty(); }))
            << r.name << term.screen();
        EXPECT_EQ(w[1].name, r.name);
        EXPECT_EQ(w[1].folder, r.folder) << r.name;
        EXPECT_EQ(w[1].active, r.active) << r.name;
        EXPECT_EQ(w[0].active, !r.active) << r.name;
        std::ofstream(go).put('\n');
        int st = term.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << r.name << " " << st << term.screen();
        EXPECT_TRUE(wait_until([&] { return windows().size() == 1; })) << r.name;
    }
    EXPECT_FALSE(exists(injected));  // a title is only text
}

// The window's first process gets the server's environment and tmux reads its
// command line: the program still gets exactly its launch's environment, but
// for the window's own terminal variables, and exactly its arguments.
TEST_F(Tmux, TheProgramGetsItsLaunchsEnvironmentAndArgumentsNotTheServers)
{
    tmux({"set-environment", "-g", "QUOR_SERVER_ONLY", "1"});
    temp_dir work;
    std::string report = work.path + "/report";
    std::vector<std::string> args = {"a;", ";", "#(touch " + work.path + "/injected)", "$HOME", "x  y", "\\", "-n"};
    pty_session term(plus({vantle_path(), "/wait", "Z:" + probe_path()}, args),
                     inside({{"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_EXIT", "5"}, {"QUOR_LAUNCH", "two\nlines"}}));
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5) << st << term.screen();
    auto r = read_probe_report(report);
    ASSERT_TRUE(r) << term.screen();
    EXPECT_EQ(std::vector<std::string>(r->argv.begin() + 1, r->argv.end()), args);
    EXPECT_EQ(r->env["QUOR_LAUNCH"], "two\nlines");
    EXPECT_EQ(r->env.count("QUOR_SERVER_ONLY"), 0u);
    EXPECT_EQ(r->env["TMUX"], variable);
    EXPECT_EQ(r->env["TMUX_PANE"].substr(0, 1), "%");
    EXPECT_NE(r->env["TERM"], "xterm");  // the window's terminal, not the caller's
    EXPECT_NE(r->tty, std::string(ptsname(term.master)));
    EXPECT_FALSE(exists(work.path + "/injected"));
}

TEST_F(Tmux, KillOnCloseEndsTheProgramAndItsWindow)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    pty_session term({vantle_path(), "/wait", "\"doomed\"", "sh", "-c", "echo $$ > " + pidfile + "; exec sleep 60"},
                     inside());
    ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
    pid_t program = pid_t(read_pid(pidfile));
    // Killed once it waits, that is once the job's watchdog holds the program.
    ASSERT_TRUE(wait_until([&] { return has_child_named(term.leader, "quor-job"); }));
    kill(term.leader, SIGKILL);
    term.wait();
    EXPECT_TRUE(wait_until([&] { return gone(program); }));
    EXPECT_TRUE(wait_until([&] { return windows().size() == 1; }));
}

// A window killed under its program hangs it up, and vantle ends with that death.
TEST_F(Tmux, KillingTheWindowHangsTheProgramUp)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    pty_session term({vantle_path(), "/wait", "\"victim\"", "sh", "-c", "echo $$ > " + pidfile + "; exec sleep 60"},
                     inside());
    ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
    pid_t program = pid_t(read_pid(pidfile));
    EXPECT_EQ(tmux({"kill-window", "-t", "quor:victim"}).code(), 0);
    EXPECT_TRUE(wait_until([&] { return gone(program); }));
    int st = term.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st << term.screen();
}

// A $TMUX that names no live server of this user is left alone: the program
// runs at this terminal, and no window opens anywhere.
TEST_F(Tmux, AVariableThatNamesNoLiveServerOfThisUserIsNotUsed)
{
    temp_dir tmp;
    std::string file = tmp.file("not-a-socket");
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    std::string session = variable.substr(variable.rfind(','));
    struct row {
        const char *what;
        std::string value;
        bool as_another_user;
    } rows[] = {
        {"a server that has ended", socket + "," + std::to_string(ended) + session, false},
        {"not a socket", file + "," + std::to_string(server) + session, false},
        {"no socket", tmp.path + "/none," + std::to_string(server) + session, false},
        {"another user's server", variable, true},
    };
    for (const auto &r : rows) {
        if (r.as_another_user) {
            if (geteuid() != 0)
                continue;  // only root can give the socket away; the unit test takes another uid
            ASSERT_EQ(chown(socket.c_str(), 65534, -1), 0);
        }
        std::string report = tmp.path + "/report";
        unlink(report.c_str());
        pty_session term({vantle_path(), "/wait", "Z:" + probe_path()},
                         inside({{"TMUX", r.value}, {"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_EXIT", "4"}}));
        int st = term.wait();
        if (r.as_another_user)
            chown(socket.c_str(), getuid(), -1);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4) << r.what << " " << st << term.screen();
        auto p = read_probe_report(report);
        ASSERT_TRUE(p) << r.what;
        EXPECT_EQ(p->tty, std::string(ptsname(term.master))) << r.what;  // this terminal
        EXPECT_EQ(windows().size(), 1u) << r.what;
    }
}

// As a user has it: a shell in a tmux window runs vantle, the program asks in
// a window of its own, the answer typed there is its exit code back at the
// shell.
TEST_F(Tmux, AtAShellInsideTmuxTheProgramAsksInAWindowOfItsOwn)
{
    ASSERT_EQ(tmux({"new-window", "-t", "quor:", "-n", "shell", "--", "/bin/sh"}).code(), 0);
    std::string line = vantle_path() + " /wait '\"question\"' sh -c 'printf \"code? \"; read c; exit $c'; echo \"rc=$?\"";
    tmux({"send-keys", "-t", "quor:shell", "-l", line});
    tmux({"send-keys", "-t", "quor:shell", "Enter"});
    std::string screen;
    ASSERT_TRUE(wait_until([&] {
        screen = tmux({"capture-pane", "-p", "-t", "quor:question"}).out;
        return screen.find("code?") != std::string::npos;
    })) << screen;
    std::vector<tmux_window> w = windows();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[2].active);
    tmux({"send-keys", "-t", "quor:question", "-l", "6"});
    tmux({"send-keys", "-t", "quor:question", "Enter"});
    EXPECT_TRUE(wait_until([&] {
        screen = tmux({"capture-pane", "-p", "-t", "quor:shell"}).out;
        return screen.find("rc=6") != std::string::npos;
    })) << screen;
    EXPECT_TRUE(wait_until([&] { return windows().size() == 2; }));
}

// ---------------------------------------------------------------- screen

// A screen session of the test's own, in a screen folder of its own.
class Screen : public testing::Test {
  protected:
    void SetUp() override
    {
        if (access("/usr/bin/screen", X_OK) != 0)
            GTEST_SKIP() << "screen is not installed (scripts/setup.sh installs it)";
        folder = dir.path + "/screens";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        options o;
        o.env["SCREENDIR"] = folder;
        ASSERT_EQ(run({"screen", "-dmS", "quor"}, o).code(), 0);
        ASSERT_TRUE(wait_until([&] {
            std::string names = run({"ls", folder}).out;
            session = names.substr(0, names.find('\n'));
            return !session.empty();
        }));
        server = pid_t(atol(session.c_str()));
    }
    void TearDown() override
    {
        if (server <= 0)
            return;
        screen({"-X", "quit"});
        if (!wait_until([&] { return gone(server); }, 5000))
            kill(server, SIGKILL);
    }
    result screen(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"screen", "-S", session};
        argv.insert(argv.end(), args.begin(), args.end());
        options o;
        o.env["SCREENDIR"] = folder;
        return run(argv, o);
    }
    env_map inside(env_map extra = {}) const
    {
        env_map e = {{"STY", session}, {"SCREENDIR", folder}, {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt}, {"TERM", "xterm"}};
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }

    temp_dir dir;
    std::string folder, session;
    pid_t server = 0;
};

TEST_F(Screen, AWindowTitledInItsFolderWithTheLaunchsEnvironmentAndArguments)
{
    temp_dir work;
    std::string go = work.path + "/go", report = work.path + "/report";
    // screen reads $NAME, ^X and backslashes in its commands' words.
    std::vector<std::string> args = {"$HOME", "^A", "\\", "\\$HOME", "a;b"};
    std::vector<std::string> program = {
        "sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.02; done; exec \"$0\" \"$@\"", probe_path()};
    pty_session term(plus(plus({vantle_path(), "/wait", "\"$TERM ^A\"", "/d", "Z:" + work.path}, program), args),
                     inside({{"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_EXIT", "5"}, {"QUOR_LAUNCH", "yes"}}));
    std::string windows;
    EXPECT_TRUE(wait_until([&] {
        windows = screen({"-Q", "windows"}).out;
        return windows.find("$TERM ^A") != std::string::npos;
    })) << windows << term.screen();
    std::ofstream(go).put('\n');
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5) << st << term.screen();
    auto r = read_probe_report(report);
    ASSERT_TRUE(r) << term.screen();
    EXPECT_EQ(std::vector<std::string>(r->argv.begin() + 1, r->argv.end()), args);
    EXPECT_EQ(r->cwd, work.path);
    EXPECT_EQ(r->env["QUOR_LAUNCH"], "yes");
    EXPECT_EQ(r->env["STY"], session);
    EXPECT_EQ(r->env["WINDOW"], "1");
    EXPECT_EQ(r->env["TERM"].substr(0, 6), "screen");
}

TEST_F(Screen, KillingTheWindowHangsTheProgramUp)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    pty_session term({vantle_path(), "/wait", "\"victim\"", "sh", "-c", "echo $$ > " + pidfile + "; exec sleep 60"},
                     inside());
    ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
    pid_t program = pid_t(read_pid(pidfile));
    EXPECT_EQ(screen({"-p", "victim", "-X", "kill"}).code(), 0);
    EXPECT_TRUE(wait_until([&] { return gone(program); }));
    int st = term.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st << term.screen();
}

}  // namespace
