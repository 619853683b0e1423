// ShellExecuteExW: the "open" verb. Resolves the name the way the platform's
// shell does (lpDirectory or the current directory, then PATH for a bare name),
// starts an executable image as a process, and hands documents, folders, URLs
// and progIDs to the desktop side (desktop.cpp), which alone loads GIO.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "kernel/kernel_internal.h"
#include "quor/debug.h"
#include "quor/terminal_text.h"
#include "shell_internal.h"
#include "windows.h"

QUOR_DEFINE_DEBUG_CHANNEL(shell);
QUOR_DEFAULT_DEBUG_CHANNEL(shell);

using quor::host::is_separator;
using quor::host::view;

namespace {

// Any value above 32 tells a caller of the older interface that it worked.
constexpr ULONG_PTR shell_success = 33;

bool is_open_verb(LPCWSTR verb)
{
    std::u16string_view v = view(verb);
    if (v.empty())
        return true;
    if (v.size() != 4)
        return false;
    for (size_t i = 0; i < 4; i++) {
        char16_t c = v[i];
        if (c >= 'A' && c <= 'Z')
            c = char16_t(c - 'A' + 'a');
        if (c != u"open"[i])
            return false;
    }
    return true;
}

bool is_alpha(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "scheme:" with a scheme of at least two characters; a single letter before
// the colon is a drive.
bool has_url_scheme(std::u16string_view name)
{
    if (name.size() < 3 || !is_alpha(name[0]))
        return false;
    for (size_t i = 1; i < name.size(); i++) {
        char16_t c = name[i];
        if (c == ':')
            return i >= 2;
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// Neither rooted ("\a", "/a") nor on a drive ("Z:a", "Z:\a").
bool is_relative(std::u16string_view name)
{
    return !name.empty() && !is_separator(name[0]) && !(name.size() >= 2 && name[1] == ':');
}

bool is_bare(std::u16string_view name)
{
    return is_relative(name) && name.find_first_of(u"\\/") == std::u16string_view::npos;
}

std::u16string join(std::u16string_view dir, std::u16string_view name)
{
    std::u16string s(dir);
    if (!s.empty() && !is_separator(s.back()))
        s += u'\\';
    s += name;
    return s;
}

// The record of an existing object named by a platform name, for a caller
// that opens it next (a remembered record is taken as it is: the image-type
// check confirms it with the file it opens).
DWORD existing_object(const std::u16string &name, quor::host::resolved_name &found)
{
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (!quor::host::resolve_name(name.c_str(), found, &error, quor::host::resolve_use::open))
        return error;
    if (found.what == quor::host::resolved_name::kind::absent)
        return ERROR_FILE_NOT_FOUND;
    if (!found.present()) {
        if (stat(found.host_path.c_str(), &found.st) != 0)
            return quor::host::missing_error(found.host_path, errno);
        found.what = S_ISREG(found.st.st_mode)   ? quor::host::resolved_name::kind::file
                     : S_ISDIR(found.st.st_mode) ? quor::host::resolved_name::kind::folder
                                                 : quor::host::resolved_name::kind::other;
    }
    return ERROR_SUCCESS;
}

std::u16string environment_value(LPCWSTR name)
{
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (!size)
        return {};
    std::u16string value(size, u'\0');
    DWORD len = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(len < size ? len : 0);
    return value;
}

// A name relative to the folder (lpDirectory, else the current directory);
// a bare name that is not there is looked for along PATH as well.
DWORD resolve_file(std::u16string_view file, LPCWSTR directory, quor::host::resolved_name &found)
{
    std::u16string first =
        is_relative(file) && directory && *directory ? join(view(directory), file) : std::u16string(file);
    DWORD error = existing_object(first, found);
    if (error == ERROR_SUCCESS || !is_bare(file))
        return error;

    std::u16string path = environment_value(u"PATH");
    quor::host::list_entries<char16_t> elements(path, u';');
    for (std::u16string_view element; elements.next(element);) {
        if (element.empty())
            continue;
        quor::host::resolved_name candidate;
        if (existing_object(join(element, file), candidate) == ERROR_SUCCESS) {
            TRACE("found %s along PATH\n", candidate.host_path.c_str());
            found = std::move(candidate);
            return ERROR_SUCCESS;
        }
    }
    return error;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The host path of a local "file:" URL ("file:///a%20b", "file://localhost/a",
// "file:/a"); false for any other URL, which goes to the scheme's handler.
bool host_path_from_file_url(const std::string &url, std::string &path)
{
    if (url.size() < 5 || (url.compare(0, 5, "file:") != 0 && url.compare(0, 5, "FILE:") != 0))
        return false;
    std::string rest = url.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        if (slash == std::string::npos)
            return false;
        std::string authority = rest.substr(2, slash - 2);
        if (!authority.empty() && authority != "localhost")
            return false;
        rest = rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/')
        return false;
    path.clear();
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
            hex_value(rest[i + 2]) >= 0) {
            char c = char(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            // A decoded NUL would cut the path short and name another file.
            if (c == '\0')
                return false;
            path += c;
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            break;
        } else {
            path += rest[i];
        }
    }
    return true;
}

const char *reason_for(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "no such file";
    case ERROR_PATH_NOT_FOUND: return "no such folder";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_DIRECTORY: return "the working directory is not a folder";
    case ERROR_NO_ASSOCIATION: return "no application is associated with it";
    case ERROR_BAD_EXE_FORMAT: return "not a program this system can run";
    default: return nullptr;
    }
}

// The shell's own one-line account of a failure, for a caller that allowed
// the shell to speak (no SEE_MASK_FLAG_NO_UI).
void report_failure(LPCWSTR file, DWORD code, const std::string &reason)
{
    std::string name = quor::host::host_from_utf16(view(file));
    if (isatty(STDERR_FILENO)) {
        // The name's control characters shown, not obeyed, by the terminal.
        std::string shown;
        const auto *s = reinterpret_cast<const unsigned char *>(name.data());
        for (size_t i = 0, used; i < name.size(); i += used) {
            char c[4];
            shown.append(c, quor_terminal_char(s + i, name.size() - i, false, &used, c));
        }
        name = shown;
    }
    std::string text = reason;
    if (text.empty()) {
        const char *fixed = reason_for(code);
        text = fixed ? fixed : "error " + std::to_string(code);
    }
    std::string line = "ShellExecuteEx: cannot open \"" + name + "\": " + text + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

DWORD start_image(SHELLEXECUTEINFOW *sei, const std::string &host, const std::string &directory)
{
    // The parameters are the caller's command line, split once by the
    // platform's rules; the image is the host path found, never a name that
    // the splitting could read otherwise (one ending in a backslash, say).
    std::vector<std::string> args;
    if (sei->lpParameters)
        for (const std::u16string &a : quor::kernel::split_command_line(view(sei->lpParameters)))
            args.push_back(quor::host::host_from_utf16(a));
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = WORD(sei->nShow);
    PROCESS_INFORMATION pi = {};
    // Sharing the caller's console means sharing its handles too; a program in a
    // console of its own gets only the standard ones.
    BOOL same_console = (sei->fMask & SEE_MASK_NO_CONSOLE) != 0;
    DWORD flags = same_console ? 0 : CREATE_NEW_CONSOLE;
    TRACE("starting %s with %zu arguments in %s, flags %#x\n", host.c_str(), args.size(),
          directory.empty() ? "(current)" : directory.c_str(), (unsigned)flags);
    // The names are resolved already: the kernel starts the host paths.
    DWORD error = quor::kernel::start_process(host, args, same_console, flags,
                                              directory.empty() ? nullptr : &directory, &si, &pi);
    if (error != ERROR_SUCCESS) {
        TRACE("starting the process failed, error %u\n", (unsigned)error);
        return error;
    }
    CloseHandle(pi.hThread);
    if (sei->fMask & SEE_MASK_NOCLOSEPROCESS)
        sei->hProcess = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    TRACE("started process %u\n", (unsigned)pi.dwProcessId);
    return ERROR_SUCCESS;
}

DWORD execute(SHELLEXECUTEINFOW *sei, std::string *reason)
{
    if (!is_open_verb(sei->lpVerb)) {
        *reason = "only the \"open\" verb is supported";
        return ERROR_NO_ASSOCIATION;
    }
    std::u16string_view file = view(sei->lpFile);
    if (file.empty())
        return ERROR_FILE_NOT_FOUND;

    quor::shell::target t = {};
    t.sei = sei;
    if (sei->lpDirectory && *sei->lpDirectory) {
        // Whatever keeps the folder from being used gives the one code.
        DWORD error = ERROR_SUCCESS;
        if (!quor::host::host_path_from_name(sei->lpDirectory, t.directory, &error) ||
            !quor::kernel::enterable_folder(t.directory))
            return ERROR_DIRECTORY;
    }
    if ((sei->fMask & SEE_MASK_CLASSKEY) == SEE_MASK_CLASSNAME && sei->lpClass && *sei->lpClass)
        t.progid = quor::host::host_from_utf16(view(sei->lpClass));

    if (has_url_scheme(file)) {
        std::string url = quor::host::host_from_utf16(file);
        if (!host_path_from_file_url(url, t.host_path)) {
            t.uri = url;
            return quor::shell::open_with_desktop(t, reason);
        }
        struct stat st;
        if (stat(t.host_path.c_str(), &st) != 0)
            return quor::host::missing_error(t.host_path, errno);
        t.known = &st;
        if (!t.progid.empty())
            return quor::shell::open_with_desktop(t, reason);
        DWORD binary_type;
        if (quor::kernel::image_type(t.host_path, &binary_type, &st) == ERROR_SUCCESS)
            return start_image(sei, t.host_path, t.directory);
        return quor::shell::open_with_desktop(t, reason);
    }

    quor::host::resolved_name found;
    DWORD error = resolve_file(file, sei->lpDirectory, found);
    if (error != ERROR_SUCCESS)
        return error;
    // A progID chooses the application even for a program; otherwise programs
    // run as themselves. The image-type check opens the file and leaves its
    // stat in the record, for the desktop side.
    if (t.progid.empty()) {
        DWORD binary_type;
        error = quor::kernel::image_type(found, &binary_type);
        if (error == ERROR_SUCCESS)
            return start_image(sei, found.host_path, t.directory);
        if (!found.present())
            return error;  // gone since it was found
    } else if (found.remembered) {
        // Taken as it is only by a caller that opens it: this one does not.
        quor::host::forget_name(found.name);
        std::u16string name = found.name;
        if ((error = existing_object(name, found)) != ERROR_SUCCESS)
            return error;
    }
    t.host_path = std::move(found.host_path);
    t.known = &found.st;
    return quor::shell::open_with_desktop(t, reason);
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW *sei)
{
    if (!sei || sei->cbSize < sizeof(SHELLEXECUTEINFOW)) {
        if (sei)
            sei->hInstApp = (HINSTANCE)(ULONG_PTR)ERROR_INVALID_PARAMETER;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TRACE("verb %s file %s parameters %s directory %s class %s mask %#x show %d\n",
          debugstr_w(sei->lpVerb), debugstr_w(sei->lpFile), debugstr_w(sei->lpParameters),
          debugstr_w(sei->lpDirectory),
          (sei->fMask & SEE_MASK_CLASSKEY) == SEE_MASK_CLASSNAME ? debugstr_w(sei->lpClass) : "(none)",
          (unsigned)sei->fMask, sei->nShow);
    sei->hProcess = nullptr;

    std::string reason;
    DWORD error = execute(sei, &reason);
    if (error == ERROR_SUCCESS) {
        sei->hInstApp = (HINSTANCE)shell_success;
        return TRUE;
    }
    TRACE("failed, error %u%s%s\n", (unsigned)error, reason.empty() ? "" : ": ", reason.c_str());
    if (!(sei->fMask & SEE_MASK_FLAG_NO_UI))
        report_failure(sei->lpFile, error, reason);
    sei->hInstApp = (HINSTANCE)(ULONG_PTR)error;
    SetLastError(error);
    return FALSE;
}

// The association's content type of a file (pszAssoc a file name), or the
// friendly name of a desktop application (pszAssoc its id): what the desktop
// knows of either, so that a failure can say what to do.
HRESULT AssocQueryStringW(ASSOCF flags, ASSOCSTR str, LPCWSTR pszAssoc, LPCWSTR pszExtra, LPWSTR pszOut,
                          DWORD *pcchOut)
{
    (void)flags;
    (void)pszExtra;
    if (!pszAssoc || !pcchOut)
        return E_INVALIDARG;
    std::string value;
    if (str == ASSOCSTR_CONTENTTYPE) {
        std::string host_path;
        DWORD error = ERROR_SUCCESS;
        if (quor::host::host_path_from_name(pszAssoc, host_path, &error))
            value = quor::shell::type_of_document(host_path);
    } else if (str == ASSOCSTR_FRIENDLYAPPNAME) {
        std::string id = quor::host::host_from_utf16(view(pszAssoc));
        if (quor::shell::application_installed(id))
            value = id;
    } else {
        return E_INVALIDARG;
    }
    if (value.empty())
        return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    std::u16string text = quor::host::utf16_from_host(value);
    DWORD room = *pcchOut;
    *pcchOut = DWORD(text.size() + 1);
    if (!pszOut)
        return S_FALSE;
    if (room < text.size() + 1)
        return E_POINTER;
    std::copy(text.begin(), text.end(), pszOut);
    pszOut[text.size()] = 0;
    return S_OK;
}

