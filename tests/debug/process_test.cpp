// The diagnostics of real processes, read from their standard error: header
// formats under QUORDEBUG, and the binding to whichever native layer the
// process finds (the shipped one, one that exports debug entry points, none).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "run.h"

using namespace quor::test;

namespace {

// A line pattern: %T the thread id, %P the process id (both the emitter's pid
// in hex, at least four digits; any such number when the pid is not known),
// %S a time stamp "sss.mmm:".
struct line_pattern {
    const char *pattern;
};

struct emitted {
    result r;
    std::string pid;               // hex, as the header writes it
    std::vector<std::string> err;  // standard error, line by line
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string hex4(unsigned long v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%04lx", v);
    return buf;
}

emitted run_emitter(const std::string &program, const std::vector<std::string> &actions,
                    std::optional<std::string> quordebug, std::optional<std::string> library_path,
                    const std::string &cwd = "")
{
    options opt;
    opt.cwd = cwd;
    opt.env["QUORDEBUG"] = quordebug;
    opt.env["LD_LIBRARY_PATH"] = library_path;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), actions.begin(), actions.end());
    emitted e{run(argv, opt), "", {}};
    unsigned long pid = 0;
    if (sscanf(e.r.out.c_str(), "pid %lx", &pid) == 1)
        e.pid = hex4(pid);
    e.err = lines(e.r.err);
    return e;
}

std::string expand(const std::string &pattern, const std::string &pid)
{
    std::string out;
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            char k = pattern[++i];
            if (k == 'T' || k == 'P')
                out += pid.empty() ? "[0-9a-f]{4,}" : pid;
            else if (k == 'S')
                out += " *[0-9]+\\.[0-9]{3}:";
            continue;
        }
        out += pattern[i];
    }
    return out;
}

void expect_lines(const emitted &e, const std::vector<line_pattern> &want)
{
    ASSERT_TRUE(e.r.exited() && e.r.code() == 0) << e.r.err;
    ASSERT_FALSE(e.pid.empty()) << e.r.out;
    ASSERT_EQ(e.err.size(), want.size()) << e.r.err;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(std::regex_match(e.err[i], std::regex(expand(want[i].pattern, e.pid))))
            << "line " << i << ": " << e.err[i] << "\n  pattern: " << want[i].pattern;
}

const std::vector<std::string> every_class{"err", "fixme", "warn", "trace"};

// ---------------------------------------------------------------- QUORDEBUG

struct quordebug_case {
    const char *quordebug;  // nullptr: unset
    std::vector<line_pattern> want;
};

class Quordebug : public ::testing::TestWithParam<quordebug_case> {};

TEST_P(Quordebug, ChoosesTheLinesAndTheirHeaders)
{
    const quordebug_case &c = GetParam();
    std::optional<std::string> value;
    if (c.quordebug)
        value = c.quordebug;
    expect_lines(run_emitter(QUOR_DEBUG_EMITTER, every_class, value, std::nullopt), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Emitter, Quordebug,
    ::testing::Values(
        quordebug_case{nullptr, {{"%T:err:vantle:emit err message"}, {"%T:fixme:vantle:emit fixme message"}}},
        quordebug_case{"trace+vantle",
                       {{"%T:err:vantle:emit err message"},
                        {"%T:fixme:vantle:emit fixme message"},
                        {"%T:trace:vantle:emit trace message"}}},
        // "all" reaches the timestamp and pid channels too.
        quordebug_case{"warn+vantle,+all",
                       {{"%S%P:%T:err:vantle:emit err message"},
                        {"%S%P:%T:fixme:vantle:emit fixme message"},
                        {"%S%P:%T:warn:vantle:emit warn message"}}},
        quordebug_case{"-all", {}},
        quordebug_case{"+pid", {{"%P:%T:err:vantle:emit err message"}, {"%P:%T:fixme:vantle:emit fixme message"}}},
        quordebug_case{"+timestamp",
                       {{"%S%T:err:vantle:emit err message"}, {"%S%T:fixme:vantle:emit fixme message"}}},
        quordebug_case{"+timestamp,+pid,trace+vantle",
                       {{"%S%P:%T:err:vantle:emit err message"},
                        {"%S%P:%T:fixme:vantle:emit fixme message"},
                        {"%S%P:%T:trace:vantle:emit trace message"}}}));

double uptime()
{
    double seconds = 0;
    std::ifstream("/proc/uptime") >> seconds;
    return seconds;
}

TEST(Headers, TimeStampIsSecondsAndMillisecondsSinceBoot)
{
    double before = uptime();
    emitted e = run_emitter(QUOR_DEBUG_EMITTER, {"err"}, "+timestamp", std::nullopt);
    double after = uptime();
    ASSERT_EQ(e.err.size(), 1u) << e.r.err;
    unsigned seconds = 0, millis = 0;
    ASSERT_EQ(sscanf(e.err[0].c_str(), "%u.%u:", &seconds, &millis), 2) << e.err[0];
    // /proc/uptime has centiseconds; allow for its rounding.
    EXPECT_GE(seconds + millis / 1000.0, before - 0.1);
    EXPECT_LE(seconds + millis / 1000.0, after + 0.1);
}

// ---------------------------------------------------------------- vantle

struct vantle_case {
    const char *quordebug;
    std::vector<std::string> args;
    std::vector<line_pattern> want;
};

class VantleDiagnostics : public ::testing::TestWithParam<vantle_case> {};

// The launcher's own channel: its option errors and ignored options, with the
// headers QUORDEBUG asks for.
TEST_P(VantleDiagnostics, LinesOnStandardError)
{
    const vantle_case &c = GetParam();
    options opt;
    opt.env["QUORDEBUG"] = c.quordebug ? std::optional<std::string>(c.quordebug) : std::nullopt;
    opt.env["LD_LIBRARY_PATH"] = std::nullopt;
    std::vector<std::string> argv{vantle_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    result r = run(argv, opt);
    std::vector<std::string> err = lines(r.err);
    EXPECT_EQ(r.code(), 1);  // every case ends in the usage text
    ASSERT_EQ(err.size(), c.want.size()) << r.err;
    for (size_t i = 0; i < err.size(); i++)
        EXPECT_TRUE(std::regex_match(err[i], std::regex(expand(c.want[i].pattern, ""))))
            << "line " << i << ": " << err[i] << "\n  pattern: " << c.want[i].pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, VantleDiagnostics,
    ::testing::Values(
        vantle_case{nullptr, {"/bogusopt"}, {{"%T:err:vantle:[a-z_]+ Unknown option 'L\"/bogusopt\"'"}}},
        vantle_case{"+timestamp,+pid",
                    {"/bogusopt"},
                    {{"%S%P:%T:err:vantle:[a-z_]+ Unknown option 'L\"/bogusopt\"'"}}},
        vantle_case{"trace+vantle",
                    {"/i", "/bogusopt"},
                    {{"%T:trace:vantle:[a-z_]+ /i is ignored"},
                     {"%T:err:vantle:[a-z_]+ Unknown option 'L\"/bogusopt\"'"}}},
        vantle_case{"-all", {"/i", "/bogusopt"}, {}}));

// ---------------------------------------------------------------- binding

// The emitter where no native layer can be found: no lib
// folder beside the copy, and none on LD_LIBRARY_PATH.
class NoNativeLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = dir.dir("bin") + "/emitter";
        std::filesystem::copy_file(QUOR_DEBUG_EMITTER, program);
        chmod(program.c_str(), 0755);
    }
    temp_dir dir;
    std::string program;
};

TEST_F(NoNativeLayer, FallbacksWriteTheSameLines)
{
    expect_lines(run_emitter(program, every_class, std::nullopt, std::nullopt),
                 {{"%T:err:vantle:emit err message"}, {"%T:fixme:vantle:emit fixme message"}});
    expect_lines(run_emitter(program, {"err", "wide"}, "+timestamp,+pid", std::nullopt),
                 {{"%S%P:%T:err:vantle:emit err message"}, {"%S%P:%T:err:vantle:emit wide L\"tab\\\\there\""}});
    emitted e = run_emitter(program, {"lasterror"}, std::nullopt, std::nullopt);
    expect_lines(e, {{"%T:err:vantle:emit lasterror message"}});
    EXPECT_NE(e.r.out.find("lasterror 1234\n"), std::string::npos) << e.r.out;
}

struct binding_case {
    const char *name;
    const char *library_path;  // nullptr: the shipped native layer
    const char *quordebug;
    std::vector<line_pattern> want;
};

class Binding : public ::testing::TestWithParam<binding_case> {};

TEST_P(Binding, UsesEachEntryPointTheNativeLayerExports)
{
    const binding_case &c = GetParam();
    std::optional<std::string> path;
    if (c.library_path)
        path = c.library_path;
    std::vector<std::string> actions{"lasterror"};
    actions.insert(actions.end(), every_class.begin(), every_class.end());
    actions.push_back("wide");
    emitted e = run_emitter(QUOR_DEBUG_EMITTER, actions, c.quordebug, path);
    expect_lines(e, c.want);
    // Binding happened inside the first message and left the last error alone.
    EXPECT_NE(e.r.out.find("lasterror 1234\n"), std::string::npos) << e.r.out;
}

INSTANTIATE_TEST_SUITE_P(
    NativeLayers, Binding,
    ::testing::Values(
        binding_case{"shipped",
                     nullptr,
                     "",
                     {{"%T:err:vantle:emit lasterror message"},
                      {"%T:err:vantle:emit err message"},
                      {"%T:fixme:vantle:emit fixme message"},
                      {"%T:err:vantle:emit wide L\"tab\\\\there\""}}},
        // Only the flag lookup is the host's: the fallback header asks it for
        // the message's channel and for the time stamp and pid channels (on
        // and off there), and QUORDEBUG is never read.
        binding_case{"flags",
                     QUOR_HOST_FLAGS_DIR,
                     "-all",
                     {{"%S%T:err:vantle:emit lasterror message"},
                      {"%S%T:err:vantle:emit err message"},
                      {"%S%T:fixme:vantle:emit fixme message"},
                      {"%S%T:warn:vantle:emit warn message"},
                      {"%S%T:trace:vantle:emit trace message"},
                      {"%S%T:err:vantle:emit wide L\"tab\\\\there\""}}},
        binding_case{"all",
                     QUOR_HOST_ALL_DIR,
                     "-all",
                     {{"host-header:1:vantle:emit\\|host-output\\|lasterror message"},
                      {"host-header:1:vantle:emit\\|host-output\\|err message"},
                      {"host-header:0:vantle:emit\\|host-output\\|fixme message"},
                      {"host-header:2:vantle:emit\\|host-output\\|warn message"},
                      {"host-header:3:vantle:emit\\|host-output\\|trace message"},
                      {"host-header:1:vantle:emit\\|host-output\\|wide host-kept:L\"tab\\\\there\""}}}),
    [](const testing::TestParamInfo<binding_case> &info) { return std::string(info.param.name); });

// LD_LIBRARY_PATH is read as the loader reads it: the test layer is found
// behind folders without one or with a file of its name that does not load,
// parted by either separator, and an empty entry is the current folder. The
// flag layer's time stamps show which layer wrote.
TEST(LibraryPath, TheLayerIsFoundWhereverTheListNamesIt)
{
    const std::string layer = QUOR_HOST_FLAGS_DIR;
    temp_dir tmp;
    const std::string broken = tmp.dir("broken");
    tmp.file("broken/libquorntdll.so", "not a library\n", 0755);
    struct list_case {
        std::string list, cwd;
    };
    const list_case cases[] = {
        {"/nonexistent:" + layer, ""},
        {"/nonexistent;/also-not-there:" + layer, ""},
        {"/nonexistent::/also-not-there", layer},
        {":/nonexistent", layer},
        {broken + ":" + layer, ""},
    };
    for (const list_case &c : cases) {
        emitted e = run_emitter(QUOR_DEBUG_EMITTER, {"err"}, "-all", c.list, c.cwd);
        SCOPED_TRACE(c.list + " in " + (c.cwd.empty() ? "." : c.cwd));
        expect_lines(e, {{"%S%T:err:vantle:emit err message"}});
    }
}

}  // namespace
