// Console output: WriteConsoleW only on a terminal, WriteFile bytes on any
// descriptor. Standard output of this test process is moved onto a pipe or a
// pseudo-terminal for each case.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "host.h"
#include "kernel/kernel_internal.h"
#include "run.h"
#include "windows.h"

namespace {

// Puts fd in place of standard output until destroyed.
struct redirect_stdout {
    // Descriptor 1 is swapped underneath, so anything in the process that writes to it follows.
    // The caller still owns fd, and closes it itself once this object is gone.
    explicit redirect_stdout(int fd)
    {
        // Text still held in stdio's buffer would otherwise come out on fd and mix with the bytes
        // the test reads back.
        fflush(stdout);
        // dup2 closes what descriptor 1 referred to, so a second descriptor on it has to be taken
        // first.
        saved = dup(1);
        dup2(fd, 1);
    }
    ~redirect_stdout()
    {
        // This also drops descriptor 1's hold on the pipe or terminal, leaving the caller's own
        // descriptor.
        dup2(saved, 1);
        close(saved);
    }
    // A copy would restore descriptor 1 and close saved a second time.
    redirect_stdout(const redirect_stdout &) = delete;
    redirect_stdout &operator=(const redirect_stdout &) = delete;
    int saved;
};

// Takes what is there now and does not wait for more. The loop ends alike on end of file (0) and
// on an empty pipe or an error (-1), and the descriptor stays non-blocking afterwards.
std::string drain(int fd)
{
    std::string out;
    char buf[256];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    return out;
}

TEST(Console, StandardHandles)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
           err = GetStdHandle(STD_ERROR_HANDLE);
    EXPECT_NE(in, out);
    EXPECT_NE(out, err);
    EXPECT_EQ(out, GetStdHandle(STD_OUTPUT_HANDLE));
    // The handles lead to descriptors 0, 1 and 2, which is why replacing descriptor 1 in
    // redirect_stdout is enough to catch output written through the handle.
    EXPECT_EQ(quor::kernel::std_stream_fd(in), 0);
    EXPECT_EQ(quor::kernel::std_stream_fd(out), 1);
    EXPECT_EQ(quor::kernel::std_stream_fd(err), 2);
    // Closing a standard handle leaves it usable.
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_EQ(quor::kernel::std_stream_fd(GetStdHandle(STD_OUTPUT_HANDLE)), 1);
    // Cleared first, so that the check below cannot pass on an older error code.
    SetLastError(0);
    // The standard ids are -10, -11 and -12, so -13 is the first value past them.
    EXPECT_EQ(GetStdHandle(DWORD(-13)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Console, WriteConsoleFailsOnAPipeAndWritesNothing)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        redirect_stdout r(p[1]);
        // Not zero, so that the check below shows the call itself stored 0.
        DWORD written = 99;
        SetLastError(0);
        EXPECT_FALSE(WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), u"text", 4, &written, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(written, 0u);
    }
    // Descriptor 1 is restored by now, so this closes the last write end and drain reads to end of
    // file.
    close(p[1]);
    EXPECT_EQ(drain(p[0]), "");
    close(p[0]);
}

TEST(Console, WriteFileWritesTheBytes)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The length is given because the text holds a NUL. FF and 82 are not valid UTF-8 here, so a
    // conversion on the way would show.
    std::string bytes("a\0\xFF\x82z", 5);
    {
        redirect_stdout r(p[1]);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &written,
                              nullptr));
        EXPECT_EQ(written, 5u);
        // Writing nothing succeeds and still sets the count, from 5 back to 0.
        EXPECT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr));
        EXPECT_EQ(written, 0u);
    }
    close(p[1]);
    EXPECT_EQ(drain(p[0]), bytes);
    close(p[0]);

    SetLastError(0);
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, "x", 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Console, WriteFileToAFileHandle)
{
    quor::test::temp_dir dir;
    std::u16string name = quor::host::name_from_host_path(dir.path + "/out.bin");
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    // The literal is in two parts because "\x82bytes" would take the b as another hex digit. One
    // byte and five letters make 6.
    EXPECT_TRUE(WriteFile(h, "\x82" "bytes", 6, &written, nullptr));
    EXPECT_EQ(written, 6u);
    CloseHandle(h);
    EXPECT_EQ(quor::test::read_file(dir.path + "/out.bin"), "\x82" "bytes");
}

TEST(Console, WriteFileReportsAHostFailure)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With no read end left, the write fails on the host with EPIPE.
    close(p[0]);
    // The default action of SIGPIPE would end the test process before WriteFile could return.
    auto old = signal(SIGPIPE, SIG_IGN);
    {
        redirect_stdout r(p[1]);
        DWORD written = 7;
        SetLastError(0);
        EXPECT_FALSE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr));
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
    }
    signal(SIGPIPE, old);
    close(p[1]);
}

// The terminal gets the text in the bytes of the locale's code page.
TEST(Console, WriteConsoleOnATerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw;
    tcgetattr(slave, &raw);
    // Raw mode turns off output processing, which could otherwise turn "\n" into "\r\n" before it
    // reaches the master.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    const char *lc_all = getenv("LC_ALL");
    // Copied into a string, since the setenv calls below may invalidate the pointer from getenv.
    std::optional<std::string> saved = lc_all ? std::optional<std::string>(lc_all) : std::nullopt;
    struct {
        const char *locale;
        std::string bytes;
    } cases[] = {{"C.UTF-8", "caf\xC3\xA9\n"}, {"C", "caf\x82\n"}};
    for (const auto &c : cases) {
        setenv("LC_ALL", c.locale, 1);
        DWORD written = 0;
        {
            redirect_stdout r(slave);
            EXPECT_TRUE(WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), u"caf\u00e9\n", 5, &written, nullptr));
        }
        // The count is in characters, not bytes: 5 in both cases, though C.UTF-8 sends six bytes.
        EXPECT_EQ(written, 5u);
        std::string got;
        // drain does not wait, so the text is collected in up to 100 tries 10 ms apart, about a
        // second, before the comparison fails.
        for (int tries = 0; tries < 100 && got.size() < c.bytes.size(); tries++) {
            got += drain(master);
            if (got.size() < c.bytes.size())
                usleep(10000);
        }
        EXPECT_EQ(got, c.bytes) << c.locale;
    }
    if (saved)
        setenv("LC_ALL", saved->c_str(), 1);
    else
        unsetenv("LC_ALL");
    close(slave);
    close(master);
}

}  // namespace
