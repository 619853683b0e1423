// Hostile input, end to end: the built vantle against names, arguments and
// environments at and past every limit it has, and against broken file
// systems. Whatever it gets, it must end in what the rules give (the probe
// started with exactly its arguments, or a clear error with status 1), never by
// a signal, a hang or a partial line. Each case runs twice: as it is, and with
// every debug class of every channel on, so that the diagnostics see the same
// input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "names.h"
#include "probe.h"
#include "run.h"

using namespace quor::test;
namespace fs = std::filesystem;

namespace {

const std::string unix_failed = "Could not translate the specified Unix filename to a DOS filename.";
const std::string exec_failed =
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed: ";

// The exit code the probe is told to use, so that a status can only come from it.
constexpr int probe_code = 7;

enum class outcome {
    ran,             // the probe ran with the expected arguments; its code passed on
    refused,         // status 1 with the launch failure text; nothing ran
    unix_refused,    // status 1 with the Unix name text, a line end, and the reason on a line of its own
    ran_or_refused,  // either, where the host or the platform's limits decide
};

// What a case runs and what must come of it. Cases are built when they run,
// against the files of the world below, so that listing the tests touches
// nothing.
struct hostile_run {
    std::vector<std::string> args;  // vantle's arguments
    std::map<std::string, std::optional<std::string>> env;
    outcome expect;
    std::vector<std::string> probe_args;  // what the probe must receive after argv[0]
    std::string image;                    // when set: the probe's argv[0] must end with it
    std::string out_contains;             // when set: standard output must hold it
};

struct world;
struct hostile_case {
    std::string name;
    std::function<hostile_run(world &)> build;
};

// A string of exactly n characters repeating a pattern.
std::string repeat(const std::string &pattern, size_t n)
{
    std::string s;
    while (s.size() < n)
        s += pattern;
    s.resize(n);
    return s;
}

// A ";"-separated list of exactly n characters whose last entry is `last`:
// one entry too long for any name buffer, then short entries of missing
// directories, the one before `last` sized to make the length exact.
std::string list_of_length(size_t n, const std::string &last)
{
    std::string list = "Z:\\missing\\" + std::string(300, 'p');
    for (int i = 0; list.size() + 60 + last.size() < n; i++)
        list += ";Z:\\missing\\pad" + std::to_string(i);
    size_t fill = n - last.size() - list.size() - 2;  // two ";"
    list += ";Z:\\missing\\" + std::string(fill > 11 ? fill - 11 : 0, 'q');
    list += ";" + last;
    return list;
}

// Every byte value from 1 to 255, optionally leaving some out.
std::string bytes_1_to_255(const std::string &except = "")
{
    std::string s;
    for (int b = 1; b < 256; b++)
        if (except.find(char(b)) == std::string::npos)
            s.push_back(char(b));
    return s;
}

bool is_root() { return geteuid() == 0; }

// Everything the cases need on disk, made once per test process.
struct world {
    temp_dir tmp;
    std::string cwd, report, tool_dir, noperm_dir, hidden_dir, empty_xdg;

    std::string copy_probe(const std::string &path, int mode = 0755) const
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(probe_path(), path, fs::copy_options::overwrite_existing);
        chmod(path.c_str(), mode_t(mode));
        return path;
    }

    // A probe copy at an absolute host path of exactly n characters.
    std::string probe_at_length(size_t n) const
    {
        std::string p = tmp.path + "/long";
        while (n - p.size() > 220)
            p += "/" + std::string(200, 'd');
        p += "/" + std::string(n - p.size() - 1, 'f');
        return copy_probe(p);
    }

    world()
    {
        cwd = tmp.dir("cwd");
        report = tmp.path + "/report";
        tool_dir = tmp.dir("tools");
        copy_probe(tool_dir + "/hostile-tool");
        copy_probe(cwd + "/hostile-tool.exe");
        tmp.dir("cwd/hostile-dir");
        tmp.file("cwd/not-a-program", "neither ELF nor script\n", 0755);
        mkfifo((cwd + "/hostile-fifo").c_str(), 0755);
        copy_probe(cwd + "/unreadable-tool", 0111);
        tmp.file("a-file", "x");
        noperm_dir = tmp.dir("noperm");
        hidden_dir = tmp.dir("hidden");
        copy_probe(hidden_dir + "/hidden-tool");
        symlink((tmp.path + "/loop-b").c_str(), (tmp.path + "/loop-a").c_str());
        symlink((tmp.path + "/loop-a").c_str(), (tmp.path + "/loop-b").c_str());
        // temp_dir gives permissions back before it removes the tree.
        chmod(noperm_dir.c_str(), 0);
        chmod(hidden_dir.c_str(), 0);
        empty_xdg = tmp.dir("xdg");
        if (is_root())
            printf("note: running as root, who may read and search any directory: the permission "
                   "cases expect what root gets\n");
    }
};

world &the_world()
{
    static auto w = std::make_unique<world>();
    return *w;
}

std::vector<hostile_case> make_cases()
{
    std::vector<hostile_case> cases;
    const std::vector<size_t> lengths = {259, 260, 261, 8190, 8192, 100000};

    // Arguments: blanks, tabs, quotes and runs of backslashes, cut anywhere, so
    // that every quoting rule meets every length. The platform may refuse a
    // command line beyond its 32767 characters.
    for (size_t n : lengths) {
        cases.push_back({"argument_" + std::to_string(n), [n](world &) -> hostile_run {
            std::string arg = repeat("ab \\\"c\t\\\\d\\", n);
            return {{"/wait", drive_name(probe_path()), arg, "tail"}, {},
                    n > 16000 ? outcome::ran_or_refused : outcome::ran, {arg, "tail"}};
        }});
    }
    cases.push_back({"argument_every_byte", [](world &) -> hostile_run {
        return {{"/wait", drive_name(probe_path()), bytes_1_to_255(), "x" + bytes_1_to_255() + "\\"}, {}, outcome::ran,
                {bytes_1_to_255(), "x" + bytes_1_to_255() + "\\"}};
    }});

    // Targets: the probe at a path of each length around the name buffers
    // (in the platform's form: an argument beginning with "/" is an option),
    // and names of every length that exist nowhere.
    for (size_t n : {259, 260, 261}) {
        cases.push_back({"target_path_" + std::to_string(n), [n](world &w) -> hostile_run {
            std::string p = w.probe_at_length(n - 2);
            return {{"/wait", drive_name(p), "x"}, {}, outcome::ran, {"x"}, p};
        }});
    }
    for (size_t n : lengths) {
        cases.push_back({"target_bare_missing_" + std::to_string(n), [n](world &) -> hostile_run {
            return {{"/wait", repeat("missing", n)}, {}, outcome::refused};
        }});
        cases.push_back({"target_path_missing_" + std::to_string(n), [n](world &) -> hostile_run {
            return {{"/wait", "Z:\\" + repeat("missing\\", n - 3)}, {}, outcome::refused};
        }});
    }
    // Inserts and format directives in a name reach the message as they are.
    cases.push_back({"target_format_characters", [](world &) -> hostile_run {
        std::string name = "%1%2%n%%%s!s!%0%9999999999";
        return {{"/wait", name}, {}, outcome::refused, {}, {}, name};
    }});
    // Unix names of every length that exist nowhere.
    for (size_t n : lengths) {
        cases.push_back({"unix_missing_" + std::to_string(n), [n](world &) -> hostile_run {
            return {{"/wait", "/unix", "/" + repeat("missing/", n - 1)}, {}, outcome::unix_refused};
        }});
    }
    // Control characters and bytes that are not UTF-8 in a program's name:
    // the name must reach the host unchanged.
    cases.push_back({"target_control_and_raw_bytes", [](world &w) -> hostile_run {
        std::string name = "t";
        for (int b = 1; b < 256; b++)
            if (b < 0x20 || b >= 0x80)
                name.push_back(char(b));
        w.copy_probe(w.cwd + "/" + name);
        return {{"/wait", "./" + name, "y"}, {}, outcome::ran, {"y"}, "/" + name};
    }});
    cases.push_back({"path_entry_control_and_raw_bytes", [](world &w) -> hostile_run {
        std::string dir = w.tmp.path + "/d";
        for (int b = 1; b < 256; b++)
            if (b < 0x20 || b >= 0x80)
                dir.push_back(char(b));
        w.copy_probe(dir + "/raw-tool");
        return {{"/wait", "raw-tool", "r"}, {{"PATH", drive_name(dir)}}, outcome::ran, {"r"}, "/raw-tool"};
    }});
    // Quotes and blanks in a program's name (a host name may hold them): its
    // arguments must not shift into it or out of it.
    for (const char *name : {"a\"b c", "q\"", "\"", "\"lead and trail\""}) {
        std::string label = std::to_string(std::string(name).size());
        cases.push_back({"target_name_with_quote_" + label, [name](world &w) -> hostile_run {
            w.copy_probe(w.cwd + "/" + name);
            return {{"/wait", std::string("./") + name, "x y", "z"}, {}, outcome::ran, {"x y", "z"}, std::string("/") + name};
        }});
    }
    // Every byte but "/", which no host name holds. "\", ":" and the wildcards
    // mean something to the platform, which may be unable to name this file;
    // then it must fail cleanly, never start some other file.
    cases.push_back({"target_every_byte", [](world &w) -> hostile_run {
        std::string name = bytes_1_to_255("/");
        w.copy_probe(w.cwd + "/" + name);
        return {{"/wait", "./" + name, "z"}, {}, outcome::ran_or_refused, {"z"}, "/" + name};
    }});

    // The same names given as Unix names.
    cases.push_back({"unix_control_and_raw_bytes", [](world &w) -> hostile_run {
        std::string name = "u";
        for (int b = 1; b < 256; b++)
            if (b < 0x20 || b >= 0x80)
                name.push_back(char(b));
        w.copy_probe(w.cwd + "/" + name);
        return {{"/wait", "/unix", w.cwd + "/" + name, "v"}, {}, outcome::ran, {"v"}, "/" + name};
    }});
    cases.push_back({"unix_every_byte", [](world &w) -> hostile_run {
        std::string name = bytes_1_to_255("/");
        w.copy_probe(w.cwd + "/" + name);
        return {{"/wait", "/unix", w.cwd + "/" + name, "w"}, {}, outcome::ran_or_refused, {"w"}, "/" + name};
    }});

    // A backslash is an ordinary byte of a host name, but a separator of the
    // platform's names: the Unix name must start that very file (or fail),
    // never the file that the same name with "/" for "\" names.
    cases.push_back({"unix_backslash_starts_no_other_file", [](world &w) -> hostile_run {
        w.copy_probe(w.cwd + "/bs/a\\b");
        w.copy_probe(w.cwd + "/bs/a/b");
        return {{"/wait", "/unix", w.cwd + "/bs/a\\b", "k"}, {}, outcome::ran_or_refused, {"k"}, "/bs/a\\b"};
    }});

    // PATH around the length of the buffer the search once had (8190
    // characters) and far past it: the search reads it whole and finds the
    // program along it.
    for (size_t n : {8189, 8190, 8191, 100000}) {
        cases.push_back({"path_" + std::to_string(n), [n](world &w) -> hostile_run {
            return {{"/wait", "hostile-tool", "p"}, {{"PATH", list_of_length(n, drive_name(w.tool_dir))}}, outcome::ran,
                    {"p"}};
        }});
    }
    // Found along a long PATH, a quote in the program's name must not shift
    // the arguments either.
    cases.push_back({"path_8190_tool_with_quote", [](world &w) -> hostile_run {
        w.copy_probe(w.tool_dir + "/quote\"tool");
        return {{"/wait", "quote\"tool", "x y", "z"}, {{"PATH", list_of_length(8190, drive_name(w.tool_dir))}},
                outcome::ran, {"x y", "z"}, "/quote\"tool"};
    }});
    // PATHEXT past 8192 characters is used whole: its one element that finds
    // hostile-tool.exe in the current directory comes after that.
    cases.push_back({"pathext_8192", [](world &) -> hostile_run {
        std::string pathext;
        for (int i = 0; pathext.size() < 8192; i++)
            pathext += ".x" + std::to_string(i) + ";";
        pathext += ".exe";
        return {{"/wait", "hostile-tool", "e"}, {{"PATHEXT", pathext}}, outcome::ran, {"e"}, "/hostile-tool.exe"};
    }});
    // Broken PATH entries before the good one: a file, a missing directory, a
    // directory without any permission, a symlink loop.
    cases.push_back({"path_broken_entries", [](world &w) -> hostile_run {
        std::string path = drive_name(w.tmp.path + "/a-file") + ";" + drive_name(w.tmp.path + "/missing") + ";" +
                           drive_name(w.noperm_dir) + ";" + drive_name(w.tmp.path + "/loop-a") + ";" +
                           drive_name(w.tool_dir);
        return {{"/wait", "hostile-tool", "b"}, {{"PATH", path}}, outcome::ran, {"b"}};
    }});
    // A program only in a directory without permissions: root may search any
    // directory and finds it; anyone else gets the launch failure.
    cases.push_back({"path_unsearchable_only", [](world &w) -> hostile_run {
        return {{"/wait", "hidden-tool", "h"}, {{"PATH", drive_name(w.hidden_dir)}},
                is_root() ? outcome::ran : outcome::refused, {"h"}};
    }});

    // QUORDEBUG with 10 000 items of every form, well-formed or not, and
    // thousands of distinct channels.
    cases.push_back({"quordebug_10000_items", [](world &) -> hostile_run {
        const std::vector<std::string> forms = {"+ch", "-ch", "trace+ch", "warn-ch", "ch", "bogus+ch", "",
                                                "+", "-", "+" + std::string(20, 'l'), "TRACE+ch", "err-"};
        std::string items;
        for (size_t i = 0; i < 9999; i++) {
            const std::string &form = forms[i % forms.size()];
            items += form + (form.ends_with("ch") ? std::to_string(i % 5000) : "") + ",";
        }
        items += "trace+vantle";
        return {{"/wait", drive_name(probe_path()), "d"}, {{"QUORDEBUG", items}}, outcome::ran, {"d"}};
    }});

    // Targets that are not programs; with no desktop, nothing opens them.
    cases.push_back({"target_directory", [](world &) -> hostile_run {
        return {{"/wait", "hostile-dir"}, {}, outcome::refused};
    }});
    cases.push_back({"target_directory_path", [](world &w) -> hostile_run {
        return {{"/wait", drive_name(w.cwd + "/hostile-dir")}, {}, outcome::refused};
    }});
    cases.push_back({"target_not_a_program", [](world &) -> hostile_run {
        return {{"/wait", "./not-a-program"}, {}, outcome::refused};
    }});
    // A document deep below folders of long names: the diagnostics name its
    // host path, longer than one message holds, and must still end every line.
    cases.push_back({"target_document_long_path", [](world &w) -> hostile_run {
        std::string p = w.tmp.path + "/deep";
        for (int i = 0; i < 6; i++)
            p += "/" + std::string(200, 'd');
        w.tmp.file(p.substr(w.tmp.path.size() + 1) + "/doc.txt", "text\n");
        return {{"/wait", drive_name(p + "/doc.txt")}, {}, outcome::refused};
    }});
    // A FIFO nobody writes to: looking at it must not wait for a writer.
    cases.push_back({"target_fifo", [](world &) -> hostile_run {
        return {{"/wait", "hostile-fifo"}, {}, outcome::refused};
    }});
    cases.push_back({"target_fifo_unix_name", [](world &w) -> hostile_run {
        return {{"/wait", "/unix", w.cwd + "/hostile-fifo"}, {}, outcome::refused};
    }});
    // Execute permission without read permission: the host can run it, but
    // telling that it is a program needs a look inside, which root may always
    // take.
    cases.push_back({"target_unreadable_executable", [](world &) -> hostile_run {
        return {{"/wait", "./unreadable-tool", "u"}, {}, is_root() ? outcome::ran : outcome::ran_or_refused, {"u"}};
    }});
    return cases;
}

const std::vector<hostile_case> &cases()
{
    static const std::vector<hostile_case> c = make_cases();
    return c;
}

// Every line of a stream ends with a line end.
void expect_complete_lines(const std::string &stream, const char *which)
{
    if (!stream.empty()) {
        EXPECT_EQ(stream.back(), '\n') << which << " ends in a partial line: ..."
                                       << stream.substr(stream.size() > 200 ? stream.size() - 200 : 0);
    }
}

// A diagnostic message holds at most 1023 bytes with its line end. One cut
// short must still end its line: else the next message is glued to it
// without a header of its own, and the line runs past that size.
void expect_whole_messages(const std::string &stream)
{
    static const std::regex header("[0-9a-f]{4,}:(fixme|err|warn|trace):[A-Za-z0-9_]+:[^ ]* ");
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        if (end == std::string::npos)
            end = stream.size();
        std::string line = stream.substr(start, end - start);
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            size_t text = size_t(m.position(0) + m.length(0));
            EXPECT_LE(line.size() - text, 1022u) << "messages glued together: " << line.substr(0, 300);
        }
        start = end + 1;
    }
}

struct param {
    size_t index;
    bool debug;
};

void PrintTo(const param &p, std::ostream *os) { *os << (p.debug ? "with diagnostics" : "plain"); }

class Hostile : public testing::TestWithParam<param> {};

TEST_P(Hostile, EndsAsTheRulesSay)
{
    world &w = the_world();
    const hostile_run c = cases()[GetParam().index].build(w);
    unlink(w.report.c_str());

    options opt;
    opt.cwd = w.cwd;
    opt.timeout_ms = 15000;
    opt.env = {{"QUOR_PROBE_OUT", w.report}, {"QUOR_PROBE_EXIT", std::to_string(probe_code)},
               {"PATHEXT", std::nullopt}, {"PATH", "/usr/bin:/bin"}, {"QUORDEBUG", std::nullopt},
               // No desktop: documents have nothing to open them, whatever this host has installed.
               {"XDG_DATA_HOME", w.empty_xdg}, {"XDG_DATA_DIRS", w.empty_xdg},
               {"XDG_CONFIG_HOME", w.empty_xdg}, {"XDG_CONFIG_DIRS", w.empty_xdg},
               {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    if (GetParam().debug)
        opt.env["QUORDEBUG"] = "+all";
    for (const auto &[k, v] : c.env)
        opt.env[k] = v;

    std::vector<std::string> argv = {vantle_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    result r = run(argv, opt);

    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal() << " (9: killed after the time limit)";
    expect_complete_lines(r.out, "standard output");
    expect_complete_lines(r.err, "standard error");
    expect_whole_messages(r.err);

    auto rep = read_probe_report(w.report);
    bool ran = r.code() == probe_code && rep;
    bool refused = r.code() == 1 && !rep && (r.out.starts_with(exec_failed) || r.out.starts_with(unix_failed + "\n"));
    std::string seen = "status " + std::to_string(r.code()) + ", output: " + r.out.substr(0, 300);
    switch (c.expect) {
    case outcome::ran: EXPECT_TRUE(ran) << seen; break;
    case outcome::refused: EXPECT_TRUE(refused) << seen; break;
    case outcome::unix_refused:
        EXPECT_TRUE(refused && r.out.starts_with(unix_failed + "\n") &&
                    (r.out.ends_with(" does not exist.\n") || r.out.ends_with(" cannot be opened.\n")))
            << seen;
        break;
    case outcome::ran_or_refused: EXPECT_TRUE(ran || refused) << seen; break;
    }
    if (!c.out_contains.empty()) {
        EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
    }
    if (ran) {
        std::vector<std::string> got(rep->argv.begin() + (rep->argv.empty() ? 0 : 1), rep->argv.end());
        EXPECT_EQ(got, c.probe_args);
        if (!c.image.empty()) {
            EXPECT_TRUE(!rep->argv.empty() && rep->argv[0].ends_with(c.image)) << "started " << rep->argv[0];
        }
    }
}

std::vector<param> all_params()
{
    std::vector<param> p;
    for (size_t i = 0; i < cases().size(); i++)
        for (bool debug : {false, true})
            p.push_back({i, debug});
    return p;
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, testing::ValuesIn(all_params()),
                         [](const testing::TestParamInfo<param> &info) {
                             return cases()[info.param.index].name + (info.param.debug ? "_debug" : "");
                         });

}  // namespace
