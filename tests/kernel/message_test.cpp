// FormatMessageW over the platform's message texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "windows.h"

namespace {

// With the allocate flag the function makes the buffer itself and the caller frees it with
// LocalFree. The array flag makes it read the inserts from a plain array instead of a real
// va_list.
constexpr DWORD launcher_flags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;

// An array of inserts as FormatMessageW takes it with
// FORMAT_MESSAGE_ARGUMENT_ARRAY: through its va_list * parameter. The elements
// point to constant strings but are not constant themselves, so going by way
// of void * casts nothing away.
va_list *insert_array(LPCWSTR *args)
{
    return reinterpret_cast<va_list *>(static_cast<void *>(args));
}

// FormatMessageW as the launcher calls it: one insert, an allocated buffer.
std::u16string system_text(DWORD code, const WCHAR *insert, DWORD *result = nullptr)
{
    LPWSTR text = nullptr;
    // Holds a single element, and the function is not told how many there are, so the texts
    // fetched here may refer to %1 but no higher insert.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert)};
    // Since the function allocates, the buffer parameter takes the address of text, hence the
    // cast, and the size of 0 is just a minimum.
    DWORD n = FormatMessageW(launcher_flags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0,
                             reinterpret_cast<va_list *>(args));
    if (result)
        *result = n;
    // On failure there is no buffer to free, and the marker text lets callers see that the call
    // failed.
    if (!n)
        return u"<failed>";
    std::u16string s(text);
    EXPECT_EQ(s.size(), n);
    // LocalFree returns null when it has freed the block.
    EXPECT_EQ(LocalFree(text), nullptr);
    return s;
}

TEST(FormatMessage, InsertsTheFileName)
{
    // The inserted name holds a "%" of its own, which must come out as it is and not be read as
    // the start of another insert.
    for (DWORD code : {2u, 3u, 5u, 123u, 193u, 267u, 1155u}) {
        std::u16string s = system_text(code, u"Z:\\tmp\\x 100%.txt");
        EXPECT_NE(s.find(u"Z:\\tmp\\x 100%.txt"), std::u16string::npos) << code;
        EXPECT_EQ(s.find(u"%1"), std::u16string::npos) << code;
    }
    // Texts without an insert are left alone by the argument.
    std::u16string s = system_text(ERROR_NOT_ENOUGH_MEMORY, u"name.txt");
    EXPECT_EQ(s.find(u"name.txt"), std::u16string::npos);
    EXPECT_NE(s, u"<failed>");
}

TEST(FormatMessage, EveryCodeOfTheLayerHasAText)
{
    // The header is read while the test runs, so a code added there without a message text makes
    // the test fail.
    std::ifstream header(QUOR_SOURCE_DIR "/platform/include/windef.h");
    ASSERT_TRUE(header);
    int codes = 0;
    for (std::string line; std::getline(header, line);) {
        char name[64];
        // rfind with position 0 tests for the prefix. Both fields must be read, which passes over
        // names not defined as a plain number, and %63s leaves room in name for the terminator.
        unsigned long value;
        if (line.rfind("#define ERROR_", 0) != 0 || sscanf(line.c_str(), "#define %63s %lu", name, &value) != 2)
            continue;
        codes++;
        DWORD code = DWORD(value);
        DWORD n = 0;
        std::u16string s = system_text(code, u"F", &n);
        EXPECT_GT(n, 0u) << name << " has no message text";
        // s is the failure marker here, so its last character says nothing about a message.
        if (!n)
            continue;
        EXPECT_NE(s.back(), u'\n') << name;
        EXPECT_NE(s.back(), u'\r') << name;
        EXPECT_NE(s.back(), u' ') << name;
    }
    // Guards against a loop that matched nothing, for example after a change in how the header
    // writes its codes, and so checked nothing.
    EXPECT_GE(codes, 30);
}

TEST(FormatMessage, UnknownCodeFails)
{
    for (DWORD code : {9999u, 0x7FFFFFFFu}) {
        SetLastError(0);
        // Starts at 1, so that the 0 below must come from the call.
        DWORD n = 1;
        system_text(code, u"F", &n);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
    }
}

TEST(FormatMessage, CallerBufferAndItsBound)
{
    LPCWSTR args[] = {u"abc"};
    WCHAR buf[64];
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    DWORD n = FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, 64, insert_array(args));
    // More than the three letters of the insert, so some message text must surround it.
    ASSERT_GT(n, 3u);
    EXPECT_EQ(std::u16string(buf).size(), n);

    WCHAR small[64] = u"xyz";
    SetLastError(0);
    // The size is exactly the length found above, one short of what the text needs. The call then
    // leaves the buffer as it was instead of cutting the text.
    EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, small, n, insert_array(args)),
              0u);  // no room for the terminator
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), u"xyz");
}

TEST(FormatMessage, InsertSyntaxFromString)
{
    // The cases cover inserts out of order and used with a string format, %n as a line break, %0
    // ending the text, and a "%" before another character giving that character.
    struct {
        const char16_t *format;
        const char16_t *expected;
    } cases[] = {
        {u"%1 and %2", u"first and second"},
        {u"%2%1", u"secondfirst"},
        {u"100%% of %1!s!", u"100% of first"},
        {u"a%nb", u"a\r\nb"},
        {u"kept%0 cut", u"kept"},
        {u"%. %!", u". !"},
        {u"%10.", u"tenth."},
        {u"trailing %", u"trailing %"},
    };
    // Ten entries, because %10 must be read as the tenth insert and not as the first followed by a
    // 0.
    LPCWSTR args[] = {u"first", u"second", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"tenth"};
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        WCHAR buf[64];
        // With the string flag the text comes from the source parameter, and the message code is
        // not used.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, c.format, 0, 0, buf,
                                 64, insert_array(args));
        // Built from the returned length, so a wrong count fails as well as a wrong text.
        EXPECT_EQ(std::u16string(buf, n), c.expected) << "case " << i;
    }
}

TEST(FormatMessage, InsertsWithoutArgumentsOrIgnored)
{
    WCHAR buf[64];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_FILE_NOT_FOUND, 0, buf, 64, nullptr);
    ASSERT_GT(n, 0u);
    // With inserts ignored, %1 stays in the text and a null argument list does no harm.
    EXPECT_NE(std::u16string(buf).find(u"%1"), std::u16string::npos);

    SetLastError(0);
    // Without that flag the same text needs an argument, so the null list is refused.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // An insert format other than a string is refused rather than misread.
    LPCWSTR args[] = {u"x"};
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!d!", 0, 0, buf, 64,
                             insert_array(args)),
              0u);
}

}  // namespace
