// Documents, folders, URLs and progIDs: the desktop's associations.
#include "shell_internal.h"

namespace quor::shell {

DWORD open_with_desktop(const target &t, std::string *reason)
{
    (void)t;
    *reason = "no application is associated with it";
    return ERROR_NO_ASSOCIATION;
}

}  // namespace quor::shell
