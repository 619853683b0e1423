// Desktop entries' Exec lines: the arguments an entry gets through vantle,
// whether it runs in a terminal (Terminal=true, at this terminal) or not, are
// those GIO's own launch gives it (`gio open`, and `gio launch`); a document's
// name never becomes a command, however the line quotes its field codes; the
// faults of an entry are reported as the entry's; and a program whose name
// ends in a backslash gets its arguments exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include "desktop_fixture.h"
#include "host.h"
#include "probe.h"
#include "pty_session.h"
#include "run.h"
#include "windows.h"

using namespace quor::test;

namespace {

using env_map = std::map<std::string, std::optional<std::string>>;
using strings = std::vector<std::string>;

class ExecLines : public testing::Test {
  protected:
    void SetUp() override
    {
        report = fx.root.path + "/report";
        work = fx.root.dir("work");
    }

    env_map env(const env_map &extra = {}) const
    {
        env_map e = fx.env();
        e["QUOR_PROBE_OUT"] = report;
        // At a terminal of its own: neither a desktop nor a multiplexer to
        // open a window in.
        e["TMUX"] = std::nullopt;
        e["STY"] = std::nullopt;
        e["TERM"] = "xterm";
        for (const auto &[k, v] : extra)
            e[k] = v;
        return e;
    }
    options opts(const env_map &extra = {}) const
    {
        options o;
        o.env = env(extra);
        o.cwd = work;
        return o;
    }

    // Two entries of one Exec line: id, and id-t with Terminal=true.
    void entries(const std::string &id, const std::string &exec, const std::string &extra = "")
    {
        fx.application(id, exec, "MimeType=application/x-quor-doc;\n" + extra);
        fx.application(id + "-t", exec, "Terminal=true\n" + extra);
    }

    // vantle opening doc with the entry, at a terminal of its own when in_terminal.
    int open_with(const std::string &id, const std::string &doc, bool in_terminal, std::string *out = nullptr)
    {
        unlink(report.c_str());
        strings argv = {vantle_path(), "/wait", "/progIDOpen", in_terminal ? id + "-t" : id, doc};
        if (!in_terminal) {
            result r = run(argv, opts());
            if (out)
                *out = r.out + r.err;
            return r.code();
        }
        pty_session term(argv, env());
        int st = term.wait();
        if (out)
            *out = term.screen();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // What GIO started: `gio open` (the type's default made id) or `gio launch`.
    void gio(const std::string &how, const std::string &id, const std::string &doc)
    {
        unlink(report.c_str());
        fx.root.file("config/mimeapps.list", "[Default Applications]\napplication/x-quor-doc=" + id + ".desktop\n");
        strings argv = how == "open" ? strings{"gio", "open", doc}
                                     : strings{"gio", "launch", fx.data_home + "/applications/" + id + ".desktop", doc};
        result r = run(argv, opts());
        EXPECT_EQ(r.code(), 0) << how << " " << id << ": " << r.err;
        wait_until([&] { return access(report.c_str(), F_OK) == 0; });
    }

    strings reported() const
    {
        auto r = read_probe_report(report);
        return r ? r->argv : strings{"(nothing ran)"};
    }

    // The names under the work folder that the tests did not make.
    strings strays(const strings &expected) const
    {
        strings found;
        DIR *d = opendir(work.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && std::find(expected.begin(), expected.end(), n) == expected.end())
                found.push_back(n);
        }
        if (d)
            closedir(d);
        return found;
    }

    desktop_fixture fx;
    std::string report, work;
};

TEST_F(ExecLines, EveryEntryGetsTheArgumentsGioGivesIt)
{
    struct row {
        const char *id, *exec;
        bool gio_launch;  // `gio launch` reads the entry without its file, so has no %k
    };
    const std::vector<row> rows = {
        {"path", "%probe %f", true},
        {"paths", "%probe %F", true},
        {"uri", "%probe %u", true},
        {"uris", "%probe %U", true},
        {"none", "%probe", true},
        {"percent", "%probe 100%% %f", true},
        {"name", "%probe %c %f", true},
        {"entry", "%probe %k %f", false},
        {"icon", "%probe %i %f", true},
        {"folder", "%probe %d %n", true},
        {"twice", "%probe %f%f --x=%f", true},
        {"quoted", "%probe \"a b\" \"c\\\\\"d\" --file=%f \"in %u\" ''", true},
    };
    for (const row &r : rows)
        entries(r.id, r.exec, "Icon=quor-icon.png\n");
    fx.finish();
    std::string doc = fx.root.file("work/caf\xc3\xa9 'q' $x `y` \\ end.qdoc", "doc");

    for (const row &r : rows) {
        gio("open", r.id, doc);
        strings expected = reported();
        ASSERT_GT(expected.size(), 0u) << r.id;
        if (r.gio_launch) {
            gio("launch", r.id, doc);
            EXPECT_EQ(reported(), expected) << r.id << ": gio launch and gio open differ";
        }
        for (bool in_terminal : {false, true}) {
            std::string out;
            EXPECT_EQ(open_with(r.id, doc, in_terminal, &out), 0) << r.id << " " << in_terminal << "\n" << out;
            // The terminal's entry is id-t: its own name (%c) and file (%k).
            strings own = expected;
            for (std::string &a : own)
                if (in_terminal && (a == r.id || a == fx.data_home + "/applications/" + r.id + ".desktop"))
                    a.insert(a.size() - (a == r.id ? 0 : 8), "-t");
            EXPECT_EQ(reported(), own) << r.id << (in_terminal ? " in a terminal" : "");
        }
    }
}

// A name made to run commands in a shell, under Exec lines that hand field
// codes to one: nothing but the program runs, whether the entry runs in a
// terminal or not, and lines that could not keep the name one argument are
// refused.
TEST_F(ExecLines, ADocumentsNameNeverBecomesACommand)
{
    const std::string name = "a$(touch PWNED1);`touch PWNED2`;b.qdoc";
    struct row {
        const char *id, *exec;
        const char *written;  // what the script writes to the file "out"; nullptr: refused
        bool installed;       // GIO counts the entry installed (so the failure names it)
    };
    const std::string doc_path = work + "/" + name;
    const std::vector<row> rows = {
        {"script", "sh -c \"echo %f > out\"", "P", true},
        {"twice", "sh -c \"echo %f%f > out\"", "P", true},
        {"lists", "sh -c \"printf '%%s|' %F %U > out\"", "P|", true},
        {"folder", "sh -c \"echo %d > out\"", "D", true},
        {"single", "sh -c 'echo %f > out'", nullptr, true},
        {"itself", "%f", nullptr, false},
        {"empty", "", nullptr, true},
    };
    for (const row &r : rows)
        entries(r.id, r.exec);
    fx.finish();
    std::string doc = fx.root.file("work/" + name, "doc");
    for (const row &r : rows) {
        for (bool in_terminal : {false, true}) {
            std::string what = std::string(r.id) + (in_terminal ? " in a terminal" : "");
            unlink((work + "/out").c_str());
            std::string out;
            int code = open_with(r.id, doc, in_terminal, &out);
            EXPECT_EQ(strays({name, "out"}), strings{}) << what;
            if (!r.written) {
                EXPECT_EQ(code, 1) << what << "\n" << out;
                if (r.installed) {
                    EXPECT_NE(out.find(fx.data_home + "/applications/" + r.id + (in_terminal ? "-t" : "") + ".desktop"),
                          std::string::npos)
                    << what << ": the failure names the entry\n" << out;
                }
                EXPECT_NE(access((work + "/out").c_str(), F_OK), 0) << what;
                continue;
            }
            EXPECT_EQ(code, 0) << what << "\n" << out;
            std::string expected = r.written;
            if (expected == "P")
                expected = doc_path + "\n";
            else if (expected == "P|")
                expected = doc_path + "|";
            else
                expected = work + "\n";
            EXPECT_EQ(read_file(work + "/out"), expected) << what;
        }
    }
}

TEST_F(ExecLines, AnEntrysFaultsAreReportedAsTheEntrys)
{
    std::string not_a_folder = fx.root.file("plain-file", "x");
    entries("badpath", "%probe %f", "Path=" + not_a_folder + "\n");
    // Arguments together larger than the host allows (more than 6 MiB).
    std::string big = "%probe";
    for (int i = 0; i < 60; i++)
        big += " %c";
    entries("huge", big, "Name=" + std::string(110000, 'n') + "\n");
    fx.finish();
    std::string doc = fx.root.file("work/doc.qdoc", "doc");
    for (bool in_terminal : {false, true}) {
        std::string out;
        EXPECT_EQ(open_with("badpath", doc, in_terminal, &out), 1) << out;
        EXPECT_NE(out.find(fx.data_home + "/applications/badpath" + (in_terminal ? "-t" : "") + ".desktop"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(not_a_folder), std::string::npos) << out;
        EXPECT_EQ(out.find("not a folder that can be used as a working directory"), std::string::npos) << out;

    }
    // Started by GIO's launch; at this terminal the held child's exec fails
    // only once its gate opens, and says so in an err line.
    std::string out;
    EXPECT_EQ(open_with("huge", doc, false, &out), 1) << out.substr(0, 2000);
    EXPECT_NE(out.find("larger than this system lets a program start with"), std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(out.find("is too long."), std::string::npos) << out.substr(0, 2000);
}

TEST(ProcessArguments, TooLargeForTheHostAreSaidToBe)
{
    std::u16string line = u"quor-probe";
    for (int i = 0; i < 60; i++)
        line += u" " + std::u16string(110000, u'x');
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::u16string image = quor::host::utf16_from_host("\\\\?\\unix" + probe_path());
    EXPECT_FALSE(CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_ENVIRONMENT));
}

// A program whose host name ends in a backslash, with arguments that need
// quoting: they arrive exactly, by its host name and through /unix, which
// also finds its folder.
TEST_F(ExecLines, AProgramNamedWithATrailingBackslashGetsItsArgumentsExactly)
{
    std::string folder = fx.root.dir("work/tools");
    std::string program = folder + "/probe\\";
    ASSERT_EQ(run({"cp", probe_path(), program}).code(), 0);
    const strings args = {"a b", "c", "d\"e\\"};
    for (strings how : {strings{"/unix", program}, strings{"\\\\?\\unix" + program}}) {
        unlink(report.c_str());
        strings argv = {vantle_path(), "/wait"};
        argv.insert(argv.end(), how.begin(), how.end());
        argv.insert(argv.end(), args.begin(), args.end());
        result r = run(argv, opts());
        EXPECT_EQ(r.code(), 0) << how[0] << "\n" << r.out << r.err;
        auto rep = read_probe_report(report);
        ASSERT_TRUE(rep) << how[0];
        EXPECT_EQ(rep->argv, (strings{program, "a b", "c", "d\"e\\"})) << how[0];
        if (how[0] == "/unix") {
            EXPECT_EQ(rep->cwd, folder);
        }
    }
}

}  // namespace
