// GetEnvironmentVariableW over the host environment, with names that ignore
// case and PATH and PATHEXT presented in the platform's form.
//
// PATH: a host list such as "/usr/bin:/bin" reads as "Z:\usr\bin;Z:\bin".
// Empty elements are left out: on the host they mean the current directory,
// which the platform's program search visits before PATH anyway. Relative
// elements stay relative, with "\" for "/", so they keep meaning a folder
// under the current directory. A value that already looks like the platform's
// form (a ";", a drive letter at the start, or a "\" in a value that does not
// begin with "/") is taken as it is.
//
// PATHEXT: when the host has none, the platform's default applies; its empty
// last element lets the search find host programs, which have no suffix.
#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>

#include "host.h"
#include "quor/debug.h"
#include "wcrt.h"
#include "winbase.h"

QUOR_DEFINE_DEBUG_CHANNEL(environ);
QUOR_DEFAULT_DEBUG_CHANNEL(environ);

extern char **environ;

namespace {

// The system's PATHEXT, presented when the host sets none: every program of
// the platform sees it. Its final empty element lets a search find host
// programs, which have no suffix. The launcher's own list (search.cpp,
// ".bat;.com;.cmd;.exe") differs on purpose: it is the command interpreter's
// built-in fallback for when no PATHEXT can be read at all, and knows nothing
// of host programs.
constexpr char16_t default_pathext[] = u".COM;.EXE;.BAT;.CMD;";

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 0x20);
        if (y >= 'a' && y <= 'z')
            y = char(y - 0x20);
        if (x != y)
            return false;
    }
    return true;
}

// The host value of name: an exact match first, then the first variable whose
// name is equal ignoring case. False when there is none.
bool host_value(const std::string &name, const std::u16string &wide_name, std::string &value)
{
    if (name.empty() || name.find('=') != std::string::npos)
        return false;
    if (const char *v = getenv(name.c_str())) {
        value = v;
        return true;
    }
    bool ascii_name = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        if (!eq)
            continue;
        std::string_view candidate(*e, size_t(eq - *e));
        // Two ASCII names are compared as they stand: only a name with other
        // characters (the Kelvin sign folds to "k") needs the wide comparison.
        if (ascii_name && ascii_equal_ignoring_case(candidate, name)) {
            value = eq + 1;
            return true;
        }
        if (ascii_name && std::all_of(candidate.begin(), candidate.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            continue;
        if (!_wcsicmp(quor::host::utf16_from_host(candidate).c_str(), wide_name.c_str())) {
            value = eq + 1;
            return true;
        }
    }
    return false;
}

bool platform_form(std::string_view v)
{
    // A "\" is a separator only outside a host list, whose absolute folders
    // may hold one in a name.
    if (v.find(';') != std::string_view::npos || (v.find('\\') != std::string_view::npos && v.front() != '/'))
        return true;
    return v.size() >= 2 && v[1] == ':' && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) &&
           (v.size() == 2 || v[2] == '/');
}

std::u16string present_path(std::string_view v)
{
    if (platform_form(v))
        return quor::host::utf16_from_host(v);
    std::u16string out;
    out.reserve(v.size() + 2 * size_t(std::count(v.begin(), v.end(), ':')) + 2);
    quor::host::list_entries<char> elements(v, ':');
    for (std::string_view element; elements.next(element);) {
        if (!element.empty()) {
            if (!out.empty())
                out.push_back(u';');
            if (element[0] == '/' && element.find('\\') != std::string_view::npos) {
                out += quor::host::name_from_host_path(element);
            } else {
                // An absolute folder without a backslash reads as
                // name_from_host_path has it ("Z:", then the path with a
                // backslash for each "/"), a relative one with a backslash
                // for each "/"; both are written into out directly.
                if (element[0] == '/')
                    out += u"Z:";
                size_t from = out.size();
                quor::host::append_utf16_from_host(out, element);
                std::replace(out.begin() + std::ptrdiff_t(from), out.end(), u'/', u'\\');
            }
        }
    }
    return out;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string wide_name(lpName);
    std::string name = quor::host::host_from_utf16(wide_name);
    std::string host;
    bool found = host_value(name, wide_name, host) && !host.empty();

    std::u16string value;
    if (!found && !_wcsicmp(lpName, u"PATHEXT")) {
        value = default_pathext;
    } else if (!found) {
        TRACE("%s not set\n", debugstr_w(lpName));
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    } else if (!_wcsicmp(lpName, u"PATH")) {
        // Asked twice in a row, for the size and then the value: the host
        // list is turned into the platform's form once while it stays the same.
        static thread_local std::string last_host;
        static thread_local std::u16string last_value;
        if (last_value.empty() || host != last_host) {
            last_value = present_path(host);
            last_host = host;
        }
        value = last_value;
    } else {
        value = quor::host::utf16_from_host(host);
    }

    // A host list of nothing but empty elements names no folder at all.
    if (value.empty()) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (value.size() >= 0xFFFFFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    TRACE("%s -> %s\n", debugstr_w(lpName), debugstr_w(value.c_str()));
    if (!lpBuffer || nSize <= value.size())
        return DWORD(value.size() + 1);
    memcpy(lpBuffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    return DWORD(value.size());
}
