// The C runtime for 16-bit wide strings (WCHAR). The host's wchar_t is 32 bits,
// so none of these may be the host's wcs* functions: they are overloads on
// WCHAR and never reach the host library.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "windef.h"

typedef int errno_t;

size_t wcslen(const WCHAR *s);
size_t wcsnlen(const WCHAR *s, size_t max);
WCHAR *wcscpy(WCHAR *dst, const WCHAR *src);
WCHAR *wcscat(WCHAR *dst, const WCHAR *src);
WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n);
int wcscmp(const WCHAR *a, const WCHAR *b);
int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n);
int _wcsicmp(const WCHAR *a, const WCHAR *b);
int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n);
const WCHAR *wcschr(const WCHAR *s, WCHAR c);
WCHAR *wcschr(WCHAR *s, WCHAR c);
const WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
WCHAR *wcsrchr(WCHAR *s, WCHAR c);
const WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept);
WCHAR *wcspbrk(WCHAR *s, const WCHAR *accept);
const WCHAR *wcsstr(const WCHAR *haystack, const WCHAR *needle);
WCHAR *wcsstr(WCHAR *haystack, const WCHAR *needle);
WCHAR *_wcsdup(const WCHAR *s);
WCHAR towupper(WCHAR c);
WCHAR towlower(WCHAR c);

// Bounded copies: size is the destination's capacity in characters, terminator
// included. On overflow the destination becomes the empty string and the result
// is ERANGE; nothing is ever written past dst[size - 1].
errno_t wcscpy_s(WCHAR *dst, size_t size, const WCHAR *src);
errno_t wcscat_s(WCHAR *dst, size_t size, const WCHAR *src);
errno_t wcsncpy_s(WCHAR *dst, size_t size, const WCHAR *src, size_t count);

// Formatted printing into a bounded wide buffer. "%s" and "%ls" take a WCHAR
// string, "%hs" a narrow one, "%c" a WCHAR; integers as in printf ("%d", "%u",
// "%x", "%ld", ...), with flags "-" and "0", a width and a precision.
// Returns the number of characters written without the terminator, or -1 when
// the text did not fit (the buffer then holds the truncated, terminated text).
int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list args);
int _snwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);
int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);

inline char *_strdup(const char *s) { return strdup(s); }

// The program's entry point, called by the platform's start-up.
int wmain(int argc, WCHAR *argv[]);
