// Full path formation: GetFullPathNameW on any name with every buffer size
// that matters (none, too small by one, exact, larger, and one the input
// picks), each an exact-size block so that a write past it is caught. The
// result rules:
//   - a buffer too small gets the size needed (terminator included), the
//     same for every too-small size; a large enough one gets the path and its
//     length (without terminator), terminated, the same path every time;
//   - the file part is NULL for a path ending in a backslash, else it points
//     just after the last backslash, inside the buffer;
//   - the path is complete (drive letter and backslash, or the "\\" forms) and
//     normal: no "." or ".." component, no doubled backslash after the root,
//     so that forming it again gives it back unchanged;
//   - a failure returns 0 with an error code set.
//
// Input: one byte choosing a buffer size (0 to 255 characters), then the name
// as host bytes (converted without loss).
#include <unistd.h>

#include <cstring>

#include "fuzz_input.h"
#include "winbase.h"

using namespace quor;

static const WCHAR sentinel = 0xBEEF;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A current directory a few levels deep, so that ".." has room to climb.
    char tmpl[] = "/tmp/quor-fuzz-path-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string deep = std::string(tmpl) + "/a b/c.d";
    std::string mk = "mkdir -p '" + deep + "'";
    if (system(mk.c_str()) != 0 || chdir(deep.c_str()) != 0)
        abort();
    return 0;
}

struct call {
    DWORD result;
    std::u16string path;  // what the buffer holds, when it was large enough
    LPWSTR file_part;
    LPWSTR buffer;
};

// One call with an exact-size buffer of `size` characters (NULL for 0).
static call full_path(LPCWSTR name, DWORD size, std::vector<WCHAR> &block)
{
    block.assign(size, sentinel);
    call c{};
    c.buffer = size ? block.data() : nullptr;
    c.file_part = reinterpret_cast<LPWSTR>(uintptr_t(1));
    SetLastError(0);
    c.result = GetFullPathNameW(name, size, c.buffer, &c.file_part);
    if (c.result && c.result < size)
        c.path.assign(c.buffer, c.result);
    return c;
}

static void check_normal(std::u16string_view p)
{
    if (p.substr(0, 4) == u"\\\\?\\")
        return;  // the long-name form is taken as it stands
    size_t root_end;
    if (p.size() >= 3 && p[1] == u':' && p[2] == u'\\') {
        root_end = 3;
    } else if (p.substr(0, 4) == u"\\\\.\\") {
        root_end = 4;  // a device name
    } else {
        // A network name: "\\server\share" is its root, taken as written.
        FUZZ_CHECK(p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\');
        size_t server_end = p.find(u'\\', 2);
        size_t share_end = server_end == std::u16string_view::npos ? server_end : p.find(u'\\', server_end + 1);
        if (share_end == std::u16string_view::npos)
            return;
        root_end = share_end + 1;
    }
    for (size_t i = root_end; i <= p.size(); ) {
        size_t end = p.find(u'\\', i);
        if (end == std::u16string_view::npos)
            end = p.size();
        std::u16string_view part = p.substr(i, end - i);
        FUZZ_CHECK(part != u"." && part != u"..");
        // Empty only at the very end: a trailing backslash.
        FUZZ_CHECK(!part.empty() || end == p.size());
        FUZZ_CHECK(part.find(u'/') == std::u16string_view::npos);
        i = end + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    DWORD picked = data[0];
    std::u16string n = host::utf16_from_host(fuzz::bytes(data + 1, size - 1));
    n = n.substr(0, n.find(u'\0'));
    std::vector<WCHAR> name(n.begin(), n.end());
    name.push_back(0);

    std::vector<WCHAR> block;
    call probe = full_path(name.data(), 0, block);
    if (!probe.result) {
        FUZZ_CHECK(GetLastError() != 0);
        call again = full_path(name.data(), 4096, block);
        FUZZ_CHECK(again.result == 0);
        return 0;
    }
    DWORD needed = probe.result;
    FUZZ_CHECK(needed >= 2);

    std::u16string path;
    for (DWORD s : {DWORD(1), needed - 1, needed, needed + 1, picked}) {
        call c = full_path(name.data(), s, block);
        if (s < needed) {
            FUZZ_CHECK(c.result == needed);
            continue;
        }
        FUZZ_CHECK(c.result == needed - 1);
        FUZZ_CHECK(block[c.result] == 0);
        FUZZ_CHECK(std::char_traits<char16_t>::length(c.buffer) == c.result);
        if (path.empty())
            path = c.path;
        FUZZ_CHECK(c.path == path);
        if (path.back() == u'\\') {
            FUZZ_CHECK(c.file_part == nullptr);
        } else if (c.file_part) {
            size_t at = size_t(c.file_part - c.buffer);
            FUZZ_CHECK(at > 0 && at < c.result && c.buffer[at - 1] == u'\\');
            FUZZ_CHECK(path.find(u'\\', at) == std::u16string::npos);
        }
    }

    check_normal(path);
    std::vector<WCHAR> again_name(path.begin(), path.end());
    again_name.push_back(0);
    call again = full_path(again_name.data(), needed + 8, block);
    FUZZ_CHECK(again.result == needed - 1 && again.path == path);
    return 0;
}
