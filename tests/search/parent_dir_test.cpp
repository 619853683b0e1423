// The working directory derived from a translated name: everything before the
// last backslash, so a file in a drive's root gives the bare drive.
#include <gtest/gtest.h>

#include <string>

#include "vantle.h"

namespace {

struct parent_case {
    const char16_t *path;
    const char16_t *parent;
};

const parent_case parent_cases[] = {
    {u"Z:\\home\\u\\notes.txt", u"Z:\\home\\u"},
    {u"Z:\\a.txt", u"Z:"},
    {u"Z:\\home\\u\\", u"Z:\\home\\u"},
    {u"notes.txt", u""},
    {u"", u""},
    // A name in the host name space: up to its last slash, a backslash
    // being part of a host file name.
    {u"\\\\?\\unix/home/u/notes.txt", u"\\\\?\\unix/home/u"},
    {u"\\\\?\\unix/home/u/probe\\", u"\\\\?\\unix/home/u"},
    {u"\\\\?\\unix/probe\\", u"\\\\?\\unix/"},
};

TEST(ParentDir, UpToTheLastBackslash)
{
    for (const auto &c : parent_cases) {
        LPWSTR parent = get_parent_dir(c.path);
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(std::u16string(parent), std::u16string(c.parent))
            << std::string(std::u16string(c.path).begin(), std::u16string(c.path).end());
        free(parent);
    }
}

}  // namespace
