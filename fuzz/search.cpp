// The program search on any target name, PATH and PATHEXT, over a small tree
// of real files (the search only looks: it lists and tests names, it opens and
// starts nothing). Whatever the input, a found path is a complete path (drive
// letter or "\\" form) shorter than the platform's longest name, and it exists;
// nothing found leaves the result alone and says why.
//
// Input: target, PATH and PATHEXT as host byte strings separated by NUL bytes
// (a missing part is unset; PATH is read in the platform's form when it holds
// ";" or a drive letter, else as a host list).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "exit_trap.h"
#include "fuzz_input.h"
#include "quor/debug.h"
#include "vantle.h"

using namespace quor;

QUOR_DEFINE_DEBUG_CHANNEL(vantle);
struct launch_request opts;

// The tree the search runs in: the current directory and a PATH directory
// with programs and documents of the usual forms.
static void make_tree()
{
    char tmpl[] = "/tmp/quor-fuzz-search-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string root = tmpl;
    for (const char *d : {"/cwd", "/cwd/sub", "/cwd/dir.exe", "/bin", "/bin/a;b", "/cwd/tool"})
        mkdir((root + d).c_str(), 0755);
    for (const char *f : {"/cwd/prog.exe", "/cwd/notes.txt", "/cwd/sub/run.bat", "/bin/tool", "/bin/tool.COM",
                          "/bin/a;b/x.cmd", "/bin/README", "/cwd/UPPER.EXE", "/cwd/.hidden"}) {
        FILE *fp = fopen((root + f).c_str(), "w");
        if (fp)
            fclose(fp);
    }
    symlink("loop", (root + "/bin/loop").c_str());
    if (chdir((root + "/cwd").c_str()) != 0)
        abort();
}

// Environment blocks of our own, rewritten for each run: setenv would keep
// every value ever set.
struct env_var {
    explicit env_var(const char *name) : prefix(std::string(name) + "=") {}
    std::string prefix;
    std::vector<char> block;
    void set(const std::optional<std::string> &value)
    {
        unsetenv(prefix.substr(0, prefix.size() - 1).c_str());
        if (!value)
            return;
        block.assign(prefix.begin(), prefix.end());
        block.insert(block.end(), value->begin(), value->end());
        block.push_back(0);
        putenv(block.data());
    }
};

static env_var *path_var, *pathext_var;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    make_tree();
    path_var = new env_var("PATH");
    pathext_var = new env_var("PATHEXT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts = fuzz::split(std::string(fuzz::bytes(data, size)), '\0');
    std::u16string target = host::utf16_from_host(parts[0]);
    path_var->set(parts.size() > 1 ? std::optional<std::string>(parts[1]) : std::nullopt);
    pathext_var->set(parts.size() > 2 ? std::optional<std::string>(parts[2]) : std::nullopt);

    auto *name = static_cast<WCHAR *>(malloc((target.size() + 1) * sizeof(WCHAR)));
    memcpy(name, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
    LPWSTR found = reinterpret_cast<LPWSTR>(uintptr_t(1));
    BOOL ok = FALSE;
    // Read as the launcher reads them before its search.
    LPWSTR path = read_search_list(u"PATH"), pathext = read_search_list(u"PATHEXT");
    const char *why_not = nullptr;
    try {
        ok = search_path(name, path, pathext, &found, &why_not);
        FUZZ_CHECK(ok || why_not);
    } catch (const fuzz::process_exit &e) {
        // Only running out of memory ends the search.
        FUZZ_CHECK(e.code == 1);
    }
    free(path);
    free(pathext);
    if (ok) {
        std::u16string_view f(found);
        FUZZ_CHECK(f.size() < 32768);  // the platform's longest name
        FUZZ_CHECK(f.size() >= 3 && ((f[1] == u':' && f[2] == u'\\') || f.substr(0, 2) == u"\\\\"));
        FUZZ_CHECK(GetFileAttributesW(found) != INVALID_FILE_ATTRIBUTES);
        free(found);
    } else {
        FUZZ_CHECK(found == reinterpret_cast<LPWSTR>(uintptr_t(1)));
    }
    free(name);
    return 0;
}
