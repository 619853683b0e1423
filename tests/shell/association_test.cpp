// The application the associations choose for a document, one row per rule:
// the user's and the system's mimeapps.list, a desktop's own list, added and
// removed associations, hidden, NoDisplay and TryExec entries, parent types and
// an empty file. Each row is checked against what vantle starts, and where GIO
// follows the rules too, against what `gio open` starts in the same run, so
// that a GIO whose answer changes is seen.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop_fixture.h"
#include "probe.h"
#include "run.h"

using namespace quor::test;

namespace {

using env_map = std::map<std::string, std::optional<std::string>>;

// Googletest builds a new object for each TEST_F, so the two tests have separate trees, while the
// runs inside one test share a tree and a single report path. Hence the report is deleted before
// each run.
class Associations : public testing::Test {
  protected:
    void SetUp() override
    {
        // Puts the id into the entry's own command line, so the report tells which entry was
        // started and not merely that the probe ran. "%probe" is filled in when the entry is
        // written; "%f" stays for the launcher to replace with the document.
        auto app = [&](bool system, const std::string &id, const std::string &extra) {
            std::string exec = "%probe --app " + id + " %f";
            if (system)
                fx.system_application(id, exec, extra);
            else
                fx.application(id, exec, extra);
        };
        // A hidden user entry, which also hides the system's entry of its id.
        app(false, "htmlview", "MimeType=text/html;\nHidden=true\n");
        app(true, "htmlview", "MimeType=text/html;\n");
        app(true, "browser", "MimeType=text/html;\n");
        app(true, "textedit", "MimeType=text/plain;\n");
        // Claims image/gif alone, and textedit text/plain alone, so textedit, though first among
        // the gif defaults below, is not associated with that type.
        app(true, "imageview", "MimeType=image/gif;\n");
        // Both this and sheet claim text/csv; the removal below takes csvapp away and leaves
        // sheet.
        app(true, "csvapp", "MimeType=text/csv;\n");
        app(true, "sheet", "MimeType=text/csv;\n");
        app(true, "missing", "MimeType=text/plain;\nTryExec=/nonexistent/quor-missing-program\n");
        // Has no MimeType key, so only [Added Associations] below ties it to
        // application/x-quor-note.
        app(true, "noter", "");
        app(true, "deskapp", "MimeType=application/x-quor-doc;\n");
        app(true, "quordesk", "MimeType=application/x-quor-doc;\n");
        app(false, "menuless", "MimeType=application/x-quor-shown;\nNoDisplay=true\n");
        // Has to come after the entries, which it indexes, and before the lists: it writes a
        // config/mimeapps.list of its own, here without any default, which the next statement
        // replaces.
        fx.finish();
        fx.root.file("config/mimeapps.list", "[Default Applications]\n"
                                             "text/html=htmlview.desktop\n"
                                             "image/gif=textedit.desktop;imageview.desktop;\n"
                                             "text/csv=csvapp.desktop\n"
                                             "text/plain=missing.desktop;textedit.desktop;\n"
                                             "application/x-quor-note=noter.desktop\n"
                                             "[Added Associations]\n"
                                             "application/x-quor-note=noter.desktop;\n"
                                             "[Removed Associations]\n"
                                             "text/csv=csvapp.desktop;\n");
        // Applies when XDG_CURRENT_DESKTOP names Quor, which the file name has in lower case; the
        // variable is unset unless a row gives it.
        fx.root.file("config/quor-mimeapps.list", "[Default Applications]\n"
                                                  "application/x-quor-doc=quordesk.desktop\n");
        fx.root.file("system-config/mimeapps.list", "[Default Applications]\n"
                                                    "application/x-quor-doc=deskapp.desktop\n");
        report = fx.root.path + "/report";
        work = fx.root.dir("work");
    }

    options opts(const env_map &extra) const { return fx.run_options(report, work, extra); }

    // The application the probe says it ran as, once it has run; "" for none.
    std::string started(bool asynchronous) const
    {
        // `gio open` can return before the application has written its report. vantle is run with
        // /wait, so its report is read at once.
        if (asynchronous)
            wait_until([&] { return access(report.c_str(), F_OK) == 0; });
        // A full report has four arguments: the probe, "--app", the id and one document. A
        // document lost or split changes the count and gives "", which matches no row.
        auto r = read_probe_report(report);
        return r && r->argv.size() == 4 && r->argv[1] == "--app" ? r->argv[2] : "";
    }

    desktop_fixture fx;
    std::string report, work;
};

TEST_F(Associations, TheRulesChooseAndGioAgreesWhereItFollowsThem)
{
    struct row {
        const char *rule;
        std::string name, content;
        env_map env;
        std::string application;
        bool gio_agrees;
    };
    // The type comes from the suffix or the content. For example, "part.qsub" is
    // application/x-quor-sub, which no entry claims; its parent application/x-quor-doc has deskapp
    // as the system's default.
    const std::vector<row> rows = {
        {"a hidden entry is no entry, and hides the system's entry of its id: the next associated one",
         "page.html", "<p>", {}, "browser", false},
        {"a default not associated with the type is passed over for the next default", "anim.gif", "GIF89a",
         {}, "imageview", false},
        {"a default removed from the type by the user is passed over for an associated one", "table.csv",
         "a,b\n", {}, "sheet", false},
        {"a default whose TryExec program is missing is not installed: the next default", "notes.txt", "x\n",
         {}, "textedit", true},
        {"an empty file is text", "empty", "", {}, "textedit", true},
        {"the system's configuration gives the default the user's does not", "plan.qdoc", "doc", {}, "deskapp",
         true},
        {"a desktop's own list comes before the general one", "plan.qdoc", "doc",
         {{"XDG_CURRENT_DESKTOP", "Quor:Other"}}, "quordesk", true},
        {"an added association makes a default associated", "note", "QUORNOTE\n", {}, "noter", true},
        {"a type without a default of its own takes its parent type's", "part.qsub", "doc", {}, "deskapp", true},
        {"without any default the associated application, NoDisplay or not", "shown.qshow", "x", {}, "menuless",
         true},
    };
    for (const row &r : rows) {
        std::string doc = fx.root.file("work/" + r.name, r.content);
        // A run that starts nothing must read as "", not as the application of the row before.
        unlink(report.c_str());
        result v = run({vantle_path(), "/wait", "Z:" + doc}, opts(r.env));
        EXPECT_EQ(v.code(), 0) << r.rule << "\n" << v.out << v.err;
        EXPECT_EQ(started(false), r.application) << r.rule;
        if (!r.gio_agrees)
            continue;
        // Otherwise vantle's report would end the wait at once and pass for GIO's answer.
        unlink(report.c_str());
        result g = run({"gio", "open", doc}, opts(r.env));
        EXPECT_EQ(g.code(), 0) << r.rule << "\n" << g.err;
        EXPECT_EQ(started(true), r.application) << r.rule << ": gio open chose otherwise";
    }
}

// imageview claims image/gif alone, yet has to open an HTML page. htmlview claims the page's type,
// but the user's entry hides it, and the system's visible entry of the same id must not stand in
// for it.
TEST_F(Associations, AnApplicationNamedByTheUserOpensAnyTypeButAHiddenOneDoesNot)
{
    std::string doc = fx.root.file("work/page.html", "<p>");
    // The id as the user gives it: with or without its ".desktop".
    for (const char *id : {"imageview", "imageview.desktop"}) {
        unlink(report.c_str());
        result v = run({vantle_path(), "/wait", "/progIDOpen", id, "Z:" + doc}, opts({}));
        EXPECT_EQ(v.code(), 0) << id << "\n" << v.out << v.err;
        EXPECT_EQ(started(false), "imageview") << id;
    }

    unlink(report.c_str());
    result v = run({vantle_path(), "/wait", "/progIDOpen", "htmlview", "Z:" + doc}, opts({}));
    EXPECT_EQ(v.code(), 1) << v.out << v.err;
    EXPECT_EQ(started(false), "");
}

}  // namespace
