// The host's native layer module.
#include <cstdarg>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int _vsnprintf(char *buf, size_t count, const char *fmt, va_list args)
{
    return vsnprintf(buf, count, fmt, args);
}
