// The launcher's command line: parse_command_line on any argument vector. The
// program search and the Unix name translation are replaced (nothing on disk
// is looked at, nothing is started), and the end of the process is caught.
// Whatever the arguments:
//   - parsing either ends the process with status 1 (help, option errors) or
//     leaves a complete request: defaults in place, a target, a known machine
//     value, a title without quotes;
//   - the parameter string splits back into exactly the arguments after the
//     target (the default target "cmd.exe" has none).
//
// Input: the arguments after argv[0], as NUL-separated host byte strings,
// converted as the start-up converts them.
#include <cstring>

#include "exit_trap.h"
#include "fuzz_input.h"
#include "quor/debug.h"
#include "vantle.h"

using namespace quor;

QUOR_DEFINE_DEBUG_CHANNEL(vantle);
struct launch_request opts;

// What the replaced resolution saw, for the checks.
static LPCWSTR resolved_target;
static LPWSTR translated_target;

BOOL search_path(LPCWSTR firstParam, LPWSTR *)
{
    resolved_target = firstParam;
    return FALSE;
}

LPWSTR get_dos_filename(LPCWSTR unix_file)
{
    resolved_target = unix_file;
    translated_target = _wcsdup(unix_file);
    return translated_target;
}

LPWSTR get_parent_dir(LPCWSTR) { return _wcsdup(u""); }

static bool within(LPCWSTR p, const std::vector<WCHAR *> &argv)
{
    for (WCHAR *a : argv)
        if (a && p >= a && p <= a + wcslen(a))
            return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::u16string> args = fuzz::host_arguments(fuzz::bytes(data, size));
    if (size == 0)
        args.clear();
    args.insert(args.begin(), u"vantle");

    // Exact-size blocks, as the start-up allocates them.
    std::vector<WCHAR *> argv;
    for (const auto &a : args) {
        auto *w = static_cast<WCHAR *>(malloc((a.size() + 1) * sizeof(WCHAR)));
        memcpy(w, a.c_str(), (a.size() + 1) * sizeof(WCHAR));
        argv.push_back(w);
    }
    argv.push_back(nullptr);
    int argc = int(args.size());

    memset(&opts, 0, sizeof(opts));
    resolved_target = nullptr;
    translated_target = nullptr;
    bool exited = false;
    try {
        parse_command_line(argc, argv.data());
    } catch (const fuzz::process_exit &e) {
        FUZZ_CHECK(e.code == 1);
        exited = true;
    }

    if (!exited) {
        const SHELLEXECUTEINFOW &sei = opts.sei;
        FUZZ_CHECK(sei.cbSize == sizeof(SHELLEXECUTEINFOW));
        FUZZ_CHECK(sei.lpVerb && std::u16string_view(sei.lpVerb) == u"open");
        FUZZ_CHECK(sei.lpFile && sei.lpParameters);
        FUZZ_CHECK(opts.machine == 0 || opts.machine == 0x014C || opts.machine == 0x8664 ||
                   opts.machine == 0x01C4 || opts.machine == 0xAA64);
        if (opts.title)
            FUZZ_CHECK(!wcschr(opts.title, '"'));

        // The arguments after the target, as the quoting must hand them on;
        // the default target is none of the arguments and has none after it.
        FUZZ_CHECK(resolved_target);
        std::vector<std::u16string> rest;
        for (size_t t = 1; t < args.size(); t++) {
            if (argv[t] == resolved_target) {
                rest.assign(args.begin() + long(t) + 1, args.end());
                break;
            }
        }
        FUZZ_CHECK(host::split_command_line(sei.lpParameters) == rest);
    }

    // The launcher keeps its blocks for the life of the process; here the
    // process goes on, so they are released.
    free(opts.title);
    free(const_cast<LPWSTR>(opts.sei.lpParameters));
    if (opts.sei.lpDirectory && !within(opts.sei.lpDirectory, argv))
        free(const_cast<LPWSTR>(opts.sei.lpDirectory));
    free(translated_target);
    for (WCHAR *w : argv)
        free(w);
    return 0;
}
