// vantle end to end: the built program run as a user runs it, with the probe as
// the child. What each option does to the child, waiting and exit statuses
// (signal deaths included), the help and failure texts on standard output, the
// diagnostic lines on standard error, the PATHEXT retry of the shell path, and
// the arguments exactly as the child receives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "names.h"
#include "probe.h"
#include "run.h"
#include "windows.h"

extern char **environ;

using quor::test::drive_name;
using quor::test::options;
using quor::test::read_file;
using quor::test::wait_until;
using quor::test::probe_report;
using quor::test::result;
using quor::test::temp_dir;

namespace {

const std::string help_text =
    "Start a program, or open a document in the program normally used for files\n"
    "with that suffix.\n"
    "Usage:\n"
    "vantle [options] program_filename [...]\n"
    "vantle [options] document_filename\n"
    "\n"
    "Options:\n"
    "\"title\"        Specifies the title of the child windows.\n"
    "/d directory   Start the program in the specified directory.\n"
    "/b             Don't create a new console for the program.\n"
    "/i             Start the program with fresh environment variables.\n"
    "/min           Start the program minimized.\n"
    "/max           Start the program maximized.\n"
    "/low           Start the program in the idle priority class.\n"
    "/normal        Start the program in the normal priority class.\n"
    "/high          Start the program in the high priority class.\n"
    "/realtime      Start the program in the realtime priority class.\n"
    "/abovenormal   Start the program in the abovenormal priority class.\n"
    "/belownormal   Start the program in the belownormal priority class.\n"
    "/node n        Start the program on the specified NUMA node.\n"
    "/affinity mask Start the program with the specified affinity mask.\n"
    "/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).\n"
    "/wait          Wait for the program to finish, then exit with its exit code.\n"
    "/unix          Use a Unix filename and start the file like Windows Explorer.\n"
    "/exec          Exec the specified file (for internal Quor usage).\n"
    "/ProgIDOpen    Open a document using the specified progID.\n"
    "/?             Display this help and exit.\n";

const std::string exec_failed =
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed";

std::string probe() { return drive_name(quor::test::probe_path()); }

// The launch failure as vantle writes it, with the platform's text for the
// error written out in each test: a wrong text must not pass because the test
// asked the platform for it too.
std::string launch_failure(const std::string &system_text) { return exec_failed + ": " + system_text + "\n"; }

// The line after the failure for a document of a type without an application.
std::string type_line(const std::string &type)
{
    return "Its type is " + type + "; choose an application for it with: xdg-mime default APP.desktop " + type + "\n";
}

// Standard error without the thread id (at least four lowercase hex digits and
// a colon) that begins each diagnostic line.
std::string without_thread_ids(const std::string &err)
{
    std::string out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        size_t digits = 0;
        while (digits < line.size() && isxdigit((unsigned char)line[digits]) && !isupper((unsigned char)line[digits]))
            digits++;
        EXPECT_TRUE(digits >= 4 && digits < line.size() && line[digits] == ':') << "no thread id: " << line;
        out += line.substr(digits < line.size() ? digits + 1 : 0) + "\n";
    }
    if (!err.empty() && err.back() != '\n')
        out.pop_back();  // a line left unfinished stays so
    return out;
}

std::vector<std::string> tail(const std::vector<std::string> &v)
{
    return v.empty() ? v : std::vector<std::string>(v.begin() + 1, v.end());
}

bool has(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Polls until check() holds or about 15 seconds have passed.
bool eventually(const std::function<bool()> &check)
{
    for (int i = 0; i < 1500; i++) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
}

bool process_gone(long pid)
{
    if (kill(pid_t(pid), 0) != 0)
        return true;
    // An orphan that nobody has reaped yet has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Whether pid ignores or handles SIGINT, from its /proc status.
bool handles_sigint(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long mask = 0;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
            mask |= std::stoull(line.substr(7), nullptr, 16);
    }
    return mask & (1ull << (SIGINT - 1));
}

// A script that runs the probe, for names the launcher must find or retry.
std::string probe_script(const temp_dir &dir, const std::string &name)
{
    return dir.file(name, "#!/bin/sh\nexec '" + quor::test::probe_path() + "' \"$@\"\n", 0755);
}

class Vantle : public ::testing::Test {
protected:
    // The probe reports into the test's folder; the desktop data are empty, so
    // that no application is associated with any document.
    options env(std::map<std::string, std::optional<std::string>> extra = {}) const
    {
        options opt;
        std::string empty = dir.dir("xdg");
        opt.env = {{"QUOR_PROBE_OUT", report_path()}, {"QUORDEBUG", std::nullopt},
                   {"XDG_DATA_HOME", empty}, {"XDG_DATA_DIRS", empty},
                   {"XDG_CONFIG_HOME", empty}, {"XDG_CONFIG_DIRS", empty}};
        for (auto &[k, v] : extra)
            opt.env[k] = v;
        opt.cwd = dir.path;
        return opt;
    }
    result vantle(std::vector<std::string> args, const options &opt) const
    {
        args.insert(args.begin(), quor::test::vantle_path());
        return quor::test::run(args, opt);
    }
    result vantle(std::vector<std::string> args) const { return vantle(std::move(args), env()); }
    std::string report_path() const { return dir.path + "/report"; }
    std::optional<probe_report> report() const { return quor::test::read_probe_report(report_path()); }
    // For a child that was not waited for: its report may still be on the way.
    std::optional<probe_report> report_when_written() const
    {
        eventually([&] { return report().has_value(); });
        return report();
    }
    // vantle started in the background, output discarded (stderr into a file
    // when asked), so that the test can look at it while it runs.
    pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string> &extra,
                const std::string &err_file = "/dev/null") const
    {
        args.insert(args.begin(), quor::test::vantle_path());
        std::vector<std::string> envs;
        for (char **e = environ; *e; e++) {
            if (strncmp(*e, "QUORDEBUG=", 10) != 0)
                envs.push_back(*e);
        }
        envs.push_back("QUOR_PROBE_OUT=" + report_path());
        for (auto &[k, v] : extra)
            envs.push_back(k + "=" + v);
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static int wait_status(pid_t pid)
    {
        int status = -1;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    temp_dir dir;
};

// ------------------------------------------------------------ option effects

struct context {
    std::string work;  // host path of a folder with a blank in its name
    int nice;          // this process's nice value
    pid_t pgid, sid;
    std::string err;   // vantle's standard error, with the process channel's traces
};

// A target as the launcher writes it first on a command line: in quotes only
// when it holds a blank or a tab.
std::string quoted(const std::string &s)
{
    return s.find_first_of(" \t") == std::string::npos ? s : "\"" + s + "\"";
}

// The debug rendering of a wide string (ASCII here), as trace lines show it.
std::string rendered(const std::string &s)
{
    std::string out = "L\"";
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Whether CreateProcessW traced this line: what reached the start-up block.
bool traced(const context &c, const std::string &text)
{
    return c.err.find(":trace:process:CreateProcessW " + text + "\n") != std::string::npos;
}

struct option_case {
    const char *name;
    std::vector<std::string> args;  // "@probe" and "@work" stand for the Z: names
    std::function<void(const probe_report &, const context &)> check;
    bool extra_descriptor = false;  // vantle runs with descriptor 7 open and inheritable
    std::string input;              // given to vantle; the probe reads its standard input
};

class OptionEffects : public Vantle, public ::testing::WithParamInterface<option_case> {};

TEST_P(OptionEffects, ReachTheChild)
{
    const option_case &c = GetParam();
    context ctx{dir.dir("work dir"), getpriority(PRIO_PROCESS, 0), getpgrp(), getsid(0), ""};
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (auto [token, value] : {std::pair{"@probe", probe()}, std::pair{"@work", drive_name(ctx.work)}}) {
            if (size_t at = a.find(token); at != std::string::npos)
                a.replace(at, strlen(token), value);
        }
        args.push_back(a);
    }
    options opt = env({{"QUORDEBUG", "trace+process"}});
    if (!c.input.empty()) {
        opt.input = c.input;
        opt.env["QUOR_PROBE_READ"] = "1";
    }
    result r;
    if (c.extra_descriptor) {
        args.insert(args.begin(), quor::test::vantle_path());
        args.insert(args.begin(), {"/bin/sh", "-c", "exec 7</dev/null; exec \"$@\"", "sh"});
        r = quor::test::run(args, opt);
    } else {
        r = vantle(args, opt);
    }
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    auto rep = report_when_written();
    ASSERT_TRUE(rep) << "the probe did not run: " << r.out << r.err;
    ctx.err = r.err;
    c.check(*rep, ctx);
}

using args_t = std::vector<std::string>;

const option_case option_cases[] = {
    {"Defaults", {"/wait", "@probe", "x"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(tail(p.argv), args_t{"x"});
         EXPECT_EQ(p.argv[0], quor::test::probe_path());
         EXPECT_EQ(p.nice, c.nice);
         EXPECT_NE(p.sid, c.sid) << "a new console is a session of its own";
         EXPECT_FALSE(has(p.fds, 7));
         EXPECT_TRUE(traced(c, "window state 1")) << c.err;
         EXPECT_FALSE(traced(c, "title")) << c.err;
     }},
    {"CommandLineWithoutParametersEndsInABlank", {"/wait", "@probe"},
     [](const probe_report &p, const context &c) {
         EXPECT_TRUE(tail(p.argv).empty());
         std::string line = "application " + rendered(probe()) + ", command line " +
                            rendered(quoted(probe()) + " ") + ", inherit 0, flags 0x10,";
         EXPECT_NE(c.err.find(":trace:process:CreateProcessW " + line), std::string::npos) << line << "\n" << c.err;
     }},
    {"NoNewConsoleSharesGroupAndInput", {"/b", "/wait", "@probe"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(p.pgid, c.pgid);
         EXPECT_EQ(p.sid, c.sid);
         EXPECT_EQ(p.input, "typed at the launcher\n");
     },
     false, "typed at the launcher\n"},
    {"OptionNamesIgnoreCase", {"/B", "/WAIT", "/D", "@work", "/MAX", "@probe"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(p.pgid, c.pgid);
         EXPECT_EQ(p.cwd, c.work);
         EXPECT_TRUE(traced(c, "window state 3")) << c.err;
     }},
    {"DirectoryAsNextArgument", {"/d", "@work", "/w", "@probe"},
     [](const probe_report &p, const context &c) { EXPECT_EQ(p.cwd, c.work); }},
    {"DirectoryJoined", {"/d@work", "/wait", "@probe"},
     [](const probe_report &p, const context &c) { EXPECT_EQ(p.cwd, c.work); }},
    {"DirectoryLosesEnclosingQuotes", {"/d", "\"@work\"", "/wait", "@probe"},
     [](const probe_report &p, const context &c) { EXPECT_EQ(p.cwd, c.work); }},
    {"LowPriority", {"/low", "/wait", "@probe"},
     [](const probe_report &p, const context &c) { EXPECT_GT(p.nice, c.nice); }},
    {"NodeAndAffinitySkipOneArgumentEach", {"/node", "/b", "/affinity", "/b", "/wait", "@probe"},
     [](const probe_report &p, const context &c) {
         EXPECT_NE(p.sid, c.sid) << "a skipped /b must not take effect";
         EXPECT_TRUE(tail(p.argv).empty());
     }},
    {"NodeAndAffinityValuesUnread", {"/NODE", "7", "/affinity", "0xff", "/b", "/wait", "@probe", "a"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(p.pgid, c.pgid);
         EXPECT_EQ(tail(p.argv), args_t{"a"});
     }},
    {"IgnoredOptions", {"/i", "/install", "/separate", "/shared", "/wait", "@probe"},
     [](const probe_report &p, const context &c) {
         EXPECT_TRUE(tail(p.argv).empty());
         EXPECT_TRUE(traced(c, "flags 0x1800 have no effect here")) << c.err;
     }},
    {"OptionsAfterTheTargetAreParameters", {"/wait", "@probe", "/min", "/b", "/d", "x", "/?"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(tail(p.argv), (args_t{"/min", "/b", "/d", "x", "/?"}));
         EXPECT_NE(p.sid, c.sid);
         EXPECT_TRUE(traced(c, "window state 1")) << c.err;
     }},
    {"Title", {"\"my \"title\"", "/wait", "@probe", "a"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(tail(p.argv), args_t{"a"});
         EXPECT_TRUE(traced(c, "title L\"my title\"")) << c.err;
     }},
    {"QuotedOptionIsATitle", {"\"/min\"", "/wait", "@probe"},
     [](const probe_report &, const context &c) {
         EXPECT_TRUE(traced(c, "title L\"/min\"")) << c.err;
         EXPECT_TRUE(traced(c, "window state 1")) << c.err;
     }},
    {"LastWindowStateWins", {"/max", "/min", "/wait", "@probe"},
     [](const probe_report &, const context &c) { EXPECT_TRUE(traced(c, "window state 2")) << c.err; }},
    {"MachineOfThisHostStarts", {"/machine", "AMD64", "/wait", "@probe"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(p.argv[0], quor::test::probe_path());
         EXPECT_NE(c.err.find(":trace:process:CreateProcessW machine amd64 (0x8664) forced"), std::string::npos) << c.err;
         // The extended block: the creation flags say so, and the one attribute
         // carries the machine as a 2-byte value.
         EXPECT_NE(c.err.find(", inherit 0, flags 0x80010, "), std::string::npos) << c.err;
         size_t attribute = c.err.find(":trace:process:UpdateProcThreadAttribute ");
         ASSERT_NE(attribute, std::string::npos) << c.err;
         std::string line = c.err.substr(attribute, c.err.find('\n', attribute) - attribute);
         EXPECT_NE(line.find(", attribute 0x20019, "), std::string::npos) << line;
         EXPECT_EQ(line.substr(std::min(line.rfind(", size "), line.size())), ", size 2") << line;
     }},
    {"ExecSharesGroupAndDescriptorsAndDropsPriority", {"/low", "/exec", "@probe", "/b"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(p.pgid, c.pgid);
         EXPECT_EQ(p.nice, c.nice);
         EXPECT_TRUE(has(p.fds, 7)) << "inheritable descriptors pass with /exec";
         EXPECT_EQ(tail(p.argv), args_t{"/b"});
     },
     true},
    {"ProgIdWithAnImageStartsItDirectly", {"/low", "/progIDOpen", "org.example.App", "@probe", "a"},
     [](const probe_report &p, const context &c) {
         EXPECT_EQ(tail(p.argv), args_t{"a"});
         EXPECT_GT(p.nice, c.nice) << "a priority acts only on direct creation";
     }},
    {"OnlyStandardDescriptorsWithoutExec", {"/b", "/wait", "@probe"},
     [](const probe_report &p, const context &) { EXPECT_FALSE(has(p.fds, 7)); }, true},
};

INSTANTIATE_TEST_SUITE_P(Vantle, OptionEffects, ::testing::ValuesIn(option_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The six classes reach the child in their order, idle lowest. Raising a
// priority needs the privilege; without it only the lowering is checked.
TEST_F(Vantle, PriorityClassesAreOrdered)
{
    const char *classes[] = {"/low", "/belownormal", "/normal", "/abovenormal", "/high", "/realtime"};
    std::vector<int> nice;
    for (const char *cls : classes) {
        result r = vantle({cls, "/wait", probe()});
        ASSERT_EQ(r.code(), 0) << cls << r.out << r.err;
        auto rep = report();
        ASSERT_TRUE(rep) << cls;
        nice.push_back(rep->nice);
        std::remove(report_path().c_str());
    }
    int base = getpriority(PRIO_PROCESS, 0);
    EXPECT_GT(nice[0], nice[1]);
    EXPECT_GT(nice[1], nice[2]);
    EXPECT_EQ(nice[2], base);
    if (geteuid() == 0) {
        EXPECT_LT(nice[3], nice[2]);
        EXPECT_LT(nice[4], nice[3]);
        EXPECT_LE(nice[5], nice[4]);
    }
}

// ------------------------------------------------------------ option errors

struct option_error_case {
    const char *name;
    std::vector<std::string> args;
    std::string diagnostics;  // standard error without thread ids
};

class OptionErrors : public Vantle, public ::testing::WithParamInterface<option_error_case> {};

TEST_P(OptionErrors, ShowTheHelpWithStatusOne)
{
    const auto &c = GetParam();
    std::vector<std::string> args = c.args;
    for (auto &a : args) {
        if (a == "@probe")
            a = probe();
    }
    result r = vantle(args);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, help_text);
    EXPECT_EQ(without_thread_ids(r.err), c.diagnostics);
    EXPECT_FALSE(report()) << "nothing may be started";
}

const option_error_case option_error_cases[] = {
    {"Help", {"/?"}, ""},
    {"HelpStopsTheOptions", {"/min", "/?", "/unknown", "@probe"}, ""},
    {"UnknownOption", {"/foo", "@probe"}, "err:vantle:parse_command_line Unknown option 'L\"/foo\"'\n"},
    {"SlashAlone", {"/"}, "err:vantle:parse_command_line Unknown option 'L\"/\"'\n"},
    {"UnknownOptionRendering", {"/b", "/x\xc3\xa9\t\"\\"},
     "err:vantle:parse_command_line Unknown option 'L\"/x\\00e9\\t\\\"\\\\\"'\n"},
    {"PrefixOfAnOption", {"/wai", "@probe"}, "err:vantle:parse_command_line Unknown option 'L\"/wai\"'\n"},
    {"DirectoryMissing", {"/d"}, "err:vantle:parse_command_line you must specify a directory path for the /d option\n"},
    {"UnixMissing", {"/unix"}, "err:vantle:is_option_with_arg missing argument for L\"/unix\"\n"},
    {"ProgIdMissingShowsTheTableSpelling", {"/PROGIDOPEN"},
     "err:vantle:is_option_with_arg missing argument for L\"/progIDOpen\"\n"},
    {"NodeMissing", {"/wait", "/node"}, "err:vantle:is_option_with_arg missing argument for L\"/node\"\n"},
    {"AffinityMissing", {"/affinity"}, "err:vantle:is_option_with_arg missing argument for L\"/affinity\"\n"},
    {"MachineMissing", {"/Machine"}, "err:vantle:is_option_with_arg missing argument for L\"/machine\"\n"},
    {"MachineUnknownValue", {"/machine", "x64", "@probe"}, ""},
    {"ProgIdWithoutDocument", {"/progIDOpen", "org.example.App"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Vantle, OptionErrors, ::testing::ValuesIn(option_error_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Options that are accepted and ignored say so on the launcher's channel, in
// the function that read them.
TEST_F(Vantle, IgnoredOptionsAreTracedByTheParser)
{
    result r = vantle({"/i", "/node", "1", "/INSTALL", "/affinity", "0x3", "/b", "/wait", probe()},
                      env({{"QUORDEBUG", "trace+vantle"}}));
    ASSERT_EQ(r.code(), 0) << r.out << r.err;
    std::string parser;
    std::istringstream lines(without_thread_ids(r.err));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(":vantle:parse_command_line ") != std::string::npos)
            parser += line + "\n";
    }
    EXPECT_EQ(parser, "trace:vantle:parse_command_line /i is ignored\n"
                      "trace:vantle:parse_command_line /node is ignored\n"
                      "trace:vantle:parse_command_line /i is ignored\n"
                      "trace:vantle:parse_command_line /affinity is ignored\n")
        << r.err;
}

// On a terminal the texts go through the console, once: the help arrives there
// exactly as it does in a pipe.
TEST_F(Vantle, HelpOnATerminal)
{
    std::string err_file = dir.path + "/stderr";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct termios raw;
        tcgetattr(0, &raw);
        cfmakeraw(&raw);  // no "\r" added to line ends
        tcsetattr(0, TCSANOW, &raw);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        setenv("QUORDEBUG", "trace+console", 1);
        std::string path = quor::test::vantle_path();
        execl(path.c_str(), path.c_str(), "/?", (char *)nullptr);
        _exit(127);
    }
    std::string terminal;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;)
        terminal.append(buf, size_t(n));
    close(master);
    int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(terminal, help_text);
    EXPECT_EQ(quor::test::read_file(err_file).find("is not a console"), std::string::npos)
        << quor::test::read_file(err_file);
}

// A name's control characters reach a terminal escaped, in the failure text,
// in the shell's own line and in debug lines alike; a pipe gets the bytes as
// they are. The file has no application, so every one of these texts shows.
class NamesOnOutput : public Vantle, public ::testing::WithParamInterface<bool> {};

TEST_P(NamesOnOutput, ControlCharactersEscapedOnlyOnATerminal)
{
    bool terminal = GetParam();
    std::string name = "x\033]0;PWNED\ay.zzz", shown = "x\\033]0;PWNED\\ay.zzz";
    std::string path = dir.file(name);
    options opt = env({{"QUORDEBUG", "trace+shell"}});
    std::vector<std::string> args = {quor::test::vantle_path(), "/unix", path};
    std::string out;  // standard output and error, in the order written
    if (terminal) {
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct termios raw;
            tcgetattr(0, &raw);
            cfmakeraw(&raw);
            tcsetattr(0, TCSANOW, &raw);
            for (auto &[k, v] : opt.env) {
                if (v)
                    setenv(k.c_str(), v->c_str(), 1);
                else
                    unsetenv(k.c_str());
            }
            if (chdir(opt.cwd.c_str()) != 0)
                _exit(126);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;)
            out.append(buf, size_t(n));
        close(master);
        int status = wait_status(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    } else {
        result r = quor::test::run(args, opt);
        EXPECT_EQ(r.code(), 1);
        EXPECT_EQ(r.out, launch_failure("No program is set up to open " + path + ".") + type_line("text/plain"));
        out = r.out + r.err;
    }
    std::string host_name = terminal ? dir.path + "/" + shown : path;
    std::string dos_name = drive_name(terminal ? dir.path + "/" + shown : path);
    // The launcher's text names the file as it was given, the shell's line by
    // the name it was handed.
    std::string failure = "ShellExecuteEx failed: No program is set up to open " + host_name + ".";
    std::string shell_line = "ShellExecuteEx: cannot open \"" + dos_name + "\": ";
    std::string debug_line = ":trace:shell:choose_application " + host_name + " is ";
    for (const std::string &text : {failure, shell_line, debug_line})
        EXPECT_NE(out.find(text), std::string::npos) << "no " << text << " in\n" << out;
    EXPECT_EQ(out.find_first_of("\033\a") == std::string::npos, terminal) << out;
}

INSTANTIATE_TEST_SUITE_P(Vantle, NamesOnOutput, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Terminal" : "Pipe"); });

// ------------------------------------------------------------ waiting

struct ending {
    const char *name;
    std::string env, value;
    int code, signal;
};

class WaitEndings : public Vantle, public ::testing::WithParamInterface<ending> {};

TEST_P(WaitEndings, PassTheChildsEndOn)
{
    const auto &c = GetParam();
    result r = vantle({"/wait", probe()}, env({{c.env, c.value}}));
    if (c.signal) {
        EXPECT_EQ(r.signal(), c.signal) << "status " << r.status << r.out << r.err;
    } else {
        EXPECT_TRUE(r.exited());
        EXPECT_EQ(r.code(), c.code);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(report());
}

INSTANTIATE_TEST_SUITE_P(Vantle, WaitEndings,
                         ::testing::Values(ending{"Exit0", "QUOR_PROBE_EXIT", "0", 0, 0},
                                           ending{"Exit3", "QUOR_PROBE_EXIT", "3", 3, 0},
                                           ending{"Exit255", "QUOR_PROBE_EXIT", "255", 255, 0},
                                           ending{"Terminated", "QUOR_PROBE_SIGNAL", "15", 0, SIGTERM},
                                           ending{"Killed", "QUOR_PROBE_SIGNAL", "9", 0, SIGKILL},
                                           ending{"User1", "QUOR_PROBE_SIGNAL", "10", 0, SIGUSR1}),
                         [](const auto &info) { return std::string(info.param.name); });

// /exec always waits: its mask carries SEE_MASK_NOCLOSEPROCESS.
TEST_F(Vantle, ExecWaitsAndPassesTheExitCode)
{
    result r = vantle({"/exec", probe()}, env({{"QUOR_PROBE_EXIT", "6"}}));
    EXPECT_EQ(r.code(), 6);
}

// Without /wait vantle ends at once with status 0 and the child runs on.
TEST_F(Vantle, NoWaitEndsAtOnceWithStatusZero)
{
    pid_t pid = spawn({probe(), "a"}, {{"QUOR_PROBE_SLEEP_MS", "30000"}});
    int status = wait_status(pid);
    auto rep = report_when_written();
    ASSERT_TRUE(rep);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(process_gone(rep->pid)) << "vantle did not wait for the child";
    kill(pid_t(rep->pid), SIGKILL);
}

// A child in a new console still writes to the launcher's standard output.
TEST_F(Vantle, NewConsoleLosesNoOutput)
{
    result r = vantle({"/wait", probe()}, env({{"QUOR_PROBE_PRINT", "from the child\n"}}));
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "from the child\n");
}

// While waiting, Ctrl+C belongs to the child alone; the launcher goes on
// waiting and passes the child's code on.
TEST_F(Vantle, WaitingLauncherIgnoresInterrupt)
{
    pid_t pid = spawn({"/b", "/wait", probe()}, {{"QUOR_PROBE_SLEEP_MS", "3000"}, {"QUOR_PROBE_EXIT", "4"}});
    ASSERT_TRUE(eventually([&] { return handles_sigint(pid); }));
    kill(pid, SIGINT);
    int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

// The job ties the child to the launcher: when the waiting launcher is killed,
// the child goes too.
TEST_F(Vantle, ChildEndsWithTheWaitingLauncher)
{
    std::string err_file = dir.path + "/stderr";
    pid_t pid = spawn({"/b", "/wait", probe()}, {{"QUOR_PROBE_SLEEP_MS", "30000"}, {"QUORDEBUG", "trace+process"}},
                      err_file);
    auto rep = report_when_written();
    ASSERT_TRUE(rep);
    ASSERT_TRUE(eventually([&] {
        return quor::test::read_file(err_file).find(":trace:process:AssignProcessToJobObject job ") != std::string::npos;
    })) << quor::test::read_file(err_file);
    kill(pid, SIGKILL);
    wait_status(pid);
    bool gone = eventually([&] { return process_gone(rep->pid); });
    EXPECT_TRUE(gone);
    if (!gone)
        kill(pid_t(rep->pid), SIGKILL);
}

// ------------------------------------------------------------ process hygiene

// A field of /proc/PID/status ("SigIgn", "PPid", ...); empty when there is none.
std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", name.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    return "";
}

// The processes whose parent is this one, each with its state letter ('Z' for
// a zombie).
std::vector<std::pair<pid_t, char>> own_children()
{
    std::vector<std::pair<pid_t, char>> found;
    std::string me = std::to_string(getpid());
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0 || status_field(pid, "PPid") != me)
            continue;
        std::string state = status_field(pid, "State");
        found.push_back({pid, state.empty() ? '?' : state[0]});
    }
    if (proc)
        closedir(proc);
    return found;
}

// Waits until no child of this process runs (reaping the zombies among them),
// three seconds at most: a watchdog needs far less, even on a loaded machine,
// while an orphan would sleep for a minute. The children still running then.
std::vector<pid_t> children_left_running()
{
    std::vector<pid_t> live;
    for (int i = 0; i < 300; i++) {
        live.clear();
        for (auto [pid, state] : own_children()) {
            if (state == 'Z')
                waitpid(pid, nullptr, 0);
            else
                live.push_back(pid);
        }
        if (live.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return live;
}

// This test process as a child subreaper: what vantle leaves behind comes here
// instead of to PID 1, where it can be counted (and, being a reaper that reaps
// only what it started, it leaves any such process as a zombie, as a container
// init that never reaps would).
struct subreaper {
    subreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~subreaper()
    {
        for (auto [pid, state] : own_children()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// A child starts with the dispositions its caller gave vantle: what the caller
// ignores (nohup's SIGHUP, a shell's SIGINT and SIGQUIT for background jobs,
// SIGPIPE) stays ignored in the child, in every console mode, although vantle
// ignores SIGINT for itself while it waits. SIGCHLD alone starts at its
// default, so that the child's own waits work.
struct disposition_case {
    std::string name;
    int signal;
    std::vector<std::string> mode;
    bool ignored_in_child;
};

class GivenDispositions : public Vantle, public ::testing::WithParamInterface<disposition_case> {};

TEST_P(GivenDispositions, ReachTheChild)
{
    const auto &c = GetParam();
    struct sigaction ign {}, old;
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(c.signal, &ign, &old), 0);
    std::vector<std::string> args = c.mode;
    args.push_back(probe());
    pid_t pid = spawn(args, {{"QUOR_PROBE_SLEEP_MS", "30000"}});  // ignored dispositions survive the exec
    sigaction(c.signal, &old, nullptr);
    auto rep = report_when_written();
    ASSERT_TRUE(rep);
    unsigned long long ignored = std::stoull(status_field(pid_t(rep->pid), "SigIgn"), nullptr, 16);
    EXPECT_EQ((ignored >> (c.signal - 1)) & 1, c.ignored_in_child ? 1u : 0u) << std::hex << ignored;
    EXPECT_EQ(ignored & ~(1ull << (c.signal - 1)), 0u) << "other signals ignored: " << std::hex << ignored;
    kill(pid_t(rep->pid), SIGKILL);
    wait_status(pid);
}

std::vector<disposition_case> disposition_cases()
{
    const std::pair<const char *, int> signals[] = {
        {"Hangup", SIGHUP}, {"Interrupt", SIGINT}, {"Quit", SIGQUIT}, {"BrokenPipe", SIGPIPE}, {"ChildEnd", SIGCHLD}};
    const std::pair<const char *, std::vector<std::string>> modes[] = {
        {"SameConsole", {"/b", "/wait"}}, {"NewConsole", {"/wait"}}, {"Exec", {"/exec"}}};
    std::vector<disposition_case> cases;
    for (const auto &[sname, sig] : signals)
        for (const auto &[mname, mode] : modes)
            cases.push_back({std::string(sname) + mname, sig, mode, sig != SIGCHLD});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Vantle, GivenDispositions, ::testing::ValuesIn(disposition_cases()),
                         [](const auto &info) { return info.param.name; });

// Once a launch has ended nothing of it is left, running or as a zombie, even
// under a reaper that never reaps what it did not start itself: the job's
// watchdogs are reaped before vantle ends.
TEST_F(Vantle, WaitingLaunchesLeaveNoProcessBehind)
{
    subreaper reaper;
    const std::vector<std::string> modes[] = {{"/b", "/wait"}, {"/wait"}, {"/exec"}};
    for (int i = 0; i < 20; i++) {
        std::vector<std::string> args = modes[i % 3];
        args.push_back(probe());
        result r = vantle(args, env({{"QUOR_PROBE_EXIT", "3"}}));
        ASSERT_EQ(r.code(), 3) << r.out << r.err;
    }
    EXPECT_TRUE(own_children().empty()) << own_children().size() << " processes left, the first "
                                         << own_children()[0].first << " " << own_children()[0].second;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(own_children().empty()) << own_children().size() << " processes left";
}

// With /wait the child never outlives a killed vantle, whenever the kill comes:
// killed before the child is tied to it, the child does not start; after, it
// dies with vantle. 50 kills at each of 0 to 4 ms after vantle's start.
TEST_F(Vantle, KilledEarlyLeavesNoChildRunning)
{
    subreaper reaper;
    int killed = 0;
    for (int ms = 0; ms <= 4; ms++) {
        for (int i = 0; i < 50; i++) {
            std::vector<std::string> args = i % 2 ? std::vector<std::string>{"/b", "/wait"}
                                                  : std::vector<std::string>{"/wait"};
            args.push_back(probe());
            pid_t pid = spawn(args, {{"QUOR_PROBE_SLEEP_MS", "60000"}});
            if (ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            kill(pid, SIGKILL);
            int status = wait_status(pid);
            killed += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
    }
    EXPECT_GT(killed, 0);
    // What the kills left behind has come here: every such child must be gone
    // (a zombie at most) once the watchdogs have done their work.
    std::vector<pid_t> left = children_left_running();
    EXPECT_TRUE(left.empty()) << left.size() << " children left running, the first " << left[0] << " ("
                              << quor::test::read_file("/proc/" + std::to_string(left[0]) + "/comm") << ")";
}

// ------------------------------------------------------------ launch failures
// ------------------------------------------------------------ launch failures

TEST_F(Vantle, MissingTargetReportsTheFirstError)
{
    std::string target = drive_name(dir.path + "/missing-program");
    result r = vantle({target, "a"}, env({{"PATHEXT", ".EXE;"}}));
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, launch_failure("There is no file named " + target + "."));
}

// An empty or blank target names nothing: it fails at once, before any
// search, shell or process creation could make the current folder of it.
struct blank_target_case {
    const char *name;
    std::vector<std::string> args;
    std::string target;
};

class BlankTargets : public Vantle, public ::testing::WithParamInterface<blank_target_case> {};

TEST_P(BlankTargets, NameNothingAndOpenNothing)
{
    const auto &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back(c.target);
    args.push_back("argument");
    result r = vantle(args, env({{"QUORDEBUG", "trace+shell,trace+process,trace+file"}}));
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, launch_failure("The name \"" + c.target + "\" is not a valid file, folder or volume name."));
    for (const char *call : {"ShellExecuteExW", "CreateProcessW", "GetBinaryTypeW", "GetFileAttributesW"})
        EXPECT_EQ(r.err.find(call), std::string::npos) << call << " was reached:\n" << r.err;
    EXPECT_FALSE(report());
}

INSTANTIATE_TEST_SUITE_P(Vantle, BlankTargets,
                         ::testing::Values(blank_target_case{"Empty", {"/wait"}, ""},
                                           blank_target_case{"Blanks", {"/wait"}, "   "},
                                           blank_target_case{"Tabs", {"/b"}, "\t \t"},
                                           blank_target_case{"UnixEmpty", {"/unix"}, ""},
                                           blank_target_case{"ProgIdBlank", {"/progIDOpen", "org.example.Viewer"}, " "},
                                           blank_target_case{"ExecEmpty", {"/exec"}, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// At the user's process limit the host refuses the child with EAGAIN: the
// text says which limit that is. Run as an ordinary user (root's processes
// are not counted against it), whose limit the shell lowers: to one process,
// so that vantle itself is the last one allowed, and to two, so that the
// job's watchdog could be the last: either the child runs held by it or it
// does not run at all.
TEST_F(Vantle, ProcessLimitIsNamedAndNoChildRuns)
{
    temp_dir shared;  // where the ordinary user's child would report
    ASSERT_EQ(chmod(shared.path.c_str(), 0777), 0);
    std::string report = shared.path + "/report";
    for (const char *limit : {"1", "2"}) {
        std::vector<std::string> args = {"bash", "-c", std::string("ulimit -u ") + limit + " && exec \"$@\"", "bash",
                                         quor::test::vantle_path(), "/b", "/wait", probe()};
        if (geteuid() == 0)
            args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        options opt = env({{"QUOR_PROBE_OUT", report}});
        opt.cwd = "/";  // the test's folder is not the ordinary user's
        result r = quor::test::run(args, opt);
        EXPECT_EQ(r.code(), 1) << limit << r.out << r.err;
        EXPECT_EQ(r.out, launch_failure("There are not enough resources for another process: a limit on the number of "
                                         "processes was reached (the user's, set with ulimit -u, or the system's)."))
            << limit;
        EXPECT_FALSE(quor::test::read_probe_report(report)) << "the child ran at a limit of " << limit;
    }
}

// A set-user-ID program drops the tie to its parent's end at its exec; the
// job's watchdog holds it from before that exec, so vantle killed at any
// moment of the start leaves none running. The program is a root-owned
// set-user-ID copy of sleep started by an ordinary user, which only root can
// make.
TEST_F(Vantle, ASetUidChildKilledWithTheLauncherEarlyDoesNotRunOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a set-user-ID program of another user can be made by root only";
    temp_dir bin;
    ASSERT_EQ(chmod(bin.path.c_str(), 0755), 0);
    struct statvfs fs;
    if (statvfs(bin.path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID))
        GTEST_SKIP() << bin.path << " is mounted nosuid";
    std::string program = bin.path + "/setuid-sleep";
    ASSERT_EQ(quor::test::run({"cp", "/bin/sleep", program}, options{}).code(), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    subreaper reaper;
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     quor::test::vantle_path(), "/b", "/wait", drive_name(program), "600"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; fd++)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    int started = 0;
    for (int i = 0; i < 300; i++) {
        pid_t pid = -1;
        ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        // Killed 0 to 3 ms after the start, across the child's exec.
        std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
        kill(pid, SIGKILL);
        wait_status(pid);
        started += !own_children().empty();
    }
    posix_spawn_file_actions_destroy(&actions);
    std::vector<pid_t> left = children_left_running();
    EXPECT_TRUE(left.empty()) << left.size() << " set-user-ID children left running (" << started
                              << " kills found one started)";
}

// A cgroup tree of the test's own under the cgroup v2 mount, laid out as a
// user manager's delegated subtree: BASE/user@65534.service (the ordinary
// user's, as delegation leaves it) and in it the leaf "shell" for the
// launcher. Everything in it is killed and the tree removed at the end.
struct delegated_cgroup {
    std::string base, manager, shell;
    std::string error;  // why it could not be made
    delegated_cgroup()
    {
        std::string mount;
        std::ifstream info("/proc/self/mountinfo");
        for (std::string line; mount.empty() && std::getline(info, line);) {
            std::istringstream fields(line);
            std::string id, parent, dev, root, point;
            fields >> id >> parent >> dev >> root >> point;
            if (line.find(" - cgroup2 ") != std::string::npos && root == "/")
                mount = point;
        }
        if (mount.empty()) {
            error = "no cgroup v2 hierarchy is mounted";
            return;
        }
        base = mount + "/quor-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
        manager = base + "/user@65534.service";
        shell = manager + "/shell";
        for (const std::string &dir : {base, manager, shell}) {
            if (mkdir(dir.c_str(), 0755) != 0) {
                error = "cannot make the cgroup " + dir + ": " + strerror(errno);
                return;
            }
        }
        for (const std::string &dir : {manager, shell})
            for (const char *name : {"", "/cgroup.procs", "/cgroup.subtree_control", "/cgroup.threads"})
                if (chown((dir + name).c_str(), 65534, 65534) != 0)
                    error = "cannot hand " + dir + name + " to the ordinary user: " + strerror(errno);
    }
    // The cgroups in the user's subtree but the shell's.
    std::vector<std::string> others() const
    {
        std::vector<std::string> found;
        DIR *d = opendir(manager.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "shell"))
                found.push_back(e->d_name);
        if (d)
            closedir(d);
        return found;
    }
    ~delegated_cgroup()
    {
        std::vector<std::string> leaves;
        for (const std::string &name : others())
            leaves.push_back(manager + "/" + name);
        leaves.push_back(shell);
        for (const std::string &leaf : leaves) {
            std::ofstream(leaf + "/cgroup.kill") << "1";
            wait_until([&] { return read_file(leaf + "/cgroup.events").find("populated 0") != std::string::npos; });
            rmdir(leaf.c_str());
        }
        rmdir(manager.c_str());
        rmdir(base.c_str());
    }
};

// Where the user's cgroup is delegated, a child in the job gets a cgroup of
// its own and ends with the launcher by cgroup.kill, even one that made
// itself root, which the watchdog may not signal; what the child started
// breaks away (it is moved back and lives on), and no cgroup is left.
TEST_F(Vantle, AChildThatBecameRootEndsWithTheLauncherThroughItsCgroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a set-user-ID root program and a cgroup of another user can be made by root only";
    delegated_cgroup cg;
    if (!cg.error.empty())
        GTEST_SKIP() << cg.error;
    temp_dir bin;
    ASSERT_EQ(chmod(bin.path.c_str(), 0755), 0);
    struct statvfs fs;
    if (statvfs(bin.path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID))
        GTEST_SKIP() << bin.path << " is mounted nosuid";
    std::string program = bin.path + "/root-sleeper";
    ASSERT_EQ(quor::test::run({"cp", QUOR_ROOT_SLEEPER, program}, options{}).code(), 0);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    std::string report = bin.path + "/report";

    subreaper reaper;
    // A user manager's processes have a runtime folder.
    std::vector<std::string> args = {"sh", "-c",
                                     "echo $$ > \"$1\" && shift && exec \"$@\"",
                                     "sh", cg.shell + "/cgroup.procs",
                                     "env", "XDG_RUNTIME_DIR=" + bin.path,
                                     "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     quor::test::vantle_path(), "/b", "/wait", drive_name(program), report};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; fd++)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t launcher = -1;
    ASSERT_EQ(posix_spawnp(&launcher, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(wait_until([&] { return read_file(report).find('\n') != std::string::npos; }))
        << "the set-user-ID program did not start";
    pid_t child = 0, grandchild = 0;
    std::istringstream(read_file(report)) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(status_field(child, "Uid").substr(0, 2), "0\t") << "the child is not root for good";
    std::vector<std::string> own = cg.others();
    ASSERT_EQ(own.size(), 1u) << "the child has no cgroup of its own";
    EXPECT_NE(read_file(cg.manager + "/" + own[0] + "/cgroup.procs").find(std::to_string(child)), std::string::npos);

    kill(launcher, SIGKILL);
    wait_status(launcher);
    auto ended = [&] {
        std::string state = status_field(child, "State");
        return state.empty() || state[0] == 'Z';
    };
    EXPECT_TRUE(wait_until(ended)) << "the child that became root outlived the launcher";
    EXPECT_TRUE(wait_until([&] { return cg.others().empty(); })) << "the child's cgroup was left behind";
    std::string state = status_field(grandchild, "State");
    EXPECT_TRUE(!state.empty() && state[0] != 'Z') << "the child's own child was killed: it broke away";
    EXPECT_NE(read_file(cg.shell + "/cgroup.procs").find(std::to_string(grandchild)), std::string::npos)
        << "the child's own child is not back in the launcher's cgroup";
}

TEST_F(Vantle, ForeignMachineIsNotStarted)
{
    result r = vantle({"/machine", "arm64", "/wait", probe()});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, launch_failure(probe() + " is built for a different machine type than the one asked for."));
    EXPECT_FALSE(report());
}

// A name is echoed as its own bytes whatever the locale's character set: in
// a C locale too (where the OEM code page, 437, would turn it into another
// name), and bytes that are not UTF-8 as they are. The texts' own words are
// ASCII. In either syntax, in a pipe and at a terminal alike.
TEST_F(Vantle, NamesEchoedAsTheirOwnBytesInAnyLocale)
{
    const std::string name = "n\xc3\xb6sprogram\xe6\x96\x87\xff";
    for (const char *locale : {"C.UTF-8", "C", "POSIX"}) {
        SCOPED_TRACE(locale);
        std::string target = drive_name(dir.path + "/" + name);
        result r = vantle({target}, env({{"LC_ALL", locale}, {"PATHEXT", ".EXE;"}}));
        EXPECT_EQ(r.out, launch_failure("There is no file named " + target + "."));
        r = vantle({"-w", name}, env({{"LC_ALL", locale}, {"PATHEXT", ".EXE;"}}));
        EXPECT_EQ(r.err, "vantle: There is no file named " + name + ".\n");
        EXPECT_EQ(r.out, "");
    }
}

// ------------------------------------------------------------ the shell's PATHEXT retry

// The document doc.dat has no application; the retry appends each element of
// PATHEXT that a ";" follows, and only the executable named by the suffix runs.
struct retry_case {
    const char *name;
    std::optional<std::string> pathext;
    std::string executable_suffix;
    bool starts;
};

class PathextRetry : public Vantle, public ::testing::WithParamInterface<retry_case> {};

TEST_P(PathextRetry, TriesOnlyElementsFollowedBySeparator)
{
    const auto &c = GetParam();
    std::string doc = dir.file("doc.dat", "no program\n");
    probe_script(dir, "doc.dat" + c.executable_suffix);
    result r = vantle({"/wait", drive_name(doc)}, env({{"PATHEXT", c.pathext}, {"QUOR_PROBE_EXIT", "5"}}));
    if (c.starts) {
        EXPECT_EQ(r.code(), 5) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(report());
    } else {
        EXPECT_EQ(r.code(), 1);
        EXPECT_EQ(r.out, launch_failure("No program is set up to open " + drive_name(doc) + ".") + type_line("text/plain"));
        EXPECT_FALSE(report());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vantle, PathextRetry,
    ::testing::Values(retry_case{"UnsetUsesTheSystemList", std::nullopt, ".CMD", true},
                      retry_case{"EmptyElementsSkipped", ";;.EXE;", ".EXE", true},
                      retry_case{"NoSeparatorRetriesNothing", ".EXE", ".EXE", false},
                      retry_case{"LastElementWithoutSeparatorNotTried", ".COM;.EXE;.BAT", ".BAT", false},
                      retry_case{"LastElementWithSeparatorTried", ".COM;.EXE;.BAT;", ".BAT", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A document goes to the shell: the window state reaches it, while machine,
// priority and title act only on direct creation and do not stop the open.
TEST_F(Vantle, DocumentGetsOnlyTheWindowState)
{
    std::string doc = dir.file("doc.dat", "no program\n");
    probe_script(dir, "doc.dat.EXE");
    result r = vantle({"/machine", "arm64", "/low", "\"t\"", "/min", "/wait", drive_name(doc)},
                      env({{"PATHEXT", ".EXE;"}, {"QUOR_PROBE_EXIT", "5"}, {"QUORDEBUG", "trace+shell"}}));
    EXPECT_EQ(r.code(), 5) << r.out << r.err;
    auto rep = report();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->nice, getpriority(PRIO_PROCESS, 0));
    std::string call = ":trace:shell:ShellExecuteExW verb L\"open\" file " + rendered(drive_name(doc) + ".EXE");
    size_t at = r.err.find(call);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_EQ(line.substr(std::min(line.rfind(" mask "), line.size())), " mask 0x540 show 2") << line;
}

// ------------------------------------------------------------ the default target

// Without a target vantle runs cmd.exe, found along PATH: in a new console
// without waiting, or with /exec in this console, waited for.
TEST_F(Vantle, NoTargetRunsCmd)
{
    std::string bin = dir.dir("bin");
    probe_script(dir, "bin/cmd.exe");
    result r = vantle({}, env({{"PATH", bin}}));
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    auto rep = report_when_written();
    ASSERT_TRUE(rep);
    EXPECT_TRUE(tail(rep->argv).empty());
    EXPECT_NE(rep->pgid, getpgrp());

    std::remove(report_path().c_str());
    r = vantle({"/exec"}, env({{"PATH", bin}, {"QUOR_PROBE_EXIT", "9"}}));
    EXPECT_EQ(r.code(), 9);
    rep = report();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->pgid, getpgrp());
}

// ------------------------------------------------------------ arguments

TEST_F(Vantle, ArgumentsReachTheChildExactly)
{
    const std::vector<std::string> cases[] = {
        {},
        {""},
        {"a b", "", "c"},
        {"a\"b", "\"", "\"\"", "say \"hi\""},
        {"C:\\my dir\\", "C:\\dir\\", "a \\\\", "\\\\server\\share\\"},
        {"x\\\\\"y", "\\\"", "trail\\"},
        {"tab\there", "new\nline", "   ", "\t"},
        {"\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"},
        {"\xff\xfe raw", "\xc3", "a\x80 b"},
        {"/min", "/b", "-x", "/unix"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> cmd = {"/b", "/wait", probe()};
        cmd.insert(cmd.end(), args.begin(), args.end());
        result r = vantle(cmd);
        ASSERT_EQ(r.code(), 0) << r.out << r.err;
        auto rep = report();
        ASSERT_TRUE(rep);
        EXPECT_EQ(tail(rep->argv), args);
        std::remove(report_path().c_str());
    }
}

}  // namespace

// ------------------------------------------------------------ the host syntax

// What a launch did, as far as the two syntaxes must agree: the program and
// its arguments, its folder, title, window state and priority, whether it got
// a console (a session) of its own, and vantle's exit status.
struct launch_summary {
    int code = -1;
    std::vector<std::string> argv;
    std::string cwd, title, window;
    int nice = 0;
    bool own_session = false;
    bool operator==(const launch_summary &) const = default;
};

std::ostream &operator<<(std::ostream &os, const launch_summary &s)
{
    os << "status " << s.code << ", cwd " << s.cwd << ", title [" << s.title << "], " << s.window << ", nice "
       << s.nice << (s.own_session ? ", own session" : ", shared session") << ", argv";
    for (const auto &a : s.argv)
        os << " [" << a << "]";
    return os;
}

// The rest of the CreateProcessW trace line that begins with what.
std::string traced_part(const std::string &err, const std::string &what)
{
    size_t at = err.find(":trace:process:CreateProcessW " + what);
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at).substr(err.find(what, at) - at);
}

struct syntax_pair {
    const char *name;
    std::vector<std::string> host, platform;  // "@" words replaced, see below
};

class HostSyntax : public Vantle, public ::testing::WithParamInterface<syntax_pair> {
protected:
    // @probe the probe's host path, @zprobe its drive-letter name; @work and
    // @zwork a folder with a blank; @bin a folder on PATH holding "qprobe"
    // and "-qprobe", scripts that run the probe.
    std::vector<std::string> expand(std::vector<std::string> args) const
    {
        const std::pair<std::string, std::string> words[] = {
            {"@zprobe", probe()}, {"@probe", quor::test::probe_path()}, {"@zwork", drive_name(work)},
            {"@work", work},      {"@zbin", drive_name(bin)},           {"@bin", bin}};
        for (auto &a : args)
            for (const auto &[token, value] : words)
                if (size_t at = a.find(token); at != std::string::npos)
                    a.replace(at, token.size(), value);
        return args;
    }
    launch_summary summary(const std::vector<std::string> &args)
    {
        std::remove(report_path().c_str());
        result r = vantle(expand(args), env({{"QUORDEBUG", "trace+process"}, {"QUOR_PROBE_EXIT", "3"},
                                             {"PATH", bin + ":/usr/bin:/bin"}}));
        launch_summary s;
        s.code = r.code();
        EXPECT_EQ(r.out, "") << r.err;
        auto rep = report_when_written();
        if (!rep)
            return s;
        s.argv = rep->argv;
        s.cwd = rep->cwd;
        s.nice = rep->nice;
        s.own_session = rep->sid != getsid(0);
        s.title = traced_part(r.err, "title ");
        s.window = traced_part(r.err, "window state ");
        return s;
    }
    std::string work = dir.dir("work dir"), bin = dir.dir("bin");
};

TEST_P(HostSyntax, MeansWhatThePlatformSyntaxMeans)
{
    const auto &c = GetParam();
    probe_script(dir, "bin/qprobe");
    probe_script(dir, "bin/-qprobe");
    launch_summary host = summary(c.host), platform = summary(c.platform);
    EXPECT_EQ(host, platform);
    EXPECT_FALSE(host.argv.empty()) << "nothing was started";
}

const syntax_pair syntax_pairs[] = {
    {"Wait", {"-w", "@probe", "a"}, {"/wait", "@zprobe", "a"}},
    {"LongWait", {"--wait", "@probe"}, {"/w", "@zprobe"}},
    {"Title", {"-w", "--title", "My Title", "@probe"}, {"\"My Title\"", "/wait", "@zprobe"}},
    {"TitleJoinedAndDirectory", {"-tT", "-w", "--dir=@work", "@probe"}, {"\"T\"", "/d", "@zwork", "/wait", "@zprobe"}},
    {"AnyOrder", {"--dir", "@work", "--low", "-w", "--title=x", "@probe"}, {"\"x\"", "/low", "/wait", "/d@zwork", "@zprobe"}},
    {"ShortDirectoryJoined", {"-d@work", "-w", "@probe"}, {"/d", "@zwork", "/wait", "@zprobe"}},
    {"RelativeDirectory", {"-w", "-d", "work dir", "@probe"}, {"/d", "@zwork", "/wait", "@zprobe"}},
    {"Cluster", {"-wb", "@probe"}, {"/b", "/wait", "@zprobe"}},
    {"NoConsole", {"--no-console", "-w", "@probe"}, {"/wait", "/b", "@zprobe"}},
    {"EndOfOptions", {"-w", "--", "@probe", "-x", "--y"}, {"/wait", "@zprobe", "-x", "--y"}},
    {"TargetBeginningWithHyphen", {"-w", "--", "-qprobe", "a"}, {"/wait", "@zbin\\-qprobe", "a"}},
    {"OptionsAfterTheTargetAreArguments", {"-w", "@probe", "-w", "--low", "/min"}, {"/wait", "@zprobe", "-w", "--low", "/min"}},
    {"BareNameAlongPath", {"-w", "qprobe", "b"}, {"/wait", "qprobe", "b"}},
    {"RelativeHostPath", {"-w", "./bin/qprobe"}, {"/wait", "@zbin\\qprobe"}},
    {"HostPathOfAProgram", {"-w", "@bin/qprobe", "x y"}, {"/wait", "@zbin\\qprobe", "x y"}},
    {"PriorityByValue", {"--priority=belownormal", "-w", "@probe"}, {"/belownormal", "/wait", "@zprobe"}},
    {"PriorityAsNextArgument", {"--priority", "low", "-w", "@probe"}, {"/low", "/wait", "@zprobe"}},
    {"LastPriorityWins", {"--low", "--normal", "-w", "@probe"}, {"/normal", "/wait", "@zprobe"}},
    {"Minimized", {"--min", "-w", "@probe"}, {"/min", "/wait", "@zprobe"}},
    {"Maximized", {"-w", "--max", "@probe"}, {"/max", "/wait", "@zprobe"}},
    {"Machine", {"--machine", "amd64", "-w", "@probe"}, {"/machine", "AMD64", "/wait", "@zprobe"}},
    {"NodeAndAffinity", {"--node", "1", "--affinity=0x3", "-w", "@probe"}, {"/node", "1", "/affinity", "0x3", "/wait", "@zprobe"}},
    {"Exec", {"--low", "--exec", "@probe", "-b"}, {"/low", "/exec", "@zprobe", "-b"}},
};

INSTANTIATE_TEST_SUITE_P(Vantle, HostSyntax, ::testing::ValuesIn(syntax_pairs),
                         [](const auto &info) { return std::string(info.param.name); });

// Usage errors: one line on standard error naming the option, status 2,
// nothing on standard output, nothing started. Failures to start: one line on
// standard error, status 1.
struct host_error_case {
    const char *name;
    std::vector<std::string> args;
    int code;
    std::string err;
};

class HostSyntaxErrors : public Vantle, public ::testing::WithParamInterface<host_error_case> {};

TEST_P(HostSyntaxErrors, OneLineOnStandardError)
{
    const auto &c = GetParam();
    dir.file("notes.qtxt", "");
    dir.file("here-prog", "#!/bin/sh\nexit 0\n", 0755);
    result r = vantle(c.args, env({{"PATH", "/usr/bin:/bin"}, {"PATHEXT", ".EXE;"}}));
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(report()) << "nothing may be started";
}

const std::string try_help = " Try 'vantle --help'.\n";
const host_error_case host_error_cases[] = {
    {"UnknownLongOption", {"--foo", "x"}, 2, "vantle: unknown option '--foo'." + try_help},
    {"UnknownLongOptionWithValue", {"--foo=1", "x"}, 2, "vantle: unknown option '--foo'." + try_help},
    {"UnknownShortOptionInACluster", {"-wq", "x"}, 2, "vantle: unknown option '-q'." + try_help},
    {"PlatformOptionIsAHostPathHere", {"-w", "/min", "x"}, 1, "vantle: There is no file named /min.\n"},
    {"MissingValue", {"--dir"}, 2, "vantle: option '--dir' needs a value." + try_help},
    {"MissingShortValue", {"-w", "-t"}, 2, "vantle: option '-t' needs a value." + try_help},
    {"ValueOfAFlag", {"--wait=1", "x"}, 2, "vantle: option '--wait' takes no value." + try_help},
    {"UnknownPriority", {"--priority=top", "x"}, 2, "vantle: 'top' is not a value of option '--priority'." + try_help},
    {"UnknownMachine", {"--machine", "sparc", "x"}, 2, "vantle: 'sparc' is not a value of option '--machine'." + try_help},
    {"NoTarget", {"-w"}, 2, "vantle: no program, document or URL is named." + try_help},
    {"AppWithoutDocument", {"--app", "org.example.App"}, 2, "vantle: no program, document or URL is named." + try_help},
    {"MissingProgram", {"-w", "nosuch-qprog"}, 1, "vantle: There is no file named nosuch-qprog.\n"},
    {"MissingHostPath", {"-w", "./nosuch"}, 1, "vantle: There is no file named ./nosuch.\n"},
    {"ProgramOfThisFolderByABareName", {"-w", "here-prog"}, 1,
     "vantle: here-prog is not a program along PATH; to start the one in this folder, name it ./here-prog\n"},
    {"DocumentWithoutApplication", {"-w", "notes.qtxt"}, 1,
     "vantle: No program is set up to open notes.qtxt. Its type is text/plain; choose an application "
     "for it with: xdg-mime default APP.desktop text/plain\n"},
    {"UnknownApplication", {"-w", "--app", "no.such.app", "notes.qtxt"}, 1,
     "vantle: No program is set up to open notes.qtxt. No application with the desktop id no.such.app is installed.\n"},
    {"MissingFolder", {"-w", "-d", "nowhere", "true"}, 1,
     "vantle: nowhere is not a folder that can be used as a working directory.\n"},
};

INSTANTIATE_TEST_SUITE_P(Vantle, HostSyntaxErrors, ::testing::ValuesIn(host_error_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The added lines of the platform syntax: its own texts stay, what is added
// comes on lines of its own.
struct added_text_case {
    const char *name;
    std::vector<std::string> args;  // "@dir" the test's folder
    std::string out;                // "@dir" too
};

class AddedTexts : public Vantle, public ::testing::WithParamInterface<added_text_case> {};

TEST_P(AddedTexts, FollowThePlatformsText)
{
    const auto &c = GetParam();
    dir.file("notes.qtxt", "");
    auto at_dir = [&](std::string s) {
        for (size_t at; (at = s.find("@dir")) != std::string::npos;)
            s.replace(at, 4, dir.path);
        return s;
    };
    std::vector<std::string> args;
    for (const auto &a : c.args)
        args.push_back(at_dir(a));
    result r = vantle(args, env({{"PATH", "/usr/bin:/bin"}, {"PATHEXT", ".EXE;"}}));
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, at_dir(c.out));
    EXPECT_FALSE(report());
}

const added_text_case added_text_cases[] = {
    {"DocumentWithoutApplication", {"notes.qtxt"},
     launch_failure("No program is set up to open notes.qtxt.") + type_line("text/plain")},
    {"UnknownDesktopId", {"/progIDOpen", "no.such.app", "notes.qtxt"},
     launch_failure("No program is set up to open notes.qtxt.") + "No application with the desktop id no.such.app is installed.\n"},
    {"UnixMissingFile", {"/unix", "@dir/gone.txt"},
     "Could not translate the specified Unix filename to a DOS filename.\n@dir/gone.txt does not exist.\n"},
    {"TitleWithOnePairOfQuotes", {"My Title", "/wait", "true"},
     launch_failure("There is no file named My Title.") +
         "If \"My Title\" is meant as a title, quote it twice: vantle '\"My Title\"' ...\n"},
    {"NoHintWithoutMoreArguments", {"My Title"}, launch_failure("There is no file named My Title.")},
    {"NoHintWithoutABlank", {"MyTitle", "/wait"}, launch_failure("There is no file named MyTitle.")},
};

INSTANTIATE_TEST_SUITE_P(Vantle, AddedTexts, ::testing::ValuesIn(added_text_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// NoDefaultCurrentDirectoryInExePath set, to any value: a bare name is not
// looked for in the current folder, and a program there is not started by it
// (the text says how to name it); unset, it is found there first. Set to
// nothing on the host it is unset: the platform's environment holds no empty
// variable.
TEST_F(Vantle, NoDefaultCurrentDirectoryInExePathSkipsTheCurrentFolder)
{
    probe_script(dir, "qhere");
    for (const std::optional<std::string> &value : {std::optional<std::string>{}, {""}, {"1"}, {"no"}}) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        std::remove(report_path().c_str());
        result r = vantle({"/wait", "qhere"}, env({{"NoDefaultCurrentDirectoryInExePath", value},
                                                  {"PATH", "/usr/bin:/bin"}, {"PATHEXT", ".EXE;"}}));
        if (value && !value->empty()) {
            EXPECT_EQ(r.code(), 1);
            EXPECT_EQ(r.out, launch_failure("There is no file named qhere.") +
                                 "qhere is not a program along PATH; to start the one in this folder, name it "
                                 "./qhere\n");
            EXPECT_FALSE(report());
        } else {
            EXPECT_EQ(r.code(), 0) << r.out;
            EXPECT_TRUE(report());
        }
    }
}

// A priority above the user's own, which an ordinary user may not give: the
// program runs anyway, and a warning names the class asked and the class it
// runs in. A class the user may have says nothing.
TEST_F(Vantle, PriorityNotGrantedIsWarnedOf)
{
    std::vector<std::string> as_user;
    if (geteuid() == 0)
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"/high", "/wait", drive_name("/bin/true")},
         "vantle: warning: this user may not give a program the high priority class; it runs in the normal class.\n"},
        {{"--realtime", "-w", "/bin/true"},
         "vantle: warning: this user may not give a program the realtime priority class; it runs in the normal "
         "class.\n"},
        {{"/low", "/wait", drive_name("/bin/true")}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = as_user;
        argv.push_back(quor::test::vantle_path());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        options opt = env();
        opt.cwd = "/";  // the test's folder is not the ordinary user's
        result r = quor::test::run(argv, opt);
        EXPECT_EQ(r.code(), 0) << c.args[0] << r.err;
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}
