// CompareStringW and the case mapping it shares with _wcsicmp.
#include <gtest/gtest.h>

#include <iterator>

#include "wcrt.h"
#include "windows.h"

namespace {

TEST(CompareString, Table)
{
    // A length of -1 means the string is terminated. Without the flag "/WAIT" sorts before
    // "/wait", as 'W' (0x57) is below 'w' (0x77). When one string is the start of the other, the
    // shorter is less. "/minimum" cut to 4 units is "/min", and a count of 0 leaves "x" unread.
    struct {
        DWORD flags;
        LPCWSTR a;
        int na;
        LPCWSTR b;
        int nb;
        int expected;
    } cases[] = {
        {NORM_IGNORECASE, u"/WAIT", -1, u"/wait", -1, CSTR_EQUAL},
        {NORM_IGNORECASE, u"/ProgIDOpen", -1, u"/progidopen", -1, CSTR_EQUAL},
        {NORM_IGNORECASE, u"\u00c9T\u00c9", -1, u"\u00e9t\u00e9", -1, CSTR_EQUAL},
        {NORM_IGNORECASE, u"\u0416", -1, u"\u0436", -1, CSTR_EQUAL},
        {0, u"/WAIT", -1, u"/wait", -1, CSTR_LESS_THAN},
        {0, u"abc", -1, u"abc", -1, CSTR_EQUAL},
        {0, u"abc", -1, u"abd", -1, CSTR_LESS_THAN},
        {0, u"abd", -1, u"abc", -1, CSTR_GREATER_THAN},
        {NORM_IGNORECASE, u"/min", -1, u"/max", -1, CSTR_GREATER_THAN},
        {NORM_IGNORECASE, u"ab", -1, u"ABC", -1, CSTR_LESS_THAN},
        {NORM_IGNORECASE, u"ABC", -1, u"ab", -1, CSTR_GREATER_THAN},
        {NORM_IGNORECASE, u"", -1, u"", -1, CSTR_EQUAL},
        {NORM_IGNORECASE, u"/minimum", 4, u"/MIN", -1, CSTR_EQUAL},  // counted prefix
        {NORM_IGNORECASE, u"/min", 10, u"/MIN", -1, CSTR_EQUAL},     // a count stops at the terminator
        {0, u"x", 0, u"", 0, CSTR_EQUAL},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, c.flags, c.a, c.na, c.b, c.nb), c.expected) << "case " << i;
    }
}

TEST(CompareString, BadArguments)
{
    struct {
        LPCWSTR a;
        int na;
        LPCWSTR b;
        int nb;
    } cases[] = {{nullptr, -1, u"a", -1}, {u"a", -1, nullptr, -1}, {u"a", -2, u"a", -1}};
    for (const auto &c : cases) {
        SetLastError(0);
        // Zero is none of the three CSTR_ results, so it can only mean failure.
        EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, c.a, c.na, c.b, c.nb), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
}

// Upper and lower case must agree on which characters are the same letter,
// or CompareStringW (upper) and _wcsicmp (lower) would disagree on equality.
TEST(CaseMapping, UpperAndLowerAgree)
{
    // The counter is wider than WCHAR, which would wrap from 0xFFFF to 0 and never end the loop.
    for (unsigned c = 0; c <= 0xFFFF; c++) {
        WCHAR w = WCHAR(c);
        // Together these two identities make the mappings agree: if two characters have the same
        // lower case, their upper cases are equal too, and the other way round.
        ASSERT_EQ(towupper(towlower(w)), towupper(w)) << std::hex << c;
        ASSERT_EQ(towlower(towupper(w)), towlower(w)) << std::hex << c;
    }
    // Pairs that a fixed offset of 0x20 would get wrong. U+0101 pairs with the even code below it,
    // U+013A with the odd one, and U+0451 lies 0x50 above its capital. U+00DF and U+00F7 have no
    // single capital and stay as they are.
    EXPECT_EQ(towupper(u'\u00ff'), u'\u0178');
    EXPECT_EQ(towlower(u'\u0178'), u'\u00ff');
    EXPECT_EQ(towupper(u'\u0101'), u'\u0100');
    EXPECT_EQ(towupper(u'\u013a'), u'\u0139');
    EXPECT_EQ(towupper(u'\u0451'), u'\u0401');
    EXPECT_EQ(towupper(u'\u00df'), u'\u00df');
    EXPECT_EQ(towupper(u'\u00f7'), u'\u00f7');
}

}  // namespace
