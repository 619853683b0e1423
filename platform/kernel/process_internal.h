// What the process, wait and job files share: the state behind a process
// handle, and how a death by signal is carried in an exit code.
#pragma once

#include <sys/types.h>

#include <memory>

#include "host.h"

namespace quor::process {

// A child that died of signal n gets the exit code signal_exit_base + n. A host
// exit status is 0..255, so no ordinary exit code takes these values, and
// ExitProcess, handed one of them, ends this process by that signal.
constexpr DWORD signal_exit_base = 0x80000000u;
constexpr int max_signal = 127;
inline bool is_signal_exit(DWORD code)
{
    return code > signal_exit_base && code <= signal_exit_base + max_signal;
}

// One child of this process. The process and thread handles of a child share
// it; the child is reaped once, by whichever wait sees it end first.
struct child_state {
    pid_t pid = 0;
    int pidfd = -1;          // -1 when the host has no pidfd; waits then poll
    bool ended = false;
    DWORD exit_code = 0;
    bool reap_failed = false;
    ~child_state();
};

struct process_object : host::object {
    explicit process_object(std::shared_ptr<child_state> s)
        : object(kind::process), state(std::move(s)) {}
    std::shared_ptr<child_state> state;
};

// The state for pid, a child of this process not yet reaped.
std::shared_ptr<child_state> adopt_child(pid_t pid);
// Reaps the child when it has ended (blocking when wait is true); true when it
// has ended.
bool refresh(child_state &s, bool wait);

}  // namespace quor::process
