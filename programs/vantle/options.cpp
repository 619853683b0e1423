// The command line: the launch request's defaults, the options in the order in
// which they are tried, the target and its parameter string, and the target's
// resolution by the Unix name translation or the program search.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

// How an option is recognised: by its whole name ignoring case, by its second
// character alone ("/d", "/i": "/debug" is a directory, "/install" ignored), or
// by its name followed by one argument of its own.
enum option_match { MATCH_NAME, MATCH_SECOND_CHAR, MATCH_NAME_WITH_ARG };

enum option_effect {
    SET_DIRECTORY,
    CLEAR_CREATION_FLAGS,
    ADD_CREATION_FLAGS,
    IGNORED,
    SHOW_WINDOW,
    ADD_MASK,
    HELP,
    SET_MACHINE,
    UNIX_NAME,
    EXEC,
    PROGID_OPEN,
};

struct option_entry {
    LPCWSTR name;
    enum option_match match;
    enum option_effect effect;
    DWORD value;             // the flags or window state the option sets
    const char *trace_note;  // the trace line of an ignored option
};

// Tried in this order for every argument that begins with "/"; the first match
// wins. The names are also what the missing-argument message shows.
static const struct option_entry option_table[] = {
    {u"/d", MATCH_SECOND_CHAR, SET_DIRECTORY, 0},
    {u"/b", MATCH_NAME, CLEAR_CREATION_FLAGS, CREATE_NEW_CONSOLE},
    {u"/i", MATCH_SECOND_CHAR, IGNORED, 0, "/i is ignored\n"},
    {u"/min", MATCH_NAME, SHOW_WINDOW, SW_SHOWMINIMIZED},
    {u"/max", MATCH_NAME, SHOW_WINDOW, SW_SHOWMAXIMIZED},
    {u"/low", MATCH_NAME, ADD_CREATION_FLAGS, IDLE_PRIORITY_CLASS},
    {u"/normal", MATCH_NAME, ADD_CREATION_FLAGS, NORMAL_PRIORITY_CLASS},
    {u"/high", MATCH_NAME, ADD_CREATION_FLAGS, HIGH_PRIORITY_CLASS},
    {u"/realtime", MATCH_NAME, ADD_CREATION_FLAGS, REALTIME_PRIORITY_CLASS},
    {u"/abovenormal", MATCH_NAME, ADD_CREATION_FLAGS, ABOVE_NORMAL_PRIORITY_CLASS},
    {u"/belownormal", MATCH_NAME, ADD_CREATION_FLAGS, BELOW_NORMAL_PRIORITY_CLASS},
    {u"/separate", MATCH_NAME, ADD_CREATION_FLAGS, CREATE_SEPARATE_WOW_VDM},
    {u"/shared", MATCH_NAME, ADD_CREATION_FLAGS, CREATE_SHARED_WOW_VDM},
    {u"/w", MATCH_NAME, ADD_MASK, SEE_MASK_NOCLOSEPROCESS},
    {u"/wait", MATCH_NAME, ADD_MASK, SEE_MASK_NOCLOSEPROCESS},
    {u"/?", MATCH_NAME, HELP, 0},
    {u"/node", MATCH_NAME_WITH_ARG, IGNORED, 0, "/node is ignored\n"},
    {u"/affinity", MATCH_NAME_WITH_ARG, IGNORED, 0, "/affinity is ignored\n"},
    {u"/machine", MATCH_NAME_WITH_ARG, SET_MACHINE, 0},
    {u"/unix", MATCH_NAME_WITH_ARG, UNIX_NAME, 0},
    {u"/exec", MATCH_NAME, EXEC, 0},
    {u"/progIDOpen", MATCH_NAME_WITH_ARG, PROGID_OPEN, 0},
};

struct machine_entry {
    LPCWSTR arch;
    USHORT machine;
};

static const struct machine_entry machine_table[] = {
    {u"x86", IMAGE_FILE_MACHINE_I386},
    {u"amd64", IMAGE_FILE_MACHINE_AMD64},
    {u"arm", IMAGE_FILE_MACHINE_ARMNT},
    {u"arm64", IMAGE_FILE_MACHINE_ARM64},
};

BOOL is_option(LPCWSTR arg, LPCWSTR opt)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, arg, -1, opt, -1) == CSTR_EQUAL;
}

BOOL is_option_with_arg(WCHAR *argv[], int *pos, LPCWSTR opt)
{
    if (!is_option(argv[*pos], opt))
        return FALSE;
    ++*pos;
    if (!argv[*pos]) {
        ERR_FN("is_option_with_arg", "missing argument for %s\n", debugstr_w(opt));
        usage();
    }
    return TRUE;
}

LPWSTR parse_title(LPCWSTR arg)
{
    // Room for the whole argument and its terminator: the quotes removed only
    // make the copy shorter, whatever the argument holds.
    LPWSTR title = (LPWSTR)malloc((wcslen(arg) + 1) * sizeof(WCHAR));
    if (!title)
        return NULL;

    LPWSTR p = title;
    for (; *arg; arg++) {
        if (*arg != '"')
            *p++ = *arg;
    }
    *p = 0;
    return title;
}

static BOOL option_matches(const struct option_entry *entry, WCHAR *argv[], int *pos)
{
    LPCWSTR arg = argv[*pos];

    switch (entry->match) {
    case MATCH_SECOND_CHAR:
        // Only the two ASCII letters: no case mapping of the locale applies.
        return arg[1] == entry->name[1] || arg[1] == entry->name[1] - ('a' - 'A');
    case MATCH_NAME:
        return is_option(arg, entry->name);
    case MATCH_NAME_WITH_ARG:
        return is_option_with_arg(argv, pos, entry->name);
    }
    return FALSE;
}

// "/dDIR" or "/d DIR"; a value enclosed in one pair of double quotes loses
// exactly that pair.
static void set_directory(WCHAR *argv[], int *pos)
{
    LPCWSTR dir = argv[*pos] + 2;

    if (!*dir) {
        if (!argv[*pos + 1]) {
            ERR_FN("parse_command_line", "you must specify a directory path for the /d option\n");
            usage();
        }
        dir = argv[++*pos];
    }
    size_t len = wcslen(dir);
    if (len >= 2 && dir[0] == '"' && dir[len - 1] == '"') {
        LPWSTR copy = (LPWSTR)malloc((len - 1) * sizeof(WCHAR));
        if (!copy)
            fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, dir);
        memcpy(copy, dir + 1, (len - 2) * sizeof(WCHAR));
        copy[len - 2] = 0;
        dir = copy;
    }
    opts.sei.lpDirectory = dir;
}

// An empty name, or one of blanks alone, names nothing: searched or handed to
// the shell it would become the current folder, and that folder would be
// opened instead. It is refused, the name shown in quotes so that the blanks
// can be seen.
static BOOL names_nothing(LPCWSTR file)
{
    while (*file == ' ' || *file == '\t')
        file++;
    return !*file;
}

[[noreturn]] static void refuse_blank_target(LPCWSTR file)
{
    size_t len = wcslen(file);
    LPWSTR quoted = (LPWSTR)malloc((len + 3) * sizeof(WCHAR));
    if (!quoted)
        fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, file);
    quoted[0] = '"';
    memcpy(quoted + 1, file, len * sizeof(WCHAR));
    quoted[len + 1] = '"';
    quoted[len + 2] = 0;
    fatal_string_error(MSG_EXEC_FAILED, ERROR_INVALID_NAME, quoted);
}

static void set_machine(LPCWSTR arch)
{
    for (const struct machine_entry &entry : machine_table) {
        if (is_option(arch, entry.arch)) {
            opts.machine = entry.machine;
            return;
        }
    }
    usage();
}

// An argument that names an existing host file or folder as it stands (the
// lone "/" is only the option prefix here).
static BOOL is_host_path(LPCWSTR arg)
{
    static const WCHAR prefix[] = u"\\\\?\\unix";
    size_t prefix_len = wcslen(prefix), len = wcslen(arg);

    if (arg[0] != '/' || !arg[1])
        return FALSE;
    LPWSTR name = (LPWSTR)malloc((prefix_len + len + 1) * sizeof(WCHAR));
    if (!name)
        return FALSE;
    memcpy(name, prefix, prefix_len * sizeof(WCHAR));
    memcpy(name + prefix_len, arg, (len + 1) * sizeof(WCHAR));
    BOOL exists = GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
    free(name);
    return exists;
}

// The drive-letter name of host path arg, as it can be pasted into a shell:
// Z:arg, in single quotes (a quote inside written '\'') when it holds a blank
// or a character a shell treats specially. NULL when out of memory.
static LPWSTR pastable_drive_name(LPCWSTR arg)
{
    static const char plain[] = "_./:,+=@%-";
    size_t len = wcslen(arg), quotes = 0;
    BOOL special = FALSE;

    for (LPCWSTR c = arg; *c; c++) {
        if (*c == '\'')
            quotes++;
        if (*c < 0x80 && !isalnum(*c) && !strchr(plain, (char)*c))
            special = TRUE;
    }
    // "'Z:", each quote as four characters, "'" and the terminator.
    if (len > ((size_t)-1 / sizeof(WCHAR) - 5) / 4)
        return NULL;
    LPWSTR name = (LPWSTR)malloc((len + 3 * quotes + 5) * sizeof(WCHAR));
    if (!name)
        return NULL;
    LPWSTR p = name;
    if (special)
        *p++ = '\'';
    *p++ = 'Z';
    *p++ = ':';
    for (LPCWSTR c = arg; *c; c++) {
        if (*c == '\'') {
            memcpy(p, u"'\\''", 4 * sizeof(WCHAR));
            p += 4;
        } else {
            *p++ = *c;
        }
    }
    if (special)
        *p++ = '\'';
    *p = 0;
    return name;
}

// The conventions of the host's commands, which take nothing from the
// platform's options since none of these begins with "/": only as the first
// argument, so that a program of such a name can still be started by a path.
static void host_conventions(int argc, WCHAR *argv[])
{
    if (argc < 2)
        return;
    if (!wcscmp(argv[1], u"--help") || !wcscmp(argv[1], u"-h"))
        help();
    if (!wcscmp(argv[1], u"--version"))
        version();
}

void parse_command_line(int argc, WCHAR *argv[])
{
    static const WCHAR default_target[] = u"cmd.exe";
    int i = 1;
    BOOL unix_mode = FALSE, progid_open = FALSE, options_ended = FALSE;
    LPCWSTR file;
    LPWSTR fullpath;

    opts.sei.cbSize = sizeof(opts.sei);
    opts.sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    opts.sei.lpVerb = u"open";
    opts.sei.nShow = SW_SHOWNORMAL;
    opts.creation_flags = CREATE_NEW_CONSOLE;
    opts.cp_inherit = FALSE;

    host_conventions(argc, argv);
    while (i < argc && !options_ended) {
        LPCWSTR arg = argv[i];
        const struct option_entry *entry = NULL;

        if (arg[0] == '"' && !opts.title) {
            opts.title = parse_title(arg);
            if (!opts.title)
                fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, arg);
            i++;
            continue;
        }
        if (arg[0] != '/')
            break;

        for (const struct option_entry &candidate : option_table) {
            if (option_matches(&candidate, argv, &i)) {
                entry = &candidate;
                break;
            }
        }
        if (!entry) {
            ERR_FN("parse_command_line", "Unknown option '%s'\n", debugstr_w(arg));
            // A host path typed as it stands: say how to name it.
            if (is_host_path(arg)) {
                LPWSTR name = pastable_drive_name(arg);
                if (name)
                    usage_note(MSG_HOST_PATH_HINT, arg, name);
            }
            usage();
        }

        // An option with an argument has moved i onto it already.
        switch (entry->effect) {
        case SET_DIRECTORY:
            set_directory(argv, &i);
            break;
        case CLEAR_CREATION_FLAGS:
            opts.creation_flags &= ~entry->value;
            break;
        case ADD_CREATION_FLAGS:
            opts.creation_flags |= entry->value;
            break;
        case IGNORED:
            TRACE_FN("parse_command_line", "%s", entry->trace_note);
            break;
        case SHOW_WINDOW:
            opts.sei.nShow = (int)entry->value;
            break;
        case ADD_MASK:
            opts.sei.fMask |= entry->value;
            break;
        case HELP:
            usage();
        case SET_MACHINE:
            set_machine(argv[i]);
            break;
        case UNIX_NAME:
            // The name stays at i: it is the target.
            unix_mode = TRUE;
            options_ended = TRUE;
            continue;
        case EXEC:
            // Runs in this console with this process's handles, always waited
            // for: the whole mask is replaced, SEE_MASK_NOASYNC included.
            opts.creation_flags = 0;
            opts.sei.fMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
            opts.cp_inherit = TRUE;
            options_ended = TRUE;
            break;
        case PROGID_OPEN:
            opts.sei.lpClass = argv[i];
            opts.sei.fMask |= SEE_MASK_CLASSNAME;
            progid_open = TRUE;
            options_ended = TRUE;
            break;
        }
        i++;
    }

    if (i >= argc) {
        if (progid_open)
            usage();
        file = default_target;
    } else {
        file = argv[i++];
    }
    if (names_nothing(file))
        refuse_blank_target(file);

    opts.sei.lpParameters = build_command_line(&argv[i]);
    if (!opts.sei.lpParameters)
        fatal_string_error(MSG_EXEC_FAILED, ERROR_OUTOFMEMORY, file);

    if ((unix_mode || progid_open) && file[0] == '/') {
        opts.sei.lpFile = get_dos_filename(file);
        if (!opts.sei.lpDirectory)
            opts.sei.lpDirectory = get_parent_dir(opts.sei.lpFile);
        // Opened like a file manager would: the shell may show its own errors.
        opts.sei.fMask &= ~SEE_MASK_FLAG_NO_UI;
    } else {
        // PATH is read only for a search that goes along it.
        LPWSTR path = searches_path(file) ? read_search_list(u"PATH") : NULL;
        LPWSTR pathext = read_search_list(u"PATHEXT");
        const char *why_not = NULL;
        if (search_path(file, path, pathext, &fullpath, &why_not)) {
            opts.sei.lpFile = fullpath;
        } else {
            TRACE_FN("parse_command_line", "%s not found by the search: %s; the shell gets it as given\n",
                     debugstr_w(file), why_not);
            opts.sei.lpFile = file;
        }
        free(path);
        free(pathext);
    }
}
