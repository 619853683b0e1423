// Names: full path formation, wildcard matching, and the lookup of platform
// names as host paths (exact spelling first, then ignoring case).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "kernel/kernel_internal.h"
#include "run.h"
#include "stamp_clock.h"
#include "winbase.h"

using quor::host::host_from_utf16;
using quor::host::host_path_from_name;
using quor::host::name_from_host_path;
using quor::host::utf16_from_host;

namespace {

std::string narrow(std::u16string_view s) { return host_from_utf16(s); }

// Runs the test body in a directory and returns to the previous one.
struct current_directory {
    explicit current_directory(const std::string &path)
    {
        char *c = getcwd(nullptr, 0);
        old = c;
        free(c);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~current_directory() { (void)!chdir(old.c_str()); }
    std::string old;
};

std::string real(const std::string &p)
{
    char *r = realpath(p.c_str(), nullptr);
    std::string s = r ? r : p;
    free(r);
    return s;
}

// ------------------------------------------------------------ GetFullPathNameW
struct full_case {
    const char16_t *name;
    const char16_t *expected;  // "@" stands for the current directory
};

class FullPath : public ::testing::Test {
protected:
    quor::test::temp_dir tmp;
    std::string base = real(tmp.dir("a/b"));
    current_directory cd{base};
    std::u16string cwd = name_from_host_path(base);
};

TEST_F(FullPath, Table)
{
    const full_case cases[] = {
        {u"x", u"@\\x"},
        {u".", u"@"},
        {u".\\", u"@\\"},
        {u".\\x\\.\\y", u"@\\x\\y"},
        {u"x\\..\\y", u"@\\y"},
        {u"..", nullptr},  // checked below: the parent
        {u"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..", u"Z:\\"},
        {u"Z:\\..\\..", u"Z:\\"},
        {u"\\x\\y", u"Z:\\x\\y"},
        {u"/x/y", u"Z:\\x\\y"},
        {u"Z:/x//y\\\\\\z", u"Z:\\x\\y\\z"},
        {u"Z:\\x.\\y  \\z. .", u"Z:\\x\\y\\z"},
        {u"Z:\\x\\...\\y", u"Z:\\x\\y"},
        {u"Z:\\x\\", u"Z:\\x\\"},
        {u"Z:\\", u"Z:\\"},
        {u"z:x", u"@\\x"},
        {u"Z:", u"@"},
        {u"C:\\x\\..\\y", u"C:\\y"},
        {u"C:x", u"C:\\x"},
        {u"\\\\server\\share\\x\\..\\..\\y", u"\\\\server\\share\\y"},
        {u"\\\\?\\Z:\\x\\..\\y.", u"\\\\?\\Z:\\x\\..\\y."},
        {u"\\\\?\\unix/x/../y", u"\\\\?\\unix/x/../y"},
    };
    for (const auto &c : cases) {
        std::u16string expected;
        if (!c.expected) {
            expected = cwd.substr(0, cwd.find_last_of(u'\\'));
        } else {
            expected = c.expected;
            if (expected[0] == u'@')
                expected = cwd + expected.substr(1);
        }
        WCHAR buf[MAX_PATH * 4];
        DWORD len = GetFullPathNameW(c.name, MAX_PATH * 4, buf, nullptr);
        EXPECT_EQ(std::u16string(buf, len), expected) << narrow(c.name);
        EXPECT_EQ(buf[len], 0) << narrow(c.name);
    }
}

TEST_F(FullPath, LengthRulesAndFilePart)
{
    WCHAR buf[8];
    LPWSTR part = nullptr;
    // "Z:\abc" is six characters.
    EXPECT_EQ(GetFullPathNameW(u"/abc", 7, buf, &part), 6u);
    EXPECT_EQ(std::u16string(buf), u"Z:\\abc");
    EXPECT_EQ(part, buf + 3);

    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(GetFullPathNameW(u"/abc", 6, buf, &part), 7u);
    EXPECT_EQ(buf[0], u'#');  // nothing written when it does not fit
    EXPECT_EQ(GetFullPathNameW(u"/abc", 0, nullptr, nullptr), 7u);

    EXPECT_EQ(GetFullPathNameW(u"/abc/", 8, buf, &part), 7u);
    EXPECT_EQ(part, nullptr);  // no file part after a final backslash

    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", 8, buf, &part), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

TEST_F(FullPath, CurrentDirectory)
{
    DWORD need = GetCurrentDirectoryW(0, nullptr);
    ASSERT_EQ(need, cwd.size() + 1);
    std::u16string buf(need, u'#');
    EXPECT_EQ(GetCurrentDirectoryW(need - 1, buf.data()), need);  // one short
    EXPECT_EQ(buf[0], u'#');
    EXPECT_EQ(GetCurrentDirectoryW(need, buf.data()), need - 1);
    EXPECT_EQ(buf.substr(0, need - 1), cwd);
    EXPECT_EQ(cwd.substr(0, 3), u"Z:\\");
}

// ------------------------------------------------------------ wildcards
struct match_case {
    const char16_t *pattern;
    const char16_t *name;
    bool matches;
};

TEST(Wildcard, Table)
{
    const match_case cases[] = {
        {u"*", u"anything", true},
        {u"*", u".profile", true},
        {u"tool.*", u"tool", true},       // a final ".*" matches no suffix too
        {u"tool.*", u"tool.exe", true},
        {u"tool.*", u"tool.", true},
        {u"tool.*", u"toolbox", false},
        {u"tool.*", u"too", false},
        {u"TOOL.*", u"Tool.EXE", true},   // case ignored both ways
        {u"report.txt.*", u"report.txt", true},
        {u"report.txt.*", u"report.txt.bat", true},
        {u"report.txt.*", u"report.txt2", false},
        {u"*.txt", u"a.TXT", true},
        {u"*.txt", u"a.b.txt", true},
        {u"*.txt", u"a.txt.bak", false},
        {u"*.*", u"Makefile", true},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"a?c", u"a.c", false},         // "?" does not stand for a dot
        {u"a?", u"a", true},             // ... but a run of "?" may meet the end
        {u"a??", u"ab", true},
        {u"a?", u"abc", false},
        {u"a?.txt", u"a.txt", true},     // ... or a dot
        {u"a.?", u"a", true},
        {u"a.?", u"a.b", true},
        {u"a.?", u"a.bc", false},
        {u"a*b*c", u"aXXbYYc", true},
        {u"a*b*c", u"aXXbYY", false},
        {u"*a", u"baba", true},
        {u"*a", u"bab", false},
        {u"x", u"X", true},
        {u"x", u"xy", false},
        {u"\u00c9t\u00c9.*", u"\u00e9t\u00e9", true},
        {u"*a*a*a*a*a*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {u"*\xdc80*", u"x\xdc80y", true},  // a host byte that is not UTF-8
        {u"", u"a", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quor::kernel::wildcard_match(c.pattern, c.name), c.matches)
            << narrow(c.pattern) << " / " << narrow(c.name);
}

// ------------------------------------------------------------ host paths
class Lookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = real(tmp.path);
        tmp.file("Sub/Inner.Txt", "x");
        tmp.file("both/name");
        tmp.file("both/NAME");
        tmp.file("\xc3\xa9t\xc3\xa9");        // "été" in UTF-8
        tmp.file("caf\xe9");                  // not UTF-8
        EXPECT_EQ(symlink("nowhere", (root + "/Sub/Gone").c_str()), 0);
        EXPECT_EQ(symlink("Sub", (root + "/to_sub").c_str()), 0);
        tmp.file("both/LINK");
        EXPECT_EQ(symlink("nowhere", (root + "/both/link").c_str()), 0);
    }
    std::u16string name(const std::string &rel) const { return name_from_host_path(root + rel); }
    quor::test::temp_dir tmp;
    std::string root;
};

TEST_F(Lookup, Table)
{
    struct lookup_case {
        std::string rel;       // platform name below the tree, host bytes
        bool ok;
        DWORD error;           // when not ok
        std::string expected;  // host path below the tree (ok, or the part resolved)
    };
    const lookup_case cases[] = {
        {"/Sub/Inner.Txt", true, 0, "/Sub/Inner.Txt"},
        {"/SUB/inner.txt", true, 0, "/Sub/Inner.Txt"},
        {"/sub", true, 0, "/Sub"},
        {"/both/name", true, 0, "/both/name"},      // the exact spelling first
        {"/both/NAME", true, 0, "/both/NAME"},
        {"/both/Name", true, 0, "/both/NAME"},      // several: first in byte order
        {"/\xc3\x89T\xc3\x89", true, 0, "/\xc3\xa9t\xc3\xa9"},
        {"/CAF\xe9", true, 0, "/caf\xe9"},
        {"/sub/missing", true, 0, "/Sub/missing"},  // a name to create
        {"/sub/Gone", true, 0, "/Sub/Gone"},        // a link that leads nowhere
        {"/SUB/GONE", true, 0, "/Sub/Gone"},
        {"/Sub/GONE", true, 0, "/Sub/Gone"},
        {"/both/link", true, 0, "/both/link"},      // exact, though its target is gone
        {"/both/Link", true, 0, "/both/LINK"},
        {"/TO_SUB/inner.txt", true, 0, "/to_sub/Inner.Txt"},
        {"/nope/x", false, ERROR_PATH_NOT_FOUND, "/nope/x"},
        {"/sub/inner.txt/x", false, ERROR_PATH_NOT_FOUND, "/Sub/Inner.Txt/x"},
    };
    for (const auto &c : cases) {
        std::string host;
        DWORD error = 0;
        std::u16string n = name(c.rel);
        bool ok = host_path_from_name(n.c_str(), host, &error);
        EXPECT_EQ(ok, c.ok) << c.rel;
        if (!ok) {
            EXPECT_EQ(error, c.error) << c.rel;
        }
        EXPECT_EQ(host, root + c.expected) << c.rel;

        // The form for a caller that stats the result gives the same, and
        // what it says of the object is what the host says.
        DWORD error2 = 0;
        quor::host::resolved_name status;
        EXPECT_EQ(quor::host::resolve_name(n.c_str(), status, &error2, quor::host::resolve_use::check), ok) << c.rel;
        const std::string &host2 = status.host_path;
        EXPECT_EQ(host2, host) << c.rel;
        EXPECT_EQ(error2, error) << c.rel;
        struct stat st, lst;
        using kind = quor::host::resolved_name::kind;
        if (status.present()) {
            ASSERT_EQ(stat(host.c_str(), &st), 0) << c.rel;
            EXPECT_EQ(status.st.st_ino, st.st_ino) << c.rel;
            EXPECT_EQ(status.st.st_mode, st.st_mode) << c.rel;
        }
        if (status.what == kind::absent) {
            EXPECT_NE(lstat(host.c_str(), &lst), 0) << c.rel;
            EXPECT_EQ(errno, ENOENT) << c.rel;
        }
    }
}

TEST_F(Lookup, NameForms)
{
    std::string host;
    DWORD error = 0;
    // Forward slashes, the long form and the host name space.
    std::u16string slashes = name("/SUB/Inner.txt");
    for (auto &c : slashes)
        if (c == u'\\')
            c = u'/';
    ASSERT_TRUE(host_path_from_name(slashes.c_str(), host, &error));
    EXPECT_EQ(host, root + "/Sub/Inner.Txt");
    ASSERT_TRUE(host_path_from_name((u"\\\\?\\" + name("/sub")).c_str(), host, &error));
    EXPECT_EQ(host, root + "/Sub");
    // The host name space takes the path as it stands: no case lookup.
    std::u16string unix_name = u"\\\\?\\unix" + utf16_from_host(root + "/sub");
    ASSERT_TRUE(host_path_from_name(unix_name.c_str(), host, &error));
    EXPECT_EQ(host, root + "/sub");
    unix_name = u"\\\\?\\unix" + utf16_from_host(root + "/Sub\\Inner.Txt");
    ASSERT_TRUE(host_path_from_name(unix_name.c_str(), host, &error));
    EXPECT_EQ(host, root + "/Sub\\Inner.Txt");  // its backslash is a byte of the name
    unix_name = u"\\\\?\\unix" + utf16_from_host(root + "/nope/x");
    EXPECT_FALSE(host_path_from_name(unix_name.c_str(), host, &error));
    EXPECT_EQ(error, DWORD(ERROR_PATH_NOT_FOUND));

    // Names no mapping covers.
    const struct {
        const char16_t *name;
        DWORD error;
    } bad[] = {
        {u"C:\\Windows", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\C:\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\unix", ERROR_INVALID_NAME},
        {u"\\\\?\\unixfoo", ERROR_INVALID_NAME},
        {u"\\\\?\\nothing", ERROR_INVALID_NAME},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &b : bad) {
        error = 0;
        EXPECT_FALSE(host_path_from_name(b.name, host, &error)) << narrow(b.name);
        EXPECT_EQ(error, b.error) << narrow(b.name);
    }
}

TEST_F(Lookup, RelativeToCurrentDirectory)
{
    current_directory cd(root + "/Sub");
    std::string host;
    DWORD error = 0;
    ASSERT_TRUE(host_path_from_name(u"inner.TXT", host, &error));
    EXPECT_EQ(host, root + "/Sub/Inner.Txt");
    ASSERT_TRUE(host_path_from_name(u"..\\BOTH\\name", host, &error));
    EXPECT_EQ(host, root + "/both/name");
}

TEST_F(Lookup, NonUtf8NamesRoundTrip)
{
    std::u16string n = name("/caf\xe9");
    EXPECT_EQ(n.back(), u'\xdce9');
    std::string host;
    DWORD error = 0;
    ASSERT_TRUE(host_path_from_name(n.c_str(), host, &error));
    EXPECT_EQ(host, root + "/caf\xe9");
}

// The index kept for the last folder read must notice a folder that changed.
// A listing is kept only once its folder's times are older than its
// reading, so the test waits for the clock the times are stamped with.
TEST_F(Lookup, FolderChangesAreSeen)
{
    tmp.dir("old");
    for (int i = 0; i < 20; i++)
        tmp.file("old/f" + std::to_string(i));
    quor::test::wait_for_stamp_clock();
    std::string host;
    DWORD error = 0;
    ASSERT_TRUE(host_path_from_name(name("/old/F1").c_str(), host, &error));
    EXPECT_EQ(host, root + "/old/f1");
    ASSERT_TRUE(host_path_from_name(name("/old/NEW").c_str(), host, &error));
    EXPECT_EQ(host, root + "/old/NEW");
    tmp.file("old/new");
    ASSERT_TRUE(host_path_from_name(name("/old/NEW").c_str(), host, &error));
    EXPECT_EQ(host, root + "/old/new");
    ASSERT_TRUE(host_path_from_name(name("/old/F2").c_str(), host, &error));
    EXPECT_EQ(host, root + "/old/f2");
}

}  // namespace

// The host PATH walk that finds the programs the platform starts on its own
// (terminal emulators, the programs of desktop entries).
TEST(Lists, EveryEntryInOrderAndTheAbsoluteFoldersOfAHostList)
{
    struct list_case {
        std::string list;
        std::vector<std::string> entries, folders;
    };
    const list_case cases[] = {
        {"/usr/bin:/bin", {"/usr/bin", "/bin"}, {"/usr/bin", "/bin"}},
        {"", {""}, {}},
        {":/a::", {"", "/a", "", ""}, {"/a"}},
        {"rel:/a/b:./c", {"rel", "/a/b", "./c"}, {"/a/b"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> entries, folders;
        quor::host::list_entries<char> all(c.list, ':');
        for (std::string_view e; all.next(e);)
            entries.emplace_back(e);
        quor::host::list_entries<char> absolute(c.list, ':');
        for (std::string_view f; quor::host::next_absolute_folder(absolute, f);)
            folders.emplace_back(f);
        EXPECT_EQ(entries, c.entries) << c.list;
        EXPECT_EQ(folders, c.folders) << c.list;
    }
    // The platform's form, as the shell walks PATH.
    std::vector<std::u16string> platform;
    quor::host::list_entries<char16_t> list(u"Z:\\a;;Z:\\b", u';');
    for (std::u16string_view e; list.next(e);)
        platform.emplace_back(e);
    EXPECT_EQ(platform, (std::vector<std::u16string>{u"Z:\\a", u"", u"Z:\\b"}));
}

TEST(ProgramOnPath, FirstExecutableFileOfAnAbsoluteFolder)
{
    quor::test::temp_dir tmp;
    std::string a = tmp.dir("a"), b = tmp.dir("b"), c = tmp.dir("c");
    tmp.file("a/doc", "", 0644);         // not executable
    tmp.dir("a/folder");                 // a folder is no program
    tmp.file("b/doc", "", 0755);
    tmp.file("b/folder", "", 0755);
    tmp.file("b/tool", "", 0755);
    tmp.file("c/tool", "", 0755);
    struct on_path_case {
        std::string name, path, found;
    };
    const on_path_case cases[] = {
        {"doc", a + ":" + b, b + "/doc"},
        {"folder", a + ":" + b, b + "/folder"},
        {"tool", c + ":" + b, c + "/tool"},
        {"tool", "::" + b + ":", b + "/tool"},
        {"tool", "b:" + c, c + "/tool"},  // a relative entry would depend on the current folder
        {"missing", a + ":" + b, ""},
        {"", b, ""},
        {b + "/tool", "", b + "/tool"},
        {a + "/doc", b, ""},
    };
    // From the tree's own folder, where the relative entry "b" would find b/tool.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    for (const auto &k : cases)
        EXPECT_EQ(quor::host::program_on_path(k.name, k.path), k.found) << k.name << " on " << k.path;
    ASSERT_EQ(chdir(here), 0);
}
