// The folder index kept between launches, end to end: whatever the index
// holds, the launcher starts the program that reading the folders now would
// pick. Changes to a PATH folder are seen by the very next launch; hostile
// index files are ignored and replaced; concurrent launches agree with the
// folder as it was when they looked; without a usable cache folder launches
// go on as before. Programs are small scripts that print who they are.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "folder_index.h"
#include "run.h"
#include "summary_file.h"
#include "stamp_clock.h"

using namespace quor::test;
namespace fs = std::filesystem;
namespace ix = quor::host::index_file;
namespace sf = quor::host::summary_file;

namespace {

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// A listing holds only once the folder's times are older than its reading.
void wait_until_old() { wait_for_stamp_clock(); }

// The id of the mount folder path is on, as the index takes it.
uint64_t mount_of(const std::string &path)
{
    struct statx x;
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &x), 0) << path;
    return x.stx_mnt_id;
}

std::string platform_name(const std::string &host)
{
    std::string s = "Z:" + host;
    for (char &c : s)
        if (c == '/')
            c = '\\';
    return s;
}

// A tree of PATH folders and the cache folder its launches use.
struct tree {
    temp_dir tmp;
    std::string root = fs::canonical(tmp.path).string();
    std::string cache = root + "/cache";
    tree() { fs::create_directory(root + "/cwd"); }

    // An executable script at root/rel that prints its own name.
    void program(const std::string &rel) const
    {
        std::string p = root + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << "#!/bin/sh\necho " << rel << "\n";
        chmod(p.c_str(), 0755);
    }
    std::string dir(const std::string &rel) const
    {
        fs::create_directories(root + "/" + rel);
        return root + "/" + rel;
    }
    std::string index_folder() const { return cache + "/vantle/" + ix::folder_name(); }
    // The listing file of folder rel.
    std::string listing_path(const std::string &rel) const
    {
        struct stat st;
        EXPECT_EQ(stat((root + "/" + rel).c_str(), &st), 0);
        return index_folder() + "/" + ix::listing_name(ix::stamps_of(st), mount_of(root + "/" + rel));
    }
    std::string index_path() const { return listing_path("a"); }
    std::string summary_path() const { return index_folder() + "/" + quor::host::summary_file::file_name; }

    options env(const std::vector<std::string> &path, bool trace = false) const
    {
        std::string list;
        for (const auto &p : path) {
            if (!list.empty())
                list += ';';
            list += platform_name(root + "/" + p);
        }
        options opt;
        opt.cwd = root + "/cwd";
        opt.env = {{"PATH", list}, {"PATHEXT", std::nullopt}, {"XDG_CACHE_HOME", cache},
                   {"QUORDEBUG", trace ? std::optional<std::string>("trace+index") : std::nullopt}};
        return opt;
    }
};

// What `vantle /b /wait name` started: the script's own line, or "failed".
std::string launch(const options &opt, const std::string &name = "tool", std::string *trace = nullptr)
{
    result r = run({vantle_path(), "/b", "/wait", name}, opt);
    if (trace)
        *trace = r.err;
    if (r.code() != 0)
        return "failed (" + std::to_string(r.code()) + "): " + r.out;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Whether the launch took the folder's names from the index: its listing
// file, or the summary's word that it holds no such name.
bool from_index(const std::string &trace, const std::string &folder)
{
    return trace.find(folder + " from the index") != std::string::npos ||
           trace.find(folder + " holds no such name, says the summary") != std::string::npos;
}

// ------------------------------------------------------------ changes
struct change_case {
    const char *label;
    std::vector<const char *> before;   // programs made first
    std::function<void(const std::string &root)> change;
    const char *name;                   // what is launched
    const char *expect_before, *expect_after;
};

void rename_in(const std::string &root, const char *from, const char *to)
{
    ASSERT_EQ(rename((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0);
}

const change_case changes[] = {
    {"NameAdded", {"b/tool"},
     [](const std::string &r) {
         std::ofstream(r + "/a/tool") << "#!/bin/sh\necho a/tool\n";
         chmod((r + "/a/tool").c_str(), 0755);
     },
     "tool", "b/tool", "a/tool"},
    {"NameRemoved", {"a/tool", "b/tool"}, [](const std::string &r) { fs::remove(r + "/a/tool"); }, "tool",
     "a/tool", "b/tool"},
    {"NameRenamedIn", {"a/other", "b/tool"}, [](const std::string &r) { rename_in(r, "a/other", "a/tool"); },
     "tool", "b/tool", "a/other"},
    {"NameRenamedAway", {"a/tool", "b/tool"}, [](const std::string &r) { rename_in(r, "a/tool", "a/other"); },
     "tool", "a/tool", "b/tool"},
    // Of several names equal ignoring case the first in byte order wins;
    // a change of case alone makes another file the exact match.
    {"CaseChanged", {"a/TOOL", "a/tool"}, [](const std::string &r) { rename_in(r, "a/tool", "a/Tool"); }, "Tool",
     "a/TOOL", "a/tool"},
    {"CaseChangedOnlyMatch", {"a/tool", "b/TOOL.EXE"},
     [](const std::string &r) { rename_in(r, "a/tool", "a/TOOL.EXE"); }, "tool.exe", "b/TOOL.EXE", "a/tool"},
    {"SuffixAppears", {"a/tool", "b/x"}, [](const std::string &r) { rename_in(r, "b/x", "a/tool.COM"); }, "tool",
     "a/tool", "b/x"},
};

// Each change on folders whose listing is in the index (made long before the
// change) and on folders changed within the same second as the listing; each
// launched twice after the change.
TEST(FolderIndex, ChangesSeenByTheNextLaunch)
{
    std::vector<std::unique_ptr<tree>> old_trees;
    for (const auto &c : changes) {
        old_trees.push_back(std::make_unique<tree>());
        old_trees.back()->dir("a");
        old_trees.back()->dir("b");
        for (const char *p : c.before)
            old_trees.back()->program(p);
    }
    wait_until_old();
    for (size_t i = 0; i < std::size(changes); i++) {
        const change_case &c = changes[i];
        SCOPED_TRACE(c.label);
        const tree &t = *old_trees[i];
        EXPECT_EQ(launch(t.env({"a", "b"}), c.name), c.expect_before);
        std::string trace;
        EXPECT_EQ(launch(t.env({"a", "b"}, true), c.name, &trace), c.expect_before);
        EXPECT_TRUE(from_index(trace, t.root + "/a")) << trace;
        c.change(t.root);
        EXPECT_EQ(launch(t.env({"a", "b"}, true), c.name, &trace), c.expect_after) << "old folders, first\n" << trace;
        EXPECT_FALSE(from_index(trace, t.root + "/a")) << trace;
        EXPECT_EQ(launch(t.env({"a", "b"}), c.name), c.expect_after) << "old folders, second";
    }
    for (const auto &c : changes) {
        SCOPED_TRACE(c.label);
        tree t;
        t.dir("a");
        t.dir("b");
        for (const char *p : c.before)
            t.program(p);
        std::string trace;
        EXPECT_EQ(launch(t.env({"a", "b"}, true), c.name, &trace), c.expect_before);
        c.change(t.root);
        EXPECT_EQ(launch(t.env({"a", "b"}), c.name), c.expect_after) << "new folders, first";
        EXPECT_EQ(launch(t.env({"a", "b"}), c.name), c.expect_after) << "new folders, second";
    }
}

// ------------------------------------------------------------ hostile index files
// An index that lies: folder a listed with a's real times but without its
// program, so that a launcher trusting it would pass a over and start b's.
// The cases launch "Tool": a name spelled exactly is found by its own lstat,
// which no index can hide; one in another case needs the folder's names.
std::string lying_index(const tree &t)
{
    struct stat st;
    EXPECT_EQ(stat((t.root + "/a").c_str(), &st), 0);
    ix::listing l;
    l.st = ix::stamps_of(st);
    l.mount = mount_of(t.root + "/a");
    l.listed_at = time(nullptr);
    ix::build_listing({"unrelated", "tzzz"}, l);
    return ix::build({&l});
}

// n trees, each a program "tool" in both a and b and an index folder of its
// own that only the user may write, their folders' times old enough to list.
std::vector<std::unique_ptr<tree>> trees_for_hostile_files(size_t n)
{
    std::vector<std::unique_ptr<tree>> trees;
    for (size_t i = 0; i < n; i++) {
        trees.push_back(std::make_unique<tree>());
        trees.back()->program("a/tool");
        trees.back()->program("b/tool");
        fs::create_directories(trees.back()->index_folder());
        chmod((trees.back()->cache + "/vantle").c_str(), 0700);
        chmod(trees.back()->index_folder().c_str(), 0700);
    }
    wait_until_old();
    return trees;
}

void write_bytes(const std::string &path, const std::string &bytes, int mode = 0600)
{
    fs::remove(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

struct hostile_case {
    const char *label;
    // Puts the hostile index in place; the lying image is what a reader must not trust.
    std::function<void(const tree &t, std::string image)> plant;
    bool replaced;  // the launcher then puts a good index in its place
    bool needs_root;
};

void set64(std::string &image, size_t at, uint64_t v) { memcpy(&image[at], &v, 8); }

const hostile_case hostile[] = {
    // The lying image as it is, but another user's or writable by others.
    {"OtherUsers", [](const tree &t, std::string image) {
         write_bytes(t.index_path(), image);
         ASSERT_EQ(chown(t.index_path().c_str(), 65534, 65534), 0);
     }, true, true},
    {"WorldWritable", [](const tree &t, std::string image) { write_bytes(t.index_path(), image, 0666); }, true,
     false},
    {"GroupWritable", [](const tree &t, std::string image) { write_bytes(t.index_path(), image, 0620); }, true,
     false},
    {"SymbolicLink", [](const tree &t, std::string image) {
         write_bytes(t.root + "/elsewhere", image);
         fs::remove(t.index_path());
         fs::create_symlink(t.root + "/elsewhere", t.index_path());
     }, true, false},
    {"CacheFolderOpenToOthers", [](const tree &t, std::string image) {
         write_bytes(t.index_path(), image);
         chmod((t.cache + "/vantle").c_str(), 0777);
     }, false, false},
    // Damaged copies of it.
    {"Truncated", [](const tree &t, std::string image) { write_bytes(t.index_path(), image.substr(0, image.size() / 2)); },
     true, false},
    {"TruncatedHeader", [](const tree &t, std::string image) { write_bytes(t.index_path(), image.substr(0, 40)); }, true,
     false},
    {"Empty", [](const tree &t, std::string) { write_bytes(t.index_path(), ""); }, true, false},
    {"Garbage", [](const tree &t, std::string image) {
         for (size_t i = 0; i < image.size(); i++)
             image[i] = char(i * 131 + 7);
         write_bytes(t.index_path(), image);
     }, true, false},
    // A byte of the names the lookup reads ("Tool" reads the group of "T"):
    // that group's checksum no longer holds.
    {"GroupNamesFlipped", [](const tree &t, std::string image) {
         image[image.find("tzzz") + 1] ^= 1;
         write_bytes(t.index_path(), image);
     }, true, false},
    // A byte of the record's table of groups, the start of the group "Tool"
    // reads: that group's checksum, which covers its bounds, no longer holds.
    {"GroupTableFlipped", [](const tree &t, std::string image) {
         uint64_t data;
         memcpy(&data, image.data() + 64 + 64, 8);
         image[data + 16 + 4 * 'T'] ^= 1;  // after the names ("unrelated", "tzzz": 15 bytes, padded to 16)
         write_bytes(t.index_path(), image);
     }, true, false},
    {"HeaderClaimsMoreRecords", [](const tree &t, std::string image) {
         set64(image, 24, 4000);
         ix::seal(image);
         write_bytes(t.index_path(), image);
     }, true, false},
    {"HeaderClaimsLargerFile", [](const tree &t, std::string image) {
         set64(image, 16, image.size() + 4096);
         ix::seal(image);
         write_bytes(t.index_path(), image);
     }, true, false},
    {"RecordDataOutsideFile", [](const tree &t, std::string image) {
         set64(image, 64 + 64, uint64_t(1) << 40);  // the first record's data offset
         write_bytes(t.index_path(), image);
     }, true, false},
    {"RecordSizesLie", [](const tree &t, std::string image) {
         set64(image, 64 + 88, 1u << 20);  // the first record's block of names
         write_bytes(t.index_path(), image);
     }, true, false},
    {"Fifo", [](const tree &t, std::string) {
         fs::remove(t.index_path());
         ASSERT_EQ(mkfifo(t.index_path().c_str(), 0600), 0);
     }, true, false},
    {"Folder", [](const tree &t, std::string) {
         fs::remove(t.index_path());
         fs::create_directory(t.index_path());
     }, false, false},
};

TEST(FolderIndex, HostileIndexFilesAreIgnored)
{
    std::vector<std::unique_ptr<tree>> trees = trees_for_hostile_files(std::size(hostile));
    for (size_t i = 0; i < std::size(hostile); i++) {
        const hostile_case &c = hostile[i];
        SCOPED_TRACE(c.label);
        const tree &t = *trees[i];
        if (c.needs_root && geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: making another user's file needs root\n", c.label);
            continue;
        }
        std::string image = lying_index(t);
        // The lying image itself, planted as a good index would be, is trusted:
        // the check that the cases below are refused for their flaw alone.
        write_bytes(t.index_path(), image);
        EXPECT_EQ(launch(t.env({"a", "b"}), "Tool"), "b/tool") << "the lying index was not read";
        // That launch wrote the summary from the lying listing; these cases
        // are the listing file's (the summary's are below).
        fs::remove(t.summary_path());
        c.plant(t, image);
        std::string trace;
        EXPECT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool") << trace;
        EXPECT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool") << trace;
        struct stat st;
        if (c.replaced) {
            ASSERT_EQ(lstat(t.index_path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 077, 0u);
            EXPECT_TRUE(from_index(trace, t.root + "/a")) << "not replaced\n" << trace;
            EXPECT_EQ(trace.find("damaged"), std::string::npos) << "not replaced\n" << trace;
        } else {
            EXPECT_FALSE(from_index(trace, t.root + "/a")) << trace;
        }
        if (!strcmp(c.label, "SymbolicLink")) {
            EXPECT_EQ(read_file(t.root + "/elsewhere"), image) << "the link's target was written";
        }
    }
}

// A summary that lies: folder a's entry, with a's real stamps and mount,
// says it holds no name beginning with "TOOL", so that a launcher trusting
// it would pass a over. No listing file is there: whatever the summary
// does not answer, the folder does.
sf::entry lying_entry(const tree &t)
{
    struct stat st;
    EXPECT_EQ(stat((t.root + "/a").c_str(), &st), 0);
    sf::entry e;
    e.st = ix::stamps_of(st);
    e.mount = mount_of(t.root + "/a");
    e.read_from_ns = quor::test::clock_ns(CLOCK_REALTIME_COARSE);
    sf::build_entry({"unrelated"}, e);
    return e;
}

struct hostile_summary_case {
    const char *label;
    std::function<void(const tree &t, sf::entry e)> plant;
    bool replaced, needs_root;
};

const hostile_summary_case hostile_summaries[] = {
    {"OtherUsers", [](const tree &t, sf::entry e) {
         write_bytes(t.summary_path(), sf::build({&e}));
         ASSERT_EQ(chown(t.summary_path().c_str(), 65534, 65534), 0);
     }, true, true},
    {"WorldWritable", [](const tree &t, sf::entry e) { write_bytes(t.summary_path(), sf::build({&e}), 0666); },
     true, false},
    {"SymbolicLink", [](const tree &t, sf::entry e) {
         write_bytes(t.root + "/elsewhere", sf::build({&e}));
         fs::create_symlink(t.root + "/elsewhere", t.summary_path());
     }, true, false},
    {"Truncated", [](const tree &t, sf::entry e) {
         std::string image = sf::build({&e});
         write_bytes(t.summary_path(), image.substr(0, image.size() - 8));
     }, true, false},
    {"WordFlipped", [](const tree &t, sf::entry e) {
         std::string image = sf::build({&e});
         image[64 + 96] ^= 1;  // the entry's first word
         write_bytes(t.summary_path(), image);
     }, true, false},
    {"OtherMount", [](const tree &t, sf::entry e) {
         e.mount++;
         write_bytes(t.summary_path(), sf::build({&e}));
     }, true, false},
    // The racy rule: read from a moment the folder's times are not older than.
    {"Suspect", [](const tree &t, sf::entry e) {
         e.read_from_ns = e.st.ctime_sec * 1'000'000'000 + e.st.ctime_nsec;
         write_bytes(t.summary_path(), sf::build({&e}));
     }, true, false},
    {"Fifo", [](const tree &t, sf::entry) { ASSERT_EQ(mkfifo(t.summary_path().c_str(), 0600), 0); }, true, false},
    {"Folder", [](const tree &t, sf::entry) { fs::create_directory(t.summary_path()); }, false, false},
};

TEST(FolderIndex, HostileSummariesAreIgnored)
{
    std::vector<std::unique_ptr<tree>> trees = trees_for_hostile_files(std::size(hostile_summaries));
    for (size_t i = 0; i < std::size(hostile_summaries); i++) {
        const hostile_summary_case &c = hostile_summaries[i];
        SCOPED_TRACE(c.label);
        const tree &t = *trees[i];
        if (c.needs_root && geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: making another user's file needs root\n", c.label);
            continue;
        }
        // The lying summary itself, as a writer would make it, is trusted.
        sf::entry e = lying_entry(t);
        write_bytes(t.summary_path(), sf::build({&e}));
        EXPECT_EQ(launch(t.env({"a", "b"}), "Tool"), "b/tool") << "the lying summary was not read";
        for (const auto &f : fs::directory_iterator(t.index_folder()))
            fs::remove_all(f.path());
        c.plant(t, e);
        std::string trace;
        EXPECT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool") << trace;
        EXPECT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool") << trace;
        struct stat st;
        ASSERT_EQ(lstat(t.summary_path().c_str(), &st), 0);
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 077, 0u);
        }
        if (!strcmp(c.label, "SymbolicLink")) {
            EXPECT_EQ(read_file(t.root + "/elsewhere"), sf::build({&e})) << "the link's target was written";
        }
    }
}

// ------------------------------------------------------------ concurrency
// Fifty launches at once while a program appears in the first PATH folder,
// whose listing without it is in the index: those that begin after it
// appeared start it, the others start the one further on; none fails. Four
// folders not yet indexed make every launch write the index at the same time.
TEST(FolderIndex, FiftyLaunchesWhileAFolderChanges)
{
    tree t;
    t.dir("d");
    t.program("b/tool");
    t.program("staged/tool");
    for (int i = 0; i < 4; i++)
        t.program(std::string(1, 's').append(std::to_string(i)).append("/other"));
    // The new program is written in place beforehand; it appears in d by one rename.
    std::ofstream(t.root + "/staged/tool") << "#!/bin/sh\necho d/tool\n";
    wait_until_old();
    ASSERT_EQ(launch(t.env({"d", "b"})), "b/tool");

    options opt = t.env({"d", "s0", "s1", "s2", "s3", "b"});
    constexpr int launches = 50;
    std::vector<std::string> got(launches);
    std::vector<char> after(launches);
    std::atomic<bool> appeared{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < launches; i++) {
        threads.emplace_back([&, i] {
            after[i] = appeared.load();
            got[i] = launch(opt);
        });
        if (i == launches / 2) {
            rename_in(t.root, "staged/tool", "d/tool");
            appeared = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (auto &th : threads)
        th.join();
    int saw_new = 0;
    for (int i = 0; i < launches; i++) {
        if (after[i]) {
            EXPECT_EQ(got[i], "d/tool") << "launch " << i << " began after the change";
        } else {
            EXPECT_TRUE(got[i] == "b/tool" || got[i] == "d/tool") << "launch " << i << ": " << got[i];
        }
        saw_new += got[i] == "d/tool";
    }
    EXPECT_GE(saw_new, launches / 2 - 1);
    // What the writers left is one whole index that the next launch reads.
    std::string trace;
    EXPECT_EQ(launch(t.env({"d", "s0", "s1", "s2", "s3", "b"}, true), "Other", &trace), "s0/other");
    EXPECT_TRUE(from_index(trace, t.root + "/s0")) << trace;
    for (const auto &e : fs::directory_iterator(t.index_folder()))
        EXPECT_EQ(e.path().filename().string().find(".new."), std::string::npos) << "a temporary file was left behind";
}

// ------------------------------------------------------------ no usable cache
struct no_cache_case {
    const char *label;
    std::map<std::string, std::optional<std::string>> env;  // on top of the tree's
    const char *trace_says;
};

TEST(FolderIndex, WithoutAUsableCacheFolderLaunchesGoOn)
{
    tree t;
    t.program("a/tool");
    t.program("b/tool");
    std::ofstream(t.root + "/not-a-folder") << "x";
    fs::create_directories(t.root + "/home-with-file/.cache");
    std::ofstream(t.root + "/home-with-file/.cache/vantle") << "x";
    fs::create_directories(t.root + "/cache-of-file");
    std::ofstream(t.root + "/cache-of-file/vantle") << "x";
    wait_until_old();

    const no_cache_case cases[] = {
        {"NoHomeNoXdg", {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}}, "no cache folder"},
        {"RelativeXdgNoHome", {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", "relative/cache"}}, "no cache folder"},
        {"XdgIsAFile", {{"XDG_CACHE_HOME", t.root + "/not-a-folder"}}, "cache folder"},
        {"VantleIsAFile", {{"XDG_CACHE_HOME", t.root + "/cache-of-file"}}, "cache folder"},
        {"HomeCacheHoldsAFile", {{"HOME", t.root + "/home-with-file"}, {"XDG_CACHE_HOME", std::nullopt}},
         "cache folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (int run_no = 0; run_no < 2; run_no++) {
            options opt = t.env({"a", "b"}, true);
            for (const auto &[k, v] : c.env)
                opt.env[k] = v;
            std::string trace;
            EXPECT_EQ(launch(opt, "tool", &trace), "a/tool");
            EXPECT_NE(trace.find(c.trace_says), std::string::npos) << trace;
            EXPECT_EQ(trace.find(":err:"), std::string::npos) << trace;
        }
    }
    EXPECT_FALSE(fs::exists(t.root + "/relative"));
    EXPECT_FALSE(fs::exists(t.root + "/cwd/relative"));
}

// A cache folder on a file system that is read-only, or full.
TEST(FolderIndex, ReadOnlyOrFullCacheFolder)
{
    tree t;
    t.program("a/tool");
    t.program("b/tool");
    std::string ro = t.dir("ro"), full = t.dir("full");
    if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0) {
        umount2(ro.c_str(), MNT_DETACH);
        GTEST_SKIP() << "mounting a small file system needs privileges this machine does not give: " << strerror(errno);
    }
    struct unmount {
        std::string a, b;
        ~unmount()
        {
            umount2(a.c_str(), MNT_DETACH);
            umount2(b.c_str(), MNT_DETACH);
        }
    } guard{ro, full};
    // Full: the folder exists, the rest of the space is taken.
    fs::create_directory(full + "/vantle");
    chmod((full + "/vantle").c_str(), 0700);
    {
        std::ofstream filler(full + "/filler");
        std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler; i++)
            filler << block;
    }
    wait_until_old();
    for (const std::string &cache : {ro, full}) {
        SCOPED_TRACE(cache);
        for (int run_no = 0; run_no < 2; run_no++) {
            options opt = t.env({"a", "b"}, true);
            opt.env["XDG_CACHE_HOME"] = cache;
            std::string trace;
            EXPECT_EQ(launch(opt, "tool", &trace), "a/tool");
            EXPECT_EQ(trace.find(":err:"), std::string::npos) << trace;
            if (cache == full) {
                EXPECT_NE(trace.find("index not written"), std::string::npos) << trace;
            }
        }
    }
    for (const auto &e : fs::recursive_directory_iterator(full + "/vantle"))
        EXPECT_FALSE(e.is_regular_file()) << "a partial index was left behind: " << e.path();
}


// ------------------------------------------------------------ suspect listings
// A listing whose file is not younger than its folder's times may have
// missed a change made in the same tick: it is not used (here it lies, and
// would hide a's program), the folder is read, and its new listing, begun
// after the tick, is the one the next launch uses.
TEST(FolderIndex, SuspectListingIsCheckedAgain)
{
    tree t;
    t.program("a/tool");
    t.program("b/tool");
    fs::create_directories(t.index_folder());
    chmod((t.cache + "/vantle").c_str(), 0700);
    chmod(t.index_folder().c_str(), 0700);
    wait_until_old();
    write_bytes(t.index_path(), lying_index(t));
    struct stat a;
    ASSERT_EQ(stat((t.root + "/a").c_str(), &a), 0);
    const timespec times[2] = {a.st_ctim, a.st_ctim};  // the file's time: the folder's last change
    ASSERT_EQ(utimensat(AT_FDCWD, t.index_path().c_str(), times, 0), 0);
    std::string trace;
    EXPECT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool") << trace;
    EXPECT_NE(trace.find(t.root + "/a was listed within the tick of its last change"), std::string::npos) << trace;
    EXPECT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool") << trace;
    EXPECT_TRUE(from_index(trace, t.root + "/a")) << trace;
}

// ------------------------------------------------------------ read-only images
// Two images made with the same fixed times, mounted one after the other
// from the same loop device: their folders have the same device, inode, size
// and times, and only the mount tells them apart. The second one's program
// is started, never the first one's from the index.
struct image_case {
    const char *type;
    const char *make;  // a shell command making image $2 of folder $1
};

const image_case images[] = {
    {"squashfs", "mksquashfs \"$1\" \"$2\" -noappend -quiet -all-root -all-time 1600000000 -mkfs-time 1600000000 "
                 "-no-xattrs >/dev/null"},
    {"erofs", "mkfs.erofs --quiet -T1600000000 --ignore-mtime --all-root -x-1 \"$2\" \"$1\""},
};

// A loop device over a file, given back (with its mount) however the test ends.
struct loop_device {
    std::string device, mount_point;
    bool mounted = false;
    ~loop_device()
    {
        if (mounted)
            umount2(mount_point.c_str(), MNT_DETACH);
        if (!device.empty())
            run({"losetup", "-d", device});
    }
};

void copy_into(const std::string &from, const std::string &to)
{
    std::string bytes = read_file(from);
    int fd = open(to.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
}

TEST(FolderIndex, ImagesOnOneLoopDeviceAreToldApart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an image needs root";
    for (const auto &c : images) {
        SCOPED_TRACE(c.type);
        tree t;
        t.program("b/tool");
        for (const char *n : {"one/d2/tool", "two/d2/tool.EXE"}) {
            std::string p = t.root + "/" + n;
            fs::create_directories(fs::path(p).parent_path());
            std::ofstream(p) << "#!/bin/sh\necho " << std::string(n, 3) << "/tool\n";
            chmod(p.c_str(), 0755);
        }
        // Names of the same lengths in all, so that the folders' sizes agree.
        std::ofstream(t.root + "/one/d2/zzzzzzzz");
        std::ofstream(t.root + "/two/d2/zzzz");
        for (const char *n : {"one", "two"}) {
            result made = run({"sh", "-c", c.make, "sh", t.root + "/" + n, t.root + "/" + n + ".img"});
            ASSERT_EQ(made.code(), 0) << made.err;
        }
        uintmax_t size = std::max(fs::file_size(t.root + "/one.img"), fs::file_size(t.root + "/two.img"));
        fs::resize_file(t.root + "/one.img", size);
        fs::resize_file(t.root + "/two.img", size);
        fs::copy_file(t.root + "/one.img", t.root + "/backing");

        loop_device loop;
        loop.mount_point = t.dir("mnt");
        result attached = run({"losetup", "-f", "--show", "-r", t.root + "/backing"});
        if (attached.code() != 0)
            GTEST_SKIP() << "no loop device to be had: " << attached.err;
        loop.device = attached.out.substr(0, attached.out.find('\n'));
        if (mount(loop.device.c_str(), loop.mount_point.c_str(), c.type, MS_RDONLY, nullptr) != 0)
            GTEST_SKIP() << "this kernel does not mount " << c.type << ": " << strerror(errno);
        loop.mounted = true;
        struct stat first, second;
        ASSERT_EQ(stat((loop.mount_point + "/d2").c_str(), &first), 0);
        EXPECT_EQ(launch(t.env({"mnt/d2", "b"})), "one/tool");
        std::string trace;
        EXPECT_EQ(launch(t.env({"mnt/d2", "b"}, true), "tool", &trace), "one/tool");
        struct statx x;
        ASSERT_EQ(statx(AT_FDCWD, loop.mount_point.c_str(), 0, STATX_MNT_ID_UNIQUE, &x), 0);
        if (x.stx_mask & STATX_MNT_ID_UNIQUE) {
            EXPECT_TRUE(from_index(trace, loop.mount_point + "/d2")) << "an image whose mount has an id of its own "
                                                                        "is indexed\n" << trace;
        }

        ASSERT_EQ(umount2(loop.mount_point.c_str(), 0), 0);
        loop.mounted = false;
        // The other image in the same device's file, the device's cache of
        // the first one dropped.
        copy_into(t.root + "/two.img", t.root + "/backing");
        int dev = open(loop.device.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(dev, 0);
        ioctl(dev, BLKFLSBUF, 0);
        close(dev);
        ASSERT_EQ(mount(loop.device.c_str(), loop.mount_point.c_str(), c.type, MS_RDONLY, nullptr), 0)
            << strerror(errno);
        loop.mounted = true;
        ASSERT_EQ(stat((loop.mount_point + "/d2").c_str(), &second), 0);
        // What the test is about: nothing but the mount tells the folders apart.
        EXPECT_EQ(ix::stamps_of(first), ix::stamps_of(second));
        EXPECT_EQ(launch(t.env({"mnt/d2", "b"}, true), "tool", &trace), "two/tool") << trace;
        EXPECT_EQ(launch(t.env({"mnt/d2", "b"})), "two/tool");
    }
}

// An overlay's times need not follow a change of a layer below it: its
// folders are never indexed.
TEST(FolderIndex, OverlayFoldersAreNotIndexed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an overlay needs root";
    tree t;
    t.program("lower/d/tool");
    t.program("b/tool");
    t.dir("upper");
    t.dir("work");
    loop_device overlay;  // its mount alone
    overlay.mount_point = t.dir("mnt");
    std::string options = "lowerdir=" + t.root + "/lower,upperdir=" + t.root + "/upper,workdir=" + t.root + "/work";
    if (mount("overlay", overlay.mount_point.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "this kernel does not mount an overlay here: " << strerror(errno);
    overlay.mounted = true;
    wait_until_old();
    std::string trace;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(launch(t.env({"mnt/d", "b"}, true), "Tool", &trace), "lower/d/tool");
    EXPECT_NE(trace.find(t.root + "/mnt/d is on a file system whose times do not show every change"),
              std::string::npos) << trace;
    EXPECT_FALSE(from_index(trace, t.root + "/mnt/d")) << trace;
}

// ------------------------------------------------------------ size and writes
// The index folder's listing files (the summary aside): name, inode and size.
using index_files = std::map<std::string, std::pair<ino_t, uintmax_t>>;

index_files files_of(const tree &t)
{
    index_files files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(t.index_folder(), ec)) {
        struct stat st;
        if (e.path().filename() != quor::host::summary_file::file_name && lstat(e.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            files[e.path().filename().string()] = {st.st_ino, uintmax_t(st.st_size)};
    }
    return files;
}

// Bytes written between two looks: files are only ever replaced whole, by a
// new inode, so a file with a new inode was written whole.
uintmax_t written_between(const index_files &before, const index_files &after)
{
    uintmax_t bytes = 0;
    for (const auto &[name, f] : after) {
        auto it = before.find(name);
        if (it == before.end() || it->second.first != f.first)
            bytes += f.second;
    }
    return bytes;
}

uintmax_t size_of(const index_files &files)
{
    uintmax_t bytes = 0;
    for (const auto &[name, f] : files)
        bytes += f.second;
    return bytes;
}

// Launches from 400 new working folders of 200 names each: the working
// folder is read (the search looks there first) but not indexed, so the
// index keeps its size and launches after the first write nothing; a working
// folder is indexed once it is searched as a PATH folder.
TEST(FolderIndex, NewWorkingFoldersAreNotIndexed)
{
    tree t;
    t.program("a/tool");
    constexpr int folders = 400, names = 200;
    for (int i = 0; i < folders; i++) {
        std::string d = t.dir("w/" + std::to_string(i));
        for (int n = 0; n < names; n++)
            close(open((d + "/name" + std::to_string(n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    wait_until_old();
    index_files before = files_of(t);
    uintmax_t written = 0, most = 0;
    for (int i = 0; i < folders; i++) {
        options opt = t.env({"a"});
        opt.cwd = t.root + "/w/" + std::to_string(i);
        ASSERT_EQ(launch(opt, "Tool"), "a/tool") << i;
        index_files after = files_of(t);
        uintmax_t w = written_between(before, after);
        if (i > 0) {
            EXPECT_EQ(w, 0u) << "launch " << i << " wrote to an index that holds its PATH already";
        }
        written += w;
        most = std::max(most, w);
        before = std::move(after);
    }
    std::printf("index after %d working folders: %zu files, %ju bytes; %ju bytes written in all, %ju at most\n",
                folders, before.size(), size_of(before), written, most);
    EXPECT_EQ(before.size(), 1u) << "only the PATH folder is indexed";
    EXPECT_EQ(written, size_of(before));
    // The steady state: nothing is written, the summary neither.
    struct stat summary_before, summary_after;
    ASSERT_EQ(stat(t.summary_path().c_str(), &summary_before), 0);
    for (int i = 0; i < 20; i++) {
        options opt = t.env({"a"});
        opt.cwd = t.root + "/w/" + std::to_string(i);
        ASSERT_EQ(launch(opt, "Tool"), "a/tool");
    }
    EXPECT_EQ(written_between(before, files_of(t)), 0u);
    ASSERT_EQ(stat(t.summary_path().c_str(), &summary_after), 0);
    EXPECT_EQ(summary_after.st_ino, summary_before.st_ino) << "the summary was written again";
    // Searched as a PATH folder, a working folder is indexed.
    EXPECT_EQ(launch(t.env({"w/7", "a"}), "Tool"), "a/tool");
    EXPECT_TRUE(fs::exists(t.listing_path("w/7")));
}

// Past its bound the index drops the least recently used listings: after
// 300 folders and then 300 others, the index holds its bound of 512, all of
// the later ones among them.
TEST(FolderIndex, BoundedLeastRecentlyUsedGoFirst)
{
    tree t;
    t.program("a/tool");
    std::vector<std::string> first, later;
    for (int i = 0; i < 300; i++) {
        first.push_back("f/" + std::to_string(i));
        later.push_back("g/" + std::to_string(i));
        t.program(first.back() + "/x");
        t.program(later.back() + "/x");
    }
    wait_until_old();
    first.push_back("a");
    later.push_back("a");
    ASSERT_EQ(launch(t.env(first), "Tool"), "a/tool");
    EXPECT_EQ(files_of(t).size(), 301u);
    ASSERT_EQ(launch(t.env(later), "Tool"), "a/tool");
    index_files files = files_of(t);
    EXPECT_EQ(files.size(), 512u);
    for (const auto &g : later)
        EXPECT_TRUE(files.count(fs::path(t.listing_path(g)).filename().string())) << g << " was dropped";
    // The bound holds from then on, and what is kept is used.
    std::string trace;
    ASSERT_EQ(launch(t.env(later, true), "Tool", &trace), "a/tool");
    EXPECT_TRUE(from_index(trace, t.root + "/g/299")) << trace;
    EXPECT_EQ(files_of(t).size(), 512u);
}

// Listings of large folders are read a group at a time from files kept
// open, but only so many at once: a long PATH of large folders is answered
// from the index under a small limit of descriptors.
TEST(FolderIndex, LargeFoldersUnderFewDescriptors)
{
    tree t;
    std::vector<std::string> path;
    for (int i = 0; i < 80; i++) {
        path.push_back("large/" + std::to_string(i));
        std::string d = t.dir(path.back());
        for (int n = 0; n < 500; n++)  // a listing larger than what is read of it at first
            close(open((d + "/a-longer-name-" + std::to_string(n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    t.program("large/79/tool");
    wait_until_old();
    options opt = t.env(path, true);
    std::string trace;
    for (int i = 0; i < 2; i++) {
        result r = run({"sh", "-c", "ulimit -n 48 && exec \"$@\"", "sh", vantle_path(), "/b", "/wait", "Tool"}, opt);
        EXPECT_EQ(r.code(), 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.out, "large/79/tool\n");
        trace = r.err;
    }
    EXPECT_TRUE(from_index(trace, t.root + "/large/79")) << trace.substr(0, 2000);
}

// ------------------------------------------------------------ changed under a launch
// A listing file cut short and written again in place, over and over, while
// 1 000 launches read it: each launch starts the right program and ends as
// it does; none dies of the file's change.
TEST(FolderIndex, ListingRewrittenInPlaceDuringLaunches)
{
    tree t;
    t.program("a/tool");
    t.program("b/tool");
    wait_until_old();
    ASSERT_EQ(launch(t.env({"a", "b"}), "Tool"), "a/tool");
    std::string trace;
    ASSERT_EQ(launch(t.env({"a", "b"}, true), "Tool", &trace), "a/tool");
    ASSERT_TRUE(from_index(trace, t.root + "/a")) << trace;
    const std::string path = t.index_path(), bytes = read_file(path);
    ASSERT_GT(bytes.size(), 64u);

    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::thread rewriter([&] {
        while (!stop) {
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (ftruncate(fd, 0) == 0) {
                // In two parts, so that readers meet it cut short too.
                size_t half = bytes.size() / 2;
                (void)!pwrite(fd, bytes.data(), half, 0);
                (void)!pwrite(fd, bytes.data() + half, bytes.size() - half, off_t(half));
            }
            close(fd);
            rewrites++;
        }
    });
    constexpr int launches = 1000, at_once = 4;
    std::vector<std::thread> launchers;
    std::mutex failures_lock;
    std::vector<std::string> failures;
    for (int l = 0; l < at_once; l++)
        launchers.emplace_back([&] {
            for (int i = 0; i < launches / at_once; i++) {
                std::string got = launch(t.env({"a", "b"}), "Tool");
                if (got != "a/tool") {
                    std::lock_guard<std::mutex> guard(failures_lock);
                    failures.push_back(got);
                }
            }
        });
    for (auto &l : launchers)
        l.join();
    stop = true;
    rewriter.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " launches went wrong, the first: " << failures[0];
    EXPECT_GT(rewrites.load(), 0);
}

}  // namespace
