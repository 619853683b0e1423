// The program's start-up: the host has already split the command line; each
// argument is converted to UTF-16 without loss and wmain is called.
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "wcrt.h"
#include "winbase.h"

int main(int argc, char **argv)
{
    auto **wargv = static_cast<WCHAR **>(calloc(size_t(argc) + 1, sizeof(WCHAR *)));
    if (!wargv)
        ExitProcess(1);
    for (int i = 0; i < argc; i++) {
        std::u16string arg = quor::host::utf16_from_host(argv[i]);
        wargv[i] = static_cast<WCHAR *>(malloc((arg.size() + 1) * sizeof(WCHAR)));
        if (!wargv[i])
            ExitProcess(1);
        memcpy(wargv[i], arg.c_str(), (arg.size() + 1) * sizeof(WCHAR));
    }
    ExitProcess(UINT(wmain(argc, wargv)));
}
