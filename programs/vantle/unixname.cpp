// Unix file names: a host path given with /unix or /progIDOpen, or as the
// target or folder of the host syntax, is opened in the host name space
// ("\\?\unix" followed by the path; a relative one from the current folder)
// to learn its drive-letter name; for /unix the folder of that name becomes
// the working directory.
#include <cstdlib>
#include <cstring>

#include "vantle.h"

static const WCHAR unix_prefix[] = u"\\\\?\\unix";
#define UNIX_PREFIX_LEN 8

LPWSTR get_dos_filename(LPCWSTR unix_file, struct launch_error *error)
{
    DWORD code;
    LPWSTR name = dos_name_of(unix_file, &code);
    if (!name && code == ERROR_OUTOFMEMORY)
        set_ending(error, END_FAILURE, MSG_EXEC_FAILED, code, unix_file);
    else if (!name)
        *error = {END_UNIX_NAME, 0, code, unix_file, NULL, 0};
    return name;
}

// The host path of the current folder, from its platform name: the host
// name space's form as it stands, a name on drive Z: (the host root) with its
// backslashes as slashes. NULL with *error when it is neither or memory runs
// out.
static LPWSTR host_current_folder(DWORD *error)
{
    DWORD size = GetCurrentDirectoryW(0, NULL);
    LPWSTR name = size ? (LPWSTR)malloc(size * sizeof(WCHAR)) : NULL;
    *error = size && !name ? ERROR_OUTOFMEMORY : ERROR_PATH_NOT_FOUND;
    if (!name || GetCurrentDirectoryW(size, name) >= size) {
        free(name);
        return NULL;
    }
    if (!wcsncmp(name, unix_prefix, UNIX_PREFIX_LEN)) {
        memmove(name, name + UNIX_PREFIX_LEN, (wcslen(name) - UNIX_PREFIX_LEN + 1) * sizeof(WCHAR));
        return name;
    }
    if ((name[0] != 'Z' && name[0] != 'z') || name[1] != ':') {
        free(name);
        return NULL;
    }
    memmove(name, name + 2, (wcslen(name) - 2 + 1) * sizeof(WCHAR));
    for (LPWSTR c = name; *c; c++)
        if (*c == '\\')
            *c = '/';
    return name;
}

// A relative host path from the current folder's, as a new string; NULL with
// *error when the current folder has no host path or memory runs out.
static LPWSTR from_current_folder(LPCWSTR unix_file, DWORD *error)
{
    LPWSTR folder = host_current_folder(error);
    if (!folder)
        return NULL;
    size_t folder_len = wcslen(folder), file_len = wcslen(unix_file);
    LPWSTR absolute = (LPWSTR)malloc((folder_len + file_len + 2) * sizeof(WCHAR));
    if (absolute) {
        memcpy(absolute, folder, folder_len * sizeof(WCHAR));
        absolute[folder_len] = '/';
        memcpy(absolute + folder_len + 1, unix_file, (file_len + 1) * sizeof(WCHAR));
    } else {
        *error = ERROR_OUTOFMEMORY;
    }
    free(folder);
    return absolute;
}

LPWSTR dos_name_of(LPCWSTR unix_file, DWORD *error)
{
    if (unix_file[0] != '/') {
        LPWSTR absolute = from_current_folder(unix_file, error);
        LPWSTR name = absolute ? dos_name_of(absolute, error) : NULL;
        free(absolute);
        return name;
    }
    size_t unix_len = wcslen(unix_file);
    DWORD size, len;
    LPWSTR path;
    HANDLE handle;

    // The prefix, the path and a terminator must be countable in a DWORD.
    if (unix_len > (DWORD)-1 - (UNIX_PREFIX_LEN + 1)) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return NULL;
    }
    size = (DWORD)unix_len + UNIX_PREFIX_LEN + 1;
    path = (LPWSTR)malloc(size * sizeof(WCHAR));
    if (!path) {
        *error = ERROR_OUTOFMEMORY;
        return NULL;
    }
    wcscpy_s(path, size, unix_prefix);
    wcscat_s(path, size, unix_file);

    handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        free(path);
        return NULL;
    }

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

    if (!result)
        return NULL;
    memcpy(result, path, (len - 1) * sizeof(WCHAR));
    result[len - 1] = 0;
    return result;
}
