// ShellExecuteExW against a desktop of the tests' own: programs started as
// processes, documents, folders, URLs and progIDs opened with the fixture's
// applications (the probe), the error codes, the shell's own failure line, and
// GIO loaded only for what needs the desktop. First through a small caller of
// the API (one fresh process per case), then end to end through vantle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "desktop_fixture.h"
#include "host.h"
#include "names.h"
#include "probe.h"
#include "run.h"
#include "windows.h"

using namespace quor::test;

namespace {

struct call_result {
    int ok = -1;
    unsigned long code = 0, last = 0;
    int process = -1, gio = -1;
    long exit = -1;
    std::string err;
};

using env_map = std::map<std::string, std::optional<std::string>>;

// Standard error without the diagnostics' lines ("0123:class:channel:..."),
// which depend on QUORDEBUG: what remains is what the shell itself wrote.
std::string without_diagnostics(const std::string &err)
{
    std::string kept;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(pos, end - pos);
        size_t colon = line.find(':');
        bool diagnostic = colon >= 4 && colon != std::string::npos &&
                          line.find_first_not_of("0123456789abcdef") == colon;
        if (!diagnostic)
            kept += line;
        pos = end;
    }
    return kept;
}

class Shell : public testing::Test {
  protected:
    void SetUp() override
    {
        fx.application("viewer", "%probe %f",
                       "MimeType=application/x-quor-doc;application/x-quor-note;inode/directory;\n");
        fx.application("editor", "%probe --edit %f", "MimeType=application/x-quor-doc;\n");
        fx.application("browser", "%probe --url %u", "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
        fx.application("uriviewer", "%probe --uri %U");
        // On a desktop this one would be activated through the session bus; with
        // no bus it must still run from its Exec line.
        fx.application("busapp", "%probe --bus %f", "DBusActivatable=true\n");
        fx.default_for("application/x-quor-doc", "viewer");
        fx.default_for("application/x-quor-note", "viewer");
        fx.default_for("inode/directory", "viewer");
        fx.default_for("x-scheme-handler/https", "browser");
        fx.default_for("x-scheme-handler/mailto", "browser");
        fx.finish();
        report = fx.root.path + "/report";
        work = fx.root.dir("work dir");
    }

    options opts(const env_map &extra = {}) const { return fx.run_options(report, work, extra); }

    call_result call(std::vector<std::string> args, const env_map &extra = {}) const
    {
        args.insert(args.begin(), QUOR_SHELL_CALL);
        result r = run(args, opts(extra));
        call_result c;
        c.err = without_diagnostics(r.err);
        EXPECT_EQ(r.code(), 0) << r.out << r.err;
        sscanf(r.out.c_str(), "ok=%d code=%lu last=%lu process=%d gio=%d exit=%ld", &c.ok, &c.code, &c.last,
               &c.process, &c.gio, &c.exit);
        return c;
    }

    std::vector<std::string> reported_argv() const
    {
        auto rep = read_probe_report(report);
        return rep ? rep->argv : std::vector<std::string>{"(no report)"};
    }

    // The probe under a name of its own, as a program image in dir.
    std::string tool(const std::string &dir) const
    {
        std::string path = dir + "/tool";
        EXPECT_EQ(symlink(probe_path().c_str(), path.c_str()), 0);
        return path;
    }

    desktop_fixture fx;
    std::string report, work;
};

using strings = std::vector<std::string>;

TEST_F(Shell, ProgramRelativeToDirectoryGetsParametersAndDirectory)
{
    std::string sub = fx.root.dir("sub");
    std::string image = tool(sub);
    // SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC
    call_result c = call({"-m", "8500", "-w", "-d", drive_name(sub), "-p", "a \"b c\" \"\"", "tool"},
                         {{"QUOR_PROBE_EXIT", "7"}});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(c.process, 1);
    EXPECT_EQ(c.exit, 7);
    EXPECT_EQ(c.gio, 0) << "starting a program must not load the desktop's library";
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->argv, (strings{image, "a", "b c", ""}));
    EXPECT_EQ(rep->cwd, sub);
}

// A program and a working directory whose host names end in a dot, which the
// platform's drive-letter names cannot hold: the shell resolves each name
// once and starts the host paths it found, never the names without the dot.
TEST_F(Shell, ProgramNamedOnlyByItsHostPathStartsItself)
{
    std::string dots = fx.root.dir("dots.");
    std::string image = dots + "/tool.";
    ASSERT_EQ(symlink(probe_path().c_str(), image.c_str()), 0);
    call_result c = call({"-m", "8500", "-w", "-d", "\\\\?\\unix" + dots, "\\\\?\\unix" + image});
    EXPECT_EQ(c.ok, 1) << "code " << c.code << "\n" << c.err;
    EXPECT_EQ(c.process, 1);
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->argv, (strings{image}));
    EXPECT_EQ(rep->cwd, dots);
}

TEST_F(Shell, BareProgramNameAlongPath)
{
    std::string bin = fx.root.dir("bin");
    std::string image = tool(bin);
    call_result c = call({"-w", "tool"}, {{"PATH", bin + ":/usr/bin:/bin"}});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(c.exit, 0);
    EXPECT_EQ(c.gio, 0);
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->argv, (strings{image}));
    EXPECT_EQ(rep->cwd, work);

    // Without SEE_MASK_NOCLOSEPROCESS no handle comes back.
    c = call({"tool"}, {{"PATH", bin + ":/usr/bin:/bin"}});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(c.process, 0);
}

TEST_F(Shell, FailuresGiveThePlatformCode)
{
    fx.root.file("work dir/lonely.qorphan", "x");
    fx.root.file("work dir/binary-blob", std::string("\x00\x01\x02\xff\xfe", 5));
    fx.root.file("work dir/doc.qdoc", "doc");
    fx.root.file("work dir/locked.qdoc", "secret", 0);
    struct row {
        strings args;
        unsigned long code;
    };
    std::vector<row> rows = {
        {{drive_name(work + "/nothing")}, 2},
        {{"nothing-anywhere"}, 2},
        {{drive_name(work + "/no such folder/nothing")}, 3},
        {{"-d", drive_name(work + "/no such folder"), "doc.qdoc"}, 267},  // any unusable folder
        {{"q:\\nothing"}, 3},
        {{"lonely.qorphan"}, 1155},
        {{"binary-blob"}, 1155},
        {{"quorunknown:thing"}, 1155},
        {{"-c", "nosuch", "doc.qdoc"}, 1155},
        {{"-v", "print", "doc.qdoc"}, 1155},
        {{"file://" + fx.root.path + "/work%20dir/nothing.qdoc"}, 2},
        {{"file:///no/such/folder/file.qdoc"}, 3},
    };
    // Permissions do not hold back the superuser.
    if (geteuid() != 0)
        rows.push_back({{"locked.qdoc"}, 5});
    for (const row &r : rows) {
        call_result c = call(r.args);
        std::string what = testing::PrintToString(r.args);
        EXPECT_EQ(c.ok, 0) << what;
        EXPECT_EQ(c.code, r.code) << what;
        EXPECT_EQ(c.last, r.code) << what;
        EXPECT_EQ(c.process, 0) << what;
        EXPECT_EQ(c.err, "") << what << ": SEE_MASK_FLAG_NO_UI keeps the shell silent";
    }
}

TEST_F(Shell, WithoutNoUiTheShellSaysWhy)
{
    fx.root.file("work dir/lonely.qorphan", "x");
    call_result c = call({"-m", "100", "lonely.qorphan"});
    EXPECT_EQ(c.code, 1155u);
    EXPECT_EQ(c.err, "ShellExecuteEx: cannot open \"lonely.qorphan\": no application is associated with its "
                     "type (application/x-quor-orphan)\n");
    c = call({"-m", "100", "nothing"});
    EXPECT_EQ(c.code, 2u);
    EXPECT_EQ(c.err, "ShellExecuteEx: cannot open \"nothing\": no such file\n");
}

TEST_F(Shell, DocumentOpensWithDefaultApplicationExactPathAndExitCode)
{
    fx.root.dir("my docs");
    std::string doc = fx.root.file("my docs/caf\xc3\xa9 notes \xe2\x82\xac 'q' \"d\".qdoc", "text");
    call_result c = call({"-w", drive_name(doc)}, {{"QUOR_PROBE_EXIT", "5"}});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(c.process, 1);
    EXPECT_EQ(c.exit, 5);
    EXPECT_EQ(c.gio, 1);
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->argv, (strings{probe_path(), doc}));
    EXPECT_EQ(rep->cwd, work);
}

// A caller that inherited SIGCHLD as ignored still gets the application's code.
TEST_F(Shell, ExitCodeEvenWhenSigchldWasIgnored)
{
    std::string doc = fx.root.file("work dir/doc.qdoc", "text");
    call_result c = call({"-i", "-w", "doc.qdoc"}, {{"QUOR_PROBE_EXIT", "6"}});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(c.process, 1);
    EXPECT_EQ(c.exit, 6);
    EXPECT_EQ(reported_argv(), (strings{probe_path(), doc}));
}

TEST_F(Shell, DocumentNameThatIsNotUtf8ArrivesUnchanged)
{
    std::string doc = fx.root.file("work dir/raw \xff\xfe.qdoc", "text");
    call_result c = call({"-w", drive_name(doc)});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(reported_argv(), (strings{probe_path(), doc}));
}

TEST_F(Shell, DirectoryBecomesTheApplicationsCurrentDirectory)
{
    std::string elsewhere = fx.root.dir("else where");
    std::string doc = fx.root.file("work dir/doc.qdoc", "text");
    call_result c = call({"-w", "-d", drive_name(elsewhere), drive_name(doc)});
    EXPECT_EQ(c.ok, 1);
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->cwd, elsewhere);
    EXPECT_EQ(rep->argv, (strings{probe_path(), doc}));
}

TEST_F(Shell, TypeFromContentWhenTheNameSaysNothing)
{
    std::string note = fx.root.file("work dir/README", "QUORNOTE\nsome words\n");
    call_result c = call({"-w", "README"});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(reported_argv(), (strings{probe_path(), note}));
}

TEST_F(Shell, FolderOpensWithItsApplication)
{
    std::string folder = fx.root.dir("work dir/a folder");
    call_result c = call({"-w", "a folder"});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(reported_argv(), (strings{probe_path(), folder}));
}

TEST_F(Shell, ProgIdChoosesTheApplication)
{
    std::string doc = fx.root.file("work dir/doc.qdoc", "text");
    for (std::string id : {"editor", "editor.desktop"}) {
        call_result c = call({"-w", "-c", id, "doc.qdoc"});
        EXPECT_EQ(c.ok, 1) << id;
        EXPECT_EQ(reported_argv(), (strings{probe_path(), "--edit", doc})) << id;
    }
    // An entry that takes URIs gets the document as GIO passes local files to
    // such entries: its path or its file URI, either naming exactly this file.
    call_result c = call({"-w", "-c", "uriviewer", "doc.qdoc"});
    EXPECT_EQ(c.ok, 1);
    strings got = reported_argv();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "--uri");
    EXPECT_TRUE(got[2] == doc || got[2] == "file://" + fx.root.path + "/work%20dir/doc.qdoc") << got[2];
}

TEST_F(Shell, BusActivatableEntryRunsItsExecLineWithoutABus)
{
    fx.root.file("work dir/doc.qdoc", "text");
    // No bus at all; a bus address whose socket does not exist; a display name
    // with no display behind it (which could make a bus be started on demand).
    std::vector<env_map> headless = {
        {},
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + fx.root.path + "/run/no-bus"}},
        {{"DISPLAY", ":97"}},
    };
    for (env_map env : headless) {
        env["QUOR_PROBE_EXIT"] = "4";
        call_result c = call({"-w", "-c", "busapp", "doc.qdoc"}, env);
        EXPECT_EQ(c.ok, 1) << testing::PrintToString(env);
        EXPECT_EQ(c.process, 1);
        EXPECT_EQ(c.exit, 4);
    }
}

TEST_F(Shell, UrlsGoToTheSchemesHandler)
{
    for (std::string url : {"https://example.org/a%20b?x=1&y=2#frag", "mailto:someone@example.org"}) {
        call_result c = call({"-w", url}, {{"QUOR_PROBE_EXIT", "9"}});
        EXPECT_EQ(c.ok, 1) << url;
        EXPECT_EQ(c.exit, 9) << url;
        EXPECT_EQ(reported_argv(), (strings{probe_path(), "--url", url}));
    }
    // A local file URL is the document itself.
    std::string doc = fx.root.file("work dir/doc.qdoc", "text");
    call_result c = call({"-w", "file://" + fx.root.path + "/work%20dir/doc.qdoc"});
    EXPECT_EQ(c.ok, 1);
    EXPECT_EQ(reported_argv(), (strings{probe_path(), doc}));
}

// ---------------------------------------------------------------- through vantle

class ShellThroughVantle : public Shell {};

TEST_F(ShellThroughVantle, WaitPassesTheApplicationsExitCodeAndPath)
{
    std::string doc = fx.root.file("work dir/r\xc3\xa9sum\xc3\xa9 final.qdoc", "text");
    result r = run({vantle_path(), "/wait", drive_name(doc)}, opts({{"QUOR_PROBE_EXIT", "3"}}));
    EXPECT_EQ(r.code(), 3) << r.out << r.err;
    EXPECT_EQ(reported_argv(), (strings{probe_path(), doc}));
}

TEST_F(ShellThroughVantle, DirectoryOptionProgIdAndUrl)
{
    std::string elsewhere = fx.root.dir("elsewhere");
    std::string doc = fx.root.file("work dir/doc.qdoc", "text");
    result r = run({vantle_path(), "/d", elsewhere, "/wait", "doc.qdoc"}, opts());
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->cwd, elsewhere);

    r = run({vantle_path(), "/wait", "/progIDOpen", "editor", "doc.qdoc"}, opts());
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(reported_argv(), (strings{probe_path(), "--edit", doc}));

    r = run({vantle_path(), "/wait", "https://example.org/x"}, opts({{"QUOR_PROBE_EXIT", "6"}}));
    EXPECT_EQ(r.code(), 6) << r.out << r.err;
    EXPECT_EQ(reported_argv(), (strings{probe_path(), "--url", "https://example.org/x"}));
}

const std::string text_103 =
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed: ";

TEST_F(ShellThroughVantle, UnknownTypeAndMissingFileFailWithTheFirstError)
{
    std::string orphan = fx.root.file("work dir/lonely.qorphan", "x");
    result r = run({vantle_path(), "lonely.qorphan"}, opts());
    EXPECT_EQ(r.code(), 1);
    // Named as given, with the type and how to choose an application for it.
    EXPECT_EQ(r.out, text_103 + "No program is set up to open lonely.qorphan.\nIts type is application/x-quor-orphan; "
                                "choose an application for it with: xdg-mime default APP.desktop "
                                "application/x-quor-orphan\n");

    // Found by neither the search nor the shell; every retry fails too.
    r = run({vantle_path(), "nothing.qdoc"}, opts());
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, text_103 + "There is no file named nothing.qdoc.\n");

    // The shell looks in the /d folder, which the search does not: the retry
    // with PATHEXT finds "nothing.qdoc.QORPHAN" there, of no known application,
    // yet the message gives the first error, the missing file.
    std::string sub = fx.root.dir("sub");
    fx.root.file("sub/nothing.qdoc.QORPHAN", "x");
    r = run({vantle_path(), "/d", drive_name(sub), "nothing.qdoc"}, opts({{"PATHEXT", ".QORPHAN;"}}));
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, text_103 + "There is no file named nothing.qdoc.\n");

    // And a retry that finds a document opens it.
    std::string plan = fx.root.file("sub/plan.QDOC", "x");
    r = run({vantle_path(), "/d", drive_name(sub), "/wait", "plan"},
            opts({{"PATHEXT", ".QORPHAN;.QDOC;"}, {"QUOR_PROBE_EXIT", "8"}}));
    EXPECT_EQ(r.code(), 8) << r.out;
    EXPECT_EQ(reported_argv(), (strings{probe_path(), plan}));
}

TEST_F(ShellThroughVantle, UnixNameOpensTheHostDocumentInItsFolder)
{
    std::string dir = fx.root.dir("host docs");
    std::string doc = fx.root.file("host docs/plan.qdoc", "text");
    result r = run({vantle_path(), "/wait", "/unix", doc}, opts({{"QUOR_PROBE_EXIT", "2"}}));
    EXPECT_EQ(r.code(), 2) << r.out << r.err;
    auto rep = read_probe_report(report);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->argv, (strings{probe_path(), doc}));
    EXPECT_EQ(rep->cwd, dir);

    // After the translation the shell may speak for itself.
    std::string orphan = fx.root.file("host docs/plan.qorphan", "x");
    r = run({vantle_path(), "/unix", orphan}, opts());
    EXPECT_EQ(r.code(), 1);
    EXPECT_NE(r.err.find("ShellExecuteEx: cannot open"), std::string::npos) << r.err;
}

TEST_F(ShellThroughVantle, GioIsLoadedOnlyForDocuments)
{
    // Exits 10 when the process that started it has GIO mapped, 20 otherwise.
    std::string check = fx.root.file("work dir/gio-check",
                                     "#!/bin/sh\ngrep -q libgio-2.0 /proc/$PPID/maps && exit 10\nexit 20\n", 0755);
    result r = run({vantle_path(), "/wait", "gio-check"}, opts());
    EXPECT_EQ(r.code(), 20) << r.out << r.err;

    fx.application("checker", "\"" + check + "\" %f");
    fx.root.file("work dir/doc.qdoc", "text");
    r = run({vantle_path(), "/wait", "/progIDOpen", "checker", "doc.qdoc"}, opts());
    EXPECT_EQ(r.code(), 10) << r.out << r.err;
}

}  // namespace
