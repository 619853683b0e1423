// The program's binding of the diagnostics to the host's native layer, on top
// of the platform: on each entry point's first use the core asks it for the
// native layer's own entry point of that name, which it finds with
// GetProcAddress on "ntdll.dll", leaving the thread's last error as it was.
// It is linked into each program as an object and registers itself before
// the program's code runs; a program without it writes through the fallbacks.
#include "core.h"
#include "winbase.h"

namespace {

quor_dbg_entry native_entry(const char *name)
{
    DWORD error = GetLastError();
    FARPROC proc = GetProcAddress(GetModuleHandleW(u"ntdll.dll"), name);
    SetLastError(error);
    return reinterpret_cast<quor_dbg_entry>(proc);
}

__attribute__((constructor)) void bind_to_native_layer() { quor_dbg_set_native_lookup(native_entry); }

}  // namespace
