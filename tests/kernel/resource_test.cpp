// LoadStringW over the string table compiled from test_strings.rc into this
// program.
#include <gtest/gtest.h>

#include <string>

#include "windows.h"

namespace {

// A null name gives the module of the running program, which is where the string table is compiled
// in.
HINSTANCE self() { return GetModuleHandleW(nullptr); }

// max must not exceed 256, the size of buf.
std::u16string load(UINT id, int max = 256)
{
    WCHAR buf[256];
    // Filled with marks, so that a terminator found below was written by LoadStringW.
    for (auto &c : buf)
        c = u'#';
    int n = LoadStringW(self(), id, buf, max);
    EXPECT_EQ(size_t(n), std::u16string(buf).size());
    return buf;
}

struct string_case {
    UINT id;
    const char16_t *text;
};

TEST(LoadString, TextsAsCompiled)
{
    const string_case cases[] = {
        {1, u"one"},
        {2, u"tab\there, quote \", backslash \\, newline\n"},
        {3, u"joined from three"},
        {4, u"A\u00e9\u20acbe"},  // \x takes at most four digits
        {5, u"\u00e9t\u00e9 \u2603 \U0001D11E"},
        {8, u"english eight"},   // US English wins over the neutral text
        {7, u"neutral only"},    // the neutral text serves when there is no English one
        {40000, u"0123456789"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(load(c.id), c.text) << c.id;
}

TEST(LoadString, TruncatesToBufferAndTerminates)
{
    WCHAR buf[8];
    for (auto &c : buf)
        c = u'#';
    // The size counts the terminator, so 5 gives four characters, and the result leaves the
    // terminator out.
    EXPECT_EQ(LoadStringW(self(), 40000, buf, 5), 4);
    EXPECT_EQ(std::u16string(buf), u"0123");
    EXPECT_EQ(buf[5], u'#');  // nothing past the given size

    // There is room for the terminator alone, so the result is 0, the same as for a missing id.
    EXPECT_EQ(LoadStringW(self(), 40000, buf, 1), 0);
    EXPECT_EQ(buf[0], 0);
}

TEST(LoadString, MissingIdIsZero)
{
    // An id compiled with an empty text counts as missing. 70000 does not fit in 16 bits and must
    // not be cut down to another id.
    for (UINT id : {0u, 6u, 9u, 65535u /* empty text */, 70000u}) {
        WCHAR buf[16] = u"unchanged";
        SetLastError(0);
        EXPECT_EQ(LoadStringW(self(), id, buf, 16), 0) << id;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND)) << id;
        // The buffer is emptied on failure, unlike that of GetEnvironmentVariableW.
        EXPECT_EQ(buf[0], 0) << id;
    }
}

TEST(LoadString, ZeroSizeGivesReadOnlyPointer)
{
    const WCHAR *text = nullptr;
    // With a size of 0 the call stores a pointer to the text through the buffer argument, hence
    // the cast.
    int n = LoadStringW(self(), 3, reinterpret_cast<LPWSTR>(&text), 0);
    ASSERT_EQ(n, 17);
    ASSERT_NE(text, nullptr);
    // The length is passed because the text is not to be read up to a terminator.
    EXPECT_EQ(std::u16string(text, size_t(n)), u"joined from three");
}

TEST(LoadString, BadArguments)
{
    WCHAR buf[4];
    SetLastError(0);
    EXPECT_EQ(LoadStringW(self(), 1, nullptr, 4), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LoadStringW(self(), 1, buf, -1), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
