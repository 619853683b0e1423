// Graphical programs (console.h): an image whose own dynamic section needs a
// display or toolkit library, or a program a desktop entry starts without a
// terminal. Such a program gets no console window, as a graphical image gets
// none on the platform.
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "entries/desktop_entry.h"
#include "host.h"

namespace quor::console {

namespace {

// Prefixes of the sonames of display and toolkit libraries. Only the image's
// own needs count: a console tool whose libraries happen to pull X in (a video
// converter through its device library) stays a console tool.
constexpr const char *display_libraries[] = {
    "libX11.so",  "libxcb.so",   "libwayland-client.so", "libgtk-", "libgdk-", "libQt5Gui.so", "libQt6Gui.so",
    "libQtGui.so", "libQt5Widgets.so", "libQt6Widgets.so", "libSDL2", "libSDL-1.2.so", "libSDL3.so", "libglfw.so",
    "libwx_gtk", "libfltk.so", "libtk8", "libgtk3-nocsd", "libadwaita-", "libhandy-", "libXm.so", "libXt.so",
};

bool is_display_library(const char *soname)
{
    for (const char *p : display_libraries)
        if (strncmp(soname, p, strlen(p)) == 0)
            return true;
    return false;
}

bool read_at(int fd, uint64_t offset, void *buf, size_t n)
{
    if (offset > uint64_t(LLONG_MAX) - n)
        return false;
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

struct segment {
    uint64_t type, offset, vaddr, filesz;
};

// The image's loaded segments and its dynamic one, from its program headers;
// false when they cannot be read or there is no dynamic segment (a static
// image links nothing).
bool read_segments(int fd, const quor::host::image_header &r, std::vector<segment> &loads, segment &dynamic)
{
    bool is64 = r.elf_class == ELFCLASS64;
    uint64_t phoff = r.phoff, phentsize = r.phentsize, phnum = r.phnum;
    size_t want = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (phentsize < want || phnum == 0 || phnum > 512)
        return false;
    bool have_dynamic = false;
    for (uint64_t i = 0; i < phnum; i++) {
        unsigned char ph[sizeof(Elf64_Phdr)];
        if (!read_at(fd, phoff + i * phentsize, ph, want))
            return false;
        segment s;
        s.type = r.field(ph, 4);
        if (is64) {
            s.offset = r.field(ph + 8, 8);
            s.vaddr = r.field(ph + 16, 8);
            s.filesz = r.field(ph + 32, 8);
        } else {
            s.offset = r.field(ph + 4, 4);
            s.vaddr = r.field(ph + 8, 4);
            s.filesz = r.field(ph + 16, 4);
        }
        if (s.type == PT_LOAD)
            loads.push_back(s);
        else if (s.type == PT_DYNAMIC) {
            dynamic = s;
            have_dynamic = true;
        }
    }
    return have_dynamic;
}

// The libraries the image needs, as offsets into its string table.
struct needed_names {
    uint64_t strtab = 0, strsz = 0;  // the table's address and size (0: not given)
    std::vector<uint64_t> needed;
};

// The dynamic entries: DT_STRTAB's address and every DT_NEEDED offset; false
// when they cannot be read or name no library.
bool read_dynamic(int fd, const quor::host::image_header &r, const segment &dynamic, needed_names &names)
{
    bool is64 = r.elf_class == ELFCLASS64;
    size_t entry = is64 ? 16 : 8, field = is64 ? 8 : 4;
    bool have_strtab = false;
    for (uint64_t off = 0; off + entry <= dynamic.filesz && off < 64 * 1024 * entry; off += entry) {
        unsigned char d[16];
        if (!read_at(fd, dynamic.offset + off, d, entry))
            return false;
        uint64_t tag = r.field(d, field), val = r.field(d + field, field);
        if (tag == DT_NULL)
            break;
        if (tag == DT_NEEDED)
            names.needed.push_back(val);
        else if (tag == DT_STRTAB) {
            names.strtab = val;
            have_strtab = true;
        } else if (tag == DT_STRSZ)
            names.strsz = val;
    }
    return have_strtab && !names.needed.empty();
}

// Where in the file the loaded address vaddr lies.
bool file_offset(const std::vector<segment> &loads, uint64_t vaddr, uint64_t &offset)
{
    for (const auto &s : loads)
        if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
            offset = s.offset + (vaddr - s.vaddr);
            return true;
        }
    return false;
}

bool needs_display(int fd)
{
    quor::host::image_header r;
    if (!quor::host::read_image_header(fd, r) || !r.elf || !r.program_headers)
        return false;
    std::vector<segment> loads;
    segment dynamic{};
    needed_names names;
    uint64_t strtab_offset = 0;
    if (!read_segments(fd, r, loads, dynamic) || !read_dynamic(fd, r, dynamic, names) ||
        !file_offset(loads, names.strtab, strtab_offset))
        return false;
    for (uint64_t n : names.needed) {
        if (names.strsz && n >= names.strsz)
            continue;
        char name[256];
        size_t len = 0;
        // Read the name in one piece up to the buffer's end; a longer name is no
        // library of the list anyway.
        ssize_t got = pread(fd, name, sizeof(name) - 1, off_t(strtab_offset + n));
        if (got <= 0)
            continue;
        len = size_t(got);
        name[len] = 0;
        if (is_display_library(name))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- desktop entries

// The programs on PATH that the entries name, the first folder's of each: a
// desktop has hundreds of entries, and looking each one's program up folder
// by folder would cost thousands of calls, so each folder is read once, and
// only for the names wanted (not every name a folder holds, which costs more
// than the rest of the decision). A folder reached again through a link
// (/bin and /usr/bin) is read once.
struct path_programs {
    std::map<std::string, std::string, std::less<>> first;  // name -> its path ("" while not found)

    void want(const std::string &name) { first.emplace(name, std::string()); }
    void look()
    {
        size_t missing = first.size();
        const char *path = getenv("PATH");
        std::set<std::pair<dev_t, ino_t>> read;
        quor::host::list_entries<char> folders(path ? path : "", ':');
        for (std::string_view folder; missing && quor::host::next_absolute_folder(folders, folder);) {
            std::string dir(folder);
            DIR *d = opendir(dir.c_str());
            if (!d)
                continue;
            struct stat st;
            if (fstat(dirfd(d), &st) == 0 && read.insert({st.st_dev, st.st_ino}).second) {
                while (dirent *de = readdir(d)) {
                    auto it = first.find(std::string_view(de->d_name));
                    if (it != first.end() && it->second.empty()) {
                        it->second = dir + "/" + de->d_name;
                        missing--;
                    }
                }
            }
            closedir(d);
        }
    }
    const std::string *find(const std::string &name) const
    {
        auto it = first.find(name);
        return it == first.end() || it->second.empty() ? nullptr : &it->second;
    }
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The program an Exec line starts: its first word, unquoted, past an "env" and
// its assignments and options.
std::string exec_program(const std::string &exec)
{
    std::vector<std::string> words = exec_words(exec);
    size_t k = 0;
    if (k < words.size() && (words[k] == "env" || words[k] == "/usr/bin/env")) {
        k++;
        while (k < words.size() && !words[k].empty() && (words[k][0] == '-' || words[k].find('=') != std::string::npos))
            k++;
    }
    return k < words.size() ? words[k] : std::string();
}

struct verdicts {
    int exact = 0;          // 1 terminal, 2 graphical, 3 both
    int same_file = 0;
};

struct scan_target {
    std::string program;        // as it was named
    bool have_file = false;
    struct stat file {};        // what it is, through any links
};

// An entry's program as its Exec line names it, and what it says of it.
struct named_program {
    std::string exe;
    bool terminal;
};

// One reader for every entry of a scan, its buffers kept from one to the next.
void scan(const std::string &dir, const std::string &prefix, int depth, std::vector<named_program> &named,
          path_programs &programs, std::set<std::string> &seen, entries::desktop_entry &e)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        bool desktop = name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0;
        struct stat st;
        if (de->d_type == DT_DIR || ((de->d_type == DT_UNKNOWN || de->d_type == DT_LNK) && !desktop)) {
            if (depth < 2 && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                scan(path, prefix + name + "-", depth + 1, named, programs, seen, e);
            continue;
        }
        if (!desktop)
            continue;
        // The first entry of an id hides the same id in later folders (the
        // user's own copy overrides the system's).
        if (!seen.insert(prefix + name).second)
            continue;
        if (!e.read(path, {}, de->d_type == DT_REG) || e.boolean("Hidden") || e.string("Type") != "Application")
            continue;
        std::string exe = exec_program(e.string("Exec"));
        if (exe.empty())
            continue;
        if (exe.find('/') == std::string::npos)
            programs.want(exe);
        named.push_back({exe, e.boolean("Terminal")});
    }
    closedir(d);
}

}  // namespace

bool links_display_library(const std::string &host_path)
{
    int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    bool yes = needs_display(fd);
    close(fd);
    return yes;
}

// An entry naming the program as it was given decides; otherwise entries whose
// program is the same file (an alternative's link) decide when they agree.
// Entries that disagree (vim and gvim can be one file) decide nothing.
entry_verdict desktop_entry_verdict(const std::string &host_path, const std::vector<std::string> &dirs)
{
    std::set<std::string> seen;
    verdicts v;
    scan_target target;
    target.program = host_path;
    target.have_file = stat(host_path.c_str(), &target.file) == 0;
    path_programs programs;
    std::vector<named_program> named;
    entries::desktop_entry e;
    for (const auto &dir : dirs)
        scan(dir, "", 0, named, programs, seen, e);
    programs.look();
    for (const auto &n : named) {
        const std::string *found = n.exe.find('/') != std::string::npos ? &n.exe : programs.find(n.exe);
        if (!found)
            continue;
        int bit = n.terminal ? 1 : 2;
        struct stat st;
        if (*found == target.program)
            v.exact |= bit;
        else if (target.have_file && stat(found->c_str(), &st) == 0 && same_file(st, target.file))
            v.same_file |= bit;
    }
    int bits = v.exact ? v.exact : v.same_file;
    return bits == 1 ? entry_verdict::terminal : bits == 2 ? entry_verdict::graphical : entry_verdict::none;
}

std::vector<std::string> application_dirs()
{
    std::vector<std::string> dirs;
    const char *data_home = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    if (data_home && *data_home == '/')
        dirs.push_back(std::string(data_home) + "/applications");
    else if (home && *home == '/')
        dirs.push_back(std::string(home) + "/.local/share/applications");
    const char *data_dirs = getenv("XDG_DATA_DIRS");
    std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    quor::host::list_entries<char> folders(list, ':');
    for (std::string_view folder; quor::host::next_absolute_folder(folders, folder);)
        dirs.push_back(std::string(folder) + "/applications");
    return dirs;
}

bool graphical_program(const std::string &host_path)
{
    switch (desktop_entry_verdict(host_path, application_dirs())) {
    case entry_verdict::graphical: return true;
    case entry_verdict::terminal: return false;
    default: return links_display_library(host_path);
    }
}

}  // namespace quor::console
