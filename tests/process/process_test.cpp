// Processes on the host: what CreateProcessW's options really give the child
// (checked through the probe's report), exit codes and signal deaths through
// the wait and through ExitProcess, and kill-on-close jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "host.h"
#include "kernel/kernel_internal.h"
#include "kernel/process_internal.h"
#include "probe.h"
#include "run.h"
#include "windows.h"

using namespace quor::test;
using quor::host::host_from_utf16;
using quor::host::name_from_host_path;
using quor::host::utf16_from_host;

namespace {

using vars = std::map<std::string, std::string>;

constexpr DWORD signal_code(int sig) { return 0x80000000u + DWORD(sig); }

// Environment variables for the probe, set for the life of the object.
struct probe_env {
    explicit probe_env(std::map<std::string, std::string> vars) : names()
    {
        for (const auto &[k, v] : vars) {
            setenv(k.c_str(), v.c_str(), 1);
            names.push_back(k);
        }
    }
    ~probe_env()
    {
        for (const auto &k : names)
            unsetenv(k.c_str());
    }
    std::vector<std::string> names;
};

std::u16string probe_name() { return name_from_host_path(probe_path()); }

std::u16string in_quotes(const std::u16string &s) { return u"\"" + s + u"\""; }

struct launch {
    std::u16string application = probe_name();
    std::u16string command_line;  // empty: "\"probe\" "
    BOOL inherit = FALSE;
    DWORD flags = 0;
    const WCHAR *directory = nullptr;
    STARTUPINFOEXW si{};
};

// CreateProcessW as the launcher calls it; the result, with the last error.
BOOL create(launch &l, PROCESS_INFORMATION &pi, DWORD *error = nullptr)
{
    std::u16string line = l.command_line.empty() ? in_quotes(l.application) + u" " : l.command_line;
    if (!l.si.StartupInfo.cb)
        l.si.StartupInfo.cb = sizeof(STARTUPINFOW);
    SetLastError(0);
    errno = EACCES;  // left over from anything the caller did: never the reason given
    BOOL ok = CreateProcessW(l.application.c_str(), line.data(), nullptr, nullptr, l.inherit, l.flags, nullptr,
                             l.directory, &l.si.StartupInfo, &pi);
    if (error)
        *error = GetLastError();
    return ok;
}

DWORD wait_exit_code(HANDLE process)
{
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

// Runs the probe to its end and reads its report.
probe_report run_probe(launch &l, std::map<std::string, std::string> vars = {})
{
    temp_dir tmp;
    std::string out = tmp.path + "/report";
    vars["QUOR_PROBE_OUT"] = out;
    probe_env env(vars);
    PROCESS_INFORMATION pi{};
    DWORD error = 0;
    if (!create(l, pi, &error)) {
        ADD_FAILURE() << "CreateProcessW failed with " << error;
        return {};
    }
    EXPECT_EQ(wait_exit_code(pi.hProcess), 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    auto r = read_probe_report(out);
    EXPECT_TRUE(r);
    return r ? *r : probe_report{};
}

std::vector<std::string> arguments(const probe_report &r)
{
    return r.argv.empty() ? r.argv : std::vector<std::string>(r.argv.begin() + 1, r.argv.end());
}

// Waits up to 10 s for a file to appear.
bool wait_until_file(const std::string &path)
{
    for (int i = 0; i < 1000; i++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits for pid (a child of this process) up to ms; its status, or -1.
int wait_child(pid_t pid, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status;
    while (std::chrono::steady_clock::now() < end) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

bool wait_for_file(const std::string &path, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    struct stat st;
    while (std::chrono::steady_clock::now() < end) {
        if (stat(path.c_str(), &st) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether the host lets this user set a nice value, asked of the host itself.
bool nice_allowed(int nice)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : 1);
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The launcher's own end, in a forked process: start the probe, wait as the
// launcher does, and pass the code on through ExitProcess.
// With a job, as the launcher does it: the job first, with this process in it,
// so that the child is born in the job and tied to this process from its start.
[[noreturn]] void launcher_like(launch l, bool job)
{
    HANDLE h = nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    if (job) {
        h = CreateJobObjectA(nullptr, nullptr);
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof(info));
        AssignProcessToJobObject(h, GetCurrentProcess());
    }
    PROCESS_INFORMATION pi{};
    if (!create(l, pi))
        _exit(100);
    SetConsoleCtrlHandler(nullptr, TRUE);
    if (job) {
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof(info));
        AssignProcessToJobObject(h, pi.hProcess);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 101;
    GetExitCodeProcess(pi.hProcess, &code);
    ExitProcess(code);
}

}  // namespace

// ---------------------------------------------------------------- splitting

struct split_case {
    const char16_t *line;
    std::vector<std::u16string> args;
};

TEST(SplitCommandLine, Cases)
{
    const split_case cases[] = {
        {u"", {}},
        {u"  \t ", {}},
        {u"a b\tc", {u"a", u"b", u"c"}},
        {u"  a   b  ", {u"a", u"b"}},
        {u"\"a b\" c", {u"a b", u"c"}},
        {u"\"\"", {u""}},
        {u"a \"\" b", {u"a", u"", u"b"}},
        {u"a\"b c\"d", {u"ab cd"}},
        {u"\"a\tb\"", {u"a\tb"}},
        {u"a\\b\\\\c", {u"a\\b\\\\c"}},        // backslashes not before a quote
        {u"a\\\"b", {u"a\"b"}},                // 1 backslash + quote: literal quote
        {u"a\\\\\"b c\"", {u"a\\b c"}},        // 2 backslashes + quote: one backslash, toggle
        {u"a\\\\\\\"b", {u"a\\\"b"}},          // 3: one backslash, literal quote
        {u"\"a\\\\\" b", {u"a\\", u"b"}},      // trailing backslashes doubled before the quote
        {u"\"a\"\"b\" c", {u"a\"b", u"c"}},    // "" inside quotes: a literal quote
        {u"\"a\\\"b\"", {u"a\"b"}},
        {u"\"unterminated a", {u"unterminated a"}},
        {u"trailing\\", {u"trailing\\"}},
        {u"\"\"\"\"", {u"\""}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quor::kernel::split_command_line(c.line), c.args) << host_from_utf16(c.line);
}

// Any argument vector quoted by the platform's rules comes back from the split
// exactly.
TEST(SplitCommandLine, GivesBackQuotedArguments)
{
    const char16_t alphabet[] = {u'a', u' ', u'\t', u'"', u'\\', u'\\', u'\xe9', u'\x65e5', u'\xdcff', u'\xd83d', u'\xde00'};
    srand(12345);
    for (int round = 0; round < 3000; round++) {
        std::vector<std::u16string> args(size_t(rand() % 5));
        std::u16string line;
        for (auto &a : args) {
            a.resize(size_t(rand() % 7));
            for (auto &c : a)
                c = alphabet[size_t(rand()) % std::size(alphabet)];
            line += (rand() % 2 ? u"\t" : u" ") + quor::kernel::quote_argument(a) + (rand() % 2 ? u"  " : u"");
        }
        ASSERT_EQ(quor::kernel::split_command_line(line), args) << host_from_utf16(line);
    }
}

// ---------------------------------------------------------------- arguments

TEST(CreateProcess, AwkwardArgumentsArriveExactly)
{
    struct argument_case {
        std::u16string params;
        std::vector<std::string> args;
    };
    const argument_case cases[] = {
        {u"", {}},
        {u"plain two", {"plain", "two"}},
        {u"\"with blank\" \"\" \"\"", {"with blank", "", ""}},
        {u"\"tab\there\"\tnext", {"tab\there", "next"}},
        {u"\"say \\\"hi\\\"\" a\\\\b", {"say \"hi\"", "a\\\\b"}},
        {u"\"ends in backslash\\\\\" \\\\\\\\server\\share", {"ends in backslash\\", "\\\\\\\\server\\share"}},
        {u"caf\u00e9 \u65e5\u672c \U0001F600", {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}},
        {std::u16string(u"raw") + char16_t(0xdc00 + 0xff) + char16_t(0xdc00 + 0xc3) + u" x", {"raw\xff\xc3", "x"}},
        {u"\"*?<>|&;$`\"", {"*?<>|&;$`"}},
    };
    for (const auto &c : cases) {
        launch l;
        l.command_line = in_quotes(l.application) + u" " + c.params;
        probe_report r = run_probe(l);
        EXPECT_EQ(arguments(r), c.args) << host_from_utf16(c.params);
        ASSERT_FALSE(r.argv.empty());
        EXPECT_EQ(r.argv[0], probe_path());
    }
}

TEST(CreateProcess, DirectoryAndEnvironment)
{
    temp_dir tmp;
    std::string dir = tmp.dir("work dir");
    std::u16string dir_name = name_from_host_path(dir);
    launch l;
    l.directory = dir_name.c_str();
    probe_report r = run_probe(l, {{"QUOR_TEST_MARK", "marked \xff"}});
    EXPECT_EQ(r.cwd, dir);
    EXPECT_EQ(r.env["QUOR_TEST_MARK"], "marked \xff");

    launch here;
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(run_probe(here).cwd, cwd);
}

// ---------------------------------------------------------------- failures

TEST(CreateProcess, FailureCodes)
{
    temp_dir tmp;
    std::string doc = tmp.file("doc.txt", "text", 0644);
    std::string text_x = tmp.file("text-x", "just words\n", 0755);
    std::string no_interp = tmp.file("no-interp", "#!/nonexistent/shell\n", 0755);
    std::string dir = tmp.dir("folder");
    std::string file = tmp.file("file", "", 0644);
    struct failure_case {
        std::string application;
        std::string directory;  // "" = none
        DWORD error;
    };
    const failure_case cases[] = {
        {tmp.path + "/missing", "", ERROR_FILE_NOT_FOUND},
        {tmp.path + "/missing-dir/prog", "", ERROR_PATH_NOT_FOUND},
        {doc, "", ERROR_ACCESS_DENIED},        // no execute permission
        {dir, "", ERROR_ACCESS_DENIED},        // a directory
        {text_x, "", ERROR_BAD_EXE_FORMAT},    // executable, but nothing the host can run
        {no_interp, "", ERROR_BAD_EXE_FORMAT}, // its interpreter is missing
        {probe_path(), tmp.path + "/missing", ERROR_DIRECTORY},
        {probe_path(), tmp.path + "/missing/deeper", ERROR_DIRECTORY},  // one code for any unusable folder
        {probe_path(), file, ERROR_DIRECTORY},
    };
    for (const auto &c : cases) {
        launch l;
        l.application = name_from_host_path(c.application);
        std::u16string d = name_from_host_path(c.directory);
        if (!c.directory.empty())
            l.directory = d.c_str();
        PROCESS_INFORMATION pi{};
        DWORD error = 0;
        EXPECT_FALSE(create(l, pi, &error)) << c.application;
        EXPECT_EQ(error, c.error) << c.application << " in " << c.directory;
    }
}

// ---------------------------------------------------------------- planning

// CreateProcessW's plan, made without starting anything: the image is a
// script that would leave a mark if it ever ran.
TEST(Plan, WhatTheChildIsToBe)
{
    temp_dir tmp;
    std::string mark = tmp.path + "/ran";
    std::string image = tmp.file("image", "#!/bin/sh\ntouch '" + mark + "'\n", 0755);
    std::string folder = tmp.dir("folder");
    std::u16string name = name_from_host_path(image), folder_name = name_from_host_path(folder);
    using quor::process::creation_plan;
    struct plan_case {
        const char *what;
        std::u16string application;  // empty: taken from the command line
        std::u16string command_line;
        BOOL inherit;
        DWORD flags;
        const WCHAR *directory;
        std::function<void(const creation_plan &)> check;
    };
    const std::vector<std::string> just_image{image};
    const plan_case cases[] = {
        {"defaults", name, in_quotes(name) + u" ", FALSE, 0, nullptr,
         [&](const creation_plan &p) {
             EXPECT_EQ(p.path, image);
             EXPECT_EQ(p.args, just_image);
             EXPECT_FALSE(p.own_environment);
             EXPECT_FALSE(p.change_directory);
             EXPECT_FALSE(p.set_nice);
             EXPECT_FALSE(p.new_session);
             EXPECT_FALSE(p.new_group);
             EXPECT_FALSE(p.stdin_from_null);
             EXPECT_TRUE(p.only_standard_fds);
         }},
        {"arguments split, argument zero is the host path", name, u"whatever a \"b c\" d\\\"e", FALSE, 0, nullptr,
         [&](const creation_plan &p) {
             EXPECT_EQ(p.args, (std::vector<std::string>{image, "a", "b c", "d\"e"}));
         }},
        {"image from the command line", u"", in_quotes(name) + u" x", FALSE, 0, nullptr,
         [&](const creation_plan &p) {
             EXPECT_EQ(p.path, image);
             EXPECT_EQ(p.args, (std::vector<std::string>{image, "x"}));
         }},
        {"inherited handles", name, u"x", TRUE, 0, nullptr,
         [](const creation_plan &p) { EXPECT_FALSE(p.only_standard_fds); }},
        {"lowest of several classes", name, u"x", FALSE, HIGH_PRIORITY_CLASS | IDLE_PRIORITY_CLASS, nullptr,
         [](const creation_plan &p) {
             EXPECT_TRUE(p.set_nice);
             EXPECT_EQ(p.nice, 19);
         }},
        {"normal class", name, u"x", FALSE, NORMAL_PRIORITY_CLASS, nullptr,
         [](const creation_plan &p) {
             EXPECT_TRUE(p.set_nice);
             EXPECT_EQ(p.nice, 0);
         }},
        {"new console", name, u"x", FALSE, CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP, nullptr,
         [](const creation_plan &p) {
             EXPECT_TRUE(p.new_session);
             EXPECT_FALSE(p.new_group);
             EXPECT_EQ(p.stdin_from_null, isatty(0) == 1);
         }},
        {"new group", name, u"x", FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
         [](const creation_plan &p) {
             EXPECT_FALSE(p.new_session);
             EXPECT_TRUE(p.new_group);
         }},
        {"directory", name, u"x", FALSE, 0, folder_name.c_str(),
         [&](const creation_plan &p) {
             EXPECT_TRUE(p.change_directory);
             EXPECT_EQ(p.directory, folder);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        creation_plan plan;
        DWORD error = quor::process::plan_process(
            {c.application.empty() ? nullptr : c.application.c_str(), c.command_line.c_str(), c.inherit, c.flags,
             nullptr, c.directory, &si},
            plan);
        ASSERT_EQ(error, DWORD(ERROR_SUCCESS));
        c.check(plan);
    }

    // An environment block of its own, in either width.
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    const char narrow[] = "A=1\0B=\xff\0";
    creation_plan plan;
    ASSERT_EQ(quor::process::plan_process({name.c_str(), nullptr, FALSE, 0, (LPVOID)narrow, nullptr, &si}, plan),
              DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(plan.own_environment);
    EXPECT_EQ(plan.env, (std::vector<std::string>{"A=1", "B=\xff"}));
    const char16_t wide[] = u"C=\u00e9\0";
    creation_plan wide_plan;
    ASSERT_EQ(quor::process::plan_process(
                  {name.c_str(), nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, (LPVOID)wide, nullptr, &si}, wide_plan),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(wide_plan.env, (std::vector<std::string>{"C=\xc3\xa9"}));

    // Planning ran nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0);
}

// What the plan refuses, with the code CreateProcessW fails with.
TEST(Plan, Refusals)
{
    temp_dir tmp;
    std::string file = tmp.file("file", "", 0644);
    std::u16string probe = name_from_host_path(probe_path());
    std::u16string missing = name_from_host_path(tmp.path + "/missing");
    std::u16string missing_dir = name_from_host_path(tmp.path + "/missing-dir/prog");
    std::u16string file_name = name_from_host_path(file);
    std::u16string gone_folder = name_from_host_path(tmp.path + "/missing/deeper");
    std::vector<uint64_t> memory(1024 / 8);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
    SIZE_T size = 1024;
    InitializeProcThreadAttributeList(list, 1, 0, &size);
#if defined(__x86_64__)
    USHORT other = IMAGE_FILE_MACHINE_ARM64;
#else
    USHORT other = IMAGE_FILE_MACHINE_AMD64;
#endif
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &other, 2, nullptr, nullptr);
    struct refusal {
        const char *what;
        const WCHAR *application;
        const WCHAR *command_line;
        DWORD flags;
        const WCHAR *directory;
        DWORD cb;
        DWORD error;
    };
    const refusal cases[] = {
        {"no names", nullptr, nullptr, 0, nullptr, sizeof(STARTUPINFOW), ERROR_INVALID_PARAMETER},
        {"start-up block too small", probe.c_str(), nullptr, 0, nullptr, sizeof(STARTUPINFOW) - 1,
         ERROR_INVALID_PARAMETER},
        {"extended flag with the plain block", probe.c_str(), nullptr, EXTENDED_STARTUPINFO_PRESENT, nullptr,
         sizeof(STARTUPINFOW), ERROR_INVALID_PARAMETER},
        {"missing file", missing.c_str(), nullptr, 0, nullptr, sizeof(STARTUPINFOW), ERROR_FILE_NOT_FOUND},
        {"missing folder", missing_dir.c_str(), nullptr, 0, nullptr, sizeof(STARTUPINFOW), ERROR_PATH_NOT_FOUND},
        {"another machine", probe.c_str(), nullptr, EXTENDED_STARTUPINFO_PRESENT, nullptr, sizeof(STARTUPINFOEXW),
         ERROR_EXE_MACHINE_TYPE_MISMATCH},
        {"directory is a file", probe.c_str(), nullptr, 0, file_name.c_str(), sizeof(STARTUPINFOW), ERROR_DIRECTORY},
        {"directory missing", probe.c_str(), nullptr, 0, missing.c_str(), sizeof(STARTUPINFOW), ERROR_DIRECTORY},
        {"directory's folder missing", probe.c_str(), nullptr, 0, gone_folder.c_str(), sizeof(STARTUPINFOW),
         ERROR_DIRECTORY},
    };
    for (const auto &c : cases) {
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = c.cb;
        si.lpAttributeList = list;
        quor::process::creation_plan plan;
        EXPECT_EQ(quor::process::plan_process({c.application, c.command_line, FALSE, c.flags, nullptr, c.directory,
                                               &si.StartupInfo},
                                              plan),
                  c.error)
            << c.what;
    }
}

TEST(BinaryType, ImagesAndDocuments)
{
    temp_dir tmp;
    // An ELF header of the 32-bit class is enough for the type; it is not run.
    std::string elf32("\x7f" "ELF\x01\x01\x01", 7);
    elf32.resize(64, '\0');
    struct type_case {
        std::string path;
        BOOL ok;
        DWORD type_or_error;
    };
    const type_case cases[] = {
        {probe_path(), TRUE, SCS_64BIT_BINARY},
        {tmp.file("elf32", elf32, 0755), TRUE, SCS_32BIT_BINARY},
        {tmp.file("script", "#!/bin/sh\nexit 0\n", 0755), TRUE, SCS_POSIX_BINARY},
        {tmp.file("script-no-x", "#!/bin/sh\nexit 0\n", 0644), FALSE, ERROR_BAD_EXE_FORMAT},
        {tmp.file("doc.txt", "hello", 0755), FALSE, ERROR_BAD_EXE_FORMAT},
        {tmp.file("empty", "", 0755), FALSE, ERROR_BAD_EXE_FORMAT},
        {tmp.dir("dir"), FALSE, ERROR_BAD_EXE_FORMAT},
        {tmp.path + "/missing", FALSE, ERROR_FILE_NOT_FOUND},
        {tmp.path + "/missing-dir/x", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        DWORD type = 999;
        SetLastError(0);
        BOOL ok = GetBinaryTypeW(name_from_host_path(c.path).c_str(), &type);
        EXPECT_EQ(ok, c.ok) << c.path;
        EXPECT_EQ(ok ? type : GetLastError(), c.type_or_error) << c.path;
    }
}

// ---------------------------------------------------------------- machine

TEST(AttributeList, SizeRulesAndValues)
{
    SIZE_T size = 0;
    SetLastError(0);
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(size, 0u);
    ASSERT_LE(size, 1024u);

    std::vector<uint64_t> memory(1024 / 8);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
    SIZE_T small = size - 1;
    EXPECT_FALSE(InitializeProcThreadAttributeList(list, 1, 0, &small));
    EXPECT_EQ(small, size);
    SIZE_T big = 1024;
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &big));

    DWORD wide = IMAGE_FILE_MACHINE_AMD64;
    SetLastError(0);
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &wide, sizeof(wide), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    USHORT machine = IMAGE_FILE_MACHINE_ARM64;
    EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2, nullptr, nullptr));
    machine = IMAGE_FILE_MACHINE_AMD64;  // the value was taken when given
    EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2, nullptr, nullptr));
    DeleteProcThreadAttributeList(list);
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2, nullptr, nullptr));
}

TEST(CreateProcess, ForcedMachine)
{
#if defined(__x86_64__)
    const USHORT native = IMAGE_FILE_MACHINE_AMD64, other[] = {IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_ARMNT};
#elif defined(__aarch64__)
    const USHORT native = IMAGE_FILE_MACHINE_ARM64, other[] = {IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_ARMNT};
#endif
    temp_dir tmp;
    // A script runs on its interpreter's machine.
    std::string script = tmp.file("script", "#!" + probe_path() + "\n", 0755);
    std::vector<uint64_t> memory(1024 / 8);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
    auto forced = [&](const std::string &image, USHORT machine, DWORD *error) {
        SIZE_T size = 1024;
        InitializeProcThreadAttributeList(list, 1, 0, &size);
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 2, nullptr, nullptr);
        launch l;
        l.application = name_from_host_path(image);
        l.si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        l.si.lpAttributeList = list;
        l.flags = EXTENDED_STARTUPINFO_PRESENT;
        PROCESS_INFORMATION pi{};
        BOOL ok = create(l, pi, error);
        if (ok) {
            EXPECT_EQ(wait_exit_code(pi.hProcess), 0u);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        return ok;
    };
    for (const auto &image : {probe_path(), script}) {
        DWORD error = 0;
        EXPECT_TRUE(forced(image, native, &error)) << image << " error " << error;
        for (USHORT m : other) {
            EXPECT_FALSE(forced(image, m, &error)) << image << " machine " << m;
            EXPECT_EQ(error, DWORD(ERROR_EXE_MACHINE_TYPE_MISMATCH));
        }
    }
}

// ---------------------------------------------------------------- descriptors, signals, priority

TEST(CreateProcess, DescriptorInheritance)
{
    int plain = open("/dev/null", O_RDONLY);
    int cloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 3);
    ASSERT_GE(cloexec, 3);
    launch standard;
    EXPECT_EQ(run_probe(standard).fds, (std::vector<int>{0, 1, 2}));
    launch all;
    all.inherit = TRUE;
    std::vector<int> fds = run_probe(all).fds;
    EXPECT_NE(std::find(fds.begin(), fds.end(), plain), fds.end());
    EXPECT_EQ(std::find(fds.begin(), fds.end(), cloexec), fds.end());
    EXPECT_EQ(fds[0], 0);
    close(plain);
    close(cloexec);
}

// What this process ignores or blocks for itself after its start (here SIGUSR2,
// Ctrl+C as the waiting launcher ignores it, SIGUSR1 blocked) does not reach a
// child: it starts with the dispositions this process was given, which under
// the test runner are all defaults, and with nothing blocked. (The platform
// changes its dispositions through set_disposition, which notes what was
// given; so does this test.)
TEST(CreateProcess, ChildStartsWithDefaultSignals)
{
    struct sigaction ign {}, old_usr2, old_int;
    ign.sa_handler = SIG_IGN;
    quor::process::set_disposition(SIGUSR2, &ign, &old_usr2);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    sigaction(SIGINT, nullptr, &old_int);
    EXPECT_EQ(old_int.sa_handler, SIG_IGN);  // this process ignores Ctrl+C now
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &old_mask);

    launch l;
    probe_report r = run_probe(l);
    EXPECT_TRUE(r.ignored_signals.empty()) << r.ignored_signals.size() << " ignored, first " << r.ignored_signals[0];
    EXPECT_TRUE(r.blocked_signals.empty());

    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    SetConsoleCtrlHandler(nullptr, FALSE);
    quor::process::set_disposition(SIGUSR2, &old_usr2, nullptr);
}

TEST(CreateProcess, PriorityClassesBecomeNiceValues)
{
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    struct class_case {
        DWORD flags;
        int nice;
    };
    const class_case cases[] = {
        {IDLE_PRIORITY_CLASS, 19},
        {BELOW_NORMAL_PRIORITY_CLASS, 10},
        {NORMAL_PRIORITY_CLASS, 0},
        {ABOVE_NORMAL_PRIORITY_CLASS, -5},
        {HIGH_PRIORITY_CLASS, -10},
        {REALTIME_PRIORITY_CLASS, -20},
        {IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS, 19},             // the lowest given wins
        {BELOW_NORMAL_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS, 10},
    };
    int previous = 100;
    for (const auto &c : cases) {
        launch l;
        l.flags = c.flags;
        int expected = nice_allowed(c.nice) ? c.nice : own;  // else noted, and the child starts anyway
        int got = run_probe(l).nice;
        EXPECT_EQ(got, expected) << std::hex << c.flags;
        if (c.flags & (c.flags - 1))
            continue;
        EXPECT_LE(got, previous) << "classes out of order at " << std::hex << c.flags;
        previous = got;
    }
    launch none;
    EXPECT_EQ(run_probe(none).nice, own);
}

// A class the user may not have: the launch goes on at the launcher's own nice
// value, and the platform's channel says so. Run as an unprivileged user (root
// drops to nobody for it).
TEST(CreateProcess, PriorityTheUserMayNotHaveIsNoted)
{
    temp_dir tmp;
    chmod(tmp.path.c_str(), 0777);
    std::string out = tmp.path + "/report";
    std::vector<std::string> argv = {vantle_path(), "/b", "/wait", "/high",
                                     host_from_utf16(probe_name())};
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    else if (nice_allowed(-10))
        GTEST_SKIP() << "this user may raise priorities";
    options opt;
    opt.env = {{"QUOR_PROBE_OUT", out}, {"QUORDEBUG", "warn+process"}};
    result res = run(argv, opt);
    ASSERT_EQ(res.code(), 0) << res.out << res.err;
    auto r = read_probe_report(out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nice, getpriority(PRIO_PROCESS, 0));
    EXPECT_NE(res.err.find("warn:process"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("nice -10"), std::string::npos) << res.err;
}

// ---------------------------------------------------------------- waiting

TEST(Wait, TimeoutsStillActiveAndIds)
{
    temp_dir tmp;
    std::string out = tmp.path + "/report";
    probe_env env(vars{{"QUOR_PROBE_OUT", out}, {"QUOR_PROBE_SLEEP_MS", "300"}, {"QUOR_PROBE_EXIT", "9"}});
    launch l;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(create(l, pi));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), DWORD(WAIT_OBJECT_0));  // the same child
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 9u);
    auto r = read_probe_report(out);
    ASSERT_TRUE(r);
    EXPECT_EQ(GetProcessId(pi.hProcess), DWORD(r->pid));
    EXPECT_EQ(pi.dwProcessId, DWORD(r->pid));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Wait, ExitCodesAndSignalDeaths)
{
    struct end_case {
        std::map<std::string, std::string> vars;
        DWORD code;
    };
    const end_case cases[] = {
        {{}, 0},
        {{{"QUOR_PROBE_EXIT", "3"}}, 3},
        {{{"QUOR_PROBE_EXIT", "255"}}, 255},
        {{{"QUOR_PROBE_SIGNAL", "15"}}, signal_code(SIGTERM)},
        {{{"QUOR_PROBE_SIGNAL", "9"}}, signal_code(SIGKILL)},
        {{{"QUOR_PROBE_SIGNAL", "11"}}, signal_code(SIGSEGV)},
    };
    for (const auto &c : cases) {
        probe_env env(c.vars);
        launch l;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(create(l, pi));
        EXPECT_EQ(wait_exit_code(pi.hProcess), c.code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

// Inherited from some parents; the children must still give their codes.
TEST(Wait, ExitCodeEvenWhenSigchldWasIgnored)
{
    struct sigaction ign {}, old;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    probe_env env(vars{{"QUOR_PROBE_EXIT", "5"}});
    launch l;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(create(l, pi));
    EXPECT_EQ(wait_exit_code(pi.hProcess), 5u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    sigaction(SIGCHLD, &old, nullptr);
}

TEST(Wait, HandleForAChildStartedElsewhere)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(42);
    HANDLE h = quor::kernel::new_process_handle(pid);
    ASSERT_TRUE(h);
    EXPECT_EQ(GetProcessId(h), DWORD(pid));
    EXPECT_EQ(wait_exit_code(h), 42u);
    CloseHandle(h);
}

// The launcher's parent sees the child's own end: the same exit status, or the
// same signal (without a core file of the launcher).
TEST(ExitProcess, PassesTheChildsEndOn)
{
    struct pass_case {
        std::map<std::string, std::string> vars;
        bool signalled;
        int value;
    };
    const pass_case cases[] = {
        {{{"QUOR_PROBE_EXIT", "0"}}, false, 0},
        {{{"QUOR_PROBE_EXIT", "7"}}, false, 7},
        {{{"QUOR_PROBE_EXIT", "255"}}, false, 255},
        {{{"QUOR_PROBE_SIGNAL", "2"}}, true, SIGINT},  // the launcher itself ignores SIGINT
        {{{"QUOR_PROBE_SIGNAL", "15"}}, true, SIGTERM},
        {{{"QUOR_PROBE_SIGNAL", "9"}}, true, SIGKILL},
        {{{"QUOR_PROBE_SIGNAL", "11"}}, true, SIGSEGV},
        {{{"QUOR_PROBE_SIGNAL", "6"}}, true, SIGABRT},
    };
    for (const auto &c : cases) {
        probe_env env(c.vars);
        pid_t pid = fork();
        if (pid == 0)
            launcher_like(launch{}, true);
        int status = wait_child(pid, 10000);
        ASSERT_NE(status, -1);
        if (c.signalled) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), c.value);
            EXPECT_FALSE(WCOREDUMP(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.value);
        }
    }
}

// Codes that are no signal death end as exit statuses: a stop signal is never
// a death, and the host keeps eight bits of any other code.
TEST(ExitProcess, CodesThatAreNoDeath)
{
    const std::pair<DWORD, int> cases[] = {
        {signal_code(SIGSTOP), 128 + SIGSTOP}, {signal_code(SIGTSTP), 128 + SIGTSTP}, {259, 3}, {0x80000000u, 0}};
    for (const auto &[code, status] : cases) {
        pid_t pid = fork();
        if (pid == 0)
            ExitProcess(code);
        int got = wait_child(pid, 5000);
        ASSERT_TRUE(WIFEXITED(got)) << std::hex << code << " gave status " << got;
        EXPECT_EQ(WEXITSTATUS(got), status) << std::hex << code;
    }
}

// What the C runtime still holds in its buffers is written before the end.
TEST(ExitProcess, FlushesBufferedOutput)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        static char buffer[BUFSIZ];
        setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
        fputs("held in the buffer", stdout);
        ExitProcess(0);
    }
    close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
        got.append(buf, size_t(n));
    close(out[0]);
    int status = wait_child(pid, 5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, "held in the buffer");
}

// ---------------------------------------------------------------- jobs

struct Job : ::testing::Test {
    // Orphans come to this process, so their end can be seen and reaped.
    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // A launcher-like owner of a sleeping probe that starts a grandchild; the
    // probe's report once it is there.
    probe_report start_owner(bool kill_on_close, pid_t &owner, const std::string &out)
    {
        probe_env env(vars{{"QUOR_PROBE_OUT", out}, {"QUOR_PROBE_SLEEP_MS", "30000"}, {"QUOR_PROBE_CHILD", "1"}});
        owner = fork();
        if (owner == 0) {
            if (kill_on_close)
                launcher_like(launch{}, true);
            launcher_like(launch{}, false);
        }
        EXPECT_TRUE(wait_for_file(out, 10000));
        auto r = read_probe_report(out);
        EXPECT_TRUE(r);
        return r ? *r : probe_report{};
    }
};

TEST_F(Job, KillsTheChildWhenItsOwnerIsKilledButNotTheGrandchild)
{
    temp_dir tmp;
    pid_t owner;
    probe_report r = start_owner(true, owner, tmp.path + "/report");
    ASSERT_GT(r.pid, 0);
    ASSERT_GT(r.grandchild, 0);
    kill(owner, SIGKILL);
    EXPECT_NE(wait_child(owner, 5000), -1);

    int status = wait_child(pid_t(r.pid), 1000);  // within a second
    ASSERT_NE(status, -1) << "the child outlived its job";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(waitpid(pid_t(r.grandchild), nullptr, WNOHANG), 0) << "the grandchild was killed too";
    kill(pid_t(r.grandchild), SIGKILL);
    wait_child(pid_t(r.grandchild), 5000);
}

TEST_F(Job, WithoutKillOnCloseTheChildLivesOn)
{
    temp_dir tmp;
    pid_t owner;
    probe_report r = start_owner(false, owner, tmp.path + "/report");
    ASSERT_GT(r.pid, 0);
    kill(owner, SIGKILL);
    EXPECT_NE(wait_child(owner, 5000), -1);
    EXPECT_EQ(wait_child(pid_t(r.pid), 300), -1);
    kill(pid_t(r.pid), SIGKILL);
    kill(pid_t(r.grandchild), SIGKILL);
    wait_child(pid_t(r.pid), 5000);
    wait_child(pid_t(r.grandchild), 5000);
}

TEST_F(Job, ClosingTheJobKillsItsProcess)
{
    probe_env env(vars{{"QUOR_PROBE_SLEEP_MS", "30000"}});
    launch l;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(create(l, pi));
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    EXPECT_FALSE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, 100));
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info)));
    ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 100), DWORD(WAIT_TIMEOUT));
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 2000), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, signal_code(SIGKILL));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// The children of this process that carry a name, by pid.
std::vector<pid_t> children_named(const std::string &name)
{
    std::vector<pid_t> found;
    std::ifstream list("/proc/self/task/" + std::to_string(gettid()) + "/children");
    for (pid_t pid; list >> pid;) {
        std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (comm == name + "\n")
            found.push_back(pid);
    }
    return found;
}

// A watchdog is born on its owner's CPU, and neither stays tied to it: the
// owner has its own CPUs back at once, the watchdog takes the same ones.
TEST_F(Job, TheWatchdogAndItsOwnerKeepTheOwnersCpus)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    // Two CPUs of those this test may use, so that "the same CPUs" is not
    // simply "every CPU".
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; cpu++)
        if (CPU_ISSET(cpu, &all))
            CPU_SET(cpu, &two);
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "this test may use one CPU only: there is nothing to tie a process to";
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    // The tests after this one get every CPU back, however this one ends.
    struct cpus_back {
        cpu_set_t set;
        ~cpus_back() { sched_setaffinity(0, sizeof(set), &set); }
    } back{all};
    auto cpus_of = [](pid_t pid) {
        cpu_set_t s;
        CPU_ZERO(&s);
        EXPECT_EQ(sched_getaffinity(pid, sizeof(s), &s), 0);
        return s;
    };

    probe_env env(vars{{"QUOR_PROBE_SLEEP_MS", "30000"}});
    launch l;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(create(l, pi));
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info)));
    // Those of other tests that came here as orphans are not this one's.
    std::vector<pid_t> others = children_named("quor-job");
    ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    cpu_set_t mine = cpus_of(0);
    EXPECT_TRUE(CPU_EQUAL(&mine, &two)) << "this process is left on " << CPU_COUNT(&mine) << " CPUs";

    std::vector<pid_t> dogs;
    ASSERT_TRUE(wait_until(
        [&] {
            dogs = children_named("quor-job");
            std::erase_if(dogs, [&](pid_t p) { return std::find(others.begin(), others.end(), p) != others.end(); });
            return dogs.size() == 1;
        },
        5000));
    // The watchdog names itself first, then takes its CPUs back.
    cpu_set_t its;
    bool same = wait_until(
        [&] {
            its = cpus_of(dogs[0]);
            return bool(CPU_EQUAL(&its, &two));
        },
        5000);
    EXPECT_TRUE(same) << "the watchdog is left on " << CPU_COUNT(&its) << " CPUs";

    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 2000), DWORD(WAIT_OBJECT_0));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// While this process is in a kill-on-close job, the children it creates are
// born in the job: closing the job ends them without any assignment. With
// silent breakaway they are not in it and live on.
TEST_F(Job, ChildrenOfThisProcessAreBornInItsJob)
{
    for (bool breakaway : {false, true}) {
        probe_env env(vars{{"QUOR_PROBE_SLEEP_MS", "30000"}});
        HANDLE job = CreateJobObjectA(nullptr, nullptr);
        ASSERT_TRUE(job);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway ? JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK : 0);
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info)));
        ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
        launch l;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(create(l, pi));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 100), DWORD(WAIT_TIMEOUT));
        CloseHandle(job);
        if (breakaway) {
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 300), DWORD(WAIT_TIMEOUT)) << "a child that broke away was killed";
            kill(pid_t(pi.dwProcessId), SIGKILL);
        }
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 2000), DWORD(WAIT_OBJECT_0));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, signal_code(SIGKILL));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

// ---------------------------------------------------------------- handles

// A handle that was closed, that is no object of the layer at all, or that is
// of the wrong kind is refused with ERROR_INVALID_HANDLE, never used.
TEST(Handles, ClosedForeignAndWrongKindAreRefused)
{
    HANDLE closed = CreateJobObjectA(nullptr, nullptr);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(CloseHandle(closed));
    alignas(16) unsigned char not_an_object[64] = {};
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed, not_an_object, GetProcessHeap(),
                          GetModuleHandleW(nullptr)};
    for (HANDLE h : bad) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << h;
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h)) << h;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << h;
    }

    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    DWORD code = 7;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(job, &code));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(AssignProcessToJobObject(job, job));
    EXPECT_EQ(WaitForSingleObject(GetStdHandle(STD_OUTPUT_HANDLE), 0), WAIT_FAILED);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    EXPECT_FALSE(SetInformationJobObject(GetStdHandle(STD_OUTPUT_HANDLE), JobObjectExtendedLimitInformation, &info,
                                         sizeof(info)));
    EXPECT_TRUE(CloseHandle(job));
}

// ---------------------------------------------------------------- consoles

// Only a terminal is taken from a child in a new console: input from a pipe
// still reaches it.
TEST(Console, NewConsoleKeepsPipedInput)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int saved = dup(0);
    dup2(in[0], 0);
    close(in[0]);
    std::string piped_id = descriptor_id(0);
    ASSERT_EQ(write(in[1], "piped data", 10), 10);
    close(in[1]);
    launch l;
    l.flags = CREATE_NEW_CONSOLE;
    probe_report r = run_probe(l, {{"QUOR_PROBE_READ", "1"}});
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(r.stdin_id, piped_id);
    EXPECT_EQ(r.input, "piped data");
    EXPECT_EQ(r.sid, r.pid);
}

// At a terminal without a desktop, a child in a new console waits before its
// exec until it is known whether anyone waits for it: a caller that polls its
// exit code waits (it becomes a member of the caller's job), one that closes
// its handles does not (it starts detached, in a session of its own). Neither
// may leave it waiting forever.
TEST(Console, AHeldChildStartsOnAPollOrWhenItsHandlesClose)
{
    for (bool poll_it : {true, false}) {
        temp_dir tmp;
        std::string out = tmp.path + "/report";
        probe_env env(vars{{"QUOR_PROBE_OUT", out}});
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            launch l;
            l.flags = CREATE_NEW_CONSOLE;
            PROCESS_INFORMATION pi{};
            if (!create(l, pi))
                _exit(100);
            DWORD code = STILL_ACTIVE;
            if (poll_it) {
                for (int i = 0; i < 1000 && code == STILL_ACTIVE; i++) {
                    GetExitCodeProcess(pi.hProcess, &code);
                    usleep(10000);
                }
                _exit(code == 0 ? 0 : 101);
            }
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            for (int i = 0; i < 1000 && access(out.c_str(), F_OK) != 0; i++)
                usleep(10000);
            _exit(access(out.c_str(), F_OK) == 0 ? 0 : 102);
        }
        char buf[4096];
        while (read(master, buf, sizeof(buf)) > 0) {
        }
        close(master);
        int status = wait_child(pid, 15000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "poll " << poll_it << " status " << status;
        ASSERT_TRUE(wait_until_file(out));
        auto r = read_probe_report(out);
        ASSERT_TRUE(r);
        if (poll_it) {
            EXPECT_EQ(r->pgid, r->ppid);
            EXPECT_NE(r->sid, r->pid);
            EXPECT_TRUE(r->stdin_tty);
        } else {
            EXPECT_EQ(r->sid, r->pid);
            EXPECT_FALSE(r->stdin_tty);
        }
    }
}

// The launcher runs on a terminal of its own (a pseudo-terminal), with no
// desktop: a child in a new console that is waited for is a member of the
// launcher's job, the terminal's foreground (the launcher's group, reading the
// terminal); one that nobody waits for neither shares the session nor reads
// the terminal; without the flag the child shares all of it. What it writes
// arrives in every case.
TEST(Console, NewConsoleOrTheLaunchersOwn)
{
    struct row {
        DWORD flags;
        bool wait;
    } rows[] = {{CREATE_NEW_CONSOLE, true}, {CREATE_NEW_CONSOLE, false}, {0, true}};
    for (const auto &c : rows) {
        DWORD flags = c.flags;
        temp_dir tmp;
        std::string out = tmp.path + "/report", self = tmp.path + "/self";
        probe_env env(vars{{"QUOR_PROBE_OUT", out}, {"QUOR_PROBE_PRINT", "written by the child\n"}});
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            {
                std::ofstream f(self);
                f << getsid(0) << " " << getpgrp() << " " << descriptor_id(1) << " " << ttyname(0) << "\n";
            }
            launch l;
            l.flags = flags;
            if (!c.wait) {
                PROCESS_INFORMATION pi{};
                ExitProcess(create(l, pi) ? 0 : 100);
            }
            launcher_like(l, true);
        }
        std::string terminal;
        char buf[4096];
        for (;;) {
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;  // EIO once every end of the terminal is closed
            terminal.append(buf, size_t(n));
        }
        close(master);
        int status = wait_child(pid, 10000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(terminal.find("written by the child"), std::string::npos) << "flags " << flags;

        long sid = 0, pgid = 0;
        std::string stdout_id, tty;
        std::ifstream(self) >> sid >> pgid >> stdout_id >> tty;
        auto r = read_probe_report(out);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stdout_id, stdout_id);
        if (flags && c.wait) {
            EXPECT_EQ(r->sid, sid);
            EXPECT_EQ(r->pgid, pgid);
            EXPECT_EQ(r->tty, tty);
            EXPECT_TRUE(r->stdin_tty);
        } else if (flags) {
            EXPECT_EQ(r->sid, r->pid);
            EXPECT_NE(r->sid, sid);
            EXPECT_EQ(r->tty, "");
            EXPECT_FALSE(r->stdin_tty);
        } else {
            EXPECT_EQ(r->sid, sid);
            EXPECT_EQ(r->pgid, pgid);
            EXPECT_EQ(r->tty, tty);
            EXPECT_TRUE(r->stdin_tty);
        }
    }
}
