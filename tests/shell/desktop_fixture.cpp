// A desktop of the tests' own: desktop entries that run the probe, the defaults
// in mimeapps.list, and a compiled MIME database, all under one temporary tree,
// so that no association of the machine running the tests takes part.
#include "desktop_fixture.h"

#include <sys/stat.h>

#include <stdexcept>

namespace quor::test {

namespace {

// The common text and picture types are defined here too, because the lookups are pointed away
// from the machine's own database. The note type has magic but no glob, so only its first bytes
// can identify it. The raw string starts directly with the XML declaration, which may have nothing
// before it, not even a line end.
const char *const mime_package = R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-quor-doc">
    <comment>fixture document</comment>
    <glob pattern="*.qdoc"/>
  </mime-type>
  <mime-type type="application/x-quor-note">
    <comment>fixture note, known by its content only</comment>
    <magic priority="80"><match type="string" offset="0" value="QUORNOTE"/></magic>
  </mime-type>
  <mime-type type="application/x-quor-sub">
    <comment>fixture document of a kind of its own, a kind of fixture document</comment>
    <sub-class-of type="application/x-quor-doc"/>
    <glob pattern="*.qsub"/>
  </mime-type>
  <mime-type type="application/x-quor-shown">
    <comment>fixture type that only an entry's MimeType names</comment>
    <glob pattern="*.qshow"/>
  </mime-type>
  <mime-type type="text/plain"><comment>text</comment><glob pattern="*.txt"/></mime-type>
  <mime-type type="text/csv">
    <comment>table</comment><sub-class-of type="text/plain"/><glob pattern="*.csv"/>
  </mime-type>
  <mime-type type="text/html">
    <comment>page</comment><sub-class-of type="text/plain"/><glob pattern="*.html"/>
  </mime-type>
  <mime-type type="image/gif"><comment>picture</comment><glob pattern="*.gif"/></mime-type>
  <mime-type type="application/x-quor-orphan">
    <comment>fixture type that no application handles</comment>
    <glob pattern="*.qorphan"/>
  </mime-type>
</mime-info>
)";

// The Exec key's quoting inside double quotes (", `, $ and \ take a backslash),
// written with the key file's own escaping of backslashes.
std::string exec_quote(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        // Two readers each take off one layer: the key file turns two backslashes into one, then
        // the Exec quoting drops the one before a special character. So $ is written with two
        // backslashes before it, and a backslash itself becomes four.
        if (c == '"' || c == '`' || c == '$')
            q += "\\\\" + std::string(1, c);
        else if (c == '\\')
            q += "\\\\\\\\";
        else
            q += c;
    }
    return q + "\"";
}

}  // namespace

// Only lays out the folders and the MIME source; nothing is compiled until finish(). The system's
// applications folder is left out here and appears with the first system entry.
desktop_fixture::desktop_fixture()
{
    data_home = root.dir("data");
    config_home = root.dir("config");
    data_dirs = root.dir("system-data");
    root.dir("system-config");
    root.dir("data/applications");
    std::string run = root.dir("run");
    // The XDG rules require the runtime folder to be open to its owner alone.
    chmod(run.c_str(), 0700);
    root.file("data/mime/packages/quor-fixture.xml", mime_package);
}

void desktop_fixture::application(const std::string &id, const std::string &exec, const std::string &extra)
{
    entry("data", id, exec, extra);
}

void desktop_fixture::system_application(const std::string &id, const std::string &exec, const std::string &extra)
{
    root.dir("system-data/applications");
    entry("system-data", id, exec, extra);
}

void desktop_fixture::entry(const std::string &where, const std::string &id, const std::string &exec,
                            const std::string &extra)
{
    std::string line = exec;
    // Only the first "%probe" is replaced, 6 characters long; a line without it, such as one that
    // runs sh, is written as given.
    size_t at = line.find("%probe");
    if (at != std::string::npos)
        line.replace(at, 6, exec_quote(probe_path()));
    // The id is also the Name, so "%c" yields it. The extra keys come last and fall into the same
    // group; each needs its own line end.
    root.file(where + "/applications/" + id + ".desktop",
              "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + line + "\n" + extra);
}

// Kept in memory until finish() writes the list. A type holds one default, and a later call for
// the same type replaces the earlier one.
void desktop_fixture::default_for(const std::string &mime, const std::string &id) { defaults_[mime] = id; }

// Entries added after this call are missing from the caches, and a mimeapps.list written before it
// is replaced, even when no default was set.
void desktop_fixture::finish()
{
    std::string list = "[Default Applications]\n";
    for (const auto &[mime, id] : defaults_)
        list += mime + "=" + id + ".desktop\n";
    root.file("config/mimeapps.list", list);
    result r = quor::test::run({"update-mime-database", data_home + "/mime"});
    // A test on a half-built database would choose applications for the wrong reasons, so a failed
    // tool ends the setup.
    if (r.code() != 0)
        throw std::runtime_error("update-mime-database failed: " + r.err);
    // The cache of the entries' MimeType keys, from which GIO lists the
    // applications associated with a type, as a desktop's packages keep it.
    for (const std::string &dir : {data_home + "/applications", data_dirs + "/applications"}) {
        struct stat st;
        // The system's folder exists only if system_application() was called; without it there is
        // nothing to index.
        if (stat(dir.c_str(), &st) != 0)
            continue;
        r = quor::test::run({"update-desktop-database", dir});
        if (r.code() != 0)
            throw std::runtime_error("update-desktop-database failed: " + r.err);
    }
}

std::map<std::string, std::optional<std::string>> desktop_fixture::env() const
{
    // The data and configuration folders are set rather than unset, since their defaults would
    // bring in the machine's own. A variable without a value is to be absent; XDG_CURRENT_DESKTOP
    // would otherwise add the running desktop's own list.
    return {
        {"XDG_DATA_HOME", data_home},
        {"XDG_CONFIG_HOME", config_home},
        {"XDG_DATA_DIRS", data_dirs},
        {"XDG_CONFIG_DIRS", root.path + "/system-config"},
        {"XDG_RUNTIME_DIR", root.path + "/run"},
        // Nothing may reach a bus, a display or a desktop's own settings.
        {"GIO_USE_VFS", "local"},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_CURRENT_DESKTOP", std::nullopt},
        {"XDG_SESSION_DESKTOP", std::nullopt},
        {"DESKTOP_SESSION", std::nullopt},
    };
}

options desktop_fixture::run_options(const std::string &report, const std::string &cwd,
                                     const std::map<std::string, std::optional<std::string>> &extra) const
{
    options o;
    o.env = env();
    o.env["QUOR_PROBE_OUT"] = report;
    // Goes last and assigns, so a test's value wins over the base: "Quor:Other" replaces the unset
    // XDG_CURRENT_DESKTOP.
    for (const auto &[k, v] : extra)
        o.env[k] = v;
    o.cwd = cwd;
    return o;
}

}  // namespace quor::test
