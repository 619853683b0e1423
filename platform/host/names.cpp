// Platform names and host paths. Drive Z: is the host root; "\\?\unix" followed
// by an absolute host path names that host file as it stands. Every other name
// is made absolute by the platform's rules and then looked up one component at
// a time: the exact host name first, and only when that does not exist a name
// equal to it ignoring case in the same folder.
//
// The exact case costs one lstat of the whole path and no directory read; a
// directory is read only for a component whose exact spelling is missing. A
// caller that stats what it gets (attributes, image types, searches) has the
// lookup make a stat instead and hand its answer over in the name's record
// (resolved_name): a name that exists then costs one stat in all. A missing
// one costs a stat of its folder too, whose kept names, valid for that stat,
// say that no spelling of it is there. The records of regular files are kept
// in a small memo (below), so that the next call that opens the same file
// takes the host path as it is instead of walking again.
// When several names in a folder equal the wanted one ignoring case ("Foo" and
// "FOO" for "foo"), the one first in byte order wins, so the answer does not
// depend on the order the folder lists its entries in. Folder contents come
// from the folder index (folder_index.cpp) when it still holds for the folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "folder_index.h"
#include "host.h"
#include "winbase.h"

namespace quor::host {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

DWORD missing_error(const std::string &host_path, int err)
{
    if (err == ENOTDIR)
        return ERROR_PATH_NOT_FOUND;
    if (err != ENOENT)
        return error_from_errno(err);
    size_t slash = host_path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return ERROR_FILE_NOT_FOUND;
    struct stat st;
    std::string folder = host_path.substr(0, slash);
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

std::string program_on_path(const std::string &name, std::string_view path_list)
{
    auto executable = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return executable(name) ? name : std::string();
    list_entries<char> folders(path_list, ':');
    for (std::string_view folder; next_absolute_folder(folders, folder);) {
        std::string candidate = std::string(folder) + "/" + name;
        if (executable(candidate))
            return candidate;
    }
    return {};
}

namespace {

bool is_drive_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool fail(DWORD *error, DWORD code)
{
    if (error)
        *error = code;
    return false;
}

// The components of a name between separators, runs of separators counting as one.
std::vector<std::u16string_view> split_components(std::u16string_view s)
{
    std::vector<std::u16string_view> parts;
    // At most one more component than separators: one allocation.
    parts.reserve(size_t(std::count_if(s.begin(), s.end(), is_separator)) + 1);
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_separator(s[i]))
            i++;
        size_t start = i;
        while (i < s.size() && !is_separator(s[i]))
            i++;
        if (i > start)
            parts.push_back(s.substr(start, i - start));
    }
    return parts;
}

// The prefix of the unix name space, matched ignoring case like a device
// name; the absolute host path follows it, so a "/" comes next.
bool unix_namespace_rest(std::u16string_view n, std::u16string_view &rest)
{
    static constexpr std::u16string_view prefix = u"\\\\?\\unix";
    if (n.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (fold_case(n[i]) != fold_case(prefix[i]))
            return false;
    rest = n.substr(prefix.size());
    return rest.empty() || rest[0] == u'/';
}

std::u16string folded(std::u16string_view s)
{
    std::u16string f(s);
    for (auto &c : f)
        c = fold_case(c);
    return f;
}

const std::string root_path = "/";

// The folder's stat is the one the folder index then asks for its listing:
// noting its mount spares that a second call.
bool is_directory(const std::string &path, struct stat &st)
{
    return stat_noting_mount(path.empty() ? root_path : path, st) == 0 && S_ISDIR(st.st_mode);
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return is_directory(path, st);
}

// The host name in folder dir ("" for the root) that equals name ignoring
// case; known, when not null, is the folder's status taken just before. When
// none is found and read_error is not null, *read_error is the errno value of
// a folder that could not be read, else left alone. With holds_exact, whether
// a name spelled exactly as exact is among those that match.
bool find_ignoring_case(const std::string &dir, std::u16string_view name, std::string &found,
                        const struct stat *known = nullptr, int *read_error = nullptr,
                        std::string_view exact = {}, bool *holds_exact = nullptr)
{
    const std::string where = dir.empty() ? std::string("/") : dir;
    struct stat st;
    if (known)
        st = *known;
    else if (!is_directory(where, st))
        return false;
    return folder_find_folded(where, st, folded(name), found, read_error, exact, holds_exact);
}

void append_rest(std::string &path, const std::vector<std::string_view> &parts, size_t from)
{
    for (size_t i = from; i < parts.size(); i++) {
        path += '/';
        path += parts[i];
    }
}

// The host components, each a view of its bytes in whole. A UTF-16 unit
// takes at most three bytes, so whole, reserved for that, never moves
// while it is built, and the views stay valid until whole is handed over.
bool host_components(const std::vector<std::u16string_view> &components, std::string &whole,
                     std::vector<std::string_view> &parts, DWORD *error)
{
    parts.reserve(components.size());
    size_t most = 0;
    for (auto c : components)
        most += 1 + 3 * c.size();
    whole.reserve(most);
    for (auto c : components) {
        whole += '/';
        size_t from = whole.size();
        append_host_from_utf16(whole, c);
        if (whole.size() - from > NAME_MAX)
            return fail(error, ERROR_FILENAME_EXCED_RANGE);
        parts.push_back(std::string_view(whole).substr(from));
    }
    return true;
}

// What a lookup learnt of the folder of its last component.
struct last_folder {
    std::string path;  // "" for the root
    struct stat st;
    bool known = false;      // st is the folder's, from this lookup
    bool looked_up = false;  // its names were searched for the last component
    bool hit = false;        // and one of them equals it ignoring case:
    std::string match;
};

resolved_name::kind kind_of(mode_t mode)
{
    return S_ISREG(mode) ? resolved_name::kind::file : S_ISDIR(mode) ? resolved_name::kind::folder
                                                                      : resolved_name::kind::other;
}

// For a caller that stats the result, the answers found without a walk.
// True when host_path (and status) hold the answer; otherwise f holds what
// was learnt of the last component's folder on the way.
bool answer_with_status(const std::vector<std::u16string_view> &components,
                        const std::vector<std::string_view> &parts, std::string &whole, last_folder &f,
                        std::string &host_path, resolved_name &status)
{
    // The caller's own question: a name that exists is answered by it.
    if (stat_noting_mount(whole, status.st) == 0) {
        status.what = kind_of(status.st.st_mode);
        host_path = std::move(whole);
        return true;
    }
    // Missing, or a link whose target is. The folder's names, valid for
    // the stat just taken of it, tell which: when none equals the name
    // ignoring case, not even a link of that name is there; when only
    // other spellings do, the first of them is what the lookup below
    // would find after its lstat of the exact name failed.
    if (errno == ENOENT && is_directory(f.path, f.st)) {
        f.known = true;
        int read_error = 0;
        bool holds_exact = false;
        f.hit = find_ignoring_case(f.path, components.back(), f.match, &f.st, &read_error, parts.back(),
                                   &holds_exact);
        if (!f.hit && !read_error) {
            status.what = resolved_name::kind::absent;
            host_path = std::move(whole);
            return true;
        }
        // Only another spelling is there: it is the one found, and its stat
        // is the caller's question, asked of it instead.
        if (f.hit && !holds_exact) {
            host_path = f.path + '/' + f.match;
            if (stat(host_path.c_str(), &status.st) == 0)
                status.what = kind_of(status.st.st_mode);
            return true;
        }
        f.looked_up = !read_error;
    }
    // Otherwise the way every lookup goes.
    return false;
}

// The way every lookup goes: the exact name (a link that leads nowhere)
// first, then, component by component, the one found ignoring case.
bool walk_ignoring_case(const std::vector<std::u16string_view> &components,
                        const std::vector<std::string_view> &parts, std::string &whole, last_folder &f,
                        std::string &host_path, DWORD *error, resolved_name *status)
{
    struct stat st;
    if (lstat(whole.c_str(), &st) == 0) {
        host_path = std::move(whole);
        return true;
    }
    int err = errno;
    if (err == ENAMETOOLONG)
        return fail(error, ERROR_FILENAME_EXCED_RANGE);
    if (err != ENOENT && err != ENOTDIR) {
        // Not ours to judge (no permission, ...): the operation itself reports it.
        host_path = std::move(whole);
        return true;
    }

    // Most misses are a missing last component in a folder that exists: its
    // lstat above said so, and the folder's status serves the lookup.
    std::string cur;
    size_t i = 0;
    bool last_missing = err == ENOENT && (f.known || is_directory(f.path, f.st));
    if (last_missing) {
        cur = std::move(f.path);
        i = parts.size() - 1;
    }
    for (; i < parts.size(); i++) {
        bool last = i + 1 == parts.size();
        std::string candidate = cur;
        candidate += '/';
        candidate += parts[i];
        bool known = last && last_missing;
        int missing = known ? ENOENT : 0;  // why the exact name is not there
        bool present = known ? false : last ? lstat(candidate.c_str(), &st) == 0 : is_directory(candidate);
        if (!present && !known && last)
            missing = errno;
        if (!present) {
            std::string match;
            bool matched = known && f.looked_up
                               ? f.hit
                               : find_ignoring_case(cur, components[i], match, known ? &f.st : nullptr);
            if (known && f.looked_up)
                match = f.match;
            if (matched)
                candidate = cur + '/' + match;
            if (!matched || (!last && !is_directory(candidate))) {
                host_path = std::move(candidate);
                if (last) {
                    // A name to create in a folder that exists.
                    if (status && missing == ENOENT)
                        status->what = resolved_name::kind::absent;
                    return true;
                }
                append_rest(host_path, parts, i + 1);
                return fail(error, ERROR_PATH_NOT_FOUND);
            }
        }
        cur = std::move(candidate);
    }
    host_path = std::move(cur);
    return true;
}

// Host path of the components below the host root, each looked up ignoring
// case when its exact spelling does not exist. With status, for a caller that
// stats the result: see resolve_name in host.h; *exact then says whether the
// host path is the name's own spelling, every component as given.
bool resolve(const std::vector<std::u16string_view> &components, std::string &host_path, DWORD *error,
             resolved_name *status, bool *exact = nullptr)
{
    std::vector<std::string_view> parts;
    std::string whole;
    if (!host_components(components, whole, parts, error))
        return false;
    if (parts.empty()) {
        // Not = "/": GCC 12 at -O3 misreads that assignment as an overlapping
        // copy (-Wrestrict inside the standard library).
        host_path.assign(1, '/');
        return true;
    }
    last_folder f;
    f.path = whole.substr(0, whole.size() - parts.back().size() - 1);
    if (!status)
        return walk_ignoring_case(components, parts, whole, f, host_path, error, status);
    std::string spelled = whole;
    bool ok = answer_with_status(components, parts, whole, f, host_path, *status) ||
              walk_ignoring_case(components, parts, whole, f, host_path, error, status);
    if (exact)
        *exact = ok && host_path == spelled;
    return ok;
}

}  // namespace

// ------------------------------------------------------------ names
std::u16string name_from_host_path(std::string_view host_path)
{
    // A backslash of a host name would read as a separator in a drive-letter
    // name, which would then name another file.
    if (host_path.find('\\') != std::string_view::npos)
        return u"\\\\?\\unix" + utf16_from_host(host_path);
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

bool current_directory_name(std::u16string &name, DWORD *error)
{
    // getcwd sizes its own buffer, so a deep directory is no limit.
    char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return fail(error, error_from_errno(errno));
    name = name_from_host_path(cwd);
    free(cwd);
    return true;
}

namespace {

// A full name as it is built: the root that ".." cannot climb above, then one
// component after another, each after a "\" unless the text so far ends in
// one. So full with its last component dropped is full cut at its last "\"
// (components hold none), or at the root.
struct full_name_builder {
    std::u16string &full;
    size_t root_size = 0;
    size_t depth = 0;  // components after the root

    void add_component(std::u16string_view c)
    {
        if (full.back() != u'\\')
            full += u'\\';
        full += c;
        depth++;
    }

    // The current directory, with room for more units after it.
    bool start_at_current(size_t more, DWORD *error)
    {
        std::u16string cwd;
        if (!current_directory_name(cwd, error))
            return false;
        full.reserve(cwd.size() + more + 2);
        full.assign(cwd, 0, 3);
        root_size = full.size();
        depth = 0;
        size_t i = 3;
        while (i < cwd.size()) {
            while (i < cwd.size() && is_separator(cwd[i]))
                i++;
            size_t from = i;
            while (i < cwd.size() && !is_separator(cwd[i]))
                i++;
            if (i > from)
                add_component(std::u16string_view(cwd).substr(from, i - from));
        }
        return true;
    }

    // The components of rest, "." and ".." applied and the dots and blanks
    // that end a component dropped.
    void add_relative(std::u16string_view rest)
    {
        size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && is_separator(rest[i]))
                i++;
            size_t from = i;
            while (i < rest.size() && !is_separator(rest[i]))
                i++;
            std::u16string_view c = rest.substr(from, i - from);
            if (c.empty() || c == u".")
                continue;
            if (c == u"..") {
                if (depth) {
                    full.resize(std::max(full.rfind(u'\\'), root_size));
                    depth--;
                }
                continue;
            }
            while (!c.empty() && (c.back() == u'.' || c.back() == u' '))
                c.remove_suffix(1);
            if (!c.empty())
                add_component(c);
        }
        if (!rest.empty() && is_separator(rest.back()) && full.back() != u'\\')
            full += u'\\';
    }
};

// The root of a name that starts with two separators, into full: a device
// name, or "\\server\share", the root of a network name. Returns where the
// rest of n starts.
size_t double_separator_root(std::u16string_view n, std::u16string &full)
{
    size_t i = 2;
    if (n.size() >= 3 && (n[2] == u'.' || n[2] == u'?') && (n.size() == 3 || is_separator(n[3]))) {
        full = u"\\\\";  // a device name
        full += n[2];
        full += u'\\';
        return std::min<size_t>(4, n.size());
    }
    full = u"\\\\";
    for (int piece = 0; piece < 2 && i < n.size(); piece++) {
        size_t end = i;
        while (end < n.size() && !is_separator(n[end]))
            end++;
        if (piece)
            full += u'\\';
        full += n.substr(i, end - i);
        i = end;
        if (piece == 0)
            while (i < n.size() && is_separator(n[i]))
                i++;
    }
    return i;
}

}  // namespace

bool full_path_name(std::u16string_view n, std::u16string &full, DWORD *error)
{
    if (n.empty())
        return fail(error, ERROR_INVALID_NAME);
    if (n.substr(0, 4) == u"\\\\?\\") {
        full = n;
        return true;
    }

    full.clear();
    full.reserve(n.size() + 4);
    full_name_builder b{full};
    std::u16string_view rest;
    if (n.size() >= 2 && is_separator(n[0]) && is_separator(n[1])) {
        size_t i = double_separator_root(n, full);
        b.root_size = full.size();
        rest = n.substr(i);
    } else if (n.size() >= 2 && n[1] == u':' && is_drive_letter(n[0])) {
        if (n.size() < 3 || !is_separator(n[2])) {
            // Drive-relative: the current directory is always on Z:.
            if (fold_case(n[0]) == u'Z' && !b.start_at_current(n.size(), error))
                return false;
        }
        if (!b.root_size) {
            full.assign(1, n[0]);
            full += u":\\";
            b.root_size = 3;
        }
        rest = n.substr(2);
    } else if (is_separator(n[0])) {
        if (!b.start_at_current(n.size(), error))
            return false;
        // The root of the current directory's drive.
        full.resize(b.root_size);
        b.depth = 0;
        rest = n;
    } else {
        if (!b.start_at_current(n.size(), error))
            return false;
        rest = n;
    }
    b.add_relative(rest);
    return true;
}

// ------------------------------------------------------------ the memo of names
// A handful of records of regular files, each for the full platform name it
// was looked up by, spelled exactly so, and only where the host path is that
// spelling (no component found ignoring case, which a new name in a folder
// could change). The rule that keeps them honest: a record never answers by
// itself for a file that may have changed. It goes only to a caller that
// opens or executes its host path (resolve_use::open), and what that caller
// opened is the file as it is now:
//  - one that opens the file opens the record's own spelling, which wins
//    over any other while it exists, and believes its descriptor's fstat,
//    not the record's stat; when the path no longer opens, the name is
//    looked up again (another spelling may be there now);
//  - process creation executes the host path, and the exec of a file that
//    is gone fails: the name is then looked up again (process.cpp).
// A caller that wants existence or attributes alone (GetFileAttributesW, a
// folder for FindFirstFileW) makes its own one stat in its lookup: a check
// of the folder's stamps would cost a stat as well and still miss a change of
// the file in place (its mode, its contents).
// What this process itself creates, replaces or removes drops every record.
namespace {

constexpr size_t memo_size = 8;

struct memo_entry {
    std::u16string name;  // empty: a free slot
    std::string host_path;
    struct stat st {};
    uint64_t used = 0;
};

struct name_memo {
    std::mutex lock;
    memo_entry entries[memo_size];
    uint64_t clock = 0;
};

// Never destroyed: lookups made while the process runs its exit handlers
// still find it.
name_memo &memo()
{
    static name_memo *m = new name_memo;
    return *m;
}

// The record for the full name, into out; false when there is none.
bool remembered(std::u16string_view full_name, resolved_name &out)
{
    name_memo &m = memo();
    std::lock_guard<std::mutex> guard(m.lock);
    for (memo_entry &e : m.entries) {
        if (e.name.empty() || e.name != full_name)
            continue;
        e.used = ++m.clock;
        out.host_path = e.host_path;
        out.st = e.st;
        out.what = resolved_name::kind::file;
        out.remembered = true;
        out.spelled = true;
        return true;
    }
    return false;
}

}  // namespace

void remember_name(std::u16string_view full_name, const std::string &host_path, const struct stat &st)
{
    if (full_name.empty() || !S_ISREG(st.st_mode))
        return;
    name_memo &m = memo();
    std::lock_guard<std::mutex> guard(m.lock);
    memo_entry *slot = &m.entries[0];
    for (memo_entry &e : m.entries) {
        if (e.name == full_name) {
            slot = &e;
            break;
        }
        if (e.used < slot->used)
            slot = &e;  // free slots have used 0
    }
    slot->name = full_name;
    slot->host_path = host_path;
    slot->st = st;
    slot->used = ++m.clock;
}

void forget_name(std::u16string_view full_name)
{
    name_memo &m = memo();
    std::lock_guard<std::mutex> guard(m.lock);
    for (memo_entry &e : m.entries)
        if (!e.name.empty() && e.name == full_name)
            e = memo_entry{};
}

void forget_names()
{
    name_memo &m = memo();
    std::lock_guard<std::mutex> guard(m.lock);
    for (memo_entry &e : m.entries)
        e = memo_entry{};
}

namespace {

// The lookup of a full name's components, through the memo for a caller
// that may take a record, and into it when the answer is a file spelled as
// the name is.
bool resolve_full(std::u16string_view full, std::u16string_view below_root, std::string &host_path, DWORD *error,
                  resolved_name *status, resolve_use use)
{
    if (!status)
        return resolve(split_components(below_root), host_path, error, nullptr);
    status->name = full;
    if (use == resolve_use::open && remembered(full, *status)) {
        host_path = status->host_path;
        return true;
    }
    bool exact = false;
    if (!resolve(split_components(below_root), host_path, error, status, &exact))
        return false;
    status->spelled = exact;
    if (exact && status->what == resolved_name::kind::file)
        remember_name(full, host_path, status->st);
    return true;
}

bool translate(LPCWSTR name, std::string &host_path, DWORD *error, resolved_name *status,
               resolve_use use = resolve_use::check)
{
    if (status)
        *status = resolved_name{};
    std::u16string_view n = view(name);
    if (n.empty())
        return fail(error, ERROR_PATH_NOT_FOUND);

    std::u16string_view unix_rest;
    if (unix_namespace_rest(n, unix_rest)) {
        if (unix_rest.empty())
            return fail(error, ERROR_INVALID_NAME);
        // As it stands: a backslash is an ordinary byte of a host name, and
        // reading it as a separator would name some other file.
        host_path = host_from_utf16(unix_rest);
        struct stat st;
        if (lstat(host_path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
            return true;
        if (errno == ENOTDIR || !is_directory(host_path.substr(0, host_path.find_last_of('/'))))
            return fail(error, ERROR_PATH_NOT_FOUND);
        return true;
    }

    if (n.substr(0, 4) == u"\\\\?\\") {
        // The long-name form: no folding of "." and "..", only the drive mapped.
        std::u16string_view r = n.substr(4);
        if (r.size() < 2 || r[1] != u':' || !is_drive_letter(r[0]) || (r.size() > 2 && !is_separator(r[2])))
            return fail(error, ERROR_INVALID_NAME);
        if (fold_case(r[0]) != u'Z')
            return fail(error, ERROR_PATH_NOT_FOUND);
        return resolve_full(n, r.substr(2), host_path, error, status, use);
    }

    std::u16string full;
    if (!full_path_name(n, full, error))
        return false;
    if (full.size() < 3 || fold_case(full[0]) != u'Z' || full[1] != u':' || full[2] != u'\\')
        return fail(error, ERROR_PATH_NOT_FOUND);  // another drive, a network or a device name
    return resolve_full(full, std::u16string_view(full).substr(3), host_path, error, status, use);
}

}  // namespace

bool host_path_from_name(LPCWSTR name, std::string &host_path, DWORD *error)
{
    return translate(name, host_path, error, nullptr);
}

bool resolve_name(LPCWSTR name, resolved_name &out, DWORD *error, resolve_use use)
{
    return translate(name, out.host_path, error, &out, use);
}

}  // namespace quor::host
