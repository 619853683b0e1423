// Launching and waiting: an executable image is created directly (title,
// priority, console, inheritance and machine type act only there), anything
// else goes to the shell with a retry over PATHEXT; then the launch either
// ends at once or waits for the child inside a job and passes its exit code on.
#include <cstdlib>
#include <cstring>

#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

// The name a failure's text shows: the working directory when that is what
// cannot be used (the platform gives ERROR_DIRECTORY for a folder that is
// missing, is not a folder or may not be entered, before starting anything),
// otherwise the target.
static LPCWSTR failed_name(const struct launch_request *req, DWORD error, LPCWSTR file)
{
    return error == ERROR_DIRECTORY && req->sei.lpDirectory ? req->sei.lpDirectory : file;
}

// The target cannot be started or opened: status 1.
static BOOL failed(struct launch_error *error, DWORD error_code, LPCWSTR name)
{
    return set_ending(error, END_FAILURE, MSG_EXEC_FAILED, error_code, name);
}

// The attribute list carries one entry, the forced machine type.
#define ATTRIBUTE_LIST_SIZE 1024

// Starts the image; *process is its handle. FALSE with *error when it cannot.
static BOOL create_process(const struct launch_request *req, struct launch_blocks *blocks, HANDLE *process,
                           struct launch_error *error)
{
    STARTUPINFOEXW si;
    PROCESS_INFORMATION process_information;
    LPCWSTR file = req->sei.lpFile;
    LPCWSTR params = req->sei.lpParameters;
    DWORD creation_flags = req->creation_flags;
    // The list points at its values; this one lives until the creation.
    USHORT machine = req->machine;

    memset(&si, 0, sizeof(si));
    si.StartupInfo.cb = sizeof(si.StartupInfo);

    if (machine) {
        SIZE_T size = ATTRIBUTE_LIST_SIZE;
        LPPROC_THREAD_ATTRIBUTE_LIST list = blocks->list = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size);
        if (!list)
            return failed(error, ERROR_OUTOFMEMORY, file);
        InitializeProcThreadAttributeList(list, 1, 0, &size);
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, sizeof(machine),
                                  NULL, NULL);
        si.StartupInfo.cb = sizeof(si);
        si.lpAttributeList = list;
        creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // The target is quoted by the rules of the parameters, so that the
    // splitting gives it back whole whatever it holds (a double quote) or ends
    // with (a backslash, which before a closing quote would escape it and
    // shift every argument after it).
    WCHAR *one[] = {(WCHAR *)file, NULL};
    LPWSTR target = blocks->quoted_target = build_command_line(one);
    if (!target)
        return failed(error, ERROR_OUTOFMEMORY, file);
    // The target, a blank (there even without parameters), the parameter
    // string: exactly len - 1 characters.
    size_t len = wcslen(target) + wcslen(params) + 2;

    LPWSTR commandline = blocks->commandline = (LPWSTR)malloc(len * sizeof(WCHAR));
    if (!commandline)
        return failed(error, ERROR_OUTOFMEMORY, file);
    _snwprintf(commandline, len, u"%s %s", target, params);

    si.StartupInfo.wShowWindow = (WORD)req->sei.nShow;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.lpTitle = req->title;

    if (!CreateProcessW(file, commandline, NULL, NULL, req->cp_inherit, creation_flags, NULL,
                        req->sei.lpDirectory, &si.StartupInfo, &process_information)) {
        DWORD code = GetLastError();
        return failed(error, code, failed_name(req, code, file));
    }
    *process = process_information.hProcess;
    return TRUE;
}

// Opens the target through the shell; when that fails, retries with each
// element of PATHEXT that is followed by ";" appended to the target. Failure
// reports the first attempt's error, named after the target as it was given.
// *process is the process the shell started, NULL when it started none; FALSE
// with *error when the target cannot be opened. The
// first attempt and the retries use copies of the request's block (the shell
// writes its results there): only the name differs.
static BOOL shell_execute(const struct launch_request *req, struct launch_blocks *blocks, HANDLE *process,
                          struct launch_error *error)
{
    SHELLEXECUTEINFOW sei = req->sei;
    if (ShellExecuteExW(&sei)) {
        *process = sei.hProcess;
        return TRUE;
    }

    LPCWSTR filename = req->sei.lpFile;
    DWORD code = (DWORD)(ULONG_PTR)sei.hInstApp;

    // No name opens in a folder that cannot be used.
    if (code == ERROR_DIRECTORY)
        return failed(error, code, failed_name(req, code, filename));

    DWORD size = GetEnvironmentVariableW(u"PATHEXT", NULL, 0);
    if (!size)
        return failed(error, code, filename);

    LPWSTR env = blocks->pathext = (LPWSTR)malloc(size * sizeof(WCHAR));
    if (!env)
        return failed(error, ERROR_OUTOFMEMORY, filename);
    if (GetEnvironmentVariableW(u"PATHEXT", env, size) >= size)
        env[0] = 0;
    env[size - 1] = 0;

    // Any element is shorter than the whole variable with its terminator.
    size_t filename_len = wcslen(filename);
    LPWSTR name = blocks->retry_name = (LPWSTR)malloc((filename_len + size) * sizeof(WCHAR));
    if (!name)
        return failed(error, ERROR_OUTOFMEMORY, filename);
    memcpy(name, filename, filename_len * sizeof(WCHAR));

    SHELLEXECUTEINFOW retry = sei;
    retry.lpFile = name;
    for (LPCWSTR position = env; position;) {
        size_t ext_len;
        LPCWSTR ext = next_extension(&position, &ext_len);
        if (!position || !ext_len)
            continue;  // only the elements a ";" follows are retried
        memcpy(name + filename_len, ext, ext_len * sizeof(WCHAR));
        name[filename_len + ext_len] = 0;
        if (ShellExecuteExW(&retry)) {
            *process = retry.hProcess;
            return TRUE;
        }
    }
    return failed(error, code, filename);
}

// The priority classes, lowest first, with the names the texts give them.
static const struct {
    DWORD flag;
    LPCWSTR name;
} priority_names[] = {
    {IDLE_PRIORITY_CLASS, u"idle"},         {BELOW_NORMAL_PRIORITY_CLASS, u"below normal"},
    {NORMAL_PRIORITY_CLASS, u"normal"},     {ABOVE_NORMAL_PRIORITY_CLASS, u"above normal"},
    {HIGH_PRIORITY_CLASS, u"high"},         {REALTIME_PRIORITY_CLASS, u"realtime"},
};

// A priority class above the user's own may need a privilege the user lacks;
// the program then starts anyway, at a lower class, which the user is told.
// Of several classes asked for, the lowest is the one asked (as creation
// reads them).
static void warn_if_priority_not_granted(const struct launch_request *req, HANDLE process)
{
    int asked = -1, got = -1;
    DWORD class_got = GetPriorityClass(process);
    for (int i = 0; i < (int)(sizeof(priority_names) / sizeof(priority_names[0])); i++) {
        if (asked < 0 && (req->creation_flags & priority_names[i].flag))
            asked = i;
        if (class_got == priority_names[i].flag)
            got = i;
    }
    if (asked >= 0 && got >= 0 && got < asked)
        warning_string(&req->texts, MSG_PRIORITY_NOT_GRANTED, priority_names[asked].name,
                       priority_names[got].name);
}

static void set_job_limits(HANDLE hJob, DWORD flags)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;

    memset(&info, 0, sizeof(info));
    info.BasicLimitInformation.LimitFlags = flags;
    SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &info, sizeof(info));
}

// A child that is waited for is tied to this process from its start, so that
// at no moment can this process die and leave it running: the job that kills
// it when this process ends exists before the launch, with this process in it
// and no breakaway yet, so that the child is born in the job. Killed before
// the child exists, this process leaves none; killed after, it takes the
// child with it.
static HANDLE job_for_the_child(void)
{
    HANDLE hJob = CreateJobObjectA(NULL, NULL);

    set_job_limits(hJob, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
    AssignProcessToJobObject(hJob, GetCurrentProcess());
    return hJob;
}

// Keeps the child in its job and passes its exit code on. Without a process
// to wait for (the shell handed the target to a program that was already
// running) the open has succeeded: status 0. When the wait or the exit code
// cannot be had, the child's outcome is unknown: that is a failure, not a
// success, and the status is 1 after an err line. Returns the status.
static DWORD wait_for_child(HANDLE process, HANDLE hJob)
{
    DWORD exitcode;

    if (!process)
        return 0;

    // The child is running already; from here on Ctrl+C is the child's alone.
    SetConsoleCtrlHandler(NULL, TRUE);
    // Processes that the child starts are not in the job (silent breakaway);
    // the child is, whether it was born in it or the shell found it elsewhere.
    set_job_limits(hJob, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
    AssignProcessToJobObject(hJob, process);

    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
        ERR_FN("wait_for_child", "WaitForSingleObject failed, error %ld\n", (long)GetLastError());
        return 1;
    }
    if (!GetExitCodeProcess(process, &exitcode)) {
        ERR_FN("wait_for_child", "GetExitCodeProcess failed, error %ld\n", (long)GetLastError());
        return 1;
    }
    return exitcode;
}

BOOL launch(const struct launch_request *req, struct launch_blocks *blocks, DWORD *status, struct launch_error *error)
{
    DWORD binary_type;
    BOOL wait = (req->sei.fMask & SEE_MASK_NOCLOSEPROCESS) != 0;
    HANDLE hJob = wait ? job_for_the_child() : NULL;
    HANDLE process = NULL;

    if (GetBinaryTypeW(req->sei.lpFile, &binary_type)) {
        if (!create_process(req, blocks, &process, error))
            return FALSE;
        warn_if_priority_not_granted(req, process);
    }
    // A program the user may not execute: not a document to hand to the shell
    // (a script without execute permission is one, as its type says). The
    // file is there to be seen: a name in a folder that may not be searched
    // is refused with the same code, and the shell reports that one.
    else if (GetLastError() == ERROR_ACCESS_DENIED && GetFileAttributesW(req->sei.lpFile) != INVALID_FILE_ATTRIBUTES)
        return set_ending(error, END_FAILURE_NOTE, MSG_EXEC_FAILED, ERROR_ACCESS_DENIED, req->sei.lpFile, NULL,
                          MSG_NOT_EXECUTABLE);
    else if (!shell_execute(req, blocks, &process, error))
        return FALSE;

    *status = wait ? wait_for_child(process, hJob) : 0;
    return TRUE;
}
