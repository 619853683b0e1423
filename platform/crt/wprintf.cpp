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

// A conversion's flags, width, precision and size.
struct conversion {
    bool left = false, zero = false;
    size_t width = 0;
    long precision = -1;
    enum { none, h, l, ll, z } size = none;
};

// Reads what comes between the "%" and the conversion letter, from p; the
// letter's place. The arguments are read through a pointer, as one va_list
// shared between functions must be.
const WCHAR *read_conversion(const WCHAR *p, va_list *args, conversion &c)
{
    for (;; p++) {
        if (*p == '-') c.left = true;
        else if (*p == '0') c.zero = true;
        else break;
    }
    if (*p == '*') {
        int w = va_arg(*args, int);
        // A negative width means left-aligned; negated in unsigned
        // arithmetic, so that INT_MIN is no overflow.
        if (w < 0)
            c.left = true;
        c.width = w < 0 ? size_t(0u - unsigned(w)) : size_t(w);
        p++;
    } else {
        while (*p >= '0' && *p <= '9')
            c.width = c.width * 10 + size_t(*p++ - '0');
    }
    if (*p == '.') {
        p++;
        c.precision = 0;
        if (*p == '*') {
            c.precision = va_arg(*args, int);
            p++;
        } else {
            while (*p >= '0' && *p <= '9')
                c.precision = c.precision * 10 + (*p++ - '0');
        }
    }
    if (*p == 'h') { c.size = conversion::h; p++; }
    else if (*p == 'l') { c.size = conversion::l; p++; if (*p == 'l') { c.size = conversion::ll; p++; } }
    else if (*p == 'z' || *p == 'I') { c.size = conversion::z; p++; }
    return p;
}

// %s and %S.
void put_string(sink &out, const conversion &c, WCHAR conv, va_list *args)
{
    // %s is wide here; %hs (or %S) takes a narrow string.
    bool narrow = (conv == 's' && c.size == conversion::h) || (conv == 'S' && c.size != conversion::l);
    std::u16string converted;
    const WCHAR *s;
    if (narrow) {
        const char *ns = va_arg(*args, const char *);
        converted = quor::host::utf16_from_host(ns ? ns : "(null)");
        s = converted.c_str();
    } else {
        s = va_arg(*args, const WCHAR *);
        if (!s)
            s = u"(null)";
    }
    size_t n = bounded_length(s, c.precision);
    if (!c.left && c.width > n) out.pad(c.width - n, ' ');
    for (size_t i = 0; i < n; i++) out.put(s[i]);
    if (c.left && c.width > n) out.pad(c.width - n, ' ');
}

// A number in base, of a conversion the caller knows to be one.
void put_number(sink &out, const conversion &c, WCHAR conv, unsigned base, va_list *args)
{
    bool is_signed = conv == 'd' || conv == 'i';
    uintmax_t value;
    bool negative = false;
    if (conv == 'p') {
        value = uintptr_t(va_arg(*args, void *));
    } else if (is_signed) {
        intmax_t v = c.size == conversion::ll ? va_arg(*args, long long)
                   : c.size == conversion::l  ? va_arg(*args, long)
                   : c.size == conversion::z  ? va_arg(*args, ptrdiff_t)
                                              : va_arg(*args, int);
        if (c.size == conversion::h) v = short(v);
        negative = v < 0;
        value = negative ? uintmax_t(0) - uintmax_t(v) : uintmax_t(v);
    } else {
        value = c.size == conversion::ll ? va_arg(*args, unsigned long long)
              : c.size == conversion::l  ? va_arg(*args, unsigned long)
              : c.size == conversion::z  ? va_arg(*args, size_t)
                                         : va_arg(*args, unsigned int);
        if (c.size == conversion::h) value = (unsigned short)value;
    }
    const char *digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    WCHAR tmp[64];
    size_t n = 0;
    do {
        tmp[n++] = WCHAR(digits[value % base]);
        value /= base;
    } while (value && n < 64);
    while (c.precision > 0 && n < size_t(c.precision) && n < 64)
        tmp[n++] = '0';
    size_t total = n + (negative ? 1 : 0);
    if (!c.left && c.width > total && !c.zero) out.pad(c.width - total, ' ');
    if (negative) out.put('-');
    if (!c.left && c.width > total && c.zero) out.pad(c.width - total, '0');
    while (n) out.put(tmp[--n]);
    if (c.left && c.width > total) out.pad(c.width - total, ' ');
}

}  // namespace

int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list args)
{
    if (!buf || !count)
        return -1;
    sink out{buf, count};
    va_list ap;
    va_copy(ap, args);
    for (const WCHAR *p = fmt; *p; p++) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        conversion c;
        p = read_conversion(p + 1, &ap, c);
        WCHAR conv = *p;
        if (!conv)
            break;
        if (conv == '%') {
            out.put('%');
        } else if (conv == 's' || conv == 'S') {
            put_string(out, c, conv, &ap);
        } else if (conv == 'c') {
            WCHAR ch = WCHAR(va_arg(ap, int));
            if (!c.left && c.width > 1) out.pad(c.width - 1, ' ');
            out.put(ch);
            if (c.left && c.width > 1) out.pad(c.width - 1, ' ');
        } else {
            bool is_signed = conv == 'd' || conv == 'i';
            unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : (conv == 'o' ? 8 : 10);
            if (!is_signed && conv != 'u' && base == 10) {
                // Unknown conversion: written as it stands.
                out.put('%');
                out.put(conv);
            } else {
                put_number(out, c, conv, base, &ap);
            }
        }
    }
    va_end(ap);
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
