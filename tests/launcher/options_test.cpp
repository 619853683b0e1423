// The option parser called directly: option names, titles, and the launch
// request that each command line leaves (the paths that end the process are
// run end to end in tests/e2e).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "vantle.h"

namespace {

// One comparison for is_option: arg is the text as typed, opt the spelling that the parser asks
// for, and matches the expected answer.
struct option_name_case {
    std::u16string arg, opt;
    bool matches;
};

class OptionNames : public ::testing::TestWithParam<option_name_case> {};

TEST_P(OptionNames, CompareWholeNamesIgnoringCase)
{
    const auto &c = GetParam();
    // The result is compared with TRUE or FALSE exactly, so a nonzero value other than TRUE would
    // fail a matching row.
    EXPECT_EQ(is_option(c.arg.c_str(), c.opt.c_str()), c.matches ? TRUE : FALSE);
}

// The /wai and /waitx rows stand on either side of /wait: a comparison that stopped at the end of
// the shorter name would accept one of them. The AMD64 row shows that a name needs no leading
// slash.
INSTANTIATE_TEST_SUITE_P(
    IsOption, OptionNames,
    ::testing::Values(option_name_case{u"/b", u"/b", true}, option_name_case{u"/B", u"/b", true},
                      option_name_case{u"/WAIT", u"/wait", true},
                      option_name_case{u"/ProgIDOpen", u"/progIDOpen", true},
                      option_name_case{u"/progidopen", u"/progIDOpen", true},
                      option_name_case{u"AMD64", u"amd64", true},
                      option_name_case{u"/wai", u"/wait", false},
                      option_name_case{u"/waitx", u"/wait", false},
                      option_name_case{u"-wait", u"/wait", false},
                      option_name_case{u"", u"/w", false},
                      option_name_case{u"x64", u"x86", false}));

// Quotes go wherever they stand, not just as an enclosing pair: "a"b"c with its three quotes gives
// abc. The lone surrogate 0xdc80 must come through unchanged, since such units are not valid
// UTF-16 and a conversion on the way could lose them.
TEST(Title, LosesEveryDoubleQuote)
{
    struct {
        std::u16string arg, title;
    } cases[] = {
        {u"\"my title\"", u"my title"}, {u"\"a\"b\"c", u"abc"}, {u"\"", u""},
        {u"\"\"\"", u""},               {u"\"/min\"", u"/min"}, {u"\"\u00e9\xdc80\"", u"\u00e9\xdc80"},
        // Not reached from the command line, but safe whatever the argument.
        {u"", u""},                     {u"plain", u"plain"},
    };
    for (const auto &c : cases) {
        LPWSTR title = parse_title(c.arg.c_str());
        // This has to stop the test, because building a std::u16string from a null pointer is
        // undefined.
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(std::u16string(title), c.title);
        // The title is a heap block that belongs to the caller, even when it is empty.
        free(title);
    }
}

// What parse_command_line leaves in the launch request.
struct request {
    // The initial values are what an empty command line leaves (the NoArguments case expects
    // exactly these), so each case states just what its own arguments change. Changing one of them
    // changes the expectation of every case that does not set it.
    std::u16string file = u"cmd.exe";
    std::u16string params;
    // Empty and absent differ here: /d followed by two quotes gives an empty directory, while a
    // line without /d leaves the pointer null.
    std::optional<std::u16string> title, directory, progid;
    DWORD creation_flags = CREATE_NEW_CONSOLE;
    ULONG mask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    int show = SW_SHOWNORMAL;
    USHORT machine = 0;
    BOOL inherit = FALSE;
};

// The arguments leave out the program name, which the fixture puts in front.
struct parse_case {
    const char *name;
    std::vector<std::u16string> args;
    request expected;
};

// Keeps a null pointer apart from an empty string, and lets an unexpected null fail a comparison
// instead of being read.
std::optional<std::u16string> maybe(LPCWSTR s) { return s ? std::optional<std::u16string>(s) : std::nullopt; }

// The search must find none of the targets: an empty folder is both the
// current directory and PATH.
class ParseCommandLine : public ::testing::TestWithParam<parse_case> {
protected:
    // The current directory and PATH belong to the whole process, so both are saved here before
    // they change and TearDown puts them back for the tests that follow.
    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        old_cwd = buf;
        const char *path = getenv("PATH");
        old_path = path ? path : "";
        // With nothing to find, a target such as prog stays in lpFile as it was typed, and the
        // expected values rely on that.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        setenv("PATH", dir.path.c_str(), 1);
    }
    // The request keeps its blocks for the life of the process; here they go
    // with each case. Strings that point into the arguments are not blocks.
    void TearDown() override
    {
        // Tells a heap block from a pointer into one of the arguments, which must not be freed.
        // The end of the range is included because a pointer to the terminating null, an empty
        // rest of an argument, still lies inside it.
        auto own_block = [&](const WCHAR *s) {
            for (const auto &a : args)
                if (s >= a.data() && s <= a.data() + a.size())
                    return false;
            // Null counts as not owned, which also keeps the cmd.exe test below from building a
            // string from a null pointer.
            return s != nullptr;
        };
        // The parameters and the title are freed without the range test: the fixture takes both to
        // be blocks of their own, even when their text is empty.
        free(opts.sei.lpParameters ? const_cast<WCHAR *>(opts.sei.lpParameters) : nullptr);
        free(opts.title);
        if (own_block(opts.sei.lpDirectory))
            free(const_cast<WCHAR *>(opts.sei.lpDirectory));
        // The default target lies outside the arguments too but is not freed, so it is told apart
        // by its text.
        if (own_block(opts.sei.lpFile) && std::u16string(opts.sei.lpFile) != u"cmd.exe")
            free(const_cast<WCHAR *>(opts.sei.lpFile));
        setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }
    // As a member it outlives TearDown, so the process has left the folder by the time this object
    // is destroyed.
    quor::test::temp_dir dir;
    // Starts as all zeros, so TearDown finds null pointers if the test stops before parsing, and
    // each nonzero value checked later was set by the parser.
    struct launch_request opts = {};
    std::string old_cwd, old_path;
    std::vector<std::u16string> args = {u"vantle"};
};

TEST_P(ParseCommandLine, FillsTheLaunchRequest)
{
    const auto &c = GetParam();
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<WCHAR *> argv;
    // Pointers are taken once every argument is in place: a growing vector moves its strings, and
    // a short string keeps its text inside the object. The loop needs the reference for the same
    // reason, as a copy would be gone after each turn.
    for (auto &a : args)
        argv.push_back(a.data());
    // The closing null follows the convention of main and is not part of the count passed below.
    argv.push_back(nullptr);

    struct launch_error error;
    ASSERT_TRUE(parse_command_line(int(args.size()), argv.data(), &opts, &error));

    const request &e = c.expected;
    EXPECT_EQ(opts.sei.cbSize, 112u);
    EXPECT_EQ(std::u16string(opts.sei.lpVerb), u"open");
    EXPECT_EQ(maybe(opts.sei.lpFile), e.file);
    EXPECT_EQ(maybe(opts.sei.lpParameters), e.params);
    EXPECT_EQ(maybe(opts.title), e.title);
    EXPECT_EQ(maybe(opts.sei.lpDirectory), e.directory);
    EXPECT_EQ(maybe(opts.sei.lpClass), e.progid);
    EXPECT_EQ(opts.creation_flags, e.creation_flags);
    EXPECT_EQ(opts.sei.fMask, e.mask);
    EXPECT_EQ(opts.sei.nShow, e.show);
    EXPECT_EQ(opts.machine, e.machine);
    EXPECT_EQ(opts.cp_inherit, e.inherit);
}

// Builds an expectation from the defaults plus one change. It takes a plain function pointer, so
// the lambdas given to it cannot capture anything.
request with(void (*change)(request &))
{
    request r;
    change(r);
    return r;
}

// Options are read until the first argument that is neither option nor title; that one is the
// target and the rest become parameters, even /min. A later directory or window state replaces the
// earlier one, but priorities add up: /low and /high beside the default console flag give 0x10 |
// 0x40 | 0x80 = 0xD0. A directory may be joined to its option, so /debug is read as /d with ebug.
const parse_case parse_cases[] = {
    {"NoArguments", {}, {}},
    {"TargetAndParameters", {u"prog", u"a", u"b c"}, with([](request &r) { r.file = u"prog"; r.params = u"a \"b c\""; })},
    {"OptionsAfterTheTargetAreParameters", {u"prog", u"/min", u"/b"}, with([](request &r) { r.file = u"prog"; r.params = u"/min /b"; })},
    {"HyphenAloneIsATarget", {u"-"}, with([](request &r) { r.file = u"-"; })},
    {"HyphenAfterTheFirstArgumentIsATarget", {u"/b", u"-wait"}, with([](request &r) { r.file = u"-wait"; r.creation_flags = 0; })},
    {"NoNewConsole", {u"/B", u"prog"}, with([](request &r) { r.file = u"prog"; r.creation_flags = 0; })},
    {"Wait", {u"/WAIT", u"prog"}, with([](request &r) { r.file = u"prog"; r.mask |= SEE_MASK_NOCLOSEPROCESS; })},
    {"ShortWait", {u"/w", u"prog"}, with([](request &r) { r.file = u"prog"; r.mask |= SEE_MASK_NOCLOSEPROCESS; })},
    {"Minimized", {u"/MiN", u"prog"}, with([](request &r) { r.file = u"prog"; r.show = SW_SHOWMINIMIZED; })},
    {"LastWindowStateWins", {u"/min", u"/max", u"prog"}, with([](request &r) { r.file = u"prog"; r.show = SW_SHOWMAXIMIZED; })},
    {"PrioritiesAccumulate", {u"/low", u"/high", u"prog"}, with([](request &r) { r.file = u"prog"; r.creation_flags = 0xD0; })},
    {"EveryPriorityAndVdmFlag", {u"/normal", u"/realtime", u"/abovenormal", u"/belownormal", u"/separate", u"/shared", u"p"},
     with([](request &r) { r.file = u"p"; r.creation_flags = 0x10 | 0x20 | 0x100 | 0x8000 | 0x4000 | 0x800 | 0x1000; })},
    {"InstallIsIgnoredLikeI", {u"/install", u"/I", u"prog"}, with([](request &r) { r.file = u"prog"; })},
    {"DebugIsADirectory", {u"/debug", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"ebug"; })},
    {"DirectoryJoined", {u"/DC:\\work", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"C:\\work"; })},
    {"DirectoryNextArgumentEvenAnOption", {u"/d", u"/min", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"/min"; })},
    {"DirectoryLosesEnclosingQuotes", {u"/d", u"\"C:\\a \"b\" c\"", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"C:\\a \"b\" c"; })},
    {"DirectoryJoinedLosesEnclosingQuotes", {u"/d\"x y\"", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"x y"; })},
    {"DirectoryOnlyLeadingQuoteKept", {u"/d", u"\"abc", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"\"abc"; })},
    {"DirectoryLoneQuoteKept", {u"/d", u"\"", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"\""; })},
    {"DirectoryTwoQuotesEmpty", {u"/d", u"\"\"", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u""; })},
    {"LaterDirectoryWins", {u"/da", u"/d", u"b", u"prog"}, with([](request &r) { r.file = u"prog"; r.directory = u"b"; })},
    {"NodeSkipsOneArgument", {u"/node", u"/max", u"/min", u"prog"}, with([](request &r) { r.file = u"prog"; r.show = SW_SHOWMINIMIZED; })},
    {"AffinitySkipsOneArgument", {u"/AFFINITY", u"prog", u"other"}, with([](request &r) { r.file = u"other"; })},
    {"MachineX86", {u"/machine", u"x86", u"p"}, with([](request &r) { r.file = u"p"; r.machine = 0x014C; })},
    {"MachineAmd64AnyCase", {u"/Machine", u"AMD64", u"p"}, with([](request &r) { r.file = u"p"; r.machine = 0x8664; })},
    {"MachineArm", {u"/machine", u"arm", u"p"}, with([](request &r) { r.file = u"p"; r.machine = 0x01C4; })},
    {"MachineArm64", {u"/machine", u"arm64", u"p"}, with([](request &r) { r.file = u"p"; r.machine = 0xAA64; })},
    {"Title", {u"\"my title\"", u"prog"}, with([](request &r) { r.file = u"prog"; r.title = u"my title"; })},
    {"TitleAlone", {u"\"t\""}, with([](request &r) { r.title = u"t"; })},
    {"QuotedOptionIsATitle", {u"\"/min\""}, with([](request &r) { r.title = u"/min"; })},
    {"EmptyTitleThenQuotedTarget", {u"\"\"", u"\"x y\"", u"a"}, with([](request &r) { r.title = u""; r.file = u"\"x y\""; r.params = u"a"; })},
    {"TitleAfterOptions", {u"/min", u"\"t\"", u"prog"}, with([](request &r) { r.title = u"t"; r.show = SW_SHOWMINIMIZED; r.file = u"prog"; })},
    {"ExecReplacesFlagsAndMask", {u"/low", u"/b", u"/min", u"/d", u"w", u"\"t\"", u"/machine", u"arm64", u"/exec", u"prog", u"/x"},
     with([](request &r) {
         // Here /exec sets the flags and the mask outright, so the earlier /low and /b leave no
         // trace, while window state, machine, directory and title survive.
         r.creation_flags = 0; r.mask = 0x8440; r.inherit = TRUE; r.show = SW_SHOWMINIMIZED; r.machine = 0xAA64;
         r.directory = u"w"; r.title = u"t"; r.file = u"prog"; r.params = u"/x"; })},
    {"ExecAloneRunsCmd", {u"/exec"}, with([](request &r) { r.creation_flags = 0; r.mask = 0x8440; r.inherit = TRUE; })},
    {"ProgIdOpen", {u"/ProgIDOpen", u"org.example.App", u"doc.txt", u"p"},
     with([](request &r) { r.progid = u"org.example.App"; r.mask |= SEE_MASK_CLASSNAME; r.file = u"doc.txt"; r.params = u"p"; })},
    {"UnixNameWithoutSlashIsSearched", {u"/unix", u"notes.txt", u"a"}, with([](request &r) { r.file = u"notes.txt"; r.params = u"a"; })},
};

// The names become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Options, ParseCommandLine, ::testing::ValuesIn(parse_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
