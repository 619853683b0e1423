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
//
// What this process was given is not read at its start, which would cost a
// system call per signal at every launch. A signal's given disposition is
// noted just before this process first changes it (set_disposition, the one
// way the platform changes one), and every signal's before a library that may
// change dispositions of its own is loaded (note_every_given_disposition): so
// a signal not noted is still as it was given, and a child that gets this
// process's dispositions with the handlers cleared (the kernel's
// CLONE_CLEAR_SIGHAND) needs only the noted ones set.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "kernel_internal.h"
#include "process_internal.h"

namespace quor::process {

namespace {

unsigned long long noted;          // signal_bit of each signal whose given disposition is known
unsigned long long given_ignored;  // of those, the ones this process was given ignored
bool every_signal_noted;

}  // namespace

void note_given_disposition(int sig)
{
    if (sig < 1 || sig > 64 || (noted & signal_bit(sig)))
        return;
    // The C library refuses its own signals (those below SIGRTMIN from 32 on):
    // no caller can have given them, and a child starts with them at their
    // default.
    struct sigaction sa;
    if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
        given_ignored |= signal_bit(sig);
    noted |= signal_bit(sig);
}

void note_every_given_disposition()
{
    if (every_signal_noted)
        return;
    for (int sig = 1; sig <= 64; sig++)
        note_given_disposition(sig);
    every_signal_noted = true;
}

int set_disposition(int sig, const struct sigaction *act, struct sigaction *old)
{
    note_given_disposition(sig);
    return sigaction(sig, act, old);
}

unsigned long long noted_signals() { return noted; }

unsigned long long noted_ignored_signals() { return given_ignored & ~signal_bit(SIGCHLD); }

unsigned long long child_ignored_signals()
{
    note_every_given_disposition();
    return noted_ignored_signals();
}

unsigned long long library_signals()
{
    unsigned long long own = 0;
    for (int sig = 32; sig < SIGRTMIN && sig <= 64; sig++)
        own |= signal_bit(sig);
    return own;
}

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

void note_every_given_disposition() { process::note_every_given_disposition(); }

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
