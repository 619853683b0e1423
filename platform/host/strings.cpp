// Host bytes and UTF-16, converted without loss in both directions, and the
// folding of case by which names are compared.
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "host.h"

namespace quor::host {

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when the byte at s
// does not start one. Overlong forms, surrogates and values past U+10FFFF are
// not valid.
static size_t utf8_sequence(const unsigned char *s, size_t left, char32_t *cp)
{
    unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    char32_t v, min;
    if ((c & 0xE0) == 0xC0) { len = 2; v = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; v = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; v = c & 0x07; min = 0x10000; }
    else return 0;
    if (left < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

std::u16string utf16_from_host(std::string_view bytes)
{
    std::u16string out;
    append_utf16_from_host(out, bytes);
    return out;
}

void append_utf16_from_host(std::u16string &out, std::string_view bytes)
{
    // A byte gives at most one unit (four give two): room for that is made
    // once, the units are written in place, and the rest is cut off.
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0, n = bytes.size(), at = out.size();
    out.resize(at + n);
    char16_t *o = out.data() + at;
    while (i < n) {
        if (s[i] < 0x80) {
            *o++ = char16_t(s[i++]);
            continue;
        }
        char32_t cp;
        size_t len = utf8_sequence(s + i, n - i, &cp);
        if (!len) {
            *o++ = char16_t(0xDC00 + s[i]);
            i++;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *o++ = char16_t(0xD800 + (cp >> 10));
            *o++ = char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = char16_t(cp);
        }
        i += len;
    }
    out.resize(size_t(o - out.data()));
}

std::string host_from_utf16(std::u16string_view text)
{
    std::string out;
    append_host_from_utf16(out, text);
    return out;
}

void append_host_from_utf16(std::string &out, std::u16string_view text)
{
    // A unit gives at most three bytes (two give four): room for that is
    // made once, the bytes are written in place, and the rest is cut off.
    size_t n = text.size(), at = out.size();
    out.resize(at + 3 * n);
    char *o = out.data() + at;
    for (size_t i = 0; i < n; i++) {
        char32_t c = text[i];
        if (c < 0x80) {
            *o++ = char(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // An escaped host byte that was not valid UTF-8.
            *o++ = char(c - 0xDC00);
            continue;
        }
        if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        } else {
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        }
    }
    out.resize(size_t(o - out.data()));
}

// ------------------------------------------------------------ case and comparison
char16_t fold_case(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    // The host C library's character classes, whatever the user's locale.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!loc)
        return c;
    wint_t u = towupper_l(wint_t(c), loc);
    return u <= 0xFFFF && (u < 0xD800 || u > 0xDFFF) ? char16_t(u) : c;
}

bool name_equals_folded(std::string_view host_name, std::u16string_view folded_name, bool prefix)
{
    size_t i = 0;
    for (; i < host_name.size(); i++) {
        auto b = static_cast<unsigned char>(host_name[i]);
        if (b >= 0x80)
            break;
        if (i == folded_name.size())
            return prefix;
        char16_t c = (b >= 'a' && b <= 'z') ? char16_t(b - 0x20) : char16_t(b);
        if (c != folded_name[i])
            return false;
    }
    if (i == host_name.size())
        return i == folded_name.size();
    // Everything before i was ASCII, one unit per byte, so i starts a sequence
    // and the rest converts on its own.
    std::u16string rest = utf16_from_host(host_name.substr(i));
    std::u16string_view want = folded_name.substr(i);
    size_t n = std::min(rest.size(), want.size());
    for (size_t k = 0; k < n; k++)
        if (fold_case(rest[k]) != want[k])
            return false;
    return rest.size() == want.size() || (prefix && rest.size() > want.size());
}

}  // namespace quor::host
