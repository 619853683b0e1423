// The launcher's user-facing texts: writing to standard output (console or OEM
// code page), the message texts of the string table, and the fatal exits that
// end the process with status 1 after a message.
#include <cstdlib>

#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

// LoadStringW truncates to the buffer; the launcher's texts are shorter.
#define MESSAGE_BUFFER_CHARS 2048

void output(LPCWSTR message)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD count;
    size_t wlen = wcslen(message);

    if (!wlen)
        return;
    if (WriteConsoleW(out, message, (DWORD)wlen, &count, NULL))
        return;

    // Not a console: the bytes a console would show, in the OEM code page,
    // with no terminator and no byte-order mark.
    UINT cp = GetOEMCP();
    int len = WideCharToMultiByte(cp, 0, message, (int)wlen, NULL, 0, NULL, NULL);
    if (len <= 0)
        return;
    char *bytes = (char *)malloc((size_t)len);
    if (!bytes)
        return;
    WideCharToMultiByte(cp, 0, message, (int)wlen, bytes, len, NULL, NULL);
    WriteFile(out, bytes, (DWORD)len, &count, NULL);
    free(bytes);
}

void fatal_error(LPCWSTR msg, DWORD error_code, LPCWSTR filename)
{
    DWORD_PTR args[1] = {(DWORD_PTR)filename};
    LPWSTR text = NULL;

    output(msg);
    output(u": ");
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       NULL, error_code, 0, (LPWSTR)&text, 0, reinterpret_cast<va_list *>(args))) {
        output(text);
        LocalFree(text);
        output(u"\n");
    } else {
        ERR_FN("fatal_error", "FormatMessage failed\n");
    }
    ExitProcess(1);
}

// Loads text `which` into msg. When the table has no such text the buffer is
// left empty, so that nothing undefined is written; the err line on standard
// error names the failure and the exit status stays 1.
static void load_message(int which, WCHAR *msg, int size, const char *function)
{
    if (!LoadStringW(GetModuleHandleW(NULL), (UINT)which, msg, size)) {
        ERR_FN(function, "LoadString failed, error %ld\n", (long)GetLastError());
        msg[0] = 0;
    }
}

void fatal_string_error(int which, DWORD error_code, LPCWSTR filename)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string_error");
    fatal_error(msg, error_code, filename);
}

void fatal_string(int which)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string");
    output(msg);
    ExitProcess(1);
}

void usage(void) { fatal_string(MSG_USAGE); }
