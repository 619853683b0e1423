// Host bytes -> UTF-16 -> host bytes must give back every input byte for byte,
// whatever the bytes are; valid UTF-8 must decode as UTF-8 (no escapes). The
// same input read as UTF-16 units: valid UTF-16 (no lone surrogates) must come
// back unchanged from host bytes, and any units at all must convert safely.
#include "fuzz_input.h"

using namespace quor;

// True when b is entirely valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF), written independently of the code under test.
static bool valid_utf8(std::string_view b)
{
    size_t i = 0, n = b.size();
    while (i < n) {
        unsigned c = uint8_t(b[i]);
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) { i++; continue; }
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else return false;
        if (n - i < len)
            return false;
        unsigned c1 = uint8_t(b[i + 1]);
        if (c1 < lo || c1 > hi)
            return false;
        for (size_t k = 2; k < len; k++)
            if ((uint8_t(b[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in = fuzz::bytes(data, size);
    std::u16string wide = host::utf16_from_host(in);
    FUZZ_CHECK(host::host_from_utf16(wide) == in);
    // Never more units than bytes: one unit per byte at worst.
    FUZZ_CHECK(wide.size() <= in.size());

    bool escaped = false;
    for (size_t i = 0; i < wide.size(); i++) {
        char16_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate only ever starts a pair.
            FUZZ_CHECK(i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF);
            i++;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A lone low surrogate is an escaped byte, and only bytes 0x80 and up
            // are ever escaped.
            FUZZ_CHECK(c >= 0xDC80);
            escaped = true;
        }
    }
    FUZZ_CHECK(escaped == !valid_utf8(in));

    std::u16string units = fuzz::units(in);
    bool valid_utf16 = true;
    for (size_t i = 0; i < units.size(); i++) {
        char16_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            i++;
        else if (c >= 0xD800 && c <= 0xDFFF)
            valid_utf16 = false;
    }
    std::string host = host::host_from_utf16(units);
    if (valid_utf16) {
        FUZZ_CHECK(valid_utf8(host));
        FUZZ_CHECK(host::utf16_from_host(host) == units);
    }
    return 0;
}
