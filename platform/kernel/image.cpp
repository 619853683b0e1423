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
    // Without any execute bit no one may execute it, not even through an
    // access list (whose mask shows in the group bits): no need to ask.
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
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

// The record of an image name, looked up for a caller that opens or
// executes it; a bare "cmd.exe" that names nothing is the command
// interpreter (a record of no stat, with the interpreter's host path).
bool image_host_path(LPCWSTR name, quor::host::resolved_name &found)
{
    using kind = quor::host::resolved_name::kind;
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!quor::host::resolve_name(name, found, &error, quor::host::resolve_use::open)) {
        SetLastError(error);
        return false;
    }
    struct stat st;
    bool missing = found.what == kind::absent ||
                   (found.what == kind::unknown && stat(found.host_path.c_str(), &st) != 0 && errno == ENOENT);
    if (missing && command_interpreter(view(name), found.host_path)) {
        TRACE("no %s here: the command interpreter is %s\n", debugstr_w(name), found.host_path.c_str());
        found.what = kind::unknown;
        found.spelled = false;
    }
    return true;
}

}  // namespace quor::process

namespace quor::kernel {

namespace {

// The type of the image at path, whose stat is st; h is its start, when read.
DWORD classify(const std::string &path, const struct stat &st, bool read, const image_header &h,
               DWORD *binary_type)
{
    // Its lines are GetBinaryTypeW's, whoever asks.
    static constexpr char api[] = "GetBinaryTypeW";
    bool executable = executable_file(path, st);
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

}  // namespace

DWORD image_type(const std::string &path, DWORD *binary_type, const struct stat *known)
{
    struct stat st;
    if (known)
        st = *known;
    else if (stat(path.c_str(), &st) != 0)
        return quor::host::missing_error(path, errno);
    image_header h;
    bool read = S_ISREG(st.st_mode) && read_image_header(path, h);
    return classify(path, st, read, h, binary_type);
}

DWORD image_type(quor::host::resolved_name &image, DWORD *binary_type)
{
    if (!image.present())
        return image_type(image.host_path, binary_type);
    if (image.what != quor::host::resolved_name::kind::file)
        return image_type(image.host_path, binary_type, &image.st);
    // The header is read from the file opened here. A remembered record names
    // a regular file by its own spelling, which wins while it exists, so
    // opening that path is what shows the record still names the file, and
    // the descriptor's stat says what the file is now; when the path no longer
    // opens, the name is looked up again (another spelling may be there). A
    // record just looked up keeps its stat, taken a moment ago. (A regular
    // file opens at once: O_NONBLOCK only keeps a file that turned into a pipe
    // from holding the open up.)
    int fd = open(image.host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat now = image.st;
    if (fd >= 0 && image.remembered && fstat(fd, &now) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0 && image.remembered) {
        TRACE_FN("GetBinaryTypeW", "%s does not open since it was looked up: looking it up again\n",
                 image.host_path.c_str());
        quor::host::forget_name(image.name);
        std::u16string name = image.name;
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (!quor::host::resolve_name(name.c_str(), image, &error, quor::host::resolve_use::check))
            return error;
        return image_type(image, binary_type);
    }
    if (fd < 0) {
        image_header none;
        return classify(image.host_path, image.st, false, none, binary_type);
    }
    image.st = now;
    image_header h;
    bool read = S_ISREG(now.st_mode) && read_image_header(fd, h);
    close(fd);
    return classify(image.host_path, now, read, h, binary_type);
}

}  // namespace quor::kernel

BOOL GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType)
{
    TRACE("%s\n", debugstr_w(lpApplicationName));
    if (!lpApplicationName || !lpBinaryType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    quor::host::resolved_name found;
    if (!quor::process::image_host_path(lpApplicationName, found))
        return FALSE;
    DWORD error = quor::kernel::image_type(found, lpBinaryType);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
