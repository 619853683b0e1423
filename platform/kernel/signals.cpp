// The signal dispositions this process was given when it started, and those
// its children start with.
//
// A child starts with the dispositions this process was given: what was
// ignored then (SIGHUP under nohup, SIGINT and SIGQUIT for a shell's
// background job, SIGPIPE) stays ignored, everything else is at its default.
// What this process changed for itself afterwards never reaches a child: the
// SIGINT it ignores while it waits, the SIGPIPE that GLib ignores once it has a
// socket, a handler of its own. So the child gets what it would have had if
// its caller had run it directly.
//
// SIGCHLD is the one exception: a child always starts with it at its default.
// A program that starts with SIGCHLD ignored has its own children reaped by the
// kernel as they end, so its waits find no child and give no exit status (a
// shell's `wait`, make's, system()'s): almost no program is written for that,
// and a caller that ignores SIGCHLD for itself does not mean it for its
// grandchildren. This process resets it for itself for the same reason
// (keep_child_status).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "kernel_internal.h"
#include "process_internal.h"

namespace quor::process {

namespace {

unsigned long long given_ignored;

// Read before anything of the program, or a library it loads, can change a
// disposition: the earliest constructors run before the program's own.
__attribute__((constructor(101))) void note_given_dispositions()
{
    for (int sig = 1; sig <= 64; sig++) {
        struct sigaction sa;
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            given_ignored |= signal_bit(sig);
    }
}

}  // namespace

unsigned long long child_ignored_signals() { return given_ignored & ~signal_bit(SIGCHLD); }

void start_with_given_dispositions()
{
    unsigned long long ignored = child_ignored_signals();
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig <= 64; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        sa.sa_handler = (ignored & signal_bit(sig)) ? SIG_IGN : SIG_DFL;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace quor::process

namespace quor::kernel {

bool children_die_with_this_process() { return process::children_die_with_this_process(); }

bool prepare_forked_child(int parent, bool die_with_parent)
{
    process::start_with_given_dispositions();
    if (die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            return false;
    }
    return true;
}

}  // namespace quor::kernel
