// Calls ShellExecuteExW once as the tests ask and prints what came back, so each
// case runs in a fresh process with the fixture's environment:
//   quor-shell-call [-m MASK] [-d DIR] [-p PARAMS] [-c CLASS] [-v VERB] [-w] [-i] FILE
// (-w adds SEE_MASK_NOCLOSEPROCESS and waits; -i ignores SIGCHLD first, as a
// process may have inherited it). Names are platform names.
// Prints "ok=N code=N last=N process=N gio=N[ exit=N]" on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "windows.h"

static bool gio_loaded()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libgio-2.0") != std::string::npos)
            return true;
    return false;
}

int main(int argc, char **argv)
{
    std::vector<std::u16string> args;
    args.reserve(size_t(argc));
    for (int i = 0; i < argc; i++)
        args.push_back(quor::host::utf16_from_host(argv[i]));

    SHELLEXECUTEINFOW sei = {};
    sei.cbSize = sizeof(sei);
    sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    sei.lpVerb = u"open";
    sei.nShow = SW_SHOWNORMAL;
    bool wait = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] && !argv[i][2]; i++) {
        char opt = argv[i][1];
        if (opt == 'w') {
            wait = true;
            sei.fMask |= SEE_MASK_NOCLOSEPROCESS;
            continue;
        }
        if (opt == 'i') {
            signal(SIGCHLD, SIG_IGN);
            continue;
        }
        if (i + 1 >= argc)
            return 2;
        const WCHAR *value = args[size_t(++i)].c_str();
        switch (opt) {
        case 'm': sei.fMask = ULONG(strtoul(argv[i], nullptr, 16)) | (wait ? SEE_MASK_NOCLOSEPROCESS : 0); break;
        case 'd': sei.lpDirectory = value; break;
        case 'p': sei.lpParameters = value; break;
        case 'c': sei.lpClass = value; sei.fMask |= SEE_MASK_CLASSNAME; break;
        case 'v': sei.lpVerb = *value ? value : nullptr; break;
        default: return 2;
        }
    }
    if (i != argc - 1)
        return 2;
    sei.lpFile = args[size_t(i)].c_str();

    BOOL ok = ShellExecuteExW(&sei);
    DWORD last = GetLastError();
    printf("ok=%d code=%lu last=%lu process=%d gio=%d", ok, (unsigned long)(ULONG_PTR)sei.hInstApp,
           (unsigned long)last, sei.hProcess != nullptr, gio_loaded());
    if (wait && sei.hProcess) {
        DWORD code = 0;
        WaitForSingleObject(sei.hProcess, INFINITE);
        GetExitCodeProcess(sei.hProcess, &code);
        printf(" exit=%lu", (unsigned long)code);
    }
    if (sei.hProcess)
        CloseHandle(sei.hProcess);
    printf("\n");
    // Ends as the launcher does, without the exit handlers: the desktop's
    // library holds blocks of its own (its MIME database) to the end.
    fflush(stdout);
    _exit(0);
}
