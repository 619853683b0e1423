// A host name as the index compares it: converted to UTF-16 and folded.
#pragma once

#include <string>

#include "host.h"

namespace quor::test {

inline std::u16string folded(const std::string &host)
{
    std::u16string f = quor::host::utf16_from_host(host);
    for (auto &c : f)
        c = quor::host::fold_case(c);
    return f;
}

}  // namespace quor::test
