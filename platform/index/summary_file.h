// The folder index's summary file: for each of the folders a search used
// lately, the stamps and mount its listing is valid for, when its reading
// began, and a filter of its names' folded prefixes that tells, with no false
// "none", that no name of the folder begins with (or equals) a folded string.
// A search along a long PATH reads this one file once instead of one listing
// file per folder; a folder whose filter cannot rule the name out is looked
// up in its listing as before. Nothing here touches a file.
//
// The bytes, all numbers 64-bit in host order: a header of 64 bytes (mark,
// version, header size, file size, number of entries, offset of the entries,
// checksum of the header), the entries of 96 bytes sorted by device, inode
// and mount (the stamps, the mount, the start of the reading, the offset and
// number of the filter's words, and a checksum of the entry and its words),
// then the words of each filter. Every offset is checked against the file
// before it is read, and an entry's checksum before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_file.h"

namespace quor::host::summary_file {

// One folder's entry. A filter of no words answers nothing (a folder with a
// name outside ASCII, which may fold to anything); otherwise it has a power
// of two of words.
struct entry {
    index_file::stamps st;
    uint64_t mount = 0;
    int64_t read_from_ns = 0;
    std::vector<uint64_t> words;
};
// The entry of a folder with these names (as its listing holds them).
void build_entry(const std::vector<std::string> &names, entry &out);

// Whether a folder with this entry surely holds no name whose folded form
// begins with folded (prefix) or equals it: the answer its listing would give
// when it gives none.
bool rules_out(const entry &e, std::u16string_view folded, bool prefix);

// The bytes of a summary file holding these entries (sorted here).
std::string build(std::vector<const entry *> entries);
// Makes the header and every entry's checksum what a writer's would be, for
// the fuzz target, so that its inputs reach the entries.
void seal(std::string &image);

// A parsed summary file: false unless its header checks out against the size.
struct file_view {
    const unsigned char *base = nullptr;
    size_t size = 0;
    size_t entries = 0;
    uint64_t entries_offset = 0;
};
bool parse(const unsigned char *base, size_t size, file_view &out);
// An entry of a file, its words still in the file's bytes.
struct entry_view {
    index_file::stamps st;
    uint64_t mount = 0;
    int64_t read_from_ns = 0;
    const unsigned char *words = nullptr;  // 8 bytes each, host order, unaligned
    size_t count = 0;
};
// The entry for the folder with these stamps on that mount, when it checks out.
bool find(const file_view &f, const index_file::stamps &st, uint64_t mount, entry_view &out);
// The entry at index i, when it checks out.
bool entry_at(const file_view &f, size_t i, entry_view &out);
bool rules_out(const entry_view &e, std::u16string_view folded, bool prefix);
// A copy of an entry of a file, to be written again.
void copy(const entry_view &e, entry &out);

// The summary's name in the index folder.
constexpr const char *file_name = "summary";

}  // namespace quor::host::summary_file
