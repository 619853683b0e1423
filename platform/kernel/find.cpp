// Wildcard search in a folder: FindFirstFileW, FindNextFileW, FindClose, and
// the platform's wildcard match they use.
//
// Wildcards, ignoring case: "*" matches any run of characters, "?" one
// character other than "."; a run of "?" also matches nothing where the name
// ends or reaches a "." ("a?.txt" finds "a.txt"); a "." followed by "*" or "?"
// matches a "." or the end of the name, so "tool.*" also finds "tool". A "*"
// before a "." is an ordinary "*" here (it may run over further dots).
//
// Speed: a program search probes "folder\stem.*" in every folder of PATH.
// When "stem" itself exists it is the first result and the folder is not read
// (only if FindNextFileW asks for more); whether it exists, the folder's kept
// names say when they are at hand for the folder's stat, else one lstat does.
// Otherwise the names that begin with the pattern's literal head
// come from the folder index (one binary search when the folder's listing is
// kept, else one read of the folder), and only those are matched against the
// whole pattern.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "folder_index.h"
#include "kernel_internal.h"
#include "quor/debug.h"
#include "winbase.h"

QUOR_DEFAULT_DEBUG_CHANNEL(file);

namespace quor::kernel {

using host::fold_case;
using host::name_equals_folded;
using host::object;
using host::utf16_from_host;

namespace {

enum class token_kind : unsigned char { literal, star, question, dot };
struct token {
    token_kind kind;
    char16_t c;  // folded, for literal
};

std::vector<token> tokenize(std::u16string_view pattern)
{
    std::vector<token> t;
    t.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); i++) {
        char16_t c = pattern[i];
        if (c == u'*') {
            if (t.empty() || t.back().kind != token_kind::star)
                t.push_back({token_kind::star, 0});
        } else if (c == u'?') {
            t.push_back({token_kind::question, 0});
        } else if (c == u'.' && i + 1 < pattern.size() && (pattern[i + 1] == u'*' || pattern[i + 1] == u'?')) {
            t.push_back({token_kind::dot, 0});
        } else {
            t.push_back({token_kind::literal, fold_case(c)});
        }
    }
    return t;
}

bool has_wildcards(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

}  // namespace

bool wildcard_match(std::u16string_view pattern, std::u16string_view name)
{
    std::vector<token> tokens = tokenize(pattern);
    size_t n = name.size();
    std::u16string folded(name);
    for (auto &c : folded)
        c = fold_case(c);
    // reach[j]: the tokens so far can match the first j characters of the name.
    std::vector<unsigned char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    for (const token &t : tokens) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (size_t j = 0; j <= n; j++) {
            if (t.kind == token_kind::star) {
                next[j] = reach[j] || (j && next[j - 1]);
            } else if (reach[j]) {
                bool at_end = j == n;
                bool at_dot = !at_end && folded[j] == u'.';
                switch (t.kind) {
                case token_kind::literal:
                    if (!at_end && folded[j] == t.c)
                        next[j + 1] = 1;
                    break;
                case token_kind::question:
                    if (at_end || at_dot)
                        next[j] = 1;
                    else
                        next[j + 1] = 1;
                    break;
                case token_kind::dot:
                    if (at_end)
                        next[j] = 1;
                    else if (at_dot)
                        next[j + 1] = 1;
                    break;
                case token_kind::star:
                    break;
                }
            }
        }
        for (size_t j = 0; j <= n; j++)
            any |= next[j] != 0;
        reach.swap(next);
        if (!any)
            return false;
    }
    return reach[n] != 0;
}

namespace {

// 100-nanosecond intervals since 1601, the platform's file time.
FILETIME file_time(const timespec &ts)
{
    constexpr int64_t epoch_offset = 11644473600LL;
    uint64_t v = uint64_t(ts.tv_sec + epoch_offset) * 10000000ULL + uint64_t(ts.tv_nsec / 100);
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

DWORD attributes_of(const struct stat &st, bool dangling_link)
{
    if (dangling_link)
        return FILE_ATTRIBUTE_REPARSE_POINT;
    return attributes_from_mode(st.st_mode);
}

// Fills the find data for host entry name in folder dir; false when the name
// does not fit cFileName or the entry vanished. known, when not null, is the
// entry's status (links followed) taken in this same call. With folder_name (the folder's full platform name, ending in
// "\\", whose host path is its spelling), a regular file's stat is
// remembered for the name it has there, for the call that opens it next.
bool fill_entry(const std::string &dir, std::string_view name, WIN32_FIND_DATAW *data,
                const struct stat *known = nullptr, const std::u16string *folder_name = nullptr)
{
    std::u16string wide = utf16_from_host(name);
    if (wide.size() >= MAX_PATH) {
        TRACE("skipping %s: longer than the find data holds\n", debugstr_w(wide.c_str()));
        return false;
    }
    std::string path = dir == "/" ? "/" : dir + '/';
    path += name;
    struct stat st;
    bool dangling = false;
    if (known)
        st = *known;
    else if (stat(path.c_str(), &st) != 0) {
        if (lstat(path.c_str(), &st) != 0)
            return false;
        dangling = true;
    }
    if (folder_name && !folder_name->empty() && !dangling)
        host::remember_name(*folder_name + wide, path, st);
    memset(data, 0, sizeof(*data));
    data->dwFileAttributes = attributes_of(st, dangling);
    data->ftCreationTime = file_time(st.st_mtim);
    data->ftLastAccessTime = file_time(st.st_atim);
    data->ftLastWriteTime = file_time(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    data->nFileSizeHigh = DWORD(size >> 32);
    data->nFileSizeLow = DWORD(size);
    memcpy(data->cFileName, wide.data(), wide.size() * sizeof(WCHAR));
    data->cFileName[wide.size()] = 0;
    return true;
}

struct find_object : object {
    find_object() : object(kind::find) {}
    std::string dir_path;       // host folder
    std::u16string folder_name; // its full platform name, ending in "\\", when dir_path is that spelling
    std::u16string pattern;     // last component of the search name
    std::u16string head;        // folded literal start of the pattern
    std::string given;          // a name already returned without reading the folder
    struct stat folder{};       // the folder's status when the search began
    std::vector<std::string> candidates;  // names beginning with head, still to match
    size_t next = 0;
    bool listed = false;
    bool single = false;        // no wildcards: one name, already returned
    bool done = false;
    int open_error = 0;         // why the folder could not be read
};

// The literal characters the pattern starts with, folded.
std::u16string literal_head(std::u16string_view pattern)
{
    std::u16string head;
    for (size_t i = 0; i < pattern.size(); i++) {
        char16_t c = pattern[i];
        if (c == u'*' || c == u'?')
            break;
        if (c == u'.' && i + 1 < pattern.size() && (pattern[i + 1] == u'*' || pattern[i + 1] == u'?'))
            break;
        head += fold_case(c);
    }
    return head;
}

// The names of the folder that begin with the head, to be matched. With
// at_hand_only, only from a listing at hand (the folder is not read): false,
// with f as it was, when there is none.
bool list_candidates(find_object *f, bool at_hand_only)
{
    std::vector<std::string> names;
    // "." and ".." are in every folder but the host root; the index leaves them out.
    if (f->dir_path != "/")
        for (const char *dots : {".", ".."})
            if (name_equals_folded(dots, f->head, true))
                names.emplace_back(dots);
    if (at_hand_only) {
        if (!quor::host::folder_names_at_hand(f->dir_path, f->folder, f->head, names))
            return false;
    } else if (!quor::host::folder_names_with_prefix(f->dir_path, f->folder, f->head, names, &f->open_error)) {
        f->listed = true;
        f->done = true;
        return false;
    }
    f->candidates = std::move(names);
    f->listed = true;
    return true;
}

// The next entry of the folder that matches, filled into data.
bool next_match(find_object *f, WIN32_FIND_DATAW *data)
{
    if (f->single || f->done)
        return false;
    if (!f->listed && !list_candidates(f, false))
        return false;
    while (f->next < f->candidates.size()) {
        const std::string &entry = f->candidates[f->next++];
        if (!f->given.empty() && entry == f->given)
            continue;
        if (!wildcard_match(f->pattern, utf16_from_host(entry)))
            continue;
        if (fill_entry(f->dir_path, entry, data, nullptr, &f->folder_name))
            return true;
    }
    f->done = true;
    return false;
}

// The folder part of a name (with its separator) and the pattern after it,
// whose ending dots and blanks count for nothing outside the long form. False
// when no pattern is left.
bool split_pattern(std::u16string_view n, std::u16string &folder, std::u16string &pattern)
{
    size_t sep = n.find_last_of(u"\\/");
    if (sep != std::u16string_view::npos) {
        folder = n.substr(0, sep + 1);
        pattern = n.substr(sep + 1);
    } else if (n.size() >= 2 && n[1] == u':') {
        folder = n.substr(0, 2);
        pattern = n.substr(2);
    } else {
        folder = u".";
        pattern = n;
    }
    bool long_form = n.substr(0, 4) == u"\\\\?\\";
    if (!long_form)
        while (!pattern.empty() && (pattern.back() == u'.' || pattern.back() == u' '))
            pattern.pop_back();
    return !pattern.empty();
}

// The host folder to search and its status, and its full platform name when
// the host path is that name's spelling (else empty); false, with the error to
// report, when the folder is not there or is no folder. Its lookup makes its
// own stat.
bool folder_to_search(const std::u16string &folder, std::string &dir, std::u16string &folder_name,
                      struct stat &st, DWORD &error)
{
    using host::resolved_name;
    error = ERROR_PATH_NOT_FOUND;
    resolved_name found;
    bool folder_ok = host::resolve_name(folder.c_str(), found, &error, host::resolve_use::check);
    if (folder_ok && found.present())
        st = found.st;
    else if (folder_ok && found.what == resolved_name::kind::absent)
        folder_ok = false;
    else if (folder_ok)
        folder_ok = stat(found.host_path.c_str(), &st) == 0;
    if (!folder_ok || !S_ISDIR(st.st_mode)) {
        TRACE("no folder %s\n", debugstr_w(folder.c_str()));
        if (error == ERROR_FILE_NOT_FOUND)
            error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    dir = std::move(found.host_path);
    if (found.spelled && !found.name.empty()) {
        folder_name = std::move(found.name);
        if (folder_name.back() != u'\\')
            folder_name += u'\\';
    }
    return true;
}

// A name without wildcards, looked up like any other (its case ignored).
bool find_single(LPCWSTR name, WIN32_FIND_DATAW *data)
{
    using host::resolved_name;
    DWORD error = 0;
    resolved_name found;
    if (!host::resolve_name(name, found, &error, host::resolve_use::check) ||
        found.what == resolved_name::kind::absent)
        return false;
    const std::string &path = found.host_path;
    size_t slash = path.find_last_of('/');
    std::string parent = slash ? path.substr(0, slash) : std::string("/");
    const struct stat *known = found.present() ? &found.st : nullptr;
    return fill_entry(parent, std::string_view(path).substr(slash + 1), data, known);
}

// "stem.*" matches "stem" itself: when that exists it comes first, and no
// folder read is needed. Whether it does, the folder's names say when they
// are at hand for the folder's stat taken before (they begin with the
// pattern's head, which is the stem); else the name's own lstat does.
bool find_stem_itself(find_object *f, WIN32_FIND_DATAW *data)
{
    const std::u16string &pattern = f->pattern;
    if (pattern.size() <= 2 || pattern.compare(pattern.size() - 2, 2, u".*") != 0 ||
        has_wildcards(std::u16string_view(pattern).substr(0, pattern.size() - 2)))
        return false;
    const std::string &dir = f->dir_path;
    std::string stem = host::host_from_utf16(std::u16string_view(pattern).substr(0, pattern.size() - 2));
    std::string path = dir == "/" ? "/" + stem : dir + '/' + stem;
    bool holds = false;
    struct stat ls;
    const struct stat *known = nullptr;
    // The listing leaves "." and ".." out.
    if (stem != "." && stem != ".." && list_candidates(f, true)) {
        holds = std::find(f->candidates.begin(), f->candidates.end(), stem) != f->candidates.end();
    } else {
        holds = lstat(path.c_str(), &ls) == 0;
        if (holds && !S_ISLNK(ls.st_mode))
            known = &ls;  // what a stat would say of it
    }
    if (holds && fill_entry(dir, stem, data, known, &f->folder_name)) {
        f->given = stem;
        return true;
    }
    return false;
}

}  // namespace

}  // namespace quor::kernel

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    using namespace quor::host;
    using namespace quor::kernel;
    TRACE("%s\n", debugstr_w(lpFileName));
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view n(lpFileName);
    if (n.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string folder;
    std::u16string pattern;
    if (!split_pattern(n, folder, pattern)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_unique<find_object>();
    DWORD error;
    if (!folder_to_search(folder, f->dir_path, f->folder_name, f->folder, error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    f->pattern = pattern;
    if (!has_wildcards(pattern)) {
        f->single = true;
        if (find_single(lpFileName, lpFindFileData))
            return static_cast<object *>(f.release());
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    f->head = literal_head(pattern);
    if (find_stem_itself(f.get(), lpFindFileData) || next_match(f.get(), lpFindFileData))
        return static_cast<object *>(f.release());
    TRACE("nothing matches %s\n", debugstr_w(lpFileName));
    SetLastError(f->open_error ? error_from_errno(f->open_error) : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    using namespace quor::host;
    using namespace quor::kernel;
    auto *f = static_cast<find_object *>(lookup(hFindFile, object::kind::find));
    if (!f)
        return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (next_match(f, lpFindFileData))
        return TRUE;
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

BOOL FindClose(HANDLE hFindFile)
{
    using namespace quor::host;
    using namespace quor::kernel;
    auto *f = lookup(hFindFile, object::kind::find);
    if (!f)
        return FALSE;
    delete f;
    return TRUE;
}
