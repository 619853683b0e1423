// The wide C runtime: bounded copies, formatted printing, case-insensitive
// comparison.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "wcrt.h"

namespace {

// The size argument counts the terminator, and a copy that does not fit empties the buffer instead
// of leaving a cut text.
TEST(WideCrt, CopyBounds)
{
    WCHAR buf[6];
    // Five letters and the terminator fill the six places exactly.
    EXPECT_EQ(wcscpy_s(buf, 6, u"hello"), 0);
    EXPECT_EQ(std::u16string(buf), u"hello");
    EXPECT_EQ(wcscpy_s(buf, 5, u"hello"), ERANGE);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(wcscpy_s(buf, 0, u"x"), EINVAL);
    EXPECT_EQ(wcscpy_s(nullptr, 6, u"x"), EINVAL);
    // Filled again, so that the emptying done for a null source can be seen.
    wcscpy_s(buf, 6, u"abc");
    EXPECT_EQ(wcscpy_s(buf, 6, nullptr), EINVAL);
    EXPECT_EQ(buf[0], 0);

    // The count of 5 limits what is taken from the source, so the longer source is no error.
    // Asking for 6 below would need a seventh place.
    EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", 5), 0);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", 6), ERANGE);
    EXPECT_EQ(buf[0], 0);
}

TEST(WideCrt, ConcatBounds)
{
    WCHAR buf[8] = u"abc";
    // 3 + 4 letters and the terminator use all eight places, so one more letter fails and also
    // loses the text already there.
    EXPECT_EQ(wcscat_s(buf, 8, u"defg"), 0);
    EXPECT_EQ(std::u16string(buf), u"abcdefg");
    EXPECT_EQ(wcscat_s(buf, 8, u"h"), ERANGE);
    EXPECT_EQ(buf[0], 0);

    WCHAR guard[6] = {u'a', u'b', u'c', 0, u'#', u'#'};
    // The call is told of 4 places although the array has 6, so the "#" marks show a write past
    // the bound.
    EXPECT_EQ(wcscat_s(guard, 4, u"d"), ERANGE);
    EXPECT_EQ(guard[0], 0);
    EXPECT_EQ(guard[4], u'#');

    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    // With no terminator within the size, the end of the text cannot be found. That is EINVAL even
    // when nothing is to be appended.
    EXPECT_EQ(wcscat_s(unterminated, 3, u""), EINVAL);
    EXPECT_EQ(unterminated[0], 0);
    wcscpy_s(buf, 8, u"abc");
    EXPECT_EQ(wcscat_s(buf, 8, nullptr), EINVAL);
    EXPECT_EQ(buf[0], 0);
}

// The text printed into a buffer of count characters, marked "[ok]" or "[-1]"
// by the result.
std::u16string format(size_t count, const WCHAR *fmt, ...)
{
    // count must be from 1 to 64: at 0 the length check below cannot hold, and above 64 the call
    // could write past buf.
    WCHAR buf[64];
    for (auto &c : buf)
        c = u'#';
    va_list args;
    va_start(args, fmt);
    int n = _vsnwprintf(buf, count, fmt, args);
    va_end(args);
    // Relies on a terminator being written even when the text is cut.
    std::u16string s(buf);
    EXPECT_LT(s.size(), count);
    if (count < 64) {
        EXPECT_EQ(buf[count], u'#');  // nothing past the bound
    }
    if (n >= 0) {
        EXPECT_EQ(size_t(n), s.size());
    }
    return (n < 0 ? u"[-1]" : u"[ok]") + s;
}

TEST(WideCrt, FormatConversions)
{
    // In the wide functions %s takes wide text and %S narrow text.
    EXPECT_EQ(format(64, u"%s|%ls|%hs|%S", u"wide", u"long", "narrow", "upper-S"),
              u"[ok]wide|long|narrow|upper-S");
    EXPECT_EQ(format(64, u"%d %i %u %x %X %o", -42, 7, 4000000000u, 0xbeefu, 0xbeefu, 8u),
              u"[ok]-42 7 4000000000 beef BEEF 10");
    EXPECT_EQ(format(64, u"%ld %lld %lu %zu", -1L, -9000000000LL, 5UL, size_t(12)), u"[ok]-1 -9000000000 5 12");
    // A width counts the sign, so -42 in %05d gives -0042, while a precision counts digits, so 7
    // in %.3d gives 007.
    EXPECT_EQ(format(64, u"[%5d][%-5d][%05d][%.3d][%-4s][%4s]", 42, 42, -42, 7, u"ab", u"ab"),
              u"[ok][   42][42   ][-0042][007][ab  ][  ab]");
    // A * takes its number from the arguments ahead of the value: 4 then 1 gives "   1", and 2
    // then "xyz" gives "xy".
    EXPECT_EQ(format(64, u"%.2s|%*d|%-*d|%.*s", u"abcdef", 4, 1, 3, 2, 2, u"xyz"), u"[ok]ab|   1|2  |xy");
    EXPECT_EQ(format(64, u"%c%c 100%% %s %hs", u'\u00e9', u'x', (const WCHAR *)nullptr, (const char *)nullptr),
              u"[ok]\u00e9x 100% (null) (null)");
    // INT32_MIN has no positive counterpart in int, so its digits cannot be found by plain
    // negation.
    EXPECT_EQ(format(64, u"%d %d", INT32_MIN, INT32_MAX), u"[ok]-2147483648 2147483647");
    // Narrow text is decoded like a host string: C3 A9 becomes one character and the invalid byte
    // FF becomes 0xDC00 + 0xFF.
    EXPECT_EQ(format(64, u"%hs", "caf\xC3\xA9 \xFF"), u"[ok]caf\u00e9 \xDCFF");
    EXPECT_EQ(format(64, u"end %"), u"[ok]end ");
}

TEST(WideCrt, FormatTruncation)
{
    EXPECT_EQ(format(6, u"%s", u"hello"), u"[ok]hello");
    // Unlike wcscpy_s, a cut text is kept: four letters and the terminator, with -1 as the result.
    EXPECT_EQ(format(5, u"%s", u"hello"), u"[-1]hell");
    EXPECT_EQ(format(1, u"%d", 12345), u"[-1]");
    // The most negative width: left-aligned and as wide as the buffer allows.
    EXPECT_EQ(format(8, u"%*d|", INT32_MIN, 5), u"[-1]5      ");
    // The full text would be 00000001, of which three characters fit.
    EXPECT_EQ(format(4, u"%08d", 1), u"[-1]000");
    EXPECT_EQ(format(8, u"%ls and more", u"a long insert"), u"[-1]a long ");
    WCHAR buf[4];
    EXPECT_EQ(_snwprintf(buf, 0, u"x"), -1);
    EXPECT_EQ(_snwprintf(nullptr, 4, u"x"), -1);
}

TEST(WideCrt, CaseInsensitiveCompare)
{
    EXPECT_EQ(_wcsicmp(u"/WAIT", u"/wait"), 0);
    EXPECT_EQ(_wcsicmp(u"\u0130\u00c0\u0416", u"\u0130\u00e0\u0436"), 0);
    // Case must be folded before ordering: by raw value a (97) would sort after A (65).
    EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
    EXPECT_GT(_wcsicmp(u"abcd", u"ABC"), 0);
    EXPECT_LT(_wcsicmp(u"ab", u"abc"), 0);
    EXPECT_EQ(_wcsnicmp(u"PATHEXT", u"path", 4), 0);
    // The fifth place compares E with the terminator of "path".
    EXPECT_NE(_wcsnicmp(u"PATHEXT", u"path", 5), 0);
    EXPECT_EQ(_wcsnicmp(u"a", u"A", 10), 0);
}

TEST(WideCrt, SearchAndDuplicate)
{
    const WCHAR *s = u"a.b.c";
    EXPECT_EQ(wcschr(s, u'.'), s + 1);
    EXPECT_EQ(wcsrchr(s, u'.'), s + 3);
    // The terminator counts as part of the string, so searching for it finds the end.
    EXPECT_EQ(wcschr(s, u'\0'), s + 5);
    EXPECT_EQ(wcschr(s, u'x'), nullptr);
    EXPECT_EQ(wcsstr(s, u"b.c"), s + 2);
    EXPECT_EQ(wcsstr(s, u"c.d"), nullptr);
    EXPECT_EQ(wcsstr(s, u""), s);
    const WCHAR *empty = u"";
    EXPECT_EQ(wcsstr(empty, u""), empty);
    // The earliest match in s decides, not the order of the set: b at 2 comes before c at 4.
    EXPECT_EQ(wcspbrk(s, u"cb"), s + 2);
    WCHAR *d = _wcsdup(s);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::u16string(d), s);
    free(d);
    EXPECT_EQ(_wcsdup(nullptr), nullptr);
}

}  // namespace
