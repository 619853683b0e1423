// The pieces of a console of its own that decide: the situation from what the
// launcher sees, the terminal and its command line, graphical programs from
// their image or their desktop entry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>
#include <pty.h>

#include <cstring>
#include <fstream>
#include <map>

#include "console.h"
#include "run.h"

using namespace quor::console;
using quor::test::temp_dir;

namespace {

// ---------------------------------------------------------------- situation

TEST(Situation, DecidedFromWhatTheLauncherSees)
{
    // The rows give the order in which the rules apply. A graphical program is detached whatever
    // else holds; otherwise a display without kept output gives a window; otherwise an input
    // terminal gives the foreground; what is left is detached. Row three shows it: display and
    // kept output rule out the window, so the terminal decides.
    struct row {
        bool display, kept, terminal, graphical;
        situation expected;
    } rows[] = {
        {true, false, true, false, situation::window},
        {true, false, false, false, situation::window},
        {true, true, true, false, situation::foreground},   // kept output: no window, the terminal still types
        {true, true, false, false, situation::detached},
        {false, false, true, false, situation::foreground},
        {false, true, true, false, situation::foreground},
        {false, false, false, false, situation::detached},
        {true, false, true, true, situation::detached},     // graphical programs get no console at all
        {false, false, true, true, situation::detached},
    };
    // The rows carry no name, so the failure message prints the four inputs to tell which one went
    // wrong.
    for (const auto &r : rows) {
        surroundings s;
        s.display = r.display;
        s.output_kept = r.kept;
        s.input_terminal = r.terminal;
        EXPECT_EQ(decide(s, r.graphical), r.expected)
            << "display " << r.display << " kept " << r.kept << " terminal " << r.terminal << " graphical "
            << r.graphical;
    }
}

// Binds a listening Unix socket at path and returns its descriptor, which the caller closes.
// Nothing accepts a connection: the backlog of 4 is enough for a connect to succeed. The checks
// are EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one.
int listen_on(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte less than the field is copied, so the name stays
    // terminated. A path that does not fit would be cut and bound under another name, so the
    // temporary folder's path has to stay short.
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// The live sockets are checked first, then closed, then one name is asked for again, so the order
// of the steps is part of the test. A name given by folder and file and the same socket given by
// its full path must both count.
TEST(Situation, ADisplayCountsOnlyWhenItAnswers)
{
    temp_dir runtime;
    int wayland = listen_on(runtime.path + "/wayland-test");
    std::string dead = runtime.file("wayland-dead");  // a file, no listener
    int x = listen_on(runtime.path + "/xsock");
    // The socket file is called xsock; ":0" belongs to the display string alone. The checks with
    // this name succeed only if the display number is taken off before connecting.
    std::string xdisplay = runtime.path + "/xsock:0";
    EXPECT_TRUE(display_reachable("wayland-test", nullptr, runtime.path.c_str()));
    // An absolute Wayland name needs no runtime folder, unlike the relative one two lines below.
    EXPECT_TRUE(display_reachable((runtime.path + "/wayland-test").c_str(), nullptr, nullptr));
    EXPECT_FALSE(display_reachable("wayland-dead", nullptr, runtime.path.c_str()));
    EXPECT_FALSE(display_reachable("wayland-test", nullptr, nullptr));  // relative, and no runtime folder
    EXPECT_TRUE(display_reachable(nullptr, xdisplay.c_str(), nullptr));
    // A Wayland name that nobody answers must not end the search: the X display given beside it
    // still counts.
    EXPECT_TRUE(display_reachable("wayland-dead", xdisplay.c_str(), runtime.path.c_str()));
    EXPECT_FALSE(display_reachable(nullptr, (runtime.path + "/nothing:0").c_str(), nullptr));
    EXPECT_FALSE(display_reachable(nullptr, "", nullptr));
    EXPECT_FALSE(display_reachable(nullptr, "not a display", nullptr));
    EXPECT_FALSE(display_reachable(nullptr, ":x", nullptr));
    // Closing a socket leaves its file in the folder. The last check therefore meets a name that
    // still exists but refuses the connection, which a test for the file's existence alone would
    // get wrong.
    close(wayland);
    close(x);
    // Closed: the same names no longer count.
    EXPECT_FALSE(display_reachable("wayland-test", nullptr, runtime.path.c_str()));
}

// One descriptor of each kind that standard output may be: a regular file, a pipe, a socket, the
// null device, a terminal and a number that is not open. The first two count as kept.
TEST(Situation, KeptOutputIsAFileOrAPipe)
{
    temp_dir tmp;
    // Opened without O_CREAT, so this relies on tmp.file having made the file.
    int file = open(tmp.file("log").c_str(), O_WRONLY | O_CLOEXEC);
    int p[2], s[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // m is the controlling side of the new pair and t the terminal side, the one a program would
    // have as its output. It is a real terminal, yet not the controlling terminal of the test
    // process.
    int m, t;
    ASSERT_EQ(openpty(&m, &t, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(output_kept(file));
    EXPECT_TRUE(output_kept(p[1]));
    EXPECT_FALSE(output_kept(null));
    EXPECT_FALSE(output_kept(s[0]));  // the desktop's log socket is where output goes anyway
    EXPECT_FALSE(output_kept(t));
    // A number with no open file behind it must give false rather than an error; this assumes that
    // the test process has fewer descriptors open than that.
    EXPECT_FALSE(output_kept(1000));
    // A terminal that is not this process's is no foreground for it.
    EXPECT_FALSE(foreground_terminal(t));
    // A regular file fails for another reason than t does: it is no terminal at all.
    EXPECT_FALSE(foreground_terminal(file));
    for (int fd : {file, p[0], p[1], s[0], s[1], null, m, t})
        close(fd);
}

// ---------------------------------------------------------------- terminals

struct terminal_case {
    // Printed on a failure, and also compared in the loop below to pick the rows that run without
    // a folder, so renaming one of those rows changes what it tests.
    const char *name;
    std::vector<std::string> installed;  // programs in the fake PATH folder
    std::string terminal;                // $TERMINAL; "@" stands for the folder
    window_state state;
    // May hold "@" as well, since the name of a $TERMINAL choice repeats the text of the variable.
    std::string expected_name;
    std::vector<std::string> expected;   // "@" stands for the folder
};

// Puts dir in place of each "@" in s: "@/foot" with dir "/tmp/b" becomes "/tmp/b/foot". Text
// without "@" comes back as it was.
std::string expand(std::string s, const std::string &dir)
{
    // The search starts from the front again after each replacement, so dir itself must hold no
    // "@", or the loop would keep finding the one it has just put in.
    size_t at;
    while ((at = s.find('@')) != std::string::npos)
        s.replace(at, 1, dir);
    return s;
}

TEST(Terminals, TheUsersChoiceFirstThenTheDefaultsThenTheKnownOnes)
{
    // The last argument has a blank in it and has to arrive as one element: the command is handed
    // on as an argument vector, not as a line for a shell to split.
    const std::vector<std::string> cmd = {"/r/relay", "sock", "a title"};
    // Each row lists the whole argument vector, because the flags differ in form as well as in
    // name: foot takes "--title=T" as one argument, kitty "--title" and "T" as two, and the
    // command follows "-e", "-x", "--" or nothing at all. Where a terminal has no flag for
    // something asked for, as wezterm has none here for the title and the minimized state, it is
    // left out of the vector.
    const terminal_case cases[] = {
        {"xterm alone", {"xterm"}, "", window_state::minimized, "xterm",
         {"@/xterm", "-T", "T", "-iconic", "-e", "/r/relay", "sock", "a title"}},
        {"xterm maximized", {"xterm"}, "", window_state::maximized, "xterm",
         {"@/xterm", "-T", "T", "-maximized", "-e", "/r/relay", "sock", "a title"}},
        {"$TERMINAL first", {"foot", "xterm"}, "foot", window_state::maximized, "$TERMINAL (foot)",
         {"@/foot", "--title=T", "--maximized", "--working-directory=/w", "/r/relay", "sock", "a title"}},
        {"$TERMINAL with its own arguments", {"kitty"}, "kitty --single-instance", window_state::minimized,
         "$TERMINAL (kitty)",
         {"@/kitty", "--single-instance", "--title", "T", "--start-as=minimized", "--directory", "/w", "/r/relay",
          "sock", "a title"}},
        {"$TERMINAL unknown: -T and -e", {"myterm", "xterm"}, "@/myterm", window_state::normal, "$TERMINAL (@/myterm)",
         {"@/myterm", "-T", "T", "-e", "/r/relay", "sock", "a title"}},
        {"$TERMINAL missing: the next", {"xterm"}, "nosuchterm", window_state::normal, "xterm",
         {"@/xterm", "-T", "T", "-e", "/r/relay", "sock", "a title"}},
        {"xdg-terminal-exec before the rest", {"xdg-terminal-exec", "x-terminal-emulator", "xterm"}, "",
         window_state::maximized, "xdg-terminal-exec", {"@/xdg-terminal-exec", "/r/relay", "sock", "a title"}},
        {"x-terminal-emulator before the PATH list", {"x-terminal-emulator", "foot"}, "", window_state::minimized,
         "x-terminal-emulator", {"@/x-terminal-emulator", "-T", "T", "-e", "/r/relay", "sock", "a title"}},
        {"gnome-terminal: no title flag", {"gnome-terminal"}, "", window_state::maximized, "gnome-terminal",
         {"@/gnome-terminal", "--maximize", "--working-directory=/w", "--", "/r/relay", "sock", "a title"}},
        {"wezterm: start and --cwd", {"wezterm"}, "", window_state::minimized, "wezterm",
         {"@/wezterm", "start", "--cwd", "/w", "--", "/r/relay", "sock", "a title"}},
        {"alacritty", {"alacritty"}, "", window_state::maximized, "alacritty",
         {"@/alacritty", "--title", "T", "-o", "window.startup_mode=\"Maximized\"", "--working-directory", "/w", "-e",
          "/r/relay", "sock", "a title"}},
        {"konsole: its title as a profile setting", {"konsole"}, "", window_state::normal, "konsole",
         {"@/konsole", "-p", "tabtitle=T", "--workdir", "/w", "-e", "/r/relay", "sock", "a title"}},
        {"stterm is st", {"stterm"}, "stterm", window_state::normal, "$TERMINAL (stterm)",
         {"@/stterm", "-t", "T", "-e", "/r/relay", "sock", "a title"}},
        {"xfce4-terminal", {"xfce4-terminal"}, "", window_state::minimized, "xfce4-terminal",
         {"@/xfce4-terminal", "--title", "T", "--minimize", "--working-directory", "/w", "-x", "/r/relay", "sock",
          "a title"}},
        {"foot before xterm on PATH", {"xterm", "foot"}, "", window_state::normal, "foot",
         {"@/foot", "--title=T", "--working-directory=/w", "/r/relay", "sock", "a title"}},
    };
    // A fresh folder for each row, so a terminal installed for one row cannot be found by the
    // next.
    for (const auto &c : cases) {
        temp_dir bin;
        for (const auto &p : c.installed)
            bin.file(p, "#!/bin/sh\n", 0755);
        bin.file("not-executable-xterm", "", 0644);
        window_request r;
        r.command = cmd;
        r.title = "T";
        r.state = c.state;
        // The name is made a std::string because == on two char pointers would compare addresses.
        // The two rows picked here run with no folder; later xterm rows ask for "/w" and expect
        // the same kind of vector, as xterm gets no folder flag.
        r.directory = c.name == std::string("xterm alone") || c.name == std::string("xterm maximized") ? "" : "/w";
        // PATH gets a relative element before the real folder and a folder that does not exist
        // after it. Neither may stop the search or show up in a result, as the expected paths all
        // begin with bin.path. The display fields keep their defaults, with which both foot and
        // xterm can be chosen.
        terminal_env env{expand(c.terminal, bin.path), "relative:" + bin.path + ":/nonexistent"};
        terminal_launch out;
        std::string looked;
        ASSERT_TRUE(choose_terminal(r, env, out, &looked)) << c.name;
        // The folder's name is known only at run time, so the expected vector is completed here.
        std::vector<std::string> expected;
        for (const auto &e : c.expected)
            expected.push_back(expand(e, bin.path));
        EXPECT_EQ(out.argv, expected) << c.name;
        EXPECT_EQ(out.name, expand(c.expected_name, bin.path)) << c.name;
    }
}

// The wrappers that start xterm (Debian's default alternative is lxterm) are
// xterm to the chooser.
TEST(Terminals, AnAlternativeThatNamesAKnownTerminalGetsItsFlags)
{
    // For each name the alternative is a link to a program of that name in the same folder, so the
    // flags have to come from the name the link leads to.
    for (const char *name : {"xterm", "lxterm", "uxterm", "koi8rxterm"}) {
        temp_dir bin;
        std::string real = bin.file(name, "#!/bin/sh\n", 0755);
        ASSERT_EQ(symlink(real.c_str(), (bin.path + "/x-terminal-emulator").c_str()), 0);
        window_request r;
        r.command = {"/r/relay"};
        r.title = "T";
        r.state = window_state::minimized;
        terminal_launch out;
        ASSERT_TRUE(choose_terminal(r, {"", bin.path}, out, nullptr)) << name;
        // The program started is still the link, not the file it leads to; only the flags follow
        // the resolved name. Under the plain fallback the minimized state would have been dropped,
        // so "-iconic" shows that xterm was recognised.
        EXPECT_EQ(out.argv, (std::vector<std::string>{bin.path + "/x-terminal-emulator", "-T", "T", "-iconic", "-e",
                                                      "/r/relay"}))
            << name;
        EXPECT_EQ(out.name, std::string("x-terminal-emulator (") + name + ")");
        EXPECT_TRUE(out.title_passed) << name;
        EXPECT_TRUE(out.state_passed) << name;
    }
}

TEST(Terminals, NoneFoundSaysWhatWasLookedFor)
{
    // The folder stays empty, so each step of the search fails and leaves its name in the text.
    temp_dir bin;
    window_request r;
    r.command = {"/r/relay"};
    terminal_launch out;
    std::string looked;
    EXPECT_FALSE(choose_terminal(r, {"mine", bin.path}, out, &looked));
    EXPECT_EQ(looked, "$TERMINAL (mine, not found), xdg-terminal-exec, x-terminal-emulator, foot, alacritty, kitty, "
                      "wezterm, konsole, gnome-terminal, xfce4-terminal, xterm, st, urxvt on PATH");
    // An empty terminal reads as "not set", while a name that leads nowhere is shown with "not
    // found". The string is used again from the call above, so the text has to replace the old
    // one, not be added to it.
    EXPECT_FALSE(choose_terminal(r, {"", ""}, out, &looked));
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(looked.rfind("$TERMINAL (not set), ", 0), 0u) << looked;
}

TEST(Terminals, TitleAndStateAreReportedAsPassedOnlyWhereTheTerminalTakesThem)
{
    temp_dir bin;
    // gnome-terminal is the case where both are lost: it has no title flag here and none for the
    // minimized state, though it does have one for the maximized state. The launch still succeeds,
    // and the two flags in out tell the caller what was not passed.
    bin.file("gnome-terminal", "", 0755);
    window_request r;
    r.command = {"/r/relay"};
    r.title = "T";
    r.state = window_state::minimized;
    terminal_launch out;
    ASSERT_TRUE(choose_terminal(r, {"", bin.path}, out, nullptr));
    EXPECT_FALSE(out.title_passed);
    EXPECT_FALSE(out.state_passed);
    // With no title and the normal state there is nothing to ask for, so xterm gets "-e" and the
    // command alone. The same out is filled again, and comparing the whole vector shows that
    // nothing of the gnome-terminal launch is left in it.
    r.title.clear();
    r.state = window_state::normal;
    bin.file("xterm", "", 0755);
    ASSERT_TRUE(choose_terminal(r, {"xterm", bin.path}, out, nullptr));
    EXPECT_EQ(out.argv, (std::vector<std::string>{bin.path + "/xterm", "-e", "/r/relay"}));
}

// Debian's x-terminal-emulator is a chain of links; the wrappers at its end
// drop flags they do not know, so the real program beside one runs instead.
TEST(Terminals, TheAlternativesChainLeadsToTheRealTerminalAndItsFlags)
{
    // The first two rows have the real program beside the wrapper, so that program is started with
    // its own flags. In the third it is absent, so the link itself is started with "-T" and "-e"
    // only, and the maximized state and the folder are dropped. In the last the chain ends in a
    // known terminal, which changes the title flag to "-t".
    struct row {
        const char *target;                 // what the alternative's chain ends in
        std::vector<std::string> installed;  // beside it
        std::string name;
        std::vector<std::string> expected;  // "@" stands for the folder
    } rows[] = {
        {"xfce4-terminal.wrapper", {"xfce4-terminal"}, "x-terminal-emulator (xfce4-terminal)",
         {"@/xfce4-terminal", "--title", "T", "--maximize", "--working-directory", "/w", "-x", "/r/relay"}},
        {"gnome-terminal.wrapper", {"gnome-terminal"}, "x-terminal-emulator (gnome-terminal)",
         {"@/gnome-terminal", "--maximize", "--working-directory=/w", "--", "/r/relay"}},
        // The wrapper alone takes Debian's promised flags.
        {"gnome-terminal.wrapper", {}, "x-terminal-emulator", {"@/x-terminal-emulator", "-T", "T", "-e", "/r/relay"}},
        {"stterm", {}, "x-terminal-emulator (stterm)", {"@/x-terminal-emulator", "-t", "T", "-e", "/r/relay"}},
    };
    for (const auto &c : rows) {
        // Two folders, because the chain passes through a second one that is not on PATH. The real
        // program has to be looked for beside the end of the chain, in bin, not beside the first
        // link's target.
        temp_dir bin, alternatives;
        bin.file(c.target, "#!/bin/sh\n", 0755);
        for (const auto &p : c.installed)
            bin.file(p, "#!/bin/sh\n", 0755);
        // x-terminal-emulator -> (absolute) alternatives/x-terminal-emulator -> (absolute) the target
        ASSERT_EQ(symlink((bin.path + "/" + c.target).c_str(), (alternatives.path + "/x-terminal-emulator").c_str()), 0);
        // Both links are absolute, so the chain resolves the same from whatever folder the test
        // runs in.
        ASSERT_EQ(symlink((alternatives.path + "/x-terminal-emulator").c_str(), (bin.path + "/x-terminal-emulator").c_str()), 0);
        window_request r;
        r.command = {"/r/relay"};
        r.title = "T";
        r.state = window_state::maximized;
        r.directory = "/w";
        terminal_launch out;
        ASSERT_TRUE(choose_terminal(r, {"", bin.path}, out, nullptr)) << c.target;
        std::vector<std::string> expected;
        for (const auto &e : c.expected)
            expected.push_back(expand(e, bin.path));
        EXPECT_EQ(out.argv, expected) << c.target;
        // Compared without expand, as these names hold no folder.
        EXPECT_EQ(out.name, c.name) << c.target;
    }
}

// Only a terminal that can draw on a display that answers is chosen: foot
// needs Wayland, xterm X; one we do not know is tried.
TEST(Terminals, ATerminalThatCannotDrawHereIsPassedOver)
{
    // Follow row two: $TERMINAL names foot, which needs Wayland, and only X answers; the list then
    // offers foot again, passed over for the same reason, and alacritty, which can draw on either,
    // is taken.
    struct row {
        const char *name;
        std::string terminal;
        bool x, wayland;
        std::string expected_name, looked;
    } rows[] = {
        {"X alone: foot is passed over", "", true, false, "alacritty", ""},
        {"X alone: $TERMINAL foot too", "foot", true, false, "alacritty", ""},
        {"Wayland alone: xterm is passed over", "xterm", false, true, "foot", ""},
        {"both", "xterm", true, true, "$TERMINAL (xterm)", ""},
        {"an unknown terminal is tried", "@/myterm", false, true, "$TERMINAL (@/myterm)", ""},
    };
    for (const auto &c : rows) {
        temp_dir bin;
        // The same four programs for each row. myterm is not among the terminals the chooser
        // knows, so it can be reached through $TERMINAL alone.
        for (const char *p : {"foot", "xterm", "alacritty", "myterm"})
            bin.file(p, "#!/bin/sh\n", 0755);
        // Picked by the row's text, so the two strings have to change together. With alacritty
        // gone, foot is the one known terminal left that can draw on Wayland.
        if (std::string(c.name) == "Wayland alone: xterm is passed over")
            unlink((bin.path + "/alacritty").c_str());
        terminal_env env{expand(c.terminal, bin.path), bin.path};
        // Set after the aggregate has filled the first two fields; the display fields would
        // otherwise keep their defaults.
        env.x_display = c.x;
        env.wayland_display = c.wayland;
        window_request r;
        r.command = {"/r/relay"};
        terminal_launch out;
        ASSERT_TRUE(choose_terminal(r, env, out, nullptr)) << c.name;
        EXPECT_EQ(out.name, expand(c.expected_name, bin.path)) << c.name;
    }
    // The other half of the rule: when the one terminal installed cannot draw, the choice fails
    // and the text gives the reason beside the name.
    temp_dir bin;
    bin.file("foot", "", 0755);
    terminal_env env{"foot", bin.path};
    env.wayland_display = false;
    terminal_launch out;
    std::string looked;
    // An empty request will do, since no terminal gets as far as having a command built for it.
    EXPECT_FALSE(choose_terminal(window_request{}, env, out, &looked));
    // foot is named twice, once as the user's choice and once from the list, each time with its
    // reason. Only the start of the text is compared, so the names after alacritty are left open.
    EXPECT_EQ(looked.rfind("$TERMINAL (foot) (Wayland only), xdg-terminal-exec, x-terminal-emulator, foot (Wayland only), "
                           "alacritty",
                           0),
              0u)
        << looked;
}

// Every usable terminal in order, each program once: what a launch walks
// through when one fails to start.
TEST(Terminals, EachTerminalIsOfferedOnceInOrder)
{
    temp_dir bin;
    for (const char *p : {"xterm", "st", "kitty"})
        bin.file(p, "#!/bin/sh\n", 0755);
    // The alternative and st are now one program under two names, which the second half of the
    // test needs.
    ASSERT_EQ(symlink((bin.path + "/st").c_str(), (bin.path + "/x-terminal-emulator").c_str()), 0);
    window_request r;
    r.command = {"/r/relay"};
    std::vector<std::string> offered;
    // The callback says whether the offered terminal did the job: true ends the walk and makes
    // each_terminal return true, so kitty is not offered here.
    EXPECT_TRUE(each_terminal(r, {"xterm", bin.path},
                              [&](const terminal_launch &t) {
                                  offered.push_back(t.name);
                                  return t.name == "x-terminal-emulator (st)";
                              },
                              nullptr));
    EXPECT_EQ(offered, (std::vector<std::string>{"$TERMINAL (xterm)", "x-terminal-emulator (st)"}));
    offered.clear();
    // With each offer refused, the walk goes to its end and returns false.
    EXPECT_FALSE(each_terminal(r, {"xterm", bin.path},
                               [&](const terminal_launch &t) {
                                   offered.push_back(t.name);
                                   return false;
                               },
                               nullptr));
    // xterm and st also stand in the list of known terminals, after kitty, but have been offered
    // already: xterm through $TERMINAL, st through the link. So kitty is the only new name the
    // list adds.
    EXPECT_EQ(offered, (std::vector<std::string>{"$TERMINAL (xterm)", "x-terminal-emulator (st)", "kitty"}));
}

// The default-terminal lists name desktop entries; an entry's own argument
// keys say how to run it, the table speaks for a known one that lacks them.
struct xdg_setup {
    // One folder for the programs and one for each place where lists and entries are looked for.
    // env holds their paths, so the setup has to stay alive for as long as env is used.
    temp_dir bin, config, system_config, data;
    terminal_env env;
    xdg_setup()
    {
        for (const char *p : {"xterm", "foot", "myterm", "alacritty"})
            bin.file(p, "#!/bin/sh\n", 0755);
        env.path = bin.path;
        // The order is the precedence: the user's folder first, then the system's.
        env.config_dirs = {config.path, system_config.path};
        env.data_dirs = {data.path};
    }
    // Writes an entry whose group already has its type and name. keys goes at the end, so it adds
    // to the main group and may also open another one, as the row with "[Desktop Action big]"
    // does.
    void entry(const std::string &id, const std::string &keys) const
    {
        data.file("applications/" + id, "[Desktop Entry]\nType=Application\nName=T\n" + keys);
    }
};

TEST(Terminals, TheConfiguredListsNameTheTerminalByItsDesktopEntry)
{
    struct row {
        const char *name;
        // "X:My-DE" as the desktop stands for two names, each with a list of its own in lower
        // case: x-xdg-terminals.list and my-de-xdg-terminals.list. In that row both of the user's
        // lists name a.desktop, while the system's name my.desktop and foot.desktop, so a.desktop
        // as the result means that the user's folder came first.
        std::map<std::string, std::string> lists;    // config-relative path -> contents ("sys/" for the system's)
        std::map<std::string, std::string> entries;  // id -> keys
        std::string desktop, terminal;
        // The id of the entry without an action: the list line "my.desktop:big" is still reported
        // as "my.desktop", though the action's Exec is the one run.
        std::string expected_name;
        // A key's value that ends in "=" is joined to its argument, others stay apart: "--dir="
        // gives "--dir=/w", "-T" gives "-T" and "T". Field codes in Exec such as "%U" are dropped,
        // as no document is opened.
        std::vector<std::string> expected;  // "@" stands for the bin folder
    } rows[] = {
        {"the entry's own keys win over the table's",
         {{"xdg-terminals.list", "# mine\n\nfoot.desktop\n"}},
         {{"foot.desktop", "Categories=System;TerminalEmulator;\nExec=foot --server-less %U\n"
                           "X-TerminalArgExec=--\nX-TerminalArgTitle=-T\nX-TerminalArgDir=--dir=\n"}},
         "", "", "foot.desktop",
         {"@/foot", "--server-less", "-T", "T", "--maximized", "--dir=/w", "--", "/r/relay"}},
        {"a known terminal without the keys: the table",
         {{"xdg-terminals.list", "debian-xterm.desktop\n"}},
         {{"debian-xterm.desktop", "Categories=System;TerminalEmulator;\nExec=xterm\n"}},
         "", "", "debian-xterm.desktop", {"@/xterm", "-T", "T", "-maximized", "-e", "/r/relay"}},
        {"an unknown one with its keys",
         {{"xdg-terminals.list", "my.desktop\n"}},
         {{"my.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-x\n"}},
         "", "", "my.desktop", {"@/myterm", "-x", "/r/relay"}},
        {"an unknown one without them is passed over",
         {{"xdg-terminals.list", "my.desktop\n"}},
         {{"my.desktop", "Categories=TerminalEmulator;\nExec=myterm\n"}},
         "", "", "foot", {"@/foot", "--title=T", "--maximized", "--working-directory=/w", "/r/relay"}},
        {"the desktop's own list first, the user's before the system's",
         {{"sys/xdg-terminals.list", "foot.desktop\n"}, {"xdg-terminals.list", "a.desktop\n"},
          {"sys/my-de-xdg-terminals.list", "my.desktop\n"}, {"x-xdg-terminals.list", "a.desktop\n"}},
         {{"my.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-x\n"},
          {"a.desktop", "Categories=TerminalEmulator;\nExec=alacritty\n"},
          {"foot.desktop", "Categories=TerminalEmulator;\nExec=foot\n"}},
         "X:My-DE", "", "a.desktop",
         {"@/alacritty", "--title", "T", "-o", "window.startup_mode=\"Maximized\"", "--working-directory", "/w", "-e",
          "/r/relay"}},
        {"hidden, not a terminal, not shown here, not installed: passed over",
         {{"xdg-terminals.list", "h.desktop\nn.desktop\no.desktop\nt.desktop\nmissing.desktop\nmy.desktop\n"}},
         {{"h.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-h\nHidden=true\n"},
          {"n.desktop", "Categories=Utility;\nExec=myterm\nX-TerminalArgExec=-n\n"},
          {"o.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-o\nOnlyShowIn=KDE;\n"},
          {"t.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-t\nTryExec=nothing-here\n"},
          {"my.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-x\nNotShowIn=KDE;\n"}},
         "GNOME", "", "my.desktop", {"@/myterm", "-x", "/r/relay"}},
        {"an action's Exec",
         {{"xdg-terminals.list", "my.desktop:big\n"}},
         {{"my.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-x\n"
                         "[Desktop Action big]\nExec=myterm --big\n"}},
         "", "", "my.desktop", {"@/myterm", "--big", "-x", "/r/relay"}},
        {"$TERMINAL before the lists",
         {{"xdg-terminals.list", "my.desktop\n"}},
         {{"my.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-x\n"}},
         "", "xterm", "$TERMINAL (xterm)", {"@/xterm", "-T", "T", "-maximized", "-e", "/r/relay"}},
    };
    for (const auto &c : rows) {
        xdg_setup x;
        for (const auto &[file, text] : c.lists) {
            // "sys/" is four characters long, which is what substr(4) takes off:
            // "sys/xdg-terminals.list" becomes xdg-terminals.list in the system's folder.
            if (file.rfind("sys/", 0) == 0)
                x.system_config.file(file.substr(4), text);
            else
                x.config.file(file, text);
        }
        for (const auto &[id, keys] : c.entries)
            x.entry(id, keys);
        x.env.current_desktop = c.desktop;
        x.env.terminal = c.terminal;
        // Also on PATH: the lists come before it.
        x.bin.file("xdg-terminal-exec", "#!/bin/sh\n", 0755);
        // In this row the list yields nothing usable, and xdg-terminal-exec would be taken before
        // foot. Removing it lets the search reach the known terminals. The text has to match the
        // row's name exactly.
        if (std::string(c.name) == "an unknown one without them is passed over")
            unlink((x.bin.path + "/xdg-terminal-exec").c_str());
        window_request r;
        r.command = {"/r/relay"};
        r.title = "T";
        // The entries in these rows have no key for the window state. For foot the flag
        // "--maximized" still comes from the table, beside the entry's own title and folder keys;
        // for myterm, which the table does not know, the state, title and folder are left out.
        r.state = window_state::maximized;
        r.directory = "/w";
        terminal_launch out;
        ASSERT_TRUE(choose_terminal(r, x.env, out, nullptr)) << c.name;
        std::vector<std::string> expected;
        for (const auto &e : c.expected)
            expected.push_back(expand(e, x.bin.path));
        EXPECT_EQ(out.name, c.expected_name) << c.name;
        EXPECT_EQ(out.argv, expected) << c.name;
    }
}

// The distribution's fallbacks sit in the data folders, after the user's.
TEST(Terminals, TheDistributionsListComesAfterTheConfiguredOnes)
{
    xdg_setup x;
    x.entry("a.desktop", "Categories=TerminalEmulator;\nExec=alacritty\n");
    x.entry("my.desktop", "Categories=TerminalEmulator;\nExec=myterm\nX-TerminalArgExec=-x\n");
    // The list in the data folder is enough for a choice as long as neither configuration folder
    // has one.
    x.data.file("xdg-terminal-exec/xdg-terminals.list", "a.desktop\n");
    window_request r;
    r.command = {"/r/relay"};
    terminal_launch out;
    ASSERT_TRUE(choose_terminal(r, x.env, out, nullptr));
    EXPECT_EQ(out.name, "a.desktop");
    // Added between two calls with the same env: the second call has to read the lists anew, and
    // the system's configured list then goes before the one in the data folder.
    x.system_config.file("xdg-terminals.list", "my.desktop\n");
    ASSERT_TRUE(choose_terminal(r, x.env, out, nullptr));
    EXPECT_EQ(out.name, "my.desktop");
}

// ---------------------------------------------------------------- images

// A minimal ELF file: one load segment holding everything, a dynamic section
// with the needed libraries, in either class and byte order.
struct elf_spec {
    // The table of images fills these fields by position, so their order is part of its meaning: a
    // new field belongs at the end, and the defaults describe a complete 64-bit little-endian
    // image.
    bool is64 = true, big = false;
    std::vector<std::string> needed;
    bool dynamic = true;
    bool strtab_outside = false;  // DT_STRTAB points to no loaded address
    // Zero adds no such entry, so offset 0 itself cannot be asked for.
    uint64_t bad_needed = 0;      // an extra DT_NEEDED with this offset
    // Zero keeps the whole file.
    size_t truncate = 0;          // keep only this many bytes
};

// Lays the file out as header, program headers, string table and dynamic section, computing the
// offsets before anything is written. For a 64-bit image needing libc.so.6 and libX11.so.6 the
// headers take 64 + 2 * 56 = 176 bytes, the strings 1 + 10 + 12 = 23 up to 199, the dynamic
// section starts at 200 and its five entries of 16 bytes end the file at 280.
std::string make_elf(const elf_spec &s)
{
    std::string f;
    // Writes the low n bytes of v at offset at, in the byte order of the image whatever the order
    // of the machine running the test. put(16, 2, 2) stores 02 00 in a little-endian file and 00
    // 02 in a big-endian one. It lengthens the file when the field lies past its end.
    auto put = [&](size_t at, uint64_t v, size_t n) {
        if (f.size() < at + n)
            f.resize(at + n, '\0');
        for (size_t i = 0; i < n; i++)
            f[at + (s.big ? n - 1 - i : i)] = char((v >> (8 * i)) & 0xff);
    };
    // The sizes of the file header and of one program header differ by class. A static image has
    // the load segment alone, so nothing leads to a dynamic section.
    size_t eh = s.is64 ? 64 : 52, ph = s.is64 ? 56 : 32, nph = s.dynamic ? 2 : 1;
    size_t str_off = eh + ph * nph;
    // An ELF string table starts with a zero byte, so that offset 0 is the empty name; the first
    // library is therefore at offset 1.
    std::string strtab(1, '\0');
    std::vector<uint64_t> offsets;
    for (const auto &n : s.needed) {
        // The offset is taken before the name is appended, so it points to the name's first
        // character.
        offsets.push_back(strtab.size());
        strtab += n;
        strtab += '\0';
    }
    // Rounded up to a multiple of 8, the alignment the 64-bit entries need.
    size_t dyn_off = (str_off + strtab.size() + 7) & ~size_t(7);
    size_t ent = s.is64 ? 16 : 8, field = s.is64 ? 8 : 4;
    // The three extra entries are the string table's address, its size and the closing null entry.
    // The count has to agree with the calls of dyn below, because the segment sizes are computed
    // from it.
    size_t ndyn = offsets.size() + 3 + (s.bad_needed ? 1 : 0);
    size_t total = dyn_off + ent * ndyn;
    uint64_t base = 0x400000;
    // Fields not written below stay zero, and the memcpy calls rely on the string having its full
    // length from here on.
    f.assign(total, '\0');
    // The octal escape ends after three digits, so the "E" that follows is a character of its own;
    // a hexadecimal escape would swallow it.
    memcpy(f.data(), "\177ELF", 4);
    f[4] = char(s.is64 ? 2 : 1);
    f[5] = char(s.big ? 2 : 1);
    f[6] = 1;
    put(16, 2, 2);
    // The machine number follows the class alone, so the big-endian samples carry the number of a
    // little-endian machine. A reader has to take the byte order from the header's sixth byte, not
    // from here.
    put(18, s.is64 ? 62 : 3, 2);
    put(20, 1, 4);
    // From the entry address on, the fields are wider in the 64-bit header, so the same four
    // values sit at other offsets. The section header fields stay zero: the libraries can be found
    // through the program headers alone.
    if (s.is64) {
        put(32, eh, 8);
        put(52, eh, 2);
        put(54, ph, 2);
        put(56, nph, 2);
    } else {
        put(28, eh, 4);
        put(40, eh, 2);
        put(42, ph, 2);
        put(44, nph, 2);
    }
    // Writes program header i. The 64-bit form has its flags right after the type, which moves the
    // file offset to byte 8; the 32-bit form has the offset there at byte 4. The size is written
    // twice, as the size in the file and in memory.
    auto phdr = [&](size_t i, uint64_t type, uint64_t off, uint64_t vaddr, uint64_t size) {
        size_t at = eh + i * ph;
        put(at, type, 4);
        if (s.is64) {
            put(at + 8, off, 8);
            put(at + 16, vaddr, 8);
            put(at + 32, size, 8);
            put(at + 40, size, 8);
        } else {
            put(at + 4, off, 4);
            put(at + 8, vaddr, 4);
            put(at + 16, size, 4);
            put(at + 20, size, 4);
        }
    };
    // The whole file is mapped at base, so the address of anything in it is base plus its file
    // offset.
    phdr(0, 1 /* PT_LOAD */, 0, base, total);
    if (s.dynamic)
        phdr(1, 2 /* PT_DYNAMIC */, dyn_off, base + dyn_off, ent * ndyn);
    memcpy(f.data() + str_off, strtab.data(), strtab.size());
    size_t at = dyn_off;
    // Appends one entry at the cursor at and moves it on; the calls below thus set the order in
    // the file.
    auto dyn = [&](uint64_t tag, uint64_t v) {
        put(at, tag, field);
        put(at + field, v, field);
        at += ent;
    };
    for (uint64_t o : offsets)
        dyn(1 /* DT_NEEDED */, o);
    if (s.bad_needed)
        dyn(1, s.bad_needed);
    // This entry holds an address, not a file offset, so a reader has to map it back through the
    // load segment. 0x10 lies below base, where nothing is loaded.
    dyn(5 /* DT_STRTAB */, s.strtab_outside ? 0x10 : base + str_off);
    dyn(10 /* DT_STRSZ */, strtab.size());
    dyn(0, 0);
    // Cut last, so the headers go on describing the full file. With 80 bytes the 64-byte header is
    // whole and the first program header ends after 16 of its 56 bytes.
    if (s.truncate)
        f.resize(s.truncate);
    return f;
}

TEST(Images, TheImagesOwnDisplayLibrariesMakeItGraphical)
{
    // The damaged images expect false, the same answer as for a console program: a reader has to
    // give up on them quietly. Two of them do name libX11.so.6, so a search of the raw bytes for a
    // library name would not pass the static row or the one with its string table outside.
    struct row {
        const char *name;
        elf_spec spec;
        bool graphical;
    } rows[] = {
        {"X11, 64-bit", {true, false, {"libc.so.6", "libX11.so.6"}}, true},
        {"console, 64-bit", {true, false, {"libtinfo.so.6", "libc.so.6"}}, false},
        {"GTK 3, 32-bit", {false, false, {"libgtk-3.so.0"}}, true},
        {"Qt 5 GUI, big-endian", {true, true, {"libstdc++.so.6", "libQt5Gui.so.5"}}, true},
        {"Qt 5 core only", {true, false, {"libQt5Core.so.5"}}, false},
        {"xcb, 32-bit big-endian", {false, true, {"libxcb.so.1"}}, true},
        {"Wayland client", {true, false, {"libwayland-client.so.0"}}, true},
        {"SDL 2", {true, false, {"libSDL2-2.0.so.0"}}, true},
        {"GLFW", {true, false, {"libglfw.so.3"}}, true},
        {"static: no dynamic section", {true, false, {"libX11.so.6"}, false}, false},
        {"string table outside the image", {true, false, {"libX11.so.6"}, true, true}, false},
        {"a needed name past the string table", {true, false, {"libc.so.6"}, true, false, 1u << 30}, false},
        {"cut inside the program headers", {true, false, {"libX11.so.6"}, true, false, 0, 80}, false},
    };
    temp_dir tmp;
    for (const auto &r : rows) {
        std::string path = tmp.file("image", make_elf(r.spec), 0755);
        EXPECT_EQ(links_display_library(path), r.graphical) << r.name;
    }
    // The script starts a graphical program, but it is no ELF image itself, so what it runs does
    // not count.
    EXPECT_FALSE(links_display_library(tmp.file("script", "#!/bin/sh\nexec xterm\n", 0755)));
    EXPECT_FALSE(links_display_library(tmp.path + "/missing"));
    EXPECT_FALSE(links_display_library("/bin/sh"));
    // Checks a real image where there is one; on a machine without xterm this part is skipped.
    if (access("/usr/bin/xterm", X_OK) == 0) {
        EXPECT_TRUE(links_display_library("/usr/bin/xterm"));
    }
}

TEST(Images, DesktopEntriesSayWhetherTheProgramWantsATerminal)
{
    temp_dir tmp;
    std::string bin = tmp.dir("bin");
    std::string tui = tmp.file("bin/tui", "#!/bin/sh\n", 0755);
    std::string gui = tmp.file("bin/gui", "#!/bin/sh\n", 0755);
    std::string both = tmp.file("bin/both", "#!/bin/sh\n", 0755);
    // A second name for the same file, with a desktop entry of its own below.
    ASSERT_EQ(symlink(both.c_str(), (bin + "/both-gui").c_str()), 0);
    std::string plain = tmp.file("bin/plain", "#!/bin/sh\n", 0755);
    std::string hidden = tmp.file("bin/hidden", "#!/bin/sh\n", 0755);
    std::string odd = tmp.file("bin/odd 100%", "#!/bin/sh\n", 0755);
    std::string user = tmp.dir("user"), system = tmp.dir("system");
    tmp.dir("system/sub");
    // The entry ends with an action whose Exec must not be taken for the entry's own. extra goes
    // in before that group, so "Hidden=true" applies to the entry itself.
    auto entry = [](const std::string &exec, const char *terminal, const char *extra = "") {
        return "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec + "\nTerminal=" + terminal + "\n" + extra +
               "[Desktop Action other]\nExec=something else\n";
    };
    tmp.file("system/tui.desktop", entry("tui %F", "true"));
    // The program stands behind env and an assignment, quoted and with its full path, and the
    // entry sits in a subfolder; the verdict for gui needs all of that seen through.
    tmp.file("system/sub/gui.desktop", entry("env GDK_BACKEND=x11 \"" + gui + "\" %u", "false"));
    tmp.file("system/both.desktop", entry("both", "true"));
    tmp.file("system/both-gui.desktop", entry("both-gui -f", "false"));
    // Quotes inside a word and an escaped percent sign, as the entries' rules read them.
    tmp.file("system/odd.desktop", entry("odd\" 100\"%% %f", "false"));
    // The one entry that names this program is hidden, so the verdict is none, as if there were no
    // entry.
    tmp.file("system/hidden.desktop", entry("hidden", "false", "Hidden=true\n"));
    // The user's copy of an entry hides the system's.
    tmp.file("system/override.desktop", entry("plain", "false"));
    // The same file name in the user's folder, with the opposite answer: the expected verdict for
    // plain is the one given here.
    tmp.file("user/override.desktop", entry("plain", "true"));
    // Not a .desktop file. Were it read, gui would be claimed both as graphical and as a terminal
    // program.
    tmp.file("system/notes.txt", entry("gui", "true"));
    // Copied into a string before setenv, which may invalidate the pointer getenv returned; the
    // old value is put back at the end for the tests that follow.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // Entries such as "tui %F" name their program without a folder, so PATH has to lead to the
    // test's own files.
    setenv("PATH", bin.c_str(), 1);
    std::vector<std::string> dirs = {user, system};
    EXPECT_EQ(desktop_entry_verdict(tui, dirs), entry_verdict::terminal);
    EXPECT_EQ(desktop_entry_verdict(gui, dirs), entry_verdict::graphical);
    EXPECT_EQ(desktop_entry_verdict(plain, dirs), entry_verdict::terminal);
    EXPECT_EQ(desktop_entry_verdict(hidden, dirs), entry_verdict::none);
    EXPECT_EQ(desktop_entry_verdict(odd, dirs), entry_verdict::graphical);
    // Named as given, each name has its own entry; the file under both names
    // is claimed both ways, so neither decides for another name of it.
    EXPECT_EQ(desktop_entry_verdict(both, dirs), entry_verdict::terminal);
    EXPECT_EQ(desktop_entry_verdict(bin + "/both-gui", dirs), entry_verdict::graphical);
    // No entry uses this name, so the file behind it is what counts. It is the file of both, which
    // says terminal, and of both-gui, which says graphical, and the contradiction gives none.
    std::string third = bin + "/both-third";
    ASSERT_EQ(symlink(both.c_str(), third.c_str()), 0);
    EXPECT_EQ(desktop_entry_verdict(third, dirs), entry_verdict::none);
    EXPECT_EQ(desktop_entry_verdict(tmp.path + "/none", dirs), entry_verdict::none);
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
