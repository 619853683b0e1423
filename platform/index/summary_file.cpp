// The summary file's format (summary_file.h) and its filters.
//
// A filter holds keys of the folded forms (ASCII upper case) of a folder's
// names: for each level L of 2, 4 and 8, the name's first L bytes, or the
// whole name when it is shorter. A name that begins with a folded string H
// of h bytes has, at every level L up to h, H's first L bytes as its key; a
// name equal to H has, at every level, H's first min(h, L) bytes. So a key
// missing from the filter shows that no name begins with (or equals) H: the
// filter is a Bloom filter, which may hold a key no name gave it (a later
// look at the listing then answers) but never lacks one a name gave it.
// A folder with a name outside ASCII gets no filter: such a name is compared
// by its UTF-16 folded form, which may be anything.
#include "summary_file.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace quor::host::summary_file {

namespace {

using index_file::checksum_of;

constexpr char magic[8] = {'v', 'n', 't', 'l', 's', 'u', 'm', '\n'};
constexpr uint32_t version = 1;
constexpr size_t header_size = 64;
constexpr size_t entry_size = 96;
constexpr size_t max_entries = 4096;
constexpr uint64_t max_file_size = uint64_t(1) << 24;
constexpr size_t levels[] = {2, 4, 8};
constexpr size_t probes = 4;
// Bits of a filter per key, at least (a power of two of words above it), up
// to a bound that keeps a huge folder's entry from crowding out the others
// (its filter then rules out less, never wrongly).
constexpr size_t bits_per_key = 8;
constexpr size_t max_words = size_t(1) << 14;

// Header layout.
enum : size_t { h_magic = 0, h_version = 8, h_header_size = 12, h_file_size = 16, h_entries = 24,
                h_entries_offset = 32, h_check = 56 };
// Entry layout.
enum : size_t { e_dev = 0, e_ino = 8, e_size = 16, e_mtime_sec = 24, e_mtime_nsec = 32, e_ctime_sec = 40,
                e_ctime_nsec = 48, e_mount = 56, e_read_from = 64, e_words_offset = 72, e_words = 80,
                e_check = 88 };

using index_file::ld32;
using index_file::ld64;
using index_file::st32;
using index_file::st64;

// The key of the folded bytes s (at most 8) at level L.
uint64_t key_of(const unsigned char *s, size_t n, size_t level)
{
    return checksum_of(s, n, 0x5157u * level + 0x9E37u);
}

// The filter's bits for a key: probes bits, from two halves of the key.
template <typename F> void each_bit(uint64_t key, size_t words, F fn)
{
    uint64_t bits = uint64_t(words) * 64, h1 = key & 0xFFFFFFFF, h2 = (key >> 32) | 1;
    for (size_t i = 0; i < probes; i++)
        fn((h1 + i * h2) & (bits - 1));
}

// Calls fn on each key a name's folded form u gives.
template <typename F> void each_key_of_name(const unsigned char *u, size_t n, F fn)
{
    for (size_t level : levels)
        fn(key_of(u, std::min(n, level), level));
}

// Whether a filter (word(i) gives word i of count) lacks a key that every
// name matching folded would have given it.
template <typename W> bool filter_rules_out(W word, size_t count, std::u16string_view folded, bool prefix)
{
    if (count == 0 || (count & (count - 1)) != 0)
        return false;
    if (folded.empty())
        return !prefix;  // no name is empty; every name begins with ""
    unsigned char u[8];
    size_t n = std::min<size_t>(folded.size(), sizeof(u));
    for (size_t i = 0; i < folded.size(); i++)
        if (folded[i] >= 0x80)
            return true;  // an ASCII name folds to ASCII alone
    for (size_t i = 0; i < n; i++)
        u[i] = static_cast<unsigned char>(folded[i]);
    for (size_t level : levels) {
        if (prefix && level > folded.size())
            break;
        bool all = true;
        each_bit(key_of(u, std::min(n, level), level), count,
                 [&](uint64_t b) { all = all && (word(size_t(b / 64)) >> (b % 64) & 1); });
        if (!all)
            return true;
    }
    return false;
}

// The checksum of an entry: its fields, then its words.
uint64_t entry_check(const unsigned char *e, const unsigned char *words, size_t count)
{
    return checksum_of(words, 8 * count, checksum_of(e, e_check, version));
}

std::tuple<uint64_t, uint64_t, uint64_t> key_of_entry(const index_file::stamps &st, uint64_t mount)
{
    return {st.dev, st.ino, mount};
}

void fill_entry(unsigned char *e, const entry &x, uint64_t words_offset)
{
    st64(e + e_dev, x.st.dev);
    st64(e + e_ino, x.st.ino);
    st64(e + e_size, x.st.size);
    st64(e + e_mtime_sec, uint64_t(x.st.mtime_sec));
    st64(e + e_mtime_nsec, uint64_t(x.st.mtime_nsec));
    st64(e + e_ctime_sec, uint64_t(x.st.ctime_sec));
    st64(e + e_ctime_nsec, uint64_t(x.st.ctime_nsec));
    st64(e + e_mount, x.mount);
    st64(e + e_read_from, uint64_t(x.read_from_ns));
    st64(e + e_words_offset, words_offset);
    st64(e + e_words, x.words.size());
}

// Whether the words entry e claims lie inside a file of size bytes.
bool words_fit(const unsigned char *e, size_t size)
{
    uint64_t offset = ld64(e + e_words_offset), count = ld64(e + e_words);
    return offset <= size && count <= (size - offset) / 8;
}

void seal_header(std::string &image)
{
    auto *base = reinterpret_cast<unsigned char *>(image.data());
    st64(base + h_check, checksum_of(base, h_check, version));
}

}  // namespace

void build_entry(const std::vector<std::string> &names, entry &out)
{
    out.words.clear();
    std::vector<uint64_t> keys;
    keys.reserve(names.size() * std::size(levels));
    unsigned char u[8];
    for (const auto &name : names) {
        for (unsigned char b : name)
            if (b >= 0x80)
                return;  // no filter
        size_t n = std::min(name.size(), sizeof(u));
        for (size_t i = 0; i < n; i++) {
            auto b = static_cast<unsigned char>(name[i]);
            u[i] = (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 0x20) : b;
        }
        each_key_of_name(u, name.size(), [&](uint64_t k) { keys.push_back(k); });
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    size_t words = 1;
    while (words * 64 < keys.size() * bits_per_key && words < max_words)
        words *= 2;
    out.words.assign(words, 0);
    for (uint64_t k : keys)
        each_bit(k, words, [&](uint64_t b) { out.words[size_t(b / 64)] |= uint64_t(1) << (b % 64); });
}

bool rules_out(const entry &e, std::u16string_view folded, bool prefix)
{
    return filter_rules_out([&](size_t i) { return e.words[i]; }, e.words.size(), folded, prefix);
}

bool rules_out(const entry_view &e, std::u16string_view folded, bool prefix)
{
    return filter_rules_out([&](size_t i) { return ld64(e.words + 8 * i); }, e.count, folded, prefix);
}

std::string build(std::vector<const entry *> entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const entry *a, const entry *b) {
        return key_of_entry(a->st, a->mount) < key_of_entry(b->st, b->mount);
    });
    // One entry per folder and mount: the first given of equals.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const entry *a, const entry *b) {
                                  return key_of_entry(a->st, a->mount) == key_of_entry(b->st, b->mount);
                              }),
                  entries.end());
    if (entries.size() > max_entries)
        entries.resize(max_entries);
    size_t words_at = header_size + entries.size() * entry_size;
    size_t total = words_at;
    for (const entry *x : entries)
        total += 8 * x->words.size();
    std::string image(total, '\0');
    auto *base = reinterpret_cast<unsigned char *>(image.data());
    for (size_t i = 0; i < entries.size(); i++) {
        unsigned char *e = base + header_size + i * entry_size;
        unsigned char *w = base + words_at;
        fill_entry(e, *entries[i], words_at);
        for (size_t k = 0; k < entries[i]->words.size(); k++)
            st64(w + 8 * k, entries[i]->words[k]);
        st64(e + e_check, entry_check(e, w, entries[i]->words.size()));
        words_at += 8 * entries[i]->words.size();
    }
    memcpy(base + h_magic, magic, sizeof(magic));
    st32(base + h_version, version);
    st32(base + h_header_size, header_size);
    st64(base + h_file_size, total);
    st64(base + h_entries, entries.size());
    st64(base + h_entries_offset, header_size);
    seal_header(image);
    return image;
}

void seal(std::string &image)
{
    if (image.size() < header_size)
        return;
    auto *base = reinterpret_cast<unsigned char *>(image.data());
    memcpy(base + h_magic, magic, sizeof(magic));
    st32(base + h_version, version);
    st32(base + h_header_size, header_size);
    st64(base + h_file_size, image.size());
    uint64_t count = ld64(base + h_entries), at = ld64(base + h_entries_offset);
    for (uint64_t i = 0; i < std::min<uint64_t>(count, max_entries); i++) {
        if (at > image.size() || entry_size > image.size() - at)
            break;
        unsigned char *e = base + at;
        if (words_fit(e, image.size()))
            st64(e + e_check, entry_check(e, base + ld64(e + e_words_offset), size_t(ld64(e + e_words))));
        at += entry_size;
    }
    seal_header(image);
}

bool parse(const unsigned char *base, size_t size, file_view &out)
{
    if (size < header_size || size > max_file_size || memcmp(base + h_magic, magic, sizeof(magic)) != 0 ||
        ld32(base + h_version) != version || ld32(base + h_header_size) != header_size ||
        ld64(base + h_file_size) != size || ld64(base + h_check) != checksum_of(base, h_check, version))
        return false;
    uint64_t entries = ld64(base + h_entries), at = ld64(base + h_entries_offset);
    if (entries > max_entries || at < header_size || at > size || entries * entry_size > size - at)
        return false;
    out.base = base;
    out.size = size;
    out.entries = size_t(entries);
    out.entries_offset = at;
    return true;
}

bool entry_at(const file_view &f, size_t i, entry_view &out)
{
    if (!f.base || i >= f.entries)
        return false;
    const unsigned char *e = f.base + f.entries_offset + i * entry_size;
    if (!words_fit(e, f.size))
        return false;
    const unsigned char *words = f.base + ld64(e + e_words_offset);
    size_t count = size_t(ld64(e + e_words));
    if (ld64(e + e_check) != entry_check(e, words, count))
        return false;
    out.st.dev = ld64(e + e_dev);
    out.st.ino = ld64(e + e_ino);
    out.st.size = ld64(e + e_size);
    out.st.mtime_sec = int64_t(ld64(e + e_mtime_sec));
    out.st.mtime_nsec = int64_t(ld64(e + e_mtime_nsec));
    out.st.ctime_sec = int64_t(ld64(e + e_ctime_sec));
    out.st.ctime_nsec = int64_t(ld64(e + e_ctime_nsec));
    out.mount = ld64(e + e_mount);
    out.read_from_ns = int64_t(ld64(e + e_read_from));
    out.words = words;
    out.count = count;
    return true;
}

bool find(const file_view &f, const index_file::stamps &st, uint64_t mount, entry_view &out)
{
    // The entries are sorted by their keys (a file that is not finds less).
    auto want = key_of_entry(st, mount);
    size_t lo = 0, hi = f.entries;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const unsigned char *e = f.base + f.entries_offset + mid * entry_size;
        auto k = std::make_tuple(ld64(e + e_dev), ld64(e + e_ino), ld64(e + e_mount));
        if (k == want) {
            entry_view v;
            if (!entry_at(f, mid, v) || !(v.st == st))
                return false;
            out = v;
            return true;
        }
        if (k < want)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

void copy(const entry_view &e, entry &out)
{
    out.st = e.st;
    out.mount = e.mount;
    out.read_from_ns = e.read_from_ns;
    out.words.resize(e.count);
    for (size_t i = 0; i < e.count; i++)
        out.words[i] = ld64(e.words + 8 * i);
}

}  // namespace quor::host::summary_file
