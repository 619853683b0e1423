// The host string mapping: host bytes to UTF-16 and back without loss.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host.h"

namespace {

using quor::host::host_from_utf16;
using quor::host::utf16_from_host;

TEST(HostStrings, EveryByteRoundTrips)
{
    std::string all;
    for (int b = 1; b < 256; b++) {
        std::string one(1, char(b));
        std::u16string w = utf16_from_host(one);
        ASSERT_EQ(w.size(), 1u) << b;
        EXPECT_EQ(w[0], b < 0x80 ? char16_t(b) : char16_t(0xDC00 + b)) << b;
        EXPECT_EQ(host_from_utf16(w), one) << b;
        all += one;
    }
    EXPECT_EQ(host_from_utf16(utf16_from_host(all)), all);
}

TEST(HostStrings, DecodesValidAndEscapesInvalid)
{
    struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"caf\xC3\xA9", u"caf\u00e9"},
        {"\xE2\x82\xAC", u"\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xC3", u"\xDCC3"},                                // cut short
        {"\xC3(", u"\xDCC3("},                              // bad continuation
        {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong
        {"\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},            // overlong
        {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", u"\xDCF8\xDC88\xDC80\xDC80\xDC80"},
        {"\x80\xBF", u"\xDC80\xDCBF"},                      // lone continuations
        {"\xE2\x82", u"\xDCE2\xDC82"},
        {"\xE2\x82\xC3\xA9", u"\xDCE2\xDC82\u00e9"},        // resynchronises
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf16_from_host(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(host_from_utf16(c.text), c.bytes) << c.bytes;
    }
}

TEST(HostStrings, RandomBytesRoundTrip)
{
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
    // Half the strings are made of bytes that start or continue multi-byte
    // sequences, where the decoder has the most to get wrong.
    std::uniform_int_distribution<int> high(0x80, 0xF7);
    for (int i = 0; i < 20000; i++) {
        std::string s;
        for (int n = len(gen); n > 0; n--)
            s.push_back(char(i % 2 ? byte(gen) : high(gen)));
        ASSERT_EQ(host_from_utf16(utf16_from_host(s)), s) << i;
    }
}

TEST(HostStrings, LoneSurrogatesThatNoHostStringMakes)
{
    // Written in their three-byte form, which reads back as escaped bytes.
    EXPECT_EQ(host_from_utf16(u"\xD800"), "\xED\xA0\x80");
    EXPECT_EQ(host_from_utf16(u"\xDC00"), "\xED\xB0\x80");
    EXPECT_EQ(host_from_utf16(u"\xDBFF" u"a"), "\xED\xAF\xBF" "a");
}

}  // namespace
