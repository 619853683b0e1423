// Code pages: which ones the host locale implies, and conversion between
// UTF-16 and the bytes of 65001 (UTF-8), 437 (the OEM page of US English) and
// 1252 (the ANSI page of Western languages).
//
// 65001 is the host's own lossless mapping: a byte that is not valid UTF-8 was
// read as U+DC80 + byte and is written back as that byte.
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <string>

#include "host.h"
#include "quor/debug.h"
#include "wcrt.h"
#include "winbase.h"

QUOR_DEFINE_DEBUG_CHANNEL(codepage);
QUOR_DEFAULT_DEBUG_CHANNEL(codepage);

namespace {

constexpr UINT cp_ansi_western = 1252;

// Code page 437, bytes 0x80 to 0xFF; 0x00 to 0x7F are ASCII.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Code page 1252, bytes 0x80 to 0x9F; 0xA0 to 0xFF are Latin-1. The five
// unassigned bytes map to the C1 control of the same value.
constexpr char16_t cp1252_c1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t byte_to_unit(UINT cp, unsigned char b)
{
    if (b < 0x80)
        return b;
    if (cp == CP_US_OEM)
        return cp437_high[b - 0x80];
    return b < 0xA0 ? cp1252_c1[b - 0x80] : char16_t(b);
}

// The byte for c in a single-byte page, or -1 when the page has none.
int unit_to_byte(UINT cp, char16_t c)
{
    if (c < 0x80)
        return c;
    if (cp != CP_US_OEM && c >= 0xA0 && c <= 0xFF)
        return c;
    for (int b = 0x80; b <= 0xFF; b++)
        if (byte_to_unit(cp, static_cast<unsigned char>(b)) == c)
            return b;
    return -1;
}

// Whether the host locale's character set is UTF-8: the locale named by
// LC_ALL, LC_CTYPE or LANG (the first that is set and not empty), asked
// without touching the program's own locale. A locale that is not installed
// is judged by the character set in its name.
bool host_locale_is_utf8()
{
    const char *name = nullptr;
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = getenv(var);
        if (v && *v) {
            name = v;
            break;
        }
    }
    if (!name)
        return false;
    if (locale_t loc = newlocale(LC_CTYPE_MASK, name, locale_t(0))) {
        bool utf8 = strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
        freelocale(loc);
        return utf8;
    }
    const char *dot = strchr(name, '.');
    if (!dot)
        return false;
    std::string charset;
    for (const char *p = dot + 1; *p && *p != '@'; p++)
        if (*p != '-' && *p != '_')
            charset.push_back(char(tolower(static_cast<unsigned char>(*p))));
    return charset == "utf8";
}

// The code page a caller's value stands for, or 0 when it is not supported.
UINT resolve(UINT cp)
{
    if (cp == CP_ACP)
        cp = GetACP();
    else if (cp == CP_OEMCP)
        cp = GetOEMCP();
    return (cp == CP_UTF8 || cp == CP_US_OEM || cp == cp_ansi_western) ? cp : 0;
}

// Hands the converted units to the caller: their count alone when capacity
// is 0, else the copy when it fits.
template <typename Unit>
int deliver(const Unit *result, size_t count, Unit *out, int capacity)
{
    if (count > size_t(0x7FFFFFFF)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (capacity == 0)
        return int(count);
    if (count > size_t(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, result, count * sizeof(Unit));
    return int(count);
}

}  // namespace

UINT GetOEMCP(void) { return host_locale_is_utf8() ? CP_UTF8 : CP_US_OEM; }

UINT GetACP(void) { return host_locale_is_utf8() ? CP_UTF8 : cp_ansi_western; }

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL *lpUsedDefaultChar)
{
    UINT cp = resolve(CodePage);
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || !cp ||
        (cp == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
        TRACE("(%u, 0x%x, %p, %d, %p, %d): invalid\n", CodePage, dwFlags,
              static_cast<const void *>(lpWideCharStr), cchWideChar, static_cast<void *>(lpMultiByteStr),
              cbMultiByte);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : size_t(cchWideChar);
    std::u16string_view text(lpWideCharStr, n);
    std::string bytes;
    if (cp == CP_UTF8) {
        bytes = quor::host::host_from_utf16(text);
    } else {
        char fallback = lpDefaultChar ? *lpDefaultChar : '?';
        bool used = false;
        bytes.reserve(n);
        for (size_t i = 0; i < n; i++) {
            int b = unit_to_byte(cp, text[i]);
            if (b < 0) {
                used = true;
                b = static_cast<unsigned char>(fallback);
                // A surrogate pair is one character and gets one default byte.
                if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
                    text[i + 1] <= 0xDFFF)
                    i++;
            }
            bytes.push_back(char(b));
        }
        if (lpUsedDefaultChar)
            *lpUsedDefaultChar = used;
    }
    return deliver(bytes.data(), bytes.size(), lpMultiByteStr, cbMultiByte);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar)
{
    UINT cp = resolve(CodePage);
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) || !cp) {
        TRACE("(%u, 0x%x, %p, %d, %p, %d): invalid\n", CodePage, dwFlags,
              static_cast<const void *>(lpMultiByteStr), cbMultiByte, static_cast<void *>(lpWideCharStr),
              cchWideChar);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    std::string_view bytes(lpMultiByteStr, n);
    std::u16string text;
    if (cp == CP_UTF8) {
        text = quor::host::utf16_from_host(bytes);
    } else {
        text.reserve(n);
        for (char b : bytes)
            text.push_back(byte_to_unit(cp, static_cast<unsigned char>(b)));
    }
    return deliver(text.data(), text.size(), lpWideCharStr, cchWideChar);
}
