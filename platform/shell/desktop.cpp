// Documents, folders, URLs and progIDs: the application comes from the
// desktop's freedesktop.org associations, through GLib's GIO. GIO is loaded
// here, on the first request that needs it, so that starting a program never
// pays for it (and works where it is not installed).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "console.h"
#include "host.h"
#include "kernel/kernel_internal.h"
#include "quor/debug.h"
#include "shell_internal.h"

QUOR_DEFAULT_DEBUG_CHANNEL(shell);

namespace quor::shell {

namespace {

// The few GIO entry points used, resolved by name from the loaded library.
#define QUOR_GIO_FUNCTIONS(X)                                                                      \
    X(g_free)                                                                                      \
    X(g_error_free)                                                                                \
    X(g_spawn_error_quark)                                                                         \
    X(g_filename_to_uri)                                                                           \
    X(g_object_unref)                                                                              \
    X(g_type_check_instance_is_a)                                                                  \
    X(g_content_type_guess)                                                                        \
    X(g_app_info_get_default_for_type)                                                             \
    X(g_app_info_get_default_for_uri_scheme)                                                       \
    X(g_app_info_get_id)                                                                           \
    X(g_app_info_get_commandline)                                                                  \
    X(g_app_launch_context_new)                                                                    \
    X(g_desktop_app_info_get_type)                                                                 \
    X(g_desktop_app_info_new)                                                                      \
    X(g_desktop_app_info_get_boolean)                                                              \
    X(g_desktop_app_info_get_string)                                                               \
    X(g_desktop_app_info_get_filename)                                                             \
    X(g_desktop_app_info_launch_uris_as_manager)                                                   \
    X(g_app_info_get_name)                                                                         \
    X(g_shell_parse_argv)                                                                          \
    X(g_strfreev)                                                                                  \
    X(g_find_program_in_path)

struct gio_api {
#define QUOR_GIO_MEMBER(name) decltype(&::name) name;
    QUOR_GIO_FUNCTIONS(QUOR_GIO_MEMBER)
#undef QUOR_GIO_MEMBER
};

struct gio_library {
    gio_api api = {};
    bool loaded = false;
    std::string failure;
};

gio_library open_gio()
{
    gio_library g;
    // Never unloaded: GLib's type system cannot be torn down. GLib sets
    // dispositions of its own (SIGPIPE once it has a socket): what this
    // process was given is noted before.
    kernel::note_every_given_disposition();
    void *lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *e = dlerror();
        g.failure = e ? e : "libgio-2.0.so.0 cannot be loaded";
        WARN("the desktop's associations are not available: %s\n", g.failure.c_str());
        return g;
    }
#define QUOR_GIO_RESOLVE(name)                                                                     \
    if (!(g.api.name = reinterpret_cast<decltype(g.api.name)>(dlsym(lib, #name)))) {              \
        g.failure = "libgio-2.0.so.0 lacks " #name;                                                \
        WARN("the desktop's associations are not available: %s\n", g.failure.c_str());           \
        return g;                                                                                  \
    }
    QUOR_GIO_FUNCTIONS(QUOR_GIO_RESOLVE)
#undef QUOR_GIO_RESOLVE
    g.loaded = true;
    TRACE("loaded libgio-2.0.so.0\n");
    return g;
}

// GIO on the first request that needs it; one attempt per process.
const gio_api *load_gio(std::string *reason)
{
    static const gio_library gio = open_gio();
    if (gio.loaded)
        return &gio.api;
    *reason = "the desktop's associations are not available (" + gio.failure + ")";
    return nullptr;
}

// Owns one GObject reference.
struct object_ref {
    const gio_api *gio;
    void *object;
    object_ref(const gio_api *g, void *o) : gio(g), object(o) {}
    ~object_ref()
    {
        if (object)
            gio->g_object_unref(object);
    }
    object_ref(const object_ref &) = delete;
    object_ref &operator=(const object_ref &) = delete;
};

struct owned_string {
    const gio_api *gio;
    char *text;
    ~owned_string() { gio->g_free(text); }
};

// The MIME type of a local object: folders and special files by their kind,
// regular files by their name and, where the name says nothing, by their content.
DWORD content_type(const gio_api *gio, const std::string &path, std::string &type, std::string *reason)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return host::error_from_errno(errno);
    if (S_ISDIR(st.st_mode)) {
        type = "inode/directory";
        return ERROR_SUCCESS;
    }
    if (!S_ISREG(st.st_mode)) {
        type = S_ISFIFO(st.st_mode)  ? "inode/fifo"
               : S_ISSOCK(st.st_mode) ? "inode/socket"
               : S_ISCHR(st.st_mode)  ? "inode/chardevice"
                                      : "inode/blockdevice";
        return ERROR_SUCCESS;
    }
    // The same amount the desktop's own file manager looks at.
    unsigned char data[4096];
    size_t size = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *reason = "it cannot be read";
        return host::error_from_errno(errno);
    }
    while (size < sizeof(data)) {
        ssize_t got = read(fd, data + size, sizeof(data) - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += size_t(got);
    }
    close(fd);
    gboolean uncertain = FALSE;
    owned_string guessed{gio, gio->g_content_type_guess(path.c_str(), data, size, &uncertain)};
    type = guessed.text ? guessed.text : "application/octet-stream";
    return ERROR_SUCCESS;
}

// The desktop application for the request: the progID's entry, else the
// default for the URL's scheme or the file's type.
GDesktopAppInfo *choose_application(const gio_api *gio, const target &t, DWORD *error, std::string *reason)
{
    GAppInfo *app = nullptr;
    *error = ERROR_NO_ASSOCIATION;
    if (!t.progid.empty()) {
        std::string id = t.progid;
        if (id.size() < 8 || id.compare(id.size() - 8, 8, ".desktop") != 0)
            id += ".desktop";
        GDesktopAppInfo *info = gio->g_desktop_app_info_new(id.c_str());
        TRACE("progID %s: %s\n", id.c_str(), info ? "found" : "no such application");
        if (!info)
            *reason = "no application \"" + id + "\" is installed";
        return info;
    }
    if (!t.uri.empty()) {
        std::string scheme = t.uri.substr(0, t.uri.find(':'));
        app = gio->g_app_info_get_default_for_uri_scheme(scheme.c_str());
        TRACE("URL scheme %s: %s\n", scheme.c_str(), app ? "handler found" : "no handler");
        if (!app)
            *reason = "no application handles \"" + scheme + ":\" URLs";
    } else {
        std::string type;
        DWORD type_error = content_type(gio, t.host_path, type, reason);
        if (type_error != ERROR_SUCCESS) {
            *error = type_error;
            return nullptr;
        }
        app = gio->g_app_info_get_default_for_type(type.c_str(), FALSE);
        TRACE("%s is %s: %s\n", t.host_path.c_str(), type.c_str(), app ? "default found" : "no default");
        if (!app)
            *reason = "no application is associated with its type (" + type + ")";
    }
    // Every application GIO reports on this kind of host comes from a desktop
    // entry; anything else could not be launched as this process's child.
    if (app && !gio->g_type_check_instance_is_a(reinterpret_cast<GTypeInstance *>(app),
                                                gio->g_desktop_app_info_get_type())) {
        gio->g_object_unref(app);
        *reason = "the associated application is not a desktop entry";
        return nullptr;
    }
    return reinterpret_cast<GDesktopAppInfo *>(app);
}

struct child_setup_data {
    const char *directory;  // nullptr: the desktop entry's or the caller's
    int parent;             // this process's pid
    bool die_with_parent;   // born in this process's kill-on-close job
};

// Runs in the child between fork and exec: async-signal-safe calls only.
void child_setup(gpointer data)
{
    auto *setup = static_cast<child_setup_data *>(data);
    // The application starts with the dispositions this process was given,
    // not those it (or GLib) set for itself: Ctrl+C ignored while waiting, a
    // broken pipe ignored; what the user chose (nohup) stays. Then it is tied
    // to this process when the launch is waited for, and only then does it get
    // its signals: none of the caller's blocked signals stays blocked.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (!kernel::prepare_forked_child(setup->parent, setup->die_with_parent))
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The folder was checked before the launch; if it vanished since, running
    // somewhere else would be worse than not running.
    if (setup->directory && chdir(setup->directory) != 0)
        _exit(127);
}

struct launched {
    int count = 0;
    GPid pid = 0;
};

void on_launched(GDesktopAppInfo *, GPid pid, gpointer data)
{
    auto *l = static_cast<launched *>(data);
    if (l->count++ == 0)
        l->pid = pid;
}

DWORD error_from_launch(const gio_api *gio, const GError *error)
{
    if (error && error->domain == gio->g_spawn_error_quark()) {
        switch (error->code) {
        case G_SPAWN_ERROR_CHDIR: return ERROR_DIRECTORY;
        case G_SPAWN_ERROR_ACCES:
        case G_SPAWN_ERROR_PERM: return ERROR_ACCESS_DENIED;
        case G_SPAWN_ERROR_NOENT: return ERROR_FILE_NOT_FOUND;
        case G_SPAWN_ERROR_NOEXEC:
        case G_SPAWN_ERROR_INVAL: return ERROR_BAD_EXE_FORMAT;
        case G_SPAWN_ERROR_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        // A refused fork: with the memory overcommitted as usual, the limit
        // on the number of processes.
        case G_SPAWN_ERROR_FORK: return ERROR_NO_SYSTEM_RESOURCES;
        default: break;
        }
    }
    // For instance a terminal application where no terminal emulator exists.
    return ERROR_NO_ASSOCIATION;
}

// The entry's Exec line as the arguments for one document: its quoting undone
// as the desktop does, then its field codes replaced. A local file reaches %f
// as its path and %u as its file URI; a URL reaches both as itself.
bool exec_arguments(const gio_api *gio, GDesktopAppInfo *info, const std::string &path, const std::string &uri,
                    std::vector<std::string> &argv)
{
    GAppInfo *app = reinterpret_cast<GAppInfo *>(info);
    const char *exec = gio->g_app_info_get_commandline(app);
    int argc = 0;
    char **args = nullptr;
    GError *error = nullptr;
    if (!exec || !gio->g_shell_parse_argv(exec, &argc, &args, &error)) {
        if (error)
            gio->g_error_free(error);
        return false;
    }
    const std::string file = path.empty() ? uri : path;
    const char *name = gio->g_app_info_get_name(app);
    const char *location = gio->g_desktop_app_info_get_filename(info);
    for (int i = 0; i < argc; i++) {
        std::string a = args[i];
        if (a == "%i") {
            owned_string icon{gio, gio->g_desktop_app_info_get_string(info, "Icon")};
            if (icon.text && *icon.text) {
                argv.push_back("--icon");
                argv.push_back(icon.text);
            }
            continue;
        }
        std::string out;
        bool only_codes = !a.empty();
        for (size_t j = 0; j < a.size(); j++) {
            if (a[j] != '%' || j + 1 >= a.size()) {
                out += a[j];
                only_codes = false;
                continue;
            }
            switch (a[++j]) {
            case '%': out += '%'; only_codes = false; break;
            case 'f': case 'F': out += file; break;
            case 'u': case 'U': out += uri; break;
            case 'c': out += name ? name : ""; break;
            case 'k': out += location ? location : ""; break;
            default: break;  // deprecated codes expand to nothing
            }
        }
        // A code that expands to nothing is no argument at all.
        if (!out.empty() || !only_codes)
            argv.push_back(out);
    }
    gio->g_strfreev(args);
    return !argv.empty();
}

// An application whose entry says Terminal=true is a console program: it runs
// in a console of its own (a terminal window on a desktop, this terminal's
// foreground otherwise), chosen as for any program, not by GIO's short list of
// terminals. In this terminal the open waits for it even when the caller does
// not: a job left in the foreground of a shell that has taken the terminal
// back could not work.
DWORD open_in_console(const gio_api *gio, GDesktopAppInfo *info, const target &t, const std::string &uri,
                      std::string *reason)
{
    console::situation where = console::decide(console::observe(), false);
    if (where == console::situation::detached) {
        *reason = "it needs a terminal, and there is neither a desktop to open one on nor a terminal here";
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    std::vector<std::string> argv;
    if (!exec_arguments(gio, info, t.host_path, uri, argv)) {
        *reason = "its desktop entry has no usable Exec line";
        return ERROR_NO_ASSOCIATION;
    }
    owned_string program{gio, gio->g_find_program_in_path(argv[0].c_str())};
    if (!program.text) {
        *reason = "its program " + argv[0] + " is not installed";
        return ERROR_FILE_NOT_FOUND;
    }
    std::u16string application = host::name_from_host_path(program.text);
    std::u16string command_line = kernel::quote_argument(application);
    for (size_t i = 1; i < argv.size(); i++) {
        command_line += u' ';
        command_line += kernel::quote_argument(host::utf16_from_host(argv[i]));
    }
    std::string directory = t.directory;
    if (directory.empty()) {
        owned_string path{gio, gio->g_desktop_app_info_get_string(info, "Path")};
        if (path.text && path.text[0] == '/')
            directory = path.text;
    }
    const char *name = gio->g_app_info_get_name(reinterpret_cast<GAppInfo *>(info));
    std::u16string title = host::utf16_from_host(name ? name : program.text);

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = WORD(t.sei->nShow);
    si.lpTitle = title.data();
    PROCESS_INFORMATION pi = {};
    TRACE("terminal application, in %s: %s\n", console::situation_name(where), debugstr_w(command_line.c_str()));
    DWORD error = kernel::start_process(program.text, command_line.c_str(), FALSE, CREATE_NEW_CONSOLE,
                                        directory.empty() ? nullptr : &directory, &si, &pi);
    if (error != ERROR_SUCCESS) {
        *reason = "the application could not be started in a terminal";
        return error;
    }
    CloseHandle(pi.hThread);
    if (t.sei->fMask & SEE_MASK_NOCLOSEPROCESS) {
        t.sei->hProcess = pi.hProcess;
        return ERROR_SUCCESS;
    }
    if (where == console::situation::foreground) {
        TRACE("waiting for it: it has this terminal\n");
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    CloseHandle(pi.hProcess);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD open_with_desktop(const target &t, std::string *reason)
{
    const gio_api *gio = load_gio(reason);
    if (!gio)
        return ERROR_NO_ASSOCIATION;

    DWORD choice_error;
    GDesktopAppInfo *info = choose_application(gio, t, &choice_error, reason);
    if (!info)
        return choice_error;
    object_ref info_ref(gio, info);
    GAppInfo *app = reinterpret_cast<GAppInfo *>(info);

    std::string uri = t.uri;
    if (uri.empty()) {
        // The entry's Exec line decides whether it gets this as a path or a URI.
        owned_string file_uri{gio, gio->g_filename_to_uri(t.host_path.c_str(), nullptr, nullptr)};
        if (!file_uri.text) {
            *reason = "its name cannot be passed on";
            return ERROR_INVALID_NAME;
        }
        uri = file_uri.text;
    }
    bool bus_activated = gio->g_desktop_app_info_get_boolean(info, "DBusActivatable");
    const char *id = gio->g_app_info_get_id(app), *command = gio->g_app_info_get_commandline(app);
    TRACE("application %s, command %s, %s %s, directory %s\n", id ? id : "(no id)", command ? command : "(none)", t.uri.empty() ? "document" : "URL", uri.c_str(),
          t.directory.empty() ? "(inherited)" : t.directory.c_str());

    if (gio->g_desktop_app_info_get_boolean(info, "Terminal"))
        return open_in_console(gio, info, t, uri, reason);

    GList uris = {};
    uris.data = const_cast<char *>(uri.c_str());
    child_setup_data setup = {t.directory.empty() ? nullptr : t.directory.c_str(), int(getpid()),
                              kernel::children_die_with_this_process()};
    launched l;
    GError *error = nullptr;
    object_ref context(gio, gio->g_app_launch_context_new());
    kernel::keep_child_status();
    // DO_NOT_REAP_CHILD keeps the application a direct child of this process,
    // with no child watch of GLib's, and leaves its end to whoever waits on the
    // handle; without it GLib would put an intermediate process in between.
    gboolean ok = gio->g_desktop_app_info_launch_uris_as_manager(
        info, &uris, static_cast<GAppLaunchContext *>(context.object),
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), child_setup, &setup, on_launched, &l,
        &error);
    if (!ok) {
        DWORD code = error_from_launch(gio, error);
        *reason = std::string("the application could not be started (") +
                  (error && error->message ? error->message : "unknown reason") + ")";
        if (error)
            gio->g_error_free(error);
        return code;
    }
    if (l.count == 0) {
        TRACE("no process to wait for: %s\n",
              bus_activated ? "the application was activated through the session bus"
                            : "the desktop reported no process");
        return ERROR_SUCCESS;
    }
    TRACE("started process %d%s\n", (int)l.pid, l.count > 1 ? " (and others)" : "");
    HANDLE process = kernel::new_process_handle(l.pid);
    if (t.sei->fMask & SEE_MASK_NOCLOSEPROCESS)
        t.sei->hProcess = process;
    else if (process)
        CloseHandle(process);
    return ERROR_SUCCESS;
}

std::string type_of_document(const std::string &host_path)
{
    std::string reason, type;
    const gio_api *gio = load_gio(&reason);
    if (!gio || content_type(gio, host_path, type, &reason) != ERROR_SUCCESS)
        return std::string();
    return type;
}

bool application_installed(const std::string &desktop_id)
{
    std::string reason, id = desktop_id;
    const gio_api *gio = load_gio(&reason);
    if (!gio)
        return false;
    if (id.size() < 8 || id.compare(id.size() - 8, 8, ".desktop") != 0)
        id += ".desktop";
    GDesktopAppInfo *info = gio->g_desktop_app_info_new(id.c_str());
    if (info)
        gio->g_object_unref(info);
    return info != nullptr;
}

}  // namespace quor::shell
