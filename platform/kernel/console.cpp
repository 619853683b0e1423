// Console output: the standard handles, GetConsoleMode and WriteConsoleW on a
// terminal, and WriteFile for bytes on a standard stream or an open file.
#include <cerrno>
#include <string>
#include <unistd.h>

#include "kernel_internal.h"
#include "quor/debug.h"
#include "winbase.h"

QUOR_DEFINE_DEBUG_CHANNEL(console);
QUOR_DEFAULT_DEBUG_CHANNEL(console);

namespace {

struct std_stream final : quor::host::object {
    explicit std_stream(int d) : object(kind::std_stream), fd(d) {}
    const int fd;
};

// Never destroyed: the standard handles stay valid while the process runs,
// including in static constructors and atexit handlers.
std_stream *const *streams()
{
    static std_stream *const s[3] = {new std_stream(0), new std_stream(1), new std_stream(2)};
    return s;
}

// Writes every byte, retrying interrupted and short writes. False with errno
// set when the descriptor fails; *done counts what was written.
bool write_all(int fd, const char *p, size_t n, size_t *done)
{
    *done = 0;
    while (*done < n) {
        ssize_t w = write(fd, p + *done, n - *done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        *done += size_t(w);
    }
    return true;
}

}  // namespace

namespace quor::kernel {

int std_stream_fd(HANDLE h)
{
    for (int i = 0; i < 3; i++)
        if (h == static_cast<const host::object *>(streams()[i]))
            return streams()[i]->fd;
    return -1;
}

}  // namespace quor::kernel

HANDLE GetStdHandle(DWORD nStdHandle)
{
    int fd;
    switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return static_cast<quor::host::object *>(streams()[fd]);
}

BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode)
{
    int fd = quor::kernel::std_stream_fd(hConsoleHandle);
    if (fd < 0 || !lpMode || !isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpMode = fd == 0 ? ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT
                      : ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    return TRUE;
}

BOOL WriteConsoleW(HANDLE hConsoleOutput, const void *lpBuffer, DWORD nNumberOfCharsToWrite,
                   LPDWORD lpNumberOfCharsWritten, LPVOID)
{
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = 0;
    int fd = quor::kernel::std_stream_fd(hConsoleOutput);
    if (fd < 0 || !isatty(fd)) {
        TRACE("%p is not a console\n", hConsoleOutput);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (nNumberOfCharsToWrite && !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The terminal gets the bytes of the OEM code page, as redirected output
    // does, so that both show the same text for the same locale.
    auto *text = static_cast<LPCWSTR>(lpBuffer);
    std::string bytes;
    if (nNumberOfCharsToWrite) {
        UINT cp = GetOEMCP();
        int n = WideCharToMultiByte(cp, 0, text, int(nNumberOfCharsToWrite), nullptr, 0, nullptr, nullptr);
        if (n <= 0)
            return FALSE;
        bytes.resize(size_t(n));
        WideCharToMultiByte(cp, 0, text, int(nNumberOfCharsToWrite), bytes.data(), n, nullptr, nullptr);
    }
    size_t done;
    if (!write_all(fd, bytes.data(), bytes.size(), &done)) {
        quor::host::set_error_from_errno(errno);
        return FALSE;
    }
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPVOID lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    int fd = quor::kernel::std_stream_fd(hFile);
    if (fd < 0) {
        // A file opened with CreateFileW; lookup sets the error when it is not.
        auto *file =
            static_cast<quor::kernel::file_object *>(quor::host::lookup(hFile, quor::host::object::kind::file));
        if (!file)
            return FALSE;
        fd = file->fd;
    }
    if ((nNumberOfBytesToWrite && !lpBuffer) || lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t done;
    bool ok = write_all(fd, static_cast<const char *>(lpBuffer), nNumberOfBytesToWrite, &done);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = DWORD(done);
    if (!ok) {
        quor::host::set_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}
