// Targets whose code ends the process on bad input (usage(), fatal texts) are
// linked with ExitProcess wrapped (-Wl,--wrap): the end of the process becomes
// an exception that the target catches, so that one run can follow another.
#pragma once

#include "windef.h"

namespace quor::fuzz {

struct process_exit {
    UINT code;
};

}  // namespace quor::fuzz
