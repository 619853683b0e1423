// The folder index: the names of folders already read, kept in this process
// and, between runs, in one small file per folder in a folder of the user's
// cache, so that a lookup ignoring case or a wildcard probe need not read a
// folder whose contents are known. A kept listing is used only while the
// folder's mount, device, inode, time stamps and size are those it had when
// it was read, so it answers exactly as reading the folder would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_file.h"

namespace quor::host {

// Of the names in folder dir equal to folded_name ignoring case, the first in
// byte order. st is the stat the caller made of dir just now. False when no
// name matches or the folder cannot be read; then, with error not null, *error
// is the errno value of the failed read, and left alone when no name matches.
// With holds_exact, *holds_exact says whether one of the names that match is
// spelled exactly as exact.
bool folder_find_folded(const std::string &dir, const struct stat &st, std::u16string_view folded_name,
                        std::string &found, int *error = nullptr, std::string_view exact = {},
                        bool *holds_exact = nullptr);

// Every name in folder dir ("." and ".." left out) whose folded form begins
// with folded_head, each with the host's bytes. False, with the errno value in
// *error, when the folder cannot be read.
bool folder_names_with_prefix(const std::string &dir, const struct stat &st, std::u16string_view folded_head,
                              std::vector<std::string> &names, int *error);

// The same when the folder's listing is at hand (kept by this process, or in
// the index file, for the stamps of st), without reading the folder: false,
// with names as they were, when no listing is at hand or the one there does
// not check out.
bool folder_names_at_hand(const std::string &dir, const struct stat &st, std::u16string_view folded_head,
                          std::vector<std::string> &names);

// stat(2) of path (following a link, as stat does), made with the one call
// that also gives the id of its mount, which is noted: a listing then looked
// up for the folder at this path with this stat takes that mount without
// asking again. -1 with errno as stat would.
int stat_noting_mount(const std::string &path, struct stat &st);

// Writes the listing files of the folders this process read that are worth
// keeping and not yet kept, then takes the least recently used out of the
// index when it holds too many; silent (but for a trace line) when there is
// no usable cache folder.
void save_folder_index();

// Forgets what this process knows of folders and closes the index folder, so
// that the next lookup starts as a new process would. For benchmarks.
void forget_folder_listings();


}  // namespace quor::host
