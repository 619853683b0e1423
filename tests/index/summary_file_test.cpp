// The summary file's parts called directly: a filter never rules out a name
// that a pass over the folder's names finds (as a prefix or whole), and rules
// out the misses of a search along PATH; an entry read back from a file is
// found only for exactly the stamps and mount it was made with, and only
// while every byte of it is as written.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folded.h"
#include "host.h"
#include "summary_file.h"

namespace ix = quor::host::index_file;
namespace sf = quor::host::summary_file;
using quor::host::name_equals_folded;

namespace {

using quor::test::folded;

std::vector<std::string> numbered(const std::string &stem, const std::string &suffix, int n)
{
    std::vector<std::string> names;
    for (int i = 0; i < n; i++)
        names.push_back(stem + std::to_string(i) + suffix);
    return names;
}

const std::vector<std::vector<std::string>> folders = {
    {},
    {"tool"},
    {"TOOL", "tool", "Tool", "tool.exe", "TOOL.EXE", "toolbox", "too", "tool_", "tool.", "tool..x", "t", "to"},
    {"a", "A", "b", "_", "[", "`", "{", "~", "z", "Z", "0", "9", "@"},
    {"x86_64-linux-gnu-gcc-12", "x86_64-linux-gnu-gcc", "python3.11", "python3", "py", "pyth"},
    numbered("file", ".dat", 2000),
    // A name outside ASCII, which may fold to anything: no filter.
    {"tool", "\xc5\xbfh", "caf\xc3\xa9.exe"},
};

const char *const wants[] = {"", "t", "to", "too", "tool", "TOOL", "tool.exe", "tool.", "toolb", "toolbox",
                             "toolboxes", "a", "_", "~", "sh", "S", "x86_64-linux-gnu-gcc", "x86_64-linux-gnu-g",
                             "x86_64-l", "python3.11", "python3.1", "py", "p", "file1999.dat", "file1999",
                             "file2000.dat", "FILE7", "caf\xc3\xa9", "\xc3\xa9", "x", "quortarget"};

bool any_match(const std::vector<std::string> &names, std::u16string_view want, bool prefix)
{
    for (const auto &n : names)
        if (name_equals_folded(n, want, prefix))
            return true;
    return false;
}

ix::stamps some_stamps()
{
    return {.dev = 2049, .ino = 77, .size = 4096, .mtime_sec = 10, .mtime_nsec = 20, .ctime_sec = 30,
            .ctime_nsec = 40};
}

TEST(SummaryFilter, NeverRulesOutANameThatMatches)
{
    for (const auto &names : folders) {
        sf::entry e;
        e.st = some_stamps();
        sf::build_entry(names, e);
        std::string image = sf::build({&e});
        sf::file_view f;
        ASSERT_TRUE(sf::parse(reinterpret_cast<const unsigned char *>(image.data()), image.size(), f));
        sf::entry_view v;
        ASSERT_TRUE(sf::find(f, e.st, e.mount, v));
        for (const char *w : wants)
            for (bool prefix : {false, true}) {
                SCOPED_TRACE(std::string("want ") + w + (prefix ? " as a prefix" : ""));
                std::u16string want = folded(w);
                bool out = sf::rules_out(e, want, prefix);
                if (any_match(names, want, prefix)) {
                    EXPECT_FALSE(out);
                }
                EXPECT_EQ(sf::rules_out(v, want, prefix), out) << "read back from the file";
            }
    }
}

// What a search along PATH asks of the folders that do not hold the program:
// the filters answer, so that their listings need not be read.
TEST(SummaryFilter, RulesOutTheMissesOfASearch)
{
    struct miss_case {
        std::vector<std::string> names;
        const char *want;
        bool prefix;
    };
    const miss_case cases[] = {
        {numbered("file", ".dat", 2000), "quortarget", true},
        {numbered("file", ".dat", 2000), "file2000.dat", false},
        {numbered("file", ".dat", 2000), "true.exe", false},
        {{"ls", "lsblk", "cat", "cp", "python3"}, "tool", true},
        {{"ls", "lsblk", "cat", "cp", "python3"}, "pip", true},
        {{"ls", "lsblk", "cat", "cp", "python3"}, "l", false},
        {{}, "tool", true},
        {{"tool"}, "caf\xc3\xa9", true},  // outside ASCII: no ASCII name matches
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        sf::entry e;
        sf::build_entry(c.names, e);
        EXPECT_TRUE(sf::rules_out(e, folded(c.want), c.prefix));
    }
    // What the filter cannot tell: every name begins with "", and a head of
    // one byte is below its shortest level.
    sf::entry e;
    sf::build_entry({"ls"}, e);
    EXPECT_FALSE(sf::rules_out(e, u"", true));
    EXPECT_FALSE(sf::rules_out(e, u"X", true));
}

std::string set64(std::string image, size_t at, uint64_t v)
{
    memcpy(&image[at], &v, 8);
    return image;
}

TEST(SummaryFile, FoundOnlyForItsStampsAndMountAndWhileWhole)
{
    sf::entry a, b;
    a.st = some_stamps();
    a.mount = 5;
    a.read_from_ns = 99;
    sf::build_entry({"tool"}, a);
    b.st = a.st;
    b.st.ino = 78;
    sf::build_entry(numbered("file", ".dat", 100), b);
    std::string image = sf::build({&b, &a});
    auto parse = [](const std::string &bytes, sf::file_view &f) {
        return sf::parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), f);
    };
    sf::file_view f;
    ASSERT_TRUE(parse(image, f));
    ASSERT_EQ(f.entries, 2u);
    sf::entry_view v;
    ASSERT_TRUE(sf::find(f, a.st, a.mount, v));
    EXPECT_EQ(v.read_from_ns, 99);
    EXPECT_TRUE(sf::find(f, b.st, b.mount, v));
    ix::stamps other = a.st;
    other.ctime_nsec++;
    EXPECT_FALSE(sf::find(f, other, a.mount, v));
    EXPECT_FALSE(sf::find(f, a.st, a.mount + 1, v));
    sf::entry again;
    ASSERT_TRUE(sf::find(f, a.st, a.mount, v));
    sf::copy(v, again);
    EXPECT_EQ(again.words, a.words);

    // The first entry (a, the lower inode) is at 64, its words at 64 + 2 * 96.
    struct damage_case {
        const char *label;
        std::string bytes;
        bool parses;
    };
    std::string flipped_word = image, flipped_stamp = image;
    flipped_word[64 + 2 * 96] ^= 1;
    flipped_stamp[64 + 40] ^= 1;
    std::string more_entries = set64(image, 24, 4000), words_outside = set64(image, 64 + 72, uint64_t(1) << 40);
    sf::seal(more_entries);
    sf::seal(words_outside);  // a writer's checksums, over an offset no writer makes
    const damage_case damaged[] = {
        {"Truncated", image.substr(0, image.size() - 8), false},
        {"HeaderOnly", image.substr(0, 64), false},
        {"MoreEntriesThanFit", more_entries, false},
        {"WordFlipped", flipped_word, true},
        {"StampFlipped", flipped_stamp, true},
        {"WordsOutsideTheFile", words_outside, true},
    };
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.label);
        sf::file_view g;
        EXPECT_EQ(parse(d.bytes, g), d.parses);
        if (d.parses) {
            EXPECT_FALSE(sf::find(g, a.st, a.mount, v));
            EXPECT_TRUE(sf::find(g, b.st, b.mount, v)) << "the other entry still checks out";
        }
    }
}

}  // namespace
