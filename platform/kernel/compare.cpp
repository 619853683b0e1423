// CompareStringW: code-unit order, optionally ignoring case through the C
// runtime's case mapping (towupper), so that it agrees with _wcsicmp on what
// counts as equal.
#include "host.h"
#include "quor/debug.h"
#include "wcrt.h"
#include "winbase.h"

QUOR_DEFINE_DEBUG_CHANNEL(compare);
QUOR_DEFAULT_DEBUG_CHANNEL(compare);

int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2,
                   int cchCount2)
{
    if (!lpString1 || !lpString2 || cchCount1 < -1 || cchCount2 < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwCmpFlags & ~DWORD(NORM_IGNORECASE))
        FIXME("flags 0x%x ignored (locale 0x%x)\n", dwCmpFlags & ~DWORD(NORM_IGNORECASE), Locale);
    // A count stops at a terminator too, so a count past the end never reads
    // beyond the string.
    size_t n1 = cchCount1 == -1 ? wcslen(lpString1) : wcsnlen(lpString1, size_t(cchCount1));
    size_t n2 = cchCount2 == -1 ? wcslen(lpString2) : wcsnlen(lpString2, size_t(cchCount2));
    bool fold = dwCmpFlags & NORM_IGNORECASE;
    for (size_t i = 0; i < n1 && i < n2; i++) {
        WCHAR a = fold ? towupper(lpString1[i]) : lpString1[i];
        WCHAR b = fold ? towupper(lpString2[i]) : lpString2[i];
        if (a != b)
            return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    if (n1 != n2)
        return n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    return CSTR_EQUAL;
}
