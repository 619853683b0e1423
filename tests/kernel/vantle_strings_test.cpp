// The launcher's string table (programs/vantle/vantle.rc), read as the
// launcher reads it: LoadStringW from its own module into 2048 characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows.h"

namespace {

// A missing id is recorded as a failure but still returns an empty string, so callers that index
// the result must check it first.
std::u16string load(UINT id)
{
    WCHAR buf[2048];
    int n = LoadStringW(GetModuleHandleW(nullptr), id, buf, 2048);
    EXPECT_GT(n, 0) << id;
    // With 2048 places at most 2047 characters can come back, so a result of 2047 might be a cut
    // text.
    EXPECT_LT(n, 2047) << id;  // never cut by the launcher's buffer
    // A negative result must not reach the conversion to size_t, where it would become a huge
    // length.
    return std::u16string(buf, size_t(n > 0 ? n : 0));
}

TEST(VantleStrings, HelpTextHas27LinesEachEnded)
{
    std::u16string help = load(101);
    // Stops the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), u'\n');
    std::vector<std::u16string> lines;
    size_t start = 0;
    // Text after the last newline is not collected, so the check of the last character above is
    // what catches a final line without an end.
    for (size_t nl; (nl = help.find(u'\n', start)) != std::u16string::npos; start = nl + 1)
        lines.push_back(help.substr(start, nl - start));
    // Must stop the test when it fails, as the lines below are indexed up to 26.
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines[0], u"Start a program, or open a document in the program normally used for files");
    EXPECT_EQ(lines[1], u"with that suffix.");
    EXPECT_EQ(lines[5], u"");
    EXPECT_EQ(lines[7], u"\"title\"        Specifies the title of the child windows.");
    EXPECT_EQ(lines[9], u"/b             Don't create a new console for the program.");
    EXPECT_EQ(lines[20], u"/affinity mask Start the program with the specified affinity mask.");
    EXPECT_EQ(lines[26], u"/?             Display this help and exit.");
    // The descriptions start in column 16 on every option line.
    for (size_t i = 7; i < 27; i++) {
        // Makes sure that index 15, which is column 16, exists before it is read.
        ASSERT_GT(lines[i].size(), 16u) << "line " << i + 1;
        EXPECT_EQ(lines[i][14], u' ') << "line " << i + 1;
        EXPECT_NE(lines[i][15], u' ') << "line " << i + 1;
    }
    EXPECT_EQ(help.find(u'\r'), std::u16string::npos);
}

TEST(VantleStrings, FailureTextsExact)
{
    EXPECT_EQ(load(103), u"Application could not be started, or no application associated with the specified "
                         u"file.\nShellExecuteEx failed");
    EXPECT_EQ(load(104), u"Could not translate the specified Unix filename to a DOS filename.");
    // LoadStringW does not fill in inserts, so %1 and %2 must still be in the text.
    EXPECT_EQ(load(105), u"%1 is a host path, not an option: name it %2, or put /unix before it.\n");
    EXPECT_EQ(load(106), u"%1 is a program without execute permission.\n");
}

TEST(VantleStrings, NoOtherIds)
{
    WCHAR buf[16];
    // Ids next to those in use: a string added under one of them makes this fail.
    for (UINT id : {100u, 102u, 120u})
        EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), id, buf, 16), 0) << id;
}

}  // namespace
