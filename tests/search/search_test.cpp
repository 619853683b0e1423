// Which file the launcher starts for a name: the current directory before PATH,
// PATH in its order, one directory for a name with a directory part, the name
// as given before the PATHEXT elements, and every overlong name handled
// without harm. Each case runs the built launcher end to end.
#include <functional>
#include <optional>

#include "fixture.h"

using namespace quor::test;
using namespace quor::test::search;

namespace {

// The tree every case searches ("P" marks a probe copy):
//   cwd/here.exe P        cwd/sub/run.exe P
//   p1/here.exe P  p1/run.exe P  p1/tool P (no suffix)  p1/both.bat P  p1/both.exe P
//   p1/Mixed.EXE P  p1/dup.exe P  p1/order.bat P  p1/app.bin P  p1/app.bin.exe P
//   p1/rep.x.exe P  p1/dir.exe/ (a directory)
//   p2/tool.exe P  p2/dup.exe P  p2/order.exe P  p2/rep.x P  p2/runx P  p2/dir.exe P  p2/only2.exe P
//   p3/Case.exe P  p3/case.EXE P
//   q;dir/quoted.exe P    q/quoted.exe P (what a split at the ";" would find)
struct search_tree : tree {
    search_tree()
    {
        dir("cwd");
        for (const char *p : {"cwd/here.exe", "cwd/sub/run.exe", "p1/here.exe", "p1/run.exe", "p1/tool",
                              "p1/both.bat", "p1/both.exe", "p1/Mixed.EXE", "p1/dup.exe", "p1/order.bat",
                              "p1/app.bin", "p1/app.bin.exe", "p1/rep.x.exe", "p2/tool.exe", "p2/dup.exe",
                              "p2/order.exe", "p2/rep.x", "p2/runx", "p2/dir.exe", "p2/only2.exe", "p3/Case.exe",
                              "p3/case.EXE", "q;dir/quoted.exe", "q/quoted.exe"})
            program(p);
        dir("p1/dir.exe");
    }
};

const search_tree &fixture()
{
    static search_tree t;
    return t;
}

constexpr const char *unset = nullptr;
const std::string long_entry = "Z:\\" + std::string(300, 'a');
const std::string near_entry = "Z:\\" + std::string(250, 'b');
// PATHEXT values around the length of the buffer it once had to fit: 8191
// characters and more are all read.
const std::string semicolons_8191(8191, ';');
const std::string semicolons_8192(8192, ';');
const std::string exe_list_long = [] {
    std::string s;
    while (s.size() < 8192)
        s += ".EXE;";
    return s;
}();

struct search_case {
    const char *label;
    std::string path;          // PATH; "$R" is the tree's platform name
    const char *pathext;       // PATHEXT; nullptr: not set
    std::string target;        // "$R" as in path
    std::string expect;        // root-relative file started; "" for nothing
    std::string opened = "";   // with apps/opener: the file it was asked to open
};

const search_case cases[] = {
    // Where: the current directory first, then PATH in its order.
    {"CurrentDirectoryBeforePath", "$R\\p1;$R\\p2", unset, "here", "cwd/here.exe"},
    {"PathInOrder", "$R\\p1;$R\\p2", unset, "dup", "p1/dup.exe"},
    {"PathInOrderReversed", "$R\\p2;$R\\p1", unset, "dup", "p2/dup.exe"},
    {"DirectoryBeforeExtensionOrder", "$R\\p1;$R\\p2", ".EXE;.BAT", "order", "p1/order.bat"},
    {"ExtensionInFirstBeforeExactInSecond", "$R\\p1;$R\\p2", unset, "rep.x", "p1/rep.x.exe"},
    {"QuotedEntryWithSemicolonIsOneDirectory", "$R\\p1;\"$R\\q;dir\";$R\\p2", unset, "quoted", "q;dir/quoted.exe"},
    {"QuotedEntry", "\"$R\\p2\"", unset, "only2", "p2/only2.exe"},
    {"EmptyEntriesSkipped", ";;$R\\p2;", unset, "only2", "p2/only2.exe"},
    {"TrailingBackslashEntry", "$R\\p2\\", unset, "only2", "p2/only2.exe"},

    // PATHEXT: its order, its case, its empty elements, its last element.
    {"PathextUnsetFindsSuffixless", "$R\\p1;$R\\p2", unset, "tool", "p1/tool"},
    {"PathextWithoutFinalSeparator", "$R\\p1;$R\\p2", ".COM;.EXE", "tool", "p2/tool.exe"},
    {"PathextWithFinalSeparator", "$R\\p1;$R\\p2", ".COM;.EXE;", "tool", "p1/tool"},
    {"PathextEmptyElementFirst", "$R\\p1;$R\\p2", ";.EXE", "tool", "p1/tool"},
    {"PathextEmptyElementInside", "$R\\p1;$R\\p2", ".exe;;.bat", "tool", "p1/tool"},
    {"PathextEmptyIsUnset", "$R\\p1;$R\\p2", "", "tool", "p1/tool"},
    {"PathextLongestUsed", "$R\\p1;$R\\p2", semicolons_8191.c_str(), "tool", "p1/tool"},
    {"PathextLongerUsedWhole", "$R\\p1;$R\\p2", semicolons_8192.c_str(), "tool", "p1/tool"},
    // Extensions are tried only where "name.*" matches: "runx" is not.
    {"ExtensionsOnlyWhereNameMatches", "$R\\p2", "x", "run", ""},
    {"PathextLastElementCounts", "$R\\p2", ".EXE", "only2", "p2/only2.exe"},
    {"PathextOrderDefault", "$R\\p1", unset, "both", "p1/both.exe"},
    {"PathextOrderGiven", "$R\\p1", ".bat;.exe", "both", "p1/both.bat"},
    {"PathextLongListOrder", "$R\\p1", exe_list_long.c_str(), "both", "p1/both.exe"},
    {"PathextUpperCaseMatchesLower", "$R\\p1", ".EXE", "both", "p1/both.exe"},
    {"PathextLowerCaseMatchesUpper", "$R\\p1", ".exe", "mixed", "p1/Mixed.EXE"},
    {"ExactCaseFirstLower", "$R\\p3", ".exe", "Case", "p3/Case.exe"},
    {"ExactCaseFirstUpper", "$R\\p3", ".EXE", "case", "p3/case.EXE"},

    // A name with a suffix exists as given.
    {"GivenNameBeforePathext", "$R\\p1", unset, "app.bin", "p1/app.bin"},
    {"DirectoryCountsAsExisting", "$R\\p1;$R\\p2", unset, "dir.exe", "apps/opener", "p1/dir.exe"},

    // A directory part: that directory alone.
    {"RelativeDirectoryOnly", "$R\\p1", unset, "sub\\run", "cwd/sub/run.exe"},
    {"ForwardSlashDirectory", "$R\\p1", unset, "sub/run", "cwd/sub/run.exe"},
    {"AbsoluteDirectoryOnly", "$R\\p1;$R\\p2", unset, "$R\\p2\\tool", "p2/tool.exe"},
    {"AbsoluteDirectoryWithoutMatch", "$R\\p1;$R\\p2", unset, "$R\\p3\\tool", ""},
    {"RelativeDirectoryWithoutMatch", "$R\\p1", unset, "sub\\here", ""},
    // Its ";" is part of the directory's name, not a list separator.
    {"DirectoryPartWithSemicolon", "$R\\p1", unset, "$R\\q;dir\\quoted", "q;dir/quoted.exe"},

    // Overlong entries are skipped, never cut down, and the search goes on.
    {"LongEntrySkipped", long_entry + ";$R\\p2", unset, "only2", "p2/only2.exe"},
    {"CandidateTooLongSkipped", near_entry + ";$R\\p2", unset, "only2", "p2/only2.exe"},
};

void PrintTo(const search_case &c, std::ostream *os) { *os << c.label; }

class Search : public ::testing::TestWithParam<search_case> {};

TEST_P(Search, StartsTheFileItFinds)
{
    const search_case &c = GetParam();
    const search_tree &t = fixture();
    t.forget_report();
    options opt = t.env();
    opt.env["PATH"] = expand(c.path, t.root);
    if (c.pathext)
        opt.env["PATHEXT"] = c.pathext;
    result r = run({vantle_path(), "/b", "/wait", expand(c.target, t.root)}, opt);

    ASSERT_TRUE(r.exited()) << r.err;
    if (c.expect.empty()) {
        EXPECT_EQ(r.code(), 1) << r.out << r.err;
        EXPECT_EQ(t.started_name(), "");
        return;
    }
    EXPECT_EQ(t.started_name(2000), c.expect) << r.out << r.err;
    if (!c.opened.empty()) {
        auto rep = t.started();
        ASSERT_TRUE(rep && rep->argv.size() == 2);
        EXPECT_EQ(rep->argv[1], t.root + "/" + c.opened);
    } else {
        EXPECT_EQ(r.code(), 0) << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Search, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.label); });

// Under a small stack limit (a launcher's buffers for long names live on the
// heap) the search and the start go on as ever. AddressSanitizer's red zones
// make every frame several times larger, and its runtime needs stack of its
// own: 32 KiB is left to the plain builds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUOR_TEST_ASAN)
#define QUOR_TEST_ASAN 1
#endif
TEST(SearchLimits, SmallStack)
{
    const search_tree &t = fixture();
    options opt = t.env();
    opt.env["PATH"] = "/usr/bin:/bin";
#ifdef QUOR_TEST_ASAN
    const char *limits[] = {"64", "100", "128"};
#else
    const char *limits[] = {"32", "64", "100", "128"};
#endif
    for (const char *kib : limits) {
        SCOPED_TRACE(std::string("ulimit -s ") + kib);
        result r = run({"sh", "-c", std::string("ulimit -s ") + kib + " && exec \"$@\"", "sh", vantle_path(), "/b",
                        "/wait", "true"},
                       opt);
        EXPECT_EQ(r.signal(), 0);
        EXPECT_EQ(r.code(), 0) << r.out << r.err;
    }
}

// A host of the usual kind: PATH in its host form, no PATHEXT.
TEST(SearchHost, FindsHostProgramOnPlainPath)
{
    const search_tree &t = fixture();
    t.file("listed/marker");
    options opt = t.env();
    opt.env["PATH"] = "/usr/bin:/bin";
    result r = run({vantle_path(), "/b", "/wait", "ls", t.root + "/listed"}, opt);
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "marker\n");
}

struct trace_case {
    const char *label;
    std::string path;      // "$R" expanded
    size_t padded_to;      // when not 0: PATH made this long by a first entry of "x"s
    std::string target;
    std::string list;      // the directory list traced; "$PATH" stands for PATH
    std::string stem;
};

void PrintTo(const trace_case &c, std::ostream *os) { *os << c.label; }

class SearchTrace : public ::testing::TestWithParam<trace_case> {};

TEST_P(SearchTrace, TracesWhereAndWhat)
{
    const trace_case &c = GetParam();
    const search_tree &t = fixture();
    std::string path = expand(c.path, t.root);
    if (c.padded_to)
        path = std::string(c.padded_to - 1 - path.size(), 'x') + ";" + path;
    std::string list = expand(c.list, t.root);
    if (size_t at = list.find("$PATH"); at != std::string::npos)
        list.replace(at, 5, path);
    options opt = t.env();
    opt.env["PATH"] = path;
    opt.env["QUORDEBUG"] = "trace+vantle";
    result r = run({vantle_path(), "/b", "/wait", expand(c.target, t.root)}, opt);
    EXPECT_TRUE(r.exited());
    // A long list is rendered cut short: only its beginning is compared.
    std::string expected = ":trace:vantle:search_path Searching in '" + rendered(list);
    if (expected.size() > 200)
        expected.resize(200);
    else
        expected += "' for '" + rendered(c.stem) + "'\n";
    EXPECT_NE(r.err.find(expected), std::string::npos) << "expected " << expected << "\nin\n" << r.err;
}

const trace_case trace_cases[] = {
    {"BareName", "$R\\p1;$R\\p2", 0, "tool", ".;$PATH", "tool"},
    {"DirectoryPart", "$R\\p1", 0, "sub\\run", "$R\\cwd\\sub\\", "run"},
    {"DirectoryPartAbsolute", "$R\\p1", 0, "$R\\p2\\tool.exe", "$R\\p2\\", "tool.exe"},
    {"PathLongestKept", "$R\\p1", 8189, "dup", ".;$PATH", "dup"},
    {"PathLongerKept", "$R\\p1", 8190, "dup", ".;$PATH", "dup"},
    {"PathUnset", "", 0, "dup", ".", "dup"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SearchTrace, ::testing::ValuesIn(trace_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// Bare names at and past the limit: never a crash, never a file started.
TEST(SearchLimits, LongBareNames)
{
    const search_tree &t = fixture();
    for (size_t n : {259u, 260u, 1000u}) {
        t.forget_report();
        options opt = t.env();
        opt.env["PATH"] = expand("$R\\p1", t.root);
        result r = run({vantle_path(), "/b", "/wait", std::string(n, 't')}, opt);
        ASSERT_TRUE(r.exited()) << n << " characters: signal " << r.signal() << "\n" << r.err;
        EXPECT_EQ(r.code(), 1) << n;
        EXPECT_EQ(t.started_name(), "") << n;
    }
}

// A name with a directory part whose file name does not fit the search's
// 260-character buffer is not searched: never a crash, never a file started.
TEST(SearchLimits, LongNameAfterDirectory)
{
    const search_tree &t = fixture();
    for (size_t n : {260u, 1000u}) {
        t.forget_report();
        options opt = t.env();
        opt.env["PATH"] = expand("$R\\p1", t.root);
        result r = run({vantle_path(), "/b", "/wait", "sub\\" + std::string(n, 't')}, opt);
        ASSERT_TRUE(r.exited()) << n << " characters: signal " << r.signal() << "\n" << r.err;
        EXPECT_EQ(r.code(), 1) << n;
        EXPECT_EQ(t.started_name(), "") << n;
    }
}

// A candidate that does not fit is skipped, never cut down: D\longtool.exe
// (263 characters) must not turn into the existing D\longtool (259). Not
// found by the search, the name is started as given.
TEST(SearchLimits, CandidateNeverTruncated)
{
    const search_tree &t = fixture();
    // root/l/ddd.../eee..., whose platform name is 250 characters long.
    std::string deep = "l/" + std::string(100, 'd');
    deep += "/" + std::string(250 - drive_name(t.root + "/" + deep + "/").size(), 'e');
    ASSERT_EQ(drive_name(t.root + "/" + deep).size(), 250u);
    t.program(deep + "/longtool.exe");
    t.program(deep + "/longtool");
    t.forget_report();
    options opt = t.env();
    opt.env["PATH"] = expand("$R\\p2", t.root);
    result r = run({vantle_path(), "/b", "/wait", drive_name(t.root + "/" + deep + "/longtool.exe")}, opt);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(t.started_name(2000), deep + "/longtool.exe") << r.out << r.err;
}

// Whatever the lengths of PATH, of its entries and of PATHEXT, the search
// finds the program itself, so the options that act only on a program it
// starts directly still act: the other machine is refused, /low gives nice 19,
// /b keeps this session. Were the name left to the shell, the program would
// run anyway, at nice 0, in a session of its own.
TEST(SearchLongLists, OptionsStillReachTheProgram)
{
    const search_tree &t = fixture();
    t.program("lp/short/lpt");
    t.program("lp/short/lpe.exe");
    const std::string deep = "lp/" + std::string(150, 'd') + "/" + std::string(150, 'e');
    t.program(deep + "/lpt");
    ASSERT_GE(drive_name(t.root + "/" + deep).size(), 300u);

    std::string many;  // 1999 folders that do not exist, then the one that holds it
    for (int i = 0; i < 1999; i++)
        many += drive_name(t.root + "/lp/none/n" + std::to_string(i)) + ";";
    many += drive_name(t.root + "/lp/short");
    ASSERT_GE(many.size(), 8190u);
    std::string long_pathext;  // the only element that matches comes last
    for (int i = 0; long_pathext.size() < 9000; i++)
        long_pathext += ".x" + std::to_string(i) + ";";
    long_pathext += ".EXE";

    struct list_case {
        const char *label;
        std::string path;
        std::optional<std::string> pathext;
        std::string target, expect;
    };
    const list_case lists[] = {
        {"short PATH", drive_name(t.root + "/lp/short"), std::nullopt, "lpt", "lp/short/lpt"},
        {"2000-entry PATH", many, std::nullopt, "lpt", "lp/short/lpt"},
        {"one 300-character entry", drive_name(t.root + "/" + deep), std::nullopt, "lpt", deep + "/lpt"},
        {"long PATHEXT", drive_name(t.root + "/lp/short"), long_pathext, "lpe", "lp/short/lpe.exe"},
    };
#if defined(__aarch64__)
    const std::string other_machine = "amd64";
#else
    const std::string other_machine = "arm64";
#endif
    struct effect_case {
        const char *label;
        std::vector<std::string> options;
        std::function<void(const result &, const std::optional<probe_report> &)> check;
    };
    const effect_case effects[] = {
        {"/machine", {"/machine", other_machine, "/b", "/wait"},
         [](const result &r, const std::optional<probe_report> &rep) {
             EXPECT_EQ(r.code(), 1) << r.out << r.err;
             EXPECT_FALSE(rep) << "started although of another machine";
         }},
        {"/low", {"/low", "/wait"},
         [](const result &r, const std::optional<probe_report> &rep) {
             EXPECT_EQ(r.code(), 0) << r.out << r.err;
             ASSERT_TRUE(rep);
             EXPECT_EQ(rep->nice, 19);
         }},
        {"/b", {"/b", "/wait"},
         [](const result &r, const std::optional<probe_report> &rep) {
             EXPECT_EQ(r.code(), 0) << r.out << r.err;
             ASSERT_TRUE(rep);
             EXPECT_EQ(rep->sid, long(getsid(0)));
         }},
    };
    for (const auto &l : lists) {
        for (const auto &e : effects) {
            SCOPED_TRACE(std::string(l.label) + ", " + e.label);
            t.forget_report();
            options opt = t.env();
            opt.env["PATH"] = l.path;
            if (l.pathext)
                opt.env["PATHEXT"] = *l.pathext;
            std::vector<std::string> argv{vantle_path()};
            argv.insert(argv.end(), e.options.begin(), e.options.end());
            argv.push_back(l.target);
            result r = run(argv, opt);
            ASSERT_TRUE(r.exited()) << r.err;
            auto rep = t.started(r.code() == 0 ? 2000 : 0);
            e.check(r, rep);
            if (rep) {
                EXPECT_EQ(t.started_name(), l.expect);
            }
        }
    }
}

}  // namespace
