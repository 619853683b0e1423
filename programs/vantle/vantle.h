// The launcher's shared declarations: the launch request and the functions of
// its phases (options, parameter string, program search, Unix names, launch).
#pragma once

#include "windows.h"
#include "wcrt.h"

// String table ids (vantle.rc).
#define MSG_USAGE 101
#define MSG_EXEC_FAILED 103
#define MSG_UNIX_FAILED 104
#define MSG_HOST_PATH_HINT 105
#define MSG_NOT_EXECUTABLE 106
#define MSG_HOST_USAGE 107
#define MSG_TITLE_HINT 108
#define MSG_UNIX_MISSING 109
#define MSG_UNIX_UNREADABLE 110
#define MSG_UNKNOWN_OPTION 111
#define MSG_MISSING_VALUE 112
#define MSG_NO_VALUE 113
#define MSG_BAD_VALUE 114
#define MSG_MISSING_TARGET 115
#define MSG_PROGRAM_HERE 116
#define MSG_PRIORITY_NOT_GRANTED 117
#define MSG_TYPE_WITHOUT_APPLICATION 118
#define MSG_UNKNOWN_APPLICATION 119

// How the texts of a launch read and name things, as parsing learns it; read
// whenever a text is written.
struct launch_texts {
    BOOL host;  // the host syntax: a failure is one line on standard error
    // Names the request holds in another form than the user gave them (a host
    // path as its drive-letter name, a bare name as the file the search
    // found): the texts show them as given. The failures name the request's
    // own strings, so a name is known by its address.
    struct {
        LPCWSTR held, given;
    } given_names[2];
    LPCWSTR title_hint_target;  // the target that gets a hint on titles when missing
    LPCWSTR application_id;     // the desktop id a document is opened with, NULL: its default
};

// What the command line asks for: parse_command_line fills it, launch carries
// it out. Its strings are blocks of the process or the arguments themselves;
// its owner keeps it (and so them) to the end of the process.
struct launch_request {
    SHELLEXECUTEINFOW sei;
    LPWSTR title;
    DWORD creation_flags;
    USHORT machine;
    BOOL cp_inherit;
    struct launch_texts texts;
};
// The blocks a launch allocates (the attribute list, the command line, the
// shell's retry name) live until the process ends, as the strings of the
// request do; launch records them in a record of its caller's, which keeps
// them reachable to the end, so that a leak checker finds nothing lost.
struct launch_blocks {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    LPWSTR quoted_target;
    LPWSTR commandline;
    LPWSTR pathext;
    LPWSTR retry_name;
};

// Why the process ends without a launch's status (the command line misused,
// help asked for, a name or the launch failed): the text that says so, and
// with it the status to end with.
enum launch_ending {
    END_FAILURE,       // text `which` (0: none) on error_code about name: status 1
    END_FAILURE_NOTE,  // the same, then text `note` about name: status 1
    END_UNIX_NAME,     // the Unix name `name` failed to translate: status 1
    END_USAGE,         // the usage text, then text `note` (when not 0): status 1
    END_USAGE_ERROR,   // a usage error of the host syntax, text `which`: status 2
    END_HELP,          // status 0
    END_VERSION,       // status 0
};
struct launch_error {
    enum launch_ending ending;
    int which;
    DWORD error_code;
    LPCWSTR name, second;
    int note;
    WCHAR option[32];  // room for the option a misuse names ("--no-console")
};

// Program flow and texts.
// Fills *request from the command line (defaults first). FALSE: there is
// nothing to launch, and *error says why.
BOOL parse_command_line(int argc, WCHAR *argv[], struct launch_request *request, struct launch_error *error);
// Fills *error; returns FALSE, for the failing function to return.
BOOL set_ending(struct launch_error *error, enum launch_ending ending, int which, DWORD error_code, LPCWSTR name,
                LPCWSTR second = NULL, int note = 0);
// Writes the text of *error as texts reads and ends the process with its
// status.
[[noreturn]] void end_with(const struct launch_texts *texts, const struct launch_error *error);
// msg (NULL: none), the system's text for error_code about filename, status 1.
[[noreturn]] void fatal_error(const struct launch_texts *texts, LPCWSTR msg, DWORD error_code, LPCWSTR filename);
// The same with text `which` as msg.
[[noreturn]] void fatal_string_error(const struct launch_texts *texts, int which, DWORD error_code,
                                     LPCWSTR filename);
// The usage text, status 1.
[[noreturn]] void usage(void);
// The texts show the name held (a string of the request, known by its
// address) as the name given.
void show_name_as(struct launch_texts *texts, LPCWSTR held, LPCWSTR given);
// The desktop id a document is opened with: a failure names it when no such
// application exists.
void name_application(struct launch_texts *texts, LPCWSTR desktop_id);
// A failure that target is missing adds a hint on quoting a title.
void hint_title_if_missing(struct launch_texts *texts, LPCWSTR target);
// "vantle: warning: " and text `which` on standard error.
void warning_string(const struct launch_texts *texts, int which, LPCWSTR insert, LPCWSTR second = NULL);

// Options and parameters.
BOOL is_option(LPCWSTR arg, LPCWSTR opt);
BOOL is_option_with_arg(WCHAR *argv[], int *pos, LPCWSTR opt);
LPWSTR parse_title(LPCWSTR arg);
LPWSTR build_command_line(WCHAR **wargv);

// Target resolution.
// The search is given the folders (PATH) and the extensions (PATHEXT, NULL:
// the launcher's own list). TRUE: *full_path is a new string with the file
// found. FALSE: nothing was found, *full_path is left alone and *why_not (when
// not NULL) says why.
BOOL search_path(LPCWSTR firstParam, LPCWSTR path, LPCWSTR pathext, LPWSTR *full_path, const char **why_not);
// The same, a bare name looked for in the current folder first only when
// current_folder is TRUE (search_path: always), for a caller that decides
// how a failed search ends: TRUE when the search was made, *full_path then
// the new string found, or NULL with *why_not (when not NULL) saying why
// nothing was; FALSE with *error when it could not be made (out of memory).
// (search_path reports such a search as finding nothing, "out of memory".)
BOOL search_path_in(LPCWSTR firstParam, LPCWSTR path, LPCWSTR pathext, BOOL current_folder, LPWSTR *full_path,
                    const char **why_not, struct launch_error *error);
// Whether the search of this name goes along PATH (a bare name does; a name
// with a directory part is looked for in that directory alone).
BOOL searches_path(LPCWSTR name);
// A search list from the environment as a new string; NULL when unset.
LPWSTR read_search_list(LPCWSTR variable);
// The next element of a PATHEXT list from *position on, with its length in
// *length; *position moves past it, and is NULL after the last element (the
// one no ";" follows). The one reading of PATHEXT, for the search and for the
// shell's retries.
LPCWSTR next_extension(LPCWSTR *position, size_t *length);
// The drive-letter name of unix_file; NULL with *error when it has none
// (END_UNIX_NAME) or memory runs out (END_FAILURE).
LPWSTR get_dos_filename(LPCWSTR unix_file, struct launch_error *error);
// The drive-letter name of a host path (absolute, or from the current folder)
// as a new string; NULL with *error when it cannot be had (ERROR_OUTOFMEMORY
// when memory runs out, which no caller may take for a missing name).
LPWSTR dos_name_of(LPCWSTR unix_file, DWORD *error);
// The folder of path as a new string; NULL when out of memory.
LPWSTR get_parent_dir(LPCWSTR path);

// Launches the request and, when asked, waits for the child; *status is the
// exit status for the process (the child's when it was waited for). Its blocks
// go into *blocks. FALSE with *error when nothing could be launched.
BOOL launch(const struct launch_request *request, struct launch_blocks *blocks, DWORD *status,
            struct launch_error *error);
