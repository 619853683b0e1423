// Drive-letter names and host paths. Drive Z: is the host root.
// (First form: exact host names only; case-insensitive lookup comes with the
// files part.)
#include <unistd.h>

#include <climits>

#include "host.h"
#include "winbase.h"

namespace quor::host {

std::u16string name_from_host_path(std::string_view host_path)
{
    std::u16string name = u"Z:";
    std::u16string rest = utf16_from_host(host_path);
    for (auto &c : rest)
        if (c == '/')
            c = '\\';
    name += rest;
    if (name.size() == 2)
        name += u'\\';
    return name;
}

bool host_path_from_name(LPCWSTR name, std::string &host_path, DWORD *error)
{
    std::u16string_view n = view(name);
    auto fail = [&](DWORD code) {
        if (error)
            *error = code;
        return false;
    };
    if (n.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    if (n.substr(0, 8) == u"\\\\?\\unix") {
        std::u16string_view rest = n.substr(8);
        if (rest.empty() || (rest[0] != '/' && rest[0] != '\\'))
            return fail(ERROR_INVALID_NAME);
        host_path = host_from_utf16(rest);
        for (auto &c : host_path)
            if (c == '\\')
                c = '/';
        return true;
    }
    if (n.substr(0, 4) == u"\\\\?\\")
        n = n.substr(4);
    std::u16string path;
    if (n.size() >= 2 && n[1] == ':') {
        if (n[0] != 'Z' && n[0] != 'z')
            return fail(ERROR_PATH_NOT_FOUND);
        path = n.substr(2);
        if (path.empty())
            path = u"/";
    } else if (!n.empty() && (n[0] == '\\' || n[0] == '/')) {
        path = n;
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd)))
            return fail(ERROR_PATH_NOT_FOUND);
        path = utf16_from_host(cwd);
        path += u'/';
        path += n;
    }
    for (auto &c : path)
        if (c == '\\')
            c = '/';
    host_path = host_from_utf16(path);
    return true;
}

}  // namespace quor::host
