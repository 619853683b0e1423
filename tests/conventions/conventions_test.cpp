// vantle and the conventions of the host's commands, checked against their
// literal texts and exit statuses: --help, -h and --version as the first
// argument only, the line that says how to name a host path typed as an
// option, one code and one text naming a working directory that cannot be
// used, and a program file without execute permission.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run.h"

using quor::test::options;
using quor::test::result;
using quor::test::run;
using quor::test::temp_dir;
using quor::test::vantle_path;

namespace {

const std::string failure_text =
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed: ";

// The help text exactly as /? writes it (status 1 there).
std::string help_text()
{
    result r = run({vantle_path(), "/?"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out.rfind("Start a program, or open a document", 0), 0u) << r.out;
    return r.out;
}

std::string z_name(std::string host_path)
{
    for (char &c : host_path)
        if (c == '/')
            c = '\\';
    return "Z:" + host_path;
}

// ------------------------------------------------------------ --help, -h, --version

// --help and -h: the platform syntax's help, then the host syntax's.
const std::string host_help_start = "\nThe host's syntax, chosen when the first argument begins with \"-\":\n";
const std::string host_help_end = "document. Usage errors exit with status 2, failures to start with 1.\n";

std::string full_help()
{
    result r = run({vantle_path(), "--help"});
    const std::string help = help_text();
    EXPECT_EQ(r.out.compare(0, help.size() + host_help_start.size(), help + host_help_start), 0) << r.out;
    EXPECT_GE(r.out.size(), host_help_end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), host_help_end.size())), host_help_end);
    return r.out;
}

const std::string version_text = "vantle " QUOR_VERSION "\n"
                                 "Copyright (c) the vantle developers.\n"
                                 "License MIT: the Expat license <https://opensource.org/license/mit>.\n"
                                 "This is free software: you are free to change and redistribute it.\n"
                                 "There is NO WARRANTY, to the extent permitted by law.\n";

TEST(HostConventions, HelpAndVersionAsTheFirstArgument)
{
    const std::string help = full_help();
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--help", "/min", "whatever"}, help},
        {{"-h", "--version"}, help},
        {{"--version"}, version_text},
        {{"--version", "--help"}, version_text},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {vantle_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        result r = run(argv);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // One version, of the form the project's version has.
    EXPECT_TRUE(std::string(QUOR_VERSION).find_first_not_of("0123456789.") == std::string::npos) << QUOR_VERSION;
}

TEST(HostConventions, ElsewhereTheyAreTargetsAndAProgramOfThatNameRuns)
{
    temp_dir dir;
    // Not the first argument: a target, looked for like any other name.
    for (const char *name : {"--help", "-h", "--version"}) {
        result r = run({vantle_path(), "/b", name}, options{.cwd = dir.path});
        EXPECT_EQ(r.code(), 1) << name;
        EXPECT_EQ(r.out, failure_text + "There is no file named " + name + ".\n");
    }
    // A program of that name is started by a path, first argument or not.
    dir.file("--help", "#!/bin/sh\nexit 7\n", 0755);
    for (std::vector<std::string> args : {std::vector<std::string>{"./--help"}, {"/b", "/wait", "--help"}}) {
        std::vector<std::string> argv = {vantle_path(), "/wait"};
        argv.insert(argv.end(), args.begin(), args.end());
        result r = run(argv, options{.cwd = dir.path});
        EXPECT_EQ(r.code(), 7) << args.back() << r.out;
    }
}

// ------------------------------------------------------------ a host path typed as an option

TEST(HostConventions, AnUnknownOptionThatIsAHostPathSaysHowToNameIt)
{
    const std::string help = help_text();
    temp_dir dir;
    std::string folder = dir.dir("docs"), file = dir.file("notes.txt", "x");
    // The temporary folder's name is plain, so that the quoting below is all
    // that the names in it need.
    ASSERT_EQ(dir.path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-"),
              std::string::npos)
        << dir.path;
    std::string blank = dir.dir("a b"), quote = dir.file("it's", "x"), dollar = dir.file("$HOME;x", "x");
    std::string plain = dir.file("v1,2+x=y@home%-_.txt", "x");
    // The name suggested is one that a shell keeps whole when pasted.
    auto hint = [](const std::string &path, const std::string &name) {
        return path + " is a host path, not an option: name it " + name + ", or put /unix before it.\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{folder}, help + hint(folder, "Z:" + folder)},
        {{file, "more"}, help + hint(file, "Z:" + file)},
        {{"/b", "/wait", file}, help + hint(file, "Z:" + file)},
        {{blank}, help + hint(blank, "'Z:" + dir.path + "/a b'")},
        {{quote}, help + hint(quote, "'Z:" + dir.path + "/it'\\''s'")},
        {{dollar}, help + hint(dollar, "'Z:" + dir.path + "/$HOME;x'")},
        {{plain}, help + hint(plain, "Z:" + plain)},
        {{dir.path + "/missing"}, help},
        {{"/"}, help},  // the option prefix alone
        {{"/wai"}, help},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {vantle_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        result r = run(argv);
        EXPECT_EQ(r.code(), 1) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
}

// ------------------------------------------------------------ the working directory

// Permissions do not hold back the superuser: as root, the test runs vantle
// as nobody, when nobody can reach the built program at all.
std::vector<std::string> as_user()
{
    static const std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups"};
    if (geteuid() != 0)
        return {};
    std::vector<std::string> probe = prefix;
    probe.insert(probe.end(), {"test", "-x", vantle_path()});
    if (run(probe).code() != 0)
        return {"(none)"};
    return prefix;
}

result run_as_user(std::vector<std::string> argv, const std::string &cwd)
{
    std::vector<std::string> user = as_user();
    if (user.size() > 1)
        argv.insert(argv.begin(), user.begin(), user.end());
    return run(argv, options{.cwd = cwd});
}

TEST(HostConventions, AWorkingDirectoryThatCannotBeUsedIsNamedBeforeAnythingStarts)
{
    temp_dir dir;
    chmod(dir.path.c_str(), 0755);  // the unprivileged user must reach its contents
    std::string file = dir.file("notes.txt", "x", 0644);
    std::string locked = dir.dir("locked");
    chmod(locked.c_str(), 0600);  // readable, but may not be entered
    std::string marker = dir.path + "/started";
    std::string program = "Z:/bin/sh";
    std::vector<std::string> names = {dir.path + "/missing", z_name(dir.path + "/missing"), file, "notes.txt", ""};
    if (as_user().size() != 1)
        names.push_back(locked);
    else
        std::printf("(the folder that may not be entered is left out: as root, and nobody cannot reach %s)\n",
                    vantle_path().c_str());
    for (const std::string &d : names) {
        // A program started directly, and a document opened through the shell.
        for (std::vector<std::string> target :
             {std::vector<std::string>{program, "-c", "touch " + marker}, {"notes.txt"}}) {
            // The shell takes an empty folder as none given.
            if (d.empty() && target[0] == "notes.txt")
                continue;
            std::vector<std::string> argv = {vantle_path(), "/wait", "/d", d};
            argv.insert(argv.end(), target.begin(), target.end());
            result r = run_as_user(argv, dir.path);
            SCOPED_TRACE(d + " for " + target[0]);
            EXPECT_EQ(r.code(), 1);
            if (d.empty())  // shown as "", not as nothing
                EXPECT_EQ(r.out, failure_text + "\"\" is not a folder that can be used as a working directory.\n");
            else
                EXPECT_EQ(r.out, failure_text + d + " is not a folder that can be used as a working directory.\n");
            EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing may be started";
        }
    }
    // The same folders, usable, start the program there.
    chmod(locked.c_str(), 0755);
    result r = run_as_user({vantle_path(), "/wait", "/d", locked, program, "-c", "pwd"}, dir.path);
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, locked + "\n");
}

// ------------------------------------------------------------ execute permission

TEST(HostConventions, AProgramWithoutExecutePermissionIsRefusedAScriptIsADocument)
{
    temp_dir dir;
    std::string home = dir.dir("home");
    dir.dir("home/.local"), dir.dir("home/.local/share"), dir.dir("home/.local/share/applications");
    dir.dir("home/.config");
    // The desktop opens shell scripts with an application that exits 7.
    dir.file("home/.local/share/applications/quor-exit7.desktop",
             "[Desktop Entry]\nType=Application\nName=Exit seven\nExec=sh -c \"exit 7\" %f\n"
             "MimeType=application/x-shellscript;\n");
    dir.file("home/.config/mimeapps.list", "[Default Applications]\napplication/x-shellscript=quor-exit7.desktop\n");
    options env{.env = {{"HOME", home},
                        {"XDG_DATA_HOME", home + "/.local/share"},
                        {"XDG_CONFIG_HOME", home + "/.config"},
                        {"XDG_CACHE_HOME", home + "/.cache"}},
                .cwd = dir.path};

    std::string program = dir.path + "/true-copy";
    ASSERT_EQ(system(("cp /bin/true '" + program + "' && chmod 644 '" + program + "'").c_str()), 0);
    std::string script = dir.file("tool.sh", "#!/bin/sh\nexit 3\n", 0644);

    // Named as the user gave it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"true-copy"}, {"/wait", "true-copy"}, {"/b", "/wait", z_name(program)},
          {"/unix", program}}) {
        std::vector<std::string> argv = {vantle_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        result r = run(argv, env);
        const std::string &name = args.back();
        EXPECT_EQ(r.code(), 1) << name;
        EXPECT_EQ(r.out, failure_text + "You are not allowed to use " + name + ".\n" + name +
                             " is a program without execute permission.\n")
            << name;
    }
    // The host syntax: one line on standard error.
    result host = run({vantle_path(), "-w", "./true-copy"}, env);
    EXPECT_EQ(host.code(), 1);
    EXPECT_EQ(host.out, "");
    EXPECT_EQ(host.err, "vantle: ./true-copy is a program without execute permission.\n");

    // The script is opened as the document its type says, by its application.
    result r = run({vantle_path(), "/wait", "tool.sh"}, env);
    EXPECT_EQ(r.code(), 7) << r.out << r.err;
    // With execute permission both are started directly.
    chmod(program.c_str(), 0755);
    chmod(script.c_str(), 0755);
    EXPECT_EQ(run({vantle_path(), "/wait", "true-copy"}, env).code(), 0);
    EXPECT_EQ(run({vantle_path(), "/wait", "tool.sh"}, env).code(), 3);
}

}  // namespace
