// Host file names given with /unix or /progIDOpen: translated to their
// drive-letter name, started or opened with their folder as the working
// directory, and an unopenable name refused with text 104 alone.
#include "fixture.h"

using namespace quor::test;
using namespace quor::test::search;

namespace {

const std::string text_104 = "Could not translate the specified Unix filename to a DOS filename.";

// u/prog P (no suffix), u/notes.txt (a document), other/, cwd/here.exe P,
// link -> u/<long folder>/target P (its final name is longer than the link's),
// "odd \xff name/prog" P (a blank and a byte that is not UTF-8).
struct unix_tree : tree {
    std::string long_folder = "u/" + std::string(120, 'f');
    unix_tree()
    {
        program("u/prog");
        file("u/notes.txt", "some notes\n");
        dir("other");
        program("cwd/here.exe");
        program(long_folder + "/target");
        program("odd \xff name/prog");
        fs::create_symlink(root + "/" + long_folder + "/target", root + "/link");
    }
};

const unix_tree &fixture()
{
    static unix_tree t;
    return t;
}

struct unix_case {
    const char *label;
    std::vector<std::string> args;  // after the program name; "$R" as in fixture.h, "@" the host root path
    std::string expect;             // root-relative file started
    std::string opened;             // with apps/opener: root-relative file it opens
    std::string cwd;                // root-relative working directory of the started file ("": root)
};

const unix_case cases[] = {
    {"ExecutableInItsFolder", {"/b", "/wait", "/unix", "@/u/prog"}, "u/prog", "", "u"},
    {"DirectoryOptionKept", {"/b", "/wait", "/d", "$R\\other", "/unix", "@/u/prog"}, "u/prog", "", "other"},
    {"DocumentToTheDesktop", {"/b", "/wait", "/unix", "@/u/notes.txt"}, "apps/opener", "u/notes.txt", "u"},
    {"DocumentWithDirectoryOption", {"/b", "/wait", "/d", "$R\\other", "/unix", "@/u/notes.txt"}, "apps/opener",
     "u/notes.txt", "other"},
    {"HostDirectory", {"/b", "/wait", "/unix", "@/u"}, "apps/opener", "u", ""},
    {"HostNameNotUtf8", {"/b", "/wait", "/unix", "@/odd \xff name/prog"}, "odd \xff name/prog", "", "odd \xff name"},
    {"FinalNameLongerThanGiven", {"/b", "/wait", "/unix", "@/link"}, "long/target", "", "long"},
    {"NotBeginningWithSlashIsSearched", {"/b", "/wait", "/unix", "here"}, "cwd/here.exe", "", "cwd"},
    {"ProgIdOpenExecutable", {"/b", "/wait", "/progIDOpen", "quor-test-opener", "@/u/prog"}, "u/prog", "", "u"},
    {"ProgIdOpenDocument", {"/b", "/wait", "/progIDOpen", "quor-test-opener", "@/u/notes.txt"}, "apps/opener",
     "u/notes.txt", "u"},
    {"ProgIdOpenSearchesOtherNames", {"/b", "/wait", "/progIDOpen", "quor-test-opener", "here"}, "cwd/here.exe", "",
     "cwd"},
    // After /exec a host name is a path on the current drive: not translated,
    // so the working directory stays the launcher's.
    {"ExecNotTranslated", {"/exec", "@/u/prog"}, "u/prog", "", "cwd"},
};

void PrintTo(const unix_case &c, std::ostream *os) { *os << c.label; }

class UnixName : public ::testing::TestWithParam<unix_case> {};

TEST_P(UnixName, StartsOrOpensInItsFolder)
{
    const unix_case &c = GetParam();
    const unix_tree &t = fixture();
    auto fix = [&](std::string s) {
        s = expand(s, t.root);
        if (!s.empty() && s[0] == '@')
            s = t.root + s.substr(1);
        return s;
    };
    auto rel = [&](std::string s) {
        if (s.rfind("long", 0) == 0)
            s = t.long_folder + s.substr(4);
        return s;
    };
    t.forget_report();
    std::vector<std::string> argv = {vantle_path()};
    for (const auto &a : c.args)
        argv.push_back(fix(a));
    result r = run(argv, t.env());

    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(t.started_name(3000), rel(c.expect)) << r.out << r.err;
    auto rep = t.started();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->cwd, c.cwd.empty() ? t.root : t.root + "/" + rel(c.cwd)) << r.out << r.err;
    if (!c.opened.empty()) {
        ASSERT_EQ(rep->argv.size(), 2u);
        EXPECT_EQ(rep->argv[1], t.root + "/" + c.opened);
    } else {
        EXPECT_EQ(r.code(), 0) << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnixName, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.label); });

// Text 104, a line end and the reason (the file does not exist) on a line of
// its own, status 1, nothing started: for a missing file, a missing folder on
// the way, and with /progIDOpen too.
TEST(UnixNameFailure, UnopenableNameRefused)
{
    const unix_tree &t = fixture();
    const std::vector<std::vector<std::string>> runs = {
        {"/b", "/wait", "/unix", t.root + "/nope"},
        {"/b", "/wait", "/unix", t.root + "/no/such/folder/prog"},
        {"/b", "/wait", "/d", drive_name(t.root + "/other"), "/unix", t.root + "/nope"},
        {"/b", "/wait", "/progIDOpen", "quor-test-opener", t.root + "/nope.txt"},
    };
    for (const auto &args : runs) {
        t.forget_report();
        std::vector<std::string> argv = {vantle_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        result r = run(argv, t.env());
        EXPECT_EQ(r.code(), 1) << args.back();
        EXPECT_EQ(r.out, text_104 + "\n" + args.back() + " does not exist.\n") << args.back();
        EXPECT_EQ(t.started_name(200), "") << args.back();
    }
}

}  // namespace
