// build_command_line: the worked examples, the edge cases of the quoting rules,
// and the round trip: whatever the arguments, the platform's splitting of the
// parameter string gives them back exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "kernel/kernel_internal.h"
#include "vantle.h"

namespace {

// build_command_line on a vector of arguments, as the launcher calls it on the
// tail of argv.
std::u16string quote(const std::vector<std::u16string> &args)
{
    std::vector<WCHAR *> wargv;
    for (const auto &a : args)
        wargv.push_back(const_cast<WCHAR *>(a.c_str()));
    wargv.push_back(nullptr);
    LPWSTR joined = build_command_line(wargv.data());
    EXPECT_NE(joined, nullptr);
    std::u16string result = joined ? joined : u"";
    free(joined);
    return result;
}

std::string printable(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char hex[12];
            snprintf(hex, sizeof(hex), "\\u%04x", unsigned(c));
            out += hex;
        }
    }
    return out;
}

std::string printable(const std::vector<std::u16string> &v)
{
    std::string out = "[";
    for (const auto &s : v) {
        out += '<';
        out += printable(s);
        out += '>';
    }
    return out + "]";
}

struct quoting_case {
    std::vector<std::u16string> args;
    std::u16string expected;
};

class QuotingExamples : public ::testing::TestWithParam<quoting_case> {};

TEST_P(QuotingExamples, GivesTheParameterString)
{
    const auto &c = GetParam();
    EXPECT_EQ(printable(quote(c.args)), printable(c.expected)) << printable(c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Build, QuotingExamples,
    ::testing::Values(
        quoting_case{{}, u""},
        quoting_case{{u"a b"}, u"\"a b\""},
        quoting_case{{u""}, u"\"\""},
        quoting_case{{u"a\"b"}, u"a\\\"b"},
        quoting_case{{u"a\\\"b"}, u"a\\\\\\\"b"},
        quoting_case{{u"C:\\my dir\\"}, u"\"C:\\my dir\\\\\""},
        quoting_case{{u"C:\\dir\\"}, u"C:\\dir\\"},
        quoting_case{{u"x", u"y z"}, u"x \"y z\""},
        // Backslashes are literal unless a quote or the closing quote follows.
        quoting_case{{u"a\\\\\\b\\\\"}, u"a\\\\\\b\\\\"},
        quoting_case{{u"a\\\\b c"}, u"\"a\\\\b c\""},
        // A tab quotes like a blank; other white space does not.
        quoting_case{{u"a\tb"}, u"\"a\tb\""},
        quoting_case{{u"a\nb", u"c\rd"}, u"a\nb c\rd"},
        quoting_case{{u"a \\\\"}, u"\"a \\\\\\\\\""},
        // A quote alone, and quotes inside a quoted argument.
        quoting_case{{u"\""}, u"\\\""},
        quoting_case{{u"say \"hi\""}, u"\"say \\\"hi\\\"\""},
        // Quote without blank: escaped, not enclosed; a final backslash stays single.
        quoting_case{{u"\"x\\"}, u"\\\"x\\"},
        quoting_case{{u"", u"", u"a"}, u"\"\" \"\" a"},
        quoting_case{{u"/min", u"-x"}, u"/min -x"},
        quoting_case{{u"\u00e9t\u00e9 \u4e2d", u"\xdcff"}, u"\"\u00e9t\u00e9 \u4e2d\" \xdcff"}));

// The bound is reached by the worst cases (the sanitizer build sees any write
// past it): runs of backslashes and quotes inside quotes.
TEST(Quoting, WorstCasesFitTheBuffer)
{
    EXPECT_EQ(quote({u" \\\\\\"}), u"\" \\\\\\\\\\\\\"");
    EXPECT_EQ(quote({u"\\\"\\\" "}), u"\"\\\\\\\"\\\\\\\" \"");
    EXPECT_EQ(quote({u"\"\"\"\"", u" "}), u"\\\"\\\"\\\"\\\" \" \"");
}

// Splitting by the platform's rules: the parameter string alone, and the
// command line of a directly created process (quoted target, blank, parameters).
TEST(Quoting, RoundTripsThroughTheSplitting)
{
    static const std::u16string pieces[] = {
        u" ", u"\t", u"\"", u"\\", u"\\\\", u"\\\\\\", u"a", u"b", u"/x", u"\n",
        u"\u00e9", u"\u4e2d", u"\U0001f600", u"\xdc80", u"\xdcff", u"\xdcc3", u"=", u"'",
    };
    std::mt19937 rng(20240613);
    std::uniform_int_distribution<int> arg_count(0, 6), piece_count(0, 8);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);

    for (int round = 0; round < 5000; round++) {
        std::vector<std::u16string> args(size_t(arg_count(rng)));
        for (auto &a : args) {
            for (int n = piece_count(rng); n > 0; n--)
                a += pieces[piece(rng)];
        }
        std::u16string params = quote(args);
        ASSERT_EQ(printable(quor::kernel::split_command_line(params)), printable(args))
            << "parameter string: " << printable(params);

        std::vector<std::u16string> with_target = {u"Z:\\bin\\prog"};
        with_target.insert(with_target.end(), args.begin(), args.end());
        ASSERT_EQ(printable(quor::kernel::split_command_line(u"\"Z:\\bin\\prog\" " + params)),
                  printable(with_target))
            << "parameter string: " << printable(params);
    }
}

}  // namespace
