// The rendering of wide strings for messages: whatever the string, the text is
// bounded (under 300 bytes with its terminator), starts with L and a quote,
// ends with the closing quote or with the quote and "...", and decodes back to
// a prefix of the string: the whole string exactly when no "..." follows.
//
// Input: one mode byte, then UTF-16 units (little-endian pairs). Mode bit 0
// clear: the units up to the first NUL, rendered with n = -1; set: all units,
// NULs included, rendered with n = their count.
#include <cstring>

#include "fuzz_input.h"
#include "quor/debug.h"

using namespace quor;

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes the body of a rendering (after L and the opening quote) into units,
// up to the closing quote; returns the position after that quote, or npos when
// the text is not a well-formed rendering.
static size_t decode(std::string_view r, size_t at, std::u16string &units, size_t *body_end)
{
    while (at < r.size()) {
        char c = r[at];
        if (c == '"') {
            *body_end = at;
            return at + 1;
        }
        if (c != '\\') {
            // Only printable ASCII stands for itself.
            if (c < 0x20 || c > 0x7E)
                return std::string_view::npos;
            units.push_back(char16_t(c));
            at++;
            continue;
        }
        if (at + 1 >= r.size())
            return std::string_view::npos;
        char e = r[at + 1];
        switch (e) {
        case 'n': units.push_back('\n'); at += 2; continue;
        case 'r': units.push_back('\r'); at += 2; continue;
        case 't': units.push_back('\t'); at += 2; continue;
        case '"': units.push_back('"'); at += 2; continue;
        case '\\': units.push_back('\\'); at += 2; continue;
        default: break;
        }
        if (at + 5 > r.size())
            return std::string_view::npos;
        unsigned v = 0;
        for (size_t k = 1; k <= 4; k++) {
            int h = hex_value(r[at + k]);
            if (h < 0)
                return std::string_view::npos;
            v = v << 4 | unsigned(h);
        }
        // The short escapes and printable characters never take the long form.
        FUZZ_CHECK(v < 0x20 || v >= 0x7F);
        FUZZ_CHECK(v != '\n' && v != '\r' && v != '\t');
        units.push_back(char16_t(v));
        at += 5;
    }
    return std::string_view::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool counted = data[0] & 1;
    std::u16string s = fuzz::units(fuzz::bytes(data + 1, size - 1));
    if (!counted)
        s = s.substr(0, s.find(u'\0'));
    if (s.size() > 1 << 16)
        return 0;

    // An exact-size block, so that reading one unit too far is caught.
    size_t alloc = s.size() + (counted ? 0 : 1);
    auto *str = static_cast<WCHAR *>(malloc(alloc ? alloc * sizeof(WCHAR) : 1));
    memcpy(str, s.data(), s.size() * sizeof(WCHAR));
    if (!counted)
        str[s.size()] = 0;

    const char *text = quor_dbgstr_wn(str, counted ? int(s.size()) : -1);
    FUZZ_CHECK(text);
    size_t len = strnlen(text, 300);
    FUZZ_CHECK(len < 300);
    std::string_view r(text, len);

    FUZZ_CHECK(r.substr(0, 2) == "L\"");
    std::u16string back;
    size_t body_end = 0;
    size_t after = decode(r, 2, back, &body_end);
    FUZZ_CHECK(after != std::string_view::npos);
    std::string_view tail = r.substr(after);
    FUZZ_CHECK(tail.empty() || tail == "...");
    FUZZ_CHECK(back.size() <= s.size());
    FUZZ_CHECK(std::u16string_view(s).substr(0, back.size()) == back);
    if (tail.empty()) {
        FUZZ_CHECK(back.size() == s.size());
    } else {
        FUZZ_CHECK(back.size() < s.size());
        // Cut only once more than 290 bytes were written.
        FUZZ_CHECK(body_end > 290);
    }
    free(str);
    return 0;
}
