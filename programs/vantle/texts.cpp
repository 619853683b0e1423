// The launcher's user-facing texts: writing them (a name as its own bytes),
// names shown safely on a console and as the user gave them, the message
// texts of the string table, the fatal exits that end the process with status
// 1 after a message, the usage errors of the host syntax (status 2), the
// help and version asked for (status 0), and end_with, which picks among them
// as a launch_error says. The platform syntax writes its texts
// to standard output as the platform's command does; the host syntax writes a
// failure as one line on standard error, as the host's commands do. What the
// texts know of the launch (its syntax, the names given) comes in as its
// launch_texts record.
#include <cstdlib>
#include <cstring>

#include "quor/debug.h"
#include "quor/terminal_text.h"
#include "vantle.h"

QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

// LoadStringW truncates to the buffer; the launcher's texts are shorter.
#define MESSAGE_BUFFER_CHARS 2048

// The handle failure texts are written to.
static HANDLE failure_handle(const struct launch_texts *texts)
{
    return GetStdHandle(texts->host ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

// Writes message to out. The launcher's own texts are ASCII; what else they
// hold are the names the user gave, which are written as their own host bytes
// whatever the locale's character set: a name converted into a character set
// that cannot hold it would name another file. A console of a UTF-8 locale
// gets the text through the console, which writes the same bytes.
static void write_text(HANDLE out, LPCWSTR message)
{
    DWORD count;
    size_t wlen = wcslen(message);

    if (!wlen)
        return;
    if (GetOEMCP() == CP_UTF8 && WriteConsoleW(out, message, (DWORD)wlen, &count, NULL))
        return;

    int len = WideCharToMultiByte(CP_UTF8, 0, message, (int)wlen, NULL, 0, NULL, NULL);
    if (len <= 0)
        return;
    char *bytes = (char *)malloc((size_t)len);
    if (!bytes)
        return;
    WideCharToMultiByte(CP_UTF8, 0, message, (int)wlen, bytes, len, NULL, NULL);
    WriteFile(out, bytes, (DWORD)len, &count, NULL);
    free(bytes);
}

static void output(LPCWSTR message) { write_text(GetStdHandle(STD_OUTPUT_HANDLE), message); }

void show_name_as(struct launch_texts *texts, LPCWSTR held, LPCWSTR given)
{
    if (!held || !given || held == given)
        return;
    for (auto &entry : texts->given_names) {
        if (!entry.held || entry.held == held) {
            entry.held = held;
            entry.given = given;
            return;
        }
    }
}

static LPCWSTR as_given(const struct launch_texts *texts, LPCWSTR name)
{
    for (const auto &entry : texts->given_names)
        if (name && entry.held == name)
            return entry.given;
    return name;
}

void name_application(struct launch_texts *texts, LPCWSTR desktop_id) { texts->application_id = desktop_id; }

// What to do about a document that no application opens: install the
// application asked for, or choose one for the document's type. The text
// and its insert in *insert (a block of the caller's of size characters);
// 0 when there is nothing to say.
static int association_note(const struct launch_texts *texts, LPCWSTR filename, WCHAR *insert, DWORD size)
{
    DWORD len = size;
    if (texts->application_id) {
        if (AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_FRIENDLYAPPNAME, texts->application_id, NULL, insert, &len) ==
            S_OK)
            return 0;
        wcscpy_s(insert, size, texts->application_id);
        return MSG_UNKNOWN_APPLICATION;
    }
    if (!filename || AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_CONTENTTYPE, filename, NULL, insert, &len) != S_OK)
        return 0;
    return MSG_TYPE_WITHOUT_APPLICATION;
}

void hint_title_if_missing(struct launch_texts *texts, LPCWSTR target) { texts->title_hint_target = target; }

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
static LPCWSTR shown_name(const struct launch_texts *texts, LPCWSTR name, HANDLE out)
{
    DWORD mode;

    name = as_given(texts, name);
    if (!name || !GetConsoleMode(out, &mode))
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

static void write_string(const struct launch_texts *texts, HANDLE out, int which, LPCWSTR insert, LPCWSTR second);

// msg, ": ", the system's text for error_code with filename as its insert, and
// a line end; in the host syntax "vantle: " and the system's text alone, on
// standard error. An empty name (/d "") is shown as "", so that the text still
// reads as naming something. A missing target that may be a title typed with
// one pair of quotes gets a hint on a line of its own.
static void write_failure(const struct launch_texts *texts, LPCWSTR msg, DWORD error_code, LPCWSTR filename)
{
    BOOL host_texts = texts->host;
    HANDLE out = failure_handle(texts);
    DWORD_PTR args[1] = {(DWORD_PTR)(filename && !*filename ? u"\"\"" : shown_name(texts, filename, out))};
    LPWSTR text = NULL;
    WCHAR insert[256];
    int note = error_code == ERROR_NO_ASSOCIATION ? association_note(texts, filename, insert, 256) : 0;

    write_text(out, host_texts ? u"vantle: " : msg);
    if (!host_texts)
        write_text(out, u": ");
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       NULL, error_code, 0, (LPWSTR)&text, 0, reinterpret_cast<va_list *>(args))) {
        write_text(out, text);
        LocalFree(text);
        // The host syntax's failure is one line: the note goes on it.
        write_text(out, host_texts && note ? u" " : u"\n");
    } else {
        ERR_FN("fatal_error", "FormatMessage failed\n");
    }
    if (note)
        write_string(texts, out, note, insert, NULL);
    if (!host_texts && texts->title_hint_target && filename == texts->title_hint_target &&
        (error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND))
        write_string(texts, out, MSG_TITLE_HINT, filename, NULL);
}

void fatal_error(const struct launch_texts *texts, LPCWSTR msg, DWORD error_code, LPCWSTR filename)
{
    write_failure(texts, msg, error_code, filename);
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

void fatal_string_error(const struct launch_texts *texts, int which, DWORD error_code, LPCWSTR filename)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string_error");
    fatal_error(texts, msg, error_code, filename);
}

// Text `which` with its inserts %1 and %2 replaced by insert and second, on
// standard output.
static void output_string(const struct launch_texts *texts, int which, LPCWSTR insert, LPCWSTR second = NULL)
{
    write_string(texts, GetStdHandle(STD_OUTPUT_HANDLE), which, insert, second);
}

// Text `which` with its inserts, written to out.
static void write_string(const struct launch_texts *texts, HANDLE out, int which, LPCWSTR insert, LPCWSTR second)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];
    DWORD_PTR args[2] = {(DWORD_PTR)shown_name(texts, insert, out), (DWORD_PTR)shown_name(texts, second, out)};
    LPWSTR text = NULL;

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "output_string");
    if (!msg[0])
        return;
    if (!FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                        msg, 0, 0, (LPWSTR)&text, 0, reinterpret_cast<va_list *>(args))) {
        ERR_FN("output_string", "FormatMessage failed\n");
        return;
    }
    write_text(out, text);
    LocalFree(text);
}

// fatal_string_error, then text `note` about filename on a line of its own.
[[noreturn]] static void fatal_string_error_note(const struct launch_texts *texts, int which, DWORD error_code,
                                                 LPCWSTR filename, int note)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    if (texts->host) {
        write_text(failure_handle(texts), u"vantle: ");
        write_string(texts, failure_handle(texts), note, filename, NULL);
        ExitProcess(1);
    }
    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string_error");
    write_failure(texts, msg, error_code, filename);
    output_string(texts, note, filename);
    ExitProcess(1);
}

// The translation of unix_file failed with error_code: the platform's text
// and the reason, then status 1.
[[noreturn]] static void unix_name_failed(const struct launch_texts *texts, LPCWSTR unix_file, DWORD error_code)
{
    if (texts->host)
        fatal_error(texts, NULL, error_code, unix_file);
    WCHAR msg[MESSAGE_BUFFER_CHARS];
    load_message(MSG_UNIX_FAILED, msg, MESSAGE_BUFFER_CHARS, "fatal_string");
    output(msg);
    // The platform's text ends without a line end; the reason follows on a
    // line of its own.
    output(u"\n");
    output_string(texts,
                  error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND ? MSG_UNIX_MISSING
                                                                                          : MSG_UNIX_UNREADABLE,
                  unix_file);
    ExitProcess(1);
}

// A usage error of the host syntax: "vantle: ", text `which` about option
// (and value), "Try 'vantle --help'." on standard error, status 2.
[[noreturn]] static void usage_error(const struct launch_texts *texts, int which, LPCWSTR option, LPCWSTR value)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    write_text(err, u"vantle: ");
    write_string(texts, err, which, option, value);
    write_text(err, u" Try 'vantle --help'.\n");
    ExitProcess(2);
}

void warning_string(const struct launch_texts *texts, int which, LPCWSTR insert, LPCWSTR second)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    write_text(err, u"vantle: warning: ");
    write_string(texts, err, which, insert, second);
}

[[noreturn]] static void fatal_string(int which)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(which, msg, MESSAGE_BUFFER_CHARS, "fatal_string");
    output(msg);
    ExitProcess(1);
}

void usage(void) { fatal_string(MSG_USAGE); }

// usage, then text `note` about insert (and second) on a line of its own.
[[noreturn]] static void usage_note(const struct launch_texts *texts, int note, LPCWSTR insert, LPCWSTR second)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(MSG_USAGE, msg, MESSAGE_BUFFER_CHARS, "fatal_string");
    output(msg);
    output_string(texts, note, insert, second);
    ExitProcess(1);
}

// --help and -h: asked for, so not a failure. Both syntaxes: the
// platform's, then the host's.
[[noreturn]] static void help(void)
{
    WCHAR msg[MESSAGE_BUFFER_CHARS];

    load_message(MSG_USAGE, msg, MESSAGE_BUFFER_CHARS, "help");
    output(msg);
    load_message(MSG_HOST_USAGE, msg, MESSAGE_BUFFER_CHARS, "help");
    output(u"\n");
    output(msg);
    ExitProcess(0);
}

// --version: "vantle VERSION", status 0.
[[noreturn]] static void version(void)
{
    output(u"vantle " QUOR_VERSION "\n"
           u"Copyright (c) the vantle developers.\n"
           u"License MIT: the Expat license <https://opensource.org/license/mit>.\n"
           u"This is free software: you are free to change and redistribute it.\n"
           u"There is NO WARRANTY, to the extent permitted by law.\n");
    ExitProcess(0);
}

BOOL set_ending(struct launch_error *error, enum launch_ending ending, int which, DWORD error_code, LPCWSTR name,
                LPCWSTR second, int note)
{
    // Field by field: option may hold the name already.
    error->ending = ending;
    error->which = which;
    error->error_code = error_code;
    error->name = name;
    error->second = second;
    error->note = note;
    return FALSE;
}

void end_with(const struct launch_texts *texts, const struct launch_error *error)
{
    switch (error->ending) {
    case END_FAILURE:
        if (!error->which)
            fatal_error(texts, NULL, error->error_code, error->name);
        fatal_string_error(texts, error->which, error->error_code, error->name);
    case END_FAILURE_NOTE:
        fatal_string_error_note(texts, error->which, error->error_code, error->name, error->note);
    case END_UNIX_NAME:
        unix_name_failed(texts, error->name, error->error_code);
    case END_USAGE:
        if (error->note)
            usage_note(texts, error->note, error->name, error->second);
        usage();
    case END_USAGE_ERROR:
        usage_error(texts, error->which, error->name, error->second);
    case END_HELP:
        help();
    case END_VERSION:
        version();
    }
    ExitProcess(1);
}
