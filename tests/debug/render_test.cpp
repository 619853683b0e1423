// Renderings for messages: quor_dbgstr_wn's quoting, escapes and bound, its
// identifiers and unreadable strings, quor_dbg_sprintf's bound, and host bytes
// as a terminal is given them (quor_terminal_char), and titles as its title
// sequence carries them (quor_terminal_title).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "capture.h"
#include "quor/terminal_text.h"

using namespace quor::test;

namespace {

class Rendering : public ::testing::Test {
protected:
    void SetUp() override { fresh_diagnostics(nullptr); }
    void TearDown() override { fresh_diagnostics(nullptr); }
};

struct render_case {
    std::u16string text;
    std::string rendering;
};

TEST_F(Rendering, QuotesAndEscapes)
{
    const render_case cases[] = {
        {u"", "L\"\""},
        {u"abc", "L\"abc\""},
        {u"a\"b\\", "L\"a\\\"b\\\\\""},
        {u"\n\r\t", "L\"\\n\\r\\t\""},
        {u"\x01\x1f\x7f\x80", "L\"\\0001\\001f\\007f\\0080\""},
        {u"\u00e9\uffff\xd800", "L\"\\00e9\\ffff\\d800\""},
        {u" ~", "L\" ~\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quor_dbgstr_w(c.text.c_str()), c.rendering);
}

TEST_F(Rendering, StopsOnceMoreThan290BytesAreWritten)
{
    const struct {
        size_t length;
        bool whole;
    } cases[] = {{3, true}, {288, true}, {289, true}, {290, false}, {500, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::u16string text(c.length, u'a');
        std::string expected = "L\"" + std::string(std::min<size_t>(c.length, 289), 'a') + "\"";
        if (!c.whole)
            expected += "...";
        EXPECT_EQ(quor_dbgstr_w(text.c_str()), expected);
    }
}

TEST_F(Rendering, LongEscapesAtTheBoundStillFitTheBuffer)
{
    // 288 plain characters leave the writer at byte 290, where one more
    // five-byte escape is still written: the longest rendering there is.
    std::u16string text = std::u16string(288, u'a') + u"\uffff\uffff";
    std::string r = quor_dbgstr_w(text.c_str());
    EXPECT_EQ(r, "L\"" + std::string(288, 'a') + "\\ffff\"...");
    EXPECT_EQ(r.size(), 299u);
}

TEST_F(Rendering, CountedFormRendersExactlyNCharacters)
{
    EXPECT_STREQ(quor_dbgstr_wn(u"abcdef", 3), "L\"abc\"");
    EXPECT_STREQ(quor_dbgstr_wn(u"abcdef", 0), "L\"\"");
}

TEST_F(Rendering, NullIdentifiersAndUnreadableStrings)
{
    EXPECT_STREQ(quor_dbgstr_w(nullptr), "(null)");
    EXPECT_STREQ(quor_dbgstr_w(reinterpret_cast<const WCHAR *>(0x1234)), "#1234");
    EXPECT_STREQ(quor_dbgstr_w(reinterpret_cast<const WCHAR *>(0xffff)), "#ffff");
    EXPECT_STREQ(quor_dbgstr_w(reinterpret_cast<const WCHAR *>(0x12)), "#0012");
    // The first address that is taken for a pointer; nothing is mapped there.
    EXPECT_STREQ(quor_dbgstr_w(reinterpret_cast<const WCHAR *>(0x10000)), "(invalid)");

    long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_STREQ(quor_dbgstr_w(static_cast<const WCHAR *>(map)), "(invalid)");
    munmap(map, size_t(page));
}

TEST_F(Rendering, RenderingsAreKeptAndOffMessagesUseNoSlot)
{
    const char *first = quor_dbgstr_w(u"one");
    EXPECT_EQ(quor_dbg_test_kept(1), first);
    __quor_dbg_get_channel_flags(&__quor_dbch_vantle);  // caches trace off
    TRACE_CH(vantle, "%s\n", quor_dbgstr_w(u"never rendered"));
    EXPECT_EQ(quor_dbg_test_kept(2), nullptr);
}

// The first message site of a channel looks the channel up before it renders
// its arguments: an off class costs no rendering even then, while an on class
// still writes its message.
TEST_F(Rendering, FirstOffMessageOfAChannelRendersNothing)
{
    TRACE_CH(vantle, "%s\n", quor_dbgstr_w(u"never rendered"));
    EXPECT_EQ(quor_dbg_test_kept(1), nullptr);
    EXPECT_FALSE(TRACE_ON(other));

    fresh_diagnostics("trace+other");
    EXPECT_TRUE(TRACE_ON(other));
    stderr_capture err;
    TRACE_CH(other, "%s\n", quor_dbgstr_w(u"rendered"));
    EXPECT_NE(err.text().find("L\"rendered\""), std::string::npos);
}

TEST_F(Rendering, SprintfIsBoundedTo199Bytes)
{
    std::string long_text(300, 'x');
    EXPECT_EQ(quor_dbg_sprintf("%s", long_text.c_str()), std::string(199, 'x'));
    EXPECT_STREQ(quor_dbg_sprintf("%d-%s", 42, "ok"), "42-ok");
}

// Host bytes for a terminal: controls escaped as ls shows them, printable
// UTF-8 kept whole, bytes outside valid UTF-8 escaped one by one.
std::string for_terminal(const std::string &bytes, bool keep_newline)
{
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t i = 0, used; i < bytes.size(); i += used) {
        char c[4];
        out.append(c, quor_terminal_char(s + i, bytes.size() - i, keep_newline, &used, c));
        EXPECT_GE(used, 1u);
    }
    return out;
}

TEST(TerminalText, ControlsEscapedAndTextKept)
{
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"x\033]0;PWNED\ay.zzz", "x\\033]0;PWNED\\ay.zzz"},
        {std::string("a\0b", 3), "a\\000b"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"\x01\x1f\x7f", "\\001\\037\\177"},
        {"\xc2\x9b" "31m", "\\233" "31m"},             // C1 CSI in UTF-8
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\200\\237\xc2\xa0"},  // C1 bounds; no-break space kept
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\x9b\xff", "\\233\\377"},                   // bytes that are not UTF-8
        {"\xc0\x80\xe0\x80\x80", "\\300\\200\\340\\200\\200"},  // overlong forms
        {"\xed\xa0\x80", "\\355\\240\\200"},        // an encoded surrogate
        {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},  // beyond U+10FFFF
        {"\xe2\x82", "\\342\\202"},                    // cut short at the end
        {"\xe2\x1b", "\\342\\033"},                    // cut short by a control
    };
    for (const auto &c : cases)
        EXPECT_EQ(for_terminal(c.bytes, false), c.shown) << c.bytes;
}

TEST(TerminalText, LineEndsKeptOnlyWhenAsked)
{
    EXPECT_EQ(for_terminal("a\x1b\n", true), "a\\033\n");
    EXPECT_EQ(for_terminal("a\x1b\n", false), "a\\033\\n");
}

}  // namespace

TEST(TerminalText, TitlesLoseTheControlsThatCouldEndTheirSequence)
{
    const struct {
        std::string title, kept;
    } cases[] = {
        {"editor - notes.txt", "editor - notes.txt"},
        {"x\a\033]0;PWNED\ay", "x]0;PWNEDy"},
        {std::string("a\0b\x1f\x7f", 5), "ab"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string t = c.title;
        t.resize(quor_terminal_title(t.data(), t.size()));
        EXPECT_EQ(t, c.kept) << c.title;
    }
}
