// The program search on a long PATH: 200 directories of 2000 files each, the
// target (a copy of the host's "true") in the last one. The launcher finding
// and starting it is set against a shell doing the same on the same PATH, and
// the search alone (in this process) against the shell's "command -v".
// Run: build-dir/bin/pathsearch_bench (medians of the repetitions are printed).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantle.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int directories = 200;
constexpr int files_per_directory = 2000;

struct tree {
    std::string root;
    std::string path;  // host form, "a:b:..."

    tree()
    {
        std::string tmpl = (fs::temp_directory_path() / "quor-pathsearch-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        for (int d = 0; d < directories; d++) {
            std::string dir = root + "/d" + std::to_string(d);
            fs::create_directory(dir);
            for (int f = 0; f < files_per_directory; f++)
                std::ofstream(dir + "/file" + std::to_string(f) + ".dat");
            path += (d ? ":" : "") + dir;
        }
        std::string target = root + "/d" + std::to_string(directories - 1) + "/quortarget";
        fs::copy_file(fs::exists("/usr/bin/true") ? "/usr/bin/true" : "/bin/true", target);
        chmod(target.c_str(), 0755);
        // The launcher and the shells below see this PATH, with the host's
        // default PATHEXT.
        setenv("PATH", path.c_str(), 1);
        unsetenv("PATHEXT");
        unsetenv("QUORDEBUG");
    }
    ~tree()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

tree &fixture()
{
    static tree t;
    return t;
}

std::string vantle_path() { return std::string(QUOR_BIN_DIR) + "/vantle"; }

// Runs argv to its end with output discarded; the exit status.
int run(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

void process_case(benchmark::State &state, const std::vector<std::string> &argv)
{
    fixture();
    if (run(argv) != 0) {
        state.SkipWithError("the command failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(run(argv));
}

void BM_VantleStart(benchmark::State &state)
{
    process_case(state, {vantle_path(), "/b", "/wait", "quortarget"});
}

void BM_ShellStart(benchmark::State &state)
{
    process_case(state, {"/bin/sh", "-c", "quortarget"});
}

// The launcher's own cost without the long search: the same program named by
// its full path, searched in one directory.
void BM_VantleStartFullPath(benchmark::State &state)
{
    std::string full = "Z:" + fixture().root + "/d" + std::to_string(directories - 1) + "/quortarget";
    process_case(state, {vantle_path(), "/b", "/wait", full});
}

void BM_ShellCommandV(benchmark::State &state)
{
    process_case(state, {"/bin/sh", "-c", "command -v quortarget"});
}

void BM_SearchPathInProcess(benchmark::State &state)
{
    fixture();
    // The lists are read on every round, as the launcher reads them once per
    // search.
    auto search = [](LPWSTR *found) {
        LPWSTR path = read_search_list(u"PATH"), pathext = read_search_list(u"PATHEXT");
        BOOL ok = search_path(u"quortarget", path, pathext, found, nullptr);
        free(path);
        free(pathext);
        return ok;
    };
    LPWSTR found = nullptr;
    if (!search(&found)) {
        state.SkipWithError("not found");
        return;
    }
    free(found);
    for (auto _ : state) {
        search(&found);
        free(found);
    }
}

// The floor of a search that ignores case: every directory listed once, which
// the "name.*" probe in each PATH directory cannot avoid.
void BM_ListEveryDirectory(benchmark::State &state)
{
    fixture();
    for (auto _ : state) {
        size_t names = 0;
        for (int d = 0; d < directories; d++) {
            DIR *dir = opendir((fixture().root + "/d" + std::to_string(d)).c_str());
            if (!dir)
                continue;
            while (readdir(dir))
                names++;
            closedir(dir);
        }
        benchmark::DoNotOptimize(names);
    }
}

#define PROCESS_BENCH(fn)                                                                          \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime()

PROCESS_BENCH(BM_VantleStart);
PROCESS_BENCH(BM_ShellStart);
PROCESS_BENCH(BM_VantleStartFullPath);
PROCESS_BENCH(BM_ShellCommandV);
PROCESS_BENCH(BM_SearchPathInProcess);
PROCESS_BENCH(BM_ListEveryDirectory);

}  // namespace

BENCHMARK_MAIN();
