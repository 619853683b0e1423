// Modules: the program itself and the host's native layer ("ntdll.dll"), and
// the lookup of their exports by name. The diagnostics' binding finds the
// native layer's entry points through these; a message written from here
// while it does goes to the fallbacks (libs/quordebug/fallback.cpp).
//
// The native layer is the shared library libquorntdll.so, looked for where
// the dynamic loader would look for a library the program names: along
// LD_LIBRARY_PATH first, then in <folder of the program>/../lib (so a program
// in <prefix>/bin finds <prefix>/lib), then in the system's library folders. A
// test presents another native layer by putting a library of the same name
// first on LD_LIBRARY_PATH.
//
// The program carries no RUNPATH for this: the loader would search it for the
// C library at every start as well (some twenty failed opens). The program's
// own folder is found here instead, by path, which also holds when a
// sanitizer's interceptor, not the program, is the caller of dlopen.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "kernel_internal.h"
#include "winbase.h"

struct quor_module {
    void *dl;  // dlopen handle, null when the module is absent
};

namespace {

quor_module open_module(const char *file)
{
    return quor_module{dlopen(file, RTLD_NOW | RTLD_LOCAL)};
}

// A path the loader cannot open is not tried: a failed dlopen costs the
// loader's error text and twice a stat's time, and the search meets one for
// every folder of LD_LIBRARY_PATH without the module (most of them). Nothing
// else loads the native layer, so no object already loaded could answer for
// the path either.
quor_module open_existing(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return {};
    return open_module(path);
}

quor_module *program_module()
{
    static quor_module m = open_module(nullptr);
    return &m;
}

constexpr char native_file[] = "libquorntdll.so";

// <folder of the program>/../lib/libquorntdll.so, or false when it does not fit.
bool beside_program(char (&path)[PATH_MAX])
{
    constexpr char tail[] = "/../lib/";
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    if (n <= 0 || size_t(n) >= sizeof(path))
        return false;
    path[n] = 0;
    char *slash = strrchr(path, '/');
    if (!slash || size_t(slash - path) + sizeof(tail) - 1 + sizeof(native_file) > sizeof(path))
        return false;
    memcpy(slash, tail, sizeof(tail) - 1);
    memcpy(slash + sizeof(tail) - 1, native_file, sizeof(native_file));
    return true;
}

// The native layer in the first folder of LD_LIBRARY_PATH that holds it, the
// list read as the loader reads it: folders parted by ':' or ';', an empty
// one standing for the current folder, none at all for a program running
// with raised privileges. A list with the loader's $ substitutions in it is
// left to the loader (by name; it then goes on to the system's folders).
quor_module open_on_library_path()
{
    const char *list = secure_getenv("LD_LIBRARY_PATH");
    if (!list || !*list)
        return {};
    if (strchr(list, '$'))
        return open_module(native_file);
    for (const char *p = list;; p++) {
        size_t n = strcspn(p, ":;");
        size_t folder = n ? n + 1 : 2;  // "<entry>/", or "./" for an empty entry
        char path[PATH_MAX];
        // A longer entry cannot name a file the loader could open.
        if (folder + sizeof(native_file) <= sizeof(path)) {
            if (n) {
                memcpy(path, p, n);
                path[n] = '/';
            } else
                memcpy(path, "./", 2);
            memcpy(path + folder, native_file, sizeof(native_file));
            quor_module m = open_existing(path);
            if (m.dl)
                return m;
        }
        p += n;
        if (!*p)
            return {};
    }
}

quor_module open_native_module()
{
    quor_module m = open_on_library_path();
    char path[PATH_MAX];
    // Beside the program the module is where the build and the package put
    // it: a stat first would be one call more at nearly every start.
    if (!m.dl && beside_program(path))
        m = open_module(path);
    // The system's library folders, by name.
    if (!m.dl)
        m = open_module(native_file);
    return m;
}

quor_module *native_module()
{
    // Loaded once; a process without the native layer stays without it.
    static quor_module m = open_native_module();
    return &m;
}

WCHAR fold(WCHAR c) { return c >= 'A' && c <= 'Z' ? WCHAR(c - 'A' + 'a') : c; }

bool same_name(LPCWSTR name, const char *want)
{
    for (; *want; name++, want++)
        if (fold(*name) != WCHAR(*want))
            return false;
    return *name == 0;
}

// The module behind a handle GetModuleHandleW gave out, or null.
quor_module *known_module(HMODULE h)
{
    if (h && h == program_module() && h->dl)
        return h;
    if (h && h == native_module() && h->dl)
        return h;
    return nullptr;
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR lpModuleName)
{
    quor_module *m = nullptr;
    if (!lpModuleName)
        m = program_module();
    // A name without an extension means the .dll of that name.
    else if (same_name(lpModuleName, "ntdll.dll") || same_name(lpModuleName, "ntdll"))
        m = native_module();
    if (!m || !m->dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return m;
}

namespace quor::kernel {

void *module_symbol(HMODULE module, const char *name)
{
    quor_module *m = known_module(module);
    if (!m || !name)
        return nullptr;
    void *sym = dlsym(m->dl, name);
    if (!sym)
        return nullptr;
    // dlsym also searches what the module depends on (the C library...); an
    // export is only what the module itself defines. The object itself is
    // asked for here, once a symbol is found: most lookups find none.
    struct link_map *self = nullptr;
    Dl_info info;
    struct link_map *owner = nullptr;
    if (dlinfo(m->dl, RTLD_DI_LINKMAP, &self) != 0 ||
        !dladdr1(sym, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) || owner != self)
        return nullptr;
    return sym;
}

}  // namespace quor::kernel

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (!known_module(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Values below 0x10000 are ordinals; no module here exports by ordinal.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) >> 16 == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *sym = quor::kernel::module_symbol(hModule, lpProcName);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}
