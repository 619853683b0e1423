// The launcher's user-facing texts: writing to standard output (console or OEM
// code page), names shown safely on a console, the message texts of the string
// table, the fatal exits that end the process with status 1 after a message,
// and the help and version asked for (status 0).
#include <cstdlib>

#include "quor/debug.h"
#include "quor/terminal_text.h"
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

// The escaped form of a control character (\a ... \r, \ooo), as every text
// shown on a terminal escapes it, written into out; returns the number of
// characters.
static size_t escape_control(unsigned code, WCHAR *out)
{
    char form[4];
    size_t n = quor_terminal_escape(code, form);
    for (size_t i = 0; i < n; i++)
        out[i] = (WCHAR)form[i];
    return n;
}

// A name as the failure text shows it. On a console its control characters are
// shown escaped, as ls shows them on a terminal: a downloaded file's name must
// not set the terminal's title or send it any other sequence. The controls of
// C0, DEL and C1 become \a \b \t \n \v \f \r or \ooo (their code in octal), a
// host byte that is not UTF-8 (a lone U+DC80 + byte) \ooo of that byte. In a
// file or a pipe the name stays exactly as it is.
static LPCWSTR shown_name(LPCWSTR name)
{
    DWORD mode;

    if (!name || !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return name;
    size_t len = wcslen(name);
    // Each character takes 4 at most.
    if (len > ((size_t)-1 / sizeof(WCHAR) - 1) / 4)
        return u"(name too long to show)";
    LPWSTR shown = (LPWSTR)malloc((len * 4 + 1) * sizeof(WCHAR));
    if (!shown)
        return u"(no memory to show the name)";
    LPWSTR p = shown;
    for (size_t i = 0; i < len; i++) {
        WCHAR c = name[i];
        BOOL after_high = i > 0 && name[i - 1] >= 0xd800 && name[i - 1] <= 0xdbff;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            p += escape_control(c, p);
        else if (c >= 0xdc80 && c <= 0xdcff && !after_high)
            p += escape_control(c - 0xdc00, p);
        else
            *p++ = c;
    }
    *p = 0;
    return shown;
}

// msg, ": ", the system's text for error_code with filename as its insert, and
// a line end. An empty name (/d "") is shown as "", so that the text still
// reads as naming something.
static void write_failure(LPCWSTR msg, DWORD error_code, LPCWSTR filename)
{
    DWORD_PTR args[1] = {(DWORD_PTR)(filename && !*filename ? u"\"\"" : shown_name(filename))};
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
}

void fatal_error(LPCWSTR msg, DWORD error_code, LPCWSTR filename)
{
    write_failure(msg, error_code, filename);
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

void output_string(int which, LPCWSTR insert, LPCWSTR second)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];
    DWORD_PTR args[2] = {(DWORD_PTR)shown_name(insert), (DWORD_PTR)shown_name(second)};
    LPWSTR text = NULL;

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "output_string");
    if (!msg[0])
        return;
    if (!FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                        msg, 0, 0, (LPWSTR)&text, 0, reinterpret_cast<va_list *>(args))) {
        ERR_FN("output_string", "FormatMessage failed\n");
        return;
    }
    output(text);
    LocalFree(text);
}

void fatal_string_error_note(int which, DWORD error_code, LPCWSTR filename, int note)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string_error");
    write_failure(msg, error_code, filename);
    output_string(note, filename);
    ExitProcess(1);
}

void fatal_string(int which)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string");
    output(msg);
    ExitProcess(1);
}

void usage(void) { fatal_string(MSG_USAGE); }

void usage_note(int note, LPCWSTR insert, LPCWSTR second)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(MSG_USAGE, msg, MESSAGE_BUFFER_CHARS, "fatal_string");
    output(msg);
    output_string(note, insert, second);
    ExitProcess(1);
}

// --help and -h: asked for, so not a failure.
void help(void)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(MSG_USAGE, msg, MESSAGE_BUFFER_CHARS, "help");
    output(msg);
    ExitProcess(0);
}

void version(void)
{
    output(u"vantle " QUOR_VERSION "\n");
    ExitProcess(0);
}
