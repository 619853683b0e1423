// FormatMessageW over the platform's own message texts, and the local heap
// (LocalAlloc/LocalFree) whose blocks FORMAT_MESSAGE_ALLOCATE_BUFFER returns.
//
// The texts end without a line break: callers add their own. A text that names
// a file carries the insert %1.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.h"
#include "quor/debug.h"
#include "wcrt.h"
#include "winbase.h"

// Turns a message number or a caller's own string into finished UTF-16 text, and supplies the
// malloc-backed heap that can carry the result. FormatMessageW picks the source text, from the
// fixed table or from lpSource, and expand builds the whole result in a local string. Only then is
// it copied out, to the caller's buffer or to a fresh LocalAlloc block which the caller releases
// with LocalFree. Failures return 0 with the last error set, before anything is written through
// lpBuffer.
QUOR_DEFINE_DEBUG_CHANNEL(message);
QUOR_DEFAULT_DEBUG_CHANNEL(message);

namespace {

struct message_text {
    DWORD code;
    const char16_t *text;
};

// These texts go through expand like a caller's string, so a literal percent sign in one would
// have to be written as %%. A text with %1 can be formatted only with an argument array or with
// FORMAT_MESSAGE_IGNORE_INSERTS; without either, the call fails with ERROR_INVALID_PARAMETER.
constexpr message_text messages[] = {
    {ERROR_SUCCESS, u"The operation finished without error."},
    {ERROR_INVALID_FUNCTION, u"This function is not available here."},
    {ERROR_FILE_NOT_FOUND, u"There is no file named %1."},
    {ERROR_PATH_NOT_FOUND, u"A folder on the way to %1 does not exist."},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open at once."},
    {ERROR_ACCESS_DENIED, u"You are not allowed to use %1."},
    {ERROR_INVALID_HANDLE, u"The handle given does not refer to an open object of the right kind."},
    {ERROR_NOT_ENOUGH_MEMORY, u"There was not enough memory to finish the operation."},
    {ERROR_BAD_ENVIRONMENT,
     u"The arguments and the environment for %1 are together larger than this system lets a program start with."},
    {ERROR_BAD_FORMAT, u"%1 is not in a format this system can load."},
    {ERROR_OUTOFMEMORY, u"Memory ran out before the operation could finish."},
    {ERROR_NO_MORE_FILES, u"No further files match."},
    {ERROR_SHARING_VIOLATION, u"%1 cannot be used now because another program holds it."},
    {ERROR_NOT_SUPPORTED, u"This request is not supported."},
    {ERROR_FILE_EXISTS, u"%1 already exists."},
    {ERROR_INVALID_PARAMETER, u"A value passed to the operation is not valid."},
    {ERROR_BROKEN_PIPE, u"The other end of the pipe has been closed."},
    {ERROR_ALREADY_EXISTS, u"%1 already exists and was opened."},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer given is too small for the result."},
    {ERROR_INVALID_NAME, u"The name %1 is not a valid file, folder or volume name."},
    {ERROR_MOD_NOT_FOUND, u"The module %1 could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The module has no entry point of that name."},
    {ERROR_BAD_EXE_FORMAT, u"%1 cannot be run as a program on this system."},
    {ERROR_ENVVAR_NOT_FOUND, u"That environment variable is not set."},
    {ERROR_FILENAME_EXCED_RANGE, u"The name %1 is too long."},
    {ERROR_EXE_MACHINE_TYPE_MISMATCH, u"%1 is built for a different machine type than the one asked for."},
    {ERROR_DIRECTORY, u"%1 is not a folder that can be used as a working directory."},
    {ERROR_NOT_OWNER, u"The calling thread does not own this object."},
    {ERROR_MR_MID_NOT_FOUND, u"No text is known for this message number."},
    {ERROR_NO_ASSOCIATION, u"No program is set up to open %1."},
    {ERROR_DDE_FAIL, u"The program that was to open %1 did not answer the request."},
    {ERROR_DEVICE_NOT_CONNECTED,
     u"The program that opens %1 needs a terminal: there is no desktop to open a terminal window on, and no terminal here."},
    {ERROR_PRIVILEGE_NOT_HELD, u"You lack a privilege that this operation needs."},
    {ERROR_NO_SYSTEM_RESOURCES,
     u"There are not enough resources for another process: a limit on the number of processes was reached "
     u"(the user's, set with ulimit -u, or the system's)."},
    {ERROR_BAD_CONFIGURATION,
     u"The desktop entry of the application that is to open %1 cannot be used; an err line on standard error says "
     u"which entry and why."},
    {ERROR_TIMEOUT, u"The operation did not finish in the time allowed."},
    {ERROR_PROCESS_ABORTED,
     u"A process that the operation needed ended before its part was done: the terminal before it started the "
     u"program, or the console's relay before it told how the program ended."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, u"The module has no resources of the requested type."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, u"The module has no resource with the requested id."},
    {ERROR_CANT_RESOLVE_FILENAME, u"The name %1 could not be turned into a file."},
};

constexpr const char16_t *system_text(DWORD code)
{
    // A linear search in which the first entry with the code wins, so a second entry for the same
    // code would never be reached.
    for (const message_text &m : messages)
        if (m.code == code)
            return m.text;
    return nullptr;
}

// Expands the inserts of text: %1 to %99 from the argument array (wide string
// pointers), %% a percent, %n a line break, %0 ends the text; any other
// character after % stands for itself. False when an insert has no argument.
bool expand(const char16_t *text, DWORD flags, const DWORD_PTR *args, std::u16string &out)
{
    // The text is taken over verbatim: %1, %n and %% stay in the output as written, and no
    // argument is read.
    if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
        out = text;
        return true;
    }
    for (const char16_t *p = text; *p; p++) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        // Steps onto the character after the percent sign; the loop's own p++ then moves past it.
        char16_t c = *++p;
        // A percent sign at the very end stands for itself. Leaving the loop here matters, because
        // p is already on the terminator and another p++ would run past it.
        if (!c) {
            out.push_back(u'%');
            break;
        }
        // Only a 0 directly after the percent sign ends the text; in %10 the 0 is read below as
        // the second digit of the insert number.
        if (c == u'0')
            break;
        if (c == u'n') {
            out += u"\r\n";
            continue;
        }
        if (c < u'1' || c > u'9') {
            out.push_back(c);
            continue;
        }
        unsigned index = unsigned(c - u'0');
        // At most two digits belong to the number: %12 gives 1 * 10 + 2 = 12 and so args[11],
        // while %123 is insert 12 followed by a plain 3.
        if (p[1] >= u'0' && p[1] <= u'9')
            index = index * 10 + unsigned(*++p - u'0');
        if (p[1] == u'!') {
            // A printf-style format for the insert: only strings are inserted here.
            const char16_t *end = p + 2;
            while (*end && *end != u'!')
                end++;
            std::u16string_view conversion(p + 2, size_t(end - (p + 2)));
            if (!*end || (conversion != u"s" && conversion != u"ls" && conversion != u"ws"))
                return false;
            // Leaves p on the closing exclamation mark, which the loop's p++ skips: for %1!s! the
            // output holds the argument alone.
            p = end;
        }
        if (!args)
            return false;
        // Insert numbers count from 1, the array from 0. The array carries no length, so the
        // caller must supply an element for the highest number the text uses; a null element is
        // written as (null).
        auto *s = reinterpret_cast<const WCHAR *>(args[index - 1]);
        out += s ? s : u"(null)";
    }
    return true;
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    TRACE("(0x%x, %p, %u, 0x%x, %p, %u, %p)\n", dwFlags, lpSource, dwMessageId, dwLanguageId,
          static_cast<void *>(lpBuffer), nSize, static_cast<void *>(Arguments));
    // Needed in both modes: lpBuffer is either the target buffer or the address of the pointer
    // variable that receives the new block.
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char16_t *text = nullptr;
    // The string source is tested first, so it wins when both source flags are set, and
    // dwMessageId is then not used to find the text.
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        text = static_cast<const char16_t *>(lpSource);
        if (!text) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
        text = system_text(dwMessageId);
        if (!text) {
            TRACE("no text for %u\n", dwMessageId);
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
    } else {
        FIXME("no message source in flags 0x%x\n", dwFlags);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    // Only argument arrays are read: a va_list of inserts is not supported.
    const DWORD_PTR *args = nullptr;
    // In this mode the parameter declared as a va_list pointer is really the address of an array
    // of pointer-sized values. Without the flag args stays null, and expand fails at the first
    // insert it meets.
    if (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
        args = reinterpret_cast<const DWORD_PTR *>(Arguments);
    else if (Arguments && !(dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS))
        FIXME("va_list inserts are not supported\n");

    std::u16string out;
    if (!expand(text, dwFlags, args, out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Here nSize is a minimum size in characters, not a limit: a result of 10 characters takes
        // 11 with its terminator when nSize is 0, and 64 when nSize is 64.
        size_t chars = out.size() + 1 > nSize ? out.size() + 1 : nSize;
        auto *block = static_cast<WCHAR *>(LocalAlloc(0, chars * sizeof(WCHAR)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(block, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        // lpBuffer really points to the caller's pointer variable.
        memcpy(static_cast<void *>(lpBuffer), &block, sizeof(block));
    } else {
        // The terminator must fit too: a text of 5 characters needs nSize of at least 6. A short
        // buffer is left untouched rather than filled with a cut text.
        if (out.size() + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(lpBuffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    }
    TRACE("-> %s\n", debugstr_w(out.c_str()));
    // The count leaves out the terminator. An empty result also returns 0, but this path sets no
    // last error.
    return DWORD(out.size());
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // LMEM_ZEROINIT; the other flags (movable memory) have no meaning here.
    constexpr UINT zero_init = 0x40;
    // A request for zero bytes is raised to one, so that a null result can only mean that memory
    // ran out.
    void *p = (uFlags & zero_init) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    // The block must come from LocalAlloc, or be null, which free ignores. The null return is the
    // platform's sign of success.
    free(hMem);
    return nullptr;
}
