// The host mapping shared by every part of the platform: UTF-16 and host bytes,
// drive-letter names and host paths, host errors and the platform's error codes,
// and the handle objects behind HANDLE. Only what platform/host/ defines is
// declared here; what the kernel part lends the other parts is in
// platform/kernel/kernel_internal.h. The strings (strings.cpp) are a library
// of their own below the folder index, which compares names by them; the
// rest stands above the index, which the lookup of names reads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "windef.h"

namespace quor::host {

// ---------------------------------------------------------------- strings
// Host bytes to UTF-16 without loss: valid UTF-8 decodes as such; every byte that
// is not part of valid UTF-8 becomes the lone surrogate U+DC80 + byte.
std::u16string utf16_from_host(std::string_view bytes);
// The same units, appended to out.
void append_utf16_from_host(std::u16string &out, std::string_view bytes);
// The inverse: U+DC80..U+DCFF alone become the byte again, so that
// host_from_utf16(utf16_from_host(b)) == b for any b. Other lone surrogates,
// which no host string produces, are written as their three-byte form.
std::string host_from_utf16(std::u16string_view text);
// The same bytes, appended to out.
void append_host_from_utf16(std::string &out, std::u16string_view text);
inline std::u16string_view view(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }
// Case folding of one UTF-16 unit as names are compared (upper case; lone
// surrogates unchanged).
char16_t fold_case(char16_t c);
// Whether a host file name, converted and folded, equals folded_name (or, with
// prefix, begins with it). Cheap for ASCII names: no conversion, no allocation.
bool name_equals_folded(std::string_view host_name, std::u16string_view folded_name, bool prefix);

// ---------------------------------------------------------------- errors
// The platform error code for a host errno value.
DWORD error_from_errno(int err);
// Sets the thread's last error from errno and returns it.
DWORD set_error_from_errno(int err);

// ---------------------------------------------------------------- names
// Host path of a platform name: "Z:\a\b", "Z:/a/b", "\\?\Z:\a", "\\?\unix/a/b",
// or a relative name against the current directory. Each component is looked up
// ignoring case when the exact host name does not exist ("\\?\unix" names are
// taken as they stand). True when every folder on the way exists: host_path
// names the object, or, when the last component does not exist, the folder
// resolved plus that component as given (a name to create). False with *error:
// ERROR_PATH_NOT_FOUND when a folder on the way is missing (host_path then holds
// the part that exists resolved plus the rest as given) or the name is on no
// drive the host maps; ERROR_INVALID_NAME for a malformed name;
// ERROR_FILENAME_EXCED_RANGE for a component the host cannot hold.
bool host_path_from_name(LPCWSTR name, std::string &host_path, DWORD *error);
// Platform name of an absolute host path: "/a/b" -> "Z:\a\b"; a path holding a
// backslash, which no drive-letter name can hold, -> "\\?\unix/a\b".
std::u16string name_from_host_path(std::string_view host_path);
// The current directory in the platform's form, "Z:\home\u".
bool current_directory_name(std::u16string &name, DWORD *error);
// The name made absolute by the platform's rules, touching no file: relative
// names against the current directory, "\x" against the current drive's root,
// "." and ".." folded, trailing dots and blanks of components dropped, runs of
// either separator folded into one backslash; "\\?\" names are left alone.
// False (with *error) for an empty name or when the current directory is gone.
bool full_path_name(std::u16string_view name, std::u16string &full, DWORD *error);
// Whether c separates the components of a platform name ("\\" or "/").
bool is_separator(char16_t c);
// The platform's code for a host path that cannot be used, given the errno of
// the call that failed on it: for a missing object, ERROR_FILE_NOT_FOUND when
// only the last component is missing and ERROR_PATH_NOT_FOUND when a folder on
// the way is; any other errno mapped as error_from_errno does.
DWORD missing_error(const std::string &host_path, int err);
// The entries of a list such as PATH, one at a time: a host list
// ("/usr/bin:/bin", separator ':') or one in the platform's form ("Z:\a;Z:\b",
// separator ';'). Empty entries come too: each caller says what one means.
template <typename Char> class list_entries {
public:
    list_entries(std::basic_string_view<Char> list, Char separator) : list_(list), separator_(separator) {}
    // The next entry; false after the last.
    bool next(std::basic_string_view<Char> &entry)
    {
        if (pos_ > list_.size())
            return false;
        size_t end = list_.find(separator_, pos_);
        if (end == std::basic_string_view<Char>::npos)
            end = list_.size();
        entry = list_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }

private:
    std::basic_string_view<Char> list_;
    Char separator_;
    size_t pos_ = 0;
};
// The next folder of a host list that is absolute; relative and empty
// entries are passed over (they would pick a folder by the current one).
inline bool next_absolute_folder(list_entries<char> &list, std::string_view &folder)
{
    while (list.next(folder))
        if (!folder.empty() && folder[0] == '/')
            return true;
    return false;
}
// The program a host PATH list ("/usr/bin:/bin") starts for name: the first
// folder's executable regular file of that name, or "" when none has one.
// Relative and empty entries are skipped (they would pick a program by the
// current folder); a name holding "/" is that file, when it is executable.
std::string program_on_path(const std::string &name, std::string_view path_list);

// ---------------------------------------------------------------- resolved names
// What one lookup found for a platform name: the record the parts of the
// platform hand on instead of the name, so that a launch walks a name once.
// The lookup keeps the records of regular files spelled as their names in a
// small memo of this process; a record from there never answers by itself for
// a file that may have changed (names.cpp says how its callers make sure).
struct resolved_name {
    enum class kind { unknown, absent, file, folder, other };
    std::u16string name;    // the full platform name it answers for, as spelled
    std::string host_path;  // as host_path_from_name gives it
    kind what = kind::unknown;  // unknown: the lookup did not stat it
    struct stat st {};      // for file, folder and other: the object's (links followed)
    // Taken from the memo rather than looked up now: the caller opens
    // host_path (its own spelling, which wins while it exists) and believes
    // the descriptor's stat, not st.
    bool remembered = false;
    bool spelled = false;   // host_path is the name's own spelling, no component found ignoring case
    bool present() const { return what == kind::file || what == kind::folder || what == kind::other; }
};
// How a caller uses the record, which decides whether a remembered one will do.
enum class resolve_use {
    // Existence or attributes: answered by this lookup's own stat of the path
    // (a name that exists costs that one stat), never by the memo.
    check,
    // The caller then opens the host path (or executes it) and so learns
    // whether the file is still the one recorded: a remembered record serves.
    open,
};
// The lookup of host_path_from_name for a caller that stats the result. A
// missing name is absent when the folder's names (kept, or read), valid for a
// stat of the folder taken in the lookup, hold no name equal to it ignoring
// case. Same host path and result as host_path_from_name; with
// resolve_use::open, a record the memo holds for the same full name, spelled
// the same, may be returned instead (remembered set), at no system call.
bool resolve_name(LPCWSTR name, resolved_name &out, DWORD *error, resolve_use use);
// Remembers what a stat of host_path gave for the full platform name
// (host_path names it spelled exactly as it is).
void remember_name(std::u16string_view full_name, const std::string &host_path, const struct stat &st);
// The memo forgets one name (a record that did not hold), or every name (this
// process created, replaced or removed a file: what it remembers may be gone).
void forget_name(std::u16string_view full_name);
void forget_names();
// ---------------------------------------------------------------- image files
// The start of an image file (image_file.cpp): an ELF header, or a "#!" line
// naming the interpreter, which is taken as far as its first blank.
struct image_header {
    bool elf = false, script = false;
    int elf_class = 0;        // EI_CLASS as the file has it
    bool big_endian = false;  // EI_DATA is ELFDATA2MSB
    uint16_t machine = 0;
    // Where the program headers are: set for a whole header of a known class
    // and byte order.
    bool program_headers = false;
    uint64_t phoff = 0, phentsize = 0, phnum = 0;
    std::string interpreter;
    // A field of n bytes (8 at most) at p, in the file's byte order.
    uint64_t field(const unsigned char *p, size_t n) const;
};
// Reads the start of the image open at fd (from its offset 0) or at path.
// False when it cannot be opened or read; otherwise true, with elf and
// script both false for any other file.
bool read_image_header(int fd, image_header &h);
bool read_image_header(const std::string &path, image_header &h);

// ---------------------------------------------------------------- handles
// Every HANDLE the layer gives out points to one of these. The kind says which
// part owns it; CloseHandle deletes the object through its virtual destructor.
// Each object is listed while it lives, so that a handle that was closed, or
// never was one, is refused rather than read.
struct object {
    enum class kind { std_stream, file, find, process, job, module };
    explicit object(kind k);
    virtual ~object();
    object(const object &) = delete;
    object &operator=(const object &) = delete;
    const kind type;
};

// The object behind h when it is a live object of kind k, else nullptr (with
// ERROR_INVALID_HANDLE set as last error).
object *lookup(HANDLE h, object::kind k);

}  // namespace quor::host
