// The launcher's command line: parse_command_line on any argument vector. The
// program search and the Unix name translation are replaced (nothing on disk
// is looked at, nothing is started); a parse that gives no request is ended
// as the launcher ends it (end_with), and that end of the process is caught.
// Whatever the arguments:
//   - a first argument beginning with "-" (a lone "-" aside) chooses the host
//     syntax, which ends with status 0, 1 or 2 or parses without a fault;
//   - otherwise parsing ends the process with status 1 (help, option errors),
//     exactly
//     when a plain reading of the option rules below says so, and otherwise
//     leaves the request that reading gives: flags, mask, window state,
//     machine, inheritance, title, directory, class and target;
//   - an empty or blank target (spaces and tabs only) ends it with status 1;
//   - the parameter string splits back into exactly the arguments after the
//     target (the default target "cmd.exe" has none).
//
// Input: the arguments after argv[0], as NUL-separated host byte strings,
// converted as the start-up converts them.
#include <cstring>
#include <optional>
#include <vector>

#include "exit_trap.h"
#include "fuzz_input.h"
#include "kernel/kernel_internal.h"
#include "quor/debug.h"
#include "vantle.h"

using namespace quor;

QUOR_DEFINE_DEBUG_CHANNEL(vantle);
static struct launch_request opts;

// What the replaced resolution saw, for the checks.
static LPCWSTR resolved_target;
static LPWSTR translated_target;

BOOL search_path(LPCWSTR firstParam, LPCWSTR, LPCWSTR, LPWSTR *, const char **)
{
    resolved_target = firstParam;
    return FALSE;
}

BOOL search_path_in(LPCWSTR firstParam, LPCWSTR, LPCWSTR, BOOL, LPWSTR *full_path, const char **,
                    struct launch_error *)
{
    resolved_target = firstParam;
    *full_path = NULL;
    return TRUE;
}

// The host syntax translates its folder and its target: each a block.
static std::vector<LPWSTR> host_blocks;

LPWSTR dos_name_of(LPCWSTR unix_file, DWORD *)
{
    resolved_target = unix_file;
    host_blocks.push_back(_wcsdup(unix_file));
    return host_blocks.back();
}

LPWSTR read_search_list(LPCWSTR) { return NULL; }

BOOL searches_path(LPCWSTR) { return TRUE; }

LPWSTR get_dos_filename(LPCWSTR unix_file, struct launch_error *)
{
    resolved_target = unix_file;
    translated_target = _wcsdup(unix_file);
    return translated_target;
}

LPWSTR get_parent_dir(LPCWSTR) { return _wcsdup(u""); }

// The option rules read plainly, one argument at a time. Names compare as
// the launcher compares them, through the platform's case-insensitive
// comparison; everything else is independent of the launcher's code.
struct expected {
    bool exits = false;
    int exit_code = 1;
    DWORD flags = CREATE_NEW_CONSOLE;
    DWORD mask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    int show = SW_SHOWNORMAL;
    USHORT machine = 0;
    BOOL inherit = FALSE;
    std::optional<std::u16string> title, dir, cls;
    size_t target = 0;  // index of the target argument; 0: the default target
};

static bool same(const std::u16string &a, const char16_t *b)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.c_str(), -1, b, -1) == CSTR_EQUAL;
}

static expected read_options(const std::vector<std::u16string> &args)
{
    static const std::pair<const char16_t *, DWORD> priorities[] = {
        {u"/low", 0x40}, {u"/normal", 0x20}, {u"/high", 0x80}, {u"/realtime", 0x100},
        {u"/abovenormal", 0x8000}, {u"/belownormal", 0x4000}, {u"/separate", 0x800}, {u"/shared", 0x1000}};
    static const std::pair<const char16_t *, USHORT> machines[] = {
        {u"x86", 0x014C}, {u"amd64", 0x8664}, {u"arm", 0x01C4}, {u"arm64", 0xAA64}};
    expected e;
    size_t argc = args.size(), i = 1;
    bool unix_mode = false, progid = false, ended = false;
    auto exits = [&]() {
        e.exits = true;
        return e;
    };
    // The host's conventions, as the first argument only: help or version,
    // status 0.
    if (argc > 1 && (args[1] == u"--help" || args[1] == u"-h" || args[1] == u"--version")) {
        e.exit_code = 0;
        return exits();
    }
    while (i < argc && !ended) {
        const std::u16string &a = args[i];
        if (!a.empty() && a[0] == u'"' && !e.title) {
            std::u16string t;
            for (char16_t c : a)
                if (c != u'"')
                    t += c;
            e.title = t;
            i++;
            continue;
        }
        if (a.empty() || a[0] != u'/')
            break;
        char16_t second = a.size() > 1 ? a[1] : 0;
        bool handled = true;
        if (second == u'd' || second == u'D') {
            std::u16string v;
            if (a.size() > 2) {
                v = a.substr(2);
            } else {
                if (i + 1 >= argc)
                    return exits();
                v = args[++i];
            }
            if (v.size() >= 2 && v.front() == u'"' && v.back() == u'"')
                v = v.substr(1, v.size() - 2);
            e.dir = v;
        } else if (same(a, u"/b")) {
            e.flags &= ~DWORD(CREATE_NEW_CONSOLE);
        } else if (second == u'i' || second == u'I') {
        } else if (same(a, u"/min")) {
            e.show = SW_SHOWMINIMIZED;
        } else if (same(a, u"/max")) {
            e.show = SW_SHOWMAXIMIZED;
        } else {
            handled = false;
        }
        for (const auto &[name, flag] : priorities) {
            if (!handled && same(a, name)) {
                e.flags |= flag;
                handled = true;
            }
        }
        if (handled) {
        } else if (same(a, u"/w") || same(a, u"/wait")) {
            e.mask |= SEE_MASK_NOCLOSEPROCESS;
        } else if (same(a, u"/?")) {
            return exits();
        } else if (same(a, u"/node") || same(a, u"/affinity")) {
            if (++i >= argc)
                return exits();
        } else if (same(a, u"/machine")) {
            if (++i >= argc)
                return exits();
            bool known = false;
            for (const auto &[arch, value] : machines) {
                if (!known && same(args[i], arch)) {
                    e.machine = value;
                    known = true;
                }
            }
            if (!known)
                return exits();
        } else if (same(a, u"/unix")) {
            if (++i >= argc)
                return exits();
            unix_mode = true;
            break;
        } else if (same(a, u"/exec")) {
            e.flags = 0;
            e.mask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
            e.inherit = TRUE;
            ended = true;
        } else if (same(a, u"/progIDOpen")) {
            if (++i >= argc)
                return exits();
            e.cls = args[i];
            e.mask |= SEE_MASK_CLASSNAME;
            progid = true;
            ended = true;
        } else {
            return exits();
        }
        i++;
    }
    if (i >= argc) {
        if (progid)
            return exits();
    } else {
        e.target = i;
        if (args[i].find_first_not_of(u" \t") == std::u16string::npos)
            return exits();  // an empty or blank target names nothing
        if ((unix_mode || progid) && !args[i].empty() && args[i][0] == u'/') {
            e.mask &= ~DWORD(SEE_MASK_FLAG_NO_UI);
            if (!e.dir)
                e.dir = u"";  // the replaced get_parent_dir's folder
        }
    }
    return e;
}

static bool equal(LPCWSTR s, const std::optional<std::u16string> &v)
{
    return s ? v && *v == s : !v;
}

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
    int exit_code = -1;
    try {
        struct launch_error error;
        if (!parse_command_line(argc, argv.data(), &opts, &error))
            end_with(&opts.texts, &error);
    } catch (const fuzz::process_exit &e) {
        exit_code = int(e.code);
        exited = true;
    }

    // The host syntax (a first argument beginning with "-", a lone "-"
    // aside) has its own table of tests; here it must only end or parse
    // cleanly, a usage error with status 2.
    bool host_syntax = args.size() > 1 && args[1].size() > 1 && args[1][0] == u'-';
    expected e = host_syntax ? expected{} : read_options(args);
    if (host_syntax) {
        FUZZ_CHECK(!exited || exit_code == 0 || exit_code == 1 || exit_code == 2);
        exited = true;
    } else {
        FUZZ_CHECK(exited == e.exits);
    }
    if (exited && !host_syntax)
        FUZZ_CHECK(exit_code == e.exit_code);
    if (!exited) {
        const SHELLEXECUTEINFOW &sei = opts.sei;
        FUZZ_CHECK(opts.creation_flags == e.flags);
        FUZZ_CHECK(sei.fMask == e.mask);
        FUZZ_CHECK(sei.nShow == e.show);
        FUZZ_CHECK(opts.machine == e.machine);
        FUZZ_CHECK(opts.cp_inherit == e.inherit);
        FUZZ_CHECK(equal(opts.title, e.title));
        FUZZ_CHECK(equal(sei.lpDirectory, e.dir));
        FUZZ_CHECK(equal(sei.lpClass, e.cls));
        if (e.target)
            FUZZ_CHECK(resolved_target == argv[e.target]);
        else
            FUZZ_CHECK(resolved_target && std::u16string_view(resolved_target) == u"cmd.exe");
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
        FUZZ_CHECK(kernel::split_command_line(sei.lpParameters) == rest);
    }

    // The launcher keeps its blocks for the life of the process; here the
    // process goes on, so they are released.
    free(const_cast<LPWSTR>(opts.sei.lpParameters));
    if (host_syntax) {
        // Its title is an argument; its folder and target are host blocks.
        for (LPWSTR block : host_blocks)
            free(block);
        host_blocks.clear();
    } else {
        free(opts.title);
        if (opts.sei.lpDirectory && !within(opts.sei.lpDirectory, argv))
            free(const_cast<LPWSTR>(opts.sei.lpDirectory));
        free(translated_target);
    }
    for (WCHAR *w : argv)
        free(w);
    return 0;
}
