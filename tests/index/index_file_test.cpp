// The index file's parts called directly: searching a listing gives what a
// pass over the folder's names gives, a listing read back from a file is
// found only for exactly the stamps and mount it was made with, and only
// while every byte of it is as written; the rule for a suspect listing.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folder_index.h"
#include "folded.h"
#include "host.h"

namespace ix = quor::host::index_file;
using quor::host::name_equals_folded;

namespace {

using quor::test::folded;

// The rule read directly: every name, compared ignoring case.
bool naive_find(const std::vector<std::string> &names, std::u16string_view want, std::string &found)
{
    bool hit = false;
    for (const auto &n : names)
        if (name_equals_folded(n, want, false) && (!hit || n < found)) {
            found = n;
            hit = true;
        }
    return hit;
}

const std::vector<std::vector<std::string>> folders = {
    {},
    {"tool"},
    {"TOOL", "tool", "Tool", "tool.exe", "TOOL.EXE", "toolbox", "too", "tool_", "tool.", "tool..x"},
    {"a", "A", "b", "_", "[", "`", "{", "~", "z", "Z", "0", "9", "@"},
    // Names that fold to ASCII from elsewhere (long s, dotless i), accents,
    // bytes that are not UTF-8.
    {"\xc5\xbfh", "sh", "SH", "\xc4\xb1t", "it", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xff", "tool\xff",
     "caf\xc3\xa9.exe", "CAF\xc3\x89.EXE"},
};

const char *const wants[] = {"", "tool", "TOOL", "tool.exe", "too", "tool.", "to", "a", "_", "~", "sh", "S",
                             "it", "I", "\xc3\xa9t\xc3\xa9", "\xc3\x89", "\xff", "caf\xc3\xa9", "CAFÉ.exe", "x"};

TEST(IndexListing, SearchesAgreeWithAPassOverTheNames)
{
    for (const auto &names : folders) {
        ix::listing l;
        ix::build_listing(names, l);
        ix::names_view v = l.view();
        EXPECT_EQ(v.count, names.size());
        for (const char *w : wants) {
            SCOPED_TRACE(std::string("want ") + w);
            std::u16string want = folded(w);
            std::string got, expect;
            bool hit = false;
            EXPECT_TRUE(ix::find_folded(v, want, hit, got));
            EXPECT_EQ(hit, naive_find(names, want, expect));
            if (hit) {
                EXPECT_EQ(got, expect);
            }

            std::vector<std::string> prefixed;
            EXPECT_TRUE(ix::names_with_prefix(v, want, prefixed));
            std::multiset<std::string> a(prefixed.begin(), prefixed.end()), b;
            for (const auto &n : names)
                if (name_equals_folded(n, want, true))
                    b.insert(n);
            EXPECT_EQ(a, b);
        }
    }
}

struct stamp_case {
    const char *label;
    void (*alter)(ix::stamps &);
};

const stamp_case stamp_changes[] = {
    {"Device", [](ix::stamps &s) { s.dev++; }},
    {"Inode", [](ix::stamps &s) { s.ino++; }},
    {"Size", [](ix::stamps &s) { s.size += 4096; }},
    {"ModificationSeconds", [](ix::stamps &s) { s.mtime_sec++; }},
    {"ModificationNanoseconds", [](ix::stamps &s) { s.mtime_nsec++; }},
    {"ChangeSeconds", [](ix::stamps &s) { s.ctime_sec++; }},
    {"ChangeNanoseconds", [](ix::stamps &s) { s.ctime_nsec++; }},
};

TEST(IndexFile, ListingFoundOnlyForItsExactStamps)
{
    // 500 folders, so that the lookup runs through a full table.
    std::vector<ix::listing> ls(500);
    std::vector<const ix::listing *> ptrs;
    for (size_t i = 0; i < ls.size(); i++) {
        ls[i].st = {.dev = 2049, .ino = 1000 + i * 7, .size = 4096, .mtime_sec = 1700000000, .mtime_nsec = long(i),
                    .ctime_sec = 1700000001, .ctime_nsec = 999999999};
        ls[i].mount = 0x80000000u + i % 3;
        ls[i].listed_at = 1700000100;
        ix::build_listing({"name" + std::to_string(i), "Other" + std::to_string(i)}, ls[i]);
        ptrs.push_back(&ls[i]);
    }
    std::string image = ix::build(ptrs);
    ix::file_view f;
    ASSERT_TRUE(ix::parse(reinterpret_cast<const unsigned char *>(image.data()), image.size(), f));
    for (size_t i = 0; i < ls.size(); i++) {
        ix::names_view v;
        ASSERT_TRUE(ix::find_listing(f, ls[i].st, ls[i].mount, v)) << i;
        std::string found;
        bool hit = false;
        EXPECT_TRUE(ix::find_folded(v, folded("NAME" + std::to_string(i)), hit, found));
        EXPECT_TRUE(hit);
        EXPECT_EQ(found, "name" + std::to_string(i));
    }
    for (const auto &c : stamp_changes) {
        SCOPED_TRACE(c.label);
        ix::stamps s = ls[123].st;
        c.alter(s);
        ix::names_view v;
        EXPECT_FALSE(ix::find_listing(f, s, ls[123].mount, v));
    }
    // The same folder, times and all, on another mount (another image on
    // the same loop device) is another folder.
    ix::names_view v;
    EXPECT_FALSE(ix::find_listing(f, ls[123].st, ls[123].mount + 3, v));
    EXPECT_NE(ix::listing_name(ls[123].st, ls[123].mount), ix::listing_name(ls[123].st, ls[123].mount + 3));
}

// A file rewritten in place while it was read may give the record of one
// listing of a folder and the groups of another (same sizes, other stamps):
// those groups do not check out under that record.
TEST(IndexFile, GroupsOfAnotherListingAreRefused)
{
    ix::listing old_one, new_one;
    old_one.st = {.dev = 1, .ino = 2, .size = 4096, .mtime_sec = 10};
    new_one.st = {.dev = 1, .ino = 2, .size = 4096, .mtime_sec = 11};
    ix::build_listing({"alpha", "tool"}, old_one);
    ix::build_listing({"alpha", "TOOL"}, new_one);
    std::string torn = ix::build({&new_one});
    const std::string old_image = ix::build({&old_one});
    ASSERT_EQ(torn.size(), old_image.size());
    torn.replace(216, std::string::npos, old_image, 216);  // after the header, the record and its buckets
    ix::file_view f;
    ASSERT_TRUE(ix::parse(reinterpret_cast<const unsigned char *>(torn.data()), torn.size(), f));
    ix::names_view v;
    ASSERT_TRUE(ix::find_listing(f, new_one.st, 0, v));
    bool hit = false;
    std::string found;
    EXPECT_FALSE(ix::find_folded(v, folded("tool"), hit, found));
    EXPECT_FALSE(ix::find_folded(v, folded("alpha"), hit, found));
}

// The rule for a suspect listing: the folder's times not older than the
// moment its reading began, at the folder's own precision.
TEST(IndexFile, SuspectWhenChangedWithinTheTickOfItsReading)
{
    constexpr int64_t s = 1'000'000'000;
    const struct {
        const char *label;
        int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec, read_from;
        bool suspect;
    } cases[] = {
        {"older", 100, 5, 100, 5, 100 * s + 6, false},
        {"same moment", 100, 5, 100, 5, 100 * s + 5, true},
        {"changed after", 100, 5, 100, 9, 100 * s + 6, true},
        {"modified after, changed before", 100, 9, 100, 5, 100 * s + 6, true},
        {"whole seconds, same second", 100, 0, 100, 0, 100 * s + 999'999'999, true},
        {"whole seconds, second before", 100, 0, 100, 0, 101 * s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ix::stamps st{.dev = 1, .ino = 2, .size = 4096, .mtime_sec = c.mtime_sec, .mtime_nsec = c.mtime_nsec,
                      .ctime_sec = c.ctime_sec, .ctime_nsec = c.ctime_nsec};
        EXPECT_EQ(ix::suspect(st, c.read_from), c.suspect);
    }
}

// A damaged byte in one group of names fails the searches that read that
// group, and only those.
TEST(IndexFile, DamagedGroupIsRefused)
{
    ix::listing l;
    l.st = {.dev = 1, .ino = 2};
    ix::build_listing({"alpha", "beta", "Bravo"}, l);
    std::string image = ix::build({&l});
    size_t at = image.find("beta");
    ASSERT_NE(at, std::string::npos);
    image[at + 1] = 'E';
    ix::file_view f;
    ASSERT_TRUE(ix::parse(reinterpret_cast<const unsigned char *>(image.data()), image.size(), f));
    ix::names_view v;
    ASSERT_TRUE(ix::find_listing(f, l.st, 0, v));
    bool hit = false;
    std::string found;
    EXPECT_FALSE(ix::find_folded(v, folded("beta"), hit, found));
    std::vector<std::string> names;
    EXPECT_FALSE(ix::names_with_prefix(v, folded("b"), names));
    EXPECT_TRUE(ix::find_folded(v, folded("ALPHA"), hit, found));
    EXPECT_TRUE(hit);
    EXPECT_EQ(found, "alpha");
}

// The bounds of a group in the record's table are checked with the group:
// bounds past the offsets or out of order, and bounds that take in another
// group's names, fail the searches of the groups that share the damaged
// bound ("B" and the one before or after it), and only those.
TEST(IndexFile, DamagedGroupBoundsAreRefused)
{
    ix::listing l;
    l.st = {.dev = 1, .ino = 2};
    ix::build_listing({"alpha", "beta", "Bravo", "delta"}, l);
    const std::string built = ix::build({&l});
    // The table follows the names (23 bytes, padded to 24); group "B" holds
    // the second and third offsets, its start ends group "A", its end starts
    // group "C" (empty, "D" follows).
    uint64_t data;
    memcpy(&data, built.data() + 64 + 64, 8);
    const size_t start_of_b = data + 24 + 4 * 'B', end_of_b = start_of_b + 4;
    const struct {
        const char *label;
        size_t at;
        uint32_t value;
    } damages[] = {
        {"start past the offsets", start_of_b, 1000},
        {"start takes in the group before", start_of_b, 0},
        {"end past the offsets", end_of_b, 5},
        {"end before start", end_of_b, 0},
        {"end cut short", end_of_b, 2},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.label);
        std::string image = built;
        memcpy(image.data() + d.at, &d.value, 4);
        ix::file_view f;
        ASSERT_TRUE(ix::parse(reinterpret_cast<const unsigned char *>(image.data()), image.size(), f));
        ix::names_view v;
        ASSERT_TRUE(ix::find_listing(f, l.st, 0, v));
        bool hit = false;
        std::string found;
        EXPECT_FALSE(ix::find_folded(v, folded("bravo"), hit, found));
        std::vector<std::string> names;
        EXPECT_FALSE(ix::names_with_prefix(v, folded("b"), names));
        EXPECT_TRUE(ix::find_folded(v, folded("DELTA"), hit, found));
        EXPECT_TRUE(hit);
        EXPECT_EQ(found, "delta");
        EXPECT_EQ(ix::find_folded(v, folded("ALPHA"), hit, found), d.at == end_of_b);
    }
}

}  // namespace
