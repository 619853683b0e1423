// Files and names: the current directory, full path names, attributes,
// CreateFileW on files and folders, the final name of an open file, and the
// test of a folder a process is to start in.
// Names become host paths through quor::host::host_path_from_name; wildcard
// search lives in find.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kernel_internal.h"
#include "quor/debug.h"
#include "winbase.h"

QUOR_DEFINE_DEBUG_CHANNEL(file);
QUOR_DEFAULT_DEBUG_CHANNEL(file);

namespace quor::kernel {

file_object::file_object(int descriptor, std::string path)
    : object(kind::file), fd(descriptor), host_path(std::move(path))
{
}

file_object::~file_object()
{
    if (fd >= 0)
        close(fd);
}

bool enterable_folder(const std::string &host_path)
{
    // Entering a folder takes search permission on it, which stat does not.
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           faccessat(AT_FDCWD, host_path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace quor::kernel

namespace {

// The platform's result for a string into a caller's buffer: the characters
// written without the terminator, or the size needed with it.
DWORD copy_out(const std::u16string &s, LPWSTR buffer, DWORD size)
{
    if (!buffer || size <= s.size())
        return DWORD(s.size() + 1);
    memcpy(buffer, s.data(), s.size() * sizeof(WCHAR));
    buffer[s.size()] = 0;
    return DWORD(s.size());
}

DWORD fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

}  // namespace

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    std::u16string cwd;
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!quor::host::current_directory_name(cwd, &error))
        return fail(error);
    return copy_out(cwd, lpBuffer, nBufferLength);
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart)
{
    if (!lpFileName)
        return fail(ERROR_INVALID_PARAMETER);
    std::u16string full;
    DWORD error = ERROR_INVALID_NAME;
    if (!quor::host::full_path_name(lpFileName, full, &error)) {
        TRACE("%s: error %u\n", debugstr_w(lpFileName), error);
        return fail(error);
    }
    DWORD len = copy_out(full, lpBuffer, nBufferLength);
    if (len == full.size() && lpFilePart) {
        size_t slash = full.find_last_of(u'\\');
        *lpFilePart = full.back() == u'\\' || slash == std::u16string::npos ? nullptr : lpBuffer + slash + 1;
    }
    return len;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    quor::host::resolved_name found;
    if (!quor::host::resolve_name(lpFileName, found, &error, quor::host::resolve_use::check)) {
        TRACE("%s: error %u\n", debugstr_w(lpFileName), error);
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string &path = found.host_path;
    // The lookup may have answered already, from its own stat of the path or
    // from the folder's names.
    if (found.present())
        return quor::kernel::attributes_from_mode(found.st.st_mode);
    if (found.what == quor::host::resolved_name::kind::absent) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        // A link whose target is gone is still a name that exists.
        if (err == ENOENT && lstat(path.c_str(), &st) == 0)
            return FILE_ATTRIBUTE_REPARSE_POINT;
        SetLastError(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : quor::host::error_from_errno(err));
        return INVALID_FILE_ATTRIBUTES;
    }
    return quor::kernel::attributes_from_mode(st.st_mode);
}

DWORD quor::kernel::attributes_from_mode(unsigned int mode)
{
    DWORD a = 0;
    if (S_ISDIR(mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(mode & S_IWUSR))
        a |= FILE_ATTRIBUTE_READONLY;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    TRACE("%s access %#x disposition %u flags %#x\n", debugstr_w(lpFileName), dwDesiredAccess,
          dwCreationDisposition, dwFlagsAndAttributes);
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool want_read = dwDesiredAccess & GENERIC_READ;
    bool want_write = dwDesiredAccess & GENERIC_WRITE;
    int flags = O_CLOEXEC | O_NOCTTY | (want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
        if (!want_write) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool folders = dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;
    // Asked for no data access: opened for its name and attributes only, which
    // needs no permission on the file itself.
    if (!want_read && !want_write && !(flags & (O_CREAT | O_TRUNC)))
        flags = O_PATH | O_CLOEXEC;

    std::string path;
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (!quor::host::host_path_from_name(lpFileName, path, &error)) {
        TRACE("%s: error %u\n", debugstr_w(lpFileName), error);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    // A file this call may create, replace or change: what the memo of names
    // remembers may no longer be so.
    if (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
        quor::host::forget_names();

    // Whether the file was there before, for the dispositions that report it.
    struct stat st;
    bool existed = (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) &&
                   stat(path.c_str(), &st) == 0;
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // Not blocking on a FIFO with no writer; cleared once open.
    int fd = open(path.c_str(), flags | O_NONBLOCK, mode);
    if (fd < 0 && errno == EISDIR && folders &&
        (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == OPEN_ALWAYS)) {
        // A folder opens for its name and attributes, never for writing data.
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        DWORD code = err == ENOTDIR ? ERROR_PATH_NOT_FOUND : quor::host::error_from_errno(err);
        TRACE("%s: %s, error %u\n", path.c_str(), strerror(err), code);
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) && !folders)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return static_cast<quor::host::object *>(new quor::kernel::file_object(fd, std::move(path)));
}

DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags)
{
    auto *f = static_cast<quor::kernel::file_object *>(quor::host::lookup(hFile, quor::host::object::kind::file));
    if (!f)
        return 0;
    // Only the normalised name with its drive letter is offered.
    if (dwFlags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS))
        return fail(ERROR_INVALID_PARAMETER);

    // The descriptor's own name follows renames and has every link resolved.
    std::string path;
    std::string link = "/proc/self/fd/" + std::to_string(f->fd);
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    if (n > 0 && size_t(n) < sizeof(buf) && buf[0] == '/') {
        path.assign(buf, size_t(n));
        // An open file whose name was removed still has that name here.
        static constexpr std::string_view removed = " (deleted)";
        struct stat st;
        if (path.size() > removed.size() && path.ends_with(removed) && lstat(path.c_str(), &st) != 0)
            path.resize(path.size() - removed.size());
    } else {
        char *real = realpath(f->host_path.c_str(), nullptr);
        if (!real)
            return fail(quor::host::error_from_errno(errno));
        path = real;
        free(real);
    }
    std::u16string name = quor::host::name_from_host_path(path);
    if (name.compare(0, 4, u"\\\\?\\") != 0)
        name = u"\\\\?\\" + name;
    return copy_out(name, lpszFilePath, cchFilePath);
}
