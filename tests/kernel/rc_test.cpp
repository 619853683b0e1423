// quor_rc: errors in a resource script are reported with their line and stop
// the compiler before it writes anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "run.h"

namespace {

using quor::test::run;
using quor::test::temp_dir;

// line counts from 1 and is where the error must be reported; message need only be a part of the
// error output.
struct bad_script {
    const char *text;
    int line;
    const char *message;
};

TEST(ResourceCompiler, ErrorsNameTheLine)
{
    const bad_script cases[] = {
        {"STRINGTABLE\n{\n  1, \"open\n}\n", 3, "unterminated string"},
        {"STRINGTABLE\n{\n  1, \"a\\qb\"\n}\n", 3, "unknown escape"},
        {"STRINGTABLE\n{\n  1, \"a\"\n  1, \"b\"\n}\n", 4, "already defined on line 3"},
        {"STRINGTABLE\n{\n  70000, \"a\"\n}\n", 3, "out of range"},
        {"STRINGTABLE\n{\n  1, \"a\"\n", 4, "not closed"},
        {"\n\nSTRINGTABLE\n{\n  x, \"a\"\n}\n", 5, "string id expected"},
        {"STRINGTABLE\n{\n  1,\n}\n", 4, "string expected"},
        {"LANGUAGE LANG_KLINGON, SUBLANG_DEFAULT\n", 1, "unknown language"},
        {"LANGUAGE 9 1\n", 1, "',' expected"},
        {"MENU\n", 1, "unknown statement"},
        {"/* open\n\ncomment", 1, "unterminated comment"},
        {"STRINGTABLE\n{\n  1, \"\\x\"\n}\n", 3, "\\x without hex digits"},
        {"STRINGTABLE\n{\n  1, \"bad \xC3\x28 utf-8\"\n}\n", 3, "invalid UTF-8"},
        {"STRINGTABLE\n{\n  1, \"overlong \xC0\xAF\"\n}\n", 3, "invalid UTF-8"},
    };
    temp_dir dir;
    for (const auto &c : cases) {
        // The cases share one folder and the same file names, so each script replaces the one
        // before.
        std::string rc = dir.file("bad.rc", c.text);
        std::string out = dir.path + "/bad_rc.cpp";
        auto r = run({QUOR_RC_PATH, rc, out});
        EXPECT_EQ(r.code(), 1) << c.text;
        EXPECT_NE(r.err.find("bad.rc:" + std::to_string(c.line) + ": error: "), std::string::npos)
            << c.text << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << "\n" << r.err;
        struct stat st;
        // stat fails when the file does not exist, which is what is wanted here. The temporary
        // name is checked too, so nothing half written may remain.
        EXPECT_NE(stat(out.c_str(), &st), 0) << "output written for\n" << c.text;
        EXPECT_NE(stat((out + ".tmp").c_str(), &st), 0);
    }
}

TEST(ResourceCompiler, MissingInputAndUsage)
{
    temp_dir dir;
    auto r = run({QUOR_RC_PATH, dir.path + "/none.rc", dir.path + "/out.cpp"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_NE(r.err.find("none.rc"), std::string::npos);
    EXPECT_NE(run({QUOR_RC_PATH}).code(), 0);
}

TEST(ResourceCompiler, ByteOrderMarkAndCrLfLines)
{
    temp_dir dir;
    // The three bytes of the mark stand directly before the first keyword, so they must be skipped
    // for STRINGTABLE to be recognised.
    std::string rc = dir.file("bom.rc", "\xEF\xBB\xBFSTRINGTABLE\r\n{\r\n  1, \"a\"\r\n}\r\n");
    auto r = run({QUOR_RC_PATH, rc, dir.path + "/bom.cpp"});
    EXPECT_EQ(r.code(), 0) << r.err;
}

TEST(ResourceCompiler, EmptyScriptGivesEmptyTable)
{
    temp_dir dir;
    std::string rc = dir.file("empty.rc", "// nothing here\n");
    auto r = run({QUOR_RC_PATH, rc, dir.path + "/empty.cpp"});
    ASSERT_EQ(r.code(), 0) << r.err;
    std::string src = quor::test::read_file(dir.path + "/empty.cpp");
    // A script without strings must still define the array, and its size is part of the match.
    EXPECT_NE(src.find("__quor_resources[8]"), std::string::npos) << src;
}

}  // namespace
