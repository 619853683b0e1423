// Program search: turns the target of the command line into the full path of
// the file to start, the way a command interpreter finds a program. A bare name
// is looked for in the current directory and then along PATH, a name with a
// directory part only in that directory; a name without a matching file is
// completed with the extensions of PATHEXT.
#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

#define SEARCH_LIST_SIZE 8192
#define NAME_SIZE MAX_PATH

static const WCHAR default_pathext[] = u".bat;.com;.cmd;.exe";

// Does a file or directory of this name exist?
static BOOL exists(LPCWSTR name)
{
    return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

BOOL search_path(LPCWSTR firstParam, LPWSTR *full_path)
{
    WCHAR pathtosearch[SEARCH_LIST_SIZE];
    WCHAR stemofsearch[NAME_SIZE];
    WCHAR pathext[SEARCH_LIST_SIZE];
    WCHAR thisDir[NAME_SIZE];
    WCHAR temp[NAME_SIZE];
    WIN32_FIND_DATAW finddata;
    BOOL extensionsupplied, found = FALSE, inside_quotes, one_directory = FALSE;
    WCHAR *pathposn, *lastSlash, *pos;
    const WCHAR *thisExt, *nextExt;
    DWORD len;

    if (!wcspbrk(firstParam, u"/\\:")) {
        // A bare name: the current directory first, then PATH.
        if (wcsnlen(firstParam, NAME_SIZE) >= NAME_SIZE)
            return FALSE;
        wcscpy_s(pathtosearch, SEARCH_LIST_SIZE, u".;");
        len = GetEnvironmentVariableW(u"PATH", pathtosearch + 2, SEARCH_LIST_SIZE - 2);
        // 0 is unset or empty; a result of the buffer's size or more is the size
        // a longer PATH would need, and the buffer then holds nothing usable.
        if (len == 0 || len >= SEARCH_LIST_SIZE - 2)
            wcscpy_s(pathtosearch, SEARCH_LIST_SIZE, u".");
        extensionsupplied = wcschr(firstParam, '.') != NULL;
        wcscpy_s(stemofsearch, NAME_SIZE, firstParam);
    } else {
        // A directory part: that directory alone.
        len = GetFullPathNameW(firstParam, SEARCH_LIST_SIZE, pathtosearch, NULL);
        if (len == 0 || len >= SEARCH_LIST_SIZE) {
            TRACE("no full path for %s, not searched\n", debugstr_w(firstParam));
            return FALSE;
        }
        lastSlash = wcsrchr(pathtosearch, '\\');
        if (!lastSlash) {
            TRACE("no directory in %s, not searched\n", debugstr_w(pathtosearch));
            return FALSE;
        }
        extensionsupplied = wcschr(lastSlash, '.') != NULL;
        if (wcscpy_s(stemofsearch, NAME_SIZE, lastSlash + 1)) {
            TRACE("name too long in %s, not searched\n", debugstr_w(pathtosearch));
            return FALSE;
        }
        lastSlash[1] = 0;
        one_directory = TRUE;
    }

    len = GetEnvironmentVariableW(u"PATHEXT", pathext, SEARCH_LIST_SIZE);
    if (len == 0 || len >= SEARCH_LIST_SIZE)
        wcscpy_s(pathext, SEARCH_LIST_SIZE, default_pathext);

    TRACE("Searching in '%s' for '%s'\n", debugstr_w(pathtosearch), debugstr_w(stemofsearch));

    pathposn = pathtosearch;
    while (pathposn) {
        WCHAR *entry = pathposn, *end = pathposn;
        size_t n;

        memset(thisDir, 0, sizeof(thisDir));

        // A ";" inside double quotes belongs to the entry. The directory of a
        // name with a directory part is one entry whatever it holds: split at
        // a ";" of its own name, it would have a program started from elsewhere.
        inside_quotes = FALSE;
        while (*end && (one_directory || inside_quotes || *end != ';')) {
            if (*end == '"')
                inside_quotes = !inside_quotes;
            end++;
        }
        pathposn = *end ? end + 1 : NULL;

        // Entries that cannot be held whole are skipped: searching a cut-off
        // directory name could start a program from somewhere else.
        n = (size_t)(end - entry);
        if (n >= NAME_SIZE) {
            TRACE("directory entry of %zu characters skipped\n", n);
            continue;
        }
        memcpy(thisDir, entry, n * sizeof(WCHAR));
        thisDir[n] = 0;
        if (n > 0 && thisDir[n - 1] == '"')
            thisDir[--n] = 0;
        wcscpy_s(temp, NAME_SIZE, thisDir[0] == '"' ? thisDir + 1 : thisDir);

        // An empty entry names no directory; it is not taken as the current one.
        if (!temp[0]) {
            TRACE("empty directory entry skipped\n");
            continue;
        }

        len = GetFullPathNameW(temp, NAME_SIZE, thisDir, NULL);
        if (len == 0 || len >= NAME_SIZE) {
            TRACE("directory %s skipped: no full path that fits\n", debugstr_w(temp));
            continue;
        }
        if (thisDir[len - 1] != '\\' && wcscat_s(thisDir, NAME_SIZE, u"\\")) {
            TRACE("directory %s skipped: too long\n", debugstr_w(temp));
            continue;
        }
        if (wcscat_s(thisDir, NAME_SIZE, stemofsearch)) {
            TRACE("directory %s skipped: too long for %s\n", debugstr_w(temp),
                  debugstr_w(stemofsearch));
            continue;
        }
        pos = thisDir + wcslen(thisDir);

        if (extensionsupplied && exists(thisDir))
            found = TRUE;

        if (!found) {
            HANDLE h;

            // The extensions are tried only where something of the name with
            // some suffix (or none) is there at all.
            if (wcscat_s(thisDir, NAME_SIZE, u".*")) {
                TRACE("directory %s skipped: too long for %s with an extension\n",
                      debugstr_w(temp), debugstr_w(stemofsearch));
                continue;
            }
            h = FindFirstFileW(thisDir, &finddata);
            FindClose(h);
            if (h != INVALID_HANDLE_VALUE) {
                for (thisExt = pathext; thisExt; thisExt = nextExt ? nextExt + 1 : NULL) {
                    size_t room = NAME_SIZE - (size_t)(pos - thisDir);

                    nextExt = wcschr(thisExt, ';');
                    n = nextExt ? (size_t)(nextExt - thisExt) : wcslen(thisExt);
                    if (n >= room) {
                        TRACE("extension of %zu characters skipped for %s\n", n,
                              debugstr_w(stemofsearch));
                        continue;
                    }
                    memcpy(pos, thisExt, n * sizeof(WCHAR));
                    pos[n] = 0;
                    if (exists(thisDir)) {
                        found = TRUE;
                        break;
                    }
                }
            }
        }

        if (found) {
            *full_path = _wcsdup(thisDir);
            if (!*full_path)
                fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, firstParam);
            return TRUE;
        }
    }
    return FALSE;
}
