// The fatal exits where the program's own texts cannot show it: a system text
// that cannot be found, and a string table that cannot be read (this test
// module has none). Each case runs in a child whose standard output and error
// go to files, so that both are compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "run.h"
#include "vantle.h"

namespace {

// The platform syntax's texts, no name given in another form.
const struct launch_texts platform_texts = {};

struct ending {
    std::string out, err;
};

// Standard error with the thread id that begins each diagnostic line replaced
// by "TID".
std::string tid_free(const std::string &err)
{
    std::string out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(':');
        out += (colon != std::string::npos && colon >= 4 ? "TID" + line.substr(colon) : line) + "\n";
    }
    return out;
}

class FatalExits : public ::testing::Test {
protected:
    ending run_fatal(const std::function<void()> &fatal)
    {
        std::string out = dir.path + "/out", err = dir.path + "/err";
        EXPECT_EXIT(
            {
                int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(o, 1);
                dup2(e, 2);
                fatal();
            },
            ::testing::ExitedWithCode(1), "");
        return {quor::test::read_file(out), tid_free(quor::test::read_file(err))};
    }
    quor::test::temp_dir dir;
};

TEST_F(FatalExits, UnknownSystemTextEndsWithoutLineEnd)
{
    ending e = run_fatal([] { fatal_error(&platform_texts, u"cannot go on", 0xDEAD, u"file"); });
    EXPECT_EQ(e.out, "cannot go on: ");
    EXPECT_EQ(e.err, "TID:err:vantle:fatal_error FormatMessage failed\n");
}

TEST_F(FatalExits, SystemTextTakesTheFileNameAsInsert)
{
    ending e = run_fatal([] { fatal_error(&platform_texts, u"cannot go on", ERROR_FILE_NOT_FOUND, u"C:\\x y"); });
    EXPECT_EQ(e.out, "cannot go on: There is no file named C:\\x y.\n");
    EXPECT_EQ(e.err, "");
}

// Without a text the message is empty and writes nothing; the error of the
// failed load is named on standard error.
TEST_F(FatalExits, MissingTextIsNamedOnStandardError)
{
    ending e = run_fatal([] { usage(); });
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "TID:err:vantle:fatal_string LoadString failed, error 1813\n");

    e = run_fatal([] { fatal_string_error(&platform_texts, MSG_EXEC_FAILED, ERROR_FILE_NOT_FOUND, u"prog"); });
    EXPECT_EQ(e.out, ": There is no file named prog.\n");
    EXPECT_EQ(e.err, "TID:err:vantle:fatal_string_error LoadString failed, error 1813\n");
}

}  // namespace
