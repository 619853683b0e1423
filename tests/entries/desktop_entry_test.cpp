// The desktop-entry reader: which lines give which keys, how values are
// unescaped, and which files are no entry at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "entries/desktop_entry.h"
#include "run.h"

using quor::entries::desktop_entry;
using quor::test::temp_dir;

namespace {

// Writes small files into a temporary folder, reads them with desktop_entry and compares the
// answers of its lookups with expected values. Two tests walk tables, one of file texts and one of
// paths, with a fresh reader for each case so that no keys carry over. The test between them reads
// twice with one reader, to show that a second read replaces the first. Lookups follow a read,
// since they answer from what it took in.
constexpr const char *absent = "(absent)";

struct lookup {
    const char *key;
    const char *value;  // as string() gives it, or absent
};

// A file's text and the lookups to try on it. Only the listed keys are checked, so a key that must
// not appear needs its own row with absent.
struct entry_case {
    const char *name;
    const char *text;
    std::vector<lookup> keys;
};

}  // namespace

TEST(DesktopEntry, KeysOfTheFirstDesktopEntryGroup)
{
    // The texts are C++ literals, so a doubled backslash here is a single one in the file: A holds
    // a\sb, which reads as "a b", and C ends in one lone backslash.
    const entry_case cases[] = {
        {"blanks around the equals sign, trailing blanks kept, CR LF line ends",
         "[Desktop Entry]\r\n  Name \t= \t App  \r\nExec=app\r\n",
         {{"Name", "App  "}, {"Exec", "app"}}},
        {"comments and blank lines skipped, a line without = ignored",
         "# Exec=comment\n\n[Desktop Entry]\n# Exec=no\n\nnot a key\nExec=yes\n",
         {{"Exec", "yes"}, {"# Exec", absent}}},
        {"keys before any group and in other groups ignored",
         "Exec=before\n[Desktop Action new]\nExec=action\n[Desktop Entry]\nType=Application\n[X-Other]\nExec=other\n",
         {{"Exec", absent}, {"Type", "Application"}}},
        {"a second [Desktop Entry] group ignored",
         "[Desktop Entry]\nExec=first\n[Other]\n[Desktop Entry]\nExec=second\nName=second\n",
         {{"Exec", "first"}, {"Name", absent}}},
        {"a key written twice: the last one wins",
         "[Desktop Entry]\nExec=one\nExec=two\n",
         {{"Exec", "two"}}},
        {"localized keys apart from the plain key",
         "[Desktop Entry]\nName[de]=Anwendung\nName=App\nName[fr_FR]=Appli\n",
         {{"Name", "App"}, {"Name[de]", "Anwendung"}, {"Name[fr_FR]", "Appli"}, {"Name[fr]", absent}}},
        {"escapes undone, an unknown one kept, a trailing backslash dropped",
         "[Desktop Entry]\nA=a\\sb\\nc\\td\\re\\\\f\nB=x\\qy\\;z\nC=end\\\n",
         {{"A", "a b\nc\td\re\\f"}, {"B", "x\\qy\\;z"}, {"C", "end"}}},
        {"an empty value is a value; the last line needs no line end",
         "[Desktop Entry]\nPath=\nExec=last",
         {{"Path", ""}, {"Exec", "last"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        desktop_entry e;
        ASSERT_TRUE(e.read(dir.file("a.desktop", c.text)));
        for (const auto &k : c.keys) {
            SCOPED_TRACE(k.key);
            // Compares addresses, not text: a row expects a missing key only if it uses the
            // constant absent itself.
            EXPECT_EQ(e.has(k.key), k.value != absent);
            // A missing key and an empty value both read as "", so only has() above tells Path=
            // from no Path at all.
            EXPECT_EQ(e.string(k.key), k.value == absent ? "" : k.value);
        }
    }
}

TEST(DesktopEntry, AnotherGroupListsBooleansAndLanguages)
{
    temp_dir dir;
    // Categories splits into four items: the escaped semicolon stays inside "Terminal;Emulator",
    // the doubled one gives an empty item, and the final one adds none. The requested action group
    // appears twice, so "action" rather than "again" shows that its first occurrence counts.
    std::string path = dir.file("a.desktop", "[Desktop Entry]\nExec=main\nCategories=System;Terminal\\;Emulator;;Utility;\n"
                                             "OnlyShowIn=\nT1=true\nT2=1\nT3=true \nF1=True\nF2=yes\nName=App\n"
                                             "Name[de]=Anw\\sendung\n[Desktop Action new]\nExec=action\n"
                                             "[Desktop Action new]\nExec=again\n");
    desktop_entry e;
    ASSERT_TRUE(e.read(path, "Desktop Action new"));
    EXPECT_EQ(e.string("Exec"), "main");
    EXPECT_EQ(e.string("Exec", desktop_entry::group::other), "action");
    EXPECT_EQ(e.list("Categories"), (std::vector<std::string>{"System", "Terminal;Emulator", "", "Utility"}));
    EXPECT_TRUE(e.list("OnlyShowIn").empty());
    EXPECT_TRUE(e.list("NotShowIn").empty());
    for (const char *key : {"T1", "T2", "T3"})
        EXPECT_TRUE(e.boolean(key)) << key;
    for (const char *key : {"F1", "F2", "Missing"})
        EXPECT_FALSE(e.boolean(key)) << key;
    std::string name;
    // No Name[de_DE] exists, so the next language, de, answers, with its \s turned into a blank.
    EXPECT_TRUE(e.localized("Name", {"de_DE", "de", "C"}, name));
    EXPECT_EQ(name, "Anw endung");
    EXPECT_TRUE(e.localized("Name", {"fr", "C"}, name));
    EXPECT_EQ(name, "App");
    EXPECT_FALSE(e.localized("Icon", {"de"}, name));
    // Read again without the other group: nothing of the first file is left.
    ASSERT_TRUE(e.read(dir.file("b.desktop", "[Desktop Entry]\nType=Link\n")));
    // Exec stood in both groups of the first file, so both are checked for leftovers.
    EXPECT_FALSE(e.has("Exec"));
    EXPECT_FALSE(e.has("Exec", desktop_entry::group::other));
    EXPECT_EQ(e.string("Type"), "Link");
}

TEST(DesktopEntry, NoEntryUnlessARegularFileOfBoundedSize)
{
    temp_dir dir;
    std::string limit = "[Desktop Entry]\nExec=x\n#";
    // Pads the unfinished comment line with # up to exactly the limit, leaving Exec=x readable;
    // one more # then makes the file too large.
    limit.resize(quor::entries::max_entry_size, '#');
    std::string fifo = dir.path + "/fifo.desktop";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // listed: read as a file the caller's folder listing called regular.
    const struct {
        const char *name;
        std::string path;
        // entry is what read() returns, keys whether Exec is there afterwards. They differ in the
        // last row, where a FIFO passed as listed is accepted but yields no keys.
        bool listed, entry, keys;
    } cases[] = {
        {"at the size limit", dir.file("limit.desktop", limit), false, true, true},
        {"at the size limit, listed", dir.path + "/limit.desktop", true, true, true},
        {"one byte over it", dir.file("over.desktop", limit + "#"), false, false, false},
        {"one byte over it, listed", dir.path + "/over.desktop", true, false, false},
        {"missing", dir.path + "/missing.desktop", false, false, false},
        {"a folder", dir.dir("folder.desktop"), false, false, false},
        {"a folder, listed", dir.path + "/folder.desktop", true, false, false},
        {"a FIFO (read without waiting for a writer)", fifo, false, false, false},
        {"a FIFO that was listed as a regular file: read without waiting", fifo, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop_entry e;
        EXPECT_EQ(e.read(c.path, {}, c.listed), c.entry);
        EXPECT_EQ(e.has("Exec"), c.keys);
    }
}
