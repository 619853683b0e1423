// A pseudo-terminal with a program as its session leader: the tests play the
// user at a terminal (type, press Ctrl+C or Ctrl+Z, read the screen's bytes)
// and look at the terminal's settings and foreground group from outside.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

struct pty_session {
    // Starts argv (a path) on a new terminal of 80x24, as the leader of a new
    // session whose controlling terminal it is; env entries are set (value) or
    // unset (nullopt) on top of the test's environment, less $TMUX and $STY.
    explicit pty_session(const std::vector<std::string> &argv,
                         const std::map<std::string, std::optional<std::string>> &env = {});
    ~pty_session();
    pty_session(const pty_session &) = delete;
    pty_session &operator=(const pty_session &) = delete;

    void type(const std::string &bytes);
    // Reads until everything read so far holds text; false after ms without it.
    bool wait_for(const std::string &text, int ms = 10000);
    // Everything the terminal showed so far.
    const std::string &screen();
    // The terminal's settings and foreground group, as the session sees them.
    termios settings() const;
    pid_t foreground_group() const;
    // The leader's wait status once it ends (killed after ms), -1 on failure.
    int wait(int ms = 20000);

    int master = -1;
    pid_t leader = -1;
    // The terminal's settings as the leader gets them, read before it runs:
    // a reading after the start may already see what it or its children set.
    termios initial{};

private:
    void drain(int ms);
    std::string seen;
    int status = -1;
};

// Settings compared as a terminal user would notice them: modes and the
// special characters.
bool same_settings(const termios &a, const termios &b);

// The one-letter state of a process in /proc ('S', 'T', 'Z' ...), 0 when gone.
char process_state(pid_t pid);

// Ended, or a zombie nobody has reaped yet.
bool gone(pid_t pid);

// The number a program wrote to path (its pid), 0 while there is none.
long read_pid(const std::string &path);

bool exists(const std::string &path);

// The first child of pid whose name is name, 0 when none is.
pid_t child_named(pid_t pid, const std::string &name);
inline bool has_child_named(pid_t pid, const std::string &name) { return child_named(pid, name) != 0; }

// An Xvfb server of 1024x768 on a display it picks itself (-displayfd), in a
// session of its own; *display is ":N". -1 when it did not start.
pid_t start_xvfb(std::string *display);

}  // namespace quor::test
