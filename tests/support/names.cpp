/*
 * Prefixes Z: and turns each slash into a backslash, so "/a/b" becomes "Z:\a\b".
 */
#include "names.h"

namespace quor::test {

std::string drive_name(const std::string &host_path)
{
    std::string name = "Z:" + host_path;
    for (char &c : name) {
        if (c == '/')
            c = '\\';
    }
    return name;
}

}  // namespace quor::test
