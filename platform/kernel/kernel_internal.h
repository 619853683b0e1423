// What the kernel part defines for the platform's other parts (the shell, the
// user part) and for its own files: the wildcard match and the attributes of
// the file calls, the command-line splitting and quoting, the file and
// standard-stream handles, the export lookup of modules, and the process
// services the shell part starts its children with. A part that includes this
// header uses the kernel; the host mapping below every part is host.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "winbase.h"

namespace quor::kernel {

// ---------------------------------------------------------------- files (find.cpp, file.cpp)
// The platform's wildcard match of a file name, ignoring case: "*" any run,
// "?" one character other than "." (a run of "?" also matches nothing at the
// end of the name or before a "."), a "." followed by "*" or "?" also matches
// the end of the name, so "tool.*" matches "tool".
bool wildcard_match(std::u16string_view pattern, std::u16string_view name);
// The platform's attributes of a host file of this st_mode: folder, read-only
// (the owner's write bit clear), or normal.
DWORD attributes_from_mode(unsigned int mode);

// Whether a process can be started in this folder: false when it is missing,
// is not a folder, or may not be entered. The callers give ERROR_DIRECTORY for
// all three, so that a failure names the folder.
bool enterable_folder(const std::string &host_path);

// Behind a HANDLE of kind file: the descriptor (closed with the object) and
// the host path it was opened by.
struct file_object : host::object {
    file_object(int descriptor, std::string path);
    ~file_object() override;
    const int fd;
    const std::string host_path;
};

// ---------------------------------------------------------------- console (console.cpp)
// The host descriptor behind a standard handle (GetStdHandle), or -1 when h is
// not one (no last error set).
int std_stream_fd(HANDLE h);

// ---------------------------------------------------------------- modules (module.cpp)
// The address of an exported symbol of a module (GetModuleHandleW's result),
// or nullptr. Never logs and leaves the last error alone.
void *module_symbol(HMODULE module, const char *name);

// ---------------------------------------------------------------- processes (cmdline.cpp, process.cpp, wait.cpp)
// Splits a command line into arguments by the platform's rules: blanks and tabs
// separate, double quotes group, backslashes escape only before a double quote.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);
// One argument written so that split_command_line gives it back: as it stands
// when it holds no blank, tab or double quote and is not empty, otherwise in
// double quotes, with each quote after k backslashes written as 2k + 1
// backslashes and the quote, and a final run of backslashes doubled.
std::u16string quote_argument(std::u16string_view arg);
// Puts SIGCHLD back to its default when it is ignored, so that the children
// this process starts can be waited for; called before each child starts.
void keep_child_status();
// GetBinaryTypeW for a name already resolved to a host path: ERROR_SUCCESS
// with *binary_type set, or the code GetBinaryTypeW fails with. known, when
// not null, is the path's stat (links followed) taken in the same operation.
DWORD image_type(const std::string &host_path, DWORD *binary_type, const struct stat *known = nullptr);
// The same for a name's record (looked up with resolve_use::open): a regular
// file is opened and its header read from that descriptor, whose stat then
// replaces the record's. A remembered record the open shows changed, or that
// cannot be opened, is dropped and the name looked up again (into image).
DWORD image_type(quor::host::resolved_name &image, DWORD *binary_type);
// CreateProcessW for an image and a working directory already resolved to
// host paths (directory nullptr: this process's), so that a caller that has
// resolved them does not have them resolved again, and for arguments already
// split: args are the host arguments after argument zero, which is the image.
// ERROR_SUCCESS with *info filled, or the code CreateProcessW fails with.
DWORD start_process(const std::string &image, const std::vector<std::string> &args, BOOL inherit_handles,
                    DWORD flags, const std::string *directory, const STARTUPINFOW *startup,
                    PROCESS_INFORMATION *info);
// A process handle for a child of this process that some other part started
// (the shell part, through the desktop's launcher); waitable like any other.
// The child joins the job this process is in, as CreateProcessW's would.
HANDLE new_process_handle(int pid);
// Whether a child started now is born in a kill-on-close job of this process
// and must die with it (AssignProcessToJobObject with GetCurrentProcess()).
bool children_die_with_this_process();
// In a child that another part forks, between the fork and the exec
// (async-signal-safe, every signal still blocked): the signal dispositions
// this process was given, SIGCHLD at its default, as CreateProcessW's children
// get them; and with die_with_parent a tie that kills the child when parent
// (this process's pid, read before the fork) ends. False when parent is gone
// already: the child must not start then.
bool prepare_forked_child(int parent, bool die_with_parent);
// Notes every signal's disposition as this process was given it, before a
// library that may change dispositions of its own is loaded (signals.cpp).
void note_every_given_disposition();

}  // namespace quor::kernel
