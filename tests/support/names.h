// Names of host files in the platform's drive-letter form, written here on
// their own rather than by the platform's code, so that a test comparing
// names does not check the platform against itself.
#pragma once

#include <string>

namespace quor::test {

// "/a/b" -> "Z:\a\b": drive Z: is the host root.
std::string drive_name(const std::string &host_path);

}  // namespace quor::test
