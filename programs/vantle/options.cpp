// The command line: the launch request's defaults, and its two syntaxes. The
// platform's: the options in the order in which they are tried, the target
// and its parameter string, and the target's resolution by the Unix name
// translation or the program search. The host's, chosen when the first
// argument begins with "-" (a lone "-" aside): short and long options in any
// order before the target, "--" to end them, host paths for the target and
// the folder.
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

// The target or another name cannot be used: status 1.
static BOOL failed(struct launch_error *error, DWORD error_code, LPCWSTR name)
{
    return set_ending(error, END_FAILURE, MSG_EXEC_FAILED, error_code, name);
}

// The platform syntax misused: the usage text, status 1.
static BOOL misused(struct launch_error *error) { return set_ending(error, END_USAGE, 0, 0, NULL); }

// The host syntax misused: text `which` about option (and value), status 2.
static BOOL misused_host(struct launch_error *error, int which, LPCWSTR option, LPCWSTR value = NULL)
{
    return set_ending(error, END_USAGE_ERROR, which, 0, option, value);
}

BOOL is_option(LPCWSTR arg, LPCWSTR opt)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, arg, -1, opt, -1) == CSTR_EQUAL;
}

BOOL is_option_with_arg(WCHAR *argv[], int *pos, LPCWSTR opt)
{
    if (!is_option(argv[*pos], opt))
        return FALSE;
    ++*pos;
    if (!argv[*pos])
        ERR_FN("is_option_with_arg", "missing argument for %s\n", debugstr_w(opt));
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
static BOOL set_directory(struct launch_request *req, WCHAR *argv[], int *pos, struct launch_error *error)
{
    LPCWSTR dir = argv[*pos] + 2;

    if (!*dir) {
        if (!argv[*pos + 1]) {
            ERR_FN("parse_command_line", "you must specify a directory path for the /d option\n");
            return misused(error);
        }
        dir = argv[++*pos];
    }
    size_t len = wcslen(dir);
    if (len >= 2 && dir[0] == '"' && dir[len - 1] == '"') {
        LPWSTR copy = (LPWSTR)malloc((len - 1) * sizeof(WCHAR));
        if (!copy)
            return failed(error, ERROR_OUTOFMEMORY, dir);
        memcpy(copy, dir + 1, (len - 2) * sizeof(WCHAR));
        copy[len - 2] = 0;
        dir = copy;
    }
    req->sei.lpDirectory = dir;
    return TRUE;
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

static BOOL refuse_blank_target(LPCWSTR file, struct launch_error *error)
{
    size_t len = wcslen(file);
    LPWSTR quoted = (LPWSTR)malloc((len + 3) * sizeof(WCHAR));
    if (!quoted)
        return failed(error, ERROR_OUTOFMEMORY, file);
    quoted[0] = '"';
    memcpy(quoted + 1, file, len * sizeof(WCHAR));
    quoted[len + 1] = '"';
    quoted[len + 2] = 0;
    return failed(error, ERROR_INVALID_NAME, quoted);
}

// Runs in this console with this process's handles, always waited for: the
// whole mask is replaced, SEE_MASK_NOASYNC included.
static void set_exec(struct launch_request *req)
{
    req->creation_flags = 0;
    req->sei.fMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    req->cp_inherit = TRUE;
}

static BOOL set_machine(struct launch_request *req, LPCWSTR arch, struct launch_error *error)
{
    for (const struct machine_entry &entry : machine_table) {
        if (is_option(arch, entry.arch)) {
            req->machine = entry.machine;
            return TRUE;
        }
    }
    return misused(error);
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

// The platform syntax keeps the host's three conventions as its first
// argument: --help, -h and --version, which begin with "-" and so are read by
// the host syntax.
static BOOL is_host_syntax(int argc, WCHAR *argv[]) { return argc >= 2 && argv[1][0] == '-' && argv[1][1]; }

// The target of either syntax: a request's parameter string, and an empty or
// blank target refused.
static BOOL set_parameters(struct launch_request *req, LPCWSTR file, WCHAR *rest[], struct launch_error *error)
{
    if (names_nothing(file))
        return refuse_blank_target(file, error);
    req->sei.lpParameters = build_command_line(rest);
    if (!req->sei.lpParameters)
        return failed(error, ERROR_OUTOFMEMORY, file);
    return TRUE;
}

// Whether a bare name is looked for in the current folder first: as the
// platform does, unless NoDefaultCurrentDirectoryInExePath is set, to any
// value (the platform's environment holds no empty variable: a host variable
// set to nothing is unset there).
static BOOL current_folder_first(void)
{
    return !GetEnvironmentVariableW(u"NoDefaultCurrentDirectoryInExePath", NULL, 0);
}

// The program search of a target; the name as given when it finds nothing
// (the shell gets it then). found tells which. NULL, with *error, when the
// search could not be made.
static LPCWSTR searched(struct launch_texts *texts, LPCWSTR file, BOOL current_folder, BOOL *found,
                        struct launch_error *error)
{
    LPWSTR fullpath = NULL;
    // PATH is read only for a search that goes along it.
    LPWSTR path = searches_path(file) ? read_search_list(u"PATH") : NULL;
    LPWSTR pathext = read_search_list(u"PATHEXT");
    const char *why_not = NULL;
    LPCWSTR result = file;

    *found = FALSE;
    if (!search_path_in(file, path, pathext, current_folder, &fullpath, &why_not, error)) {
        result = NULL;
    } else if (fullpath) {
        *found = TRUE;
        result = fullpath;
        show_name_as(texts, result, file);
    } else {
        TRACE_FN("parse_command_line", "%s not found by the search: %s; the shell gets it as given\n",
                 debugstr_w(file), why_not);
    }
    free(path);
    free(pathext);
    return result;
}

// A bare name that the search did not find along PATH, as a file of the
// current folder: a document there is opened; a program there is not started
// by its bare name (a file dropped into the folder must not stand in for a
// command), and neither is a folder. A name that is not here either fails,
// or, when missing_is_fatal is FALSE, goes to the shell as given. NULL when
// it fails, with *error.
static LPCWSTR file_here(struct launch_texts *texts, LPCWSTR file, BOOL missing_is_fatal, struct launch_error *error)
{
    DWORD code, binary_type;
    LPWSTR here = dos_name_of(file, &code);
    if (!here && !missing_is_fatal && code != ERROR_OUTOFMEMORY)
        return file;
    if (!here) {
        failed(error, code == ERROR_OUTOFMEMORY ? code : ERROR_FILE_NOT_FOUND, file);
        return NULL;
    }
    show_name_as(texts, here, file);
    DWORD attributes = GetFileAttributesW(here);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failed(error, ERROR_FILE_NOT_FOUND, file);
        return NULL;
    }
    if (GetBinaryTypeW(here, &binary_type)) {
        set_ending(error, END_FAILURE_NOTE, MSG_EXEC_FAILED, ERROR_FILE_NOT_FOUND, file, NULL, MSG_PROGRAM_HERE);
        return NULL;
    }
    return here;
}

// The entry of the option at argv[*pos]; *pos is moved onto its argument when
// it takes one. NULL with *error when the option is unknown or its argument
// missing.
static const struct option_entry *table_option(WCHAR *argv[], int *pos, struct launch_error *error)
{
    LPCWSTR arg = argv[*pos];

    for (const struct option_entry &candidate : option_table) {
        if (!option_matches(&candidate, argv, pos))
            continue;
        // An option with an argument has moved *pos onto it already; its
        // argument missing is a misuse.
        if (candidate.match == MATCH_NAME_WITH_ARG && !argv[*pos]) {
            misused(error);
            return NULL;
        }
        return &candidate;
    }
    ERR_FN("parse_command_line", "Unknown option '%s'\n", debugstr_w(arg));
    // A host path typed as it stands: say how to name it.
    LPWSTR name = is_host_path(arg) ? pastable_drive_name(arg) : NULL;
    if (name)
        set_ending(error, END_USAGE, 0, 0, arg, name, MSG_HOST_PATH_HINT);
    else
        misused(error);
    return NULL;
}

// The options of the platform syntax, from argv[*pos] on; *pos is left on
// the target (argc: none). *unix_mode and *progid_open tell whether /unix or
// /progIDOpen ended them. FALSE with *error on a misuse.
static BOOL read_platform_options(int argc, WCHAR *argv[], struct launch_request *req, int *pos, BOOL *unix_mode,
                                  BOOL *progid_open, struct launch_error *error)
{
    int i = *pos;
    BOOL options_ended = FALSE;

    while (i < argc && !options_ended) {
        LPCWSTR arg = argv[i];

        if (arg[0] == '"' && !req->title) {
            req->title = parse_title(arg);
            if (!req->title)
                return failed(error, ERROR_OUTOFMEMORY, arg);
            i++;
            continue;
        }
        if (arg[0] != '/')
            break;

        const struct option_entry *entry = table_option(argv, &i, error);
        if (!entry)
            return FALSE;
        switch (entry->effect) {
        case SET_DIRECTORY:
            if (!set_directory(req, argv, &i, error))
                return FALSE;
            break;
        case CLEAR_CREATION_FLAGS:
            req->creation_flags &= ~entry->value;
            break;
        case ADD_CREATION_FLAGS:
            req->creation_flags |= entry->value;
            break;
        case IGNORED:
            TRACE_FN("parse_command_line", "%s", entry->trace_note);
            break;
        case SHOW_WINDOW:
            req->sei.nShow = (int)entry->value;
            break;
        case ADD_MASK:
            req->sei.fMask |= entry->value;
            break;
        case HELP:
            return misused(error);
        case SET_MACHINE:
            if (!set_machine(req, argv[i], error))
                return FALSE;
            break;
        case UNIX_NAME:
            // The name stays at i: it is the target.
            *unix_mode = TRUE;
            options_ended = TRUE;
            continue;
        case EXEC:
            set_exec(req);
            options_ended = TRUE;
            break;
        case PROGID_OPEN:
            req->sei.lpClass = argv[i];
            req->sei.fMask |= SEE_MASK_CLASSNAME;
            name_application(&req->texts, argv[i]);
            *progid_open = TRUE;
            options_ended = TRUE;
            break;
        }
        i++;
    }
    *pos = i;
    return TRUE;
}

static BOOL parse_platform_syntax(int argc, WCHAR *argv[], struct launch_request *req, struct launch_error *error)
{
    static const WCHAR default_target[] = u"cmd.exe";
    int i = 1;
    BOOL unix_mode = FALSE, progid_open = FALSE, found;
    LPCWSTR file;

    if (!read_platform_options(argc, argv, req, &i, &unix_mode, &progid_open, error))
        return FALSE;
    if (i >= argc) {
        if (progid_open)
            return misused(error);
        file = default_target;
    } else {
        file = argv[i++];
    }
    if (!set_parameters(req, file, &argv[i], error))
        return FALSE;
    // A missing target of several words with arguments after it may be a
    // title given with one pair of quotes, which the shell took.
    if (i < argc && wcschr(file, ' '))
        hint_title_if_missing(&req->texts, file);

    if ((unix_mode || progid_open) && file[0] == '/') {
        req->sei.lpFile = get_dos_filename(file, error);
        if (!req->sei.lpFile)
            return FALSE;
        show_name_as(&req->texts, req->sei.lpFile, file);
        if (!req->sei.lpDirectory) {
            req->sei.lpDirectory = get_parent_dir(req->sei.lpFile);
            // Going on without the folder would start the file in the wrong
            // directory.
            if (!req->sei.lpDirectory)
                return failed(error, ERROR_OUTOFMEMORY, req->sei.lpFile);
        }
        // Opened like a file manager would: the shell may show its own errors.
        req->sei.fMask &= ~SEE_MASK_FLAG_NO_UI;
    } else {
        BOOL current_folder = current_folder_first();
        req->sei.lpFile = searched(&req->texts, file, current_folder, &found, error);
        // Not found along PATH, the shell would look in the current folder.
        if (req->sei.lpFile && !found && !current_folder && searches_path(file) && !names_nothing(file))
            req->sei.lpFile = file_here(&req->texts, file, FALSE, error);
    }
    return req->sei.lpFile != NULL;
}

// ------------------------------------------------------------ the host syntax

enum host_effect {
    HOST_PLATFORM,  // what the platform option of the same value does
    HOST_TITLE,
    HOST_DIRECTORY,
    HOST_PRIORITY,
    HOST_EXEC,
    HOST_APP,
    HOST_HELP,
    HOST_VERSION,
};

struct host_option {
    LPCWSTR name;            // the long name, without "--"
    WCHAR letter;            // the short name, 0 for none
    BOOL takes_value;
    enum host_effect effect;
    enum option_effect platform_effect;  // for HOST_PLATFORM
    DWORD value;
};

static const struct host_option host_options[] = {
    {u"wait", 'w', FALSE, HOST_PLATFORM, ADD_MASK, SEE_MASK_NOCLOSEPROCESS},
    {u"title", 't', TRUE, HOST_TITLE},
    {u"dir", 'd', TRUE, HOST_DIRECTORY},
    {u"no-console", 'b', FALSE, HOST_PLATFORM, CLEAR_CREATION_FLAGS, CREATE_NEW_CONSOLE},
    {u"min", 0, FALSE, HOST_PLATFORM, SHOW_WINDOW, SW_SHOWMINIMIZED},
    {u"max", 0, FALSE, HOST_PLATFORM, SHOW_WINDOW, SW_SHOWMAXIMIZED},
    {u"priority", 0, TRUE, HOST_PRIORITY},
    {u"low", 0, FALSE, HOST_PRIORITY, IGNORED, IDLE_PRIORITY_CLASS},
    {u"belownormal", 0, FALSE, HOST_PRIORITY, IGNORED, BELOW_NORMAL_PRIORITY_CLASS},
    {u"normal", 0, FALSE, HOST_PRIORITY, IGNORED, NORMAL_PRIORITY_CLASS},
    {u"abovenormal", 0, FALSE, HOST_PRIORITY, IGNORED, ABOVE_NORMAL_PRIORITY_CLASS},
    {u"high", 0, FALSE, HOST_PRIORITY, IGNORED, HIGH_PRIORITY_CLASS},
    {u"realtime", 0, FALSE, HOST_PRIORITY, IGNORED, REALTIME_PRIORITY_CLASS},
    {u"node", 0, TRUE, HOST_PLATFORM, IGNORED, 0},
    {u"affinity", 0, TRUE, HOST_PLATFORM, IGNORED, 0},
    {u"machine", 0, TRUE, HOST_PLATFORM, SET_MACHINE, 0},
    {u"exec", 0, FALSE, HOST_EXEC},
    {u"app", 0, TRUE, HOST_APP},
    {u"help", 'h', FALSE, HOST_HELP},
    {u"version", 0, FALSE, HOST_VERSION},
};

// The values of --priority, as the platform's options name the classes.
static const struct {
    LPCWSTR name;
    DWORD flag;
} priority_names[] = {
    {u"low", IDLE_PRIORITY_CLASS},          {u"idle", IDLE_PRIORITY_CLASS},
    {u"belownormal", BELOW_NORMAL_PRIORITY_CLASS}, {u"normal", NORMAL_PRIORITY_CLASS},
    {u"abovenormal", ABOVE_NORMAL_PRIORITY_CLASS}, {u"high", HIGH_PRIORITY_CLASS},
    {u"realtime", REALTIME_PRIORITY_CLASS},
};

#define PRIORITY_FLAGS                                                                                             \
    (IDLE_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS | NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS |      \
     HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS)

// What the host syntax gathers before it is applied: the order of the options
// does not matter.
struct host_request {
    BOOL exec;
    LPCWSTR directory;
    LPCWSTR app;
};

// The option of a long name of len characters, or of a letter.
static const struct host_option *find_long(LPCWSTR arg, size_t len)
{
    for (const struct host_option &o : host_options)
        if (wcslen(o.name) == len && !wcsncmp(o.name, arg, len))
            return &o;
    return NULL;
}

static const struct host_option *find_short(WCHAR letter)
{
    for (const struct host_option &o : host_options)
        if (o.letter && o.letter == letter)
            return &o;
    return NULL;
}

// "--name" for the texts, in a block of the caller's (room for the longest).
static LPCWSTR option_shown(const struct host_option *o, WCHAR shown[])
{
    shown[0] = '-';
    shown[1] = '-';
    size_t len = wcslen(o->name);
    memcpy(shown + 2, o->name, (len + 1) * sizeof(WCHAR));
    return shown;
}

static BOOL apply_host_option(const struct host_option *o, LPCWSTR value, LPCWSTR shown, struct host_request *r,
                              struct launch_request *req, struct launch_error *error)
{
    switch (o->effect) {
    case HOST_PLATFORM:
        switch (o->platform_effect) {
        case ADD_MASK: req->sei.fMask |= o->value; break;
        case CLEAR_CREATION_FLAGS: req->creation_flags &= ~o->value; break;
        case SHOW_WINDOW: req->sei.nShow = (int)o->value; break;
        case IGNORED: TRACE_FN("parse_command_line", "%s is ignored\n", debugstr_w(shown)); break;
        case SET_MACHINE:
            req->machine = 0;
            for (const struct machine_entry &entry : machine_table)
                if (is_option(value, entry.arch))
                    req->machine = entry.machine;
            if (!req->machine)
                return misused_host(error, MSG_BAD_VALUE, shown, value);
            break;
        default: break;
        }
        break;
    case HOST_TITLE:
        req->title = (LPWSTR)value;
        break;
    case HOST_DIRECTORY:
        r->directory = value;
        break;
    case HOST_PRIORITY: {
        // The last class given wins.
        DWORD flag = o->value;
        if (value) {
            for (const auto &p : priority_names)
                if (is_option(value, p.name))
                    flag = p.flag;
            if (!flag)
                return misused_host(error, MSG_BAD_VALUE, shown, value);
        }
        req->creation_flags = (req->creation_flags & ~(DWORD)PRIORITY_FLAGS) | flag;
        break;
    }
    case HOST_EXEC:
        r->exec = TRUE;
        break;
    case HOST_APP:
        r->app = value;
        break;
    case HOST_HELP:
        return set_ending(error, END_HELP, 0, 0, NULL);
    case HOST_VERSION:
        return set_ending(error, END_VERSION, 0, 0, NULL);
    }
    return TRUE;
}

// Reads the options from argv[1] on; *target is the index of the target (argc
// when there is none). FALSE when they are misused, with *error.
static BOOL read_host_options(int argc, WCHAR *argv[], struct host_request *r, struct launch_request *req,
                              int *target, struct launch_error *error)
{
    int i = 1;
    // The option as the texts show it is built in the error's own room: the
    // text of a misuse is written after this parse has returned.
    WCHAR *shown = error->option;

    while (i < argc) {
        LPWSTR arg = argv[i];
        if (arg[0] != '-' || !arg[1])
            break;
        if (!wcscmp(arg, u"--")) {
            i++;
            break;
        }
        i++;
        if (arg[1] == '-') {
            LPCWSTR name = arg + 2, equals = wcschr(name, '=');
            size_t len = equals ? (size_t)(equals - name) : wcslen(name);
            const struct host_option *o = find_long(name, len);
            if (!o) {
                if (equals)
                    *(LPWSTR)equals = 0;  // the option alone is named
                return misused_host(error, MSG_UNKNOWN_OPTION, arg);
            }
            option_shown(o, shown);
            LPCWSTR value = NULL;
            if (o->takes_value) {
                if (equals)
                    value = equals + 1;
                else if (i < argc)
                    value = argv[i++];
                else
                    return misused_host(error, MSG_MISSING_VALUE, shown);
            } else if (equals) {
                return misused_host(error, MSG_NO_VALUE, shown);
            }
            if (!apply_host_option(o, value, shown, r, req, error))
                return FALSE;
            continue;
        }
        // A cluster of short options; one that takes a value takes the rest
        // of the cluster, or the next argument.
        for (LPWSTR c = arg + 1; *c; c++) {
            const struct host_option *o = find_short(*c);
            shown[0] = '-';
            shown[1] = *c;
            shown[2] = 0;
            if (!o)
                return misused_host(error, MSG_UNKNOWN_OPTION, shown);
            if (!o->takes_value) {
                if (!apply_host_option(o, NULL, shown, r, req, error))
                    return FALSE;
                continue;
            }
            LPCWSTR value = c[1] ? c + 1 : i < argc ? argv[i++] : NULL;
            if (!value)
                return misused_host(error, MSG_MISSING_VALUE, shown);
            if (!apply_host_option(o, value, shown, r, req, error))
                return FALSE;
            break;
        }
    }
    *target = i;
    return TRUE;
}

// Whether a target is a URL: a scheme of two characters or more (one would be
// a drive letter), then ":".
static BOOL is_url(LPCWSTR name)
{
    LPCWSTR c = name;
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')))
        return FALSE;
    while ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '+' ||
           *c == '-' || *c == '.')
        c++;
    return *c == ':' && c - name >= 2;
}

// A host path as the platform names it: its drive-letter name when it exists;
// else the host name space's own form, so that the failure comes from the
// launch and names the path as given. NULL with *error when out of memory.
static LPCWSTR host_path_name(struct launch_texts *texts, LPCWSTR path, struct launch_error *error)
{
    DWORD code;
    LPWSTR name = dos_name_of(path, &code);
    if (!name && code == ERROR_OUTOFMEMORY) {
        failed(error, code, path);
        return NULL;
    }
    if (!name) {
        static const WCHAR prefix[] = u"\\\\?\\unix";
        size_t prefix_len = wcslen(prefix), len = wcslen(path);
        name = (LPWSTR)malloc((prefix_len + len + 1) * sizeof(WCHAR));
        if (!name) {
            failed(error, ERROR_OUTOFMEMORY, path);
            return NULL;
        }
        memcpy(name, prefix, prefix_len * sizeof(WCHAR));
        memcpy(name + prefix_len, path, (len + 1) * sizeof(WCHAR));
    }
    show_name_as(texts, name, path);
    return name;
}

// The target of the host syntax: a URL as it stands; a name with a "/" a host
// file; a bare name a program along PATH (never from the current folder, as a
// Unix shell does), else a file of the current folder opened as a document,
// as the desktop's opener does; a platform name (a drive letter or a
// backslash) by the platform's search. NULL when it fails, with *error.
static LPCWSTR host_target(struct launch_texts *texts, LPCWSTR file, BOOL document, struct launch_error *error)
{
    BOOL found;

    if (is_url(file) && !wcschr(file, '\\'))
        return file;
    if (wcschr(file, '/') || document) {
        DWORD code;
        LPWSTR name = dos_name_of(file, &code);
        if (!name) {
            set_ending(error, END_FAILURE, 0, code, file);
            return NULL;
        }
        show_name_as(texts, name, file);
        return name;
    }
    if (!searches_path(file))
        return searched(texts, file, FALSE, &found, error);
    LPCWSTR program = searched(texts, file, FALSE, &found, error);
    return found || !program ? program : file_here(texts, file, TRUE, error);
}

static BOOL parse_host_syntax(int argc, WCHAR *argv[], struct launch_request *req, struct launch_error *error)
{
    struct host_request r = {};
    int i = 0;

    if (!read_host_options(argc, argv, &r, req, &i, error))
        return FALSE;
    if (i >= argc)
        return misused_host(error, MSG_MISSING_TARGET, NULL);
    if (r.exec)
        set_exec(req);
    if (r.app) {
        req->sei.lpClass = r.app;
        req->sei.fMask |= SEE_MASK_CLASSNAME;
        name_application(&req->texts, r.app);
    }
    if (r.directory) {
        req->sei.lpDirectory = host_path_name(&req->texts, r.directory, error);
        if (!req->sei.lpDirectory)
            return FALSE;
    }
    LPCWSTR file = argv[i++];
    if (!set_parameters(req, file, &argv[i], error))
        return FALSE;
    req->sei.lpFile = host_target(&req->texts, file, r.app != NULL, error);
    return req->sei.lpFile != NULL;
}

BOOL parse_command_line(int argc, WCHAR *argv[], struct launch_request *req, struct launch_error *error)
{
    memset(req, 0, sizeof(*req));
    req->sei.cbSize = sizeof(req->sei);
    req->sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    req->sei.lpVerb = u"open";
    req->sei.nShow = SW_SHOWNORMAL;
    req->creation_flags = CREATE_NEW_CONSOLE;
    req->cp_inherit = FALSE;

    req->texts.host = is_host_syntax(argc, argv);
    if (req->texts.host)
        return parse_host_syntax(argc, argv, req, error);
    return parse_platform_syntax(argc, argv, req, error);
}
