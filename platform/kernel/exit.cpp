// The end of this process (ExitProcess) and Ctrl+C handling
// (SetConsoleCtrlHandler).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "folder_index.h"
#include "process_internal.h"
#include "quor/debug.h"
#include "winbase.h"

QUOR_DEFAULT_DEBUG_CHANNEL(process);

void ExitProcess(UINT uExitCode)
{
    // Children held for a wait that never came start now.
    quor::process::start_unwaited_children();
    fflush(nullptr);
    quor::process::end_jobs();
    // Folders this run had to read are kept for the next one.
    quor::host::save_folder_index();
    int sig = quor::process::is_signal_exit(uExitCode) ? int(uExitCode - quor::process::signal_exit_base) : 0;
    // No process dies of a signal whose default is to stop it or to do
    // nothing: such a code is someone's own number, not a death to repeat.
    if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU || sig == SIGCONT || sig == SIGCHLD ||
        sig == SIGURG || sig == SIGWINCH)
        _exit(128 + sig);
    if (sig) {
        // The child's death is passed on as the same death: the default action
        // must run (even for a signal this process ignores, like SIGINT during a
        // wait), and it must not leave a core file of the launcher behind.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        quor::process::set_disposition(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);  // a number beyond the host's signals
    }
    _exit(int(uExitCode & 0xff));
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    TRACE("handler %p, add %d\n", (void *)HandlerRoutine, Add);
    if (HandlerRoutine) {
        FIXME("handler routines are not supported, only ignoring Ctrl+C\n");
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Only this process: every child starts with the dispositions this process
    // was given (signals.cpp), so the SIGINT ignored here is not inherited
    // through exec.
    struct sigaction sa {};
    sa.sa_handler = Add ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (quor::process::set_disposition(SIGINT, &sa, nullptr) != 0) {
        quor::host::set_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}
