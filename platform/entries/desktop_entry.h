// The reader of desktop entries (the freedesktop.org key-file format of
// .desktop files), for every part that reads one: the file read once, the keys
// of its [Desktop Entry] group (and of one other group asked for, such as a
// desktop action's) kept as the file has them, each value unescaped only when
// it is asked for, as a string, a list or a boolean.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::entries {

// The largest entry read: a real one, translations and all, is a few tens of
// kilobytes.
constexpr size_t max_entry_size = 1 << 20;

class desktop_entry {
public:
    enum class group { main, other };

    // Reads the file at path: false, and no keys, when it is no entry (not a
    // regular file, larger than max_entry_size, or unreadable). other_group
    // names one more group to keep ("Desktop Action new-window"), or none.
    // The object may be read again: its buffers are kept for the next file.
    // listed_regular: the caller's folder listing says it is a regular file
    // (readdir's d_type), which spares the fstat; one swapped for another
    // kind since is still read without waiting and no further than the limit
    // (a FIFO without a writer is then an entry without keys).
    bool read(const std::string &path, std::string_view other_group = {}, bool listed_regular = false);

    // The value of key as the file writes it, escapes and all; nullptr when
    // the group has no such key. A localized key is its own key ("Name[de]"
    // is not "Name"). Of a key written twice in its group, the last one wins.
    const std::string_view *raw(std::string_view key, group g = group::main) const;

    bool has(std::string_view key, group g = group::main) const { return raw(key, g) != nullptr; }
    // The value unescaped (\s \n \t \r \\; any other escape stays as it is
    // written); empty when there is none.
    std::string string(std::string_view key, group g = group::main) const;
    // key[language] for the first of the languages (most wanted first) the
    // group has, else key itself; false when there is neither.
    bool localized(std::string_view key, const std::vector<std::string> &languages, std::string &value) const;
    // The elements of a list value, split at each ';' that is not written
    // "\;" (a ';' ending the list ends no element); empty when there is none.
    std::vector<std::string> list(std::string_view key, group g = group::main) const;
    // True for "true" or "1" (blanks after it allowed); false for anything
    // else and for a missing key.
    bool boolean(std::string_view key, group g = group::main) const;

private:
    struct pair {
        std::string_view key, value;
        group in;
    };
    std::string text_;  // the file's bytes at its start; only grows
    std::vector<pair> keys_;
};

// A value with the key-file escapes undone; list_element also takes "\;" for
// ';'.
std::string unescaped(std::string_view raw, bool list_element = false);

}  // namespace quor::entries
