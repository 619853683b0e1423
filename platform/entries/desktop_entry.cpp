// The reader of desktop entries (desktop_entry.h): one read of the whole file
// (plain reads: a file stream would link the C++ locale machinery into every
// program), then its lines split in place, the kept groups' keys pointing into
// the text.
#include "desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quor::entries {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The whole of a regular file no larger than max_entry_size, into the start
// of buffer, which only grows (its bytes need no clearing from one file to the
// next): its length, or false. O_NONBLOCK: opening a FIFO for reading would
// wait for a writer.
bool read_file(const std::string &path, bool listed_regular, std::string &buffer, size_t &length)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // An entry is a few kilobytes: without the size, room for one at first.
    size_t expected = 4095;
    bool ok = true;
    if (!listed_regular) {
        struct stat st;
        ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= max_entry_size;
        expected = ok ? size_t(st.st_size) : 0;
    }
    // The size is a hint only: a file that grows meanwhile is read to its end,
    // up to one byte past the limit that tells it is too large. A read short
    // of the room it was given has reached the end (a regular file's reads
    // fall short there alone), which spares the read that would return 0.
    size_t have = 0;
    if (ok && buffer.size() < expected + 1)
        buffer.resize(expected + 1);
    while (ok) {
        if (have == buffer.size())
            buffer.resize(std::min(buffer.size() * 2, max_entry_size + 1));
        size_t room = buffer.size() - have;
        ssize_t got = ::read(fd, buffer.data() + have, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        have += size_t(got);
        if (have > max_entry_size)
            ok = false;
        else if (size_t(got) < room)
            break;
    }
    close(fd);
    length = ok ? have : 0;
    return ok;
}

}  // namespace

bool desktop_entry::read(const std::string &path, std::string_view other_group, bool listed_regular)
{
    keys_.clear();
    size_t length;
    if (!read_file(path, listed_regular, text_, length))
        return false;
    enum { none, main, other } current = none;
    bool seen_main = false, seen_other = false;
    std::string_view rest(text_.data(), length);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t start = 0;
        while (start < line.size() && blank(line[start]))
            start++;
        line.remove_prefix(start);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Only the first group of a name counts; the rules allow no second.
            size_t close = line.find(']');
            std::string_view name = close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
            current = none;
            if (close == std::string_view::npos)
                continue;
            if (name == "Desktop Entry" && !seen_main) {
                current = main;
                seen_main = true;
            } else if (!other_group.empty() && name == other_group && !seen_other) {
                current = other;
                seen_other = true;
            }
            continue;
        }
        size_t eq = line.find('=');
        if (current == none || eq == std::string_view::npos)
            continue;
        size_t key_end = eq;
        while (key_end > 0 && blank(line[key_end - 1]))
            key_end--;
        size_t value_start = eq + 1;
        while (value_start < line.size() && blank(line[value_start]))
            value_start++;
        if (key_end == 0)
            continue;
        keys_.push_back({line.substr(0, key_end), line.substr(value_start), current == main ? group::main : group::other});
    }
    return true;
}

const std::string_view *desktop_entry::raw(std::string_view key, group g) const
{
    for (size_t i = keys_.size(); i-- > 0;)
        if (keys_[i].in == g && keys_[i].key == key)
            return &keys_[i].value;
    return nullptr;
}

std::string desktop_entry::string(std::string_view key, group g) const
{
    const std::string_view *v = raw(key, g);
    return v ? unescaped(*v) : std::string();
}

bool desktop_entry::localized(std::string_view key, const std::vector<std::string> &languages,
                              std::string &value) const
{
    std::string name;
    for (const std::string &language : languages) {
        name.assign(key).append("[").append(language).append("]");
        if (const std::string_view *v = raw(name)) {
            value = unescaped(*v);
            return true;
        }
    }
    const std::string_view *v = raw(key);
    if (v)
        value = unescaped(*v);
    return v != nullptr;
}

std::vector<std::string> desktop_entry::list(std::string_view key, group g) const
{
    std::vector<std::string> out;
    const std::string_view *v = raw(key, g);
    if (!v)
        return out;
    size_t from = 0;
    for (size_t i = 0; i < v->size(); i++) {
        if ((*v)[i] == '\\') {
            i++;
        } else if ((*v)[i] == ';') {
            out.push_back(unescaped(v->substr(from, i - from), true));
            from = i + 1;
        }
    }
    if (from < v->size())
        out.push_back(unescaped(v->substr(from), true));
    return out;
}

bool desktop_entry::boolean(std::string_view key, group g) const
{
    const std::string_view *v = raw(key, g);
    if (!v)
        return false;
    std::string_view b = *v;
    while (!b.empty() && (blank(b.back()) || b.back() == '\r'))
        b.remove_suffix(1);
    return b == "true" || b == "1";
}

std::string unescaped(std::string_view raw, bool list_element)
{
    size_t first = raw.find('\\');
    if (first == std::string_view::npos)
        return std::string(raw);
    std::string out(raw.substr(0, first));
    out.reserve(raw.size());
    for (size_t i = first; i < raw.size(); i++) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        // A backslash that ends the value escapes nothing and is dropped.
        if (++i == raw.size())
            break;
        switch (raw[i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case ';':
            if (list_element) {
                out += ';';
                break;
            }
            [[fallthrough]];
        default:
            out += '\\';
            out += raw[i];
            break;
        }
    }
    return out;
}

}  // namespace quor::entries
