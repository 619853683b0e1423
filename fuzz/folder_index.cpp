// The folder index file's reader, and its listings' searches. Whatever the
// input (as it comes, or, built with QUOR_FUZZ_SEALED, with its header and
// checksums made those a writer would have made, so that records and groups
// of names are reached):
//   - read as an index file, it is refused or parsed without reading outside
//     it; searching any listing that checks out, or that a lookup by its
//     stamps finds, gives only names inside its block of names;
//   - read as the names of a folder (host byte strings separated by NUL
//     bytes; the first is also the name looked for), a listing of them
//     written to a file and read back is found by its stamps and by no
//     others, and finds what a pass over the names finds: the first in byte
//     order of those equal to the wanted name ignoring case, and exactly the
//     names that begin with it.
#include <cstring>
#include <set>

#include "folder_index.h"
#include "fuzz_input.h"

using namespace quor;
namespace ix = quor::host::index_file;

namespace {

std::u16string folded(std::string_view host)
{
    std::u16string f = host::utf16_from_host(host);
    for (auto &c : f)
        c = host::fold_case(c);
    return f;
}

// Whether name is one of the NUL-ended names of the view's block.
bool inside(const ix::names_view &v, const std::string &name)
{
    const char *b = reinterpret_cast<const char *>(v.data);
    for (size_t at = 0; at < v.blob_size;) {
        size_t n = strnlen(b + at, v.blob_size - at);
        if (name == std::string_view(b + at, n))
            return true;
        at += n + 1;
    }
    return false;
}

void check_view(const ix::names_view &v, std::u16string_view want)
{
    std::string found;
    bool hit = false;
    if (ix::find_folded(v, want, hit, found) && hit)
        FUZZ_CHECK(inside(v, found));
    std::vector<std::string> names;
    if (ix::names_with_prefix(v, want, names))
        for (const auto &n : names)
            FUZZ_CHECK(inside(v, n));
}

struct each_ctx {
    const ix::file_view *f;
    std::u16string want;
};

void each_record(void *ctx, const ix::stamps &st, uint64_t mount, int64_t, const ix::names_view &v)
{
    auto *c = static_cast<each_ctx *>(ctx);
    check_view(v, c->want);
    // Found again only when a bucket leads to it, which a forged file need
    // not arrange; what is found must check out all the same.
    ix::names_view again;
    if (ix::find_listing(*c->f, st, mount, again))
        check_view(again, c->want);
}

void as_file(std::string_view in)
{
    // A copy of its own, so that a read past the end is seen by the sanitizer.
    std::string image(in);
#ifdef QUOR_FUZZ_SEALED
    ix::seal_records(image);
#endif
    std::vector<unsigned char> bytes(image.begin(), image.end());
    ix::file_view f;
    if (!ix::parse(bytes.data(), bytes.size(), f))
        return;
    each_ctx ctx{&f, folded(in.substr(0, std::min<size_t>(in.size(), 8)))};
    ix::each_listing(f, each_record, &ctx);
    ix::stamps st;
    if (in.size() >= 64 + 16) {
        memcpy(&st.dev, in.data() + 64, 8);
        memcpy(&st.ino, in.data() + 72, 8);
    }
    ix::names_view v;
    if (ix::find_listing(f, st, 0, v))
        check_view(v, u"A");
}

void as_names(std::string_view in)
{
    std::vector<std::string> names = fuzz::folder_names(in);
    ix::listing l;
    l.st = {.dev = in.size(), .ino = 7, .size = 4096, .mtime_sec = 1, .mtime_nsec = 2, .ctime_sec = 3,
            .ctime_nsec = 4};
    l.mount = in.size() / 3;
    ix::build_listing(names, l);
    std::string image = ix::build({&l});
    ix::file_view f;
    FUZZ_CHECK(ix::parse(reinterpret_cast<const unsigned char *>(image.data()), image.size(), f));
    ix::names_view v;
    FUZZ_CHECK(ix::find_listing(f, l.st, l.mount, v));
    ix::stamps other = l.st;
    other.ctime_nsec++;
    ix::names_view none;
    FUZZ_CHECK(!ix::find_listing(f, other, l.mount, none));
    FUZZ_CHECK(!ix::find_listing(f, l.st, l.mount + 1, none));

    std::vector<std::u16string> wants{u"", names.empty() ? u"X" : folded(names[0])};
    if (!names.empty() && names[0].size() > 1)
        wants.push_back(folded(std::string_view(names[0]).substr(0, names[0].size() / 2)));
    for (const auto &want : wants) {
        bool hit = false;
        std::string first;
        std::multiset<std::string> prefixed;
        for (const auto &n : names) {
            if (host::name_equals_folded(n, want, false) && (!hit || n < first)) {
                first = n;
                hit = true;
            }
            if (host::name_equals_folded(n, want, true))
                prefixed.insert(n);
        }
        std::string found;
        bool got_hit = false;
        FUZZ_CHECK(ix::find_folded(v, want, got_hit, found));
        FUZZ_CHECK(got_hit == hit);
        FUZZ_CHECK(!hit || found == first);
        std::vector<std::string> got;
        FUZZ_CHECK(ix::names_with_prefix(v, want, got));
        FUZZ_CHECK(std::multiset<std::string>(got.begin(), got.end()) == prefixed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in = fuzz::bytes(data, size);
    as_file(in);
    as_names(in);
    return 0;
}
