// The search on the lists it is given, in this process: the caller's lists
// are the ones searched (the launcher's own extensions when it gives none),
// and a search that finds nothing says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "names.h"
#include "run.h"
#include "vantle.h"

using namespace quor::test;

namespace {

// The drive-letter name of a host path of ASCII characters, as wide text.
std::u16string wide_drive_name(const std::string &host_path)
{
    std::string name = drive_name(host_path);
    return std::u16string(name.begin(), name.end());
}

TEST(SearchPath, SearchesTheListsItIsGiven)
{
    temp_dir tmp;
    tmp.file("a/quorlisted.bat", "", 0755);
    tmp.file("a/quorlisted.exe", "", 0755);
    tmp.file("b/quorlisted.cmd", "", 0755);
    std::u16string a = wide_drive_name(tmp.path + "/a"), b = wide_drive_name(tmp.path + "/b");
    struct list_case {
        const char *what;
        std::u16string path;
        const char16_t *pathext;  // nullptr: none given
        std::u16string found;     // empty: nothing
    };
    const list_case cases[] = {
        {"the launcher's own list, .bat first", a, nullptr, a + u"\\quorlisted.bat"},
        {"an empty list is none", a, u"", a + u"\\quorlisted.bat"},
        {"the given list", a, u".exe", a + u"\\quorlisted.exe"},
        {"the given folders in order", b + u";" + a, u".exe;.cmd", b + u"\\quorlisted.cmd"},
        {"only the given folders", b, u".exe", u""},
        {"no folders", u"", u".exe", u""},
    };
    for (const auto &c : cases) {
        LPWSTR found = nullptr;
        const char *why_not = nullptr;
        BOOL ok = search_path(u"quorlisted", c.path.empty() ? nullptr : c.path.c_str(), c.pathext, &found,
                              &why_not);
        EXPECT_EQ(ok, !c.found.empty()) << c.what;
        if (ok) {
            EXPECT_EQ(std::u16string(found), c.found) << c.what;
            free(found);
        } else {
            EXPECT_EQ(found, nullptr) << c.what;
            EXPECT_STREQ(why_not, "no directory searched holds it") << c.what;
        }
    }
}

// Each kind of name the search does not take says so in its own words.
TEST(SearchPath, SaysWhyNothingWasFound)
{
    struct why_case {
        std::u16string name;
        const char *why;
    };
    const why_case cases[] = {
        {std::u16string(260, u't'), "a bare name of 260 characters or more is not searched"},
        {u"sub\\" + std::u16string(260, u't'),
         "a file name of 260 characters or more after its directory is not searched"},
        {u"Q:\\quor-no-such-folder\\x", "no directory searched holds it"},
    };
    for (const auto &c : cases) {
        LPWSTR found = nullptr;
        const char *why_not = nullptr;
        EXPECT_FALSE(search_path(c.name.c_str(), u"Z:\\", u".exe", &found, &why_not));
        EXPECT_EQ(found, nullptr);
        EXPECT_STREQ(why_not, c.why);
    }
}

}  // namespace
