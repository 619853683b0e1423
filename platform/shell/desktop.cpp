// Documents, folders, URLs and progIDs: the application comes from the
// desktop's freedesktop.org associations, chosen here by the mime-apps and
// desktop-entry rules over what GLib's GIO reads (the MIME database, the
// installed desktop entries, mimeapps.list); the chosen entry's own keys are
// read by the platform's desktop-entry reader. It is started by GIO's launch,
// or, for an entry that needs a terminal, from the arguments GIO's launch
// would give it in a console of its own. GIO is loaded here, on the first
// request that needs it, so that starting a program never pays for it (and
// works where it is not installed).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "console.h"
#include "entries/desktop_entry.h"
#include "host.h"
#include "kernel/kernel_internal.h"
#include "quor/debug.h"
#include "shell_internal.h"

QUOR_DEFAULT_DEBUG_CHANNEL(shell);

namespace quor::shell {

namespace {

// The few GIO entry points used, resolved by name from the loaded library
// (GLib's own among them: a handle reaches its library's dependencies).
#define QUOR_GIO_FUNCTIONS(X)                                                                      \
    X(g_free)                                                                                      \
    X(g_error_free)                                                                                \
    X(g_spawn_error_quark)                                                                         \
    X(g_filename_to_uri)                                                                           \
    X(g_object_unref)                                                                              \
    X(g_content_type_guess)                                                                        \
    X(g_content_type_get_mime_dirs)                                                                \
    X(g_app_info_get_recommended_for_type)                                                         \
    X(g_app_info_get_supported_types)                                                              \
    X(g_app_info_get_id)                                                                           \
    X(g_app_launch_context_new)                                                                    \
    X(g_desktop_app_info_new)                                                                      \
    X(g_desktop_app_info_get_filename)                                                             \
    X(g_desktop_app_info_launch_uris_as_manager)                                                   \
    X(g_get_language_names)                                                                        \
    X(g_file_new_for_uri)                                                                          \
    X(g_file_get_path)                                                                             \
    X(g_path_get_dirname)                                                                          \
    X(g_path_get_basename)                                                                         \
    X(g_path_is_absolute)                                                                          \
    X(g_shell_quote)                                                                               \
    X(g_shell_parse_argv)                                                                          \
    X(g_strfreev)                                                                                  \
    X(g_list_free_full)                                                                            \
    X(g_find_program_in_path)                                                                      \
    X(g_get_user_config_dir)                                                                       \
    X(g_get_system_config_dirs)                                                                    \
    X(g_get_user_data_dir)                                                                         \
    X(g_get_system_data_dirs)                                                                      \
    X(g_key_file_new)                                                                              \
    X(g_key_file_free)                                                                             \
    X(g_key_file_load_from_file)                                                                   \
    X(g_key_file_get_keys)                                                                         \
    X(g_key_file_get_string_list)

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

struct owned_strv {
    const gio_api *gio;
    char **list;
    ~owned_strv() { gio->g_strfreev(list); }
};

// The MIME type of a local object as GIO's file information gives it, which is
// what the desktop's file manager and `gio open` go by: folders and special
// files by their kind; a regular file by its name, and only where the name
// leaves it uncertain by its first 4 KiB, where an empty file is text.
// known, when not null, is the path's stat as the shell has just had it (from
// the file it opened to see whether it is a program).
DWORD content_type(const gio_api *gio, const std::string &path, std::string &type, std::string *reason,
                   const struct stat *known = nullptr)
{
    struct stat st;
    if (known)
        st = *known;
    else if (stat(path.c_str(), &st) != 0)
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
    std::string base = path.substr(path.rfind('/') + 1);
    gboolean uncertain = FALSE;
    owned_string by_name{gio, gio->g_content_type_guess(base.c_str(), nullptr, 0, &uncertain)};
    if (!uncertain && by_name.text) {
        type = by_name.text;
        return ERROR_SUCCESS;
    }
    if (st.st_size == 0) {
        type = "text/plain";
        return ERROR_SUCCESS;
    }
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
    owned_string guessed{gio, gio->g_content_type_guess(base.c_str(), data, size, nullptr)};
    type = guessed.text ? guessed.text : "application/octet-stream";
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- choosing the application

// The MIME database's aliases and parent types (its "subclasses" files), from
// the folders GIO's database is read from, most important first. The files
// are kept whole and their lines looked up in sorted order: a launch asks
// about a few types of the many the files name.
struct type_tree {
    using line = std::pair<std::string_view, std::string_view>;  // a type and its alias target or parent
    std::deque<std::string> texts;
    std::vector<line> aliases, parents;  // by type, in the folders' order within one type

    static bool before(const line &a, const line &b) { return a.first < b.first; }
    std::pair<std::vector<line>::const_iterator, std::vector<line>::const_iterator>
    lines(const std::vector<line> &list, std::string_view type) const
    {
        return std::equal_range(list.begin(), list.end(), line{type, {}}, before);
    }
    std::string canonical(const std::string &type) const
    {
        auto [first, last] = lines(aliases, type);
        return first == last ? type : std::string(first->second);
    }
    // The type, then its parents breadth first, each once.
    std::vector<std::string> lineage(const std::string &type) const
    {
        std::vector<std::string> found = {canonical(type)};
        for (size_t i = 0; i < found.size(); i++) {
            auto [first, last] = lines(parents, found[i]);
            for (auto p = first; p != last; ++p)
                if (std::find(found.begin(), found.end(), p->second) == found.end())
                    found.emplace_back(p->second);
        }
        return found;
    }
};

// A whole small file, or nothing.
std::string file_text(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return text;
    char buffer[16384];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, size_t(got));
    }
    close(fd);
    return text;
}

type_tree read_type_tree(const gio_api *gio)
{
    type_tree tree;
    const gchar *const *dirs = gio->g_content_type_get_mime_dirs();
    for (size_t d = 0; dirs && dirs[d]; d++) {
        for (bool aliases : {true, false}) {
            const std::string &text = tree.texts.emplace_back(file_text(std::string(dirs[d]) +
                                                                        (aliases ? "/aliases" : "/subclasses")));
            std::vector<type_tree::line> &list = aliases ? tree.aliases : tree.parents;
            for (size_t pos = 0; pos < text.size();) {
                size_t end = std::min(text.find('\n', pos), text.size());
                std::string_view l(text.data() + pos, end - pos);
                size_t blank = l.find(' ');
                if (blank != std::string_view::npos && blank > 0 && blank + 1 < l.size())
                    list.emplace_back(l.substr(0, blank), l.substr(blank + 1));
                pos = end + 1;
            }
        }
    }
    std::stable_sort(tree.aliases.begin(), tree.aliases.end(), type_tree::before);
    std::stable_sort(tree.parents.begin(), tree.parents.end(), type_tree::before);
    return tree;
}

// One level of the associations: a folder of mimeapps.list files (the
// desktop-specific ones first) and, for a data folder, the desktop entries it
// holds. Levels come most important first: the user's configuration, the
// system's, the user's data, the system's data.
struct association_level {
    std::string entries;  // the folder of its desktop entries; empty for a configuration folder
    std::map<std::string, std::vector<std::string>> defaults, added, removed;
};

void read_mimeapps_list(const gio_api *gio, const type_tree &tree, const std::string &path, association_level &level)
{
    GKeyFile *file = gio->g_key_file_new();
    if (gio->g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        TRACE("reading %s\n", path.c_str());
        const std::pair<const char *, std::map<std::string, std::vector<std::string>> *> groups[] = {
            {"Default Applications", &level.defaults},
            {"Added Associations", &level.added},
            {"Removed Associations", &level.removed},
        };
        for (const auto &[group, lists] : groups) {
            owned_strv keys{gio, gio->g_key_file_get_keys(file, group, nullptr, nullptr)};
            for (size_t k = 0; keys.list && keys.list[k]; k++) {
                owned_strv ids{gio, gio->g_key_file_get_string_list(file, group, keys.list[k], nullptr, nullptr)};
                std::vector<std::string> &list = (*lists)[tree.canonical(keys.list[k])];
                for (size_t i = 0; ids.list && ids.list[i]; i++)
                    if (*ids.list[i] && std::find(list.begin(), list.end(), ids.list[i]) == list.end())
                        list.push_back(ids.list[i]);
            }
        }
    }
    gio->g_key_file_free(file);
}

std::vector<association_level> read_levels(const gio_api *gio, const type_tree &tree)
{
    // The desktop's own lists, by the names the session gives it, in lower case.
    std::vector<std::string> lists;
    if (const char *current = getenv("XDG_CURRENT_DESKTOP")) {
        std::string names = current;
        for (size_t pos = 0; pos <= names.size();) {
            size_t end = std::min(names.find(':', pos), names.size());
            std::string name = names.substr(pos, end - pos);
            for (char &c : name)
                if (c >= 'A' && c <= 'Z')
                    c = char(c - 'A' + 'a');
            if (!name.empty())
                lists.push_back(name + "-mimeapps.list");
            pos = end + 1;
        }
    }
    lists.push_back("mimeapps.list");

    std::vector<association_level> levels;
    auto add = [&](std::string folder, bool holds_entries) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        association_level level;
        if (holds_entries)
            level.entries = folder + "/";
        for (const std::string &name : lists)
            read_mimeapps_list(gio, tree, folder + "/" + name, level);
        levels.push_back(std::move(level));
    };
    add(gio->g_get_user_config_dir(), false);
    for (const gchar *const *d = gio->g_get_system_config_dirs(); d && *d; d++)
        add(*d, false);
    add(std::string(gio->g_get_user_data_dir()) + "/applications", true);
    for (const gchar *const *d = gio->g_get_system_data_dirs(); d && *d; d++)
        add(std::string(*d) + "/applications", true);
    return levels;
}

bool listed(const std::map<std::string, std::vector<std::string>> &lists, const std::string &type,
            const std::string &id)
{
    auto l = lists.find(type);
    return l != lists.end() && std::find(l->second.begin(), l->second.end(), id) != l->second.end();
}

// An installed application as the associations see it.
struct application {
    GDesktopAppInfo *info;
    std::string id;
    size_t level;                       // of its desktop entry; past the last when none holds it
    std::vector<std::string> types;     // its MimeType, canonical
};

enum class association { none, associated, removed };

// Where the application stands with one type, walking the levels from the most
// important: an Added Association associates it, a Removed Association at the
// same level or above removes what its own entry (or a lower level) would add,
// and its entry's MimeType associates it at the entry's level.
association associated_with(const std::vector<association_level> &levels, const application &app,
                            const std::string &type)
{
    bool declares = std::find(app.types.begin(), app.types.end(), type) != app.types.end();
    for (size_t l = 0; l < levels.size(); l++) {
        if (listed(levels[l].added, type, app.id))
            return association::associated;
        if (listed(levels[l].removed, type, app.id))
            return association::removed;
        if (l == app.level && declares)
            return association::associated;
    }
    return app.level >= levels.size() && declares ? association::associated : association::none;
}

// Why the application may not open a document of lineage[0] as a candidate
// for lineage[at]: nullptr when it may.
const char *refusal(const type_tree &tree, const std::vector<association_level> &levels, const application &app,
                    const std::vector<std::string> &lineage, size_t at)
{
    // Removed from the document's type, or from a type between it and this
    // one, it stays removed for the more general types.
    for (size_t i = 0; i <= at; i++)
        if (associated_with(levels, app, lineage[i]) == association::removed)
            return "its association is removed";
    // Associated with this type or with one of its parents.
    for (const std::string &type : tree.lineage(lineage[at]))
        if (associated_with(levels, app, type) == association::associated)
            return nullptr;
    return "it is not associated with the type";
}

// The application that opens a document of this MIME type (or a URL, by its
// scheme's type): for the type and then each parent type, the defaults listed
// for it level by level, then the applications associated with it in the order
// of preference, the first of them that is installed (an entry GIO finds: not
// hidden, nor hidden by a hidden entry of the same id above it, its TryExec
// program found), associated with the type, and not removed from it.
GDesktopAppInfo *application_for_type(const gio_api *gio, const std::string &type)
{
    type_tree tree = read_type_tree(gio);
    std::vector<association_level> levels = read_levels(gio, tree);
    std::vector<std::string> lineage = tree.lineage(type);
    std::vector<std::string> tried;
    // The application of id as a candidate for lineage[at], when it passes.
    auto candidate = [&](const std::string &id, size_t at) -> GDesktopAppInfo * {
        const std::string &t = lineage[at];
        if (std::find(tried.begin(), tried.end(), id + " " + t) != tried.end())
            return nullptr;
        tried.push_back(id + " " + t);
        GDesktopAppInfo *info = gio->g_desktop_app_info_new(id.c_str());
        if (!info) {
            TRACE("%s for %s: not installed (no entry, a hidden one, or its TryExec program missing)\n", id.c_str(),
                  t.c_str());
            return nullptr;
        }
        application app{info, id, levels.size(), {}};
        const char *file = gio->g_desktop_app_info_get_filename(info);
        for (size_t l = 0; file && l < levels.size() && app.level == levels.size(); l++)
            if (!levels[l].entries.empty() && strncmp(file, levels[l].entries.c_str(), levels[l].entries.size()) == 0)
                app.level = l;
        const char **types = gio->g_app_info_get_supported_types(reinterpret_cast<GAppInfo *>(info));
        for (size_t i = 0; types && types[i]; i++)
            app.types.push_back(tree.canonical(types[i]));
        if (const char *why = refusal(tree, levels, app, lineage, at)) {
            TRACE("%s for %s: %s\n", id.c_str(), t.c_str(), why);
            gio->g_object_unref(info);
            return nullptr;
        }
        TRACE("%s for %s (%s): chosen\n", id.c_str(), type.c_str(), t.c_str());
        return info;
    };
    for (size_t at = 0; at < lineage.size(); at++) {
        const std::string &t = lineage[at];
        for (auto group : {&association_level::defaults, &association_level::added})
            for (const association_level &level : levels)
                if (auto l = (level.*group).find(t); l != (level.*group).end())
                    for (const std::string &id : l->second)
                        if (GDesktopAppInfo *info = candidate(id, at))
                            return info;
        // The entries that declare the type, in GIO's order of preference:
        // asked for only now, since listing them reads every entry's MimeType.
        std::vector<std::string> declaring;
        GList *recommended = gio->g_app_info_get_recommended_for_type(t.c_str());
        for (GList *r = recommended; r; r = r->next)
            if (const char *id = gio->g_app_info_get_id(static_cast<GAppInfo *>(r->data)))
                declaring.push_back(id);
        gio->g_list_free_full(recommended, reinterpret_cast<GDestroyNotify>(gio->g_object_unref));
        for (const std::string &id : declaring)
            if (GDesktopAppInfo *info = candidate(id, at))
                return info;
    }
    return nullptr;
}

// The desktop-file id of an application the user names, with or without its
// ".desktop".
std::string desktop_file_id(std::string id)
{
    if (id.size() < 8 || id.compare(id.size() - 8, 8, ".desktop") != 0)
        id += ".desktop";
    return id;
}

// The desktop application for the request: the progID's entry, else the one
// the associations choose for the URL's scheme or the file's type.
GDesktopAppInfo *choose_application(const gio_api *gio, const target &t, DWORD *error, std::string *reason)
{
    *error = ERROR_NO_ASSOCIATION;
    if (!t.progid.empty()) {
        // An application the user names opens any document, but a hidden or
        // uninstalled one does not exist.
        std::string id = desktop_file_id(t.progid);
        GDesktopAppInfo *info = gio->g_desktop_app_info_new(id.c_str());
        TRACE("progID %s: %s\n", id.c_str(), info ? "found" : "no such application");
        if (!info)
            *reason = "no application \"" + id + "\" is installed";
        return info;
    }
    if (!t.uri.empty()) {
        std::string scheme = t.uri.substr(0, t.uri.find(':'));
        GDesktopAppInfo *info = application_for_type(gio, "x-scheme-handler/" + scheme);
        TRACE("URL scheme %s: %s\n", scheme.c_str(), info ? "handler found" : "no handler");
        if (!info)
            *reason = "no application handles \"" + scheme + ":\" URLs";
        return info;
    }
    std::string type;
    DWORD type_error = content_type(gio, t.host_path, type, reason, t.known);
    if (type_error != ERROR_SUCCESS) {
        *error = type_error;
        return nullptr;
    }
    GDesktopAppInfo *info = application_for_type(gio, type);
    TRACE("%s is %s: %s\n", t.host_path.c_str(), type.c_str(), info ? "application found" : "no application");
    if (!info)
        *reason = "no application is associated with its type (" + type + ")";
    return info;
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
        case G_SPAWN_ERROR_TOO_BIG: return host::error_from_errno(E2BIG);
        case G_SPAWN_ERROR_NAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        // A refused fork: with the memory overcommitted as usual, the limit
        // on the number of processes.
        case G_SPAWN_ERROR_FORK: return ERROR_NO_SYSTEM_RESOURCES;
        default: break;
        }
    }
    // For instance a terminal application where no terminal emulator exists.
    return ERROR_NO_ASSOCIATION;
}

// ---------------------------------------------------------------- the Exec line

// The chosen application's entry, read by our own reader: its file, its keys,
// and the languages its localized keys are looked up in.
struct chosen_entry {
    std::string file;
    entries::desktop_entry keys;
    std::vector<std::string> languages;

    bool localized(std::string_view key, std::string &value) const { return keys.localized(key, languages, value); }
};

// The user's languages, most wanted first, as GLib derives them from the
// locale's variables.
std::vector<std::string> language_names(const gio_api *gio)
{
    std::vector<std::string> names;
    for (const char *const *n = gio->g_get_language_names(); n && *n; n++)
        names.emplace_back(*n);
    return names;
}

bool is_file_code(char c) { return strchr("fFuUdDnN", c) != nullptr; }

// What keeps an entry's Exec line from being run for a document, as a reason
// naming the entry; empty when nothing does. The program must be the line's
// own first word, never the document (which would then run as a program). A
// field code inside single quotes, which the desktop-entry rules do not allow,
// would put the document's name unquoted into the argument: the one quoting
// whose expansion stays one argument is the double quotes' (or none).
std::string exec_line_fault(const gio_api *gio, const chosen_entry &chosen)
{
    std::string entry = "its desktop entry " + chosen.file;
    std::string line = chosen.keys.string("Exec");
    const char *exec = chosen.keys.has("Exec") ? line.c_str() : nullptr;
    int argc = 0;
    char **words = nullptr;
    GError *error = nullptr;
    if (!exec || !gio->g_shell_parse_argv(exec, &argc, &words, &error) || argc == 0) {
        bool empty = !error || error->code == G_SHELL_ERROR_EMPTY_STRING;
        if (error)
            gio->g_error_free(error);
        gio->g_strfreev(words);
        return entry + (empty ? " has no program in its Exec line" : " has an Exec line that cannot be read");
    }
    owned_strv held{gio, words};
    for (const char *p = words[0]; *p; p++)
        if (p[0] == '%' && p[1] && is_file_code(p[1]))
            return entry + " names the document itself as the program in its Exec line";
    char quote = 0;
    for (const char *p = exec; *p; p++) {
        if (quote == '\'') {
            if (*p == '\'')
                quote = 0;
            else if (p[0] == '%' && p[1] && is_file_code(p[1]))
                return entry + " has a field code inside single quotes in its Exec line";
        } else if (*p == '\\' && p[1]) {
            p++;
        } else if (*p == '"') {
            quote = quote ? 0 : '"';
        } else if (*p == '\'' && !quote) {
            quote = '\'';
        }
    }
    return {};
}

// GIO's value of one field code for one document (or URL), quoted for the
// shell, or nothing: %u its URI, %f its path, %d and %n the path's folder and
// last name.
std::string code_value(const gio_api *gio, char code, const std::string &uri)
{
    auto quoted = [gio](const char *text) {
        owned_string q{gio, gio->g_shell_quote(text)};
        return std::string(q.text);
    };
    if (code == 'u' || code == 'U')
        return quoted(uri.c_str());
    object_ref file(gio, gio->g_file_new_for_uri(uri.c_str()));
    owned_string path{gio, gio->g_file_get_path(static_cast<GFile *>(file.object))};
    if (!path.text)
        return {};
    if (code == 'f' || code == 'F')
        return quoted(path.text);
    owned_string part{gio, code == 'd' || code == 'D' ? gio->g_path_get_dirname(path.text)
                                                      : gio->g_path_get_basename(path.text)};
    return quoted(part.text);
}

// The arguments an entry's Exec line gives for one document, as GIO's launch
// makes them: each field code replaced by its shell-quoted value in the line's
// text, the text then split by the shell's quoting rules, so that a value
// stays one argument wherever the line puts it. The document is used by the
// first code that takes it and appended to a line that has none; %u and %U
// pass a local file's path unless the entry says X-GIO-NoFuse or the URI has
// a fragment; %i is "--icon" and the icon's name, %c the entry's name, %k its
// file, %% a percent; other codes are nothing.
bool exec_arguments(const gio_api *gio, const chosen_entry &chosen, const std::string &uri,
                    std::vector<std::string> &argv)
{
    if (!chosen.keys.has("Exec"))
        return false;
    std::string exec_line = chosen.keys.string("Exec");
    const char *exec = exec_line.c_str();
    bool through_path = !chosen.keys.boolean("X-GIO-NoFuse");
    bool taken = false;
    auto document = [&](char code) {
        if (taken)
            return std::string();
        taken = true;
        bool as_path = through_path && (code == 'u' || code == 'U') && uri.find('#') == std::string::npos;
        std::string value;
        if (as_path)
            value = code_value(gio, code == 'u' ? 'f' : 'F', uri);
        return value.empty() ? code_value(gio, code, uri) : value;
    };
    auto quoted_name = [&]() {
        std::string name;
        if (!chosen.localized("Name", name))
            return std::string();
        owned_string q{gio, gio->g_shell_quote(name.c_str())};
        return std::string(q.text);
    };
    std::string line;
    for (const char *p = exec; *p; p++) {
        if (p[0] != '%' || !p[1]) {
            line += *p;
            continue;
        }
        char code = *++p;
        if (is_file_code(code)) {
            line += document(code);
        } else if (code == 'i') {
            std::string name;
            if (chosen.localized("Icon", name)) {
                // An icon named with its file's suffix is the theme's icon of that name.
                size_t dot = name.rfind('.');
                if (!gio->g_path_is_absolute(name.c_str()) && dot != std::string::npos &&
                    (name.compare(dot, 4, ".png") == 0 || name.compare(dot, 4, ".xpm") == 0 ||
                     name.compare(dot, 4, ".svg") == 0) && dot + 4 == name.size())
                    name.resize(dot);
                owned_string q{gio, gio->g_shell_quote(name.c_str())};
                line += std::string("--icon ") + q.text;
            }
        } else if (code == 'c') {
            line += quoted_name();
        } else if (code == 'k') {
            owned_string q{gio, gio->g_shell_quote(chosen.file.c_str())};
            line += q.text;
        } else if (code == '%') {
            line += '%';
        }
    }
    if (!taken)
        line += " " + document('f');
    int argc = 0;
    char **args = nullptr;
    if (!gio->g_shell_parse_argv(line.c_str(), &argc, &args, nullptr)) {
        gio->g_strfreev(args);
        return false;
    }
    argv.assign(args, args + argc);
    gio->g_strfreev(args);
    return !argv.empty();
}

// The entry's working folder (Path=) when it has one, checked: an entry that
// names no usable folder is at fault, not the document. *error and *reason
// are set when it fails.
bool entry_folder(const chosen_entry &chosen, std::string &folder, DWORD *error, std::string *reason)
{
    folder = chosen.keys.string("Path");
    if (folder.empty() || kernel::enterable_folder(folder))
        return true;
    *reason = "its desktop entry " + chosen.file + " names the working folder " + folder +
              ", which is not a folder that can be entered";
    ERR("%s\n", reason->c_str() + 4);
    *error = ERROR_BAD_CONFIGURATION;
    return false;
}

// An application whose entry says Terminal=true is a console program: it runs
// in a console of its own (a terminal window on a desktop, this terminal's
// foreground otherwise), chosen as for any program, not by GIO's short list of
// terminals, with the arguments GIO's launch would give it. In this terminal
// the open waits for it even when the caller does not: a job left in the
// foreground of a shell that has taken the terminal back could not work.
DWORD open_in_console(const gio_api *gio, const chosen_entry &chosen, const target &t, const std::string &uri,
                      const std::string &entry_path, std::string *reason)
{
    console::situation where = console::decide(console::observe(), false);
    if (where == console::situation::detached) {
        *reason = "it needs a terminal, and there is neither a desktop to open one on nor a terminal here";
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    std::vector<std::string> argv;
    if (!exec_arguments(gio, chosen, uri, argv)) {
        *reason = "its desktop entry's Exec line cannot be read with this document's name in it";
        return ERROR_NO_ASSOCIATION;
    }
    owned_string program{gio, gio->g_find_program_in_path(argv[0].c_str())};
    if (!program.text) {
        *reason = "its program " + argv[0] + " is not installed";
        return ERROR_FILE_NOT_FOUND;
    }
    argv.erase(argv.begin());
    std::string directory = t.directory.empty() ? entry_path : t.directory;
    std::string name;
    std::u16string title = host::utf16_from_host(chosen.localized("Name", name) ? name : program.text);

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = WORD(t.sei->nShow);
    si.lpTitle = title.data();
    PROCESS_INFORMATION pi = {};
    TRACE("terminal application %s, in %s, with %zu arguments\n", program.text, console::situation_name(where),
          argv.size());
    DWORD error = kernel::start_process(program.text, argv, FALSE, CREATE_NEW_CONSOLE,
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
    // Our own reading of the entry GIO found: GIO launches it, but what is
    // checked and expanded here comes from the file itself.
    const char *file = gio->g_desktop_app_info_get_filename(info);
    chosen_entry chosen;
    chosen.file = file ? file : "(unnamed)";
    if (!file || !chosen.keys.read(file)) {
        *reason = "its desktop entry " + chosen.file + " cannot be read";
        ERR("%s\n", reason->c_str() + 4);
        return ERROR_BAD_CONFIGURATION;
    }
    chosen.languages = language_names(gio);
    bool bus_activated = chosen.keys.boolean("DBusActivatable");
    const char *id = gio->g_app_info_get_id(app);
    TRACE("application %s, command %s, %s %s, directory %s\n", id ? id : "(no id)",
          chosen.keys.has("Exec") ? chosen.keys.string("Exec").c_str() : "(none)", t.uri.empty() ? "document" : "URL",
          uri.c_str(), t.directory.empty() ? "(inherited)" : t.directory.c_str());

    std::string fault = exec_line_fault(gio, chosen);
    if (!fault.empty()) {
        ERR("%s\n", fault.c_str() + 4);
        *reason = fault;
        return ERROR_BAD_CONFIGURATION;
    }
    std::string entry_path;
    DWORD folder_error;
    if (!entry_folder(chosen, entry_path, &folder_error, reason))
        return folder_error;

    if (chosen.keys.boolean("Terminal"))
        return open_in_console(gio, chosen, t, uri, entry_path, reason);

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
    std::string reason;
    const gio_api *gio = load_gio(&reason);
    if (!gio)
        return false;
    GDesktopAppInfo *info = gio->g_desktop_app_info_new(desktop_file_id(desktop_id).c_str());
    if (info)
        gio->g_object_unref(info);
    return info != nullptr;
}

}  // namespace quor::shell
