// The wrapped ExitProcess of the targets linked with exit_trap: the end of the
// process is thrown to the target's run instead.
#include "exit_trap.h"

extern "C" [[noreturn]] void __wrap__Z11ExitProcessj(UINT code)
{
    throw quor::fuzz::process_exit{code};
}
