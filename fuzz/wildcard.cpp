// Wildcard matching of file names. Whatever the pattern and the name:
//   - the result is that of a plain recursive reading of the documented rule
//     ("*" any run; "?" one character other than ".", or nothing at the end
//     of the name or before a "."; "." before "*" or "?" also matches the end
//     of the name; everything else one character, ignoring case);
//   - a pattern without wildcards matches exactly the names equal to it
//     ignoring case, "*" matches every name, and NAME.* matches NAME;
//   - the match is the same for the name in other case;
//   - it takes time in proportion to pattern times name, however many stars.
//
// Input: pattern and name, host byte strings separated by a NUL byte.
#include <map>

#include "fuzz_input.h"
#include "kernel/kernel_internal.h"

using namespace quor;

namespace {

// The rule read literally, with memoising over (pattern, name) positions.
struct reference {
    std::u16string_view p, n;
    std::map<std::pair<size_t, size_t>, bool> memo;

    bool same(char16_t a, char16_t b) { return host::fold_case(a) == host::fold_case(b); }

    bool match(size_t i, size_t j)
    {
        auto key = std::make_pair(i, j);
        auto it = memo.find(key);
        if (it != memo.end())
            return it->second;
        bool r;
        bool end = j == n.size();
        if (i == p.size()) {
            r = end;
        } else if (p[i] == u'*') {
            r = match(i + 1, j) || (!end && match(i, j + 1));
        } else if (p[i] == u'?') {
            r = (end || n[j] == u'.') ? match(i + 1, j) : match(i + 1, j + 1);
        } else if (p[i] == u'.' && i + 1 < p.size() && (p[i + 1] == u'*' || p[i + 1] == u'?')) {
            r = end ? match(i + 1, j) : (n[j] == u'.' && match(i + 1, j + 1));
        } else {
            r = !end && same(p[i], n[j]) && match(i + 1, j + 1);
        }
        memo[key] = r;
        return r;
    }
};

bool equal_folded(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (host::fold_case(a[i]) != host::fold_case(b[i]))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts = fuzz::split(std::string(fuzz::bytes(data, size)), '\0');
    std::u16string pattern = host::utf16_from_host(parts[0]);
    std::u16string name = host::utf16_from_host(parts.size() > 1 ? parts[1] : "");
    // The reference is quadratic in memory; the target itself is checked on
    // longer inputs by the time limit alone.
    bool small = pattern.size() * (name.size() + 1) < 200000;

    bool got = kernel::wildcard_match(pattern, name);
    if (small) {
        reference ref{pattern, name, {}};
        FUZZ_CHECK(got == ref.match(0, 0));
    }

    if (pattern.find_first_of(u"*?") == std::u16string::npos) {
        FUZZ_CHECK(got == equal_folded(pattern, name));
    }
    FUZZ_CHECK(kernel::wildcard_match(u"*", name));
    if (name.find_first_of(u"*?") == std::u16string::npos) {
        FUZZ_CHECK(kernel::wildcard_match(name, name));
        FUZZ_CHECK(kernel::wildcard_match(name + u".*", name));
    }

    std::u16string upper = name, lower = name;
    for (auto &c : upper)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 32);
    for (auto &c : lower)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c + 32);
    FUZZ_CHECK(kernel::wildcard_match(pattern, upper) == got);
    FUZZ_CHECK(kernel::wildcard_match(pattern, lower) == got);
    return 0;
}
