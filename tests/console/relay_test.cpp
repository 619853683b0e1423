// The console relay on its own: run as a terminal would run it (the leader of
// a session of its own), it connects back, hands over a pidfd of the program
// and reports its exact wait status, starts it in the folder asked from its
// argument vector as given, passes on what the window sends it (a hang-up,
// SIGTERM, SIGINT) to every process group in the window and still reports,
// stops the program when a holding (or tied) launcher goes, and sets the
// title through the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "pty_session.h"
#include "relay_protocol.h"
#include "run.h"

using namespace quor::console::relay;
using quor::test::temp_dir;

namespace {

std::string relay_path() { return std::string(QUOR_LIB_DIR) + "/quor-relay"; }

struct relay_run {
    temp_dir dir;
    std::string socket_path = dir.path + "/s";
    int listener = -1, conn = -1;
    pid_t relay = -1;

    explicit relay_run(std::vector<std::string> command, const std::string &directory = "", bool tied = false)
    {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, socket_path.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        std::vector<std::string> argv = {relay_path(), socket_path, "", directory};
        if (tied)
            argv.insert(argv.begin() + 1, tied_option);
        argv.insert(argv.end(), command.begin(), command.end());
        relay = fork();
        if (relay == 0) {
            setsid();
            std::vector<char *> v;
            for (auto &s : argv)
                v.push_back(s.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn, 0);
    }
    ~relay_run()
    {
        if (conn >= 0)
            close(conn);
        close(listener);
        if (relay > 0) {
            kill(relay, SIGKILL);
            waitpid(relay, nullptr, 0);
        }
    }
    // The next record; a descriptor that came with it goes to *fd.
    bool next(record &r, int ms = 10000, int *fd = nullptr)
    {
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        iovec iov{&r, sizeof(r)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (recvmsg(conn, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC) != sizeof(r))
            return false;
        // As the launcher does once it has checked the pidfd: the relay may
        // reap the program from now on.
        if (r.kind == started) {
            record word{taken, 0};
            EXPECT_EQ(send(conn, &word, sizeof(word), MSG_NOSIGNAL), ssize_t(sizeof(word)));
        }
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        if (c && c->cmsg_type == SCM_RIGHTS) {
            int got;
            memcpy(&got, CMSG_DATA(c), sizeof(got));
            if (fd)
                *fd = got;
            else
                close(got);
        }
        return true;
    }
    int relay_status()
    {
        int st = -1;
        waitpid(relay, &st, 0);
        relay = -1;
        return st;
    }
};

bool gone_within(pid_t pid, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        char st = quor::test::process_state(pid);
        if (st == 0 || st == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Relay, ReportsThePidAndTheExactWaitStatus)
{
    struct row {
        const char *script;
        bool exited;
        int value;
    } rows[] = {
        {"exit 3", true, 3},
        {"exit 0", true, 0},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -INT $$", false, SIGINT},  // the relay ignores it; the program does not
        {"kill -TSTP $$; exit 4", true, 4},  // a console window has no job control: continued
    };
    for (const auto &r : rows) {
        relay_run run({"/bin/sh", "-c", r.script});
        record rec{};
        ASSERT_TRUE(run.next(rec)) << r.script;
        EXPECT_EQ(rec.kind, started);
        pid_t pid = rec.value;
        EXPECT_GT(pid, 0);
        ASSERT_TRUE(run.next(rec)) << r.script;
        EXPECT_EQ(rec.kind, ended);
        if (r.exited) {
            EXPECT_TRUE(WIFEXITED(rec.value)) << r.script;
            EXPECT_EQ(WEXITSTATUS(rec.value), r.value) << r.script;
        } else {
            EXPECT_TRUE(WIFSIGNALED(rec.value)) << r.script;
            EXPECT_EQ(WTERMSIG(rec.value), r.value) << r.script;
        }
        run.relay_status();
    }
}

// The started record carries a pidfd of the program, the relay's child.
TEST(Relay, HandsOverThePidfdOfItsChild)
{
    relay_run run({"/bin/sleep", "30"});
    record rec{};
    int pidfd = -1;
    ASSERT_TRUE(run.next(rec, 10000, &pidfd));
    EXPECT_EQ(rec.kind, started);
    ASSERT_GE(pidfd, 0);
    std::string info = quor::test::read_file("/proc/self/fdinfo/" + std::to_string(pidfd));
    EXPECT_NE(info.find("Pid:\t" + std::to_string(rec.value) + "\n"), std::string::npos) << info;
    std::string stat = quor::test::read_file("/proc/" + std::to_string(rec.value) + "/stat");
    int parent = 0;
    char state = 0;
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &parent), 2) << stat;
    EXPECT_EQ(parent, run.relay) << stat;
    EXPECT_EQ(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0);
    close(pidfd);
    ASSERT_TRUE(run.next(rec));
    EXPECT_EQ(rec.kind, ended);
}

// What a process sends the relay (a terminal closing its window: foot sends
// SIGTERM before the hang-up) reaches the program, and the relay still
// reports how it ended and ends with that death.
TEST(Relay, PassesTheWindowsSignalsOnAndStillReports)
{
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        // The program runs until a signal ends it.
        relay_run run({"/bin/sleep", "30"});
        record rec{};
        ASSERT_TRUE(run.next(rec)) << sig;
        ASSERT_EQ(rec.kind, started);
        kill(run.relay, sig);
        ASSERT_TRUE(run.next(rec)) << sig;
        EXPECT_EQ(rec.kind, ended) << sig;
        EXPECT_TRUE(WIFSIGNALED(rec.value) && WTERMSIG(rec.value) == sig) << sig << " " << rec.value;
        int st = run.relay_status();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig) << sig << " " << st;
    }
}

// A shell in the window puts its jobs in groups of their own (and makes one
// of them the terminal's foreground): the window's hang-up reaches them too.
TEST(Relay, TheHangUpReachesGroupsThatAShellInTheWindowMade)
{
    temp_dir d;
    std::string pidfile = d.path + "/job";
    relay_run run({"/bin/bash", "-c", "set -m; sleep 30 & echo $! > " + pidfile + "; wait"});
    record rec{};
    ASSERT_TRUE(run.next(rec));
    ASSERT_EQ(rec.kind, started);
    pid_t job = 0;
    for (int i = 0; i < 1000 && !(job = pid_t(atoi(quor::test::read_file(pidfile).c_str()))); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(job, 0);
    ASSERT_EQ(getpgid(job), job) << "the shell's job is in a group of its own";
    kill(run.relay, SIGHUP);
    ASSERT_TRUE(run.next(rec));
    EXPECT_EQ(rec.kind, ended);
    EXPECT_TRUE(gone_within(job, 5000));
    run.relay_status();
    // A job that outlived the test is no child of it: ended by hand.
    char left = quor::test::process_state(job);
    if (left && left != 'Z')
        kill(job, SIGKILL);
}

TEST(Relay, StartsTheProgramInTheFolderAsked)
{
    temp_dir work;
    relay_run run({"/bin/sh", "-c", "pwd > where"}, work.path);
    record rec{};
    ASSERT_TRUE(run.next(rec));
    ASSERT_TRUE(run.next(rec));
    EXPECT_EQ(rec.kind, ended);
    EXPECT_EQ(quor::test::read_file(work.path + "/where"), work.path + "\n");
}

// The program's arguments are the relay's own, as they came: blanks, quotes,
// a shell's specials and an empty one are nothing to split or expand.
TEST(Relay, StartsTheProgramFromTheArgumentsAsGiven)
{
    temp_dir work;
    relay_run run({"/bin/sh", "-c", "printf '%s|' \"$@\" > args", "sh", "a b", "\"q\" 'r'", "$HOME;`x`", ""},
                  work.path);
    record rec{};
    ASSERT_TRUE(run.next(rec));
    ASSERT_TRUE(run.next(rec));
    EXPECT_EQ(rec.kind, ended);
    EXPECT_EQ(quor::test::read_file(work.path + "/args"), "a b|\"q\" 'r'|$HOME;`x`||");
}

TEST(Relay, AProgramThatCannotStartIsReportedWithItsError)
{
    relay_run run({"/nonexistent/program"});
    record rec{};
    ASSERT_TRUE(run.next(rec));
    EXPECT_EQ(rec.kind, failed);
    EXPECT_EQ(rec.value, ENOENT);
    temp_dir d;
    relay_run bad_dir({"/bin/true"}, d.path + "/missing");
    ASSERT_TRUE(bad_dir.next(rec));
    EXPECT_EQ(rec.kind, failed);
    EXPECT_EQ(rec.value, ENOENT);
}


TEST(Relay, AHeldProgramEndsWithTheConnectionAndAnUnheldOneRunsOn)
{
    {
        relay_run run({"/bin/sleep", "30"});
        record rec{};
        ASSERT_TRUE(run.next(rec));
        pid_t pid = rec.value;
        record h{hold, 0};
        ASSERT_EQ(send(run.conn, &h, sizeof(h), 0), ssize_t(sizeof(h)));
        close(run.conn);
        run.conn = -1;
        EXPECT_TRUE(gone_within(pid, 5000));
        int st = run.relay_status();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL) << st;
    }
    {
        relay_run run({"/bin/sleep", "30"});
        record rec{};
        ASSERT_TRUE(run.next(rec));
        pid_t pid = rec.value;
        close(run.conn);
        run.conn = -1;
        EXPECT_FALSE(gone_within(pid, 300));
        kill(pid, SIGKILL);
        EXPECT_TRUE(gone_within(pid, 5000));
    }
    {
        // Tied from its start: held although no hold record ever came, as
        // when the launcher is killed right after the program started.
        relay_run run({"/bin/sleep", "30"}, "", true);
        record rec{};
        ASSERT_TRUE(run.next(rec));
        pid_t pid = rec.value;
        close(run.conn);
        run.conn = -1;
        EXPECT_TRUE(gone_within(pid, 5000));
        int st = run.relay_status();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL) << st;
    }
}

TEST(Relay, SetsTheTitleThroughTheTerminal)
{
    temp_dir dir;
    std::string path = dir.path + "/s";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    quor::test::pty_session term({relay_path(), path, "a title\x1b[31m", "", "/bin/sh", "-c", "echo ran"});
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(term.wait_for("ran"));
    close(conn);
    term.wait();
    // The escape inside the title is dropped, not passed to the terminal.
    EXPECT_NE(term.screen().find("\x1b]2;a title[31m\a"), std::string::npos);
    close(listener);
}

}  // namespace
