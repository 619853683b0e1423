// The folder index's file format (index_file.h): listings of a folder's
// names in groups, each group checked on every use against a checksum seeded
// with its record's stamps and mount; the index file's header, records and
// buckets; the names of the index folder and of its listing files; and the
// racy rule that says when a listing may miss a change.
#include "index_file.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "host.h"

namespace quor::host {

namespace index_file {

namespace {

constexpr char magic[8] = {'v', 'n', 't', 'l', 'f', 'i', 'x', '\n'};
constexpr uint32_t version = 3;
constexpr size_t header_size = 64;
constexpr size_t groups = name_groups;
// After the names (padded to 8): the first name of each group and of the end,
// the checksum of each group, then the offsets.
constexpr size_t table_size = (groups + 1) * 4 + groups * 8;
static_assert((groups + 1) * 4 % 8 == 0);
constexpr size_t max_records = 4096;
constexpr size_t max_buckets = 1 << 14;

uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t p1 = 0x9E3779B185EBCA87ULL, p2 = 0xC2B2AE3D27D4EB4FULL, p3 = 0x165667B19E3779F9ULL;

uint64_t round64(uint64_t acc, uint64_t w) { return rotl(acc + w * p2, 31) * p1; }

// A 64-bit checksum of n bytes, four lanes at a time so that a listing of a
// large folder checks in a few microseconds. It catches damage, not forgery:
// only the user can write the file.
uint64_t checksum(const unsigned char *p, size_t n, uint64_t seed)
{
    uint64_t a = seed + p1 + p2, b = seed + p2, c = seed, d = seed - p1;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a = round64(a, ld64(p + i));
        b = round64(b, ld64(p + i + 8));
        c = round64(c, ld64(p + i + 16));
        d = round64(d, ld64(p + i + 24));
    }
    uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + uint64_t(n);
    for (; i + 8 <= n; i += 8)
        h = rotl(h ^ round64(0, ld64(p + i)), 27) * p1 + p3;
    for (; i < n; i++)
        h = rotl(h ^ (p[i] * p3), 11) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    return h ^ (h >> 32);
}

uint64_t key_hash(uint64_t dev, uint64_t ino)
{
    uint64_t h = (dev * p1) ^ rotl(ino * p2, 29);
    h ^= h >> 31;
    return h * p3;
}

// What ties a listing's groups to its record: its folder's stamps and mount,
// and its sizes.
uint64_t listing_seed(const stamps &st, uint64_t mount, uint64_t count, uint64_t blob_size)
{
    uint64_t h = round64(round64(round64(p3, st.dev), st.ino), st.size);
    h = round64(round64(h, uint64_t(st.mtime_sec)), uint64_t(st.mtime_nsec));
    h = round64(round64(h, uint64_t(st.ctime_sec)), uint64_t(st.ctime_nsec));
    return round64(round64(round64(h, mount), count), blob_size);
}

char16_t upper(unsigned char b) { return (b >= 'a' && b <= 'z') ? char16_t(b - 0x20) : char16_t(b); }

bool is_ascii(std::string_view s)
{
    for (unsigned char b : s)
        if (b >= 0x80)
            return false;
    return true;
}

bool is_ascii(std::u16string_view s)
{
    for (char16_t c : s)
        if (c >= 0x80)
            return false;
    return true;
}

size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

// The parts of a view: the table of groups, the checksums, the offsets, the names.
const unsigned char *table_of(const names_view &v) { return v.data + round8(v.blob_size); }
uint32_t group_first(const names_view &v, size_t g) { return ld32(table_of(v) + g * 4); }
uint64_t group_check(const names_view &v, size_t g) { return ld64(table_of(v) + (groups + 1) * 4 + g * 8); }
const unsigned char *offsets_of(const names_view &v) { return table_of(v) + table_size; }
const char *blob_of(const names_view &v) { return reinterpret_cast<const char *>(v.data); }

// The group a folded first unit belongs to.
size_t group_of_unit(char16_t c) { return c < 0x80 ? size_t(c) : groups - 1; }

// The name at offset o of the block; empty when o is outside it. The block
// ends with a NUL (checked with the record), so every name ends inside it.
std::string_view name_at(const names_view &v, uint32_t o)
{
    if (o >= v.blob_size)
        return {};
    const char *s = blob_of(v) + o;
    return {s, strnlen(s, v.blob_size - o)};
}

// A group's checksum: its bounds in the table of groups (offsets first to
// last), its offsets, then its names one after the other, each mixed in eight
// bytes at a time (the last ones padded with zeros) and ended by its length,
// without a call per name. The bounds are covered here, not by the record's
// checksum, so that a lookup reads and checks only the two it uses. seed is
// the listing's (listing_seed): a group of another listing, met in a file
// rewritten in place while it was read, does not check out in this one.
uint64_t group_sum(const unsigned char *all_offsets, uint32_t first, uint32_t last, const char *blob,
                   size_t blob_size, uint64_t seed)
{
    size_t n = last - first;
    const unsigned char *offsets = all_offsets + 4 * size_t(first);
    uint64_t h = checksum(offsets, 4 * n, round64(round64(round64(version, first), last), seed));
    for (size_t i = 0; i < n; i++) {
        uint32_t o = ld32(offsets + 4 * i);
        if (o >= blob_size)
            continue;
        const char *name = blob + o;
        size_t len = strnlen(name, blob_size - o);
        size_t k = 0;
        for (; k + 8 <= len; k += 8) {
            uint64_t w;
            memcpy(&w, name + k, 8);
            h = round64(h, w);
        }
        uint64_t w = 0;
        memcpy(&w, name + k, len - k);
        h = round64(h, w ^ (uint64_t(len) << 56));
    }
    return h;
}

// Calls fn on every name of group g; false when the group does not check out.
// With head (folded ASCII), only on the names whose first bytes in upper case
// are head's: the others are passed over at the first byte that differs,
// without being measured (a group of a large folder holds many names).
template <typename F> bool each_in_group(const names_view &v, size_t g, F fn, std::u16string_view head = {})
{
    uint32_t first = group_first(v, g), last = group_first(v, g + 1);
    // Bounds outside the offsets are refused before anything is read there
    // (the group's checksum covers them too). A group is checked on every
    // use, after what it needs was read, so what is used is what was checked.
    if (first > last || last > v.count || (v.source && !v.source->load(g, first, last)))
        return false;
    const unsigned char *offsets = offsets_of(v) + 4 * size_t(first);
    if (!v.checked &&
        group_sum(offsets_of(v), first, last, blob_of(v), v.blob_size, v.seed) != group_check(v, g))
        return false;
    for (uint32_t i = 0; i < last - first; i++) {
        uint32_t o = ld32(offsets + 4 * i);
        if (o >= v.blob_size)
            continue;
        // The block ends with a NUL, so the comparison, which stops at the
        // name's own NUL, stays inside it.
        const char *p = blob_of(v) + o;
        size_t k = 0;
        while (k < head.size() && p[k] && upper(static_cast<unsigned char>(p[k])) == head[k])
            k++;
        if (k < head.size())
            continue;
        std::string_view e = name_at(v, o);
        if (!e.empty())
            fn(e);
    }
    return true;
}

// Record layout (all 64-bit, host order).
enum : size_t {
    r_dev = 0, r_ino = 8, r_size = 16, r_mtime_sec = 24, r_mtime_nsec = 32, r_ctime_sec = 40, r_ctime_nsec = 48,
    r_listed_at = 56, r_data_offset = 64, r_data_size = 72, r_count = 80, r_blob_size = 88, r_mount = 96,
    r_reserved = 104, r_check = 112
};
// Header layout.
enum : size_t {
    h_magic = 0, h_version = 8, h_header_size = 12, h_file_size = 16, h_records = 24, h_buckets = 32,
    h_records_offset = 40, h_buckets_offset = 48, h_check = 56
};

stamps record_stamps(const unsigned char *r)
{
    stamps s;
    s.dev = ld64(r + r_dev);
    s.ino = ld64(r + r_ino);
    s.size = ld64(r + r_size);
    s.mtime_sec = int64_t(ld64(r + r_mtime_sec));
    s.mtime_nsec = int64_t(ld64(r + r_mtime_nsec));
    s.ctime_sec = int64_t(ld64(r + r_ctime_sec));
    s.ctime_nsec = int64_t(ld64(r + r_ctime_nsec));
    return s;
}

// The record's checksum: the record itself.
uint64_t record_check(const unsigned char *r) { return checksum(r, r_check, version); }

// Whether the bytes record r claims lie inside a file of size bytes and have
// the shape of a listing.
bool record_fits(const unsigned char *r, size_t file_size)
{
    uint64_t offset = ld64(r + r_data_offset), size = ld64(r + r_data_size);
    uint64_t count = ld64(r + r_count), blob = ld64(r + r_blob_size);
    return offset <= file_size && size <= file_size - offset && blob <= size && size - round8(blob) >= table_size &&
           count <= (size - round8(blob) - table_size) / 4 && size == round8(blob) + table_size + 4 * count;
}

// The names of record r, when its sizes fit the file and its checksum holds;
// each group, with its bounds in the table, is checked when it is read,
// against the seed of this record's listing.
bool record_names(const file_view &f, const unsigned char *r, names_view &out)
{
    if (!record_fits(r, f.size))
        return false;
    names_view v;
    v.data = f.base + ld64(r + r_data_offset);
    v.count = size_t(ld64(r + r_count));
    v.blob_size = size_t(ld64(r + r_blob_size));
    if (ld64(r + r_check) != record_check(r) || (v.blob_size && v.data[v.blob_size - 1] != 0))
        return false;
    v.seed = listing_seed(record_stamps(r), ld64(r + r_mount), v.count, v.blob_size);
    out = v;
    return true;
}

// Sets the checksum of each group of a listing's bytes.
void seal_groups(unsigned char *data, size_t count, size_t blob_size, uint64_t seed)
{
    unsigned char *t = data + round8(blob_size);
    for (size_t g = 0; g < groups; g++) {
        uint32_t first = ld32(t + g * 4), last = ld32(t + (g + 1) * 4);
        if (first <= last && last <= count)
            st64(t + (groups + 1) * 4 + g * 8,
                 group_sum(t + table_size, first, last, reinterpret_cast<const char *>(data), blob_size, seed));
    }
}

}  // namespace

uint64_t checksum_of(const unsigned char *p, size_t n, uint64_t seed) { return checksum(p, n, seed); }

stamps stamps_of(const struct stat &st)
{
    stamps s;
    s.dev = uint64_t(st.st_dev);
    s.ino = uint64_t(st.st_ino);
    s.size = uint64_t(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

bool operator==(const stamps &a, const stamps &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

names_view listing::view() const
{
    names_view v;
    v.data = reinterpret_cast<const unsigned char *>(data.data());
    v.count = count;
    v.blob_size = blob_size;
    v.checked = true;
    return v;
}

void listing_builder::add(std::string_view name)
{
    if (name.empty() || names.size() + name.size() >= UINT32_MAX)
        return;
    auto c = static_cast<unsigned char>(name[0]);
    uint8_t g = uint8_t(is_ascii(name) ? size_t(upper(c)) : groups - 1);
    added.emplace_back(g, uint32_t(names.size()));
    names.append(name);
    names.push_back('\0');
}

void listing_builder::finish()
{
    // A counting sort puts the names in groups, each group's names one after
    // the other, so that a reader of a file reads a group's names in one go.
    // The groups' checksums are set when the listing is written.
    uint32_t first[groups + 1] = {};
    for (const auto &a : added)
        first[a.first + 1]++;
    for (size_t g = 0; g < groups; g++)
        first[g + 1] += first[g];
    out.count = added.size();
    out.blob_size = names.size();
    std::vector<uint32_t> order(added.size());
    uint32_t next[groups];
    std::copy(first, first + groups, next);
    for (uint32_t i = 0; i < added.size(); i++)
        order[next[added[i].first]++] = i;
    size_t table = round8(out.blob_size);
    out.data.assign(table + table_size + 4 * out.count, '\0');
    auto *t = reinterpret_cast<unsigned char *>(out.data.data()) + table;
    for (size_t g = 0; g <= groups; g++)
        st32(t + g * 4, first[g]);
    unsigned char *offsets = t + table_size;
    size_t at = 0;
    for (size_t k = 0; k < order.size(); k++) {
        const auto &a = added[order[k]];
        size_t len = strlen(names.data() + a.second) + 1;
        memcpy(out.data.data() + at, names.data() + a.second, len);
        st32(offsets + 4 * k, uint32_t(at));
        at += len;
    }
}

void build_listing(const std::vector<std::string> &names, listing &out)
{
    listing_builder b{out, {}, {}};
    for (const auto &n : names)
        b.add(n);
    b.finish();
}

bool find_folded(const names_view &v, std::u16string_view want, bool &hit, std::string &found)
{
    bool exact_found;
    return find_folded(v, want, {}, hit, found, exact_found);
}

bool find_folded(const names_view &v, std::u16string_view want, std::string_view exact, bool &hit,
                 std::string &found, bool &exact_found)
{
    hit = false;
    exact_found = false;
    auto consider = [&](std::string_view entry) {
        if (!exact.empty() && entry == exact)
            exact_found = true;
        if (!hit || entry < found) {
            found = entry;
            hit = true;
        }
    };
    if (want.empty())
        return true;  // no name is empty
    // ASCII names fold to ASCII only: they can equal want only when it is ASCII.
    if (is_ascii(want)) {
        bool sound = each_in_group(
            v, group_of_unit(want[0]),
            [&](std::string_view e) {
                if (e.size() == want.size())
                    consider(e);
            },
            want);
        if (!sound)
            return false;
    }
    return each_in_group(v, groups - 1, [&](std::string_view e) {
        if (name_equals_folded(e, want, false))
            consider(e);
    });
}

bool names_with_prefix(const names_view &v, std::u16string_view head, std::vector<std::string> &names)
{
    if (is_ascii(head)) {
        size_t from = head.empty() ? 0 : group_of_unit(head[0]), to = head.empty() ? groups - 1 : from + 1;
        for (size_t g = from; g < to; g++)
            if (!each_in_group(v, g, [&](std::string_view e) { names.emplace_back(e); }, head))
                return false;
    }
    return each_in_group(v, groups - 1, [&](std::string_view e) {
        if (name_equals_folded(e, head, true))
            names.emplace_back(e);
    });
}

std::string build_head(const std::vector<const listing *> &listings)
{
    size_t n = std::min(listings.size(), max_records);
    size_t buckets = 8;
    while (buckets < 2 * n && buckets < max_buckets)
        buckets *= 2;
    size_t records_offset = header_size;
    size_t buckets_offset = records_offset + n * record_size;
    size_t data_offset = round8(buckets_offset + 4 * buckets);
    size_t total = data_offset;
    for (size_t i = 0; i < n; i++)
        total += round8(listings[i]->data.size());
    std::string out(data_offset, '\0');
    auto *base = reinterpret_cast<unsigned char *>(out.data());

    size_t at = data_offset;
    for (size_t i = 0; i < n; i++) {
        const listing &l = *listings[i];
        unsigned char *r = base + records_offset + i * record_size;
        st64(r + r_dev, l.st.dev);
        st64(r + r_ino, l.st.ino);
        st64(r + r_size, l.st.size);
        st64(r + r_mtime_sec, uint64_t(l.st.mtime_sec));
        st64(r + r_mtime_nsec, uint64_t(l.st.mtime_nsec));
        st64(r + r_ctime_sec, uint64_t(l.st.ctime_sec));
        st64(r + r_ctime_nsec, uint64_t(l.st.ctime_nsec));
        st64(r + r_listed_at, uint64_t(l.listed_at));
        st64(r + r_data_offset, at);
        st64(r + r_data_size, l.data.size());
        st64(r + r_count, l.count);
        st64(r + r_blob_size, l.blob_size);
        st64(r + r_mount, l.mount);
        st64(r + r_check, record_check(r));
        at += round8(l.data.size());

        size_t mask = buckets - 1;
        for (size_t b = key_hash(l.st.dev, l.st.ino) & mask;; b = (b + 1) & mask) {
            unsigned char *slot = base + buckets_offset + 4 * b;
            if (ld32(slot) == 0) {
                st32(slot, uint32_t(i + 1));
                break;
            }
        }
    }
    memcpy(base + h_magic, magic, sizeof(magic));
    st32(base + h_version, version);
    st32(base + h_header_size, header_size);
    st64(base + h_file_size, total);
    st64(base + h_records, n);
    st64(base + h_buckets, buckets);
    st64(base + h_records_offset, records_offset);
    st64(base + h_buckets_offset, buckets_offset);
    seal(out);
    return out;
}

std::string build(const std::vector<const listing *> &listings)
{
    std::string out = build_head(listings);
    for (size_t i = 0; i < std::min(listings.size(), max_records); i++) {
        const listing &l = *listings[i];
        size_t at = out.size();
        out += l.data;
        seal_groups(reinterpret_cast<unsigned char *>(out.data()) + at, l.count, l.blob_size,
                    listing_seed(l.st, l.mount, l.count, l.blob_size));
        out.resize(round8(out.size()), '\0');
    }
    return out;
}

void seal(std::string &image)
{
    if (image.size() < header_size)
        return;
    auto *base = reinterpret_cast<unsigned char *>(image.data());
    st64(base + h_check, checksum(base, h_check, version));
}

void seal_records(std::string &image)
{
    if (image.size() < header_size)
        return;
    auto *base = reinterpret_cast<unsigned char *>(image.data());
    memcpy(base + h_magic, magic, sizeof(magic));
    st32(base + h_version, version);
    st32(base + h_header_size, header_size);
    st64(base + h_file_size, image.size());
    uint64_t records = ld64(base + h_records), at = ld64(base + h_records_offset);
    for (uint64_t i = 0; i < std::min<uint64_t>(records, max_records); i++) {
        if (at > image.size() || record_size > image.size() - at)
            break;
        unsigned char *r = base + at;
        if (record_fits(r, image.size()))
            seal_groups(base + ld64(r + r_data_offset), ld64(r + r_count), ld64(r + r_blob_size),
                        listing_seed(record_stamps(r), ld64(r + r_mount), ld64(r + r_count), ld64(r + r_blob_size)));
        st64(r + r_check, record_check(r));
        at += record_size;
    }
    seal(image);
}

bool parse(const unsigned char *base, size_t size, file_view &out)
{
    if (size < header_size || size > max_file_size || memcmp(base + h_magic, magic, sizeof(magic)) != 0 ||
        ld32(base + h_version) != version || ld32(base + h_header_size) != header_size ||
        ld64(base + h_file_size) != size || ld64(base + h_check) != checksum(base, h_check, version))
        return false;
    uint64_t records = ld64(base + h_records), buckets = ld64(base + h_buckets);
    uint64_t records_offset = ld64(base + h_records_offset), buckets_offset = ld64(base + h_buckets_offset);
    // A power of two larger than the number of records, so that every probe
    // sequence meets an empty bucket.
    if (records > max_records || buckets > max_buckets || buckets <= records || (buckets & (buckets - 1)) != 0)
        return false;
    if (records_offset < header_size || records_offset > size || records * record_size > size - records_offset ||
        buckets_offset < header_size || buckets_offset > size || buckets * 4 > size - buckets_offset)
        return false;
    out.base = base;
    out.size = size;
    out.records = records;
    out.buckets = buckets;
    out.records_offset = records_offset;
    out.buckets_offset = buckets_offset;
    return true;
}

// The index folder's name: one per machine, since a home folder may be shared.
std::string folder_name()
{
    std::string name = "index-";
    utsname u;
    if (uname(&u) == 0)
        for (const char *c = u.nodename; *c && name.size() < 72; c++)
            name += (isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.') ? *c : '_';
    return name;
}

std::string listing_name(const stamps &st, uint64_t mount)
{
    static const char digits[] = "0123456789abcdef";
    uint64_t h = key_hash(st.dev ^ rotl(mount * p3, 17), st.ino);
    std::string name(16, '0');
    for (int i = 15; i >= 0; i--, h >>= 4)
        name[size_t(i)] = digits[h & 15];
    return name;
}

bool suspect(const stamps &st, int64_t read_from_ns)
{
    constexpr int64_t second = 1'000'000'000;
    int64_t changed = std::max(st.mtime_sec * second + st.mtime_nsec, st.ctime_sec * second + st.ctime_nsec);
    // A file system that keeps whole seconds stamps a change made later in
    // the second the reading began with that second.
    if (st.mtime_nsec == 0 && st.ctime_nsec == 0)
        read_from_ns -= ((read_from_ns % second) + second) % second;
    return changed >= read_from_ns;
}

namespace {

// The record of the folder with these stamps on that mount, or null.
const unsigned char *record_of(const file_view &f, const stamps &st, uint64_t mount)
{
    if (!f.base || !f.buckets)
        return nullptr;
    size_t mask = f.buckets - 1;
    size_t b = key_hash(st.dev, st.ino) & mask;
    for (size_t probe = 0; probe < f.buckets; probe++, b = (b + 1) & mask) {
        uint32_t slot = ld32(f.base + f.buckets_offset + 4 * b);
        if (slot == 0)
            return nullptr;
        if (slot > f.records)
            continue;
        const unsigned char *r = f.base + f.records_offset + (slot - 1) * record_size;
        if (ld64(r + r_dev) != st.dev || ld64(r + r_ino) != st.ino)
            continue;
        return record_stamps(r) == st && ld64(r + r_mount) == mount ? r : nullptr;
    }
    return nullptr;
}

}  // namespace

bool find_listing(const file_view &f, const stamps &st, uint64_t mount, names_view &out)
{
    const unsigned char *r = record_of(f, st, mount);
    return r && record_names(f, r, out);
}

bool find_place(const file_view &f, const stamps &st, uint64_t mount, listing_place &out)
{
    const unsigned char *r = record_of(f, st, mount);
    if (!r || !record_fits(r, f.size) || ld64(r + r_check) != record_check(r))
        return false;
    out.offset = ld64(r + r_data_offset);
    out.size = ld64(r + r_data_size);
    out.count = ld64(r + r_count);
    out.blob_size = ld64(r + r_blob_size);
    return true;
}

size_t table_offset(uint64_t blob_size) { return round8(size_t(blob_size)); }
size_t offsets_offset(uint64_t blob_size) { return round8(size_t(blob_size)) + table_size; }

void each_listing(const file_view &f, void (*fn)(void *, const stamps &, uint64_t, int64_t, const names_view &),
                  void *ctx)
{
    for (size_t i = 0; i < f.records; i++) {
        const unsigned char *r = f.base + f.records_offset + i * record_size;
        names_view v;
        if (record_names(f, r, v))
            fn(ctx, record_stamps(r), ld64(r + r_mount), int64_t(ld64(r + r_listed_at)), v);
    }
}

}  // namespace index_file

}  // namespace quor::host
