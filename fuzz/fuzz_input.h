// Turning a fuzzer's bytes into the inputs the parsers take, and the check that
// stops a run with a clear message when a property does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace quor::fuzz {

// Aborts (a finding for libFuzzer) with the property that failed.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);            \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

inline std::string_view bytes(const uint8_t *data, size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}

// UTF-16 code units read little-endian from pairs of bytes; an odd last byte
// is dropped. Every 16-bit value is reachable, lone surrogates included.
inline std::u16string units(std::string_view b)
{
    std::u16string s;
    s.reserve(b.size() / 2);
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s.push_back(char16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8));
    return s;
}

// Splits at every occurrence of sep; n separators give n + 1 pieces.
template <typename S>
std::vector<S> split(const S &s, typename S::value_type sep)
{
    std::vector<S> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == S::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// A folder's names: the pieces between NULs that are not empty, the first 400
// of them.
inline std::vector<std::string> folder_names(std::string_view b)
{
    std::vector<std::string> names;
    for (std::string_view piece : split(b, '\0'))
        if (!piece.empty() && names.size() < 400)
            names.emplace_back(piece);
    return names;
}

// Host arguments as the start-up would convert them: NUL-separated host byte
// strings, each converted to UTF-16 without loss.
inline std::vector<std::u16string> host_arguments(std::string_view b)
{
    std::vector<std::u16string> args;
    for (const std::string &a : split(std::string(b), '\0'))
        args.push_back(host::utf16_from_host(a));
    return args;
}

}  // namespace quor::fuzz
