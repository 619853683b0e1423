// Debug entry points of a test native layer. Their output is marked so that a
// test can tell them from the program's fallbacks: the flag lookup switches
// every class on for every channel but "pid", whatever QUORDEBUG says; the
// header, the output and the keeper write or hand out marked texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/debug.h"

#define EXPORT __attribute__((visibility("default")))

extern "C" EXPORT unsigned char __quor_dbg_get_channel_flags(struct __quor_debug_channel *channel)
{
    return strcmp(channel->name, "pid") ? 0x0f : 0x00;
}

#ifdef QUOR_TEST_HOST_ALL
extern "C" EXPORT int __quor_dbg_header(enum __quor_debug_class cls, struct __quor_debug_channel *channel,
                                        const char *function)
{
    return fprintf(stderr, "host-header:%d:%s:%s|", int(cls), channel->name, function ? function : "-");
}

extern "C" EXPORT int __quor_dbg_output(const char *str) { return fprintf(stderr, "host-output|%s", str); }

extern "C" EXPORT const char *__quor_dbg_strdup(const char *str)
{
    static const char mark[] = "host-kept:";
    static char *kept[8];
    static unsigned next;
    size_t len = strlen(str);
    char *copy = static_cast<char *>(malloc(sizeof(mark) + len));
    if (!copy)
        return "";
    memcpy(copy, mark, sizeof(mark) - 1);
    memcpy(copy + sizeof(mark) - 1, str, len + 1);
    free(kept[next % 8]);
    kept[next++ % 8] = copy;
    return copy;
}
#endif
