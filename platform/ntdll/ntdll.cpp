// The host's native layer module ("ntdll.dll"), loaded by the program at run
// time and searched for its exports by name. It exports _vsnprintf; the debug
// entry points are not part of it, so programs use their own fallbacks.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The platform's semantics, not C99's: when the text fits, it is written with
// its terminator and its length returned; when it fills the buffer exactly, the
// buffer holds it without terminator and its length is returned; when it is
// longer, the buffer holds its first count bytes, unterminated, and the result
// is -1. Callers therefore never learn a length larger than count.
extern "C" __attribute__((visibility("default"))) int _vsnprintf(char *buf, size_t count, const char *fmt,
                                                                  va_list args)
{
    va_list again;
    va_copy(again, args);
    int len = vsnprintf(buf, count, fmt, args);
    if (len < 0 || size_t(len) < count) {
        va_end(again);
        return len;
    }
    // vsnprintf kept the last byte for its terminator; the platform's form puts
    // a character there instead.
    int result = size_t(len) == count ? len : -1;
    if (count > 0) {
        if (char *whole = static_cast<char *>(malloc(size_t(len) + 1))) {
            vsnprintf(whole, size_t(len) + 1, fmt, again);
            memcpy(buf, whole, count);
            free(whole);
        }
    }
    va_end(again);
    return result;
}
