// Code pages: the OEM page the host locale implies, and the conversions with
// their byte-count query and bounds.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "windows.h"

namespace {

// Sets the locale variables for one test and puts them back afterwards.
class locale_env : public ::testing::Test {
protected:
    // Listed from strongest to weakest: the cases below expect the first non-empty one to decide.
    // The saved array uses the same indexes.
    static constexpr const char *vars[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
    void SetUp() override
    {
        // The value is copied into a string because a later setenv or unsetenv may invalidate the
        // pointer getenv returned. An unset variable is kept as nullopt, distinct from one set to
        // "".
        for (int i = 0; i < 3; i++) {
            const char *v = getenv(vars[i]);
            saved[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    void TearDown() override
    {
        // A variable that was unset goes back through the null branch of set, so it is removed
        // again and not left behind as an empty string.
        for (int i = 0; i < 3; i++)
            set(vars[i], saved[i] ? saved[i]->c_str() : nullptr);
    }
    static void set(const char *name, const char *value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> saved[3];
};

TEST_F(locale_env, OemCodePageFollowsTheLocale)
{
    // Every row sets or clears all three variables, so nothing carries over from the row before or
    // from the caller's environment. In {nullptr, "C", "C.UTF-8"} the answer is 437 because
    // LC_CTYPE has a value and LANG is then not consulted.
    struct {
        const char *lc_all, *lc_ctype, *lang;
        UINT cp;
    } cases[] = {
        {nullptr, nullptr, nullptr, 437},
        {nullptr, nullptr, "C", 437},
        {nullptr, nullptr, "POSIX", 437},
        {nullptr, nullptr, "C.UTF-8", 65001},
        {nullptr, nullptr, "en_US.UTF-8", 65001},
        {nullptr, nullptr, "xx_NOWHERE.utf8", 65001},  // not installed: judged by its name
        {nullptr, nullptr, "xx_NOWHERE.utf8@euro", 65001},
        {nullptr, nullptr, "xx_NOWHERE.ISO-8859-1", 437},
        {nullptr, nullptr, "xx_NOWHERE", 437},
        {nullptr, "C.UTF-8", "C", 65001},
        {nullptr, "C", "C.UTF-8", 437},
        {"C", "C.UTF-8", "C.UTF-8", 437},
        {"C.UTF-8", "C", "C", 65001},
        {"", "", "C.UTF-8", 65001},  // empty variables are skipped
    };
    for (const auto &c : cases) {
        set("LC_ALL", c.lc_all);
        set("LC_CTYPE", c.lc_ctype);
        set("LANG", c.lang);
        // Null pointers are swapped for "-" because streaming a null const char * is not allowed.
        EXPECT_EQ(GetOEMCP(), c.cp) << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-")
                                    << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(locale_env, ProgramLocaleUntouched)
{
    set("LC_ALL", "C.UTF-8");
    // With a null second argument setlocale only queries. The result is copied, since a later
    // setlocale call may overwrite the storage it points to.
    std::string before = setlocale(LC_ALL, nullptr);
    GetOEMCP();
    EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
}

// Converts in two passes: a null buffer of size 0 asks for the byte count, then a buffer of
// exactly that size must yield the same count. The text is passed by length, so no terminator is
// added. Empty text comes back as "<failed>", because a count of 0 is an error.
std::string to_bytes(UINT cp, std::u16string_view text, BOOL *used = nullptr, const char *def = nullptr)
{
    int n = WideCharToMultiByte(cp, 0, text.data(), int(text.size()), nullptr, 0, def, used);
    if (n <= 0)
        return "<failed>";
    std::string out(size_t(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text.data(), int(text.size()), out.data(), n, def, used), n);
    return out;
}

TEST(WideCharToMultiByte, ByteCounts)
{
    struct {
        UINT cp;
        std::u16string_view text;
        std::string bytes;
    } cases[] = {
        {65001, u"plain", "plain"},
        {65001, u"\u00e9", "\xC3\xA9"},
        {65001, u"\u20ac", "\xE2\x82\xAC"},
        {65001, u"\U0001F600", "\xF0\x9F\x98\x80"},
        {65001, u"a\xDC80\xDCFFz", "a\x80\xFFz"},  // escaped host bytes come back as themselves
        {65001, std::u16string_view(u"a\0b", 3), std::string("a\0b", 3)},
        {437, u"plain", "plain"},
        {437, u"\u00e9\u00c7\u00ff\u00a0", "\x82\x80\x98\xFF"},
        {437, u"\u2591\u2592\u2593\u2588", "\xB0\xB1\xB2\xDB"},
        {437, u"\u03b1\u00df\u03c0\u221a", "\xE0\xE1\xE3\xFB"},
        {437, u"\u20ac\U0001F600!", "?" "?!"},  // unmappable: one '?' per character
        {437, u"\x7F\x01", "\x7F\x01"},
        {1252, u"\u20ac\u00e9\u0178", "\x80\xE9\x9F"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_bytes(c.cp, c.text), c.bytes) << c.cp << " " << c.bytes;
}

TEST(WideCharToMultiByte, Cp437TableRoundTrips)
{
    // Going to a character and back for each byte also shows that no two bytes share a character:
    // if they did, one of them would come back as the other.
    for (int b = 1; b < 256; b++) {
        char byte = char(b);
        // Room for two units, so a byte that wrongly decoded to a pair would show as a count of 2.
        WCHAR w[2] = {};
        ASSERT_EQ(MultiByteToWideChar(437, 0, &byte, 1, w, 2), 1);
        if (b >= 0x80) {
            EXPECT_GE(w[0], 0xA0) << b;  // a real character, not a control
        }
        // Starts as TRUE so that a FALSE afterwards proves the call wrote it.
        BOOL used = TRUE;
        EXPECT_EQ(to_bytes(437, std::u16string_view(w, 1), &used), std::string(1, byte)) << b;
        EXPECT_FALSE(used) << b;
    }
}

TEST(WideCharToMultiByte, DefaultCharacter)
{
    BOOL used = FALSE;
    EXPECT_EQ(to_bytes(437, u"a\u20acb", &used, "*"), "a*b");
    EXPECT_TRUE(used);
    // The flag is still TRUE from the call above, so this also checks that a conversion without
    // substitutions clears it.
    EXPECT_EQ(to_bytes(437, u"ab", &used), "ab");
    EXPECT_FALSE(used);
    // UTF-8 has no default character.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(65001, 0, u"a", 1, nullptr, 0, "*", nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(WideCharToMultiByte, TerminatedInputCountsTheTerminator)
{
    // 2 + 1 + 2 bytes plus the terminator make 6; in 437 each character is one byte, giving 4.
    EXPECT_EQ(WideCharToMultiByte(65001, 0, u"\u00e9t\u00e9", -1, nullptr, 0, nullptr, nullptr), 6);
    EXPECT_EQ(WideCharToMultiByte(437, 0, u"\u00e9t\u00e9", -1, nullptr, 0, nullptr, nullptr), 4);
    char buf[8];
    // The filler shows where writing stops: "ab" and its terminator take three bytes, and the
    // fourth must still be '#'.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(WideCharToMultiByte(65001, 0, u"ab", -1, buf, 8, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(buf, 4), std::string("ab\0#", 4));
}

TEST(WideCharToMultiByte, SmallBufferAndBadArguments)
{
    char buf[4];
    memset(buf, '#', sizeof buf);
    SetLastError(0);
    // Two euro signs need 6 bytes. The first would fit in 4, yet the buffer must stay untouched.
    EXPECT_EQ(WideCharToMultiByte(65001, 0, u"\u20ac\u20ac", 2, buf, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(buf, 4), "####");

    // Each row has one thing wrong, so a failure points at a single check. A null output is
    // accepted only together with size 0.
    struct {
        UINT cp;
        LPCWSTR text;
        int cch;
        char *out;
        int cb;
    } bad[] = {
        {65001, nullptr, 1, nullptr, 0},
        {65001, u"a", 0, nullptr, 0},
        {65001, u"a", -2, nullptr, 0},
        {65001, u"a", 1, nullptr, 4},
        {65001, u"a", 1, buf, -1},
        {1200, u"a", 1, nullptr, 0},
    };
    for (const auto &b : bad) {
        // Reset each time, or the error left by the previous row would satisfy the check.
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(b.cp, 0, b.text, b.cch, b.out, b.cb, nullptr, nullptr), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(locale_env, OemAndAnsiAliasesFollowTheLocale)
{
    set("LC_ALL", "C");
    EXPECT_EQ(to_bytes(CP_OEMCP, u"\u00e9"), "\x82");
    // Under the C locale the two aliases differ: U+00E9 is E9 here but 82 through CP_OEMCP.
    EXPECT_EQ(to_bytes(CP_ACP, u"\u00e9\u20ac"), "\xE9\x80");
    set("LC_ALL", "C.UTF-8");
    EXPECT_EQ(to_bytes(CP_OEMCP, u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(to_bytes(CP_ACP, u"\u00e9"), "\xC3\xA9");
}

TEST(MultiByteToWideChar, Conversions)
{
    // Bytes that are not valid UTF-8 become 0xDC00 plus the byte, so FF gives U+DCFF and a lone C3
    // gives U+DCC3.
    struct {
        UINT cp;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {65001, "caf\xC3\xA9", u"caf\u00e9"},
        {65001, "bad \xFF\xC3", u"bad \xDCFF\xDCC3"},
        {437, "\x82\xB0\xFF", u"\u00e9\u2591\u00a0"},
        {1252, "\x80\x81\xE9", u"\u20ac\u0081\u00e9"},
    };
    for (const auto &c : cases) {
        int n = MultiByteToWideChar(c.cp, 0, c.bytes.data(), int(c.bytes.size()), nullptr, 0);
        // Stops the test on a wrong count, since n sizes the buffer below. "caf\xC3\xA9" is 5
        // bytes but 4 units.
        ASSERT_EQ(size_t(n), c.text.size()) << c.bytes;
        std::u16string out(size_t(n), u'\0');
        EXPECT_EQ(MultiByteToWideChar(c.cp, 0, c.bytes.data(), int(c.bytes.size()), out.data(), n), n);
        EXPECT_EQ(out, c.text) << c.bytes;
    }
    WCHAR small[2];
    SetLastError(0);
    // A length of -1 includes the terminator, so "abc" needs 4 units and 2 are too few.
    EXPECT_EQ(MultiByteToWideChar(65001, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(65001, 0, "abc", -1, nullptr, 0), 4);
}

}  // namespace
