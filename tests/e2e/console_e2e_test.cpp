// A console of its own, end to end: vantle run as a user runs it, at a
// terminal (the pseudo-terminal fixture plays the user), on a desktop (a real
// display, Xvfb, and a real terminal emulator, xterm), and with neither; and
// desktop entries that need a terminal in the three situations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "desktop_fixture.h"
#include "probe.h"
#include "pty_session.h"
#include "run.h"

using namespace quor::test;
using env_map = std::map<std::string, std::optional<std::string>>;

namespace {

// No display, no desktop: what a terminal on a server has.
env_map no_desktop(env_map extra = {})
{
    env_map e = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TERM", "xterm"}};
    for (const auto &[k, v] : extra)
        e[k] = v;
    return e;
}

pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    size_t paren = s.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(paren + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The pid of a child of pid with that name, 0 when there is none.
// ---------------------------------------------------------------- a terminal, no desktop

TEST(TerminalConsole, TypedInputReachesAWaitedChild)
{
    pty_session term({vantle_path(), "/wait", "sh", "-c", "read x; echo got:$x; exit 4"}, no_desktop());
    term.type("hello there\r");
    EXPECT_TRUE(term.wait_for("got:hello there")) << term.screen();
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4) << st << term.screen();
}

TEST(TerminalConsole, CtrlCAndCtrlBackslashEndTheChildAndTheStatusReproducesTheDeath)
{
    struct row {
        const char *keys;
        int sig;
    } rows[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const auto &r : rows) {
        pty_session term({vantle_path(), "/wait", "sh", "-c", "echo ready; exec sleep 30"}, no_desktop());
        ASSERT_TRUE(term.wait_for("ready")) << term.screen();
        term.type(r.keys);
        int st = term.wait(10000);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == r.sig) << st << term.screen();
        EXPECT_FALSE(WIFSIGNALED(st) && WCOREDUMP(st));
    }
}

// The calling shell here is a plain sh, which does not repair the terminal
// after its jobs: what it finds is what vantle left.
TEST(TerminalConsole, AChildThatChangesTheSettingsLeavesThemAsBeforeHoweverItEnds)
{
    struct row {
        const char *script;
        const char *status;
    } rows[] = {
        {"stty raw -echo; kill -KILL $$", "end:137"},
        {"stty -icanon -isig intr ^A; kill -TERM $$", "end:143"},
        {"stty raw -echo; exit 5", "end:5"},
    };
    for (const auto &r : rows) {
        std::string line = "echo start; " + vantle_path() + " /wait sh -c '" + r.script + "'; echo end:$?; sleep 30";
        pty_session term({"/bin/sh", "-c", line}, no_desktop());
        // Before anything runs: the terminal as the session starts, and its
        // foreground is the calling shell, the session's leader.
        termios before = term.initial;
        pid_t group = term.leader;
        ASSERT_TRUE(term.wait_for("start"));
        ASSERT_TRUE(term.wait_for(r.status)) << r.script << term.screen();
        EXPECT_TRUE(same_settings(before, term.settings())) << r.script;
        EXPECT_EQ(term.foreground_group(), group) << r.script;
    }
}

// Waits until the shell shows its prompt ("$ ") again after text: its own
// settings are back on the terminal then, and it reads its next line.
bool prompt_after(pty_session &term, const std::string &text)
{
    return wait_until([&] {
        const std::string &s = term.screen();
        size_t at = s.find(text);
        return at != std::string::npos && s.find("$ ", at + text.size()) != std::string::npos;
    });
}

// An interactive shell at a terminal that runs `vantle /wait sh -c ...`:
// the program writes its pid and says "ready" before it runs the rest. The
// shell reports a job's change of state at once (-b).
struct shell_job {
    temp_dir tmp;
    pty_session term{{"/bin/bash", "--norc", "--noprofile", "-i", "-b"}, no_desktop({{"PS1", "$ "}})};
    pid_t shell_group = 0, child = 0, launcher = 0;
    termios before{};

    void start(const std::string &rest, bool background = false)
    {
        ASSERT_TRUE(term.wait_for("$ "));
        shell_group = term.foreground_group();
        before = term.settings();
        std::string pidfile = tmp.path + "/pid";
        term.type(vantle_path() + " /wait sh -c 'echo $$ > " + pidfile + "; echo re\"\"ady; " + rest + "'" +
                  (background ? " &" : "") + "\r");
        ASSERT_TRUE(term.wait_for("ready")) << term.screen();
        child = pid_t(read_pid(pidfile));
        launcher = parent_of(child);
        ASSERT_GT(child, 0);
    }
    bool both(char state) const { return process_state(child) == state && process_state(launcher) == state; }
    bool neither_stopped() const { return process_state(child) != 'T' && process_state(launcher) != 'T'; }
};

// Keys and builtins typed at an interactive shell as a person types them;
// after each the job is where a job the shell started itself would be. The
// shell knows the job by the launcher's group, so that group is what fg
// hands the terminal to.
enum class step { ctrl_z, bg, stopped_by_read, fg };

TEST(TerminalConsole, TheProgramIsTheShellsJobThroughAnySequenceOfKeysAndBuiltins)
{
    struct row {
        const char *name;
        bool reads;       // reads a line (once it has the terminal) before it sleeps
        bool background;  // started with &
        std::vector<step> steps;
    } rows[] = {
        {"Ctrl+Z, fg", true, false, {step::ctrl_z, step::fg}},
        {"Ctrl+Z, bg, fg", false, false, {step::ctrl_z, step::bg, step::fg}},
        {"&, fg", false, true, {step::fg}},
        {"&, a read in the background, fg", true, true, {step::stopped_by_read, step::fg}},
        {"Ctrl+Z, bg, a read in the background, fg", true, false,
         {step::ctrl_z, step::bg, step::stopped_by_read, step::fg}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        shell_job job;
        ASSERT_NO_FATAL_FAILURE(job.start(r.reads ? "read x; echo got:$x; exec sleep 30" : "exec sleep 30",
                                          r.background));
        auto &term = job.term;
        for (step s : r.steps) {
            switch (s) {
            case step::ctrl_z:
                term.type("\x1a");
                ASSERT_TRUE(term.wait_for("Stopped")) << term.screen();
                ASSERT_TRUE(wait_until([&] { return job.both('T') && term.foreground_group() == job.shell_group; }))
                    << process_state(job.child) << process_state(job.launcher);
                break;
            case step::bg:
                term.type("bg\r");
                ASSERT_TRUE(term.wait_for("30' &")) << term.screen();
                if (!r.reads) {
                    ASSERT_TRUE(wait_until([&] { return job.neither_stopped(); }));
                }
                break;
            case step::stopped_by_read: {
                // The read stops the whole job, with the read's own signal;
                // the shell says so once it runs in the background (&, bg).
                size_t running = term.screen().rfind("30' &");
                ASSERT_TRUE(wait_until([&] { return term.screen().find("Stopped", running) != std::string::npos; }))
                    << term.screen();
                EXPECT_TRUE(job.both('T'));
                term.type("jobs -l\r");
                ASSERT_TRUE(term.wait_for("Stopped (tty input)")) << term.screen();
                EXPECT_EQ(term.foreground_group(), job.shell_group);
                break;
            }
            case step::fg:
                term.type("fg\r");
                // The keys typed next are the program's only once its job
                // has the terminal: before, the shell still reads its line.
                ASSERT_TRUE(wait_until(
                    [&] { return term.foreground_group() == job.launcher && job.neither_stopped(); }));
                break;
            }
        }
        if (r.reads) {
            term.type("world\r");
            ASSERT_TRUE(term.wait_for("got:world")) << term.screen();
        }
        term.type("\x03");
        term.type("echo st:$?\r");
        EXPECT_TRUE(prompt_after(term, "st:130")) << term.screen();
        EXPECT_TRUE(gone(job.child));
        EXPECT_TRUE(gone(job.launcher));
        EXPECT_EQ(term.foreground_group(), job.shell_group);
        EXPECT_TRUE(same_settings(job.before, term.settings()));
        term.type("exit\r");
        term.wait();
    }
}

// Without /wait the program still has the terminal as the shell's job, and
// vantle returns (0) only after it: the shell never reads the program's keys.
// A caller without job control, and output kept in a file, keep the
// detached start, which reads nothing.
TEST(TerminalConsole, WithoutWaitAtAShellsTerminalVantleReturnsOnceTheProgramGaveTheTerminalBack)
{
    struct row {
        const char *name;
        std::string command;  // "@" stands for the launch
        bool has_terminal;
    } rows[] = {
        {"a job of the shell", "@", true},
        {"its output kept in a file", "@ > out", false},
        {"in a script", "bash -c '@; exit $?'", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir tmp;
        std::string report = tmp.path + "/report";
        pty_session term({"/bin/bash", "--norc", "--noprofile", "-i"},
                         no_desktop({{"PS1", "$ "}, {"QUOR_PROBE_READ", "1"}, {"QUOR_PROBE_OUT", report}}));
        ASSERT_TRUE(term.wait_for("$ "));
        pid_t shell_group = term.foreground_group();
        termios before = term.settings();
        std::string command = r.command;
        command.replace(command.find('@'), 1, vantle_path() + " Z:" + probe_path());
        term.type("cd " + tmp.path + "; " + command + "\r");
        if (r.has_terminal) {
            pid_t launcher = 0;
            ASSERT_TRUE(wait_until([&] {
                launcher = term.foreground_group();
                return launcher != shell_group && has_child_named(launcher, "quor-probe");
            }));
            term.type("secret\r\x04");
        }
        ASSERT_TRUE(wait_until([&] { return read_probe_report(report).has_value(); })) << term.screen();
        auto p = read_probe_report(report);
        if (r.has_terminal) {
            // The program's line, then the shell's prompt, with nothing
            // shown between (the shell may switch its paste mode there).
            ASSERT_TRUE(prompt_after(term, "secret\r\n")) << term.screen();
            const std::string &screen = term.screen();
            size_t line = screen.find("secret\r\n"), prompt = screen.find("$ ", line);
            std::string between = screen.substr(line + 8, prompt - line - 8);
            EXPECT_TRUE(between.empty() || between == "\x1b[?2004h") << testing::PrintToString(between);
        }
        term.type("echo st:$?\r");
        ASSERT_TRUE(prompt_after(term, "st:0")) << term.screen();
        EXPECT_EQ(p->stdin_tty, r.has_terminal);
        if (r.has_terminal) {
            EXPECT_EQ(p->input, "secret\n");
            EXPECT_EQ(p->pgid, p->ppid);  // in the launcher's job
        } else {
            EXPECT_EQ(p->input, "");
            EXPECT_EQ(p->sid, p->pid);
        }
        EXPECT_EQ(term.foreground_group(), shell_group);
        EXPECT_TRUE(same_settings(before, term.settings())) << testing::PrintToString(term.screen());
        term.type("exit\r");
        term.wait();
    }
}

// However vantle is ended while its program holds the terminal (raw, with a
// title shown), the terminal comes back: its settings, the title before, and
// the foreground to the caller. SIGKILL gives vantle no chance: the job's
// watchdog does it. The callers do not repair the terminal themselves: a
// script without job control (its group keeps the terminal throughout), and
// dash, which takes the terminal back from its job but not the settings.
// Without /wait nothing ties the program to vantle: it runs on (and a SIGINT
// sent to vantle ends vantle, as Ctrl+C, the program's, does not).
TEST(TerminalConsole, TheTerminalComesBackWhenVantleIsEnded)
{
    struct row {
        int sig;
        bool script;  // else dash -i
        bool wait;
        int status;
    } rows[] = {
        {SIGKILL, true, true, 137}, {SIGTERM, true, true, 143}, {SIGHUP, true, true, 129},
        {SIGKILL, false, true, 137}, {SIGTERM, false, true, 143}, {SIGHUP, false, true, 129},
        {SIGINT, false, false, 130},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(strsignal(r.sig)) + (r.script ? " in a script" : " at dash") +
                     (r.wait ? " /wait" : ""));
        temp_dir tmp;
        std::string pidfile = tmp.path + "/pid";
        std::string program = r.wait ? "stty raw -echo; echo $$ > " + pidfile + "; exec sleep 30"
                                     : "echo $$ > " + pidfile + "; exec sleep 30";
        std::string launch = vantle_path() + " '\"T\"'" + (r.wait ? " /wait" : "") + " sh -c '" + program + "'";
        std::unique_ptr<pty_session> term;
        if (r.script) {
            term = std::make_unique<pty_session>(
                std::vector<std::string>{"/bin/sh", "-c", launch + "; echo end:$?; exec sleep 30"}, no_desktop());
        } else {
            term = std::make_unique<pty_session>(std::vector<std::string>{"/bin/dash", "-i"},
                                                 no_desktop({{"PS1", "$ "}, {"ENV", std::nullopt}}));
            ASSERT_TRUE(term->wait_for("$ "));
        }
        termios before = term->initial;
        if (!r.script)
            term->type(launch + "\r");
        ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term->screen();
        pid_t child = pid_t(read_pid(pidfile)), launcher = parent_of(child);
        pid_t watchdog = r.wait ? child_named(launcher, "quor-job") : 0;
        ASSERT_TRUE(!r.wait || watchdog > 0);
        ASSERT_TRUE(wait_until([&] { return term->foreground_group() == launcher || r.script; }));
        kill(launcher, r.sig);
        ASSERT_TRUE(wait_until([&] { return gone(launcher) && (!watchdog || gone(watchdog)); }));
        std::string end = "end:" + std::to_string(r.status);
        if (r.script) {
            EXPECT_TRUE(term->wait_for(end)) << term->screen();
        } else {
            term->type("echo end:$?\r");
            EXPECT_TRUE(prompt_after(*term, end)) << term->screen();
        }
        EXPECT_TRUE(same_settings(before, term->settings()));
        EXPECT_EQ(term->foreground_group(), term->leader);
        EXPECT_TRUE(term->wait_for("\x1b[23;2t")) << term->screen();
        const std::string &screen = term->screen();
        EXPECT_LT(screen.find("\x1b[22;2t\x1b]2;T\a"), screen.find("\x1b[23;2t"));
        if (r.wait)
            EXPECT_TRUE(wait_until([&] { return gone(child); }));
        else
            kill(child, SIGKILL);
    }
}

// The watchdog's pop of the title waits for another program's write to the
// terminal to end (the caller's shell prints as vantle dies) instead of being
// lost to it. The other write here is held until the test reads the terminal:
// the watchdog meets it for certain.
TEST(TerminalConsole, TheTitleIsPoppedAfterAnotherProgramsWriteWhenVantleIsKilled)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    std::string launch = vantle_path() + " '\"T\"' /wait sh -c 'echo $$ > " + pidfile + "; exec sleep 30'";
    pty_session term({"/bin/sh", "-c", launch + "; exec sleep 30"}, no_desktop());
    ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
    ASSERT_TRUE(term.wait_for("\x1b]2;T\a")) << term.screen();
    pid_t launcher = parent_of(pid_t(read_pid(pidfile)));
    pid_t watchdog = child_named(launcher, "quor-job");
    ASSERT_GT(watchdog, 0);

    // One write far larger than the terminal buffers: it holds the
    // terminal's write lock until the test reads. A write that does not
    // wait fails while it does.
    int slave = open(ptsname(term.master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    int probe = open(ptsname(term.master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_GE(probe, 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::string blob(1 << 20, 'x');
        for (size_t done = 0; done < blob.size();) {
            ssize_t n = write(slave, blob.data() + done, blob.size() - done);
            if (n <= 0 && errno != EINTR)
                break;
            done += n > 0 ? size_t(n) : 0;
        }
        written = true;
    });
    EXPECT_TRUE(wait_until([&] { return write(probe, "x", 1) < 0 && errno == EAGAIN; }));
    kill(launcher, SIGKILL);
    // The watchdog is at its pop: waiting in its write, or ended without it.
    EXPECT_TRUE(wait_until([&] {
        std::ifstream in("/proc/" + std::to_string(watchdog) + "/syscall");
        long call = -1;
        return gone(watchdog) || ((in >> call) && call == SYS_write);
    }));
    EXPECT_TRUE(term.wait_for("\x1b[23;2t")) << term.screen().size();
    EXPECT_TRUE(wait_until([&] {
        term.screen();
        return written.load();
    }));
    writer.join();
    close(slave);
    close(probe);
    EXPECT_TRUE(wait_until([&] { return gone(launcher) && gone(watchdog); }));
    const std::string &screen = term.screen();
    EXPECT_LT(screen.find("\x1b]2;T\a"), screen.find("\x1b[23;2t"));
}

// A caller without job control (a script's loop) runs vantle in its own
// process group: the child stays in that group, so Ctrl+C ends the script
// with the child, as with a direct run, and the settings come back after.
TEST(TerminalConsole, ACallerWithoutJobControlGetsTheTerminalsSignalsToo)
{
    std::string loop = "for i in 1 2 3; do " + vantle_path() +
                       " /wait sh -c 'stty -echo; echo round$i; exec sleep 30'; done; echo after; sleep 30";
    pty_session term({"/bin/bash", "-c", loop}, no_desktop());
    termios before = term.initial;
    ASSERT_TRUE(term.wait_for("round")) << term.screen();
    EXPECT_EQ(term.foreground_group(), term.leader);
    term.type("\x03");
    int st = term.wait(10000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st << term.screen();
    EXPECT_EQ(term.screen().find("round2"), std::string::npos) << term.screen();
    EXPECT_TRUE(same_settings(before, term.settings()));
}

// Ctrl+Z stops such a caller's whole job, vantle and the child with it, and
// fg resumes them all.
TEST(TerminalConsole, CtrlZStopsACallerWithoutJobControlWithVantleAndTheChild)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    pty_session term({"/bin/bash", "--norc", "--noprofile", "-i"}, no_desktop({{"PS1", "$ "}}));
    ASSERT_TRUE(term.wait_for("$ "));
    term.type("bash -c \"" + vantle_path() + " /wait sh -c 'echo \\$\\$ > " + pidfile +
              "; echo re\"\"ady; read x; echo got:\\$x'; echo sc\"\"ript:\\$?\"\r");
    ASSERT_TRUE(term.wait_for("ready")) << term.screen();
    pid_t child = pid_t(read_pid(pidfile));
    pid_t launcher = parent_of(child);
    pid_t script = parent_of(launcher);
    ASSERT_GT(child, 0);
    term.type("\x1a");
    ASSERT_TRUE(term.wait_for("Stopped")) << term.screen();
    EXPECT_TRUE(wait_until([&] {
        return process_state(child) == 'T' && process_state(launcher) == 'T' && process_state(script) == 'T';
    })) << process_state(child) << process_state(launcher) << process_state(script);
    term.type("fg\r");
    EXPECT_TRUE(wait_until([&] {
        return process_state(child) != 'T' && process_state(launcher) != 'T' && process_state(script) != 'T';
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each has seen its continue
    EXPECT_NE(process_state(launcher), 'T');
    EXPECT_NE(process_state(child), 'T');
    term.type("world\r");
    EXPECT_TRUE(term.wait_for("got:world")) << term.screen();
    EXPECT_TRUE(term.wait_for("script:0")) << term.screen();
    term.type("exit\r");
    term.wait();
}

TEST(TerminalConsole, WithoutWaitTheChildDoesNotReadTheTerminal)
{
    temp_dir tmp;
    std::string report = tmp.path + "/report";
    pty_session term({vantle_path(), "Z:" + probe_path()},
                     no_desktop({{"QUOR_PROBE_READ", "1"}, {"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_SLEEP_MS", "300"}}));
    term.type("secret\r");
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_TRUE(wait_until([&] { return read_probe_report(report).has_value(); }));
    auto r = read_probe_report(report);
    EXPECT_FALSE(r->stdin_tty);
    EXPECT_EQ(r->input, "");
    EXPECT_EQ(r->sid, r->pid);
    EXPECT_EQ(r->tty, "");
}

TEST(TerminalConsole, TheTitleIsShownWhereTheTerminalShowsTitlesAndTheOldOneComesBack)
{
    struct row {
        std::optional<std::string> term;
        bool shown;
    } rows[] = {{"xterm-256color", true}, {"tmux-256color", true}, {"dumb", false}, {"linux", false},
                {std::nullopt, false}};
    for (const auto &r : rows) {
        pty_session term({vantle_path(), "/wait", "\"build \x1b[1mlog\"", "sh", "-c", "echo inside"},
                         no_desktop({{"TERM", r.term}}));
        ASSERT_TRUE(term.wait_for("inside"));
        term.wait();
        const std::string &screen = term.screen();
        size_t set = screen.find("\x1b[22;2t\x1b]2;build [1mlog\a"), inside = screen.find("inside"),
               back = screen.find("\x1b[23;2t");
        std::string name = r.term.value_or("(unset)");
        if (r.shown) {
            ASSERT_NE(set, std::string::npos) << name;
            ASSERT_NE(back, std::string::npos) << name;
            EXPECT_LT(set, inside) << name;
            EXPECT_GT(back, inside) << name;
        } else {
            EXPECT_EQ(screen.find("\x1b]2;"), std::string::npos) << name;
            EXPECT_EQ(back, std::string::npos) << name;
        }
    }
}

TEST(TerminalConsole, TheCommandInterpreterIsTheUsersShell)
{
    temp_dir tmp;
    std::string folder = tmp.dir("some folder");
    struct row {
        std::optional<std::string> shell;
        std::string expected;
    } rows[] = {{"/bin/bash", "/bin/bash"}, {std::nullopt, "/bin/sh"}, {tmp.path + "/missing", "/bin/sh"}};
    // A home of its own: the shell starts without the machine user's files.
    for (const auto &r : rows) {
        pty_session term({vantle_path(), "/d", "Z:" + folder, "/wait"},
                         no_desktop({{"SHELL", r.shell}, {"PS1", "$ "}, {"ENV", std::nullopt}, {"HOME", tmp.path}}));
        term.type("echo \"[$0 in $PWD]\"; exit 3\r");
        EXPECT_TRUE(term.wait_for("[" + r.expected + " in " + folder + "]")) << term.screen();
        int st = term.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    }
}

// ---------------------------------------------------------------- a desktop

// A display of its own for the suite (Xvfb picks a free number) and xterm.
class Desktop : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xterm", X_OK) != 0) {
            skip_reason = "Xvfb or xterm is not installed (scripts/setup.sh installs them)";
            return;
        }
        xvfb = start_xvfb(&display);
        if (xvfb < 0)
            skip_reason = "Xvfb did not start";
    }
    static void TearDownTestSuite()
    {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }
    void SetUp() override
    {
        if (display.empty())
            GTEST_SKIP() << skip_reason;
        chmod(runtime.path.c_str(), 0700);
    }

    env_map desktop(env_map extra = {}) const
    {
        env_map e = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"TERMINAL", "xterm"},
                     {"XDG_RUNTIME_DIR", runtime.path}, {"HOME", home.path}, {"TERM", "xterm"}};
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }
    std::vector<std::string> windows(const std::string &flag, const std::string &what) const
    {
        options o;
        o.env["DISPLAY"] = display;
        result r = run({"xdotool", "search", flag, what}, o);
        std::vector<std::string> ids;
        std::istringstream in(r.out);
        for (std::string id; in >> id;)
            ids.push_back(id);
        return ids;
    }
    std::string window_info(const std::string &id) const
    {
        options o;
        o.env["DISPLAY"] = display;
        return run({"xwininfo", "-id", id}, o).out;
    }

    static inline std::string display, skip_reason;
    static inline pid_t xvfb = -1;
    temp_dir runtime, home;
};

TEST_F(Desktop, AConsoleProgramGetsAWindowWithItsTitleAndPassesItsExitCodeOn)
{
    pty_session term({vantle_path(), "/wait", "\"a title\"", "sh", "-c", "sleep 1; exit 7"}, desktop());
    std::vector<std::string> ids;
    ASSERT_TRUE(wait_until([&] { return !(ids = windows("--name", "^a title$")).empty(); })) << term.screen();
    EXPECT_NE(window_info(ids[0]).find("\"a title\""), std::string::npos);
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st << term.screen();
    // The window closes with the program.
    EXPECT_TRUE(wait_until([&] { return windows("--name", "^a title$").empty(); }));
}

// xterm takes both start states: /min asks the window manager for an icon
// (there is none on this display, so the hint is what can be seen), /max
// fills the screen.
TEST_F(Desktop, MinAndMaxReachTheWindow)
{
    struct row {
        const char *option, *title;
        std::function<bool(const std::string &info, const std::string &hints)> seen;
    } rows[] = {
        {"/min", "small", [](const std::string &, const std::string &h) { return h.find("Iconic State") != std::string::npos; }},
        {"/max", "large", [](const std::string &i, const std::string &) { return i.find("IsViewable") != std::string::npos && i.find("Width: 1024") != std::string::npos && i.find("Height: 768") != std::string::npos; }},
        {"/wait", "plain", [](const std::string &i, const std::string &h) { return i.find("IsViewable") != std::string::npos && i.find("Width: 1024") == std::string::npos && h.find("Iconic State") == std::string::npos; }},
    };
    for (const auto &r : rows) {
        pty_session term({vantle_path(), r.option, "/wait", std::string("\"") + r.title + "\"", "sh", "-c", "sleep 3"},
                         desktop());
        std::vector<std::string> ids;
        ASSERT_TRUE(wait_until([&] { return !(ids = windows("--name", std::string("^") + r.title + "$")).empty(); }))
            << r.option << term.screen();
        options o;
        o.env["DISPLAY"] = display;
        std::string info, hints;
        // Seen once the window is shown: the terminal sizes it as it maps it.
        EXPECT_TRUE(wait_until([&] {
            info = window_info(ids[0]);
            hints = run({"xprop", "-id", ids[0], "WM_HINTS"}, o).out;
            return r.seen(info, hints);
        }, 5000)) << r.option << info << hints;
        int st = term.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.option << st;
    }
}

TEST_F(Desktop, TheProgramRunsOnTheWindowsTerminalInItsFolder)
{
    temp_dir work;
    std::string report = work.path + "/report";
    pty_session term({vantle_path(), "/wait", "/d", "Z:" + work.path, "Z:" + probe_path()},
                     desktop({{"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_EXIT", "0"}}));
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << term.screen();
    auto r = read_probe_report(report);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cwd, work.path);
    EXPECT_TRUE(r->stdin_tty);
    EXPECT_NE(r->tty, "");
    EXPECT_NE(r->tty, std::string(ptsname(term.master)));  // the window's terminal, not the caller's
}

// Only 0, 1 and 2 reach the terminal emulator and the program in its window,
// as on the other paths: a descriptor the caller left open stays its own.
TEST_F(Desktop, NoStrayDescriptorReachesTheWindow)
{
    temp_dir work;
    std::string report = work.path + "/report";
    pty_session term({"/bin/sh", "-c", "exec 7>" + work.path + "/seven; exec " + vantle_path() + " /wait Z:" + probe_path()},
                     desktop({{"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_EXIT", "0"}}));
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << term.screen();
    auto r = read_probe_report(report);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fds, (std::vector<int>{0, 1, 2}));
}

TEST_F(Desktop, ASignalDeathInTheWindowIsPassedOn)
{
    pty_session term({vantle_path(), "/wait", "sh", "-c", "kill -TERM $$"}, desktop());
    int st = term.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st << term.screen();
}

TEST_F(Desktop, KillOnCloseEndsTheProgramNotOnlyTheTerminal)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    pty_session term({vantle_path(), "/wait", "\"doomed\"", "sh", "-c", "echo $$ > " + pidfile + "; exec sleep 60"},
                     desktop());
    ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
    pid_t program = pid_t(read_pid(pidfile));
    EXPECT_NE(parent_of(program), term.leader);  // the relay's child, inside the window
    // Killed once it waits, that is once the job's watchdog holds the program.
    ASSERT_TRUE(wait_until([&] { return has_child_named(term.leader, "quor-job"); }));
    kill(term.leader, SIGKILL);
    term.wait();
    EXPECT_TRUE(wait_until([&] { return gone(program); }, 5000));
    EXPECT_TRUE(wait_until([&] { return windows("--name", "^doomed$").empty(); }, 5000));
}

// The window goes away under the program (its terminal killed, or closed):
// the program gets the hang-up, as under a terminal run with -e, and vantle
// ends with that death.
TEST_F(Desktop, WhenTheTerminalDiesTheProgramGetsTheHangUp)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        temp_dir tmp;
        std::string pidfile = tmp.path + "/pid";
        // The pause lets the relay report the start before the terminal goes.
        pty_session term(
            {vantle_path(), "/wait", "\"orphan\"", "sh", "-c", "sleep 0.5; echo $$ > " + pidfile + "; exec sleep 60"},
            desktop());
        ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
        pid_t program = pid_t(read_pid(pidfile));
        pid_t emulator = parent_of(parent_of(program));
        ASSERT_GT(emulator, 1);
        kill(emulator, sig);
        EXPECT_TRUE(wait_until([&] { return gone(program); }, 5000)) << sig;
        int st = term.wait(10000);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << sig << " " << st << term.screen();
    }
}

// A relay killed in its window leaves the program's end unknown: the wait
// fails with the relay's loss, not with a bad handle, and the program, which
// ignores the hang-up, does not run on: kill-on-close holds however the wait
// ends.
TEST_F(Desktop, ALostRelayFailsTheWaitWithItsLossAndTakesTheProgram)
{
    temp_dir tmp;
    std::string pidfile = tmp.path + "/pid";
    // The pause lets the relay report the start before it is killed.
    pty_session term({vantle_path(), "/wait", "sh", "-c",
                      "trap '' HUP; sleep 0.5; echo $$ > " + pidfile + "; exec sleep 600"},
                     desktop());
    ASSERT_TRUE(wait_until([&] { return read_pid(pidfile) > 0; })) << term.screen();
    pid_t program = pid_t(read_pid(pidfile));
    kill(parent_of(program), SIGKILL);
    term.wait(10000);
    EXPECT_NE(term.screen().find("WaitForSingleObject failed, error 1067"), std::string::npos) << term.screen();
    EXPECT_TRUE(wait_until([&] { return gone(program); }, 5000));
    if (!gone(program))
        kill(program, SIGKILL);
}

// A terminal that sends its command a signal when its window closes (foot
// sends SIGTERM before the hang-up): the relay passes it on and still
// reports, so vantle ends with the program's death by it. The fake terminal
// runs the relay in its place and signals it once the program has started.
TEST_F(Desktop, ASignalTheTerminalSendsTheRelayEndsTheProgramAndIsReported)
{
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        temp_dir tmp;
        std::string mark = tmp.path + "/started";
        std::string fake = tmp.file("closing-term",
                                    "#!/bin/sh\n"
                                    "while [ \"$1\" != -e ]; do shift; done; shift\n"
                                    "( while [ ! -s '" + mark + "' ]; do sleep 0.02; done; kill -" +
                                        std::to_string(sig) + " $$ ) &\n"
                                    "exec \"$@\"\n",
                                    0755);
        pty_session term({vantle_path(), "/wait", "sh", "-c", "echo $$ > " + mark + "; exec sleep 60"},
                         desktop({{"TERMINAL", fake}}));
        int st = term.wait();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig << " " << st << term.screen();
        long program = read_pid(mark);
        EXPECT_TRUE(program > 0 && wait_until([&] { return gone(pid_t(program)); }, 5000)) << sig;
    }
}

// Whoever connects first to the console's socket, of this user but not the
// relay that started the program, is refused: a report with no pidfd (pid
// -1), or with a pidfd of a process that is not the relay's child.
TEST_F(Desktop, AFakeRelaysReportIsRefused)
{
    for (const char *mode : {"no-pidfd", "own-pidfd"}) {
        temp_dir tmp;
        std::string fake = tmp.file("lying-term",
                                    "#!/bin/sh\n"
                                    "while [ \"$1\" != -e ]; do shift; done; shift\n"
                                    "exec '" QUOR_FAKE_RELAY "' " + std::string(mode) + " \"$@\"\n",
                                    0755);
        pty_session term({vantle_path(), "/wait", "sh", "-c", "exit 0"}, desktop({{"TERMINAL", fake}}));
        int st = term.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << mode << " " << st << term.screen();
        EXPECT_NE(term.screen().find("the console relay's report"), std::string::npos) << mode << term.screen();
        EXPECT_NE(term.screen().find("is refused"), std::string::npos) << mode << term.screen();
    }
}

// Nothing of a launch stays in the runtime folder however it ends: vantle
// killed 0 to 20 ms after its start, before or after the relay connected,
// leaves no socket folder. A reaper of this test takes what the kills leave
// running (relays that find no launcher end by themselves).
TEST_F(Desktop, EarlyKillsLeaveNothingInTheRuntimeFolder)
{
    temp_dir tmp;
    std::string fake = tmp.file("plain-term",
                                "#!/bin/sh\n"
                                "while [ \"$1\" != -e ]; do shift; done; shift\n"
                                "exec \"$@\"\n",
                                0755);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int i = 0; i < 300; i++) {
        pty_session term({vantle_path(), "/wait", "true"}, desktop({{"TERMINAL", fake}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 21));
        kill(term.leader, SIGKILL);
        term.wait();
    }
    // What the kills left running ends by itself, within a few seconds.
    auto orphans = [] {
        int left = 0;
        for (pid_t pid; (pid = waitpid(-1, nullptr, WNOHANG)) > 0;) {
        }
        std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
        for (long child; in >> child;)
            left += child != xvfb;
        return left;
    };
    EXPECT_TRUE(wait_until([&] { return orphans() == 0; }, 15000)) << orphans() << " processes left";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::vector<std::string> left;
    if (DIR *d = opendir(runtime.path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                left.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left in the runtime folder, the first " << left[0];
}

// A window launch leaves no terminal behind, not even as a zombie under a
// reaper that never reaps: the terminal, which ends with its program, is
// reaped by vantle.
TEST_F(Desktop, AWindowLaunchLeavesNoTerminalBehind)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int i = 0; i < 3; i++) {
        pty_session term({vantle_path(), "/wait", "sh", "-c", "exit 3"}, desktop());
        int st = term.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st << term.screen();
    }
    std::vector<std::string> left;
    {
        std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
        for (long child; in >> child;) {
            if (child == xvfb)
                continue;
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string c;
            std::getline(comm, c);
            // A terminal that ends before it reaps its own child hands the
            // relay's zombie to the nearest reaper: the terminal's doing,
            // beyond the launcher's reach; the terminal itself must be gone.
            bool relay_zombie = c == "quor-relay" && process_state(pid_t(child)) == 'Z';
            if (!relay_zombie)
                left.push_back(c);
            kill(pid_t(child), SIGKILL);
            waitpid(pid_t(child), nullptr, 0);
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left[0];
}

TEST_F(Desktop, WithoutWaitTheWindowStaysAndTheProgramRunsOn)
{
    temp_dir tmp;
    std::string done = tmp.path + "/done";
    pty_session term({vantle_path(), "\"stays\"", "sh", "-c", "sleep 1; echo > " + done}, desktop());
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_FALSE(windows("--name", "^stays$").empty());
    EXPECT_TRUE(wait_until([&] { return exists(done); }));
}

// A terminal that hands its command to another process and returns at once,
// as a terminal server does: the exit code still comes from the program.
TEST_F(Desktop, ATerminalThatHandsTheCommandOnStillGivesTheExitCode)
{
    temp_dir bin;
    std::string fake = bin.file("handoff-term",
                                "#!/bin/sh\n"
                                "while [ \"$1\" != -e ]; do shift; done; shift\n"
                                "setsid \"$@\" </dev/null >/dev/null 2>&1 &\n"
                                "exit 0\n",
                                0755);
    pty_session term({vantle_path(), "/wait", "sh", "-c", "sleep 0.5; exit 9"}, desktop({{"TERMINAL", fake}}));
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9) << st << term.screen();
}

TEST_F(Desktop, ATerminalThatCannotStartTheConsoleIsAFailedStart)
{
    temp_dir bin;
    std::string fake = bin.file("broken-term", "#!/bin/sh\nexit 2\n", 0755);
    // The only terminal there is.
    pty_session term({vantle_path(), "/wait", "Z:/bin/sh", "-c", "exit 0"},
                     desktop({{"TERMINAL", fake}, {"PATH", bin.path}}));
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(term.screen().find("ShellExecuteEx failed"), std::string::npos) << term.screen();
    EXPECT_NE(term.screen().find("ended (exit status 2) before it started the console"), std::string::npos)
        << term.screen();
    EXPECT_NE(term.screen().find("the terminal before it started the program"), std::string::npos) << term.screen();
}

// A terminal that cannot open a window here (a Wayland one under X) ends at
// once: the next one in the order opens it, and a warning names the first.
TEST_F(Desktop, ATerminalThatFailsBeforeTheRelayConnectsIsFollowedByTheNext)
{
    temp_dir bin;
    std::string fake = bin.file("waylandish-term", "#!/bin/sh\nexit 230\n", 0755);
    ASSERT_EQ(symlink("/usr/bin/xterm", (bin.path + "/xterm").c_str()), 0);
    pty_session term({vantle_path(), "/wait", "\"next\"", "Z:/bin/sh", "-c", "sleep 0.5; exit 7"},
                     desktop({{"TERMINAL", fake}, {"PATH", bin.path}, {"QUORDEBUG", "warn+process"}}));
    EXPECT_TRUE(wait_until([&] { return !windows("--name", "^next$").empty(); })) << term.screen();
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st << term.screen();
    EXPECT_NE(term.screen().find("the terminal $TERMINAL (" + fake +
                                 ") ended (exit status 230) before it started the console: trying xterm"),
              std::string::npos)
        << term.screen();
}

TEST_F(Desktop, NoTerminalEmulatorRunsTheProgramWithoutAWindowAndSaysWhatWasLookedFor)
{
    temp_dir bin;
    pty_session term({vantle_path(), "/wait", "Z:/bin/sh", "-c", "exit 4"},
                     desktop({{"TERMINAL", std::nullopt}, {"PATH", bin.path}, {"QUORDEBUG", "warn+process"}}));
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4) << st << term.screen();
    EXPECT_NE(term.screen().find("no terminal emulator found (looked for $TERMINAL (not set), xdg-terminal-exec"),
              std::string::npos)
        << term.screen();
}

TEST_F(Desktop, KeptOutputStaysKeptAndGetsNoWindow)
{
    options o;
    o.env = desktop();
    result r = run({vantle_path(), "/wait", "\"kept\"", "sh", "-c", "echo to the pipe; exit 3"}, o);
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(r.out, "to the pipe\n");
    EXPECT_TRUE(windows("--name", "^kept$").empty());
}

// Piped input is kept too: the program reads it, without a window, while its
// output still reaches the terminal.
TEST_F(Desktop, PipedInputIsReadAndGetsNoWindow)
{
    pty_session term({"/bin/sh", "-c",
                      "echo data | " + vantle_path() + " /wait '\"piped\"' sh -c 'read x; echo got:$x; exit 3'"},
                     desktop());
    EXPECT_TRUE(term.wait_for("got:data", 5000)) << term.screen();
    int st = term.wait(5000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st << term.screen();
    EXPECT_TRUE(windows("--name", "^piped$").empty());
}

TEST_F(Desktop, GraphicalProgramsGetNoWindow)
{
    temp_dir tmp, apps;
    std::string report = tmp.path + "/report";
    // An image that links a display library, and a script whose desktop entry
    // starts it without a terminal.
    std::string gui = std::string(QUOR_BIN_DIR) + "/quor-probe-display";
    std::string script = tmp.file("viewer", "#!/bin/sh\nexec " + probe_path() + "\n", 0755);
    apps.file("applications/viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + script + " %f\nTerminal=false\n");
    for (const std::string &program : {gui, script}) {
        unlink(report.c_str());
        pty_session term({vantle_path(), "/wait", "\"graphical\"", "Z:" + program},
                         desktop({{"QUOR_PROBE_OUT", report}, {"QUOR_PROBE_SLEEP_MS", "500"},
                                  {"XDG_DATA_HOME", apps.path}, {"XDG_DATA_DIRS", apps.path}}));
        int st = term.wait();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << program << st << term.screen();
        auto r = read_probe_report(report);
        ASSERT_TRUE(r) << program;
        EXPECT_EQ(r->sid, r->pid) << program;  // detached, as without a console
        EXPECT_EQ(r->tty, "") << program;
        EXPECT_TRUE(windows("--name", "^graphical$").empty()) << program;
    }
}

// ---------------------------------------------------------------- entries that need a terminal

class TerminalEntry : public Desktop {
  protected:
    void SetUp() override
    {
        fx.application("tui", "%probe --tui %u", "MimeType=application/x-quor-doc;\nTerminal=true\n");
        fx.default_for("application/x-quor-doc", "tui");
        fx.finish();
        report = fx.root.path + "/report";
        doc = fx.root.file("notes.qdoc", "text");
    }
    env_map entry_env(env_map extra) const
    {
        env_map e = fx.env();
        e["QUOR_PROBE_OUT"] = report;
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }
    desktop_fixture fx;
    std::string report, doc;
};

TEST_F(TerminalEntry, OnADesktopInAWindowOfTheChosenTerminal)
{
    if (display.empty())
        GTEST_SKIP() << skip_reason;
    env_map e = entry_env(desktop({{"QUOR_PROBE_EXIT", "6"}, {"QUOR_PROBE_SLEEP_MS", "700"}}));
    e["XDG_RUNTIME_DIR"] = fx.root.path + "/run";
    pty_session term({vantle_path(), "/wait", "Z:" + doc}, e);
    EXPECT_TRUE(wait_until([&] { return !windows("--name", "^tui$").empty(); })) << term.screen();
    int st = term.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6) << st << term.screen();
    auto r = read_probe_report(report);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->argv, (std::vector<std::string>{probe_path(), "--tui", doc}));
    EXPECT_TRUE(r->stdin_tty);
}

TEST_F(TerminalEntry, InATerminalInItsForegroundAndWaitedForEvenWithoutWait)
{
    for (bool wait : {false, true}) {
        unlink(report.c_str());
        std::vector<std::string> argv = {vantle_path()};
        if (wait)
            argv.push_back("/wait");
        argv.push_back("Z:" + doc);
        pty_session term(argv, entry_env(no_desktop({{"QUOR_PROBE_EXIT", "6"}, {"QUOR_PROBE_SLEEP_MS", "300"}})));
        int st = term.wait();
        // Without /wait the open waits all the same, and succeeds.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == (wait ? 6 : 0)) << st << term.screen();
        auto r = read_probe_report(report);
        ASSERT_TRUE(r) << wait;
        EXPECT_TRUE(r->stdin_tty);
        EXPECT_EQ(r->pgid, r->ppid);  // in the launcher's job
        EXPECT_NE(r->tty, "");
    }
}

TEST_F(TerminalEntry, WithNeitherItFailsSayingItNeedsATerminal)
{
    options o;
    o.env = entry_env(no_desktop());
    result r = run({vantle_path(), "/wait", "Z:" + doc}, o);
    EXPECT_EQ(r.code(), 1);
    EXPECT_NE(r.out.find("needs a terminal"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No program is set up"), std::string::npos) << r.out;
    EXPECT_FALSE(read_probe_report(report));
    r = run({vantle_path(), "/unix", doc}, o);
    EXPECT_NE(r.err.find("it needs a terminal"), std::string::npos) << r.err;
}

}  // namespace
