// Costs of the name lookups the program search makes, in a folder of 2000
// files and across 200 such folders: an exact spelling (one lstat, no folder
// read) against a spelling that differs in case or does not exist (a folder
// read). Prints figures; nothing passes or fails.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host.h"
#include "winbase.h"

// Every folder read goes through opendir: this definition stands in front of
// the C library's and counts them.
static long folder_reads;
extern "C" DIR *opendir(const char *name)
{
    static auto real = reinterpret_cast<DIR *(*)(const char *)>(dlsym(RTLD_NEXT, "opendir"));
    folder_reads++;
    return real(name);
}

namespace {

// Folder reads per iteration, printed with each figure.
struct count_reads {
    explicit count_reads(benchmark::State &s) : state(s), start(folder_reads) {}
    ~count_reads()
    {
        state.counters["folder_reads"] =
            benchmark::Counter(double(folder_reads - start), benchmark::Counter::kAvgIterations);
    }
    benchmark::State &state;
    long start;
};

constexpr int files_per_folder = 2000;
constexpr int folders = 200;

// A tree made once: folders d0..d199 of 2000 files; the last one also holds
// "prog" (no suffix) and "tool.exe".
struct tree {
    std::string root;
    tree()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quor-files-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            abort();
        root = tmpl;
        for (int d = 0; d < folders; d++) {
            std::string dir = folder(d);
            mkdir(dir.c_str(), 0755);
            for (int i = 0; i < files_per_folder; i++) {
                char name[32];
                snprintf(name, sizeof(name), "/file%04d.txt", i);
                close(open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            }
        }
        close(open((folder(folders - 1) + "/prog").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
        close(open((folder(folders - 1) + "/tool.exe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
        // A folder changed within the tick of its reading is read afresh
        // (its stamps cannot tell a later change apart); a tick is a few
        // milliseconds.
        usleep(50000);
    }
    ~tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string folder(int d) const { return root + "/d" + std::to_string(d); }
    std::u16string name(int d, const char *leaf) const
    {
        return quor::host::name_from_host_path(folder(d)) + u'\\' + quor::host::utf16_from_host(leaf);
    }
};

const tree &the_tree()
{
    static tree t;
    return t;
}

void host_path(benchmark::State &state, const char *leaf)
{
    std::u16string n = the_tree().name(folders - 1, leaf);
    std::string host;
    DWORD error;
    count_reads counter(state);
    for (auto _ : state) {
        bool ok = quor::host::host_path_from_name(n.c_str(), host, &error);
        benchmark::DoNotOptimize(ok);
    }
}

void attributes(benchmark::State &state, const char *leaf)
{
    std::u16string n = the_tree().name(folders - 1, leaf);
    count_reads counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(GetFileAttributesW(n.c_str()));
}

void find_first(benchmark::State &state, const char *pattern)
{
    std::u16string n = the_tree().name(folders - 1, pattern);
    WIN32_FIND_DATAW data;
    count_reads counter(state);
    for (auto _ : state) {
        HANDLE h = FindFirstFileW(n.c_str(), &data);
        if (h != INVALID_HANDLE_VALUE)
            FindClose(h);
        benchmark::DoNotOptimize(h);
    }
}

// The probes of a program search for a bare "prog": "prog.*" in every folder,
// then the PATHEXT candidates where that matched.
void search_probes(benchmark::State &state)
{
    const tree &t = the_tree();
    std::vector<std::u16string> probes;
    for (int d = 0; d < folders; d++)
        probes.push_back(t.name(d, "prog.*"));
    const char *extensions[] = {".COM", ".EXE", ".BAT", ".CMD", ""};
    WIN32_FIND_DATAW data;
    count_reads counter(state);
    for (auto _ : state) {
        for (int d = 0; d < folders; d++) {
            HANDLE h = FindFirstFileW(probes[d].c_str(), &data);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            FindClose(h);
            for (const char *ext : extensions)
                if (GetFileAttributesW(t.name(d, (std::string("prog") + ext).c_str()).c_str()) !=
                    INVALID_FILE_ATTRIBUTES)
                    break;
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(host_path, exact, "file1000.txt");
BENCHMARK_CAPTURE(host_path, other_case, "FILE1000.TXT");
BENCHMARK_CAPTURE(host_path, missing, "missing.txt");
BENCHMARK_CAPTURE(attributes, exact, "file1000.txt");
BENCHMARK_CAPTURE(attributes, other_case, "FILE1000.TXT");
BENCHMARK_CAPTURE(attributes, missing, "missing.txt");
BENCHMARK_CAPTURE(find_first, stem_exists, "prog.*");
BENCHMARK_CAPTURE(find_first, suffix_only, "tool.*");
BENCHMARK_CAPTURE(find_first, no_match, "nothing.*");
BENCHMARK_CAPTURE(find_first, exact_no_wildcard, "file1000.txt");
BENCHMARK(search_probes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
