// The objects behind HANDLE values, and CloseHandle.
#include "host.h"
#include "winbase.h"

namespace quor::host {

object *lookup(HANDLE h, object::kind k)
{
    if (!h || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *obj = static_cast<object *>(h);
    if (obj->type != k) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

}  // namespace quor::host

BOOL CloseHandle(HANDLE h)
{
    if (!h || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto *obj = static_cast<quor::host::object *>(h);
    // The standard streams live as long as the process.
    if (obj->type != quor::host::object::kind::std_stream)
        delete obj;
    return TRUE;
}
