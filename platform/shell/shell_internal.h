// What the shell part's files share: the request after its names are resolved,
// the desktop side's entry point, and the shell's own failure line.
#pragma once

#include <sys/stat.h>

#include <string>

#include "windows.h"

namespace quor::shell {

// One ShellExecuteExW request once the shell knows what it names.
struct target {
    SHELLEXECUTEINFOW *sei;
    std::string host_path;  // the file or folder; empty for a URL
    std::string uri;        // the URL as given; empty for a file
    std::string directory;  // host path of lpDirectory; empty when not given
    std::string progid;     // lpClass under SEE_MASK_CLASSNAME, host bytes; empty otherwise
    const struct stat *known = nullptr;  // host_path's stat, taken by the shell just now
};

// Opens a document, folder or URL with the desktop's application (GIO, loaded on
// first use). Returns ERROR_SUCCESS or the platform error code; fills
// sei->hProcess under SEE_MASK_NOCLOSEPROCESS when a process was started.
// *reason gets a short text for the shell's own failure line.
DWORD open_with_desktop(const target &t, std::string *reason);

// The MIME type of a local file as the desktop sees it; empty when unknown.
std::string type_of_document(const std::string &host_path);
// Whether the desktop has an application of this id (".desktop" optional).
bool application_installed(const std::string &desktop_id);

}  // namespace quor::shell
