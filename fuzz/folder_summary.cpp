// The folder index's summary file reader, and its filters. Whatever the input:
//   - read as a summary file, as it comes and with its header and checksums
//     made those a writer would have made (so that the entries are reached),
//     it is refused or parsed without reading outside it; every entry that
//     checks out, copied and written again, is found by its stamps and mount
//     and answers as it did;
//   - read as the names of a folder (host byte strings separated by NUL
//     bytes), its filter never rules out a folded string that one of the
//     names begins with or equals, and answers the same read back from a
//     file.
#include <cstring>

#include "fuzz_input.h"
#include "summary_file.h"

using namespace quor;
namespace sf = quor::host::summary_file;

namespace {

std::u16string folded(std::string_view host)
{
    std::u16string f = host::utf16_from_host(host);
    for (auto &c : f)
        c = host::fold_case(c);
    return f;
}

void as_file(std::string image, std::u16string_view want)
{
    // A copy of its own, so that a read past the end is seen by the sanitizer.
    std::vector<unsigned char> bytes(image.begin(), image.end());
    sf::file_view f;
    if (!sf::parse(bytes.data(), bytes.size(), f))
        return;
    for (size_t i = 0; i < f.entries; i++) {
        sf::entry_view v;
        if (!sf::entry_at(f, i, v))
            continue;
        sf::entry_view found;
        if (sf::find(f, v.st, v.mount, found))
            FUZZ_CHECK(found.st == v.st && found.mount == v.mount);
        sf::entry e;
        sf::copy(v, e);
        std::string again = sf::build({&e});
        sf::file_view g;
        FUZZ_CHECK(sf::parse(reinterpret_cast<const unsigned char *>(again.data()), again.size(), g));
        sf::entry_view w;
        FUZZ_CHECK(sf::find(g, e.st, e.mount, w));
        for (bool prefix : {false, true})
            FUZZ_CHECK(sf::rules_out(v, want, prefix) == sf::rules_out(w, want, prefix));
    }
}

void as_names(std::string_view in)
{
    std::vector<std::string> names = fuzz::folder_names(in);
    sf::entry e;
    e.st = {.dev = in.size(), .ino = 7, .size = 4096, .mtime_sec = 1, .mtime_nsec = 2, .ctime_sec = 3,
            .ctime_nsec = 4};
    e.mount = in.size() / 3;
    sf::build_entry(names, e);
    std::string image = sf::build({&e});
    sf::file_view f;
    FUZZ_CHECK(sf::parse(reinterpret_cast<const unsigned char *>(image.data()), image.size(), f));
    sf::entry_view v;
    FUZZ_CHECK(sf::find(f, e.st, e.mount, v));

    std::vector<std::u16string> wants{u"", u"X"};
    for (size_t i = 0; i < names.size() && i < 4; i++) {
        std::u16string w = folded(names[i]);
        for (size_t n = 0; n <= w.size() && n <= 10; n++)
            wants.push_back(w.substr(0, n));
        wants.push_back(w + u"X");
    }
    for (const auto &want : wants)
        for (bool prefix : {false, true}) {
            bool out = sf::rules_out(e, want, prefix);
            FUZZ_CHECK(sf::rules_out(v, want, prefix) == out);
            if (out)
                for (const auto &n : names)
                    FUZZ_CHECK(!host::name_equals_folded(n, want, prefix));
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in = fuzz::bytes(data, size);
    std::u16string want = folded(in.substr(0, std::min<size_t>(in.size(), 10)));
    as_file(std::string(in), want);
    std::string sealed(in);
    sf::seal(sealed);
    as_file(sealed, want);
    as_names(in);
    return 0;
}
