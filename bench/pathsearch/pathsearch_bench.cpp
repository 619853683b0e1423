// The program search on a long PATH: 200 directories of 2000 files each, the
// target (a copy of the host's "true") in the last one. The launcher finding
// and starting it is set against a shell doing the same on the same PATH, and
// the search alone (in this process) against the shell's "command -v"; each
// with the folder index cold (no index file) and warm (the index of a run
// before). The figures end with the ratios the launcher aims at.
// Run: build-dir/bin/pathsearch_bench (medians of the repetitions are printed).
// QUOR_BASELINE_VANTLE=path/to/another/vantle adds rows for that build.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "folder_index.h"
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
        // default PATHEXT, and keep their folder index in the tree.
        setenv("PATH", path.c_str(), 1);
        unsetenv("PATHEXT");
        unsetenv("QUORDEBUG");
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        // A bare name is looked for in the current folder first, which is
        // never indexed: an empty one, so that the figures do not depend on
        // the folder the benchmark was started in.
        fs::create_directory(root + "/cwd");
        if (chdir((root + "/cwd").c_str()) != 0)
            throw std::runtime_error("chdir failed");
        // A folder changed within the tick of its reading (a few
        // milliseconds) is not kept in the index.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void drop_index() const
    {
        std::error_code ec;
        fs::remove_all(root + "/cache", ec);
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

enum class index_state { cold, warm };

void process_case(benchmark::State &state, const std::vector<std::string> &argv, index_state ix = index_state::warm)
{
    fixture();
    if (run(argv) != 0) {
        state.SkipWithError("the command failed");
        return;
    }
    for (auto _ : state) {
        if (ix == index_state::cold) {
            state.PauseTiming();
            fixture().drop_index();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(run(argv));
    }
}

std::string full_name()
{
    return "Z:" + fixture().root + "/d" + std::to_string(directories - 1) + "/quortarget";
}

void BM_VantleStartCold(benchmark::State &state)
{
    process_case(state, {vantle_path(), "/b", "/wait", "quortarget"}, index_state::cold);
}

void BM_VantleStartWarm(benchmark::State &state)
{
    process_case(state, {vantle_path(), "/b", "/wait", "quortarget"});
}

void BM_ShellStart(benchmark::State &state)
{
    process_case(state, {"/bin/sh", "-c", "quortarget"});
}

// The launcher's own cost without the long search: the same program named by
// its full path, searched in one directory.
void BM_VantleStartFullPathCold(benchmark::State &state)
{
    process_case(state, {vantle_path(), "/b", "/wait", full_name()}, index_state::cold);
}

void BM_VantleStartFullPathWarm(benchmark::State &state)
{
    process_case(state, {vantle_path(), "/b", "/wait", full_name()});
}

// Another build of the launcher, for a before-and-after in the same run.
void BM_BaselineStart(benchmark::State &state)
{
    const char *other = getenv("QUOR_BASELINE_VANTLE");
    if (!other) {
        state.SkipWithError("QUOR_BASELINE_VANTLE is not set");
        return;
    }
    process_case(state, {other, "/b", "/wait", "quortarget"}, index_state::cold);
}

void BM_ShellCommandV(benchmark::State &state)
{
    process_case(state, {"/bin/sh", "-c", "command -v quortarget"});
}

// The search alone, each time as a new process would start it: nothing known
// in memory, the index file absent (cold) or written by a search before (warm).
void search_case(benchmark::State &state, index_state ix)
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
    fixture().drop_index();
    quor::host::forget_folder_listings();
    LPWSTR found = nullptr;
    if (!search(&found)) {
        state.SkipWithError("not found");
        return;
    }
    free(found);
    quor::host::save_folder_index();
    for (auto _ : state) {
        state.PauseTiming();
        if (ix == index_state::cold)
            fixture().drop_index();
        quor::host::forget_folder_listings();
        state.ResumeTiming();
        search(&found);
        free(found);
    }
}

void BM_SearchPathInProcessCold(benchmark::State &state) { search_case(state, index_state::cold); }
void BM_SearchPathInProcessWarm(benchmark::State &state) { search_case(state, index_state::warm); }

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

PROCESS_BENCH(BM_VantleStartCold);
PROCESS_BENCH(BM_VantleStartWarm);
PROCESS_BENCH(BM_BaselineStart);
PROCESS_BENCH(BM_ShellStart);
PROCESS_BENCH(BM_VantleStartFullPathCold);
PROCESS_BENCH(BM_VantleStartFullPathWarm);
PROCESS_BENCH(BM_ShellCommandV);
PROCESS_BENCH(BM_SearchPathInProcessCold);
PROCESS_BENCH(BM_SearchPathInProcessWarm);
PROCESS_BENCH(BM_ListEveryDirectory);

// Keeps the medians for the ratios printed at the end.
struct median_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> median_ms;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            if (r.aggregate_name == "median" && !r.error_occurred)
                median_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

void ratio(const median_reporter &rep, const char *label, const char *a, const char *b, const char *aim)
{
    auto x = rep.median_ms.find(a), y = rep.median_ms.find(b);
    if (x == rep.median_ms.end() || y == rep.median_ms.end() || y->second <= 0)
        return;
    std::printf("  %-44s %8.2f   (%s)\n", label, x->second / y->second, aim);
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    median_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios of medians:\n");
    ratio(rep, "search, warm index / command -v", "BM_SearchPathInProcessWarm", "BM_ShellCommandV", "aim: at most 2");
    ratio(rep, "search, cold index / command -v", "BM_SearchPathInProcessCold", "BM_ShellCommandV", "for comparison");
    ratio(rep, "search, cold index / reading every folder", "BM_SearchPathInProcessCold", "BM_ListEveryDirectory",
          "the floor without an index");
    ratio(rep, "launch, cold index / baseline build", "BM_VantleStartCold", "BM_BaselineStart",
          "aim: at most 1.10");
    ratio(rep, "launch, warm index / sh -c", "BM_VantleStartWarm", "BM_ShellStart", "aim: at most 1.0");
    ratio(rep, "launch by full path, warm / cold", "BM_VantleStartFullPathWarm", "BM_VantleStartFullPathCold",
          "for comparison");
    benchmark::Shutdown();
    return 0;
}
