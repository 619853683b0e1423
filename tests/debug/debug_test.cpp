// The fallbacks of the debug entry points, in-process: which classes are on,
// the header and its bound, unfinished lines, the string keeper, failed
// allocations, and binding that keeps the last error.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture.h"

QUOR_DEFINE_DEBUG_CHANNEL(vantle);
QUOR_DEFINE_DEBUG_CHANNEL(other);
QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

using namespace quor::test;

namespace {

int evaluations;
int counted() { return ++evaluations; }

void emit_all()
{
    ERR("err %d\n", counted());
    FIXME("fixme %d\n", counted());
    WARN("warn %d\n", counted());
    TRACE("trace %d\n", counted());
}

class Fallbacks : public ::testing::Test {
protected:
    void SetUp() override { fresh_diagnostics(nullptr); }
    void TearDown() override { fresh_diagnostics(nullptr); }
};

TEST_F(Fallbacks, ErrAndFixmeOnByDefaultWarnAndTraceOffWithoutEvaluatingArguments)
{
    evaluations = 0;
    stderr_capture cap;
    emit_all();
    EXPECT_EQ(cap.text(), tid_part() + "err:vantle:emit_all err 1\n" + tid_part() + "fixme:vantle:emit_all fixme 2\n");
    // The first message cached the default: warn and trace are now decided at
    // the message site, before their arguments.
    EXPECT_EQ(__quor_dbch_vantle.flags, 0x03);
    EXPECT_EQ(evaluations, 2);
    EXPECT_EQ(quor_dbg_test_option_count(), 0);
    EXPECT_EQ(quor_dbg_test_default_flags(), 0x03);
}

TEST_F(Fallbacks, HeaderOfAnOffClassReturnsMinusOneAndWritesNothing)
{
    stderr_capture cap;
    EXPECT_EQ(quor_dbg_log(__QUOR_DBCL_TRACE, &__quor_dbch_vantle, "fn", "hidden\n"), -1);
    EXPECT_EQ(__quor_dbg_header(__QUOR_DBCL_WARN, &__quor_dbch_vantle, "fn"), -1);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Fallbacks, ChannelWithAnEntryKeepsAskingTheLookup)
{
    fresh_diagnostics("trace+other");
    stderr_capture cap;
    ERR("on vantle\n");
    TRACE_CH(other, "trace on other\n");
    WARN_CH(other, "warn on other\n");
    ERR_CH(other, "err on other\n");
    EXPECT_EQ(cap.text(), tid_part() + "err:vantle:TestBody on vantle\n" + tid_part() +
                              "trace:other:TestBody trace on other\n" + tid_part() +
                              "err:other:TestBody err on other\n");
    EXPECT_EQ(__quor_dbch_vantle.flags, 0x03);
    // Cached "all on, not looked up", so every class reaches the header step.
    EXPECT_EQ(__quor_dbch_other.flags, 0xff);
    EXPECT_EQ(__quor_dbg_get_channel_flags(&__quor_dbch_other), 0x0b);
}

TEST_F(Fallbacks, LeadingByteOneLeavesOnlyTheThreadIdInTheHeader)
{
    stderr_capture cap;
    ERR("\1bare %s\n", "line");
    EXPECT_EQ(cap.text(), tid_part() + "bare line\n");
}

TEST_F(Fallbacks, LookedUpChannelKeepsItsFlagsWhenTheLookupIsAskedAgain)
{
    // Bit 7 clear: the byte is no longer a placeholder, and the lookup leaves
    // it alone even though it differs from the default.
    __quor_dbch_other.flags = 0x08;
    EXPECT_EQ(__quor_dbg_get_channel_flags(&__quor_dbch_other), 0x03);
    EXPECT_EQ(__quor_dbch_other.flags, 0x08);
}

TEST_F(Fallbacks, LeadingByteOneKeepsTimeStampAndPid)
{
    fresh_diagnostics("+timestamp,+pid");
    stderr_capture cap;
    ERR("\1bare\n");
    std::string text = cap.text();
    unsigned seconds = 0, millis = 0;
    int stamp = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%u.%3u:%n", &seconds, &millis, &stamp), 2) << text;
    char pid[16];
    snprintf(pid, sizeof(pid), "%04x:", GetCurrentProcessId());
    EXPECT_EQ(text.substr(size_t(stamp)), pid + tid_part() + "bare\n");
}

TEST_F(Fallbacks, HeaderLeavesTheUnfinishedLineMarkAlone)
{
    stderr_capture cap;
    EXPECT_GT(__quor_dbg_header(__QUOR_DBCL_ERR, &__quor_dbch_vantle, "fn"), 0);
    EXPECT_EQ(quor_dbg_test_partial_line_tid(), 0u);
    ERR_FN("fn", "%s", "");  // a header, then no text: the line still counts as ended
    EXPECT_EQ(quor_dbg_test_partial_line_tid(), 0u);
    ERR_FN("fn", "next\n");
    std::string me = tid_part() + "err:vantle:fn ";
    EXPECT_EQ(cap.text(), me + me + me + "next\n");
}

TEST_F(Fallbacks, MessageCutToItsBufferStillEndsItsLine)
{
    std::string me = tid_part() + "err:vantle:fn ";
    for (size_t length : {1022u, 1023u, 2000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        stderr_capture cap;
        ERR_FN("fn", "%s\n", text.c_str());
        ERR_FN("fn", "next\n");
        EXPECT_EQ(cap.text(), me + text.substr(0, 1022) + "\n" + me + "next\n");
    }
}

TEST_F(Fallbacks, UnfinishedLineContinuesWithoutHeaderOnlyOnItsThread)
{
    std::string other;
    stderr_capture cap;
    ERR_FN("fn", "first ");
    EXPECT_EQ(quor_dbg_test_partial_line_tid(), GetCurrentThreadId());
    // Another thread's message is not a continuation: it gets its header.
    std::thread([&] {
        other = tid_part();
        ERR_FN("fn", "other thread\n");
    }).join();
    EXPECT_EQ(quor_dbg_test_partial_line_tid(), 0u);
    ERR_FN("fn", "again ");
    ERR_FN("fn", "%s", "");  // an empty text leaves the line unfinished
    EXPECT_EQ(quor_dbg_test_partial_line_tid(), GetCurrentThreadId());
    ERR_FN("fn", "end\n");
    EXPECT_EQ(quor_dbg_test_partial_line_tid(), 0u);
    ERR_FN("fn", "next\n");

    std::string me = tid_part() + "err:vantle:fn ";
    EXPECT_EQ(cap.text(), me + "first " + other + "err:vantle:fn other thread\n" + me + "again end\n" + me + "next\n");
}

TEST_F(Fallbacks, HeaderIsCutToFitTwoHundredBytesWithItsTerminator)
{
    const std::string prefix = tid_part() + "err:vantle:";
    // Lengths of the whole uncut header, blank included.
    for (size_t total : {198u, 199u, 200u, 201u, 400u}) {
        SCOPED_TRACE(total);
        std::string function(total - prefix.size() - 1, 'f');
        std::string full = prefix + function + " ";
        std::string expected = full.substr(0, std::min<size_t>(full.size(), 199));
        stderr_capture cap;
        int written = __quor_dbg_header(__QUOR_DBCL_ERR, &__quor_dbch_vantle, function.c_str());
        EXPECT_EQ(cap.text(), expected);
        EXPECT_EQ(written, int(expected.size()));
    }
}

TEST_F(Fallbacks, HeaderWithTimeStampAndPidStillEndsAtTheBound)
{
    fresh_diagnostics("+timestamp,+pid");
    std::string function(300, 'f');
    stderr_capture cap;
    ERR_FN(function.c_str(), "message\n");
    std::string text = cap.text();
    EXPECT_EQ(text.find("message\n"), 199u) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
    char pid[16];
    snprintf(pid, sizeof(pid), ":%04x:", GetCurrentProcessId());
    EXPECT_NE(text.find(pid + tid_part() + "err:vantle:fff"), std::string::npos) << text;
}

TEST_F(Fallbacks, KeeperThirtyThirdCopyReplacesTheFirst)
{
    std::vector<const char *> copies;
    std::vector<std::string> texts;
    for (int i = 1; i <= 33; i++) {
        texts.push_back("copy " + std::to_string(i));
        copies.push_back(__quor_dbg_strdup(texts.back().c_str()));
        if (i == 1) {
            EXPECT_EQ(quor_dbg_test_kept(1), copies[0]);  // the first copy takes slot 1
        }
    }
    // Slot 1 now holds the 33rd copy; the first was freed to make room, and the
    // 32 copies after it are all still kept.
    EXPECT_EQ(quor_dbg_test_kept(1), copies[32]);
    for (int i = 2; i <= 33; i++) {
        EXPECT_EQ(quor_dbg_test_kept(i & 31), copies[size_t(i - 1)]);
        EXPECT_STREQ(copies[size_t(i - 1)], texts[size_t(i - 1)].c_str());
    }
}

TEST_F(Fallbacks, FailedCopyStoresNothingAndTheMessageStillGoesOut)
{
    const char *kept = __quor_dbg_strdup("kept");
    ASSERT_EQ(quor_dbg_test_kept(1), kept);
    for (int i = 0; i < 31; i++)
        __quor_dbg_strdup("filler");
    quor_dbg_test_fail_allocations(0);
    stderr_capture cap;
    ERR_FN("fn", "value %s\n", debugstr_w(u"abc"));  // lands in slot 1 again
    quor_dbg_test_fail_allocations(-1);
    EXPECT_EQ(cap.text(), tid_part() + "err:vantle:fn value (no memory)\n");
    EXPECT_EQ(quor_dbg_test_kept(1), nullptr);
    EXPECT_STREQ(__quor_dbg_strdup("later"), "later");
}

TEST_F(Fallbacks, BindingLeavesTheLastErrorAsItWas)
{
    // The shipped native layer lacks the entry points, so each binding has a
    // failed lookup to hide.
    HMODULE native = GetModuleHandleW(u"ntdll.dll");
    ASSERT_NE(native, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(native, "__quor_dbg_header"), nullptr);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));

    fresh_diagnostics("+timestamp,+pid");
    stderr_capture cap;
    SetLastError(0xbeef);
    ERR("%s\n", debugstr_w(u"first message"));
    EXPECT_EQ(GetLastError(), 0xbeefu);
    EXPECT_NE(cap.text().find("err:vantle:TestBody L\"first message\"\n"), std::string::npos);
}

}  // namespace
