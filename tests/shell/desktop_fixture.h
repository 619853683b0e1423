// Fixture desktop data for the shell's tests: a temporary XDG tree with desktop
// entries that run the probe, a mimeapps.list, and a MIME database of its own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "run.h"

namespace quor::test {

struct desktop_fixture {
    desktop_fixture();
    // Adds an application: applications/<id>.desktop running `exec` (an Exec
    // line; "%probe" stands for the probe's path) with extra keys.
    void application(const std::string &id, const std::string &exec, const std::string &extra = "");
    // The same in the system's data folder (XDG_DATA_DIRS), below the user's.
    void system_application(const std::string &id, const std::string &exec, const std::string &extra = "");
    // Makes id the default for a MIME type or a URL scheme ("x-scheme-handler/...").
    void default_for(const std::string &mime, const std::string &id);
    // Writes mimeapps.list, compiles the MIME data and the entries' MIME cache;
    // call after the above.
    void finish();
    // The variables that point the desktop's lookups at this tree and keep them
    // off any bus, display or desktop session.
    std::map<std::string, std::optional<std::string>> env() const;
    // How a test runs a program in this tree: env() with the probe reporting to
    // `report`, the extra variables over it, in the folder cwd.
    options run_options(const std::string &report, const std::string &cwd,
                        const std::map<std::string, std::optional<std::string>> &extra = {}) const;

    temp_dir root;
    std::string data_home, config_home, data_dirs;

  private:
    void entry(const std::string &where, const std::string &id, const std::string &exec, const std::string &extra);
    std::map<std::string, std::string> defaults_;
};

}  // namespace quor::test
