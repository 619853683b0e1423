// Host errno values mapped to the platform's error codes, and the thread's
// last error value, which every part sets.
#include <cerrno>

#include "host.h"
#include "winbase.h"

// Keeps one error value per thread, zero until first set, and translates host errno values into
// the codes stored there; the translation itself touches no state.
static thread_local DWORD last_error;

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

namespace quor::host {

DWORD error_from_errno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    // ENOENT does not tell a missing last component from a missing folder on the way;
    // missing_error draws that line from the path.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case ETXTBSY:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    // An errno without a case still gives a nonzero code, so a failure cannot read as
    // ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
    }
}

// An err of 0 stores ERROR_SUCCESS, overwriting the thread's earlier error.
DWORD set_error_from_errno(int err)
{
    DWORD code = error_from_errno(err);
    SetLastError(code);
    return code;
}

}  // namespace quor::host
