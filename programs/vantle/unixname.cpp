// Unix file names: a host path given with /unix or /progIDOpen is opened in the
// host name space ("\\?\unix" followed by the path) to learn its drive-letter
// name, and the folder of that name becomes the working directory.
#include <cstring>

#include "vantle.h"

static const WCHAR unix_prefix[] = u"\\\\?\\unix";
#define UNIX_PREFIX_LEN 8

LPWSTR get_dos_filename(LPCWSTR unix_file)
{
    size_t unix_len = wcslen(unix_file);
    DWORD size, len;
    LPWSTR path;
    HANDLE handle;

    // The prefix, the path and a terminator must be countable in a DWORD.
    if (unix_len > (DWORD)-1 - (UNIX_PREFIX_LEN + 1))
        fatal_string(MSG_UNIX_FAILED);
    size = (DWORD)unix_len + UNIX_PREFIX_LEN + 1;
    path = (LPWSTR)malloc(size * sizeof(WCHAR));
    if (!path)
        fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, unix_file);
    wcscpy_s(path, size, unix_prefix);
    wcscat_s(path, size, unix_file);

    handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        fatal_string(MSG_UNIX_FAILED);

    len = GetFinalPathNameByHandleW(handle, path, size, 0);
    if (len > size) {
        // The final name is longer than the name given (a symbolic link on the
        // way, say): ask again with room for it rather than passing on a name
        // the buffer could not hold.
        LPWSTR longer = (LPWSTR)malloc((size_t)len * sizeof(WCHAR));
        if (longer) {
            DWORD got = GetFinalPathNameByHandleW(handle, longer, len, 0);
            if (got > 0 && got < len) {
                free(path);
                path = longer;
                size = len;
                len = got;
            } else {
                free(longer);
            }
        }
    }
    CloseHandle(handle);

    // "\\?\X:\..." becomes the plain drive-letter name "X:\...", moved to the
    // start of the block, which is then the name's own: it lives until the
    // process ends and stays reachable through the request.
    if (len >= 7 && len < size && path[5] == ':')
        memmove(path, path + 4, (len - 4 + 1) * sizeof(WCHAR));
    return path;
}

LPWSTR get_parent_dir(LPCWSTR path)
{
    // A name in the host name space keeps the host's separator, and a
    // backslash there is part of a file name ("probe\\" is a name of its own).
    BOOL host_name = wcsncmp(path, unix_prefix, UNIX_PREFIX_LEN) == 0 && path[UNIX_PREFIX_LEN] == '/';
    const WCHAR *last = wcsrchr(path, host_name ? '/' : '\\');
    size_t len = last ? (size_t)(last - path) + 1 : 1;
    // The host root keeps its slash.
    if (host_name && last == path + UNIX_PREFIX_LEN)
        len++;
    LPWSTR result = (LPWSTR)malloc(len * sizeof(WCHAR));

    // Going on without the folder would start the file in the wrong directory.
    if (!result)
        fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, path);
    memcpy(result, path, (len - 1) * sizeof(WCHAR));
    result[len - 1] = 0;
    return result;
}
