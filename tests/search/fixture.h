// The file tree that the search and Unix-name tests start programs from: copies
// of the probe under names the launcher must find (each copy is its own file,
// so the report's argument zero tells which one was started), and a desktop
// association that opens documents and folders with one more probe copy, so
// that nothing of the real desktop is ever opened.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "names.h"
#include "probe.h"
#include "run.h"

namespace quor::test::search {

namespace fs = std::filesystem;

// Every occurrence of "$R" in s replaced by the platform form of root.
inline std::string expand(std::string s, const std::string &root)
{
    const std::string r = drive_name(root);
    for (size_t at = s.find("$R"); at != std::string::npos; at = s.find("$R", at + r.size()))
        s.replace(at, 2, r);
    return s;
}

// The debug rendering of a wide string of printable ASCII: L"..." with
// backslashes and quotes escaped.
inline std::string rendered(const std::string &s)
{
    std::string out = "L\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct tree {
    temp_dir tmp;
    std::string root;     // canonical host path of the tree
    std::string report;   // where every probe copy writes its report

    tree() : root(fs::canonical(tmp.path).string()), report(root + "/report")
    {
        // The application that opens documents and folders.
        program("apps/opener");
        std::string desktop = "[Desktop Entry]\nType=Application\nName=quor test opener\nNoDisplay=true\n"
                              "Exec=" + root + "/apps/opener %f\n"
                              "MimeType=text/plain;inode/directory;\n";
        tmp.file("xdg/data/applications/quor-test-opener.desktop", desktop);
        tmp.file("xdg/config/mimeapps.list",
                 "[Default Applications]\ntext/plain=quor-test-opener.desktop\n"
                 "inode/directory=quor-test-opener.desktop\n");
        tmp.dir("xdg/empty");
    }

    // A copy of the probe at root/rel, executable.
    std::string program(const std::string &rel) const
    {
        std::string p = root + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        fs::copy_file(probe_path(), p, fs::copy_options::overwrite_existing);
        chmod(p.c_str(), 0755);
        return p;
    }

    std::string file(const std::string &rel, const std::string &content = "") const
    {
        return tmp.file(rel, content);
    }
    std::string dir(const std::string &rel) const { return tmp.dir(rel); }

    // The environment of every run: the probe reports here; the desktop
    // associations are only this tree's (system applications stay out of
    // reach, the system's file type data stays in); no display to open on.
    options env() const
    {
        options opt;
        opt.cwd = root + "/cwd";
        opt.env = {{"QUOR_PROBE_OUT", report},
                   {"XDG_CONFIG_HOME", root + "/xdg/config"},
                   {"XDG_CONFIG_DIRS", root + "/xdg/empty"},
                   {"XDG_DATA_HOME", root + "/xdg/data"},
                   {"XDG_DATA_DIRS", "/usr/share"},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"QUORDEBUG", std::nullopt},
                   {"PATHEXT", std::nullopt}};
        return opt;
    }

    // The report of the probe started by the last run; a program opened
    // through the desktop may still be starting when the launcher returns.
    std::optional<probe_report> started(int wait_ms = 0) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            if (auto rep = read_probe_report(report))
                return rep;
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Root-relative name of the probe copy that wrote the report, "" when none.
    std::string started_name(int wait_ms = 0) const
    {
        auto rep = started(wait_ms);
        if (!rep || rep->argv.empty())
            return "";
        fs::path image = rep->argv[0];
        if (image.is_relative())
            image = fs::path(rep->cwd) / image;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file() && fs::equivalent(it->path(), image, ec))
                return fs::relative(it->path(), root).string();
        }
        return "?" + rep->argv[0];
    }

    void forget_report() const { fs::remove(report); }
};

}  // namespace quor::test::search
