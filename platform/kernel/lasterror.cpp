// The thread's last error value.
#include "winbase.h"

static thread_local DWORD last_error;

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }
