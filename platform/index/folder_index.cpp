// The folder index: the names of the folders this process read, and of those
// earlier runs read, kept in one small listing file per folder so that a
// program search need not read every PATH folder again on every launch.
//
// A listing answers for its folder only while the folder is what it was when
// it was read: same mount (the id statx gives), device and inode, same
// modification and change times to the nanosecond, same size. A listing is
// suspect when the folder's times are not older than the moment its reading
// began (git's "racy" rule, with the clock file systems stamp changes with):
// a change made within that tick could have left them unchanged. A suspect
// listing is used by no one; the next lookup reads the folder again, and its
// listing, begun later, then holds. Folders on file systems not known to move
// a folder's times on every change (network, FUSE, overlays) are never kept,
// nor read-only images unless their mount's id is one never reused.
//
// The files live in $XDG_CACHE_HOME/vantle/index-HOST (else ~/.cache/...),
// folders of mode 0700 owned by the user, one file per folder, named by its
// mount, device and inode. A file is used only when it is a regular file of
// the user's that nobody else may write, opened without following a symbolic
// link, and read into memory of its own (never mapped: a file cut short in
// place by anyone costs its listing, not the process), a small one whole, a
// large one its head, its table of groups and each group a lookup uses, and
// only when its header, its record and each group it uses check out. A file is replaced whole (written
// under another name, then renamed), and only for a folder this process
// read, so a launch that read nothing writes nothing. Past 512 files or
// 32 MiB the least recently used go (by access time, which a read moves at
// least once a day). Without a usable cache folder folders are read as they
// always were.
//
// Names are kept as the host's bytes, grouped by their first byte in upper
// case, so that a lookup ignoring case, or the "stem.*" probe of a search,
// reads one group of a folder instead of the whole folder.
//
// Beside the listings, one summary file (summary_file.h) holds, for the
// folders searched lately, the stamps and mount of each one's listing, when
// its reading began, and a filter of its names' folded prefixes. It is read
// whole, with one read, the first time this process looks up a folder it does
// not know; a lookup that the filter of a folder's entry rules out (same
// stamps and mount, not suspect, by the same rules as a listing) is answered
// "no such name" without the listing file, which a possible match reads as
// before. It is rewritten whole, as the listings are, when this process used
// a folder it holds no entry for (or one for other stamps); a summary that is
// missing or does not check out costs nothing but the listings' reads.
#include "folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "host.h"
#include "quor/debug.h"
#include "summary_file.h"

QUOR_DEFINE_DEBUG_CHANNEL(index);
QUOR_DEFAULT_DEBUG_CHANNEL(index);

namespace quor::host {

// ------------------------------------------------------------ this process
namespace {

using namespace index_file;

constexpr size_t max_listed_names = 50000;
// The index's bounds: past them the least recently used listings go.
constexpr size_t max_kept_listings = 512;
constexpr uint64_t max_kept_bytes = uint64_t(32) << 20;
constexpr int64_t second_ns = 1'000'000'000;
// A listing file's access time is moved by hand (where the file system does
// not) at most this often, so that the least recently used go first.
constexpr int64_t use_mark_interval_ns = 86400 * second_ns;
// A writer's temporary file this old was left by one that died.
constexpr int64_t stale_temp_ns = 60 * second_ns;
// What is read of a listing file first: more than a writer's header, record
// and buckets take; a file up to whole_bytes is read whole at once.
constexpr size_t head_bytes = 512;
constexpr size_t whole_bytes = 8192;
constexpr int max_open_sources = 32;
// The summary's bounds: the entries of the folders this process used come
// first, then those read most recently.
constexpr size_t max_summary_entries = 512;
constexpr uint64_t max_summary_bytes = uint64_t(8) << 20;

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// A folder known to this process: read here, or found in the index.
struct known_folder {
    stamps st;
    uint64_t mount = 0;       // of a listing from the index: its mount
    int64_t read_from_ns = 0;  // and when its reading began
    names_view view;
    std::shared_ptr<listing> own;  // read by this process
    std::unique_ptr<group_source> source;  // else the listing file it came from
};

using folder_key = std::pair<uint64_t, uint64_t>;

// A folder's identity as one call gives it: its stamps and the id of its mount.
struct identity {
    stamps st;
    uint64_t mount = 0;
    bool mount_unique = false;  // an id the kernel never gives another mount
};

struct state {
    std::mutex lock;
    int index_fd = -1;  // the index folder, once looked for
    bool index_tried = false;
    // Entries are replaced but never all destroyed: lookups made while the
    // process runs its exit handlers still find the map valid.
    std::map<folder_key, known_folder> *known = new std::map<folder_key, known_folder>;
    // Listings read by this process that the index does not hold yet.
    std::map<folder_key, std::shared_ptr<listing>> *unsaved = new std::map<folder_key, std::shared_ptr<listing>>;
    // The path last stat'ed by stat_noting_mount, and what that one call gave.
    std::string *noted_path = new std::string;
    identity *noted = nullptr;
    // The summary file as read once, and its view (none when it is missing
    // or does not check out).
    std::unique_ptr<unsigned char[]> summary;
    summary_file::file_view summary_view;
    bool summary_tried = false;
};

state &self()
{
    static state *s = new state;
    return *s;
}

int64_t ns_of(const timespec &ts) { return int64_t(ts.tv_sec) * second_ns + ts.tv_nsec; }

// The clock a change to a folder is stamped with (the file systems take the
// coarse one, at most a tick behind the fine one).
int64_t stamp_clock_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ns_of(ts);
}


void identity_from(const struct statx &x, identity &out)
{
    out.st.dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    out.st.ino = x.stx_ino;
    out.st.size = x.stx_size;
    out.st.mtime_sec = x.stx_mtime.tv_sec;
    out.st.mtime_nsec = x.stx_mtime.tv_nsec;
    out.st.ctime_sec = x.stx_ctime.tv_sec;
    out.st.ctime_nsec = x.stx_ctime.tv_nsec;
    out.mount_unique = (x.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
    out.mount = (x.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) ? x.stx_mnt_id : 0;
}

bool identity_of(int dirfd, const char *path, int flags, identity &out)
{
    struct statx x;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &x) != 0)
        return false;
    identity_from(x, out);
    return true;
}

// The stamps and mount of the folder at dir: those stat_noting_mount took
// in one call, when they are of this path and these stamps, else a new call's.
bool identity_now(state &s, const std::string &dir, const stamps &now, identity &out)
{
    if (s.noted && *s.noted_path == dir && s.noted->st == now) {
        out = *s.noted;
        return true;
    }
    if (!identity_of(AT_FDCWD, dir.c_str(), 0, out))
        return false;
    // Noted too: the summary and then the listing file ask for the same.
    if (!s.noted)
        s.noted = new identity;
    *s.noted = out;
    *s.noted_path = dir;
    return true;
}

// Whether listings of folders on this file system may be kept: those known
// to be local and to move a folder's times on every change of its entries,
// and read-only images (whose times may be the same in every image, but
// which never change while mounted) where the mount's id is never reused.
// Anything else (NFS, SMB, FUSE, overlays, whose times need not follow a
// change of a lower layer, and whatever is not listed) is read every time.
bool trusted_file_system(unsigned long type, bool mount_unique)
{
    switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x52654973:  // reiserfs
    case 0x3153464A:  // jfs
        return true;
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x9660:      // iso9660
    case 0x28CD3D45:  // cramfs
        return mount_unique;
    default:
        return false;
    }
}

// Whether st is the process's current directory.
bool is_current_directory(const stamps &st)
{
    struct stat cwd;
    return stat(".", &cwd) == 0 && uint64_t(cwd.st_dev) == st.dev && uint64_t(cwd.st_ino) == st.ino;
}

// ------------------------------------------------------------ the cache folder
// The user the index files must belong to; this process never changes it.
uid_t user()
{
    static const uid_t uid = geteuid();
    return uid;
}

// The cache folder opened a step at a time: base, made when it is missing
// and create is set, then "vantle" in it, made likewise; -1 when it is not
// there to use, with a trace line saying why unless it is only missing.
int open_cache_folder_stepwise(const std::string &base, bool create)
{
    int basefd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (basefd < 0 && errno == ENOENT && create && mkdir(base.c_str(), 0700) == 0)
        basefd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (basefd < 0) {
        if (errno != ENOENT || create)
            TRACE("cache folder %s: %s\n", base.c_str(), strerror(errno));
        return -1;
    }
    int fd = openat(basefd, "vantle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && mkdirat(basefd, "vantle", 0700) == 0)
        fd = openat(basefd, "vantle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(basefd);
    if (fd < 0 && (err != ENOENT || create))
        TRACE("cache folder %s/vantle: %s\n", base.c_str(), strerror(err));
    return fd;
}

// Whether the folder open as fd is the user's alone.
bool users_alone(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_uid == user() && (st.st_mode & 077) == 0;
}

// The user's cache folder for the index, opened without following a link in
// its last step, and only when it is the user's own and closed to everyone
// else; -1 otherwise (with a trace line saying why).
int open_cache_folder(bool create)
{
    std::string base;
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (home && home[0] == '/')
        base = std::string(home) + "/.cache";
    else {
        TRACE("no cache folder (neither XDG_CACHE_HOME nor HOME is an absolute path): folders are read\n");
        return -1;
    }
    // A folder that is there opens by its whole name in one step, with the
    // same rule for links (only "vantle" itself must not be one); otherwise
    // the step-by-step way makes what is missing and says what failed.
    int fd = open((base + "/vantle").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fd = open_cache_folder_stepwise(base, create);
    if (fd < 0)
        return -1;
    if (!users_alone(fd)) {
        TRACE("cache folder %s/vantle is not this user's alone: not used\n", base.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// The index folder in the cache folder, made when it is missing and create
// is set; -1 when it is not there to use.
int open_index_folder(bool create)
{
    int cache = open_cache_folder(create);
    if (cache < 0)
        return -1;
    std::string name = folder_name();
    int fd = openat(cache, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && mkdirat(cache, name.c_str(), 0700) == 0)
        fd = openat(cache, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno != ENOENT || create))
        TRACE("index folder %s: %s\n", name.c_str(), strerror(errno));
    if (fd >= 0 && !users_alone(fd)) {
        TRACE("index folder %s is not this user's alone: not used\n", name.c_str());
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && create) {
        // What an earlier version kept in one file of its own.
        std::string old = "folders-" + name.substr(6);
        struct stat st;
        if (fstatat(cache, old.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(cache, old.c_str(), 0);
    }
    close(cache);
    return fd;
}

int index_folder(state &s)
{
    if (!s.index_tried) {
        s.index_tried = true;
        s.index_fd = open_index_folder(false);
    }
    return s.index_fd;
}

// Zeroed memory for the listing files read a part at a time, carved from one
// reservation of anonymous pages (nothing to do with the files), so that
// what is never read costs neither a page nor a call: an allocator would
// clear all of a large file's memory, touching every page, for the few a
// lookup reads. Once nothing carved out is in use, the pages go back and the
// reservation starts over, zero again. A file it has no room for gets pages
// of its own. Used with the state's lock held, as the sources are.
struct zero_pages {
    static constexpr size_t reserved = size_t(64) << 20;
    static inline unsigned char *region = nullptr;
    static inline size_t used = 0, live = 0;
    static inline bool tried = false;

    // n zero bytes, 8-aligned, and whether they are the reservation's; null
    // when there is no memory.
    static unsigned char *take(size_t n, bool &carved)
    {
        if (!tried) {
            tried = true;
            void *p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            region = p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
        }
        carved = region && n <= reserved - used;
        if (carved) {
            unsigned char *p = region + used;
            used += (n + 7) & ~size_t(7);
            live++;
            return p;
        }
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
    }
    static void give(unsigned char *p, size_t n, bool carved)
    {
        if (!carved) {
            munmap(p, n);
        } else if (--live == 0) {
            madvise(region, used, MADV_DONTNEED);
            used = 0;
        }
    }
};

// A listing file read a part at a time into memory of its own (never mapped
// from the file: a file cut short in place by anyone while it is in use
// costs its listing, not the process). The memory is the file's size, zero
// where nothing was read; a small file is read whole at once, a large one's
// groups the first time each is searched, so that a lookup reads the head,
// the table of groups and one group.
struct file_source final : group_source {
    // Sources that keep their file open; past max_open_sources a file is
    // closed once its head and table of groups are read, and opened again
    // (by name in the index folder) only to read a group that holds names,
    // so that a long PATH never takes the process's descriptors nor reads
    // whole listings of folders whose groups it never uses.
    static inline int open_count = 0;
    int fd = -1;
    int dirfd = -1;    // the index folder (the process's, open while this lives)
    std::string name;  // the file's name in it
    struct stat opened {};  // the file as it was first opened
    struct release {
        void operator()(unsigned char *p) const { free(p); }
    };
    std::unique_ptr<unsigned char, release> memory;
    unsigned char *base = nullptr;
    size_t size = 0;
    bool zeroed = false, carved = false;  // base is from zero_pages (carved from its reservation)
    listing_place place;
    bool whole = false;    // all of it read with the head
    bool counted = false;  // in open_count
    uint32_t loaded[(name_groups + 31) / 32] = {};

    file_source() = default;
    file_source(const file_source &) = delete;
    file_source &operator=(const file_source &) = delete;
    ~file_source()
    {
        close_file();
        if (zeroed)
            zero_pages::give(base, size, carved);
    }
    void close_file()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        if (counted) {
            open_count--;
            counted = false;
        }
    }

    // Bytes at..at+n of the file into their place; false unless all came.
    bool read_at(uint64_t at, uint64_t n)
    {
        if (at > size || n > size - at)
            return false;
        size_t got = 0;
        while (got < n) {
            ssize_t r = pread(fd, base + at + got, size_t(n) - got, off_t(at + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return true;
    }

    bool load(size_t g, uint32_t first, uint32_t last) override
    {
        if (whole || (loaded[g / 32] >> (g % 32) & 1) || first == last)
            return true;
        if (fd < 0 && !reopen())
            return false;
        bool done = load_group(g, first, last);
        if (!counted)
            close_file();
        return done;
    }

    // The file opened again for a group: only the file that was read (a
    // replacement's groups would not check out against this table anyway).
    bool reopen()
    {
        fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat now;
        if (fd >= 0 && fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == opened.st_dev &&
            now.st_ino == opened.st_ino && now.st_size == opened.st_size &&
            now.st_mtim.tv_sec == opened.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
            now.st_ctim.tv_sec == opened.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec)
            return true;
        TRACE("listing file %s changed since it was read: the folder is read\n", name.c_str());
        close_file();
        return false;
    }

    bool load_group(size_t g, uint32_t first, uint32_t last)
    {
        uint64_t offsets = place.offset + offsets_offset(place.blob_size);
        if (!read_at(offsets + 4 * uint64_t(first), 4 * uint64_t(last - first)))
            return false;
        // The group's names follow one another: from its first to its last,
        // which ends within a name's length (a longer one does not check out).
        uint64_t lo = UINT64_MAX, hi = 0;
        for (uint32_t i = first; i < last; i++) {
            uint32_t o;
            memcpy(&o, base + offsets + 4 * uint64_t(i), 4);
            if (o < place.blob_size) {
                lo = std::min<uint64_t>(lo, o);
                hi = std::max<uint64_t>(hi, o);
            }
        }
        if (lo <= hi && !read_at(place.offset + lo, std::min<uint64_t>(place.blob_size, hi + NAME_MAX + 1) - lo))
            return false;
        loaded[g / 32] |= uint32_t(1) << (g % 32);
        return true;
    }
};

// Why a file of the index folder open as fd, whose status goes to st, is
// not fit to read (null when it is): only a regular file of the user's that
// nobody else may write, of a size a writer makes.
const char *unfit(int fd, struct stat &st, uint64_t most)
{
    if (fstat(fd, &st) != 0)
        return "no status";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != user())
        return "another user's";
    if (st.st_mode & 022)
        return "writable by others";
    if (st.st_size < 64 || uint64_t(st.st_size) > most)
        return "of a wrong size";
    return nullptr;
}

// The listing file name in the index folder, opened when it is fit to read,
// with its head read; null otherwise. Its status in *st.
std::unique_ptr<file_source> open_listing_file(int dirfd, const std::string &name, struct stat &st)
{
    auto src = std::make_unique<file_source>();
    src->fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (src->fd < 0) {
        if (errno != ENOENT)
            TRACE("listing file %s not opened: %s\n", name.c_str(), strerror(errno));
        return nullptr;
    }
    const char *why = unfit(src->fd, st, max_file_size);
    if (!why) {
        src->size = size_t(st.st_size);
        src->whole = src->size <= whole_bytes;
        // Zero from the start; a large file's from zero_pages, where only
        // the pages read into cost anything.
        if (src->whole) {
            src->memory.reset(static_cast<unsigned char *>(calloc(src->size, 1)));
            src->base = src->memory.get();
        } else {
            src->base = zero_pages::take(src->size, src->carved);
            src->zeroed = src->base != nullptr;
        }
        if (!src->base)
            why = "no memory";
        else if (!src->read_at(0, src->whole ? src->size : head_bytes))
            why = "cut short while read";
        if (!src->whole && file_source::open_count < max_open_sources) {
            file_source::open_count++;
            src->counted = true;
        }
        src->dirfd = dirfd;
        src->name = name;
        src->opened = st;
    }
    if (why) {
        TRACE("listing file %s ignored: %s\n", name.c_str(), why);
        return nullptr;
    }
    // Its use marked, for the least recently used to go first, where the
    // file system has not marked it lately.
    if (ns_of(st.st_atim) < stamp_clock_ns() - use_mark_interval_ns) {
        const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        futimens(src->fd, times);
    }
    if (src->whole)
        src->close_file();
    return src;
}

// The listing of folder dir, stat'ed as st by the caller, from the index,
// into k; false when the index holds none that answers for the folder now.
bool listing_from_index(state &s, const std::string &dir, const stamps &now, known_folder &k)
{
    int dirfd = index_folder(s);
    if (dirfd < 0)
        return false;
    // The stamps and the mount in one call: a folder of another mount with
    // the same stamps is another folder.
    identity id;
    if (!identity_now(s, dir, now, id) || !(id.st == now))
        return false;
    std::string name = listing_name(now, id.mount);
    struct stat file_st;
    std::unique_ptr<file_source> src = open_listing_file(dirfd, name, file_st);
    if (!src)
        return false;
    // The header, the record and its buckets lie in the head (as a writer
    // puts them); then the end of the names and the table of groups are read.
    file_view f;
    listing_place place;
    names_view v;
    size_t head = std::min<size_t>(src->size, src->whole ? src->size : head_bytes);
    bool fits = parse(src->base, src->size, f) && f.records_offset + f.records * record_size <= head &&
                f.buckets_offset + 4 * f.buckets <= head;
    if (!fits) {
        TRACE("listing file %s ignored: damaged or of another version\n", name.c_str());
        return false;
    }
    if (!find_place(f, now, id.mount, place))
        return false;
    uint64_t names_end = place.blob_size ? place.blob_size - 1 : 0;  // its last byte is read too
    if ((!src->whole && !src->read_at(place.offset + names_end, offsets_offset(place.blob_size) - names_end)) ||
        !find_listing(f, now, id.mount, v))
        return false;
    // The file's time is when its reading began: a folder changed since
    // then within the same tick may hold other names.
    if (suspect(now, ns_of(file_st.st_mtim))) {
        TRACE("%s was listed within the tick of its last change: read again\n", dir.c_str());
        return false;
    }
    src->place = place;
    if (!src->counted)
        src->close_file();
    v.source = src.get();
    k.st = now;
    k.mount = id.mount;
    k.read_from_ns = ns_of(file_st.st_mtim);
    k.view = v;
    k.source = std::move(src);
    return true;
}

// ------------------------------------------------------------ the summary
// The summary file, read whole with one read the first time a folder this
// process does not know is looked up; null when it is missing, not fit to
// read or does not check out (then every folder is looked up in its listing).
const summary_file::file_view *summary_of(state &s)
{
    if (s.summary_tried)
        return s.summary_view.base ? &s.summary_view : nullptr;
    s.summary_tried = true;
    int dirfd = index_folder(s);
    if (dirfd < 0)
        return nullptr;
    int fd = openat(dirfd, summary_file::file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    const char *why = unfit(fd, st, max_summary_bytes);
    if (!why) {
        size_t size = size_t(st.st_size), got = 0;
        s.summary.reset(new (std::nothrow) unsigned char[size]);
        while (s.summary && got < size) {
            ssize_t r = pread(fd, s.summary.get() + got, size - got, off_t(got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += size_t(r);
        }
        if (!s.summary)
            why = "no memory";
        else if (got != size)
            why = "cut short while read";
        else if (!summary_file::parse(s.summary.get(), size, s.summary_view))
            why = "damaged or of another version";
    }
    close(fd);
    if (why) {
        TRACE("summary ignored: %s\n", why);
        s.summary.reset();
        s.summary_view = {};
        return nullptr;
    }
    return &s.summary_view;
}

// Whether the summary shows that no name of folder dir, stat'ed as now,
// begins with (prefix) or equals folded: the answer its listing would give,
// by the same rules (the same stamps and mount, not suspect), without it.
bool summary_rules_out(state &s, const std::string &dir, const stamps &now, std::u16string_view folded,
                       bool prefix)
{
    auto it = s.known->find(folder_key{now.dev, now.ino});
    if (it != s.known->end() && it->second.st == now)
        return false;  // its listing is at hand
    const summary_file::file_view *f = summary_of(s);
    identity id;
    summary_file::entry_view e;
    if (!f || !identity_now(s, dir, now, id) || !(id.st == now) || !summary_file::find(*f, now, id.mount, e) ||
        suspect(now, e.read_from_ns) || !summary_file::rules_out(e, folded, prefix))
        return false;
    TRACE("%s holds no such name, says the summary\n", dir.c_str());
    return true;
}

bool summary_rules_out(const std::string &dir, const struct stat &st, std::u16string_view folded, bool prefix)
{
    state &s = self();
    std::lock_guard<std::mutex> guard(s.lock);
    return summary_rules_out(s, dir, stamps_of(st), folded, prefix);
}

// Reads folder dir, stat'ed as st by the caller, into a new listing; false
// with errno when it cannot be read. keep says whether this process may use
// it again while the folder keeps st, save whether the index should hold it.
bool read_folder(const std::string &dir, const struct stat &st, std::shared_ptr<listing> &out, bool &keep,
                 bool &save)
{
    int64_t started = stamp_clock_ns();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    // What was opened, in one call: the folder the caller stat'ed, unless
    // it changed or another was mounted there in between.
    identity id;
    stamps now = stamps_of(st);
    bool same = identity_of(dirfd(d), "", AT_EMPTY_PATH, id) && id.st == now;
    struct statfs fs;
    bool trusted = same && fstatfs(dirfd(d), &fs) == 0 &&
                   trusted_file_system(static_cast<unsigned long>(fs.f_type), id.mount_unique);
    out = std::make_shared<listing>();
    listing_builder b{*out};
    size_t count = 0;
    while (dirent *e = readdir(d)) {
        std::string_view entry(e->d_name);
        if (entry != "." && entry != "..") {
            b.add(entry);
            count++;
        }
    }
    closedir(d);
    b.finish();
    out->st = now;
    out->mount = id.mount;
    out->listed_at = started / second_ns;
    out->read_from_ns = started;
    save = same && trusted && count <= max_listed_names;
    if (same && !trusted)
        TRACE("%s is on a file system whose times do not show every change: not kept\n", dir.c_str());
    keep = save && !suspect(now, started);
    if (save && !keep)
        TRACE("%s changed within the tick of its reading: checked again next time\n", dir.c_str());
    // The current directory is searched first for every bare name; it is
    // kept here, but in the index only once it is searched from elsewhere.
    if (save && is_current_directory(now)) {
        TRACE("%s is the current directory: not indexed\n", dir.c_str());
        save = false;
    }
    return true;
}

// Notes a listing this process read: kept in the process when keep, held for
// the index when save.
void note_read(state &s, const std::string &dir, const std::shared_ptr<listing> &l, bool keep, bool save)
{
    folder_key key{l->st.dev, l->st.ino};
    if (save)
        (*s.unsaved)[key] = l;
    else
        s.unsaved->erase(key);
    if (keep) {
        TRACE("%s read and kept\n", dir.c_str());
        known_folder &k = (*s.known)[key];
        k = known_folder{};
        k.st = l->st;
        k.view = l->view();
        k.own = l;
    }
}

// The names of folder dir when this process or the index holds them for
// the stamps of st, with the lock held; the folder is not read.
bool names_at_hand(state &s, const std::string &dir, const struct stat &st, names_view &view)
{
    stamps now = stamps_of(st);
    folder_key key{now.dev, now.ino};
    auto it = s.known->find(key);
    if (it != s.known->end()) {
        if (it->second.st == now) {
            view = it->second.view;
            return true;
        }
        s.known->erase(it);
    }
    known_folder found;
    if (!listing_from_index(s, dir, now, found))
        return false;
    TRACE("%s from the index\n", dir.c_str());
    known_folder &k = (*s.known)[key];
    k = std::move(found);  // the file's bytes move with their buffer
    view = k.view;
    return true;
}

// The names of folder dir, with the lock held; the view stays valid while the
// lock is held. False with *error when the folder cannot be read.
bool names_of(state &s, const std::string &dir, const struct stat &st, names_view &view,
              std::shared_ptr<listing> &once, int *error)
{
    if (names_at_hand(s, dir, st, view))
        return true;
    bool keep = false, save = false;
    if (!read_folder(dir, st, once, keep, save)) {
        if (error)
            *error = errno;
        return false;
    }
    view = once->view();
    note_read(s, dir, once, keep, save);
    return true;
}

// Runs search on the names of folder dir; a kept listing that turns out
// damaged is dropped and the folder read instead.
template <typename F> bool with_names(const std::string &dir, const struct stat &st, int *error, F search)
{
    state &s = self();
    std::lock_guard<std::mutex> guard(s.lock);
    names_view view;
    std::shared_ptr<listing> once;
    if (!names_of(s, dir, st, view, once, error))
        return false;
    if (search(view))
        return true;
    TRACE("%s: damaged listing in the index, read again\n", dir.c_str());
    stamps now = stamps_of(st);
    s.known->erase(folder_key{now.dev, now.ino});
    bool keep = false, save = false;
    if (!read_folder(dir, st, once, keep, save)) {
        if (error)
            *error = errno;
        return false;
    }
    // Held for the index, so that this listing replaces the damaged one.
    note_read(s, dir, once, keep, save);
    return search(once->view());
}

// Writes image as the file name in the index folder dirfd, by a rename of
// a whole new file, its modification time mtime_ns (when not negative). The
// bytes written, 0 on failure.
size_t write_whole_file(int dirfd, const std::string &name, const std::string &image, int64_t mtime_ns)
{
    // A name no other writer uses; one that exists is never taken over, since
    // its writer would still rename it into place.
    std::string temp = name + ".new." + std::to_string(getpid()) + "." + std::to_string(stamp_clock_ns());
    int fd = openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TRACE("index not written: %s\n", strerror(errno));
        return 0;
    }
    int err = 0;
    for (size_t done = 0; done < image.size() && !err;) {
        ssize_t w = write(fd, image.data() + done, image.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            err = w < 0 ? errno : ENOSPC;
        else
            done += size_t(w);
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime_ns / second_ns, mtime_ns % second_ns}};
    if (!err && mtime_ns >= 0 && futimens(fd, times) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (err || renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        TRACE("index not written: %s\n", strerror(err ? err : errno));
        unlinkat(dirfd, temp.c_str(), 0);
        return 0;
    }
    return image.size();
}

// Writes the listing file of l into the index folder dirfd, by a rename of
// a whole new file, so that a reader sees the old file or the new one; its
// time is when the folder's reading began. The bytes written, 0 on failure.
size_t write_listing(int dirfd, const listing &l)
{
    return write_whole_file(dirfd, listing_name(l.st, l.mount), build({&l}), l.read_from_ns);
}

// Takes the least recently used listing files out of the index folder while
// it holds more than its bounds allow, and the temporary files of writers
// that died.
void trim_index(int dirfd)
{
    int fd = dup(dirfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return;
    }
    struct entry {
        int64_t used;
        uint64_t size;
        std::string name;
    };
    std::vector<entry> files;
    uint64_t bytes = 0;
    int64_t now = stamp_clock_ns();
    while (dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (strstr(e->d_name, ".new.")) {
            if (ns_of(st.st_mtim) < now - stale_temp_ns)
                unlinkat(dirfd, e->d_name, 0);
            continue;
        }
        if (strcmp(e->d_name, summary_file::file_name) == 0)
            continue;  // not a listing, and rewritten whole as needed
        files.push_back({std::max(ns_of(st.st_atim), ns_of(st.st_mtim)), uint64_t(st.st_size), e->d_name});
        bytes += uint64_t(st.st_size);
    }
    closedir(d);
    if (files.size() <= max_kept_listings && bytes <= max_kept_bytes)
        return;
    std::sort(files.begin(), files.end(), [](const entry &a, const entry &b) { return a.used < b.used; });
    size_t count = files.size(), dropped = 0;
    for (const entry &f : files) {
        if (count <= max_kept_listings && bytes <= max_kept_bytes)
            break;
        if (unlinkat(dirfd, f.name.c_str(), 0) == 0)
            dropped++;
        count--;
        bytes -= f.size;
    }
    TRACE("index: %zu least recently used listings dropped\n", dropped);
}

// The summary's entries for the folders this process used that it lacks or
// holds for other stamps: those this process read (and holds for the index)
// and those it took from their listing files, whose every group is then read.
// None for a listing that is suspect or does not check out.
std::vector<summary_file::entry> summary_lacks(state &s)
{
    std::vector<summary_file::entry> out;
    if (s.unsaved->empty() && std::none_of(s.known->begin(), s.known->end(), [](const auto &k) {
            return k.second.source != nullptr;
        }))
        return out;
    const summary_file::file_view *f = summary_of(s);
    auto add = [&](const stamps &st, uint64_t mount, int64_t read_from_ns, const names_view &v) {
        summary_file::entry_view held;
        if (suspect(st, read_from_ns) ||
            (f && summary_file::find(*f, st, mount, held) && !suspect(st, held.read_from_ns)))
            return;
        std::vector<std::string> names;
        if (!names_with_prefix(v, u"", names))
            return;
        summary_file::entry e;
        e.st = st;
        e.mount = mount;
        e.read_from_ns = read_from_ns;
        summary_file::build_entry(names, e);
        out.push_back(std::move(e));
    };
    for (const auto &[key, l] : *s.unsaved)
        add(l->st, l->mount, l->read_from_ns, l->view());
    for (const auto &[key, k] : *s.known)
        if (k.source)
            add(k.st, k.mount, k.read_from_ns, k.view);
    return out;
}

// Writes the summary anew: the entries given, then those of the old one for
// other folders, the most recently read first, within the summary's bounds.
void write_summary(state &s, int dirfd, std::vector<summary_file::entry> fresh)
{
    std::vector<summary_file::entry> old;
    if (const summary_file::file_view *f = summary_of(s))
        for (size_t i = 0; i < f->entries; i++) {
            summary_file::entry_view v;
            if (!summary_file::entry_at(*f, i, v))
                continue;
            bool replaced = false;
            for (const auto &e : fresh)
                replaced = replaced || (e.st.dev == v.st.dev && e.st.ino == v.st.ino && e.mount == v.mount);
            if (!replaced) {
                old.emplace_back();
                summary_file::copy(v, old.back());
            }
        }
    std::stable_sort(old.begin(), old.end(), [](const summary_file::entry &a, const summary_file::entry &b) {
        return a.read_from_ns > b.read_from_ns;
    });
    std::vector<const summary_file::entry *> kept;
    uint64_t bytes = 64;
    for (const auto *list : {&fresh, &old})
        for (const auto &e : *list) {
            uint64_t n = 96 + 8 * uint64_t(e.words.size());
            if (kept.size() == max_summary_entries || bytes + n > max_summary_bytes)
                break;
            kept.push_back(&e);
            bytes += n;
        }
    size_t n = write_whole_file(dirfd, summary_file::file_name, summary_file::build(kept), -1);
    TRACE("summary: %zu entries (%zu new), %zu bytes\n", kept.size(), fresh.size(), n);
}

}  // namespace

bool folder_find_folded(const std::string &dir, const struct stat &st, std::u16string_view folded_name,
                        std::string &found, int *error, std::string_view exact, bool *holds_exact)
{
    if (summary_rules_out(dir, st, folded_name, false)) {
        if (holds_exact)
            *holds_exact = false;
        return false;
    }
    bool hit = false, exact_found = false;
    std::string match;
    if (!with_names(dir, st, error, [&](const names_view &v) {
            return find_folded(v, folded_name, exact, hit, match, exact_found);
        }))
        return false;
    if (holds_exact)
        *holds_exact = exact_found;
    if (hit)
        found = match;
    return hit;
}

bool folder_names_with_prefix(const std::string &dir, const struct stat &st, std::u16string_view folded_head,
                              std::vector<std::string> &names, int *error)
{
    if (summary_rules_out(dir, st, folded_head, true))
        return true;
    size_t before = names.size();
    return with_names(dir, st, error, [&](const names_view &v) {
        names.resize(before);
        return names_with_prefix(v, folded_head, names);
    });
}

bool folder_names_at_hand(const std::string &dir, const struct stat &st, std::u16string_view folded_head,
                          std::vector<std::string> &names)
{
    state &s = self();
    std::lock_guard<std::mutex> guard(s.lock);
    if (summary_rules_out(s, dir, stamps_of(st), folded_head, true))
        return true;
    names_view view;
    size_t before = names.size();
    if (names_at_hand(s, dir, st, view) && names_with_prefix(view, folded_head, names))
        return true;
    names.resize(before);
    return false;
}

int stat_noting_mount(const std::string &path, struct stat &st)
{
    struct statx x;
    // AT_NO_AUTOMOUNT: as stat itself, which never mounts what it looks at.
    if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &x) != 0)
        return errno == ENOSYS ? stat(path.c_str(), &st) : -1;
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st.st_size = off_t(x.stx_size);
    st.st_blksize = blksize_t(x.stx_blksize);
    st.st_blocks = blkcnt_t(x.stx_blocks);
    st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
    st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    if (S_ISDIR(st.st_mode)) {
        state &s = self();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.noted)
            s.noted = new identity;
        identity_from(x, *s.noted);
        *s.noted_path = path;
    }
    return 0;
}

void forget_folder_listings()
{
    state &s = self();
    std::lock_guard<std::mutex> guard(s.lock);
    s.known->clear();
    s.unsaved->clear();
    s.noted_path->clear();
    if (s.index_fd >= 0)
        close(s.index_fd);
    s.index_fd = -1;
    s.index_tried = false;
    s.summary.reset();
    s.summary_view = {};
    s.summary_tried = false;
}

void save_folder_index()
{
    state &s = self();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<summary_file::entry> lacking = summary_lacks(s);
    if (s.unsaved->empty() && lacking.empty())
        return;
    int dirfd = open_index_folder(true);
    if (dirfd >= 0) {
        size_t bytes = 0, files = 0;
        for (const auto &[key, l] : *s.unsaved)
            if (size_t n = write_listing(dirfd, *l)) {
                bytes += n;
                files++;
            }
        TRACE("index: %zu listings written, %zu bytes\n", files, bytes);
        if (files)
            trim_index(dirfd);
        if (!lacking.empty())
            write_summary(s, dirfd, std::move(lacking));
        close(dirfd);
    }
    s.unsaved->clear();
}

}  // namespace quor::host
