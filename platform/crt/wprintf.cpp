// Formatted printing into bounded 16-bit wide buffers.
#include <cinttypes>

#include "host.h"
#include "wcrt.h"

namespace {

// Writes into buf[0 .. count-1], always leaving room for the terminator, and
// counts what did not fit.
struct sink {
    WCHAR *buf;
    size_t count;
    size_t pos = 0;
    bool overflow = false;

    void put(WCHAR c)
    {
        if (pos + 1 < count)
            buf[pos++] = c;
        else
            overflow = true;
    }
    void pad(size_t n, WCHAR c)
    {
        // A huge width ends as soon as the buffer is full.
        while (n-- && !overflow)
            put(c);
    }
};

template <typename Char>
size_t bounded_length(const Char *s, long precision)
{
    size_t n = 0;
    while ((precision < 0 || n < size_t(precision)) && s[n])
        n++;
    return n;
}

}  // namespace

int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list args)
{
    if (!buf || !count)
        return -1;
    sink out{buf, count};

    for (const WCHAR *p = fmt; *p; p++) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        p++;
        bool left = false, zero = false;
        for (;; p++) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else break;
        }
        size_t width = 0;
        if (*p == '*') {
            int w = va_arg(args, int);
            // A negative width means left-aligned; negated in unsigned
            // arithmetic, so that INT_MIN is no overflow.
            if (w < 0)
                left = true;
            width = w < 0 ? size_t(0u - unsigned(w)) : size_t(w);
            p++;
        } else {
            while (*p >= '0' && *p <= '9')
                width = width * 10 + size_t(*p++ - '0');
        }
        long precision = -1;
        if (*p == '.') {
            p++;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    precision = precision * 10 + (*p++ - '0');
            }
        }
        enum { none, h, l, ll, z } size = none;
        if (*p == 'h') { size = h; p++; }
        else if (*p == 'l') { size = l; p++; if (*p == 'l') { size = ll; p++; } }
        else if (*p == 'z' || *p == 'I') { size = z; p++; }

        WCHAR conv = *p;
        if (!conv)
            break;
        if (conv == '%') {
            out.put('%');
            continue;
        }
        if (conv == 's' || conv == 'S') {
            // %s is wide here; %hs (or %S) takes a narrow string.
            bool narrow = (conv == 's' && size == h) || (conv == 'S' && size != l);
            std::u16string converted;
            const WCHAR *s;
            if (narrow) {
                const char *ns = va_arg(args, const char *);
                converted = quor::host::utf16_from_host(ns ? ns : "(null)");
                s = converted.c_str();
            } else {
                s = va_arg(args, const WCHAR *);
                if (!s)
                    s = u"(null)";
            }
            size_t n = bounded_length(s, precision);
            if (!left && width > n) out.pad(width - n, ' ');
            for (size_t i = 0; i < n; i++) out.put(s[i]);
            if (left && width > n) out.pad(width - n, ' ');
            continue;
        }
        if (conv == 'c') {
            WCHAR c = WCHAR(va_arg(args, int));
            if (!left && width > 1) out.pad(width - 1, ' ');
            out.put(c);
            if (left && width > 1) out.pad(width - 1, ' ');
            continue;
        }

        bool is_signed = conv == 'd' || conv == 'i';
        unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : (conv == 'o' ? 8 : 10);
        if (!is_signed && conv != 'u' && base == 10) {
            // Unknown conversion: written as it stands.
            out.put('%');
            out.put(conv);
            continue;
        }
        uintmax_t value;
        bool negative = false;
        if (conv == 'p') {
            value = uintptr_t(va_arg(args, void *));
        } else if (is_signed) {
            intmax_t v = size == ll ? va_arg(args, long long)
                       : size == l  ? va_arg(args, long)
                       : size == z  ? va_arg(args, ptrdiff_t)
                                    : va_arg(args, int);
            if (size == h) v = short(v);
            negative = v < 0;
            value = negative ? uintmax_t(0) - uintmax_t(v) : uintmax_t(v);
        } else {
            value = size == ll ? va_arg(args, unsigned long long)
                  : size == l  ? va_arg(args, unsigned long)
                  : size == z  ? va_arg(args, size_t)
                               : va_arg(args, unsigned int);
            if (size == h) value = (unsigned short)value;
        }
        const char *digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        WCHAR tmp[64];
        size_t n = 0;
        do {
            tmp[n++] = WCHAR(digits[value % base]);
            value /= base;
        } while (value && n < 64);
        while (precision > 0 && n < size_t(precision) && n < 64)
            tmp[n++] = '0';
        size_t total = n + (negative ? 1 : 0);
        if (!left && width > total && !zero) out.pad(width - total, ' ');
        if (negative) out.put('-');
        if (!left && width > total && zero) out.pad(width - total, '0');
        while (n) out.put(tmp[--n]);
        if (left && width > total) out.pad(width - total, ' ');
    }
    out.buf[out.pos] = 0;
    return out.overflow ? -1 : int(out.pos);
}

int _snwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = _vsnwprintf(buf, count, fmt, args);
    va_end(args);
    return n;
}

int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = _vsnwprintf(buf, count, fmt, args);
    va_end(args);
    return n;
}
