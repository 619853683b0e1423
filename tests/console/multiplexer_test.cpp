// Which multiplexer a console may use: $TMUX and $STY are taken only when they
// name a live server of this user, and a multiplexer is the innermost choice
// of the situation. The windows themselves are in tests/e2e.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "console.h"
#include "run.h"

using namespace quor::console;
using quor::test::temp_dir;

namespace {

// A socket at path; with listening, one that answers.
int socket_at(const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    if (listening) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    return fd;
}

// The pid of a process that has ended.
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(Multiplexer, TheInnermostWindowSystemWhenRunAtATerminalInsideOne)
{
    struct row {
        bool inside, at_terminal, kept, display, graphical;
        situation expected;
    } rows[] = {
        {true, true, false, true, false, situation::multiplexer},   // nearer than the desktop
        {true, true, false, false, false, situation::multiplexer},
        {true, false, false, true, false, situation::window},       // not at a terminal: the desktop's window
        {true, false, false, false, false, situation::detached},
        {true, true, true, false, false, situation::foreground},    // kept output: this terminal
        {true, true, false, true, true, situation::detached},       // graphical programs get no console
        {false, true, false, true, false, situation::window},
    };
    for (const auto &r : rows) {
        surroundings s;
        s.around.kind = r.inside ? multiplexer_kind::tmux : multiplexer_kind::none;
        s.at_terminal = r.at_terminal;
        s.input_terminal = r.at_terminal;
        s.output_kept = r.kept;
        s.display = r.display;
        EXPECT_EQ(decide(s, r.graphical), r.expected)
            << "inside " << r.inside << " at a terminal " << r.at_terminal << " kept " << r.kept << " display "
            << r.display << " graphical " << r.graphical;
    }
}

TEST(Multiplexer, TmuxOnlyWhenItsVariableNamesALiveServerOfThisUser)
{
    temp_dir tmp;
    std::string live = tmp.path + "/a,socket";  // a comma in the path is the path's
    int listener = socket_at(live, true);
    int mute = socket_at(tmp.path + "/mute", false);
    std::string file = tmp.file("file");
    ASSERT_EQ(symlink(live.c_str(), (tmp.path + "/link").c_str()), 0);
    std::string me = std::to_string(getpid()), dead = std::to_string(ended_pid());
    uid_t uid = getuid();
    struct row {
        std::string value;
        uid_t uid;
        bool used;
    } rows[] = {
        {live + "," + me + ",3", uid, true},
        {live + "," + me + ",3", uid + 1, false},            // another user's server
        {live + "," + dead + ",3", uid, false},              // its server has ended
        {tmp.path + "/mute," + me + ",3", uid, false},       // nothing answers on the socket
        {tmp.path + "/gone," + me + ",3", uid, false},
        {file + "," + me + ",3", uid, false},                // not a socket
        {tmp.path + "/link," + me + ",3", uid, false},       // a link, whatever it leads to
        {"a,socket," + me + ",3", uid, false},               // not a path
        {live + ",x" + me + ",3", uid, false},
        {live + "," + me + ",", uid, false},
        {live + "," + me, uid, false},
        {"", uid, false},
    };
    for (const auto &r : rows) {
        multiplexer m = tmux_server(r.value.c_str(), r.uid);
        EXPECT_EQ(m.kind == multiplexer_kind::tmux, r.used) << r.value << " uid " << r.uid;
        if (r.used) {
            EXPECT_EQ(m.socket, live);
            EXPECT_EQ(m.session, "$3");
            EXPECT_EQ(m.server, getpid());
        }
    }
    EXPECT_EQ(tmux_server(nullptr, uid).kind, multiplexer_kind::none);
    close(listener);
    close(mute);
}

TEST(Multiplexer, ScreenOnlyWhenItsVariableNamesALiveSessionOfThisUser)
{
    temp_dir first, second;
    std::string me = std::to_string(getpid()), dead = std::to_string(ended_pid());
    int sockets[] = {socket_at(second.path + "/" + me + ".work", false),
                     socket_at(second.path + "/" + dead + ".old", false)};
    ASSERT_EQ(mkfifo((second.path + "/" + me + ".piped").c_str(), 0600), 0);
    second.file(me + ".plain");
    uid_t uid = getuid();
    std::vector<std::string> dirs = {first.path, second.path};
    struct row {
        std::string value;
        uid_t uid;
        bool used;
    } rows[] = {
        {me + ".work", uid, true},      // in the second folder
        {me + ".piped", uid, true},     // screen built with named pipes
        {me + ".work", uid + 1, false}, // another user's
        {dead + ".old", uid, false},    // its server has ended
        {me + ".plain", uid, false},    // neither a socket nor a pipe
        {me + ".none", uid, false},
        {"../" + second.path.substr(second.path.rfind('/') + 1) + "/" + me + ".work", uid, false},
        {me, uid, false},
        {me + ".", uid, false},
        {"", uid, false},
    };
    for (const auto &r : rows) {
        multiplexer m = screen_session(r.value.c_str(), dirs, r.uid);
        EXPECT_EQ(m.kind == multiplexer_kind::screen, r.used) << r.value << " uid " << r.uid;
        if (r.used) {
            EXPECT_EQ(m.session, r.value);
            EXPECT_EQ(m.server, getpid());
        }
    }
    for (int fd : sockets)
        close(fd);
}

}  // namespace
