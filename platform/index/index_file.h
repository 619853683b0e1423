// The folder index's file format: the stamps a listing is valid for, a
// folder's names in groups, and the bytes of a listing file (its header, its
// records and their buckets, the listings), with the checks that make a
// reader refuse what a writer did not make. Nothing here touches a file.
// Exposed for the cache, the tests and the fuzz targets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quor::host {

namespace index_file {

// What a listing is valid for.
struct stamps {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
};
stamps stamps_of(const struct stat &st);
bool operator==(const stamps &a, const stamps &b);

// A field of the index and summary files, in host byte order, at p of any
// alignment.
inline uint32_t ld32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t ld64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline void st32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
inline void st64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }

// A 64-bit checksum of n bytes: it catches damage, not forgery.
uint64_t checksum_of(const unsigned char *p, size_t n, uint64_t seed);

// The size of a record of an index file, and the most an index file may hold.
constexpr size_t record_size = 120;
constexpr uint64_t max_file_size = uint64_t(1) << 26;

// The names of one folder, over bytes owned elsewhere, in groups: the ASCII
// names by their first byte in upper case (groups 0 to 127), all others in
// group 128. The bytes are the names each ended by a NUL, as the folder gave
// them; padded to 8, a table of the groups (the index of each one's first
// name, and of the end) and a checksum of each group; then the offsets of the
// names (32-bit, host order), group after group; the names of a group follow
// one another too. A listing read from a file is checked a group at a time,
// when a search needs that group, and read so.
constexpr size_t name_groups = 129;
// Where the bytes of a listing read a part at a time come from: before group
// g (the names first to last) is read, puts in place what it needs, its
// offsets and its names (the table of groups is in place from the start);
// false when they cannot be read.
struct group_source {
    virtual bool load(size_t g, uint32_t first, uint32_t last) = 0;
    virtual ~group_source() = default;
};
struct names_view {
    const unsigned char *data = nullptr;
    size_t count = 0;      // names
    size_t blob_size = 0;  // bytes of the names
    bool checked = false;  // built by this process: the group checksums are not read
    uint64_t seed = 0;     // what the groups' checksums of this listing are seeded with
    group_source *source = nullptr;  // set when the bytes are read a group at a time
};

// The same, owning its bytes; built from a folder's names. mount is the id of
// the mount the folder was read on (statx's, never reused where the kernel
// gives one of that kind); read_from the time (of the clock file systems
// stamp changes with) at which its reading began.
struct listing {
    stamps st;
    uint64_t mount = 0;
    int64_t listed_at = 0;
    int64_t read_from_ns = 0;
    std::string data;
    size_t count = 0, blob_size = 0;
    names_view view() const;
};
void build_listing(const std::vector<std::string> &names, listing &out);
// Builds a listing one name at a time, as a folder is read.
struct listing_builder {
    listing &out;
    std::string names;  // as added, each ended by a NUL
    std::vector<std::pair<uint8_t, uint32_t>> added;  // group, offset in names
    void add(std::string_view name);
    void finish();
};

// Searches over a view; false when a group they need does not check out (the
// folder must then be read). Every offset is checked against its group.
bool find_folded(const names_view &v, std::u16string_view folded_name, bool &hit, std::string &found);
// The same, and whether a name spelled exactly as exact (not empty) is among those that match.
bool find_folded(const names_view &v, std::u16string_view folded_name, std::string_view exact, bool &hit,
                 std::string &found, bool &exact_found);
bool names_with_prefix(const names_view &v, std::u16string_view folded_head, std::vector<std::string> &names);

// The bytes of an index file holding these listings (one, in a listing file).
std::string build(const std::vector<const listing *> &listings);
// Sets the header's checksum of an index file's bytes after its header changed.
void seal(std::string &image);
// Makes the header of an index file's bytes say what a writer's would (its
// mark, version and size) and sets the checksums of the header and of every
// record its header leads to: what a writer of such records would have made.
// For the fuzz target, so that its inputs reach the records.
void seal_records(std::string &image);
// The index folder's name in the cache folder, and the name in it of the
// listing file of the folder with these stamps on that mount.
std::string folder_name();
std::string listing_name(const stamps &st, uint64_t mount);
// Whether a listing of a folder with these stamps, read from the time of
// read_from_ns on, may miss a change made in the same tick of the clock that
// stamps changes: the folder's times are not older than that time, taken at
// the folder's own precision (whole seconds for a file system that keeps no
// more). Such a listing is checked again by reading the folder.
bool suspect(const stamps &st, int64_t read_from_ns);

// A parsed index file: false unless the header checks out against the size.
struct file_view {
    const unsigned char *base = nullptr;
    size_t size = 0;
    size_t records = 0, buckets = 0;
    uint64_t records_offset = 0, buckets_offset = 0;
};
bool parse(const unsigned char *base, size_t size, file_view &out);
// The listing of the folder with these stamps on that mount, when the file
// holds one for its device and inode, with the same stamps and mount, that
// checks out.
bool find_listing(const file_view &f, const stamps &st, uint64_t mount, names_view &out);
// Where in the file the bytes of that listing are, before they are read
// (find_listing then reads the last byte of its names): its record checks
// out. For a reader of a file a part at a time.
struct listing_place {
    uint64_t offset = 0, size = 0, count = 0, blob_size = 0;
};
bool find_place(const file_view &f, const stamps &st, uint64_t mount, listing_place &out);
// The offsets in a listing's bytes of its table of groups and of its names'
// offsets.
size_t table_offset(uint64_t blob_size);
size_t offsets_offset(uint64_t blob_size);
// Every record that checks out, in file order.
void each_listing(const file_view &f,
                  void (*fn)(void *ctx, const stamps &st, uint64_t mount, int64_t listed_at, const names_view &v),
                  void *ctx);

}  // namespace index_file

}  // namespace quor::host
