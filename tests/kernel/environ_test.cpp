// GetEnvironmentVariableW: the result rules, names that ignore case, and PATH
// and PATHEXT in the platform's form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "host.h"
#include "windows.h"

namespace {

// Sets host variables for one test and restores them afterwards.
class host_env : public ::testing::Test {
protected:
    // Tests must change variables through this, not with setenv directly, or TearDown will not
    // know of them. A null value removes the variable.
    void set(const std::string &name, const char *value)
    {
        // Just the first change of a name is recorded. A test may set the same name twice, and the
        // second time getenv would return the test's own value.
        if (!saved_.count(name)) {
            const char *old = getenv(name.c_str());
            // Unset is kept apart from empty, so that TearDown can remove a variable that was not
            // there before.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    // gtest runs this after a failed test too, so a changed PATH does not reach the tests that
    // follow.
    void TearDown() override
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // The value through the two calls a caller makes: ask for the size, then
    // read into exactly that much.
    static std::optional<std::u16string> get(LPCWSTR name)
    {
        // A size of 0 means the variable was not found. Otherwise the size includes the
        // terminator.
        DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
        if (!size)
            return std::nullopt;
        std::u16string buf(size, u'#');
        DWORD n = GetEnvironmentVariableW(name, buf.data(), size);
        // On success the result leaves out the terminator: for "hello" the first call gives 6 and
        // this one 5.
        EXPECT_EQ(n, size - 1);
        EXPECT_EQ(buf[n], 0);
        // Drops the place of the terminator, which would otherwise count as a character in
        // comparisons.
        buf.resize(n);
        return buf;
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(host_env, SizeRules)
{
    set("QUOR_TEST_VALUE", "hello");
    WCHAR buf[16];
    for (auto &c : buf)
        c = u'#';
    EXPECT_EQ(GetEnvironmentVariableW(u"QUOR_TEST_VALUE", nullptr, 0), 6u);
    // A size of 0 asks for the length even when a buffer is given.
    EXPECT_EQ(GetEnvironmentVariableW(u"QUOR_TEST_VALUE", buf, 0), 6u);
    EXPECT_EQ(GetEnvironmentVariableW(u"QUOR_TEST_VALUE", buf, 5), 6u);  // no room for the terminator
    EXPECT_EQ(buf[0], u'#');                                             // nothing written then
    // The meaning of the result depends on the fit: below the given size it is the length copied,
    // otherwise the size needed.
    EXPECT_EQ(GetEnvironmentVariableW(u"QUOR_TEST_VALUE", buf, 6), 5u);
    EXPECT_EQ(std::u16string(buf), u"hello");
    // Index 6 is the first place after the five letters and the terminator.
    EXPECT_EQ(buf[6], u'#');
    EXPECT_EQ(GetEnvironmentVariableW(u"QUOR_TEST_VALUE", buf, 16), 5u);
}

TEST_F(host_env, UnsetAndEmptyAreNotFound)
{
    set("QUOR_TEST_UNSET", nullptr);
    set("QUOR_TEST_EMPTY", "");
    // A variable set to nothing on the host, an empty name and a name holding "=" end the same way
    // as one that is not set.
    for (LPCWSTR name : {u"QUOR_TEST_UNSET", u"QUOR_TEST_EMPTY", u"", u"A=B"}) {
        // The buffer starts with text to show that a failed lookup leaves it alone.
        WCHAR buf[8] = u"keep";
        SetLastError(0);
        EXPECT_EQ(GetEnvironmentVariableW(name, buf, 8), 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
        EXPECT_EQ(std::u16string(buf), u"keep");
    }
}

TEST_F(host_env, NamesIgnoreCaseExactFirst)
{
    set("QUOR_TEST_MIXED", "upper");
    // Just the upper-case name is set at this point, so another spelling has to find it.
    EXPECT_EQ(get(u"quor_test_mixed"), u"upper");
    EXPECT_EQ(get(u"Quor_Test_Mixed"), u"upper");
    set("quor_test_mixed", "lower");
    // The host now has both spellings, and the exact one must win over a match that ignores case.
    EXPECT_EQ(get(u"QUOR_TEST_MIXED"), u"upper");
    EXPECT_EQ(get(u"quor_test_mixed"), u"lower");
    set("QUOR_TEST_MIXED", nullptr);
    // With the exact name gone, the lookup falls back to the other spelling.
    EXPECT_EQ(get(u"QUOR_TEST_MIXED"), u"lower");
}

TEST_F(host_env, ValuesAreConvertedWithoutLoss)
{
    set("QUOR_TEST_BYTES", "caf\xC3\xA9 \xFF\x80");
    // C3 A9 is valid UTF-8 and becomes one character. FF and 80 are not, and become 0xDC00 plus
    // the byte.
    EXPECT_EQ(get(u"QUOR_TEST_BYTES"), u"caf\u00e9 \xDCFF\xDC80");
    set("QUOR_TEST_\xC3\x89T\xC3\x89", "x");
    // Ignoring case goes beyond ASCII: the host name has the capital letter C3 89, the lookup the
    // small one.
    EXPECT_EQ(get(u"quor_test_\u00e9t\u00e9"), u"x");
}

TEST_F(host_env, PathInThePlatformsForm)
{
    // A presented value of nullopt means that the variable is reported as not found.
    struct {
        const char *host;
        std::optional<std::u16string> presented;
    } cases[] = {
        {"/usr/bin:/bin", u"Z:\\usr\\bin;Z:\\bin"},
        {"/usr/local/bin", u"Z:\\usr\\local\\bin"},
        {"/", u"Z:\\"},
        {"/opt/t\xC3\xA9st/bin/:/x", u"Z:\\opt\\t\u00e9st\\bin\\;Z:\\x"},
        {"/a::/b:", u"Z:\\a;Z:\\b"},            // empty elements dropped
        {":/a", u"Z:\\a"},
        {"bin:/a:./tools/x", u"bin;Z:\\a;.\\tools\\x"},  // relative elements stay relative
        {"::", std::nullopt},                  // nothing left: not set
        {"C:\\Windows;C:\\Tools", u"C:\\Windows;C:\\Tools"},  // already the platform's form
        {"Z:\\usr\\bin", u"Z:\\usr\\bin"},
        {"C:/tools", u"C:/tools"},
        {"/a;/b", u"/a;/b"},
        // A host folder may hold a "\" in its name; it is named as the host
        // mapping names such a folder.
        {"/usr/bin:/opt/back\\slash", u"Z:\\usr\\bin;" + quor::host::name_from_host_path("/opt/back\\slash")},
        {"", std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        set("PATH", cases[i].host);
        EXPECT_EQ(get(u"PATH"), cases[i].presented) << cases[i].host;
        // A name found by ignoring case must get the same conversion as the exact spelling.
        EXPECT_EQ(get(u"Path"), cases[i].presented) << cases[i].host;
    }
}

TEST_F(host_env, PathextDefault)
{
    set("PATHEXT", nullptr);
    EXPECT_EQ(get(u"PATHEXT"), u".COM;.EXE;.BAT;.CMD;");
    EXPECT_EQ(get(u"pathext"), u".COM;.EXE;.BAT;.CMD;");
    set("PATHEXT", "");
    // An empty PATHEXT gets the default, where other variables set to nothing count as not found.
    EXPECT_EQ(get(u"PATHEXT"), u".COM;.EXE;.BAT;.CMD;");
    set("PATHEXT", ".SH;.PY");
    EXPECT_EQ(get(u"PATHEXT"), u".SH;.PY");
}

TEST_F(host_env, NullName)
{
    WCHAR buf[4];
    SetLastError(0);
    // A null name is a bad parameter, unlike the empty name, which is merely not found.
    EXPECT_EQ(GetEnvironmentVariableW(nullptr, buf, 4), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
