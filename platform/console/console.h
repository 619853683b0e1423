// A console of its own on this host, shared by process creation and the shell:
// which situation a new console lands in, the terminal multiplexer or terminal
// emulator that opens a window for it, and whether a program is graphical (and
// so gets none).
#pragma once

#include <functional>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quor::console {

// ---------------------------------------------------------------- multiplexers
// The terminal multiplexer this process runs inside, when $TMUX or $STY names
// a live server of this user (multiplexers.cpp).
enum class multiplexer_kind { none, tmux, screen };

struct multiplexer {
    multiplexer_kind kind = multiplexer_kind::none;
    std::string program;   // host path of tmux or screen
    std::string socket;    // tmux: the server's socket
    std::string session;   // tmux: the session's id ("$3"); screen: the session's name ($STY)
    pid_t server = 0;      // the server's process
};

// What a multiplexer's variables name, checked: the socket is a socket (for
// screen also a named pipe) owned by uid, and the server's process is alive
// and of uid (for tmux the socket answers too). kind none when not.
// screen_dirs are the folders screen keeps its sessions in, first match wins.
multiplexer tmux_server(const char *tmux, uid_t uid);
multiplexer screen_session(const char *sty, const std::vector<std::string> &screen_dirs, uid_t uid);
// The multiplexer of this process's environment, with its program on path_list.
multiplexer find_multiplexer(std::string_view path_list);

const char *multiplexer_name(multiplexer_kind kind);

// A Unix socket at path that accepts a connection.
bool socket_answers(const std::string &path);

// ---------------------------------------------------------------- situation
// What a new console can be here:
//   multiplexer this process runs at a terminal inside a terminal multiplexer
//               and the caller's output is not kept: a window of the
//               multiplexer;
//   window      a graphical session is reachable and the caller's output is not
//               kept in a file or pipe: a terminal emulator window of its own;
//   foreground  no graphical session (or output kept), the caller's input is
//               the terminal the caller is a job of (its foreground job, or a
//               job-control shell's job in the background): the child becomes
//               a member of that job;
//   detached    anything else: a session of its own, no terminal, output kept.
enum class situation { detached, foreground, window, multiplexer };

struct surroundings {
    bool display = false;        // a Wayland or X display answers
    bool output_kept = false;    // standard input, output or error is a regular file or a pipe
    bool input_terminal = false; // standard input is this process's terminal, and this process one of its jobs
    bool at_terminal = false;    // standard input, output or error is a terminal
    multiplexer around;          // the multiplexer this process runs inside
};

// The situation for a console program (a graphical one is always detached).
situation decide(const surroundings &s, bool graphical_program);
// What this process sees now, from the environment and descriptors 0, 1, 2.
surroundings observe();
// Each part of observe() on its own, for tests.
bool display_reachable(const char *wayland_display, const char *display, const char *runtime_dir);
bool output_kept(int fd);
bool foreground_terminal(int fd);

const char *situation_name(situation s);

// ---------------------------------------------------------------- terminals

// An Exec line's words, quotes and escapes undone, field codes dropped.
std::vector<std::string> exec_words(const std::string &exec);

// A window for a console: the command runs in it (our relay), titled, in the
// start state (0 normal, 1 minimized, 2 maximized), in the folder.
enum class window_state { normal, minimized, maximized };

struct window_request {
    std::vector<std::string> command;  // host path of the command and its arguments
    std::string title;
    std::string name;                  // a multiplexer's window name: the title, else the program's name
    window_state state = window_state::normal;
    std::string directory;             // empty: inherited
};

struct terminal_launch {
    std::string name;                  // "xterm", "$TERMINAL (st)", ...
    std::vector<std::string> argv;     // argv[0] is the terminal's host path
    bool title_passed = false;         // the terminal was given the title as a flag
    bool state_passed = false;         // ... and the start state
};

// Where the terminals are looked for (tests replace it).
struct terminal_env {
    std::string terminal;              // $TERMINAL: the user's own choice
    std::string path;                  // $PATH, host form
    std::string current_desktop;       // $XDG_CURRENT_DESKTOP: names, colon-separated
    std::vector<std::string> config_dirs;  // $XDG_CONFIG_HOME, then each of $XDG_CONFIG_DIRS
    std::vector<std::string> data_dirs;    // $XDG_DATA_HOME, then each of $XDG_DATA_DIRS
    bool x_display = true;             // an X display answers
    bool wayland_display = true;       // a Wayland display answers
};

// The terminals for this request, offered to take() in this order until it
// takes one: $TERMINAL; the terminals listed in the default-terminal lists
// (xdg-terminals.list, a desktop's own first) by their desktop entries;
// xdg-terminal-exec; x-terminal-emulator; the known terminals on PATH (foot,
// alacritty, kitty, wezterm, konsole, gnome-terminal, xfce4-terminal, xterm,
// st, urxvt). A known terminal that cannot draw on the displays that answer
// is passed over, and each program is offered once. False when none is taken;
// *looked_for then names what was tried.
bool each_terminal(const window_request &r, const terminal_env &env,
                   const std::function<bool(const terminal_launch &)> &take, std::string *looked_for);
// The first of them.
bool choose_terminal(const window_request &r, const terminal_env &env, terminal_launch &out,
                     std::string *looked_for);
terminal_env current_terminal_env();

// The multiplexer's own command that opens the window: tmux new-window or
// screen's screen command, every value passed so that the multiplexer reads
// it as it stands. The command must be a program and its arguments (two words
// at least: tmux runs a single word through a shell) that carries no
// arguments of the program's.
void multiplexer_window(const window_request &r, const multiplexer &m, terminal_launch &out);

// The variables a multiplexer's window sets itself (TERM, TMUX, STY ...):
// these the program takes from its window, all others from its launch.
std::vector<std::string> window_own_variables(multiplexer_kind kind);
// The files the relay in a multiplexer's window reads (relay_protocol.h), new
// files of mode 0600: any entries, and the program's environment, env as
// NAME=VALUE entries less the window's own variables, which follow by name.
bool write_relay_file(const std::string &path, const std::vector<std::string> &entries);
bool write_window_environment(const std::string &path, const std::vector<std::string> &env, multiplexer_kind kind);

// ---------------------------------------------------------------- programs
// True for an ELF image that links a display or toolkit library (X11, xcb,
// Wayland client, GTK, Qt GUI or Widgets, SDL, GLFW, ...). Scripts and images
// that cannot be read are console programs.
bool links_display_library(const std::string &host_path);

// What the desktop's entries say of a program: an entry whose Exec starts this
// file says whether it wants a terminal.
enum class entry_verdict { none, terminal, graphical };
entry_verdict desktop_entry_verdict(const std::string &host_path, const std::vector<std::string> &application_dirs);
// $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS/applications.
std::vector<std::string> application_dirs();

// Graphical: a desktop entry for it says Terminal=false, or none says
// Terminal=true and the image links a display library.
bool graphical_program(const std::string &host_path);

}  // namespace quor::console
