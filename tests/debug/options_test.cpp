// QUORDEBUG as the fallback flag lookup reads it: the default flags and the
// sorted option table it leaves, its growth, and tables that cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "capture.h"

using namespace quor::test;

namespace {

typedef std::vector<std::pair<std::string, unsigned>> entries;

entries table_entries()
{
    entries out;
    const struct __quor_debug_channel *table = quor_dbg_test_options();
    for (int i = 0; i < quor_dbg_test_option_count(); i++)
        out.emplace_back(table[i].name, table[i].flags);
    return out;
}

// Reads the options as the first message of a process does.
void read_options(const char *quordebug)
{
    fresh_diagnostics(quordebug);
    __quor_dbg_get_channel_flags(&__quor_dbch_vantle);
}

// The flags the lookup gives a channel of that name.
unsigned lookup(const std::string &name)
{
    struct __quor_debug_channel channel = {0xff, {}};
    memcpy(channel.name, name.c_str(), std::min(name.size(), sizeof(channel.name) - 1));
    return __quor_dbg_get_channel_flags(&channel);
}

struct option_case {
    const char *quordebug;  // nullptr: unset
    unsigned default_flags;
    entries table;
};

class Options : public ::testing::TestWithParam<option_case> {
protected:
    void TearDown() override { fresh_diagnostics(nullptr); }
};

TEST_P(Options, LeaveTheDefaultAndTheTable)
{
    const option_case &c = GetParam();
    read_options(c.quordebug);
    EXPECT_EQ(quor_dbg_test_default_flags(), c.default_flags);
    EXPECT_EQ(table_entries(), c.table);
    // The lookup finds every entry and gives the default to any other name.
    for (const auto &[name, flags] : c.table)
        EXPECT_EQ(lookup(name), flags) << name;
    EXPECT_EQ(lookup("unlisted"), c.default_flags);
}

INSTANTIATE_TEST_SUITE_P(
    Quordebug, Options,
    ::testing::Values(
        option_case{nullptr, 0x03, {}},
        option_case{"", 0x03, {}},
        option_case{"+vantle", 0x03, {{"vantle", 0xff}}},
        option_case{"trace+vantle", 0x03, {{"vantle", 0x0b}}},
        option_case{"warn+vantle,+all", 0xff, {{"vantle", 0x07}}},
        option_case{"+all,warn+vantle", 0xff, {{"vantle", 0xff}}},
        option_case{"-all", 0x00, {}},
        option_case{"+vantle,-vantle", 0x03, {{"vantle", 0x00}}},
        option_case{"+timestamp,+pid", 0x03, {{"pid", 0xff}, {"timestamp", 0xff}}},
        option_case{"TRACE+vantle", 0x03, {}},
        // A class prefix counts only in full: neither a part nor more of one.
        option_case{"tr+vantle,tracer+vantle,e-all,errs-all", 0x03, {}},
        option_case{"+VANTLE", 0x03, {{"VANTLE", 0xff}}},
        option_case{"warn-vantle,err-vantle", 0x03, {{"vantle", 0x01}}},
        option_case{"-vantle,err+vantle", 0x03, {{"vantle", 0x02}}},
        option_case{"fixme-all,trace+all", 0x0a, {}},
        // Empty items and lone signs are skipped; a class without a name too.
        option_case{",,+vantle,,+,-,trace+,,", 0x03, {{"vantle", 0xff}}},
        // A bare word is a channel name, never a class.
        option_case{"trace", 0x03, {{"trace", 0xff}}},
        option_case{"my-chan", 0x03, {}},
        option_case{"+my-chan", 0x03, {{"my-chan", 0xff}}},
        option_case{"trace+a+b", 0x03, {{"a+b", 0x0b}}},
        // Blanks belong to the item.
        option_case{" +vantle", 0x03, {}},
        option_case{"+vantle ", 0x03, {{"vantle ", 0xff}}},
        option_case{"+abcdefghijklmn,+abcdefghijklmno", 0x03, {{"abcdefghijklmn", 0xff}}},
        option_case{"+c,+a,-b,trace+a", 0x03, {{"a", 0xff}, {"b", 0x00}, {"c", 0xff}}}));

class OptionTable : public ::testing::Test {
protected:
    void TearDown() override { fresh_diagnostics(nullptr); }

    // Distinct names, not in order.
    static std::string names(int count)
    {
        std::string list;
        for (int i = 0; i < count; i++) {
            int k = (i * 7) % count;  // a permutation while count is not a multiple of 7
            if (!list.empty())
                list += ',';
            list += "trace+ch";
            list += char('a' + k / 26);
            list += char('a' + k % 26);
        }
        return list;
    }
    static void expect_sorted(int count)
    {
        entries table = table_entries();
        ASSERT_EQ(table.size(), size_t(count));
        EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
        EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
        for (const auto &[name, flags] : table) {
            EXPECT_EQ(flags, 0x0bu) << name;
            EXPECT_EQ(lookup(name), 0x0bu) << name;
        }
    }
};

TEST_F(OptionTable, GrowsFromSixteenByDoublingAndStaysSorted)
{
    for (auto [count, capacity] : {std::pair{16, 16}, {17, 32}, {33, 64}}) {
        SCOPED_TRACE(count);
        read_options(names(count).c_str());
        EXPECT_EQ(quor_dbg_test_option_capacity(), capacity);
        expect_sorted(count);
    }
}

TEST_F(OptionTable, AnOptionWithoutRoomIsDroppedAndTheOthersApply)
{
    std::string list = names(17) + ",-all";
    // The copy of the string and the first table succeed; growing fails.
    setenv("QUORDEBUG", list.c_str(), 1);
    quor_dbg_test_reset();
    quor_dbg_test_fail_allocations(2);
    __quor_dbg_get_channel_flags(&__quor_dbch_vantle);
    quor_dbg_test_fail_allocations(-1);
    EXPECT_EQ(quor_dbg_test_option_capacity(), 16);
    expect_sorted(16);
    EXPECT_EQ(quor_dbg_test_default_flags(), 0x00);
}

TEST_F(OptionTable, NoTableAtAllLeavesTheDefaults)
{
    setenv("QUORDEBUG", "+vantle,-all", 1);
    quor_dbg_test_reset();
    quor_dbg_test_fail_allocations(1);
    unsigned flags = lookup("vantle");
    quor_dbg_test_fail_allocations(-1);
    EXPECT_EQ(flags, 0x00u);
    EXPECT_EQ(quor_dbg_test_option_count(), 0);
    EXPECT_EQ(quor_dbg_test_option_capacity(), 0);
    EXPECT_EQ(quor_dbg_test_options(), nullptr);
}

TEST_F(OptionTable, NoCopyOfTheStringAppliesNothing)
{
    setenv("QUORDEBUG", "+vantle,-all", 1);
    quor_dbg_test_reset();
    quor_dbg_test_fail_allocations(0);
    unsigned flags = lookup("vantle");
    quor_dbg_test_fail_allocations(-1);
    EXPECT_EQ(flags, 0x03u);
    EXPECT_EQ(quor_dbg_test_option_count(), 0);
}

TEST_F(OptionTable, ReadOnceLaterChangesOfTheVariableHaveNoEffect)
{
    read_options("+vantle");
    setenv("QUORDEBUG", "-vantle", 1);
    EXPECT_EQ(lookup("vantle"), 0xffu);
    EXPECT_EQ(table_entries(), (entries{{"vantle", 0xff}}));
}

}  // namespace
