// Debug channels: the channel record, the four message classes, the message
// macros with their cheap per-site flag test, the log call and the rendering of
// wide strings for messages: the interface of this library, whose entry points
// stand below the platform: of the platform only its types are used here.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "windef.h"

enum __quor_debug_class {
    __QUOR_DBCL_FIXME = 0,
    __QUOR_DBCL_ERR = 1,
    __QUOR_DBCL_WARN = 2,
    __QUOR_DBCL_TRACE = 3,
    __QUOR_DBCL_INIT = 7,  // flag bit: channel not looked up yet
};

struct __quor_debug_channel {
    unsigned char flags;
    char name[15];
};

// Entry points; each binds itself on first use to the host's native layer or
// to the program's fallback. C names: a native layer exports them as these.
extern "C" {
int __quor_dbg_header(enum __quor_debug_class cls, struct __quor_debug_channel *channel,
                      const char *function);
int __quor_dbg_output(const char *str);
unsigned char __quor_dbg_get_channel_flags(struct __quor_debug_channel *channel);
const char *__quor_dbg_strdup(const char *str);
}

// Whether the first max characters of str, or those up to its terminator,
// cannot be read; found without faulting and without touching errno.
bool quor_dbg_unreadable_w(const WCHAR *str, UINT_PTR max);

// Defines a channel record (once per channel in the whole program): every
// class on, not looked up yet.
#define QUOR_DEFINE_DEBUG_CHANNEL(ch) struct __quor_debug_channel __quor_dbch_##ch = {0xff, #ch}
#define QUOR_DECLARE_DEBUG_CHANNEL(ch) extern struct __quor_debug_channel __quor_dbch_##ch
// The channel that TRACE, WARN, ERR and FIXME of this file write on.
#define QUOR_DEFAULT_DEBUG_CHANNEL(ch)                                                             \
    QUOR_DECLARE_DEBUG_CHANNEL(ch);                                                                \
    [[maybe_unused]] static struct __quor_debug_channel *const __quor_dbch___default = &__quor_dbch_##ch

// A channel not looked up yet has every class on in its record: it is looked
// up here, before anything is rendered for a message it then drops. The
// lookup also answers for channels whose record stays unsettled (those the
// options name), as the header would.
#define __QUOR_IS_DEBUG_ON(cls, ch)                                                                \
    (((ch)->flags & (1 << __QUOR_DBCL_##cls)) &&                                                   \
     (!((ch)->flags & (1 << __QUOR_DBCL_INIT)) ||                                                  \
      (__quor_dbg_get_channel_flags(ch) & (1 << __QUOR_DBCL_##cls))))

// The arguments are evaluated only when the class is on for the channel.
#define __QUOR_DPRINTF(cls, ch, function, ...)                                                     \
    do {                                                                                           \
        if (__QUOR_IS_DEBUG_ON(cls, ch))                                                           \
            quor_dbg_log(__QUOR_DBCL_##cls, ch, function, __VA_ARGS__);                            \
    } while (0)

#define TRACE(...) __QUOR_DPRINTF(TRACE, __quor_dbch___default, __func__, __VA_ARGS__)
#define WARN(...) __QUOR_DPRINTF(WARN, __quor_dbch___default, __func__, __VA_ARGS__)
#define ERR(...) __QUOR_DPRINTF(ERR, __quor_dbch___default, __func__, __VA_ARGS__)
#define FIXME(...) __QUOR_DPRINTF(FIXME, __quor_dbch___default, __func__, __VA_ARGS__)

// The same on a named channel, for code that writes on more than one.
#define TRACE_CH(ch, ...) __QUOR_DPRINTF(TRACE, &__quor_dbch_##ch, __func__, __VA_ARGS__)
#define WARN_CH(ch, ...) __QUOR_DPRINTF(WARN, &__quor_dbch_##ch, __func__, __VA_ARGS__)
#define ERR_CH(ch, ...) __QUOR_DPRINTF(ERR, &__quor_dbch_##ch, __func__, __VA_ARGS__)

// On the default channel, naming the function explicitly.
#define ERR_FN(function, ...) __QUOR_DPRINTF(ERR, __quor_dbch___default, function, __VA_ARGS__)
#define TRACE_FN(function, ...) __QUOR_DPRINTF(TRACE, __quor_dbch___default, function, __VA_ARGS__)
#define WARN_FN(function, ...) __QUOR_DPRINTF(WARN, __quor_dbch___default, function, __VA_ARGS__)
#define FIXME_FN(function, ...) __QUOR_DPRINTF(FIXME, __quor_dbch___default, function, __VA_ARGS__)

#define TRACE_ON(ch) __QUOR_IS_DEBUG_ON(TRACE, &__quor_dbch_##ch)

static inline int quor_dbg_vlog(enum __quor_debug_class cls, struct __quor_debug_channel *channel,
                                const char *function, const char *format, va_list args)
{
    char buffer[1024];

    // A leading 0x01 asks for a header without class, channel and function.
    if (*format == '\1') {
        format++;
        function = nullptr;
    }
    if (__quor_dbg_header(cls, channel, function) == -1)
        return -1;
    int len = vsnprintf(buffer, sizeof(buffer), format, args);
    buffer[sizeof(buffer) - 1] = 0;
    // A message cut to the buffer still ends its line: else the next message
    // would be glued to it, without a header of its own.
    if (len >= (int)sizeof(buffer))
        buffer[sizeof(buffer) - 2] = '\n';
    return __quor_dbg_output(buffer);
}

static inline int __attribute__((format(printf, 4, 5)))
quor_dbg_log(enum __quor_debug_class cls, struct __quor_debug_channel *channel,
             const char *function, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = quor_dbg_vlog(cls, channel, function, format, args);
    va_end(args);
    return ret;
}

static inline const char *__attribute__((format(printf, 1, 2))) quor_dbg_sprintf(const char *format, ...)
{
    char buffer[200];
    va_list args;

    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = 0;
    return __quor_dbg_strdup(buffer);
}

static inline const char *quor_dbgstr_wn(const WCHAR *str, int n)
{
    static const char hex[] = "0123456789abcdef";
    char buffer[300], *dst = buffer;

    if (!str)
        return "(null)";
    if ((ULONG_PTR)str >> 16 == 0)
        return quor_dbg_sprintf("#%04x", (unsigned)(ULONG_PTR)str);
    if (quor_dbg_unreadable_w(str, (UINT_PTR)n))
        return "(invalid)";
    if (n == -1) {
        n = 0;
        while (str[n])
            n++;
    }
    *dst++ = 'L';
    *dst++ = '"';
    // Each character takes at most 5 bytes; stopping after 290 leaves room for
    // the closing quote, "..." and the terminator in the 300 bytes.
    while (n > 0 && dst <= buffer + 290) {
        WCHAR c = *str++;
        n--;
        switch (c) {
        case '\n': *dst++ = '\\'; *dst++ = 'n'; break;
        case '\r': *dst++ = '\\'; *dst++ = 'r'; break;
        case '\t': *dst++ = '\\'; *dst++ = 't'; break;
        case '"': *dst++ = '\\'; *dst++ = '"'; break;
        case '\\': *dst++ = '\\'; *dst++ = '\\'; break;
        default:
            if (c < ' ' || c >= 127) {
                *dst++ = '\\';
                *dst++ = hex[(c >> 12) & 0x0f];
                *dst++ = hex[(c >> 8) & 0x0f];
                *dst++ = hex[(c >> 4) & 0x0f];
                *dst++ = hex[c & 0x0f];
            } else {
                *dst++ = (char)c;
            }
        }
    }
    *dst++ = '"';
    if (n > 0) {
        *dst++ = '.';
        *dst++ = '.';
        *dst++ = '.';
    }
    *dst = 0;
    return __quor_dbg_strdup(buffer);
}

static inline const char *quor_dbgstr_w(const WCHAR *s) { return quor_dbgstr_wn(s, -1); }

// Shorter name used throughout the program and the platform.
static inline const char *debugstr_w(const WCHAR *s) { return quor_dbgstr_w(s); }
