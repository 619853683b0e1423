// What is started: the type of an image (GetBinaryTypeW), the ELF machine it
// runs on, and the image a name stands for, where a bare "cmd.exe" that names
// nothing is the user's shell. The image file's own start is read by the host
// mapping (image_file.cpp).
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kernel_internal.h"
#include "process_internal.h"
#include "quor/debug.h"
#include "winbase.h"

QUOR_DEFAULT_DEBUG_CHANNEL(process);

namespace {

using quor::host::image_header;
using quor::host::read_image_header;
using quor::host::view;

bool executable_file(const std::string &path, const struct stat &st)
{
    return S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The platform's command interpreter, "cmd.exe" named bare, is the user's
// shell where no program of that name exists: $SHELL when it names a program,
// else /bin/sh.
bool command_interpreter(std::u16string_view name, std::string &path)
{
    std::string n = quor::host::host_from_utf16(name);
    for (auto &c : n)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (n != "cmd.exe" && n != "cmd")
        return false;
    const char *shell = getenv("SHELL");
    path = shell && shell[0] == '/' && access(shell, X_OK) == 0 ? shell : "/bin/sh";
    return true;
}

}  // namespace

namespace quor::process {

constexpr machine_name machines[] = {
    {IMAGE_FILE_MACHINE_I386, EM_386, "x86"},
    {IMAGE_FILE_MACHINE_AMD64, EM_X86_64, "amd64"},
    {IMAGE_FILE_MACHINE_ARMNT, EM_ARM, "arm"},
    {IMAGE_FILE_MACHINE_ARM64, EM_AARCH64, "arm64"},
};

const machine_name *machine_of(USHORT pe)
{
    for (const auto &k : machines)
        if (k.pe == pe)
            return &k;
    return nullptr;
}

// The ELF machine that runs the image: its own, or its interpreter's (through
// at most four "#!" levels, as the kernel allows). 0 when there is none.
uint16_t image_machine(const std::string &path, int depth)
{
    image_header h;
    if (depth > 4 || !read_image_header(path, h))
        return 0;
    if (h.elf)
        return h.machine;
    if (h.script && !h.interpreter.empty())
        return image_machine(h.interpreter, depth + 1);
    return 0;
}

// The host path of an image name; a bare "cmd.exe" that names nothing is the
// command interpreter. *found, when the lookup learned it, is the image's
// status.
bool image_host_path(LPCWSTR name, std::string &path, quor::host::object_status *found)
{
    using state = quor::host::object_status::state;
    DWORD error = ERROR_PATH_NOT_FOUND;
    quor::host::object_status status;
    if (!quor::host::host_path_from_name(name, path, &error, status)) {
        SetLastError(error);
        return false;
    }
    struct stat st;
    bool missing = status.what == state::absent ||
                   (status.what == state::unknown && stat(path.c_str(), &st) != 0 && errno == ENOENT);
    if (missing && command_interpreter(view(name), path)) {
        TRACE("no %s here: the command interpreter is %s\n", debugstr_w(name), path.c_str());
        status.what = state::unknown;
    }
    if (found)
        *found = status;
    return true;
}

}  // namespace quor::process

namespace quor::kernel {

DWORD image_type(const std::string &path, DWORD *binary_type, const struct stat *known)
{
    // Its lines are GetBinaryTypeW's, whoever asks.
    static constexpr char api[] = "GetBinaryTypeW";
    struct stat st;
    if (known)
        st = *known;
    else if (stat(path.c_str(), &st) != 0)
        return quor::host::missing_error(path, errno);
    bool executable = executable_file(path, st);
    image_header h;
    bool read = S_ISREG(st.st_mode) && read_image_header(path, h);
    if (!executable || !read || (!h.elf && !h.script)) {
        // A program the user may not execute is no document either; a script
        // without execute permission is a document of its type.
        if (read && h.elf && !executable) {
            TRACE_FN(api, "%s is an ELF image without execute permission\n", path.c_str());
            return ERROR_ACCESS_DENIED;
        }
        TRACE_FN(api, "%s is not an image the host can execute\n", path.c_str());
        return ERROR_BAD_EXE_FORMAT;
    }
    if (h.script)
        *binary_type = SCS_POSIX_BINARY;
    else
        *binary_type = h.elf_class == ELFCLASS32 ? SCS_32BIT_BINARY : SCS_64BIT_BINARY;
    TRACE_FN(api, "%s: %s, type %u\n", path.c_str(), h.script ? "script" : "ELF image", *binary_type);
    return ERROR_SUCCESS;
}

}  // namespace quor::kernel

BOOL GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType)
{
    TRACE("%s\n", debugstr_w(lpApplicationName));
    if (!lpApplicationName || !lpBinaryType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    quor::host::object_status found;
    if (!quor::process::image_host_path(lpApplicationName, path, &found))
        return FALSE;
    bool present = found.what == quor::host::object_status::state::present;
    DWORD error = quor::kernel::image_type(path, lpBinaryType, present ? &found.st : nullptr);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
