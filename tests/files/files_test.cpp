// Files: GetFileAttributesW, FindFirstFileW/FindNextFileW, CreateFileW and
// GetFinalPathNameByHandleW on a temporary tree.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "folder_index.h"
#include "host.h"
#include "kernel/kernel_internal.h"
#include "run.h"
#include "stamp_clock.h"
#include "winbase.h"

using quor::host::host_from_utf16;
using quor::host::name_from_host_path;
using quor::host::utf16_from_host;

// Folder reads are counted: every one goes through opendir, and this
// definition stands in front of the C library's.
static int folder_reads;
extern "C" DIR *opendir(const char *name)
{
    static auto real = reinterpret_cast<DIR *(*)(const char *)>(dlsym(RTLD_NEXT, "opendir"));
    folder_reads++;
    return real(name);
}

namespace {

std::string narrow(std::u16string_view s) { return host_from_utf16(s); }

class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        char *r = realpath(tmp.path.c_str(), nullptr);
        root = r;
        free(r);
        tmp.file("tools/tool", "#!/bin/sh\n", 0755);
        tmp.file("tools/tool.exe");
        tmp.file("tools/Tool.bat");
        tmp.file("tools/toolbox");
        tmp.file("tools/other.txt", "12345");
        tmp.file("tools/locked", "", 0444);
        tmp.dir("tools/Folder");
        tmp.file("bytes/caf\xe9", "x");
        // A backslash is an ordinary byte of a host name; "a/b" is what the
        // same name read with "\\" as a separator would be.
        tmp.file("bytes/a\\b", "x");
        tmp.file("bytes/a/b", "y");
        ASSERT_EQ(symlink("nowhere", (root + "/tools/dangling").c_str()), 0);
    }
    std::u16string name(const std::string &rel) const { return name_from_host_path(root + rel); }

    // Every name FindFirstFileW/FindNextFileW give for a pattern; the error when none.
    std::multiset<std::string> find_all(const std::u16string &pattern, DWORD *error = nullptr)
    {
        std::multiset<std::string> found;
        WIN32_FIND_DATAW data;
        SetLastError(0);
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) {
            if (error)
                *error = GetLastError();
            return found;
        }
        do {
            found.insert(narrow(data.cFileName));
        } while (FindNextFileW(h, &data));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return found;
    }
    quor::test::temp_dir tmp;
    std::string root;
};

TEST_F(Files, Attributes)
{
    const struct {
        std::string rel;
        DWORD attributes;
        DWORD error;  // with INVALID_FILE_ATTRIBUTES
    } cases[] = {
        {"/tools", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"/TOOLS/FOLDER", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"/tools/other.txt", FILE_ATTRIBUTE_NORMAL, 0},
        {"/tools/OTHER.TXT", FILE_ATTRIBUTE_NORMAL, 0},
        {"/tools/locked", FILE_ATTRIBUTE_READONLY, 0},
        {"/tools/dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0},  // a name that exists
        {"/tools/missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"/missing/other.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {"/tools/other.txt/x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(name(c.rel).c_str()), c.attributes) << c.rel;
        if (c.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(GetLastError(), c.error) << c.rel;
        }
    }
    EXPECT_EQ(GetFileAttributesW(u"C:\\"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(GetFileAttributesW(u"Z:\\") & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Files, FindPatterns)
{
    using names = std::multiset<std::string>;
    const struct {
        std::string pattern;  // below the tree
        names expected;
        DWORD error;  // when nothing is found
    } cases[] = {
        // "tool" exists: found without reading the folder, and not again after.
        {"/tools/tool.*", {"tool", "tool.exe", "Tool.bat"}, 0},
        {"/TOOLS/TOOL.*", {"tool", "tool.exe", "Tool.bat"}, 0},
        {"/tools/toolbox.*", {"toolbox"}, 0},
        {"/tools/*.TXT", {"other.txt"}, 0},
        {"/tools/t??l", {"tool"}, 0},
        {"/tools/OTHER.TXT", {"other.txt"}, 0},  // no wildcard: that one name
        {"/tools/folder", {"Folder"}, 0},
        {"/tools/Folder/*", {".", ".."}, 0},
        {"/tools/nothing*", {}, ERROR_FILE_NOT_FOUND},
        {"/tools/nothing", {}, ERROR_FILE_NOT_FOUND},
        {"/tools/", {}, ERROR_FILE_NOT_FOUND},
        {"/missing/*", {}, ERROR_PATH_NOT_FOUND},
        {"/tools/other.txt/*", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        DWORD error = 0;
        EXPECT_EQ(find_all(name(c.pattern), &error), c.expected) << c.pattern;
        if (c.expected.empty()) {
            EXPECT_EQ(error, c.error) << c.pattern;
        }
    }
}

TEST_F(Files, FindDataAndForms)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(name("/tools/other.*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"other.txt");
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
    FindClose(h);

    // The host name space and a relative pattern.
    std::u16string unix_pattern = u"\\\\?\\unix" + utf16_from_host(root + "/tools/tool.*");
    EXPECT_EQ(find_all(unix_pattern).size(), 3u);
    char *old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir((root + "/tools").c_str()), 0);
    EXPECT_EQ(find_all(u"*.txt"), std::multiset<std::string>{"other.txt"});
    EXPECT_EQ(chdir(old), 0);
    free(old);

    // A host byte that is not UTF-8 comes back as its lone surrogate.
    h = FindFirstFileW(name("/bytes/caf*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"caf\xdce9");
    FindClose(h);

    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Files, CreateFileOpens)
{
    const struct {
        std::string rel;
        DWORD access, disposition, flags;
        DWORD error;  // 0: opens
    } cases[] = {
        {"/tools/other.txt", GENERIC_READ, OPEN_EXISTING, 0, 0},
        {"/TOOLS/Other.TXT", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0, 0},
        {"/tools/locked", 0, OPEN_EXISTING, 0, 0},  // no data access asked
        {"/tools", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {"/tools", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
        {"/tools", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
        {"/tools/missing", GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"/missing/x", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {"/tools/other.txt", GENERIC_WRITE, CREATE_NEW, 0, ERROR_FILE_EXISTS},
        {"/tools/other.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER},
        {"/tools/other.txt", GENERIC_READ, 99, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        HANDLE h = CreateFileW(name(c.rel).c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition, c.flags, nullptr);
        if (c.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.rel;
            EXPECT_EQ(GetLastError(), c.error) << c.rel;
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.rel;
            EXPECT_NE(quor::host::lookup(h, quor::host::object::kind::file), nullptr);
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

TEST_F(Files, CreateFileDispositions)
{
    auto open = [&](const std::string &rel, DWORD disposition) {
        return CreateFileW(name(rel).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
    };
    auto size = [&](const std::string &rel) {
        struct stat st;
        return stat((root + rel).c_str(), &st) == 0 ? long(st.st_size) : -1L;
    };
    // A new name in a folder asked for in another case lands in that folder.
    HANDLE h = open("/TOOLS/new.txt", CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(h);
    EXPECT_EQ(size("/tools/new.txt"), 0);

    h = open("/tools/other.txt", OPEN_ALWAYS);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(size("/tools/other.txt"), 5);

    h = open("/tools/other.txt", CREATE_ALWAYS);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(size("/tools/other.txt"), 0);

    h = open("/tools/fresh", OPEN_ALWAYS);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(h);
    EXPECT_EQ(size("/tools/fresh"), 0);

    tmp.file("tools/full", "abc");
    h = open("/tools/full", TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(size("/tools/full"), 0);
}

// A FIFO with no writer must not hang the open.
TEST_F(Files, CreateFileOnFifoDoesNotBlock)
{
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    HANDLE h = CreateFileW(name("/fifo").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto *f = static_cast<quor::kernel::file_object *>(quor::host::lookup(h, quor::host::object::kind::file));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(fcntl(f->fd, F_GETFL) & O_NONBLOCK);
    CloseHandle(h);
}

TEST_F(Files, FinalPathName)
{
    const struct {
        std::u16string name;
        std::u16string expected;
    } cases[] = {
        {u"\\\\?\\unix" + utf16_from_host(root + "/tools/other.txt"), u"\\\\?\\" + name("/tools/other.txt")},
        {u"\\\\?\\unix" + utf16_from_host(root + "/tools/"), u"\\\\?\\" + name("/tools")},
        {u"\\\\?\\unix/", u"\\\\?\\Z:\\"},
        {name("/TOOLS/OTHER.txt"), u"\\\\?\\" + name("/tools/other.txt")},
        {name("/bytes/caf\xe9"), u"\\\\?\\" + name("/bytes/caf\xe9")},
        // No drive-letter name can hold that backslash: the host name space's.
        {u"\\\\?\\unix" + utf16_from_host(root + "/bytes/a\\b"), u"\\\\?\\unix" + utf16_from_host(root + "/bytes/a\\b")},
    };
    for (const auto &c : cases) {
        HANDLE h = CreateFileW(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << narrow(c.name);
        DWORD need = GetFinalPathNameByHandleW(h, nullptr, 0, 0);
        EXPECT_EQ(need, c.expected.size() + 1) << narrow(c.name);
        std::u16string buf(need + 1, u'#');
        EXPECT_EQ(GetFinalPathNameByHandleW(h, buf.data(), need - 1, 0), need);  // too small
        EXPECT_EQ(buf[0], u'#');
        EXPECT_EQ(GetFinalPathNameByHandleW(h, buf.data(), need, 0), need - 1);
        EXPECT_EQ(buf.substr(0, need), c.expected + u'\0');
        CloseHandle(h);
    }
    // A file removed while open keeps the name it had.
    HANDLE gone = CreateFileW(name("/tools/toolbox").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(gone, INVALID_HANDLE_VALUE);
    ASSERT_EQ(unlink((root + "/tools/toolbox").c_str()), 0);
    WCHAR gone_name[MAX_PATH];
    DWORD gone_len = GetFinalPathNameByHandleW(gone, gone_name, MAX_PATH, 0);
    EXPECT_EQ(std::u16string(gone_name, gone_len), u"\\\\?\\" + name("/tools/toolbox"));
    CloseHandle(gone);

    // A link resolves to its target.
    ASSERT_EQ(symlink((root + "/tools/other.txt").c_str(), (root + "/link").c_str()), 0);
    HANDLE h = CreateFileW(name("/link").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WCHAR buf[MAX_PATH];
    DWORD len = GetFinalPathNameByHandleW(h, buf, MAX_PATH, 0);
    EXPECT_EQ(std::u16string(buf, len), u"\\\\?\\" + name("/tools/other.txt"));
    CloseHandle(h);

    EXPECT_EQ(GetFinalPathNameByHandleW(INVALID_HANDLE_VALUE, buf, MAX_PATH, 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// The common case, a name spelled as on the host, never reads a folder; only a
// spelling that does not exist does.
TEST_F(Files, ExactNamesReadNoFolder)
{
    WIN32_FIND_DATAW data;
    std::string host;
    DWORD error;
    int before = folder_reads;
    EXPECT_TRUE(quor::host::host_path_from_name(name("/tools/other.txt").c_str(), host, &error));
    EXPECT_NE(GetFileAttributesW(name("/tools/Folder").c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE h = FindFirstFileW(name("/tools/tool.*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    h = FindFirstFileW(name("/tools/other.txt").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ(folder_reads, before);

    EXPECT_NE(GetFileAttributesW(name("/tools/OTHER.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(folder_reads, before + 1);
}

// Lookups that alternate between folders (the shell's retries walk the PATH
// folders once per suffix) read each folder once while it stays unchanged.
TEST_F(Files, AlternatingFoldersAreReadOnce)
{
    const char *folders[] = {"/one", "/two", "/three"};
    for (const char *f : folders)
        tmp.file(std::string(f + 1) + "/prog");
    quor::test::wait_for_stamp_clock();  // a listing is kept only once its folder's times are older than its reading
    int before = folder_reads;
    for (const char *suffix : {".COM", ".EXE", ".BAT", ""})
        for (const char *f : folders)
            EXPECT_EQ(GetFileAttributesW(name(std::string(f) + "/PROG" + suffix).c_str()) != INVALID_FILE_ATTRIBUTES,
                      *suffix == 0)
                << f << suffix;
    EXPECT_EQ(folder_reads, before + 3);
}

// What the platform answers about the names "tool..." of folder dir: the
// attributes (or error) of a few spellings, every name "tool.*" finds in the
// order found, the one name "TOOL" finds, and the image type of "tool".
std::vector<std::string> answers_about_tool(const std::u16string &dir)
{
    std::vector<std::string> out;
    for (const char16_t *n : {u"tool", u"TOOL", u"tool.exe", u"tool.com", u"tool.bat"}) {
        // The lookup for a caller that stats the result may answer from the
        // folder's names; the plain one always asks the host about the name.
        std::u16string full = dir + u"\\" + n;
        std::string plain;
        DWORD plain_error = 0, asked_error = 0;
        quor::host::resolved_name asked;
        bool plain_ok = quor::host::host_path_from_name(full.c_str(), plain, &plain_error);
        EXPECT_EQ(quor::host::resolve_name(full.c_str(), asked, &asked_error, quor::host::resolve_use::check),
                  plain_ok)
            << narrow(n);
        EXPECT_EQ(asked.host_path, plain) << narrow(n);
        SetLastError(0);
        DWORD a = GetFileAttributesW((dir + u"\\" + n).c_str());
        out.push_back(narrow(n) + ": " + std::to_string(a) + " error " + std::to_string(GetLastError()));
    }
    for (const char16_t *pattern : {u"tool.*", u"TOOL"}) {
        WIN32_FIND_DATAW data;
        SetLastError(0);
        HANDLE h = FindFirstFileW((dir + u"\\" + pattern).c_str(), &data);
        std::string found = narrow(pattern) + " finds";
        if (h == INVALID_HANDLE_VALUE)
            found += " nothing, error " + std::to_string(GetLastError());
        else {
            do
                found += " " + narrow(data.cFileName) + "(" + std::to_string(data.dwFileAttributes) + ")";
            while (FindNextFileW(h, &data));
            FindClose(h);
        }
        out.push_back(found);
    }
    DWORD type = 99;
    SetLastError(0);
    BOOL image = GetBinaryTypeW((dir + u"\\tool").c_str(), &type);
    out.push_back("image " + std::to_string(image) + " type " + std::to_string(type) + " error " +
                  std::to_string(GetLastError()));
    return out;
}

// A listing kept in this process answers a lookup (a missing name, the
// "stem.*" probe) without a stat of the name only while the folder's stat
// still matches it: after each change below, the answers with the listing kept
// equal those with every listing forgotten, which read the folder as it is.
TEST_F(Files, KeptListingsGiveWayToChangedFolders)
{
    const struct change_case {
        const char *label;
        std::vector<const char *> before;
        void (*change)(const std::string &dir);
        DWORD tool_exe;  // GetFileAttributesW of "tool.exe" after the change
    } cases[] = {
        {"ExactNameAdded", {"other"}, [](const std::string &d) { close(creat((d + "/tool.exe").c_str(), 0755)); },
         FILE_ATTRIBUTE_NORMAL},
        {"NameInOtherCaseAdded", {"other"},
         [](const std::string &d) { close(creat((d + "/TOOL.EXE").c_str(), 0755)); }, FILE_ATTRIBUTE_NORMAL},
        {"DanglingLinkAdded", {"tool"}, [](const std::string &d) { (void)!symlink("gone", (d + "/tool.exe").c_str()); },
         FILE_ATTRIBUTE_REPARSE_POINT},
        {"NameRemoved", {"tool", "tool.exe"}, [](const std::string &d) { unlink((d + "/tool.exe").c_str()); },
         INVALID_FILE_ATTRIBUTES},
        {"CaseChanged", {"tool", "tool.exe"},
         [](const std::string &d) { rename((d + "/tool.exe").c_str(), (d + "/Tool.Exe").c_str()); },
         FILE_ATTRIBUTE_NORMAL},
        {"StemAdded", {"tool.bat"}, [](const std::string &d) { close(creat((d + "/tool").c_str(), 0755)); },
         INVALID_FILE_ATTRIBUTES},
        {"StemRemoved", {"tool", "tool.bat"}, [](const std::string &d) { unlink((d + "/tool").c_str()); },
         INVALID_FILE_ATTRIBUTES},
        {"StemBecomesAFolder", {"tool", "tool.bat"},
         [](const std::string &d) {
             unlink((d + "/tool").c_str());
             mkdir((d + "/tool").c_str(), 0755);
         },
         INVALID_FILE_ATTRIBUTES},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        tmp.dir("kept" + std::to_string(i));
        for (const char *n : cases[i].before)
            tmp.file("kept" + std::to_string(i) + "/" + n, "#!/bin/sh\n", 0755);
    }
    quor::test::wait_for_stamp_clock();  // a listing is kept only once its folder's times are older than its reading
    for (size_t i = 0; i < std::size(cases); i++) {
        const change_case &c = cases[i];
        SCOPED_TRACE(c.label);
        std::string dir = root + "/kept" + std::to_string(i);
        std::u16string platform_dir = name_from_host_path(dir);
        std::vector<std::string> before = answers_about_tool(platform_dir);
        int reads = folder_reads;
        EXPECT_EQ(answers_about_tool(platform_dir), before);
        EXPECT_EQ(folder_reads, reads) << "the listing is not kept, so no shortcut is tested";
        c.change(dir);
        for (int round = 0; round < 2; round++) {
            std::vector<std::string> kept = answers_about_tool(platform_dir);
            quor::host::forget_folder_listings();
            EXPECT_EQ(kept, answers_about_tool(platform_dir)) << "round " << round;
        }
        EXPECT_EQ(GetFileAttributesW((platform_dir + u"\\tool.exe").c_str()), c.tool_exe);
    }
}

// A folder this process may list but not search (read permission without
// search permission) refuses every name in it with ERROR_ACCESS_DENIED, also
// once its kept names, read for a wildcard probe, say which names it lacks:
// those names may answer "absent" only in a folder whose names this process
// has been answered about. A root test drops to nobody in a child, since root
// may search every folder.
TEST_F(Files, AFolderThatCannotBeSearchedRefusesNames)
{
    tmp.file("open/prog");
    tmp.file("closed/prog");
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0644), 0);
    quor::test::wait_for_stamp_clock();  // a listing is kept only once its folder's times are older than its reading
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(90);
        std::string said;
        for (const char *folder : {"open", "closed"}) {
            std::u16string dir = name_from_host_path(root + "/" + folder);
            WIN32_FIND_DATAW data;
            HANDLE h = FindFirstFileW((dir + u"\\prog.*").c_str(), &data);
            said += std::string(folder) + ":";
            said += h == INVALID_HANDLE_VALUE ? " none " + std::to_string(GetLastError()) : " found";
            FindClose(h);
            for (int round = 0; round < 2; round++)
                for (const char16_t *suffix : {u".COM", u".EXE", u""}) {
                    SetLastError(0);
                    DWORD a = GetFileAttributesW((dir + u"\\PROG" + suffix).c_str());
                    said += " " + (a == INVALID_FILE_ATTRIBUTES ? std::to_string(GetLastError()) : "ok");
                }
            said += ";";
        }
        ssize_t w = write(out[1], said.data(), said.size());
        _exit(w == ssize_t(said.size()) ? 0 : 91);
    }
    close(out[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
        said.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod((root + "/closed").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(said, "open: found 2 2 ok 2 2 ok;closed: none 2 5 5 5 5 5 5;");
}

// A name the host cannot hold (its path longer than the host's limit) is
// refused as too long, also in a folder whose kept names would say it is not
// there.
TEST_F(Files, ANameTooLongForTheHostIsRefusedInAKeptFolder)
{
    std::string rel;
    while (root.size() + rel.size() < PATH_MAX - 250)
        rel += "/" + std::string(200, 'd');
    tmp.file(rel.substr(1) + "/prog");
    quor::test::wait_for_stamp_clock();  // a listing is kept only once its folder's times are older than its reading
    std::u16string dir = name(rel);
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((dir + u"\\prog.*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    for (int round = 0; round < 2; round++) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW((dir + u"\\prog.COM").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW((dir + u"\\" + std::u16string(250, u'x')).c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE)) << "round " << round;
    }
}

TEST_F(Files, CreateFileUnixNameIsTakenAsItStands)
{
    // No case lookup in the host name space.
    std::u16string n = u"\\\\?\\unix" + utf16_from_host(root + "/TOOLS/other.txt");
    SetLastError(0);
    EXPECT_EQ(CreateFileW(n.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}


// A name whose file this process has looked at is remembered, and each later
// call still answers for the file as it is now, whatever happened to it in
// between: replaced by a rename, rewritten in place (longer, or at the same
// size), its mode changed, removed, or removed with another spelling of the
// name left. GetBinaryTypeW opens the file and sees the change in its stat;
// CreateProcessW executes it and looks the name up again when it is gone.
TEST_F(Files, RememberedNamesAnswerForTheFileAsItIsNow)
{
    // Writes path in place (the same inode), or anew beside it and renamed over.
    auto put = [](const std::string &path, const std::string &text, bool in_place) {
        std::string to = in_place ? path : path + ".new";
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        if (!in_place) {
            ASSERT_EQ(rename(to.c_str(), path.c_str()), 0);
        }
    };
    const std::string first = "#!/bin/sh\nexit 3\n";
    constexpr DWORD fails = ~DWORD(0);
    const struct change_case {
        const char *label;
        std::function<void(const std::string &path)> change;
        DWORD binary_type;  // or the error GetBinaryTypeW fails with
        DWORD error;
        DWORD attributes;
        DWORD exit_code;  // of the program CreateProcessW starts; fails: it starts none
    } cases[] = {
        {"renamed over", [&](const std::string &p) { put(p, "#!/bin/sh\nexit 4\n", false); }, SCS_POSIX_BINARY,
         0, FILE_ATTRIBUTE_NORMAL, 4},
        {"rewritten longer", [&](const std::string &p) { put(p, "#!/bin/sh\nexit 5 # longer\n", true); },
         SCS_POSIX_BINARY, 0, FILE_ATTRIBUTE_NORMAL, 5},
        {"rewritten at the same size", [&](const std::string &p) { put(p, "#!/bin/sh\nexit 6\n", true); },
         SCS_POSIX_BINARY, 0, FILE_ATTRIBUTE_NORMAL, 6},
        {"no longer a script, same size", [&](const std::string &p) { put(p, "# /bin/sh\nexit 3\n", true); },
         0, ERROR_BAD_EXE_FORMAT, FILE_ATTRIBUTE_NORMAL, fails},
        {"made read-only, not executable", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0444), 0); }, 0,
         ERROR_BAD_EXE_FORMAT, FILE_ATTRIBUTE_READONLY, fails},
        {"removed", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, 0, ERROR_FILE_NOT_FOUND,
         INVALID_FILE_ATTRIBUTES, fails},
        {"removed, another spelling left",
         [&](const std::string &p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             put(p.substr(0, p.size() - 4) + "PROG", "#!/bin/sh\nexit 8\n", true);
         },
         SCS_POSIX_BINARY, 0, FILE_ATTRIBUTE_NORMAL, 8},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // One folder for GetBinaryTypeW and GetFileAttributesW after the
        // change, one for CreateProcessW.
        for (bool start : {false, true}) {
            std::string rel = "/remembered/" + std::to_string(n++) + "/prog";
            std::string path = tmp.file(rel.substr(1), first, 0755);
            std::u16string prog = name(rel);
            // Remembered only once the file's times are older than its look.
            quor::test::wait_for_stamp_clock();
            DWORD type = 0;
            ASSERT_TRUE(GetBinaryTypeW(prog.c_str(), &type));
            EXPECT_EQ(type, DWORD(SCS_POSIX_BINARY));
            quor::host::resolved_name held;
            DWORD error = 0;
            ASSERT_TRUE(quor::host::resolve_name(prog.c_str(), held, &error, quor::host::resolve_use::open));
            ASSERT_TRUE(held.remembered);

            c.change(path);
            if (!start) {
                type = 0;
                SetLastError(0);
                BOOL ok = GetBinaryTypeW(prog.c_str(), &type);
                EXPECT_EQ(ok, c.error == 0);
                EXPECT_EQ(ok ? type : GetLastError(), ok ? c.binary_type : c.error);
                SetLastError(0);
                EXPECT_EQ(GetFileAttributesW(prog.c_str()), c.attributes);
                continue;
            }
            STARTUPINFOW si = {};
            si.cb = sizeof(si);
            PROCESS_INFORMATION pi = {};
            std::u16string command_line = u"prog";
            BOOL started = CreateProcessW(prog.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &si, &pi);
            EXPECT_EQ(started, c.exit_code != fails) << GetLastError();
            if (!started)
                continue;
            DWORD code = 0;
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
            EXPECT_EQ(code, c.exit_code);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
}

}  // namespace
