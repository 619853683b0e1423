// Program search: turns the target of the command line into the full path of
// the file to start, the way a command interpreter finds a program. A bare name
// is looked for in the current directory (when the caller asks for it) and
// then in each folder of the list it is given (PATH), a name with a directory
// part only in that directory; a
// name without a matching file is completed with the extensions of the list it
// is given (PATHEXT). The caller reads both lists from the environment.
//
// Lengths: a bare name of 260 characters or more is not searched, and neither
// is a file name after a directory part of that length (no host file name is
// that long). The lists themselves may be of any length, and the folders and
// candidates in them as long as the host can name (a host path holds 4096
// bytes; the buffers hold the platform's longest name). What does not fit is
// skipped, never cut short into another name.
#include <cstdlib>

#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

#define NAME_SIZE MAX_PATH
// The platform's longest name (32767 characters and the terminator): room for
// any host path in drive-letter form with a file name and an extension.
#define CANDIDATE_SIZE 32768

// The launcher's own list, for a caller that has none to give. The
// environment presents a PATHEXT of its own when the host sets none
// (".COM;.EXE;.BAT;.CMD;", the system's value, whose final empty element lets
// host programs without a suffix be found), so this one is reached only when
// the variable cannot be read at all; it stays the command interpreter's
// built-in order, which knows nothing of host programs.
static const WCHAR default_pathext[] = u".bat;.com;.cmd;.exe";

// What the search looks for, and where.
struct search_plan {
    LPWSTR list;             // the folders to try, separated by ";"
    BOOL one_directory;      // the folder of a name with a directory part
    WCHAR stem[NAME_SIZE];   // the file name to look for in each folder
    BOOL extension_supplied; // the name as given is tried before PATHEXT
};

// Does a file or directory of this name exist?
static BOOL exists(LPCWSTR name)
{
    return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

BOOL searches_path(LPCWSTR name) { return !wcspbrk(name, u"/\\:"); }

LPCWSTR next_extension(LPCWSTR *position, size_t *length)
{
    LPCWSTR ext = *position, end = wcschr(ext, ';');
    *length = end ? (size_t)(end - ext) : wcslen(ext);
    *position = end ? end + 1 : NULL;
    return ext;
}

LPWSTR read_search_list(LPCWSTR variable)
{
    DWORD size = GetEnvironmentVariableW(variable, NULL, 0);
    if (!size)
        return NULL;
    LPWSTR value = (LPWSTR)malloc(size * sizeof(WCHAR));
    if (!value)
        return NULL;
    // Nothing changes the environment in between; a value that no longer
    // fits would hold nothing usable.
    if (GetEnvironmentVariableW(variable, value, size) >= size) {
        free(value);
        return NULL;
    }
    return value;
}

// Step 1: the folders to try and the name to look for. A bare name is looked
// for in the current directory (unless current_folder is FALSE), then along
// path; a name with a directory part in that directory alone. FALSE when the
// name is not searched, with the reason, or (*out_of_memory set) when the
// plan cannot be held.
static BOOL plan_search(LPCWSTR name, LPCWSTR path, BOOL current_folder, struct search_plan *plan,
                        const char **why_not, BOOL *out_of_memory)
{
    if (searches_path(name)) {
        if (wcsnlen(name, NAME_SIZE) >= NAME_SIZE) {
            *why_not = "a bare name of 260 characters or more is not searched";
            return FALSE;
        }
        size_t path_len = path ? wcslen(path) : 0;
        plan->list = (LPWSTR)malloc((path_len + 3) * sizeof(WCHAR));
        if (!plan->list) {
            *out_of_memory = TRUE;
            return FALSE;
        }
        wcscpy_s(plan->list, path_len + 3, !current_folder ? u"" : path_len ? u".;" : u".");
        if (path_len)
            wcscat_s(plan->list, path_len + 3, path);
        plan->one_directory = FALSE;
        plan->extension_supplied = wcschr(name, '.') != NULL;
        wcscpy_s(plan->stem, NAME_SIZE, name);
        return TRUE;
    }

    DWORD size = GetFullPathNameW(name, 0, NULL, NULL);
    plan->list = size ? (LPWSTR)malloc(size * sizeof(WCHAR)) : NULL;
    if (size && !plan->list) {
        *out_of_memory = TRUE;
        return FALSE;
    }
    DWORD len = size ? GetFullPathNameW(name, size, plan->list, NULL) : 0;
    if (len == 0 || len >= size) {
        *why_not = "it has no full path";
        return FALSE;
    }
    LPWSTR last_slash = wcsrchr(plan->list, '\\');
    if (!last_slash) {
        *why_not = "its full path names no directory";
        return FALSE;
    }
    plan->extension_supplied = wcschr(last_slash, '.') != NULL;
    if (wcscpy_s(plan->stem, NAME_SIZE, last_slash + 1)) {
        *why_not = "a file name of 260 characters or more after its directory is not searched";
        return FALSE;
    }
    last_slash[1] = 0;
    plan->one_directory = TRUE;
    return TRUE;
}

// Step 2: the next entry of the list from *position on, with its length;
// *position moves past it (NULL after the last). A ";" inside double quotes
// belongs to the entry. The directory of a name with a directory part is one
// entry whatever it holds: split at a ";" of its own name, it would have a
// program started from elsewhere.
static LPCWSTR next_entry(LPCWSTR *position, BOOL one_directory, size_t *length)
{
    LPCWSTR entry = *position, end = entry;
    BOOL inside_quotes = FALSE;

    while (*end && (one_directory || inside_quotes || *end != ';')) {
        if (*end == '"')
            inside_quotes = !inside_quotes;
        end++;
    }
    *position = *end ? end + 1 : NULL;
    *length = (size_t)(end - entry);
    return entry;
}

// Step 3: the candidate for an entry, the full path of its folder with a
// backslash and the stem, in candidate; FALSE when the entry names no folder
// or the candidate does not fit (the reason is traced). folder is room for
// the entry, CANDIDATE_SIZE characters like candidate.
static BOOL candidate_for(LPCWSTR entry, size_t length, LPCWSTR stem, WCHAR *folder, WCHAR *candidate)
{
    // Entries that cannot be held whole are skipped: searching a cut-off
    // directory name could start a program from somewhere else.
    if (length >= CANDIDATE_SIZE) {
        TRACE_FN("search_path", "directory entry of %zu characters skipped\n", length);
        return FALSE;
    }
    // Its enclosing quotes go; quotes elsewhere in it stay.
    if (length > 0 && entry[length - 1] == '"')
        length--;
    if (length > 0 && entry[0] == '"') {
        entry++;
        length--;
    }
    memcpy(folder, entry, length * sizeof(WCHAR));
    folder[length] = 0;

    // An empty entry names no directory; it is not taken as the current one.
    if (!folder[0]) {
        TRACE_FN("search_path", "empty directory entry skipped\n");
        return FALSE;
    }
    DWORD len = GetFullPathNameW(folder, CANDIDATE_SIZE, candidate, NULL);
    if (len == 0 || len >= CANDIDATE_SIZE) {
        TRACE_FN("search_path", "directory %s skipped: no full path that fits\n", debugstr_w(folder));
        return FALSE;
    }
    if ((candidate[len - 1] != '\\' && wcscat_s(candidate, CANDIDATE_SIZE, u"\\")) ||
        wcscat_s(candidate, CANDIDATE_SIZE, stem)) {
        TRACE_FN("search_path", "directory %s skipped: too long for %s\n", debugstr_w(folder), debugstr_w(stem));
        return FALSE;
    }
    return TRUE;
}

// Whether name, the file name of a candidate, is one the names "stem.*" finds
// can decide: every name equal to it ignoring case is among them, and the
// lookup reads it as it stands. It then extends the stem by nothing or by an
// extension that begins with "."; it holds no separator and does not end in a
// dot or a blank (which the lookup drops); and it fits the find data (a name
// of MAX_PATH characters or more is never returned).
static BOOL listing_decides(LPCWSTR name, LPCWSTR ext, size_t ext_len)
{
    size_t len = wcslen(name);
    if (ext_len && ext[0] != '.')
        return FALSE;
    if (len == 0 || len >= MAX_PATH || name[len - 1] == '.' || name[len - 1] == ' ')
        return FALSE;
    return !wcspbrk(name, u"\\/");
}

// Whether two file names are the same ignoring case as the lookup of names
// ignores it: 1 when they are the same but for the case of ASCII letters, 0
// when they differ, -1 when only the lookup can tell (units beyond ASCII
// differ, which its case folding may still count as equal).
static int same_name(LPCWSTR a, LPCWSTR b)
{
    for (;; a++, b++) {
        if (*a == *b) {
            if (!*a)
                return 1;
            continue;
        }
        if (*a >= 0x80 || *b >= 0x80)
            return -1;
        if (towupper(*a) != towupper(*b))
            return 0;
    }
}

// The name in *data and those FindNextFileW gives after it, each ended by a
// NUL, one after the other (*used units in all): a new block, NULL when out of
// memory.
static LPWSTR names_found(HANDLE h, WIN32_FIND_DATAW *data, size_t *used)
{
    size_t room = 4 * MAX_PATH;
    LPWSTR names = (LPWSTR)malloc(room * sizeof(WCHAR));
    *used = 0;
    while (names) {
        size_t n = wcslen(data->cFileName) + 1;
        if (*used + n > room) {
            // A name is shorter than MAX_PATH: doubling makes room for it.
            LPWSTR grown = (LPWSTR)realloc(names, 2 * room * sizeof(WCHAR));
            if (!grown) {
                free(names);
                return NULL;
            }
            names = grown;
            room *= 2;
        }
        memcpy(names + *used, data->cFileName, n * sizeof(WCHAR));
        *used += n;
        if (!FindNextFileW(h, data))
            break;
    }
    return names;
}

// Step 4: whether the candidate's folder holds the file: the name as given
// (when it has an extension), else the stem with each element of pathext (the
// last element counts too; an empty one tries the stem alone), the first that
// is there, looked for only where "stem.*" matches anything at all. The names
// "stem.*" finds answer for each element they can decide, as a
// case-insensitive comparison: each is a name that exists as
// GetFileAttributesW would say (FindFirstFileW follows links as it does, and
// gives a link that leads nowhere too), so the winner needs no look of its
// own. Another element, and one only the lookup can compare (same_name), is
// looked for by its own GetFileAttributesW. On TRUE, candidate holds the
// file. FALSE with *out_of_memory set when the names cannot be held.
static BOOL found_in_folder(WCHAR *candidate, BOOL extension_supplied, LPCWSTR pathext, BOOL *out_of_memory)
{
    WIN32_FIND_DATAW finddata;
    WCHAR *stem_end = candidate + wcslen(candidate);
    LPCWSTR stem = wcsrchr(candidate, '\\') ? wcsrchr(candidate, '\\') + 1 : candidate;

    if (extension_supplied && exists(candidate))
        return TRUE;

    if (wcscat_s(candidate, CANDIDATE_SIZE, u".*")) {
        TRACE_FN("search_path", "%s skipped: no room for an extension\n", debugstr_w(candidate));
        return FALSE;
    }
    HANDLE h = FindFirstFileW(candidate, &finddata);
    *stem_end = 0;
    if (h == INVALID_HANDLE_VALUE)
        return FALSE;
    size_t used;
    LPWSTR names = names_found(h, &finddata, &used);
    FindClose(h);
    if (!names) {
        *out_of_memory = TRUE;
        return FALSE;
    }

    BOOL found = FALSE;
    size_t ext_room = CANDIDATE_SIZE - (size_t)(stem_end - candidate);
    for (LPCWSTR position = pathext; position && !found;) {
        size_t n;
        LPCWSTR ext = next_extension(&position, &n);
        if (n >= ext_room) {
            TRACE_FN("search_path", "extension of %zu characters skipped\n", n);
            continue;
        }
        memcpy(stem_end, ext, n * sizeof(WCHAR));
        stem_end[n] = 0;
        if (!listing_decides(stem, ext, n)) {
            found = exists(candidate);
            continue;
        }
        BOOL unsure = FALSE;
        for (LPCWSTR name = names; name < names + used && !found; name += wcslen(name) + 1) {
            int same = same_name(name, stem);
            found = same == 1;
            unsure |= same < 0;
        }
        if (!found && unsure)
            found = exists(candidate);
    }
    free(names);
    if (!found)
        *stem_end = 0;
    return found;
}

BOOL search_path(LPCWSTR firstParam, LPCWSTR path, LPCWSTR pathext, LPWSTR *full_path, const char **why_not)
{
    struct launch_error error;
    LPWSTR found = NULL;
    if (!search_path_in(firstParam, path, pathext, TRUE, &found, why_not, &error)) {
        if (why_not)
            *why_not = "out of memory";
        return FALSE;
    }
    if (found)
        *full_path = found;
    return found != NULL;
}

BOOL search_path_in(LPCWSTR firstParam, LPCWSTR path, LPCWSTR pathext, BOOL current_folder, LPWSTR *full_path,
                    const char **why_not, struct launch_error *error)
{
    struct search_plan plan = {};
    const char *reason = "no directory searched holds it";
    BOOL found = FALSE, out_of_memory = FALSE;

    *full_path = NULL;
    if (!pathext || !pathext[0])
        pathext = default_pathext;

    // Both buffers of 64 KiB live on the heap: a launcher may run under a
    // stack limit smaller than they are.
    WCHAR *folder = (WCHAR *)malloc(2 * CANDIDATE_SIZE * sizeof(WCHAR));
    if (!folder)
        return set_ending(error, END_FAILURE, MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, firstParam);
    WCHAR *candidate = folder + CANDIDATE_SIZE;

    if (plan_search(firstParam, path, current_folder, &plan, &reason, &out_of_memory)) {
        TRACE_FN("search_path", "Searching in '%s' for '%s'\n", debugstr_w(plan.list), debugstr_w(plan.stem));
        LPCWSTR position = plan.list;
        while (position && !found && !out_of_memory) {
            size_t length;
            LPCWSTR entry = next_entry(&position, plan.one_directory, &length);
            found = candidate_for(entry, length, plan.stem, folder, candidate) &&
                    found_in_folder(candidate, plan.extension_supplied, pathext, &out_of_memory);
        }
    }
    free(plan.list);

    if (found)
        *full_path = _wcsdup(candidate);
    free(folder);
    if (out_of_memory || (found && !*full_path))
        return set_ending(error, END_FAILURE, MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, firstParam);
    if (!found && why_not)
        *why_not = reason;
    return TRUE;
}
