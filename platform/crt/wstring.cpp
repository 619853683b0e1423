// String functions of the C runtime for 16-bit wide strings.
#include <cerrno>

#include "wcrt.h"

// Scans, compares, copies and case-maps strings one 16-bit unit at a time, so a surrogate pair
// counts as two units. The unbounded functions rely on a terminator and on a large enough
// destination, while the _s functions take the destination size and report an error code. The
// case-blind comparisons fold both sides through towlower, which itself consults towupper for part
// of its range. The writable search overloads forward to the const ones, and wcscpy_s and wcscat_s
// both end in wcsncpy_s.
size_t wcslen(const WCHAR *s)
{
    const WCHAR *p = s;
    while (*p)
        p++;
    return size_t(p - s);
}

size_t wcsnlen(const WCHAR *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

WCHAR *wcscpy(WCHAR *dst, const WCHAR *src)
{
    WCHAR *d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

WCHAR *wcscat(WCHAR *dst, const WCHAR *src)
{
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    // Zeroes the whole rest of the buffer. When src has n or more units this loop does nothing and
    // dst gets no terminator.
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

int wcscmp(const WCHAR *a, const WCHAR *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return int(*a) - int(*b);
}

int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n)
{
    for (; n; n--, a++, b++) {
        if (*a != *b || !*a)
            return int(*a) - int(*b);
    }
    return 0;
}

// Case mapping for the Latin, Greek and Cyrillic ranges that have a simple
// one-to-one upper case; everything else maps to itself.
WCHAR towupper(WCHAR c)
{
    if (c >= 'a' && c <= 'z')
        return WCHAR(c - 0x20);
    if (c < 0x80)
        return c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return WCHAR(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Upper and lower case alternate here, but which one is odd changes by range: 0x101 goes
        // down to 0x100, whereas 0x13A goes down to 0x139.
        bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_lower ? (c & 1) == 0 : (c & 1) == 1)
            return WCHAR(c - 1);
        return c;
    }
    // Final sigma, 0x3C2, is left alone because 0x3A2, where the subtraction would land, is no
    // letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        return WCHAR(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)
        return WCHAR(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return WCHAR(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A)
        return WCHAR(c - 0x20);
    return c;
}

WCHAR towlower(WCHAR c)
{
    if (c >= 'A' && c <= 'Z')
        return WCHAR(c + 0x20);
    if (c < 0x80)
        return c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return WCHAR(c + 0x20);
    if (c == 0x178)
        return 0xFF;
    // Inverts towupper instead of repeating its parity rules: 0x139 becomes 0x13A because
    // towupper(0x13A) gives 0x139.
    if (c >= 0x100 && c <= 0x17F && towupper(WCHAR(c + 1)) == c)
        return WCHAR(c + 1);
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2)
        return WCHAR(c + 0x20);
    if (c >= 0x410 && c <= 0x42F)
        return WCHAR(c + 0x20);
    if (c >= 0x400 && c <= 0x40F)
        return WCHAR(c + 0x50);
    if (c >= 0xFF21 && c <= 0xFF3A)
        return WCHAR(c + 0x20);
    return c;
}

int _wcsicmp(const WCHAR *a, const WCHAR *b)
{
    for (;; a++, b++) {
        // Folding to lower case affects the order too: '_' (0x5F) sorts before 'A', which is
        // compared as 0x61.
        WCHAR ca = towlower(*a), cb = towlower(*b);
        if (ca != cb || !ca)
            return int(ca) - int(cb);
    }
}

int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n)
{
    for (; n; n--, a++, b++) {
        WCHAR ca = towlower(*a), cb = towlower(*b);
        if (ca != cb || !ca)
            return int(ca) - int(cb);
    }
    return 0;
}

const WCHAR *wcschr(const WCHAR *s, WCHAR c)
{
    for (;; s++) {
        // Tested before the terminator check, so searching for 0 finds the terminator itself.
        if (*s == c)
            return s;
        if (!*s)
            return nullptr;
    }
}
WCHAR *wcschr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcschr(const_cast<const WCHAR *>(s), c)); }

const WCHAR *wcsrchr(const WCHAR *s, WCHAR c)
{
    const WCHAR *last = nullptr;
    for (;; s++) {
        if (*s == c)
            last = s;
        if (!*s)
            return last;
    }
}
WCHAR *wcsrchr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcsrchr(const_cast<const WCHAR *>(s), c)); }

const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept)
{
    for (; *s; s++) {
        for (const WCHAR *a = accept; *a; a++)
            if (*s == *a)
                return s;
    }
    return nullptr;
}
WCHAR *wcspbrk(WCHAR *s, const WCHAR *accept)
{
    return const_cast<WCHAR *>(wcspbrk(const_cast<const WCHAR *>(s), accept));
}

const WCHAR *wcsstr(const WCHAR *haystack, const WCHAR *needle)
{
    size_t n = wcslen(needle);
    for (; *haystack; haystack++)
        if (!wcsncmp(haystack, needle, n))
            return haystack;
    // An empty needle matches at the start, even in an empty haystack, where the loop never runs.
    return n ? nullptr : haystack;
}
WCHAR *wcsstr(WCHAR *haystack, const WCHAR *needle)
{
    return const_cast<WCHAR *>(wcsstr(const_cast<const WCHAR *>(haystack), needle));
}

// The caller owns the copy and releases it with free; null comes back for a null s or a failed
// allocation.
WCHAR *_wcsdup(const WCHAR *s)
{
    if (!s)
        return nullptr;
    size_t n = wcslen(s) + 1;
    auto *copy = static_cast<WCHAR *>(malloc(n * sizeof(WCHAR)));
    if (copy)
        memcpy(copy, s, n * sizeof(WCHAR));
    return copy;
}

errno_t wcsncpy_s(WCHAR *dst, size_t size, const WCHAR *src, size_t count)
{
    if (!dst || !size)
        return EINVAL;
    if (!src) {
        dst[0] = 0;
        return EINVAL;
    }
    size_t n = wcsnlen(src, count);
    // Text that does not fit is refused, not cut: with size 4, "abc" is copied but "abcd" empties
    // dst and gives ERANGE.
    if (n >= size) {
        dst[0] = 0;
        return ERANGE;
    }
    memcpy(dst, src, n * sizeof(WCHAR));
    dst[n] = 0;
    return 0;
}

errno_t wcscpy_s(WCHAR *dst, size_t size, const WCHAR *src)
{
    return wcsncpy_s(dst, size, src, size_t(-1));
}

errno_t wcscat_s(WCHAR *dst, size_t size, const WCHAR *src)
{
    if (!dst || !size)
        return EINVAL;
    size_t used = wcsnlen(dst, size);
    // No terminator within size, so there is no end to append to. Past this check size - used is
    // at least 1.
    if (used == size) {
        dst[0] = 0;
        return EINVAL;
    }
    errno_t rc = wcsncpy_s(dst + used, size - used, src, size_t(-1));
    // wcsncpy_s has cleared only the tail, so the text already in dst is dropped here as well.
    if (rc)
        dst[0] = 0;
    return rc;
}
